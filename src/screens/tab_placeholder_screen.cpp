/*
 * Shows a tab's title in an app bar and, below it, a round icon badge with the same title as
 * caption. Texts are redone when the locale changes and the badge when the palette changes, since
 * its colours are painted into a pixmap. The constructor runs both once to fill the empty widgets.
 */
#include "screens/tab_placeholder_screen.h"

#include "app/app_container.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "widgets/app_bar.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>

TabPlaceholderScreen::TabPlaceholderScreen(AppContainer &container, QString englishTitle,
                                           QString chineseTitle, QString iconName, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_englishTitle(std::move(englishTitle))
    , m_chineseTitle(std::move(chineseTitle))
    , m_iconName(std::move(iconName))
    , m_appBar(new AppBar(QString(), this))
    , m_icon(new QLabel(this))
    , m_caption(new QLabel(this))
{
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_appBar);
    // Stretches of 2 above and 3 below put the content a little above the middle: 500 spare pixels
    // split into 200 and 300.
    layout->addStretch(2);
    m_icon->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_icon, 0, Qt::AlignHCenter);
    layout->addSpacing(16);
    m_caption->setProperty("role", QStringLiteral("secondary"));
    m_caption->setAlignment(Qt::AlignCenter);
    layout->addWidget(m_caption, 0, Qt::AlignHCenter);
    layout->addStretch(3);

    connect(&m_container.locale(), &LocaleNotifier::changed, this,
            &TabPlaceholderScreen::retranslate);
    retranslate();
    refreshIcon();
}

QString TabPlaceholderScreen::title() const
{
    return m_appBar->title();
}

void TabPlaceholderScreen::retranslate()
{
    const QString text = m_container.l10n().pick(m_englishTitle, m_chineseTitle);
    m_appBar->setTitle(text);
    m_caption->setText(text);
}

void TabPlaceholderScreen::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        refreshIcon();
    QWidget::changeEvent(event);
}

// Paints the badge at device resolution: at a ratio of 1.5 the pixmap is 144 pixels wide, yet
// drawing still uses 96 logical units.
void TabPlaceholderScreen::refreshIcon()
{
    const ColorScheme &s = ActiveTheme::scheme();
    const qreal ratio = devicePixelRatioF();
    constexpr int size = 96;
    QPixmap badge(qRound(size * ratio), qRound(size * ratio));
    badge.setDevicePixelRatio(ratio);
    // A new pixmap holds undefined pixels, so the corners outside the circle must be cleared
    // first.
    badge.fill(Qt::transparent);
    QPainter painter(&badge);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(s.primaryContainer);
    painter.drawEllipse(QRectF(0, 0, size, size));
    // An offset of (96 - 48) / 2 = 24 centres the icon in the circle.
    painter.drawPixmap(24, 24, MaterialIcons::pixmap(m_iconName, s.onPrimaryContainer, 48, ratio));
    painter.end();
    m_icon->setPixmap(badge);
}
