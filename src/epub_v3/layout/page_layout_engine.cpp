/*
 * Turns a chapter's blocks into pages in one forward walk. The run loop hands each block to the
 * placer for its kind, which appends items to the open page, lowers the remaining height and calls
 * flushPage when the next part does not fit. The placers share the open page, the remaining height
 * and a running text offset, so blocks must be placed in reading order and the page's end offset
 * must be set before a flush. Once all blocks are placed, a compaction pass closes up sparse
 * pages. The engine itself keeps only the text measurer and starts a new walk for each call.
 */
#include "epub_v3/layout/page_layout_engine.h"

#include "epub_v3/layout/page_layout_walk_p.h"

#include <algorithm>

namespace page_layout_detail {

// A negative start counts from the beginning, and one past the end gives 0.
int nonSpaceCount(const QString &text, int from)
{
    int count = 0;
    for (int i = std::max(from, 0); i < text.size(); ++i) {
        if (!isTrimmableSpace(text.at(i)))
            ++count;
    }
    return count;
}

// Text with nothing to trim is returned as it is, sharing its data instead of building a new
// string. Text that is all white space becomes empty.
QString trimTrailingSpace(const QString &text)
{
    qsizetype end = text.size();
    while (end > 0 && isTrimmableSpace(text.at(end - 1)))
        --end;
    return end == text.size() ? text : text.left(end);
}

// Callers that track offsets must add the number of characters removed here themselves, as
// placeQuoteText does by comparing sizes.
QString trimLeadingSpace(const QString &text)
{
    qsizetype start = 0;
    while (start < text.size() && isTrimmableSpace(text.at(start)))
        ++start;
    return start == 0 ? text : text.mid(start);
}

// The walk begins with a whole page free, the same state that flushPage restores.
ChapterWalk::ChapterWalk(const TextMeasurer &measurer, int chapterIndex, double fontSize,
                         double lineHeight, double pageHeight, double pageWidth)
    : m_measurer(measurer)
    , m_chapterIndex(chapterIndex)
    , m_fontSize(fontSize)
    , m_lineHeight(lineHeight)
    , m_pageHeight(pageHeight)
    , m_pageWidth(pageWidth)
    , m_remaining(pageHeight)
{
}

// Closes the open page. Without items it does nothing, so callers need no check of their own and
// no blank page arises. The next page starts where this one ended, which lets the pages cover the
// text without holes; an m_pageEnd that is out of date would therefore shift two pages.
void ChapterWalk::flushPage()
{
    if (m_items.isEmpty())
        return;
    LayoutPage page;
    page.chapterIndex = m_chapterIndex;
    page.pageIndex = m_pageIndex;
    page.items = m_items;
    page.startOffset = m_pageStart;
    page.endOffset = m_pageEnd;
    m_pages.append(std::move(page));
    ++m_pageIndex;
    m_items.clear();
    m_remaining = m_pageHeight;
    m_pageStart = m_pageEnd;
}

ChapterPages ChapterWalk::run(const BlockList &blocks)
{
    // Only a picture that is the chapter's sole block can fill a page; any other block, even a
    // null one, rules that out.
    const bool singleImage
        = blocks.size() == 1 && blocks.first() && blocks.first()->kind() == BlockKind::Image;
    for (qsizetype i = 0; i < blocks.size(); ++i) {
        const ContentBlock *block = blocks.at(i).get();
        if (!block)
            continue;
        const ContentBlock *next = i + 1 < blocks.size() ? blocks.at(i + 1).get() : nullptr;
        const ContentBlock *afterNext = i + 2 < blocks.size() ? blocks.at(i + 2).get() : nullptr;
        // Paragraphs and headings leave the switch by break and reach the adjustment of the first
        // page's start below it. The other kinds continue with the next block and skip it.
        switch (block->kind()) {
        case BlockKind::TextParagraph:
            placeParagraph(static_cast<const TextParagraph &>(*block), next, afterNext);
            break;
        case BlockKind::Heading:
            placeHeading(static_cast<const HeadingBlock &>(*block), next, afterNext);
            break;
        case BlockKind::Image:
            if (pictureStandsInRow(block, next)) {
                placeInRow(static_cast<const ImageBlock &>(*block), next);
                continue;
            }
            placeImage(static_cast<const ImageBlock &>(*block), next,
                       singleImage && isPageSized(static_cast<const ImageBlock &>(*block)));
            continue;
        case BlockKind::Divider:
            placeDivider();
            continue;
        case BlockKind::BlockQuote:
            placeQuote(static_cast<const BlockQuoteBlock &>(*block));
            // The page is extended to the end of the whole block, including any text its last item
            // does not show. The same holds for lists and tables.
            m_pageEnd = m_offset;
            continue;
        case BlockKind::List:
            placeList(static_cast<const ListBlock &>(*block));
            m_pageEnd = m_offset;
            continue;
        case BlockKind::Table:
            placeTable(static_cast<const SimpleTable &>(*block));
            m_pageEnd = m_offset;
            continue;
        }
        // The first page starts at its first text, not at 0, when the chapter
        // opens with text that the trimming skipped.
        if (m_pages.isEmpty() && !m_items.isEmpty() && m_pageStart == 0)
            m_pageStart = layoutItemBase(m_items.first()).startOffset;
    }
    // The last page is still open at this point, and compaction sees only finished pages.
    flushPage();
    return compactSparsePages(m_pages, m_pageHeight);
}

// May start a new page before the paragraph for two reasons: to keep it with the picture after it,
// or to keep a short paragraph in one piece. After either flush the page is empty, so the second
// test cannot flush again.
void ChapterWalk::placeParagraph(const TextParagraph &paragraph, const ContentBlock *next,
                                 const ContentBlock *afterNext)
{
    const QString text = runsText(paragraph.runs);

    if (const auto cluster = estimateUpcomingImageClusterHeight(paragraph, next, afterNext)) {
        // The break is made only when less than half the page is left, so that keeping the group
        // together does not leave a large hole. On a page of 600, a group of 400 moves when 280 is
        // left but starts here when 320 is left.
        if (pageHasItems() && *cluster > m_remaining && m_remaining < m_pageHeight / 2)
            flushPage();
    }

    TextBlockStyle style;
    style.fontSize = m_fontSize;
    style.lineHeight = m_lineHeight;
    style.textAlign = paragraph.textAlign;
    style.textIndentEm = paragraph.textIndentEm;
    style.leftIndentEm = paragraph.leftIndentEm;
    style.rightIndentEm = paragraph.rightIndentEm;
    style.anchorId = paragraph.anchorId;

    // Only short paragraphs can be moved whole, so their measurement is
    // skipped for the others; it decides nothing for them.
    if (pageHasItems() && nonSpaceCount(text) < PageLayoutEngine::kShortParagraphChars) {
        const double need = paragraphHeight(paragraph) + PageLayoutEngine::kParagraphGap;
        // A paragraph that would not fit even an empty page gains nothing from moving, so it is
        // left to be split.
        if (need > m_remaining && need <= m_pageHeight)
            flushPage();
    }
    if (paragraph.pictures.isEmpty())
        paginateTextBlock(text, style);
    else
        placeTextWithPictures(paragraph, text, style, next);
}

// The style is taken by value because it changes after the first text piece. Each piece sets
// m_offset from the block's start, so trimming inside paginateTextBlock cannot add up to a drift.
void ChapterWalk::placeTextWithPictures(const ContentBlock &block, const QString &text,
                                        TextBlockStyle style, const ContentBlock *next)
{
    // The text between the pictures is laid out piece by piece at its own
    // offsets, each picture standing between two pieces; the block's text,
    // and so every offset in it and after it, is the one it has without them.
    const int base = m_offset;
    const QList<BlockPiece> pieces = blockPieces(block);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const BlockPiece &piece = pieces.at(i);
        m_offset = base + piece.start;
        // Null when the next piece is text or there is none, which is how a run of small pictures
        // finds its end.
        const ImageBlock *following
            = i + 1 < pieces.size() ? pieces.at(i + 1).image.get() : nullptr;
        if (pictureStandsInRow(piece.image.get(), following)) {
            placeInRow(*piece.image, following);
            m_pageEnd = std::max(m_pageEnd, m_offset);
            continue;
        }
        if (piece.image) {
            const ContentBlock *after = next;
            // The block itself stands for the text that follows. Being a paragraph or heading, it
            // makes placeImage hold room for that text.
            if (i + 1 < pieces.size() && !pieces.at(i + 1).image)
                after = &block;
            placeImage(*piece.image, after, false);
            // The page holding the picture reaches its place (past the white
            // space before it), so the next page starts there.
            m_pageEnd = std::max(m_pageEnd, m_offset);
            continue;
        }
        // paginateTextBlock takes its pictures from this member, with offsets counted in the
        // chapter. It returns early when a piece has no lines, so the list is cleared afterwards
        // as well, or leftovers would show up in another block.
        m_inlinePictures.clear();
        for (const PictureAt &picture : piece.inlinePictures)
            m_inlinePictures.append(picture.at(base + picture.offset));
        paginateTextBlock(text.mid(piece.start, piece.end - piece.start), style);
        m_inlinePictures.clear();
        // The first line's indent and the anchor belong to the block's start.
        style.textIndentEm.reset();
        style.anchorId.reset();
    }
    // Covers white space at the end of the pieces, so the next block starts at its true offset.
    m_offset = base + int(text.size());
}

