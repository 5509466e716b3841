/*
 * A form that turns two choices, a style and a colour, into a ReaderAnnotationStyleDraft. The
 * choices live in m_style and m_colorValue; clicks change them through chooseStyle() and
 * chooseColor(), and refresh() then brings the chips and dots in line with them. draft() derives
 * the remaining fields on demand. The submit button emits that draft and also pops the enclosing
 * BottomSheet with it, which is how the coroutine show() gets its result.
 */
#include "widgets/reader_annotation_style_sheet.h"

#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// In chip order: the constructor pairs each value by index with its label, so a new value needs a
// text at the same place in chipTexts, or at() there runs past the end. chooseStyle() accepts only
// these values.
const QStringList kStyles
    = {QStringLiteral("solid"), QStringLiteral("dashed"), QStringLiteral("highlight")};

// A palette colour: a disc 34 across, ringed (2 px, near black) while chosen.
class ColorDot : public QPushButton
{
public:
    // The 64-bit value is narrowed to a 32-bit QRgb: 0xFFFFEB3B gives alpha FF, red FF, green EB,
    // blue 3B. fromRgba() keeps the alpha, which the QColor(QRgb) constructor ignores.
    ColorDot(qint64 color, QWidget *parent)
        : QPushButton(parent)
        , m_color(QColor::fromRgba(QRgb(color)))
    {
        setCheckable(true);
        setFixedSize(38, 38);
    }

protected:
    // The button's own painting is not called, so the ring is the only sign of the checked state.
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        // Pulled in by half the pen's width: the 36 wide outline, stroked 1 px to either side,
        // fills the 38 px widget exactly and is not clipped.
        const QRectF ring = QRectF(rect()).adjusted(1, 1, -1, -1);
        painter.setPen(isChecked() ? QPen(QColor(0x20, 0x20, 0x20), 2) : Qt::NoPen);
        painter.setBrush(Qt::NoBrush);
        painter.drawEllipse(ring);
        painter.setPen(Qt::NoPen);
        painter.setBrush(m_color);
        // 38 less 2 on each side leaves 34, so the disc ends where the ring begins and does not
        // cover it.
        painter.drawEllipse(QRectF(rect()).adjusted(2, 2, -2, -2));
    }

private:
    QColor m_color;
};

QLabel *sectionLabel(const QString &text, QWidget *parent)
{
    auto *label = new QLabel(text, parent);
    label->setStyleSheet(QStringLiteral("font-size: 14px; font-weight: 600;"));
    return label;
}

} // namespace

// The literals become positive 64-bit numbers, and refresh() compares in 64 bits. The same colour
// held as a negative 32-bit number (-5317 for 0xFFFFEB3B) would match no dot.
const QList<qint64> &ReaderAnnotationStyleSheet::palette()
{
    static const QList<qint64> colors = {0xFFFFEB3B, 0xFFFFB74D, 0xFFE57373, 0xFFF06292,
                                         0xFFBA68C8, 0xFF64B5F6, 0xFF4DD0E1, 0xFF81C784};
    return colors;
}

