/*
 * Builds the pieces of a settings page: section headings, tappable rows, cards that stack rows,
 * and an on/off switch. Colours come from ActiveTheme::scheme(). Headings and rows bake them into
 * style sheets and pixmaps, so they redo these on a PaletteChange event, while the switch and the
 * row highlight read the scheme at each paint. A row turns mouse input into either a click or a
 * long press, using a one-shot timer and two flags shared by its press, release and timeout code.
 * Key and mouse handlers change the state first and emit afterwards, so a connected slot sees the
 * new value.
 */
#include "screens/settings/settings_widgets.h"

#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QEnterEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>
#include <QVBoxLayout>

namespace {
constexpr int kLongPressMs = 500;
constexpr int kIconSize = 24;
} // namespace

SettingsSectionHeader::SettingsSectionHeader(QWidget *parent)
    : QLabel(parent)
{
    // The margins run left, top, right, bottom: more room above than below ties the heading to
    // what follows it.
    setContentsMargins(20, 20, 16, 8);
    restyle();
}

void SettingsSectionHeader::setTitle(const QString &title)
{
    // The label keeps the capitals, so text() gives back "GENERAL" for a title set as "General".
    // Scripts without letter case stay as they are.
    setText(title.toUpper());
}

void SettingsSectionHeader::setColor(const QColor &color)
{
    m_color = color;
    restyle();
}

void SettingsSectionHeader::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        restyle();
    QLabel::changeEvent(event);
}

// Works out the full style sheet from the chosen or theme colour and applies it if it differs from
// the current one.
void SettingsSectionHeader::restyle()
{
    // A default-constructed QColor is invalid, so a header that was given no colour follows the
    // theme through every palette change.
    const QColor color = m_color.isValid() ? m_color : ActiveTheme::scheme().primary;
    const QString sheet
        = QStringLiteral("font-size: 12px; font-weight: 700; letter-spacing: 1px; color: %1;")
              .arg(color.name());
    // Setting a style sheet can itself raise a PaletteChange, which leads back here through
    // changeEvent. Comparing first ends that loop after one round.
    if (styleSheet() != sheet)
        setStyleSheet(sheet);
}

SettingsTile::SettingsTile(const QString &iconName, QWidget *parent)
    : QWidget(parent)
    , m_iconName(iconName)
    , m_icon(new QLabel(this))
    , m_title(new QLabel(this))
    , m_subtitle(new QLabel(this))
    , m_chip(new QLabel(this))
    , m_trailing(new QLabel(this))
    , m_arrow(new QLabel(this))
    , m_longPress(new QTimer(this))
{
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setMinimumHeight(56);
    m_row = new QHBoxLayout(this);
    m_row->setContentsMargins(16, 10, 12, 10);
    m_row->setSpacing(16);
    m_icon->setFixedSize(kIconSize, kIconSize);
    m_row->addWidget(m_icon, 0, Qt::AlignVCenter);

    auto *texts = new QVBoxLayout;
    texts->setSpacing(2);
    m_title->setObjectName(QStringLiteral("SettingsTileTitle"));
    m_title->setStyleSheet(QStringLiteral("font-size: 15px;"));
    m_subtitle->setObjectName(QStringLiteral("SettingsTileSubtitle"));
    m_subtitle->setProperty("role", QStringLiteral("secondary"));
    m_subtitle->setStyleSheet(QStringLiteral("font-size: 13px;"));
    m_subtitle->setWordWrap(true);
    // Hidden widgets take no room in a layout, so a row without a subtitle, chip, trailing text or
    // arrow shows no gap for them.
    m_subtitle->hide();
    texts->addWidget(m_title);
    texts->addWidget(m_subtitle);
    // The stretch of 1 gives the texts all spare width and pushes the chip, trailing text and
    // arrow to the right edge.
    m_row->addLayout(texts, 1);

    m_chip->setObjectName(QStringLiteral("SettingsTileChip"));
    m_chip->hide();
    m_row->addWidget(m_chip, 0, Qt::AlignVCenter);
    m_trailing->setObjectName(QStringLiteral("SettingsTileTrailing"));
    m_trailing->setProperty("role", QStringLiteral("secondary"));
    m_trailing->hide();
    m_row->addWidget(m_trailing, 0, Qt::AlignVCenter);
    m_arrow->setFixedSize(20, 20);
    m_arrow->hide();
    m_row->addWidget(m_arrow, 0, Qt::AlignVCenter);

    m_longPress->setSingleShot(true);
    m_longPress->setInterval(kLongPressMs);
    // Runs when the button has been held for the whole interval. The flag goes up before the
    // signal, so the release that follows does not count as a click too.
    connect(m_longPress, &QTimer::timeout, this, [this] {
        m_longPressFired = true;
        emit longPressed();
    });
    refreshIcons();
}