// Unlike a paragraph, a heading moves to the next page with its picture however much room is left.
// Its size is scaled from the body text, but its line height is fixed and does not follow the
// reader's setting.
void ChapterWalk::placeHeading(const HeadingBlock &heading, const ContentBlock *next,
                               const ContentBlock *afterNext)
{
    const QString text = runsText(heading.runs);
    if (const auto cluster = estimateUpcomingImageClusterHeight(heading, next, afterNext)) {
        if (pageHasItems() && *cluster > m_remaining)
            flushPage();
    }
    TextBlockStyle style;
    style.isHeading = true;
    style.fontSize = m_fontSize * PageLayoutEngine::kHeadingScale;
    style.lineHeight = PageLayoutEngine::kHeadingLineHeight;
    style.textAlign = heading.textAlign;
    style.anchorId = heading.anchorId;
    if (heading.pictures.isEmpty())
        paginateTextBlock(text, style);
    else
        placeTextWithPictures(heading, text, style, next);
}

// Gives the lines with their ranges in the trimmed text, each range ending before the line's
// trailing white space. "one two" broken after the space gives 0 to 3 and 4 to 7. Blank lines are
// dropped, so the caller can count on every line having visible text. Without a width, the page
// width less 1 is used.
QList<MeasuredLine>
ChapterWalk::measureParagraphLines(const QString &trimmed, double fontSize, double lineHeight,
                                   std::optional<double> width,
                                   const QList<InlinePictures::Room> &rooms) const
{
    QList<MeasuredLine> lines;
    if (trimmed.isEmpty())
        return lines;
    const TextMeasurement measured = rooms.isEmpty()
        ? m_measurer.measure(trimmed, width.value_or(m_pageWidth - 1), fontSize, lineHeight)
        : m_measurer.measureWithRoom(trimmed, width.value_or(m_pageWidth - 1), fontSize, lineHeight,
                                     rooms);
    const int length = int(trimmed.size());
    lines.reserve(measured.lines.size());
    for (const MeasuredTextLine &line : measured.lines) {
        // Keeps the measurer's positions inside the text before they are used to cut it.
        const int start = std::clamp(line.start, 0, length);
        const int end = std::clamp(line.end, 0, length);
        if (start >= end)
            continue;
        const QString lineText = trimTrailingSpace(trimmed.mid(start, end - start));
        if (lineText.isEmpty())
            continue;
        lines.append(MeasuredLine {lineText, start, start + int(lineText.size()), line.height});
    }
    return lines;
}

