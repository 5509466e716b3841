/*
 * Builds the theme picker and paints its parts by hand. ThemePickerList lays out a miniature and
 * one row per catalogue entry; a click or key press on a row emits tapped, which selectStyle turns
 * into a new preview and a call on the shared theme state. The state's changed signal then comes
 * back through refreshRows, which moves the highlight, so a row never marks itself. The miniature
 * paints from the theme it was given, while the rows read ActiveTheme on each paint and so follow
 * the program's real colours.
 */
#include "theme/ui/theme_picker_list.h"

#include "app/app_container.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int kAnimationMs = 150;

// Values are 0xAARRGGBB. fromRgba keeps the alpha byte, which the QColor(QRgb) constructor drops,
// so an entry written without the leading FF would come out transparent.
QColor argb(quint32 value)
{
    return QColor::fromRgba(value);
}

void fillRounded(QPainter &painter, const QRectF &rect, qreal radius, const QBrush &brush)
{
    QPainterPath path;
    path.addRoundedRect(rect, radius, radius);
    painter.fillPath(path, brush);
}

// A rectangle with one corner of its own radius.
QPainterPath bubblePath(const QRectF &r, qreal radius, Qt::Corner corner, qreal cornerRadius)
{
    auto radiusOf = [&](Qt::Corner c) {
        return c == corner ? cornerRadius : radius;
    };
    const qreal tl = radiusOf(Qt::TopLeftCorner), tr = radiusOf(Qt::TopRightCorner);
    const qreal br = radiusOf(Qt::BottomRightCorner), bl = radiusOf(Qt::BottomLeftCorner);
    QPainterPath path;
    // Runs clockwise from just past the top-left corner. Each arc takes the square of twice the
    // radius that touches its corner; Qt counts angles anticlockwise from three o'clock, hence the
    // starts at 90, 0, 270 and 180 and the sweep of -90. With a radius of 0 the square has no size
    // and the two edges meet in a sharp point.
    path.moveTo(r.left() + tl, r.top());
    path.lineTo(r.right() - tr, r.top());
    path.arcTo(QRectF(r.right() - 2 * tr, r.top(), 2 * tr, 2 * tr), 90, -90);
    path.lineTo(r.right(), r.bottom() - br);
    path.arcTo(QRectF(r.right() - 2 * br, r.bottom() - 2 * br, 2 * br, 2 * br), 0, -90);
    path.lineTo(r.left() + bl, r.bottom());
    path.arcTo(QRectF(r.left(), r.bottom() - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    path.lineTo(r.left(), r.top() + tl);
    path.arcTo(QRectF(r.left(), r.top(), 2 * tl, 2 * tl), 180, -90);
    path.closeSubpath();
    return path;
}

} // namespace

namespace ThemeStyleCatalog {

const QList<ThemeStyleInfo> &all()
{
    static const QList<ThemeStyleInfo> styles = {
        {AppThemeStyle::cleanMinimal, QStringLiteral("清爽极简"),
         QStringLiteral("白底 · 靛蓝主色 · 干净通透"), argb(0xFF4F46E5), argb(0xFF818CF8)},
        {AppThemeStyle::warmScholarly, QStringLiteral("暖色书卷"),
         QStringLiteral("米白底 · 暖褐色调 · 书房温度感"), argb(0xFFC8956C), argb(0xFFE8D5B7)},
        {AppThemeStyle::darkElegant, QStringLiteral("深色精致"),
         QStringLiteral("深蓝底 · 紫青渐变 · 护眼耐用"), argb(0xFF1A1A2E), argb(0xFF6C63FF)},
        {AppThemeStyle::vibrantYouth, QStringLiteral("活力青年"),
         QStringLiteral("白底 · 紫粉渐变 · 活泼圆润"), argb(0xFF7C3AED), argb(0xFFF472B6)},
    };
    return styles;
}

QString displayName(AppThemeStyle style)
{
    for (const ThemeStyleInfo &info : all()) {
        if (info.style == style)
            return info.name;
    }
    return AppThemeStyles::name(style);
}

} // namespace ThemeStyleCatalog

ThemeMiniPreview::ThemeMiniPreview(QWidget *parent)
    : QWidget(parent)
    , m_theme(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal))
{
    setObjectName(QStringLiteral("ThemeMiniPreview"));
    // Together with the Fixed policy and the sizeHint of 176 this pins the height, as paintEvent
    // places its parts at fixed offsets: the lower bubble ends at 142 and the card at 168.
    setMinimumHeight(176);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

void ThemeMiniPreview::setTheme(const AppThemeData &theme)
{
    m_theme = theme;
    update();
}

void ThemeMiniPreview::paintEvent(QPaintEvent *)
{
    const ColorScheme &s = m_theme.scheme;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF card = QRectF(rect()).adjusted(6, 4, -6, -8);

    // A soft shadow under the card.
    for (int i = 1; i <= 4; ++i) {
        // Four faint layers add up: the first pixel row below the card lies under all of them,
        // about 18% shade, and the fourth under the last one only, 5%.
        QColor shade = s.shadow;
        shade.setAlphaF(0.05);
        fillRounded(painter, card.translated(0, i), 16 + i, shade);
    }
    QPainterPath cardPath;
    cardPath.addRoundedRect(card, 16, 16);
    painter.fillPath(cardPath, m_theme.pageBackground);
    painter.save();
    // The title bar is a plain rectangle; this clip rounds its top corners and holds until
    // restore() at the end.
    painter.setClipPath(cardPath);

    // Title bar: primary square, "Pemmo", the badge.
    const QColor barColor
        = m_theme.appBarBackground.isValid() ? m_theme.appBarBackground : s.surface;
    const QRectF bar(card.left(), card.top(), card.width(), 44);
    painter.fillRect(bar, barColor);
    fillRounded(painter, QRectF(bar.left() + 14, bar.top() + 12, 20, 20), 6, s.primary);
    QFont bold = font();
    bold.setPixelSize(15);
    bold.setBold(true);
    painter.setFont(bold);
    // A theme may leave its app bar colours unset; an invalid QColor then falls back to the
    // scheme's.
    painter.setPen(m_theme.appBarForeground.isValid() ? m_theme.appBarForeground : s.onSurface);
    const QString name = QStringLiteral("Pemmo");
    const QRectF nameBox(bar.left() + 42, bar.top(), 80, bar.height());
    painter.drawText(nameBox, Qt::AlignLeft | Qt::AlignVCenter, name);
    // The name's width depends on the font, so it is measured and the badge starts 8 pixels after
    // it. A height of 18 with radius 9 gives the badge fully round ends, and the 14 added to its
    // text width leave 7 on each side.
    const qreal nameWidth = QFontMetricsF(bold).horizontalAdvance(name);
    QFont small = font();
    small.setPixelSize(11);
    painter.setFont(small);
    const QString badge = QStringLiteral("学习教练");
    const qreal badgeWidth = QFontMetricsF(small).horizontalAdvance(badge) + 14;
    const QRectF badgeBox(nameBox.left() + nameWidth + 8, bar.top() + 13, badgeWidth, 18);
    QColor badgeFill = s.primary;
    badgeFill.setAlphaF(0.12);
    fillRounded(painter, badgeBox, 9, badgeFill);
    painter.setPen(s.primary);
    painter.drawText(badgeBox, Qt::AlignCenter, badge);

    // The assistant's bubble with its avatar.
    QFont body = font();
    body.setPixelSize(13);
    painter.setFont(body);
    const QFontMetricsF metrics(body);
    const qreal top = bar.bottom() + 14;
    fillRounded(painter, QRectF(card.left() + 14, top, 22, 22), 6, s.primary);
    const QString question = QStringLiteral("要继续上次的阅读吗？");
    const QRectF assistant(card.left() + 44, top, metrics.horizontalAdvance(question) + 24, 34);
    painter.fillPath(bubblePath(assistant, 12, Qt::TopLeftCorner, 4), m_theme.cardColor);
    painter.setPen(s.onSurface);
    painter.drawText(assistant, Qt::AlignCenter, question);

    // The user's answer, right-aligned.
    const QString answer = QStringLiteral("继续");
    const qreal answerWidth = metrics.horizontalAdvance(answer) + 28;
    const QRectF user(card.right() - 14 - answerWidth, assistant.bottom() + 12, answerWidth, 34);
    painter.fillPath(bubblePath(user, 12, Qt::BottomRightCorner, 0), s.primary);
    painter.setPen(s.onPrimary);
    painter.drawText(user, Qt::AlignCenter, answer);
    painter.restore();
}

ThemeRow::ThemeRow(const ThemeStyleInfo &info, QWidget *parent)
    : QWidget(parent)
    , m_info(info)
{
    setObjectName(QStringLiteral("ThemeRow_") + AppThemeStyles::name(info.style));
    setCursor(Qt::PointingHandCursor);
    // Makes the row reachable by Tab as well as by click, which keyPressEvent and the dotted focus
    // ring depend on.
    setFocusPolicy(Qt::StrongFocus);
    setFixedHeight(68);
    setAccessibleName(info.name);
}

void ThemeRow::setCurrent(bool current)
{
    if (current == m_current)
        return;
    // The flag switches at once, and with it the check mark and the text width; only the border
    // and the tint fade over kAnimationMs.
    m_current = current;
    auto *animation = new QVariantAnimation(this);
    animation->setDuration(kAnimationMs);
    animation->setStartValue(m_highlight);
    animation->setEndValue(current ? 1.0 : 0.0);
    connect(animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_highlight = value.toDouble();
        update();
    });
    animation->start(QAbstractAnimation::DeleteWhenStopped);
}