void SettingsTile::setTitle(const QString &title)
{
    m_title->setText(title);
    // The row is a plain QWidget, so screen readers get its name from here rather than from the
    // inner label.
    setAccessibleName(title);
}

void SettingsTile::setSubtitle(const QString &subtitle)
{
    m_subtitle->setText(subtitle);
    m_subtitle->setVisible(!subtitle.isEmpty());
}

void SettingsTile::setTrailingText(const QString &text)
{
    m_trailing->setText(text);
    m_trailing->setVisible(!text.isEmpty());
}

void SettingsTile::setChipText(const QString &text)
{
    m_chip->setText(text);
    m_chip->setVisible(!text.isEmpty());
    // The chip's colours live in its style sheet, which refreshIcons builds along with the icons.
    refreshIcons();
}

void SettingsTile::setArrowVisible(bool visible)
{
    m_arrow->setVisible(visible);
}

void SettingsTile::setDestructive(bool destructive)
{
    m_destructive = destructive;
    refreshIcons();
}

// Appends the widget after the arrow, and the layout makes the row its parent. A second call adds
// another widget rather than replacing the first.
void SettingsTile::setTrailingWidget(QWidget *widget)
{
    m_row->addWidget(widget, 0, Qt::AlignVCenter);
}

QString SettingsTile::title() const
{
    return m_title->text();
}

QString SettingsTile::subtitle() const
{
    return m_subtitle->text();
}

QString SettingsTile::trailingText() const
{
    return m_trailing->text();
}

QString SettingsTile::chipText() const
{
    return m_chip->text();
}

// Rebuilds everything in the row that has a theme colour baked in. It runs from the constructor,
// from the setters that affect colour and on a palette change.
void SettingsTile::refreshIcons()
{
    const ColorScheme &s = ActiveTheme::scheme();
    const qreal ratio = devicePixelRatioF();
    m_icon->setPixmap(MaterialIcons::pixmap(
        m_iconName, m_destructive ? s.error : s.onSurfaceVariant, kIconSize, ratio));
    m_arrow->setPixmap(
        MaterialIcons::pixmap(QStringLiteral("chevron_right"), s.onSurfaceVariant, 20, ratio));
    const QString titleSheet = m_destructive
        ? QStringLiteral("font-size: 15px; color: %1;").arg(s.error.name())
        : QStringLiteral("font-size: 15px;");
    // Unchanged sheets are not set again, since each setStyleSheet call makes Qt restyle the
    // label.
    if (m_title->styleSheet() != titleSheet)
        m_title->setStyleSheet(titleSheet);
    // HexArgb keeps the alpha of the tint; the plain name() would drop it and give a solid
    // background.
    const QString chipSheet
        = QStringLiteral("background: %1; color: %2; border-radius: 10px; padding: 2px 10px; "
                         "font-size: 12px; font-weight: 600;")
              .arg(ActiveTheme::withAlpha(s.primary, 0.12).name(QColor::HexArgb), s.primary.name());
    if (m_chip->styleSheet() != chipSheet)
        m_chip->setStyleSheet(chipSheet);
}

void SettingsTile::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        m_pressed = true;
        m_longPressFired = false;
        m_longPress->start();
        update();
    }
    QWidget::mousePressEvent(event);
}

// Ends the press and decides whether it was a click. A left release inside the row after 300 ms
// emits clicked; after 700 ms the timer has already fired, so only longPressed was sent. Releasing
// outside the row gives no click.
void SettingsTile::mouseReleaseEvent(QMouseEvent *event)
{
    // Copied before the reset, because the test below needs to know whether a press began on this
    // row.
    const bool wasPressed = m_pressed;
    m_pressed = false;
    m_longPress->stop();
    update();
    if (event->button() == Qt::LeftButton && wasPressed && !m_longPressFired
        && rect().contains(event->position().toPoint()))
        emit clicked();
    QWidget::mouseReleaseEvent(event);
}