// Returns at least 1, even if the first line is too tall, so the caller must check that case
// itself. The index must be a valid line. With 100 available and lines of 24 the result is 4,
// since a fifth would reach 120.
int ChapterWalk::maxFittableLineCount(const QList<MeasuredLine> &lines, int first,
                                      double available) const
{
    double sum = lines.at(first).height;
    int count = 1;
    for (int i = first + 1; i < lines.size(); ++i) {
        if (sum >= available)
            break;
        const double next = sum + lines.at(i).height;
        if (next > available)
            break;
        sum = next;
        ++count;
    }
    return count;
}

// Only ever lowers the count, to avoid a poor remainder on the next page. Headings, single lines,
// texts under 220 visible characters and chunks that reach the end are left alone, and the last of
// these also keeps the lookups in tails within range.
int ChapterWalk::rebalanceTextChunkLines(const QList<MeasuredLine> &lines, const QList<int> &tails,
                                         int count, int first, bool pageHadItems, bool isHeading,
                                         int compactLength) const
{
    const int total = int(lines.size());
    if (isHeading || count <= 1 || compactLength < 220 || first + count >= total)
        return count;
    // A page that already has content may keep a single line of the chunk; one that starts with
    // this text keeps two.
    const int minimum = pageHadItems ? 1 : 2;

    int result = count;
    // Avoids a last line alone on the next page: with ten lines and nine fitting, eight stay and
    // two move.
    if (total - (first + result) == 1 && result > minimum)
        --result;

    const int tail = tails.at(first + result);
    // Fewer than nine visible characters left over would look like a stray word. Giving up one
    // more line adds its characters to the remainder: with 6 left and 40 on the last line taken,
    // 46 move on.
    if (tail < 9) {
        for (int candidate = result - 1; candidate >= minimum; --candidate) {
            if (tails.at(first + candidate) > tail)
                return candidate;
        }
    }
    return result;
}