void ThemeRow::paintEvent(QPaintEvent *)
{
    const AppThemeData &theme = ActiveTheme::data();
    const ColorScheme &s = theme.scheme;
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    const double t = m_highlight;
    const QColor border = ActiveTheme::blend(s.outlineVariant, s.primary, t);
    // A stroke is centred on its path, so the box is inset by half the width to keep the line
    // inside the widget. At t = 1 the border is 1.5 wide and the inset 0.75.
    const qreal borderWidth = 1.0 + 0.5 * t;
    const QRectF box = QRectF(rect()).adjusted(borderWidth / 2, borderWidth / 2, -borderWidth / 2,
                                               -borderWidth / 2);
    QPainterPath path;
    path.addRoundedRect(box, 14, 14);
    painter.fillPath(path, theme.cardColor);
    if (t > 0) {
        QColor overlay = s.primary;
        overlay.setAlphaF(0.08 * t);
        painter.fillPath(path, overlay);
    }
    painter.setPen(QPen(border, borderWidth));
    painter.drawPath(path);
    if (hasFocus()) {
        painter.setPen(QPen(s.primary, 2, Qt::DotLine));
        painter.drawRoundedRect(box.adjusted(2, 2, -2, -2), 12, 12);
    }

    // Swatch: a diagonal gradient of the style's two colours.
    const QRectF swatch(16, (height() - 32) / 2.0, 32, 32);
    QLinearGradient gradient(swatch.topLeft(), swatch.bottomRight());
    gradient.setColorAt(0, m_info.swatchFrom);
    gradient.setColorAt(1, m_info.swatchTo);
    fillRounded(painter, swatch, 8, gradient);

    const qreal textLeft = swatch.right() + 14;
    // The check mark spans from 40 to 16 pixels before the right edge; 52 leaves 12 pixels between
    // it and the text. In a row 360 wide the text runs from 62 to 308 when current and to 344
    // otherwise.
    const qreal textRight = width() - (m_current ? 52 : 16);
    QFont nameFont = font();
    nameFont.setPixelSize(15);
    nameFont.setBold(true);
    QFont descFont = font();
    descFont.setPixelSize(12);
    painter.setFont(nameFont);
    painter.setPen(s.onSurface);
    painter.drawText(QRectF(textLeft, 13, textRight - textLeft, 22),
                     Qt::AlignLeft | Qt::AlignVCenter, m_info.name);
    painter.setFont(descFont);
    painter.setPen(s.onSurfaceVariant);
    const QString description = QFontMetricsF(descFont).elidedText(
        m_info.description, Qt::ElideRight, textRight - textLeft);
    painter.drawText(QRectF(textLeft, 36, textRight - textLeft, 18),
                     Qt::AlignLeft | Qt::AlignVCenter, description);

    if (m_current) {
        painter.drawPixmap(QPointF(width() - 40, (height() - 24) / 2.0),
                           MaterialIcons::pixmap(QStringLiteral("check_circle"), s.primary, 24,
                                                 devicePixelRatioF()));
    }
}

