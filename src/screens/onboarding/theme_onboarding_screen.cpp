#include "screens/onboarding/theme_onboarding_screen.h"

#include "providers/app_container.h"
#include "screens/main_tab_screen.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "widgets/navigator.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QVBoxLayout>

ThemeOnboardingScreen::ThemeOnboardingScreen(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_logo(new QLabel(this))
    , m_name(new QLabel(QStringLiteral("Brindova"), this))
    , m_start(new QPushButton(this))
{
    setObjectName(QStringLiteral("ThemeOnboardingScreen"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(32, 32, 32, 48);
    layout->addStretch(3);
    layout->addWidget(m_logo, 0, Qt::AlignHCenter);
    layout->addSpacing(24);
    m_name->setProperty("role", QStringLiteral("headline"));
    m_name->setStyleSheet(QStringLiteral("font-size: 32px; font-weight: 700;"));
    layout->addWidget(m_name, 0, Qt::AlignHCenter);
    layout->addStretch(4);
    m_start->setObjectName(QStringLiteral("GetStartedButton"));
    m_start->setMinimumWidth(240);
    m_start->setMinimumHeight(48);
    m_start->setCursor(Qt::PointingHandCursor);
    m_start->setDefault(true);
    layout->addWidget(m_start, 0, Qt::AlignHCenter);

    connect(m_start, &QPushButton::clicked, this, &ThemeOnboardingScreen::start);
    connect(&m_container.locale(), &LocaleNotifier::changed, this,
            &ThemeOnboardingScreen::retranslate);
    retranslate();
    refreshLogo();
}

void ThemeOnboardingScreen::start()
{
    m_container.preferences().setBool(QString::fromLatin1(kDoneKey), true);
    // Replace only while this screen is still the one shown.
    Navigator *navigator = Navigator::of(this);
    if (navigator && navigator->currentScreen() == this)
        navigator->replace(new MainTabScreen(m_container));
}

void ThemeOnboardingScreen::retranslate()
{
    m_start->setText(m_container.l10n().pick(u"Get Started", u"开始使用"));
}

void ThemeOnboardingScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        refreshLogo();
    QWidget::changeEvent(event);
}

void ThemeOnboardingScreen::refreshLogo()
{
    const ColorScheme &s = ActiveTheme::scheme();
    const qreal ratio = devicePixelRatioF();
    constexpr int size = 112;
    QPixmap logo(qRound(size * ratio), qRound(size * ratio));
    logo.setDevicePixelRatio(ratio);
    logo.fill(Qt::transparent);
    QPainter painter(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath path;
    path.addRoundedRect(QRectF(0, 0, size, size), 32, 32);
    painter.fillPath(path, s.primary);
    painter.drawPixmap(
        24, 24, MaterialIcons::pixmap(QStringLiteral("auto_stories"), s.onPrimary, 64, ratio));
    painter.end();
    m_logo->setPixmap(logo);
}
