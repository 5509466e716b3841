/*
 * Builds the main window and keeps its look in step with the theme, system colour and locale
 * notifiers. Either colour signal leads to applyTheme, which reads the current state afresh and,
 * once the window is visible, lays a fading snapshot over the change. Window geometry goes through
 * the preferences as Base64 text: written on close, read back in the constructor and fitted to the
 * screens present.
 */
#include "screens/brindova_app.h"

#include "app/app_container.h"
#include "l10n/qt_translations.h"
#include "platform/system_color_scheme.h"
#include "screens/home/chat_assistant_bridge.h"
#include "screens/main_tab_screen.h"
#include "screens/onboarding/theme_onboarding_screen.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/brand_logo.h"
#include "utils/window_placement.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QCloseEvent>
#include <QGraphicsOpacityEffect>
#include <QLabel>
#include <QPropertyAnimation>
#include <QScreen>
#include <QStyleFactory>

namespace {
constexpr int kThemeFadeMs = 200;
constexpr QSize kFirstWindowSize(1200, 800);
constexpr QSize kMinimumWindowSize(360, 480);

// The primary screen is skipped in the loop so that it isn't listed twice. Without screens the
// list is empty, which callers must allow for.
QList<QRect> availableAreas()
{
    QList<QRect> areas;
    // The primary screen first: a window whose screen is gone goes there.
    if (QScreen *primary = QGuiApplication::primaryScreen())
        areas << primary->availableGeometry();
    for (QScreen *screen : QGuiApplication::screens()) {
        if (screen != QGuiApplication::primaryScreen())
            areas << screen->availableGeometry();
    }
    return areas;
}
} // namespace

void BrindovaApp::prepareApplication()
{
    // The factory returns null for a style it doesn't know; setStyle takes ownership of the one it
    // gets.
    if (QStyle *fusion = QStyleFactory::create(QStringLiteral("Fusion")))
        QApplication::setStyle(fusion);
    AppFonts::install();
}

BrindovaApp::BrindovaApp(AppContainer &container, bool showOnboarding, QWidget *parent)
    : QMainWindow(parent)
    , m_container(container)
    , m_showOnboarding(showOnboarding)
    , m_navigator(new Navigator(this))
{
    setWindowTitle(QStringLiteral("Brindova"));
    setWindowIcon(BrandLogo::icon());
    setObjectName(QStringLiteral("BrindovaApp"));
    restoreWindowGeometry();

    applyLanguage();
    // No fade here: the window isn't shown yet, so there is no old look to fade from.
    applyTheme(false);
    connect(&m_container.appTheme(), &AppThemeNotifier::changed, this,
            [this] { applyTheme(true); });
    connect(&m_container.systemColorScheme(), &SystemColorScheme::changed, this,
            [this] { applyTheme(true); });
    connect(&m_container.locale(), &LocaleNotifier::changed, this, &BrindovaApp::applyLanguage);
    // Started after the connection above, so a change reported during start() also reaches
    // applyTheme.
    m_container.systemColorScheme().start();
    // The reader asks Pemmo through the chat of this window.
    m_bridge = std::make_shared<ChatAssistantBridge>(m_container);
    ReaderAssistantBridge::install(m_bridge);

    // The first screen is created last, when theme, language and reader bridge are already in
    // place.
    setCentralWidget(m_navigator);
    if (showOnboarding)
        m_navigator->replace(new ThemeOnboardingScreen(m_container));
    else
        m_navigator->replace(new MainTabScreen(m_container));
}

BrindovaApp::~BrindovaApp()
{
    // Uninstalls only this window's own bridge; one installed later by someone else stays.
    if (ReaderAssistantBridge::current() == m_bridge)
        ReaderAssistantBridge::install(nullptr);
}

void BrindovaApp::restoreWindowGeometry()
{
    const QList<QRect> areas = availableAreas();
    // With no screen at all, a 1200 × 800 area at the origin stands in, since first() needs a
    // non-empty list.
    const QRect primary = areas.isEmpty() ? QRect(QPoint(0, 0), kFirstWindowSize) : areas.first();
    // A screen smaller than the usual minimum still shows the whole window.
    setMinimumSize(
        kMinimumWindowSize.boundedTo(WindowPlacement::fitSize(kMinimumWindowSize, primary)));

    const std::optional<QString> stored
        = m_container.preferences().getString(QString::fromLatin1(kWindowGeometryKey));
    // restoreGeometry returns false for bytes it can't interpret, so a damaged value ends in the
    // first-launch geometry, just like a missing one.
    if (stored && restoreGeometry(QByteArray::fromBase64(stored->toLatin1()))) {
        // A maximised window fills its screen whatever its normal geometry.
        if (!isMaximized() && !isFullScreen()) {
            const QRect placed = WindowPlacement::keepOnScreens(geometry(), areas);
            if (placed != geometry())
                setGeometry(placed);
        }
        return;
    }
    setGeometry(WindowPlacement::firstGeometry(kFirstWindowSize, primary));
}

void BrindovaApp::saveWindowGeometry()
{
    // saveGeometry gives binary data; Base64 keeps it intact in a string preference, and
    // restoreWindowGeometry reverses it.
    m_container.preferences().setString(QString::fromLatin1(kWindowGeometryKey),
                                        QString::fromLatin1(saveGeometry().toBase64()));
}

void BrindovaApp::closeEvent(QCloseEvent *event)
{
    saveWindowGeometry();
    QMainWindow::closeEvent(event);
}

void BrindovaApp::applyTheme(bool animate)
{
    // Must come before ActiveTheme::apply, because the snapshot has to show the old colours.
    if (animate && isVisible())
        crossFade();
    const AppThemeState state = m_container.appTheme().value();
    ActiveTheme::apply(state.effectiveTheme(m_container.systemColorScheme().isDark()));
}

void BrindovaApp::applyLanguage()
{
    const QString code = m_container.locale().languageCode();
    QtTranslations::apply(code);
}

void BrindovaApp::crossFade()
{
    // A snapshot of the old look on top, fading out over the new one.
    auto *snapshot = new QLabel(this);
    snapshot->setPixmap(grab());
    snapshot->setGeometry(rect());
    // Clicks pass through to the live widgets while the fade runs.
    snapshot->setAttribute(Qt::WA_TransparentForMouseEvents);
    auto *effect = new QGraphicsOpacityEffect(snapshot);
    snapshot->setGraphicsEffect(effect);
    snapshot->show();
    snapshot->raise();
    // Effect and animation are both children of the snapshot, so deleting it when the fade
    // finishes frees all three.
    auto *fade = new QPropertyAnimation(effect, "opacity", snapshot);
    fade->setDuration(kThemeFadeMs);
    fade->setStartValue(1.0);
    fade->setEndValue(0.0);
    connect(fade, &QPropertyAnimation::finished, snapshot, &QObject::deleteLater);
    fade->start();
}
