/*
 * Wraps text with QTextLayout and reports where its lines start and end and how high they stand
 * together. The height comes from the number of lines times fontSize × lineHeight, not from the
 * font's own metrics, so Qt is asked only where the lines break. All measuring goes through the
 * same font, the same prepared text and the same options, so the results agree with each other.
 * Each call builds its own layout and shares nothing with other calls.
 */
#include "epub_v3/layout/text_measurer.h"

#include <QFontMetricsF>

#include <QFont>
#include <QTextLayout>
#include <QTextOption>

#include <algorithm>

Q_GUI_EXPORT int qt_defaultDpiY();

namespace {

QString prepared(const QString &text)
{
    // QTextLayout does not break at '\n' by itself; the line separator keeps
    // the positions (one code unit each) and forces the break.
    QString copy = text;
    copy.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    return copy;
}

// Left to right, broken at word boundaries or else anywhere, as the reading
// views break their lines; nothing kept once measured.
void setMeasuringOptions(QTextLayout &layout)
{
    QTextOption option(Qt::AlignLeft);
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    option.setTextDirection(Qt::LeftToRight);
    layout.setTextOption(option);
    layout.setCacheEnabled(false);
}

template<typename LineVisitor>
int layoutLines(const QString &text, double maxWidth, double fontSize, LineVisitor &&visit)
{
    QTextLayout layout(prepared(text), QtTextMeasurer::font(fontSize));
    setMeasuringOptions(layout);
    // A width of zero or less would leave the lines no room, so at least one pixel is given.
    const qreal width = std::max<qreal>(maxWidth, 1);
    int count = 0;
    layout.beginLayout();
    for (;;) {
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The width decides how much text the line takes, so it must be set before the visitor
        // reads the line's range.
        line.setLineWidth(width);
        visit(line.textStart(), line.textStart() + line.textLength());
        ++count;
    }
    layout.endLayout();
    return count;
}

} // namespace

TextMeasurement QtTextMeasurer::measure(const QString &text, double maxWidth, double fontSize,
                                        double lineHeight) const
{
    const double perLine = fontSize * lineHeight;
    TextMeasurement result;
    // Empty text takes the height of one line but lists no lines, so callers can't rely on there
    // being a first one.
    if (text.isEmpty()) {
        result.height = perLine;
        return result;
    }
    const int count = layoutLines(text, maxWidth, fontSize, [&](int start, int end) {
        result.lines.append(MeasuredTextLine {start, end, perLine});
    });
    result.height = perLine * std::max(count, 1);
    return result;
}

double QtTextMeasurer::measureHeight(const QString &text, double maxWidth, double fontSize,
                                     double lineHeight) const
{
    const double perLine = fontSize * lineHeight;
    if (text.isEmpty())
        return perLine;
    const int count = layoutLines(text, maxWidth, fontSize, [](int, int) {});
    return perLine * std::max(count, 1);
}

TextMeasurement QtTextMeasurer::measureWithRoom(const QString &text, double maxWidth,
                                                double fontSize, double lineHeight,
                                                const QList<InlinePictures::Room> &rooms) const
{
    if (rooms.isEmpty())
        return measure(text, maxWidth, fontSize, lineHeight);
    const double perLine = fontSize * lineHeight;
    TextMeasurement result;
    if (text.isEmpty()) {
        result.height = perLine;
        return result;
    }
    // The room the reading views make for the pictures: the same letter
    // spacing and the same room at line starts (InlinePictures).
    QTextLayout layout(prepared(text), QtTextMeasurer::font(fontSize));
    setMeasuringOptions(layout);
    QList<QTextLayout::FormatRange> formats;
    // The room for a picture is made by widening the letter spacing of the characters the spacing
    // covers; the text and its positions stay as they are.
    for (const InlinePictures::Spacing &spacing : InlinePictures::spacings(text, rooms)) {
        QTextCharFormat format;
        format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
        format.setFontLetterSpacing(spacing.width);
        formats.append({spacing.start, spacing.length, format});
    }
    // The formats must be in place before the lines are laid out, since the spacing moves the line
    // breaks.
    layout.setFormats(formats);
    const int count
        = InlinePictures::layOutLines(layout, text, rooms, std::max(maxWidth, 1.0), 0, perLine);
    for (int i = 0; i < count; ++i) {
        const QTextLine line = layout.lineAt(i);
        result.lines.append(
            MeasuredTextLine {line.textStart(), line.textStart() + line.textLength(), perLine});
    }
    result.height = perLine * std::max(count, 1);
    return result;
}

// Halves the range between 0 and 100000 until it is at most 0.5 wide, which takes 18 measurements
// besides the first. The line count at the full width is the yardstick: `low` breaks into more
// lines than that, `high` does not. So `high` is returned, at most half a pixel too wide and not
// too narrow.
double TextMeasurer::naturalWidth(const QString &text, double fontSize) const
{
    if (text.isEmpty())
        return 0;
    constexpr double kWidest = 100000;
    const int unbroken = int(measure(text, kWidest, fontSize, 1).lines.size());
    double low = 0;
    double high = kWidest;
    while (high - low > 0.5) {
        const double middle = (low + high) / 2;
        if (int(measure(text, middle, fontSize, 1).lines.size()) > unbroken)
            low = middle;
        else
            high = middle;
    }
    return high;
}

// Replaces the search with one font metrics lookup per line of the text, split at its line breaks;
// empty text gives 0.
double QtTextMeasurer::naturalWidth(const QString &text, double fontSize) const
{
    const QFontMetricsF metrics(font(fontSize));
    double widest = 0;
    for (const QStringView line : QStringView(text).split(u'\n'))
        widest = std::max(widest, metrics.horizontalAdvance(line.toString()));
    return widest;
}

QFont QtTextMeasurer::font(double fontSize)
{
    // QFont only takes whole pixel sizes; a point size at the default
    // resolution keeps fractional sizes such as a heading's 1.3 × 17.
    QFont font;
    const int dpi = qt_defaultDpiY();
    // At 96 dots per inch a size of 16 pixels becomes 12 points; a resolution that isn't positive
    // counts as 96.
    font.setPointSizeF(fontSize * 72.0 / (dpi > 0 ? dpi : 96));
    return font;
}

const QtTextMeasurer &QtTextMeasurer::instance()
{
    static const QtTextMeasurer measurer;
    return measurer;
}
