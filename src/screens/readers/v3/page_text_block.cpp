#include "screens/readers/v3/page_text_block.h"

#include "epub_v3/layout/inline_pictures.h"
#include "epub_v3/layout/text_measurer.h"
#include "theme/tonal_palette.h"

#include <QPainter>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>

namespace {

// The active search hit: a pale yellow field with dark text on it, readable
// whatever the theme's text colour. Only colours change: a heavier weight
// would widen the words and let the lines flow anew while stepping hits.
const QColor kSearchBackground = QColor::fromRgba(0xFFFFF3B0);
const QColor kSearchForeground = QColor::fromRgba(0xFF1C1B1F);

QString prepared(const QString &text)
{
    QString copy = text;
    copy.replace(QLatin1Char('\n'), QChar(QChar::LineSeparator));
    return copy;
}

QColor colorFromHex(const std::optional<QString> &hex)
{
    if (!hex)
        return {};
    QColor color(hex->trimmed());
    return color.isValid() ? color : QColor();
}

// Sets the run's style but for its text colour, and gives the colour its
// text is to be drawn in where the book colours it (its own colour, or the
// style's text colour on a background of the book's); none where the book
// does not. That colour is drawn readable on what the text ends up on
// (inkReadable).
QColor applyRunStyle(QTextCharFormat &format, const TextRun &run, double fontSize,
                     const TextPaintContext &context)
{
    if (run.bold)
        format.setFontWeight(QFont::Bold);
    if (run.italic)
        format.setFontItalic(true);
    if (run.underline)
        format.setFontUnderline(true);
    const QColor color = colorFromHex(run.colorHex);
    const QColor background = colorFromHex(run.backgroundColorHex);
    if (background.isValid())
        format.setBackground(background);
    if (run.fontScale && *run.fontScale > 0 && *run.fontScale != 1.0)
        format.setFont(QtTextMeasurer::font(fontSize * std::clamp(*run.fontScale, 0.5, 2.5)),
                       QTextCharFormat::FontPropertiesSpecifiedOnly);
    if (run.isSuperscript)
        format.setVerticalAlignment(QTextCharFormat::AlignSuperScript);
    else if (run.isSubscript)
        format.setVerticalAlignment(QTextCharFormat::AlignSubScript);
    if (color.isValid())
        return color;
    return background.isValid() ? context.textColor : QColor();
}

// The book's colours as far as the text stays readable, on what it is drawn
// on: the page of the style chosen (a black set for white paper is
// lightened on a dark page), a background of the book's, or a highlight
// over either (translucent, over the page).
void inkReadable(QTextCharFormat &format, const QColor &ink, const TextPaintContext &context)
{
    if (!ink.isValid())
        return;
    const QBrush fill = format.background();
    const QColor ground = fill.style() == Qt::NoBrush
        ? context.background
        : ColorMath::over(fill.color(), context.background);
    format.setForeground(ColorMath::readableOn(ink, ground));
}

void applyAnnotationStyle(QTextCharFormat &format, const PageAnnotationRange &range)
{
    const QColor color = QColor::fromRgba(range.colorValue);
    if (range.annotationType == QLatin1String("highlight")) {
        QColor fill = color;
        fill.setAlphaF(float(std::clamp(range.opacity, 0.15, 0.45)));
        format.setBackground(fill);
    } else {
        format.setFontUnderline(true);
        format.setUnderlineStyle(range.lineStyle == QLatin1String("dashed")
                                     ? QTextCharFormat::DashUnderline
                                     : QTextCharFormat::SingleUnderline);
        format.setUnderlineColor(color);
    }
}

// The line laid out at a height, lines being `pitch` apart.
std::optional<QTextLine> lineAt(const QTextLayout *layout, double pitch, double y)
{
    if (!layout || y < 0 || pitch <= 0)
        return std::nullopt;
    const int lineIndex = int(y / pitch);
    if (lineIndex >= layout->lineCount())
        return std::nullopt;
    return layout->lineAt(lineIndex);
}

// The character whose glyph holds x on a line, or none beside its glyphs.
std::optional<int> characterOnLine(const std::optional<QTextLine> &line, double x)
{
    if (!line)
        return std::nullopt;
    // The span the glyphs are painted over: alignment moves it, and
    // justification widens it beyond the line's natural width.
    const int start = line->textStart();
    const int end = start + line->textLength();
    if (start >= end)
        return std::nullopt;
    const double left = line->cursorToX(start);
    const double right = line->cursorToX(end);
    if (x < std::min(left, right) || x > std::max(left, right))
        return std::nullopt;
    return std::clamp(line->xToCursor(x, QTextLine::CursorOnCharacter), start, end - 1);
}

} // namespace