ReaderAnnotationStyleSheet::ReaderAnnotationStyleSheet(
    std::optional<ReaderAnnotationStyleDraft> initial, QString submitLabel, QWidget *parent)
    : QWidget(parent)
    , m_submit(new QPushButton(submitLabel, this))
{
    setObjectName(QStringLiteral("readerAnnotationStyleSheet"));
    // Without an initial draft the member defaults stand: "solid" and the first palette colour.
    if (initial) {
        // The type is looked at first because draft() gives a highlight the line style "solid";
        // going by lineStyle alone would select the solid underline chip.
        m_style = initial->annotationType == QLatin1String("highlight")
            ? QStringLiteral("highlight")
            : initial->lineStyle;
        m_colorValue = initial->colorValue;
    }
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 8, 24, 24);
    layout->setSpacing(12);
    auto *title = new QLabel(QStringLiteral("标记样式"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    layout->addWidget(title);

    layout->addWidget(sectionLabel(QStringLiteral("样式"), this));
    auto *chips = new QHBoxLayout;
    chips->setSpacing(8);
    const QStringList chipTexts
        = {QStringLiteral("实线"), QStringLiteral("虚线"), QStringLiteral("荧光笔")};
    for (int i = 0; i < kStyles.size(); ++i) {
        auto *chip = new QPushButton(chipTexts.at(i), this);
        chip->setObjectName(QStringLiteral("annotationStyleChip"));
        // refresh() and styleChip() find a chip by this property, so the key must stay the same in
        // all three places.
        chip->setProperty("value", kStyles.at(i));
        chip->setCheckable(true);
        chip->setCursor(Qt::PointingHandCursor);
        const QString style = kStyles.at(i);
        connect(chip, &QPushButton::clicked, this, [this, style] { chooseStyle(style); });
        m_styleChips.append(chip);
        chips->addWidget(chip);
    }
    chips->addStretch();
    layout->addLayout(chips);

    layout->addWidget(sectionLabel(QStringLiteral("颜色"), this));
    auto *colors = new QHBoxLayout;
    colors->setSpacing(10);
    for (const qint64 color : palette()) {
        auto *button = new ColorDot(color, this);
        button->setObjectName(QStringLiteral("annotationColorButton"));
        button->setProperty("value", color);
        button->setCursor(Qt::PointingHandCursor);
        connect(button, &QPushButton::clicked, this, [this, color] { chooseColor(color); });
        m_colorButtons.append(button);
        colors->addWidget(button);
    }
    colors->addStretch();
    layout->addLayout(colors);
    layout->addSpacing(4);

    m_submit->setObjectName(QStringLiteral("annotationStyleSubmit"));
    m_submit->setCursor(Qt::PointingHandCursor);
    connect(m_submit, &QPushButton::clicked, this, [this] {
        // Taken once, so the signal and the sheet's result carry the same draft even if a slot
        // changes the choice in between.
        const ReaderAnnotationStyleDraft chosen = draft();
        emit submitted(chosen);
        // Outside a sheet the signal alone delivers the draft.
        if (BottomSheet *sheet = BottomSheet::of(this))
            sheet->pop(QVariant::fromValue(chosen));
    });
    layout->addWidget(m_submit);
    // Must come after both lists are filled, as it walks them to mark the initial choice.
    refresh();
}

QCoro::Task<std::optional<ReaderAnnotationStyleDraft>>
ReaderAnnotationStyleSheet::show(QWidget *parent, std::optional<ReaderAnnotationStyleDraft> initial,
                                 QString submitLabel)
{
    auto *content = new ReaderAnnotationStyleSheet(std::move(initial), std::move(submitLabel));
    const QVariant result = co_await BottomSheet::show(parent, content);
    // A result that holds no draft, such as an invalid QVariant, becomes nullopt, so the caller
    // can tell it from a choice.
    if (!result.canConvert<ReaderAnnotationStyleDraft>())
        co_return std::nullopt;
    co_return result.value<ReaderAnnotationStyleDraft>();
}

void ReaderAnnotationStyleSheet::chooseStyle(const QString &style)
{
    if (kStyles.contains(style))
        m_style = style;
    // Needed even when the style did not change: a click has already toggled the checkable chip,
    // so clicking the selected one unchecks it until refresh() checks it again.
    refresh();
}

void ReaderAnnotationStyleSheet::chooseColor(qint64 color)
{
    // Not limited to the palette: another colour is kept and goes into the draft, but no dot is
    // ringed for it.
    m_colorValue = color;
    refresh();
}

// "dashed" gives an underline with a dashed line, no fill and opacity 1.0; "highlight" gives a
// solid marker at 0.35. The colour is passed on unchanged in both cases.
ReaderAnnotationStyleDraft ReaderAnnotationStyleSheet::draft() const
{
    ReaderAnnotationStyleDraft draft;
    draft.colorValue = m_colorValue;
    draft.lineWeight = QStringLiteral("normal");
    if (m_style == QLatin1String("highlight")) {
        draft.annotationType = QStringLiteral("highlight");
        draft.lineStyle = QStringLiteral("solid");
        draft.fillStyle = QStringLiteral("marker");
        draft.opacity = 0.35;
    } else {
        draft.annotationType = QStringLiteral("underline");
        draft.lineStyle = m_style;
        draft.fillStyle = QString();
        draft.opacity = 1.0;
    }
    return draft;
}

// Null when no chip carries `style`.
QPushButton *ReaderAnnotationStyleSheet::styleChip(const QString &style) const
{
    for (QPushButton *chip : m_styleChips) {
        if (chip->property("value").toString() == style)
            return chip;
    }
    return nullptr;
}

QPushButton *ReaderAnnotationStyleSheet::colorButton(qint64 color) const
{
    for (QPushButton *button : m_colorButtons) {
        if (button->property("value").toLongLong() == color)
            return button;
    }
    return nullptr;
}

// Rebuilds the look from the members alone, so it can be called at any time. Theme colours are
// read anew on each call.
void ReaderAnnotationStyleSheet::refresh()
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    for (QPushButton *chip : std::as_const(m_styleChips)) {
        const bool selected = chip->property("value").toString() == m_style;
        // setChecked() does not emit clicked(), so this does not lead back into chooseStyle().
        chip->setChecked(selected);
        chip->setStyleSheet(
            QStringLiteral("QPushButton { min-height: 32px; padding: 0 14px; border-radius: 8px;"
                           " font-size: 14px; font-weight: %1; background: %2; color: %3;"
                           " border: 1px solid %4; }")
                .arg(selected ? QStringLiteral("600") : QStringLiteral("400"),
                     selected ? scheme.secondaryContainer.name() : QStringLiteral("transparent"),
                     selected ? scheme.onSecondaryContainer.name() : scheme.onSurfaceVariant.name(),
                     selected ? scheme.secondaryContainer.name() : scheme.outline.name()));
    }
    for (QPushButton *button : std::as_const(m_colorButtons)) {
        button->setChecked(button->property("value").toLongLong() == m_colorValue);
        button->update();
    }
}