void ThemeRow::mouseReleaseEvent(QMouseEvent *event)
{
    // Releasing the button outside the row cancels the tap.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        emit tapped(m_info.style);
    QWidget::mouseReleaseEvent(event);
}

void ThemeRow::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Space || event->key() == Qt::Key_Return
        || event->key() == Qt::Key_Enter) {
        emit tapped(m_info.style);
        // Returning here keeps the event accepted, so Space or Enter does not go on to a parent
        // such as a scroll area.
        return;
    }
    QWidget::keyPressEvent(event);
}

ThemePickerList::ThemePickerList(AppContainer &container, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_selected(container.appTheme().value().style())
    , m_preview(new ThemeMiniPreview(this))
{
    setObjectName(QStringLiteral("ThemePickerList"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(16, 16, 16, 16);
    layout->setSpacing(10);
    layout->addWidget(m_preview);
    layout->addSpacing(6);
    for (const ThemeStyleInfo &info : ThemeStyleCatalog::all()) {
        auto *row = new ThemeRow(info, this);
        connect(row, &ThemeRow::tapped, this, &ThemePickerList::selectStyle);
        layout->addWidget(row);
        m_rows << row;
    }
    // In a tall scroll view the rows stay together at the top.
    layout->addStretch(1);
    m_preview->setTheme(AppTheme::lightThemeFor(m_selected));
    // Marks the present style's row at the start, without waiting for a changed signal; the rows
    // must already exist.
    refreshRows();
    // The check mark follows the shared state; the miniature only this
    // picker's own choice.
    connect(&m_container.appTheme(), &AppThemeNotifier::changed, this,
            &ThemePickerList::refreshRows);
}

ThemeRow *ThemePickerList::row(AppThemeStyle style) const
{
    for (ThemeRow *row : m_rows) {
        if (row->style() == style)
            return row;
    }
    return nullptr;
}

void ThemePickerList::selectStyle(AppThemeStyle style)
{
    // The choice and the miniature are set before the state, so code reacting to changed already
    // finds the new selectedStyle(). The rows are not touched here; refreshRows does that when the
    // state reports the change.
    m_selected = style;
    m_preview->setTheme(AppTheme::lightThemeFor(style));
    // Publishes at once, stores and logs; the current style again is a no-op.
    m_container.appTheme().setStyle(style);
}

void ThemePickerList::refreshRows()
{
    const AppThemeStyle current = m_container.appTheme().value().style();
    for (ThemeRow *row : m_rows)
        row->setCurrent(row->style() == current);
    // Covers the rows whose flag stayed the same: setCurrent returns early for them, yet their
    // paintEvent reads ActiveTheme, whose colours may be new.
    update();
}