LayoutImageItem inlinePictureItem(const PictureAt &picture)
{
    LayoutImageItem item;
    item.src = picture.image->src;
    item.alt = picture.image->alt;
    item.anchorId = picture.image->anchorId;
    item.startOffset = picture.offset;
    item.endOffset = picture.offset;
    item.height = 0; // its room in the line decides
    return item;
}

Qt::Alignment mapTextAlign(const std::optional<QString> &align)
{
    const QString word = align ? align->trimmed().toLower() : QString();
    if (word == QLatin1String("center"))
        return Qt::AlignHCenter;
    if (word == QLatin1String("right"))
        return Qt::AlignRight;
    if (word == QLatin1String("justify"))
        return Qt::AlignJustify;
    return Qt::AlignLeft;
}

PageTextBlock::PageTextBlock() = default;
PageTextBlock::~PageTextBlock() = default;
PageTextBlock::PageTextBlock(PageTextBlock &&) noexcept = default;
PageTextBlock &PageTextBlock::operator=(PageTextBlock &&) noexcept = default;

void PageTextBlock::build(const QString &text, int startOffset, const Options &options,
                          const TextPaintContext &context)
{
    m_layout.reset();
    m_text = text;
    m_hits.clear();
    m_lineCount = 0;
    m_usedEngineBreaks = false;
    m_pitch = options.fontSize * options.lineHeight;
    m_width = std::max(options.width, 1.0);
    m_rooms.clear();
    m_roomHeights.clear();
    m_objectTexts.clear();
    if (text.isEmpty())
        return;
    const int length = int(text.size());
    // Each picture's room follows the character before it (as spacing after
    // that character's glyph), or leads its line: as the engine measured.
    QList<std::pair<int, QSizeF>> objects = options.inlineObjects;
    std::stable_sort(objects.begin(), objects.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    for (qsizetype i = 0; i < options.inlineObjects.size(); ++i) {
        const QString shown = options.inlineObjectTexts.value(i);
        if (!shown.isEmpty())
            m_objectTexts.append({std::clamp(options.inlineObjects.at(i).first, 0, length), shown});
    }
    std::stable_sort(m_objectTexts.begin(), m_objectTexts.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    m_rooms = InlinePictures::rooms(text, objects, options.fontSize);
    for (const auto &object : std::as_const(objects))
        m_roomHeights.append(object.second.height());
    const QList<InlinePictures::Spacing> roomAfter = InlinePictures::spacings(text, m_rooms);

    RunSplitInput split;
    split.startOffset = startOffset;
    split.length = length;
    split.annotations = context.annotations;
    split.links = context.links;
    split.search = context.search;
    split.speech = context.speech;
    split.cutAlways = context.cutAlways;
    const QList<RunSegment> segments = splitAnnotatedRuns(split);
    const QList<StyleSpan> spans = context.styles
        ? context.styles->spansIn(startOffset, startOffset + length)
        : QList<StyleSpan>();

    // Elementary pieces: cut at every segment and every style edge.
    QList<int> cuts {0, length};
    for (const RunSegment &segment : segments) {
        cuts.append(segment.start);
        cuts.append(segment.end);
    }
    for (const StyleSpan &span : spans) {
        cuts.append(span.start - startOffset);
        cuts.append(span.end - startOffset);
    }
    for (const InlinePictures::Spacing &spacing : roomAfter) {
        cuts.append(spacing.start);
        cuts.append(spacing.start + spacing.length);
    }
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    QFont baseFont = QtTextMeasurer::font(options.fontSize);
    if (options.bold)
        baseFont.setWeight(QFont::Bold);
    baseFont.setItalic(options.italic);

    QList<QTextLayout::FormatRange> formats;
    qsizetype spanIndex = 0;
    qsizetype segmentIndex = 0;
    qsizetype spacingIndex = 0;
    for (qsizetype k = 0; k + 1 < cuts.size(); ++k) {
        const int a = cuts.at(k);
        const int b = cuts.at(k + 1);
        if (a < 0 || b > length || a >= b)
            continue;
        while (segmentIndex + 1 < segments.size() && segments.at(segmentIndex).end <= a)
            ++segmentIndex;
        while (spanIndex < spans.size() && spans.at(spanIndex).end - startOffset <= a)
            ++spanIndex;
        QTextCharFormat format;
        format.setForeground(context.textColor);
        QColor bookInk;
        if (spanIndex < spans.size() && spans.at(spanIndex).start - startOffset <= a)
            bookInk = applyRunStyle(format, spans.at(spanIndex).style, options.fontSize, context);
        const RunSegment &segment = segments.at(segmentIndex);
        for (int index : segment.annotations)
            applyAnnotationStyle(format, context.annotations->at(index));
        inkReadable(format, bookInk, context);
        if (segment.search) {
            format.setBackground(kSearchBackground);
            format.setForeground(kSearchForeground);
        }
        if (segment.speech) {
            format.setBackground(context.speechColor);
            // The spoken passage's tint suits the theme's own text colour.
            if (segment.search)
                format.setForeground(context.textColor);
        }
        TextHit hit {a, b, {}, -1};
        if (segment.link >= 0 && context.links) {
            hit.href = context.links->at(segment.link).href;
            format.setFontUnderline(true);
            format.setUnderlineColor(format.foreground().color());
        } else if (!segment.annotations.isEmpty()) {
            hit.annotation = segment.annotations.first();
        }
        if (!hit.href.isEmpty() || hit.annotation >= 0)
            m_hits.append(hit);
        // The room of a picture after a character: on that whole character
        // (the piece is cut at its edges, but other edges, such as those of
        // a highlight, may cut it too; the room goes on its last piece).
        // The spacings follow one another, apart: at most one ends at b.
        while (spacingIndex < roomAfter.size()
               && roomAfter.at(spacingIndex).start + roomAfter.at(spacingIndex).length < b)
            ++spacingIndex;
        if (spacingIndex < roomAfter.size()) {
            const InlinePictures::Spacing &spacing = roomAfter.at(spacingIndex);
            if (b == spacing.start + spacing.length && a >= spacing.start) {
                format.setFontLetterSpacingType(QFont::AbsoluteSpacing);
                format.setFontLetterSpacing(spacing.width);
            }
        }
        formats.append({a, b - a, format});
    }

    const QString shown = prepared(text);
    const auto makeLayout = [&]() {
        auto layout = std::make_unique<QTextLayout>(shown, baseFont);
        QTextOption option(options.alignment);
        option.setWrapMode(QTextOption::WrapAtWordBoundaryOrAnywhere);
        option.setTextDirection(Qt::LeftToRight);
        layout->setTextOption(option);
        layout->setFormats(formats);
        // Keep the shaped glyphs: without this every paint shapes the text
        // again.
        layout->setCacheEnabled(true);
        return layout;
    };

    TextMeasurement engine;
    if (options.keepEngineHeight)
        engine = QtTextMeasurer::instance().measureWithRoom(
            text, options.engineWidth, options.fontSize, options.lineHeight,
            InlinePictures::withFirstLineIndent(m_rooms, options.firstLineIndent));
    const int allowed = std::max<int>(int(engine.lines.size()), 1);

    // First try: the text's own styles, indents and alignment.
    auto layout = makeLayout();
    int count = InlinePictures::layOutLines(*layout, text, m_rooms, options.width,
                                            options.firstLineIndent, m_pitch);

    if (options.keepEngineHeight && count > allowed && !engine.lines.isEmpty()) {
        // Keep the engine's breaks so the text keeps the height it was given.
        m_usedEngineBreaks = true;
        layout = makeLayout();
        QList<int> columns;
        for (const MeasuredTextLine &measured : engine.lines)
            columns.append(measured.end - measured.start);
        count = InlinePictures::layOutLines(*layout, text, m_rooms, options.width,
                                            options.firstLineIndent, m_pitch, columns);
    }
    m_layout = std::move(layout);
    m_lineCount = count;
}

QList<QRectF> PageTextBlock::inlineObjectRects() const
{
    if (!m_layout)
        return {};
    return InlinePictures::placedRects(*m_layout, m_text, m_rooms, m_roomHeights, m_pitch);
}

void PageTextBlock::draw(QPainter &painter, const QPointF &topLeft) const
{
    if (m_layout)
        m_layout->draw(&painter, topLeft);
}

std::optional<TextHit> PageTextBlock::hitAt(const QPointF &local) const
{
    if (m_hits.isEmpty())
        return std::nullopt;
    const std::optional<int> position
        = characterOnLine(lineAt(m_layout.get(), m_pitch, local.y()), local.x());
    if (!position)
        return std::nullopt;
    for (const TextHit &hit : m_hits) {
        if (*position >= hit.start && *position < hit.end)
            return hit;
    }
    return std::nullopt;
}

bool PageTextBlock::isOverText(const QPointF &local) const
{
    return characterOnLine(lineAt(m_layout.get(), m_pitch, local.y()), local.x()).has_value();
}

std::optional<std::pair<int, int>> PageTextBlock::characterAt(const QPointF &local) const
{
    const std::optional<int> start
        = characterOnLine(lineAt(m_layout.get(), m_pitch, local.y()), local.x());
    if (!start)
        return std::nullopt;
    // A character drawn as more than one code unit (a surrogate pair, a
    // letter with its marks) is taken whole.
    const int end = std::min(m_layout->nextCursorPosition(*start), int(m_text.size()));
    return std::pair {*start, std::max(end, *start + 1)};
}

int PageTextBlock::cursorAt(const QPointF &local) const
{
    if (!m_layout || m_layout->lineCount() == 0 || m_pitch <= 0)
        return 0;
    if (local.y() < 0)
        return 0;
    const int lineIndex = int(local.y() / m_pitch);
    if (lineIndex >= m_layout->lineCount())
        return int(m_text.size());
    const QTextLine line = m_layout->lineAt(lineIndex);
    const int position = line.xToCursor(local.x(), QTextLine::CursorBetweenCharacters);
    return std::clamp(position, 0, int(m_text.size()));
}

QString PageTextBlock::shownText(int start, int end, bool pictureAtStart, bool pictureAtEnd) const
{
    start = std::clamp(start, 0, int(m_text.size()));
    end = std::clamp(end, start, int(m_text.size()));
    QString shown;
    int from = start;
    for (const auto &[offset, text] : m_objectTexts) {
        const bool taken = (start < offset && offset < end) || (offset == start && pictureAtStart)
            || (offset == end && pictureAtEnd);
        if (!taken)
            continue;
        shown += QStringView(m_text).mid(from, offset - from);
        shown += text;
        from = offset;
    }
    shown += QStringView(m_text).mid(from, end - from);
    return shown;
}

std::optional<int> PageTextBlock::pictureAt(const QPointF &local) const
{
    if (m_rooms.isEmpty() || m_pitch <= 0)
        return std::nullopt;
    const QList<QRectF> rects = inlineObjectRects();
    for (qsizetype i = 0; i < rects.size() && i < m_rooms.size(); ++i) {
        const QRectF &rect = rects.at(i);
        if (rect.isNull())
            continue;
        // The picture's room across its line's height, and the little room
        // it keeps from the word after it.
        const double line = std::floor(rect.center().y() / m_pitch);
        if (local.y() < line * m_pitch || local.y() >= (line + 1) * m_pitch)
            continue;
        if (local.x() >= rect.left() && local.x() < rect.right() + m_rooms.at(i).gap)
            return m_rooms.at(i).offset;
    }
    return std::nullopt;
}

std::pair<int, int> PageTextBlock::wordAt(int position) const
{
    const int length = int(m_text.size());
    if (length == 0)
        return {0, 0};
    position = std::clamp(position, 0, length - 1);
    QTextBoundaryFinder finder(QTextBoundaryFinder::Word, m_text);
    finder.setPosition(position);
    int start = finder.isAtBoundary() ? position : int(finder.toPreviousBoundary());
    finder.setPosition(position);
    int end = int(finder.toNextBoundary());
    if (start < 0)
        start = 0;
    if (end < 0 || end <= start)
        end = std::min(start + 1, length);
    return {start, end};
}

QList<QRectF> PageTextBlock::rangeRects(int start, int end) const
{
    QList<QRectF> rects;
    if (!m_layout || start >= end)
        return rects;
    for (int i = 0; i < m_layout->lineCount(); ++i) {
        const QTextLine line = m_layout->lineAt(i);
        const int lineStart = line.textStart();
        const int lineEnd = lineStart + line.textLength();
        const int from = std::max(start, lineStart);
        const int to = std::min(end, lineEnd);
        if (from >= to)
            continue;
        const double x1 = line.cursorToX(from);
        const double x2 = line.cursorToX(to);
        rects.append(QRectF(QPointF(std::min(x1, x2), i * m_pitch),
                            QPointF(std::max(x1, x2), (i + 1) * m_pitch)));
    }
    return rects;
}

void PageTextBlock::drawSelected(QPainter &painter, const QPointF &topLeft, int start, int end,
                                 const QColor &color) const
{
    if (!m_layout)
        return;
    if (start >= end) {
        m_layout->draw(&painter, topLeft);
        return;
    }
    QTextLayout::FormatRange selection;
    selection.start = start;
    selection.length = end - start;
    selection.format.setBackground(color);
    m_layout->draw(&painter, topLeft, {selection});
}
