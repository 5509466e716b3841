/*
 * Builds a book cover from a title and a format name, and stores it as a PNG file. The coroutine
 * renders and encodes first, then waits for the file write alone. Rendering paints in layers on
 * one image: the background colour, the faint large glyph, the title lines and last the format
 * icon, with all text filled as outlines. Line breaking and drawing both take the title font from
 * the same helper, so the widths measured while wrapping still hold when the lines are centred.
 */
#include "services/cover_generator.h"

#include "utils/app_error.h"
#include "utils/cover_palette.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QBuffer>
#include <QFileInfo>
#include <QFontDatabase>
#include <QFontMetricsF>
#include <QGuiApplication>
#include <QPainter>
#include <QPainterPath>
#include <QTextBoundaryFinder>
#include <QTextLayout>

namespace {

const QString kIconFamily = QStringLiteral("Material Icons");
const QString kEllipsis = QStringLiteral("...");

// Han characters would otherwise come from whatever CJK face fontconfig
// picks first, often the Japanese one.
QFont textFont(int pixelSize, QFont::Weight weight)
{
    QFont font = QGuiApplication::font();
    QStringList families = font.families();
    if (families.isEmpty())
        families << font.family();
    // Appended last, because Qt tries the families in list order: this one serves only characters
    // that the application's own families lack.
    families << QStringLiteral("Noto Sans CJK SC");
    font.setFamilies(families);
    // The size is in pixels, not points, because the cover has fixed pixel dimensions and must not
    // vary with the screen's DPI.
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    font.setStyleStrategy(QFont::PreferAntialias);
    return font;
}

QFont glyphFont()
{
    // The 240 must stay equal to the font size passed to lineBox() for the glyph in
    // renderTypographyCover(), as the 24 in titleFont() must for the title.
    return textFont(240, QFont::Bold);
}

QFont titleFont()
{
    return textFont(24, QFont::DemiBold);
}

// A line box of fontSize * factor, with ascent and descent scaled by the same
// ratio, so the baseline keeps its relative place inside the box.
struct LineBox
{
    qreal height = 0;
    qreal baseline = 0;
};

LineBox lineBox(const QFontMetricsF &metrics, qreal fontSize, qreal factor)
{
    const qreal natural = metrics.ascent() + metrics.descent();
    const qreal height = fontSize * factor;
    // With ascent 22, descent 6, size 24 and factor 1.2, the height is 28.8 and the baseline 22 *
    // 28.8 / 28, about 22.6. A font reporting no height would divide by zero, so its baseline goes
    // to the bottom of the box.
    return {height, natural > 0 ? metrics.ascent() * height / natural : height};
}

QString chopTrailingSpace(QString text)
{
    while (!text.isEmpty() && text.back().isSpace())
        text.chop(1);
    return text;
}

// The longest grapheme-whole prefix of `rest` that, with "...", fits the width.
QString elide(const QString &rest, const QFontMetricsF &metrics, qreal maxWidth)
{
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, rest);
    QList<qsizetype> boundaries;
    // toNextBoundary() returns -1 past the end, which stops the loop. Cutting only at these
    // positions keeps a letter and its combining marks together.
    for (qsizetype pos = finder.toNextBoundary(); pos > 0; pos = finder.toNextBoundary())
        boundaries << pos;
    QString best;
    for (qsizetype end : std::as_const(boundaries)) {
        const QString candidate = chopTrailingSpace(rest.left(end));
        // The dots are measured along with the text. If not even the first grapheme fits, `best`
        // stays empty and the result is "..." alone.
        if (metrics.horizontalAdvance(candidate + kEllipsis) > maxWidth)
            break;
        best = candidate;
    }
    return best + kEllipsis;
}

// Text as filled outlines: the raster engine's glyph cache draws the same
// text slightly differently depending on what was drawn before, and a cover
// of a title must come out the same every time.
void fillText(QPainter &painter, const QPointF &baseline, const QFont &font, const QString &text,
              const QColor &color)
{
    QPainterPath path;
    path.addText(baseline, font, text);
    painter.fillPath(path, color);
}

} // namespace

bool CoverGenerator::iconFontAvailable()
{
    // The lambda runs once per process and its answer is kept, a negative one too, so a font
    // installed later goes unnoticed until a restart.
    static const bool available = [] {
        if (QFontDatabase::families().contains(kIconFamily))
            return true;
        const QString bundled = QStringLiteral(
            "/usr/share/fonts/truetype/material-design-icons-iconfont/MaterialIcons-Regular.ttf");
        // addApplicationFont() returns -1 when it cannot load the file. That id has no families,
        // so the result is then false.
        return QFileInfo::exists(bundled)
            && QFontDatabase::applicationFontFamilies(QFontDatabase::addApplicationFont(bundled))
                   .contains(kIconFamily);
    }();
    return available;
}

QString CoverGenerator::getFormatIcon(const QString &format)
{
    return CoverPalette::formatIconName(format);
}