// The column is the page width less 1, the same as in textWidth; the two have to match or the
// indents would be limited for a different width than the text gets.
PageLayoutEngine::Indents ChapterWalk::indents(const TextBlockStyle &style) const
{
    return PageLayoutEngine::indents(style.leftIndentEm, style.rightIndentEm, style.textIndentEm,
                                     m_fontSize, m_pageWidth - 1);
}

// Never below 1, so the measurer is not given a zero or negative width on a very narrow page.
double ChapterWalk::textWidth(const PageLayoutEngine::Indents &indents) const
{
    return std::max(m_pageWidth - 1 - indents.left - indents.right, 1.0);
}

// Uses the same indents and width as paginateTextBlock, so that a decision to move a paragraph
// rests on the line breaks it will really get. A first-line indent is measured as room taken at
// the start of the text.
double ChapterWalk::paragraphHeight(const TextParagraph &paragraph) const
{
    TextBlockStyle style;
    style.leftIndentEm = paragraph.leftIndentEm;
    style.rightIndentEm = paragraph.rightIndentEm;
    style.textIndentEm = paragraph.textIndentEm;
    const PageLayoutEngine::Indents in = indents(style);
    const QString text = runsText(paragraph.runs);
    if (in.firstLine <= 0)
        return m_measurer.measureHeight(text, textWidth(in), m_fontSize, m_lineHeight);
    return m_measurer
        .measureWithRoom(text, textWidth(in), m_fontSize, m_lineHeight,
                         InlinePictures::withFirstLineIndent({}, in.firstLine))
        .height;
}

// Measures the text once, then deals its lines out to pages. Each round may first flush and try
// again, then takes a chunk of lines, emits it as one item, and flushes if lines remain. Text
// without any lines leaves both the page and the offset untouched.
void ChapterWalk::paginateTextBlock(const QString &text, const TextBlockStyle &style)
{
    const QString trimmed = trimText(text);
    // Its lines are as wide as they are drawn: the column less the block's
    // side indents, the first line less its own indent as well.
    const PageLayoutEngine::Indents in = indents(style);
    const double width = textWidth(in);
    // The pictures in its lines take their room there, as they are drawn.
    QList<std::pair<int, QSizeF>> inLine;
    // Offsets arrive counted in the chapter and are turned into positions in this text; the clamp
    // keeps one that falls in trimmed white space at the nearest end.
    for (const PictureAt &picture : std::as_const(m_inlinePictures))
        inLine.append({std::clamp(picture.offset - m_offset, 0, int(trimmed.size())),
                       InlinePictures::size(*picture.image, style.fontSize,
                                            style.fontSize * style.lineHeight, width)});
    const QList<MeasuredLine> lines = measureParagraphLines(
        trimmed, style.fontSize, style.lineHeight, width,
        InlinePictures::withFirstLineIndent(InlinePictures::rooms(trimmed, inLine, style.fontSize),
                                            in.firstLine));
    if (lines.isEmpty())
        return;
    const int compactLength = nonSpaceCount(trimmed);
    // Counted once for the paragraph, from its end back: counted for each
    // page from the line on, a long paragraph took time in its length
    // times its pages.
    QList<int> tails(lines.size());
    // tails holds the visible characters from each line to the end of the text. For "ab cd" on two
    // lines the second gets 2 and the first 4. Each line counts up to the start of the one after
    // it, so no character is read twice.
    for (qsizetype i = lines.size() - 1, end = trimmed.size(); i >= 0; --i) {
        const int start = std::clamp(lines.at(i).start, 0, int(end));
        int count = i + 1 < lines.size() ? tails.at(i + 1) : 0;
        for (qsizetype c = start; c < end; ++c)
            count += isTrimmableSpace(trimmed.at(c)) ? 0 : 1;
        tails[i] = count;
        end = start;
    }
    const double gap
        = style.isHeading ? PageLayoutEngine::kHeadingGap : PageLayoutEngine::kParagraphGap;
    const int total = int(lines.size());
    bool firstChunk = true;
    int next = 0;
    while (next < total) {
        if (pageHasItems() && m_remaining <= 0)
            flushPage();
        const double available = m_remaining;
        int count = maxFittableLineCount(lines, next, available);
        if (pageHasItems()) {
            // A line that does not fit at all would hang below the page's
            // bottom edge; it starts the next page instead.
            if (lines.at(next).height > available) {
                flushPage();
                continue;
            }
            // Orphan rule: one line alone at the bottom of a page.
            if (total - next > 2 && count == 1) {
                // Two remaining lines may still be split one and one. The flush leaves no items,
                // so the retry skips both of these tests and must make progress.
                flushPage();
                continue;
            }
        }
        // Has to come after the flushes above, because the count and the least number of lines
        // depend on the page the text really lands on.
        count = rebalanceTextChunkLines(lines, tails, count, next, pageHasItems(), style.isHeading,
                                        compactLength);

        const MeasuredLine &firstLine = lines.at(next);
        const MeasuredLine &lastLine = lines.at(next + count - 1);
        double height = 0;
        for (int i = next; i < next + count; ++i)
            height += lines.at(i).height;

        LayoutTextItem item;
        item.height = height;
        item.startOffset = m_offset + firstLine.start;
        item.endOffset = m_offset + lastLine.end;
        if (firstChunk)
            item.anchorId = style.anchorId;
        // Cut from the whole text rather than joined from the lines, so the white space between
        // lines is kept and the item's length matches its offsets.
        item.text = trimmed.mid(firstLine.start, lastLine.end - firstLine.start);
        item.lineCount = count;
        item.isHeading = style.isHeading;
        item.textAlign = style.textAlign;
        // Only the paragraph's first line is indented.
        if (firstChunk)
            item.textIndentEm = style.textIndentEm;
        item.leftIndentEm = style.leftIndentEm;
        item.rightIndentEm = style.rightIndentEm;
        // Pictures are taken from the front, so the list must be in text order. The last chunk
        // takes all that are left, or a picture after the final visible character would be lost.
        while (!m_inlinePictures.isEmpty()
               && (m_inlinePictures.first().offset <= item.endOffset || next + count >= total))
            item.pictures.append(m_inlinePictures.takeFirst());
        m_pageEnd = item.endOffset;
        m_items.append(std::move(item));
        m_remaining -= height + gap;
        firstChunk = false;

        next += count;
        // Flushes even if rebalancing left room for another line; without it, the next round would
        // put the held-back lines on this same page.
        if (next < total)
            flushPage();
    }
    // Moves on by the full trimmed text, not by the last line's end, so characters in dropped
    // lines are counted too.
    m_offset += int(trimmed.size());
}

} // namespace page_layout_detail

