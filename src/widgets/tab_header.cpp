/*
 * Builds the bar over a tab, and offers helpers for flat icon buttons and the rounded logo. The
 * constructor lays out title, search field and gap; addIconButton() and addSpacing() append behind
 * them, so the order of calls is the order on screen. The constructor does not style the field:
 * the owner calls restyleSearch() for that. scaledLogoAsset() prepares the image that
 * roundedLogo() draws, and its null result selects the fallback icon there.
 */
#include "widgets/tab_header.h"

#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPainter>
#include <QPainterPath>
#include <QToolButton>
#include <QVBoxLayout>

TabHeader::TabHeader(const QString &objectName, const QString &searchObjectName, const Look &look,
                     QWidget *parent)
    : QWidget(parent)
    , m_layout(new QHBoxLayout(this))
{
    setObjectName(objectName);
    m_layout->setContentsMargins(look.margins);
    m_layout->setSpacing(0);
    m_title = new QLabel(this);
    QFont titleFont = m_title->font();
    titleFont.setPixelSize(look.titlePixelSize);
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_layout->addWidget(m_title);
    m_layout->addSpacing(16);

    m_search = new QLineEdit(this);
    m_search->setObjectName(searchObjectName);
    m_search->setFixedHeight(36);
    m_layout->addWidget(m_search, 1);
    m_layout->addSpacing(look.searchGap);
}

QToolButton *TabHeader::addIconButton(const QString &objectName)
{
    QToolButton *button = makeIconButton(this, objectName);
    m_layout->addWidget(button);
    return button;
}

void TabHeader::addSpacing(int pixels)
{
    m_layout->addSpacing(pixels);
}

void TabHeader::restyleSearch()
{
    const ColorScheme &s = ActiveTheme::scheme();
    // The selector uses the object name given to the constructor, so the sheet applies to this
    // field only. The radius of 18 is half the fixed height of 36, which makes the ends fully
    // round.
    const QString sheet = QStringLiteral("QLineEdit#%1 { border: none; border-radius: 18px;"
                                         " padding: 0 12px; background: %2; color: %3; }")
                              .arg(m_search->objectName(), s.surfaceContainerHighest.name(),
                                   s.onSurface.name());
    // Setting even the same sheet restyles the field; this runs as it is
    // typed in.
    if (m_search->styleSheet() != sheet)
        m_search->setStyleSheet(sheet);
    // Added only while the field has no action, or every call would put in another icon.
    if (m_search->actions().isEmpty())
        m_search->addAction(MaterialIcons::icon(QStringLiteral("search"), s.onSurfaceVariant, 20),
                            QLineEdit::LeadingPosition);
}

// `tab` must not have a layout yet, since this one is installed on it. Both the bar and `below`
// become children of `tab`.
QVBoxLayout *TabHeader::stackOnTop(QWidget *tab, QWidget *below)
{
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(this);
    layout->addWidget(below);
    return layout;
}

QToolButton *makeIconButton(QWidget *parent, const QString &objectName)
{
    auto *button = new QToolButton(parent);
    button->setObjectName(objectName);
    button->setAutoRaise(true);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

// Works on QImage because QPixmap is tied to the GUI thread.
QImage scaledLogoAsset(int pixels)
{
    const QImage asset(QStringLiteral(":/assets/logo.png"));
    if (asset.isNull())
        return {};
    // Expanding covers the square instead of fitting inside it: a 400 by 200 asset at 100 becomes
    // 200 by 100.
    return asset.scaled(QSize(pixels, pixels), Qt::KeepAspectRatioByExpanding,
                        Qt::SmoothTransformation);
}

QPixmap roundedLogo(int size, qreal ratio, const QImage &asset, const QString &fallbackIcon)
{
    // Size 96 at ratio 1.5 allocates 144 by 144 device pixels. Once the ratio is set, the painter
    // works in points, so the drawing below uses `size` as it is.
    QPixmap logo(qRound(size * ratio), qRound(size * ratio));
    logo.setDevicePixelRatio(ratio);
    // A new pixmap's content is undefined, and the corners outside the clip are never painted.
    logo.fill(Qt::transparent);
    QPainter painter(&logo);
    painter.setRenderHint(QPainter::Antialiasing);
    QPainterPath clip;
    clip.addRoundedRect(QRectF(0, 0, size, size), 24, 24);
    painter.setClipPath(clip);
    if (!asset.isNull()) {
        painter.drawImage(QRect(0, 0, size, size), asset);
    } else {
        // No logo asset in this build: the app's mark in the theme's colours.
        const ColorScheme &s = ActiveTheme::scheme();
        painter.fillRect(QRect(0, 0, size, size), s.primaryContainer);
        // A quarter in and half as large centres the icon: for size 96 it is 48 wide and starts at
        // 24.
        painter.drawPixmap(size / 4, size / 4,
                           MaterialIcons::pixmap(fallbackIcon, s.onPrimaryContainer, size / 2,
                                                 ratio));
    }
    return logo;
}
