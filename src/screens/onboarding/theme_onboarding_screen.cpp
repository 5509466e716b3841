/*
 * Builds the welcome screen with logo, name, subtitle, theme picker and start button, and leaves
 * it for the main tabs when the button is pressed. The texts that depend on the language are set
 * in retranslate, which runs once at the end of construction and again on each locale change. The
 * logo is drawn for the pixel ratio of the screen and redrawn when that screen changes.
 */
#include "screens/onboarding/theme_onboarding_screen.h"

#include "app/app_container.h"
#include "screens/main_tab_screen.h"
#include "theme/ui/theme_picker_list.h"
#include "utils/brand_logo.h"
#include "utils/logger.h"
#include "widgets/navigator.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

namespace {
// In logical pixels; refreshLogo multiplies it by the device pixel ratio.
constexpr int kLogoSize = 72;
constexpr int kColumnWidth = 560;
} // namespace

ThemeOnboardingScreen::ThemeOnboardingScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_logo(new QLabel(this))
    , m_name(new QLabel(QStringLiteral("Brindova"), this))
    , m_subtitle(new QLabel(this))
    , m_picker(new ThemePickerList(container))
    , m_start(new QPushButton(this))
{
    setObjectName(QStringLiteral("ThemeOnboardingScreen"));
    auto *outer = new QHBoxLayout(this);
    outer->setContentsMargins(24, 32, 24, 24);
    auto *column = new QWidget(this);
    // In a wider window the column stops growing and the rest stays empty beside it.
    column->setMaximumWidth(kColumnWidth);
    outer->addWidget(column);
    auto *layout = new QVBoxLayout(column);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    m_logo->setObjectName(QStringLiteral("OnboardingLogo"));
    m_logo->setFixedSize(kLogoSize, kLogoSize);
    layout->addWidget(m_logo, 0, Qt::AlignLeft);
    layout->addSpacing(16);
    m_name->setObjectName(QStringLiteral("OnboardingTitle"));
    m_name->setStyleSheet(QStringLiteral("font-size: 34px; font-weight: 800;"));
    layout->addWidget(m_name);
    layout->addSpacing(6);
    m_subtitle->setProperty("role", QStringLiteral("secondary"));
    m_subtitle->setWordWrap(true);
    m_subtitle->setStyleSheet(QStringLiteral("font-size: 15px;"));
    layout->addWidget(m_subtitle);
    layout->addSpacing(8);

    auto *scroll = new QScrollArea(column);
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    m_picker->layout()->setContentsMargins(0, 12, 0, 12);
    // The picker was created without a parent; the scroll area takes ownership of it here.
    scroll->setWidget(m_picker);
    layout->addWidget(scroll, 1);
    layout->addSpacing(12);

    m_start->setObjectName(QStringLiteral("GetStartedButton"));
    m_start->setMinimumHeight(48);
    m_start->setCursor(Qt::PointingHandCursor);
    m_start->setDefault(true);
    layout->addWidget(m_start);

    connect(m_start, &QPushButton::clicked, this, &ThemeOnboardingScreen::complete);
    connect(&m_container.locale(), &LocaleNotifier::changed, this,
            &ThemeOnboardingScreen::retranslate);
    // The subtitle and the button have no text until this call.
    retranslate();
    refreshLogo();
}

// The flag is stored before the navigator is looked at, so onboarding counts as done even if the
// screen is not replaced.
void ThemeOnboardingScreen::complete()
{
    // Only the flag: the style was stored when it was tapped.
    m_container.preferences().setBool(QString::fromLatin1(kDoneKey), true);
    Logger::log(QStringLiteral("[Onboarding] theme onboarding done"));
    // Replace only while this screen is still the one shown.
    Navigator *navigator = Navigator::of(this);
    // A further click that arrives after the replacement finds another screen current and does not
    // create a second set of tabs.
    if (navigator && navigator->currentScreen() == this)
        navigator->replace(new MainTabScreen(m_container));
}

void ThemeOnboardingScreen::retranslate()
{
    const AppLocalizations &l10n = m_container.l10n();
    m_subtitle->setText(l10n.pick(u"Pick a style — you can change it anytime",
                                  u"选一个你喜欢的风格，随时可以更换"));
    m_start->setText(l10n.pick(u"Get Started", u"开始使用"));
}

void ThemeOnboardingScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::ScreenChangeInternal)
        refreshLogo();
    QWidget::changeEvent(event);
}

// The image is rendered at the real pixel count and then marked with the ratio: at 1.5 it is 108
// pixels wide and still takes up 72 logical ones. Without the mark it would be drawn too large for
// the fixed label and be cut off.
void ThemeOnboardingScreen::refreshLogo()
{
    const qreal ratio = devicePixelRatioF();
    QPixmap logo = QPixmap::fromImage(BrandLogo::image(qRound(kLogoSize * ratio)));
    logo.setDevicePixelRatio(ratio);
    m_logo->setPixmap(logo);
}