using namespace page_layout_detail;

// Keeps only the address, so the measurer must outlive the engine.
PageLayoutEngine::PageLayoutEngine(const TextMeasurer &measurer)
    : m_measurer(&measurer)
{
}

// Converts indents from em to layout units and limits them so that the text keeps a minimum width.
// Missing or negative values become 0, and each indent has its own upper limit before the column
// is considered.
PageLayoutEngine::Indents PageLayoutEngine::indents(std::optional<double> leftEm,
                                                    std::optional<double> rightEm,
                                                    std::optional<double> firstLineEm,
                                                    double fontSize, double column)
{
    const auto room = [fontSize](std::optional<double> em, double most) {
        return std::clamp(em.value_or(0) * fontSize, 0.0, most);
    };
    Indents out {room(leftEm, kMostSideIndent), room(rightEm, kMostSideIndent),
                 room(firstLineEm, kMostFirstLineIndent)};
    // The minimum itself gives way when the column is narrower, which keeps the spare width from
    // going below zero.
    const double least = std::clamp(kLeastTextEm * fontSize, 0.0, std::max(column, 0.0));
    // The side indents give way together, each keeping its share.
    const double spare = std::max(column - least, 0.0);
    const double sides = out.left + out.right;
    // With 60 to spare, indents of 30 and 90 are halved to 15 and 45. The sum exceeds a spare
    // width of at least 0, so the division never has a zero below it.
    if (sides > spare) {
        out.left *= spare / sides;
        out.right *= spare / sides;
    }
    // Computed last, because the first line can use only what the final side indents leave above
    // the minimum.
    out.firstLine = std::min(out.firstLine, std::max(column - out.left - out.right - least, 0.0));
    return out;
}

// Built on the first call and shared from then on; C++ guarantees that this happens once even if
// several threads arrive together.
const PageLayoutEngine &PageLayoutEngine::defaultEngine()
{
    static const PageLayoutEngine engine(QtTextMeasurer::instance());
    return engine;
}

ChapterPages PageLayoutEngine::paginate(const BlockList &blocks, int chapterIndex, double fontSize,
                                        double lineHeight, double pageHeight,
                                        double pageWidth) const
{
    // All changing state lives in this local walk, so one engine can lay out many chapters without
    // one call affecting the next.
    ChapterWalk walk(*m_measurer, chapterIndex, fontSize, lineHeight, pageHeight, pageWidth);
    return walk.run(blocks);
}