QStringList CoverGenerator::titleLines(const QString &displayTitle)
{
    if (displayTitle.isEmpty())
        return {};
    QString text = displayTitle;
    // The pair has to go first: replaced singly, "\r\n" would turn into two separators and leave
    // an empty line between.
    text.replace(QLatin1String("\r\n"), QString(QChar::LineSeparator));
    text.replace(QLatin1Char('\n'), QChar::LineSeparator);
    text.replace(QLatin1Char('\r'), QChar::LineSeparator);

    const QFont font = titleFont();
    const QFontMetricsF metrics(font);
    QTextLayout layout(text, font);
    QTextOption option;
    option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
    layout.setTextOption(option);
    QList<std::pair<int, int>> ranges;
    layout.beginLayout();
    // Lays out the whole title, even past the line limit, because the number of ranges tells later
    // whether anything was cut off.
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(kTitleMaxWidth);
        ranges.append({line.textStart(), line.textLength()});
    }
    layout.endLayout();

    auto lineText = [&text](int start, int length) {
        QString part = text.mid(start, length);
        part.remove(QChar::LineSeparator);
        return chopTrailingSpace(part);
    };
    QStringList lines;
    for (qsizetype i = 0; i < ranges.size() && i < kTitleMaxLines; ++i)
        lines << lineText(ranges[i].first, ranges[i].second);
    if (ranges.size() > kTitleMaxLines) {
        // Starts again from the last visible line but runs to the end of the title, so elide() can
        // fill the full width, even with part of a word that wrapping had moved down.
        QString rest = text.mid(ranges[kTitleMaxLines - 1].first);
        const qsizetype hardBreak = rest.indexOf(QChar::LineSeparator);
        // Text after a hard break must not slide up into this line. "A\nB\nC" has three ranges,
        // `rest` is cut from "B", separator, "C" to "B", and the lines are "A" and "B...".
        if (hardBreak >= 0)
            rest.truncate(hardBreak);
        lines[kTitleMaxLines - 1] = elide(rest, metrics, kTitleMaxWidth);
    }
    return lines;
}

QImage CoverGenerator::renderTypographyCover(const QString &title, const QString &format)
{
    // The cast fails both without an application object and with a plain QCoreApplication, neither
    // of which can supply fonts.
    if (!qobject_cast<QGuiApplication *>(QCoreApplication::instance()))
        throw AppError(QStringLiteral("Cannot draw a cover without a QGuiApplication"));

    const QString display = CoverPalette::titleWithoutExtension(title);
    QImage image(kWidth, kHeight, QImage::Format_ARGB32_Premultiplied);
    if (image.isNull())
        throw AppError(
            QStringLiteral("Cannot allocate a %1x%2 cover image").arg(kWidth).arg(kHeight));
    image.fill(CoverPalette::bookColorFor(display));

    QPainter painter(&image);
    painter.setRenderHints(QPainter::Antialiasing | QPainter::TextAntialiasing);

    {
        const QFont font = glyphFont();
        const QFontMetricsF metrics(font);
        const QString glyph = CoverPalette::glyphFor(display);
        const LineBox box = lineBox(metrics, 240, 1.0);
        const qreal x = (kWidth - metrics.horizontalAdvance(glyph)) / 2;
        // The box is 240 high, so it starts at (600 - 240) / 2 - 40 = 140 and ends at 380, a
        // little above the middle.
        const qreal y = (kHeight - box.height) / 2 - 40;
        fillText(painter, QPointF(x, y + box.baseline), font, glyph,
                 QColor::fromRgbF(1, 1, 1, 0.25));
    }

    {
        const QFont font = titleFont();
        const QFontMetricsF metrics(font);
        const LineBox box = lineBox(metrics, 24, 1.2);
        const QStringList lines = titleLines(display);
        for (qsizetype i = 0; i < lines.size(); ++i) {
            const qreal x = (kWidth - metrics.horizontalAdvance(lines[i])) / 2;
            // With a box height of 28.8 the two lines start at 480 and 508.8 and end at 537.6,
            // clear of the icon at 556. More lines or a larger factor would run into it.
            const qreal top = 480 + box.height * qreal(i);
            fillText(painter, QPointF(x, top + box.baseline), font, lines[i], Qt::white);
        }
    }

    if (iconFontAvailable()) {
        QFont font(kIconFamily);
        font.setPixelSize(24);
        // The icon name becomes one symbol through a ligature of this font. Without merging, no
        // other font can step in for characters it lacks.
        font.setStyleStrategy(
            static_cast<QFont::StyleStrategy>(QFont::PreferAntialias | QFont::NoFontMerging));
        const QFontMetricsF metrics(font);
        const QString icon = getFormatIcon(format);
        const qreal x = (kWidth - metrics.horizontalAdvance(icon)) / 2;
        fillText(painter, QPointF(x, 556 + metrics.ascent()), font, icon,
                 QColor::fromRgbF(1, 1, 1, 0.7));
    }
    painter.end();
    return image;
}

// Both strings are taken by value because they are used again after the co_await, when a caller's
// arguments may be gone.
QCoro::Task<QString> CoverGenerator::generateTypographyCover(QString title, QString format)
{
    const QImage image = renderTypographyCover(title, format);
    QByteArray png;
    {
        QBuffer buffer(&png);
        if (!buffer.open(QIODevice::WriteOnly) || !image.save(&buffer, "PNG"))
            throw AppError(QStringLiteral("Cannot encode the cover of '%1' as PNG").arg(title));
    }
    const QString fileName
        = QStringLiteral("cover_") + StorageHelper::stamp() + QStringLiteral(".png");
    const QString stored = co_await StorageHelper::writeBytesToCovers(png, fileName);
    Logger::log(QStringLiteral("[Library][Cover] Generated typography cover for '") + title
                + QStringLiteral("' (") + format + QStringLiteral(") -> ") + stored);
    co_return stored;
}