void SettingsTile::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return
        || event->key() == Qt::Key_Enter) {
        emit clicked();
        // Returning without the base call leaves the event accepted, so the key does not travel on
        // to the parent.
        return;
    }
    QWidget::keyPressEvent(event);
}

void SettingsTile::enterEvent(QEnterEvent *event)
{
    m_hovered = true;
    update();
    QWidget::enterEvent(event);
}

void SettingsTile::leaveEvent(QEvent *event)
{
    m_hovered = false;
    update();
    QWidget::leaveEvent(event);
}

// At rest the row paints nothing and the background shows through. Pressed takes precedence over
// hover and focus, with an opacity of 0.10 instead of 0.05.
void SettingsTile::paintEvent(QPaintEvent *)
{
    if (!m_hovered && !m_pressed && !hasFocus())
        return;
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.fillRect(rect(), ActiveTheme::withAlpha(s.onSurface, m_pressed ? 0.10 : 0.05));
}

void SettingsTile::changeEvent(QEvent *event)
{
    if (event->type() == QEvent::PaletteChange)
        refreshIcons();
    QWidget::changeEvent(event);
}

SettingsCard::SettingsCard(QWidget *parent)
    : QFrame(parent)
    , m_layout(new QVBoxLayout(this))
{
    setProperty("card", true);
    m_layout->setContentsMargins(1, 6, 1, 6);
    m_layout->setSpacing(0);
}

// Puts a divider before each tile except the first, so three tiles get two dividers and none hangs
// at either end.
void SettingsCard::addTile(QWidget *tile)
{
    if (m_count > 0) {
        auto *divider = new QFrame(this);
        divider->setObjectName(QStringLiteral("SettingsDivider"));
        divider->setFixedHeight(1);
        // The 56 px indent lines the divider up with a SettingsTile's text: 16 margin, 24 icon and
        // 16 spacing. Change it together with those values.
        divider->setStyleSheet(QStringLiteral("background: palette(mid); margin-left: 56px;"));
        m_layout->addWidget(divider);
    }
    m_layout->addWidget(tile);
    ++m_count;
}

SettingsSwitch::SettingsSwitch(QWidget *parent)
    : QWidget(parent)
{
    setFixedSize(52, 32);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
}

void SettingsSwitch::setChecked(bool checked)
{
    m_checked = checked;
    update();
}

// Draws track and thumb by hand. At 52 by 32 the inset track runs from x 1 to 51, so the thumb
// centre lies at 51 - 4 - 12 = 35 when on and at 1 + 8 + 8 = 17 when off.
void SettingsSwitch::paintEvent(QPaintEvent *)
{
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The 2 px outline is centred on the path and reaches 1 px beyond it. This inset keeps it from
    // being clipped at the widget's edge.
    const QRectF track = QRectF(rect()).adjusted(1, 1, -1, -1);
    QPainterPath path;
    path.addRoundedRect(track, track.height() / 2, track.height() / 2);
    if (m_checked) {
        painter.fillPath(path, s.primary);
    } else {
        painter.fillPath(path, s.surfaceContainerHighest);
        painter.setPen(QPen(s.outline, 2));
        painter.drawPath(path);
    }
    const qreal diameter = m_checked ? 24 : 16;
    const qreal cx = m_checked ? track.right() - 4 - diameter / 2 : track.left() + 8 + diameter / 2;
    painter.setPen(Qt::NoPen);
    painter.setBrush(m_checked ? s.onPrimary : s.outline);
    painter.drawEllipse(QPointF(cx, track.center().y()), diameter / 2, diameter / 2);
}

// Flips when the left button is released inside the switch, so dragging off before letting go
// leaves the value alone.
void SettingsSwitch::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        m_checked = !m_checked;
        update();
        emit toggled(m_checked);
    }
}

// Space flips the switch just as the mouse does. Other keys go to the base class, which lets the
// parent have them.
void SettingsSwitch::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space) {
        m_checked = !m_checked;
        update();
        emit toggled(m_checked);
        return;
    }
    QWidget::keyPressEvent(event);
}
