// Images, dividers, quotes and lists, the keep-together estimate and the
// compaction pass of the page layout engine.

#include "epub_v3/layout/page_layout_walk_p.h"

#include <algorithm>

namespace page_layout_detail {

namespace {

// Accepts null, so a block at the end of the chapter simply counts as not being text. Only
// paragraphs and headings qualify; quotes, lists and tables do not, so placeImage holds no text
// reserve ahead of them.
bool isTextBlock(const ContentBlock *block)
{
    return block
        && (block->kind() == BlockKind::TextParagraph || block->kind() == BlockKind::Heading);
}

// The limit is on characters that are not white space, so padding cannot turn a caption into a
// long paragraph. Null yields false, and an empty paragraph counts as short.
bool isShortParagraph(const ContentBlock *block)
{
    const auto *paragraph = block ? blockAs<TextParagraph>(*block) : nullptr;
    return paragraph
        && nonSpaceCount(runsText(paragraph->runs)) < PageLayoutEngine::kShortParagraphChars;
}

} // namespace

// Stands in for a picture whose size is unknown: as tall as the page is wide, within bounds. On a
// page 400 wide and 600 high the upper bound is 390, so the result is 390. The 160 inside the
// bound keeps it above 120 on very low pages, as std::clamp needs its low end not to exceed its
// high end.
double ChapterWalk::estimateImageHeight() const
{
    return std::clamp(m_pageWidth, 120.0, std::max(0.65 * m_pageHeight, 160.0));
}

// Height a picture takes in the normal flow, without its gap. placeImage and the cluster estimate
// both call it, so that the estimate and the real placement agree. The final clamp needs a page
// height of at least 1.
double ChapterWalk::pictureHeight(const ImageBlock &image) const
{
    if (pictureTakesNoRoom(image))
        return 0;
    const std::optional<QSizeF> size = pictureShownSize(image, m_fontSize, m_pageWidth);
    if (!size)
        return estimateImageHeight();
    // Narrowed to the page as a browser fits it; one taller than the page
    // is fitted into it, keeping its proportions.
    return std::clamp(size->height(), 1.0, m_pageHeight);
}

// Decides whether a chapter made of one picture gives it the whole page. Half the page in either
// direction is enough, and an unknown size counts as large: on a 400 by 600 page, 210 by 50
// qualifies and 190 by 290 does not.
bool ChapterWalk::isPageSized(const ImageBlock &image) const
{
    if (pictureTakesNoRoom(image))
        return false;
    const std::optional<QSizeF> size = pictureShownSize(image, m_fontSize, m_pageWidth);
    return !size || size->width() >= m_pageWidth / 2 || size->height() >= m_pageHeight / 2;
}

// Pictures add no characters, so the item starts and ends at the current offset and m_offset stays
// put. An empty page is never flushed here, so a picture goes on it even when its gap or the text
// reserve no longer fits; that can leave m_remaining below zero, which makes the next placer start
// a new page.
void ChapterWalk::placeImage(const ImageBlock &image, const ContentBlock *next, bool fullPage)
{
    const double height = fullPage ? m_pageHeight : pictureHeight(image);
    // A picture of no size keeps its place in the text and takes no room.
    const bool room = fullPage || height > 0;
    const double gap = fullPage || !room ? 0 : PageLayoutEngine::kImageGap;
    // Room for some of the text that follows, so that a picture is not left at the foot of a page
    // with its text overleaf. It only takes part in the test for a page break and is not deducted
    // afterwards.
    const double reserve = room && isTextBlock(next) ? PageLayoutEngine::kTextReserveAfterImage : 0;
    if (pageHasItems() && height + gap + reserve > m_remaining)
        flushPage();
    LayoutImageItem item;
    item.height = height;
    item.startOffset = m_offset;
    item.endOffset = m_offset;
    item.anchorId = image.anchorId;
    item.src = image.src;
    item.alt = image.alt;
    item.fullPage = fullPage;
    // The width follows the height that was actually granted, keeping the proportions: 300 by 900
    // on a page 600 high becomes 200 by 600. A full-page picture or one of unknown size gets no
    // width here.
    if (const std::optional<QSizeF> size = pictureShownSize(image, m_fontSize, m_pageWidth);
        size && !fullPage)
        item.width = size->width() * height / size->height();
    m_items.append(std::move(item));
    m_remaining -= height + gap;
}

// Sets small pictures side by side like words on a line. m_rowX holds the next free x position
// between calls, so the pictures of one run have to be placed one after another. The line height
// is paid once per row, when the row opens, and the paragraph gap once per run.
void ChapterWalk::placeInRow(const ImageBlock &image, const ContentBlock *next)
{
    const bool startsRow = !image.besidePrevious;
    const auto *after = next ? blockAs<ImageBlock>(*next) : nullptr;
    const bool endsRun = !after || !after->besidePrevious;
    const double pitch = m_fontSize * m_lineHeight;
    const QSizeF size = InlinePictures::size(image, m_fontSize, pitch, m_pageWidth);
    const double gap = m_fontSize * 0.25;
    // A row opens for the first picture of a run, for one that would cross the right edge, and for
    // one that meets an empty page, where m_rowX still belongs to the page before. With a font
    // size of 16, pictures 20 wide stand at 0, 24, 48 and so on until one no longer fits; one
    // wider than the page gets a row of its own.
    if (startsRow || m_rowX + size.width() > m_pageWidth || !pageHasItems()) {
        if (pageHasItems() && pitch > m_remaining)
            flushPage();
        m_rowX = 0;
        m_remaining -= pitch;
    }
    LayoutImageItem item;
    item.height = size.height();
    item.width = size.width();
    item.startOffset = m_offset;
    item.endOffset = m_offset;
    item.anchorId = image.anchorId;
    item.src = image.src;
    item.alt = image.alt;
    // pageConsumedHeight reads these fields later: an x of 0 or more marks a picture in a row,
    // exactly 0 the one that opens the row, and the flag the one that closes the run.
    item.rowX = m_rowX;
    item.rowPitch = pitch;
    item.endsRun = endsRun;
    m_items.append(std::move(item));
    m_rowX += size.width() + gap;
    if (endsRun)
        m_remaining -= PageLayoutEngine::kParagraphGap;
}

// The break test and the deduction use the full space around the divider, while the item records
// only the drawn height.
void ChapterWalk::placeDivider()
{
    if (pageHasItems() && m_remaining < PageLayoutEngine::kDividerSpace)
        flushPage();
    LayoutDividerItem item;
    item.height = PageLayoutEngine::kDividerHeight;
    item.startOffset = m_offset;
    item.endOffset = m_offset;
    m_items.append(std::move(item));
    m_remaining -= PageLayoutEngine::kDividerSpace;
}

// A quote without pictures goes through in one call. Otherwise the offset is set afresh for every
// piece from the quote's start, so white space trimmed in one piece cannot shift the next.
void ChapterWalk::placeQuote(const BlockQuoteBlock &quote)
{
    const QString text = blockLayoutText(quote);
    if (blockPictures(quote).isEmpty()) {
        placeQuoteText(text, quote.anchorId);
        return;
    }
    // Cut at its pictures: each stands as an image between two parts of the
    // quote, and every part keeps the offsets its text has in the whole.
    const int base = m_offset;
    std::optional<QString> anchorId = quote.anchorId;
    const QList<BlockPiece> pieces = blockPieces(quote);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const BlockPiece &piece = pieces.at(i);
        m_offset = base + piece.start;
        if (piece.image) {
            const bool textFollows = i + 1 < pieces.size() && !pieces.at(i + 1).image;
            placeImage(*piece.image, textFollows ? &quote : nullptr, false);
            // The page now reaches at least the picture's place, even if the text before it ended
            // earlier. Taking the maximum keeps the end from moving backwards.
            m_pageEnd = std::max(m_pageEnd, m_offset);
            continue;
        }
        placeQuoteText(text.mid(piece.start, piece.end - piece.start), anchorId);
        anchorId.reset();
    }
    // Whatever the pieces left in m_offset, the next block starts after the quote's full text.
    m_offset = base + int(text.size());
}

// Fits as many whole lines as the page holds, emits them as one item, then measures the remaining
// text again for the next page. Each round either emits text, flushes a page that has items, or
// gives up, so the loop ends even when a line is taller than the page.
void ChapterWalk::placeQuoteText(const QString &text, const std::optional<QString> &anchorId)
{
    QString rest = trimText(text);
    if (rest.isEmpty())
        return;
    const double width = m_pageWidth - PageLayoutEngine::kQuoteWidthReduction;
    bool firstChunk = true;
    while (!rest.isEmpty()) {
        // With no room left the chunk is sized for a full page; the test below then flushes and
        // the loop fits it again.
        const double available = m_remaining > 0 ? m_remaining : m_pageHeight;
        const TextMeasurement measured = m_measurer.measure(rest, width, m_fontSize, m_lineHeight);
        double chunkHeight = 0;
        int chunkEnd = 0;
        int counted = 0;
        for (const MeasuredTextLine &line : measured.lines) {
            // The first line is taken whatever its height, since a chunk without lines would make
            // no progress. Later lines must fit entirely.
            if (counted > 0 && chunkHeight + line.height > available)
                break;
            chunkHeight += line.height;
            chunkEnd = std::clamp(line.end, 0, int(rest.size()));
            ++counted;
            if (chunkHeight >= available) // full, or the first line alone is taller
                break;
        }
        const QString chunkText = trimTrailingSpace(rest.left(chunkEnd));

        // The lines were fitted without the gap, but the gap has to fit as well. With 100 left and
        // lines of 24, four lines make 96, and a gap above 4 moves the whole chunk to the next
        // page. On an empty page this test is skipped, which prevents endless flushing.
        if (pageHasItems()
            && (chunkText.isEmpty() || chunkHeight + PageLayoutEngine::kQuoteGap > m_remaining)) {
            flushPage();
            continue;
        }
        if (chunkText.isEmpty()) {
            // Nothing measurable even on an empty page: give up on the rest
            // rather than fitting it again forever, but keep counting it.
            m_offset += int(rest.size());
            break;
        }

        LayoutQuoteItem item;
        item.height = chunkHeight;
        item.startOffset = m_offset;
        item.endOffset = m_offset + int(chunkText.size());
        if (firstChunk)
            item.anchorId = anchorId;
        item.text = chunkText;
        m_offset = item.endOffset;
        // The page ends where its part of the quote does, so the next page
        // starts at its own first line (as for a table).
        m_pageEnd = item.endOffset;
        m_items.append(std::move(item));
        firstChunk = false;

        // Cutting at the trimmed length leaves the break's white space at the front of the
        // remainder, where it can be counted. For "ab cd" broken after the space, the chunk is
        // "ab", the remainder " cd", and one character is added to the offset.
        const QString after = rest.mid(chunkText.size());
        rest = trimLeadingSpace(after);
        // The white space dropped at a break still belongs to the chapter
        // text; counting it keeps every later offset on its character.
        m_offset += int(after.size() - rest.size());
        if (rest.isEmpty()) {
            m_remaining -= chunkHeight + PageLayoutEngine::kQuoteGap;
            break;
        }
        flushPage();
    }
}

// Joins each item's paragraphs with a space and drops items that are blank, so numbering and
// offsets count only items with text. Items without pictures among them go straight to
// placeListItems; otherwise the list is cut into pieces, and each text piece is placed as a list
// of slices.
void ChapterWalk::placeList(const ListBlock &list)
{
    QStringList texts;
    for (const ListItem &entry : list.items) {
        QStringList paragraphs;
        paragraphs.reserve(entry.size());
        for (const RunList &runs : entry)
            paragraphs.append(runsText(runs));
        const QString text = paragraphs.join(QLatin1Char(' '));
        if (!trimText(text).isEmpty())
            texts.append(text);
    }
    // No text at all: the pictures stand alone and the chapter offset does not move.
    if (texts.isEmpty()) {
        for (const PictureAt &picture : list.pictures)
            placeImage(*picture.image, nullptr, false);
        return;
    }

    const double width = m_pageWidth - PageLayoutEngine::kListWidthReduction;
    QList<double> heights;
    heights.reserve(texts.size());
    for (const QString &text : std::as_const(texts))
        heights.append(m_measurer.measureHeight(text, width, m_fontSize, m_lineHeight)
                       + PageLayoutEngine::kListItemExtra);

    if (list.pictures.isEmpty()) {
        placeListItems(list, texts, heights, 0, texts.size(), true);
        return;
    }
    // Cut at the pictures: each stands as an image at its place in its
    // item, the item's text going on below it, and the list goes on
    // counting after it.
    QList<int> starts;
    int length = 0;
    for (const QString &text : std::as_const(texts)) {
        starts.append(length);
        length += int(text.size());
    }
    const int base = m_offset;
    bool first = true;
    const QList<BlockPiece> pieces = blockPieces(list);
    for (qsizetype i = 0; i < pieces.size(); ++i) {
        const BlockPiece &piece = pieces.at(i);
        m_offset = base + piece.start;
        if (piece.image) {
            const bool textFollows = i + 1 < pieces.size() && !pieces.at(i + 1).image;
            placeImage(*piece.image, textFollows ? &list : nullptr, false);
            m_pageEnd = std::max(m_pageEnd, m_offset);
            continue;
        }
        // The items' texts within the piece; a part of an item at either
        // end without the white space at the cut.
        const auto whole = [](qsizetype, int from, int to, int itemStart, int itemEnd) {
            return from == itemStart && to == itemEnd;
        };
        QStringList slices;
        QList<double> sliceHeights;
        QList<QList<PictureAt>> slicePictures;
        int firstNumber = 0;
        bool continues = false;
        int sliceStart = -1;
        for (qsizetype k = 0; k < texts.size(); ++k) {
            const int itemStart = starts.at(k);
            const int itemEnd = itemStart + int(texts.at(k).size());
            // The overlap of the item with the piece. With items at 0 to 5 and 5 to 12, a piece
            // from 3 to 9 gives the slices 3 to 5 and 5 to 9. Items outside the piece, or with
            // only white space in it, come out empty and are skipped.
            int from = std::max(itemStart, piece.start);
            int to = std::min(itemEnd, piece.end);
            if (from > itemStart) {
                while (from < to && isTrimmableSpace(texts.at(k).at(from - itemStart)))
                    ++from;
            }
            if (to < itemEnd) {
                while (to > from && isTrimmableSpace(texts.at(k).at(to - 1 - itemStart)))
                    --to;
            }
            if (from >= to)
                continue;
            // The first slice fixes the number shown, counted from 1, and whether it goes on an
            // item begun before the picture. For a piece starting in the middle of the third item
            // the number is 3 and the item is marked as continued.
            if (slices.isEmpty()) {
                firstNumber = int(k) + 1;
                continues = from > itemStart;
                sliceStart = from;
            }
            const QString slice = texts.at(k).mid(from - itemStart, to - from);
            // The small pictures in its lines, and the room they take.
            QList<PictureAt> inLine;
            QList<std::pair<int, QSizeF>> sizes;
            const bool lastItem = to == itemEnd && k + 1 == texts.size();
            for (const PictureAt &picture : piece.inlinePictures) {
                if (!InlinePictures::standsInItem(picture, from, to, lastItem))
                    continue;
                // Two bases are in use: the stored picture carries its offset in the chapter,
                // while the room measured for it is counted from the start of the slice.
                inLine.append(picture.at(base + picture.offset));
                sizes.append({picture.offset - from,
                              InlinePictures::size(*picture.image, m_fontSize,
                                                   m_fontSize * m_lineHeight, width)});
            }
            slices.append(slice);
            slicePictures.append(inLine);
            if (!inLine.isEmpty())
                sliceHeights.append(
                    m_measurer
                        .measureWithRoom(slice, width, m_fontSize, m_lineHeight,
                                         InlinePictures::rooms(slice, sizes, m_fontSize))
                        .height
                    + PageLayoutEngine::kListItemExtra);
            else
                sliceHeights.append(
                    whole(k, from, to, itemStart, itemEnd)
                        ? heights.at(k)
                        : m_measurer.measureHeight(slice, width, m_fontSize, m_lineHeight)
                            + PageLayoutEngine::kListItemExtra);
        }
        if (slices.isEmpty())
            continue;
        // Trimming happens only at the piece's two ends, so the slices in between touch each
        // other. That lets placeListItems get every later offset by adding up lengths from this
        // start.
        m_offset = base + sliceStart;
        placeListItems(list, slices, sliceHeights, 0, slices.size(), first, firstNumber, continues,
                       slicePictures);
        // Cleared only once text has been placed, so that the list's anchor lands on its first
        // text even when a picture comes before it.
        first = false;
    }
    m_offset = base + length;
}

// Fills each page with whole items and never splits one. The texts, heights and pictures share the
// same indexes, and m_offset must already stand at the first text. An item taller than an empty
// page is placed alone and runs past its end.
void ChapterWalk::placeListItems(const ListBlock &list, const QStringList &texts,
                                 const QList<double> &heights, qsizetype from, qsizetype to,
                                 bool firstChunk, int firstNumber, bool continuesItem,
                                 const QList<QList<PictureAt>> &pictures)
{
    qsizetype next = from;
    while (next < to) {
        QStringList chunk;
        double chunkHeight = 0;
        int chunkChars = 0;
        while (next < to) {
            const double need = chunkHeight + heights.at(next) + PageLayoutEngine::kListGap;
            // Nothing has been gathered yet, so the item moves to a fresh page and is tested
            // again. That page has no items, so this branch cannot repeat.
            if (need > m_remaining && chunk.isEmpty() && pageHasItems()) {
                flushPage();
                continue;
            }
            if (need > m_remaining && !chunk.isEmpty())
                break;
            chunk.append(texts.at(next));
            chunkHeight += heights.at(next);
            chunkChars += int(texts.at(next).size());
            ++next;
            // Reached only by an item too tall for an empty page; nothing else may join it.
            if (need > m_remaining)
                break;
        }
        LayoutListItem item;
        item.height = chunkHeight;
        item.startOffset = m_offset;
        item.endOffset = m_offset + chunkChars;
        if (firstChunk)
            item.anchorId = list.anchorId;
        item.ordered = list.ordered;
        // firstNumber belongs to index 0 and the chunk's first index is added to it: with
        // firstNumber 3, a page starting at index 2 shows 5. Only the chunk that starts at the
        // first index can be the rest of a cut item.
        item.firstNumber = firstNumber + int(next - chunk.size());
        item.continuesItem = continuesItem && next - chunk.size() == from;
        item.items = chunk;
        // The picture lists may be fewer than the texts, or absent, so the loop stops at whichever
        // ends first.
        for (qsizetype k = next - chunk.size(); k < next && k < pictures.size(); ++k)
            item.pictures += pictures.at(k);
        m_offset = item.endOffset;
        // The page ends where its part of the list does, so the next page
        // starts at its own first item (as for a table).
        m_pageEnd = item.endOffset;
        m_items.append(std::move(item));
        firstChunk = false;
        if (next < to)
            flushPage();
        else
            m_remaining -= chunkHeight + PageLayoutEngine::kListGap;
    }
}

// Height of a group that should stay on one page: a paragraph with a picture right after it, or a
// heading followed by a picture, directly or with one short paragraph between. No value means
// there is no such group. Gaps are included, so callers can compare the result with the remaining
// height directly.
std::optional<double>
ChapterWalk::estimateUpcomingImageClusterHeight(const ContentBlock &block, const ContentBlock *next,
                                                const ContentBlock *afterNext) const
{
    const auto imageAt = [](const ContentBlock *candidate) {
        return candidate && candidate->kind() == BlockKind::Image;
    };
    const auto paragraphHeight = [this](const ContentBlock &paragraph) {
        return this->paragraphHeight(static_cast<const TextParagraph &>(paragraph));
    };
    const auto imageBlock = [this](const ContentBlock *image) {
        return pictureHeight(static_cast<const ImageBlock &>(*image)) + PageLayoutEngine::kImageGap;
    };

    if (block.kind() == BlockKind::TextParagraph) {
        if (!imageAt(next))
            return std::nullopt;
        return paragraphHeight(block) + PageLayoutEngine::kParagraphGap + imageBlock(next);
    }
    if (block.kind() != BlockKind::Heading)
        return std::nullopt;
    const bool headingThenImage = imageAt(next);
    const bool headingThenCaption = isShortParagraph(next) && imageAt(afterNext);
    if (!headingThenImage && !headingThenCaption)
        return std::nullopt;
    const double headingHeight
        = m_measurer.measureHeight(runsText(static_cast<const HeadingBlock &>(block).runs),
                                   m_pageWidth, m_fontSize * PageLayoutEngine::kHeadingScale,
                                   PageLayoutEngine::kHeadingLineHeight)
        + PageLayoutEngine::kHeadingGap;
    if (headingThenImage)
        return headingHeight + imageBlock(next);
    return headingHeight + paragraphHeight(*next) + PageLayoutEngine::kParagraphGap
        + imageBlock(afterNext);
}

// Works out the used height from the items alone, since m_remaining is gone once a page is
// finished. Headings, other text and dividers have their own gaps; items outside picture rows
// otherwise count 16.
double ChapterWalk::pageConsumedHeight(const QList<LayoutItem> &items)
{
    double consumed = 0;
    for (const LayoutItem &item : items) {
        double gap = 16;
        if (const auto *text = std::get_if<LayoutTextItem>(&item))
            gap = text->isHeading ? PageLayoutEngine::kHeadingGap : PageLayoutEngine::kParagraphGap;
        else if (std::holds_alternative<LayoutDividerItem>(item))
            gap = PageLayoutEngine::kDividerGap;
        // Three pictures in one row with a pitch of 24 add 24 and one paragraph gap, not three
        // times their heights.
        if (const auto *image = std::get_if<LayoutImageItem>(&item); image && image->rowX >= 0) {
            // a row of small pictures takes its line once
            if (image->rowX == 0)
                consumed += image->rowPitch;
            if (image->endsRun)
                consumed += PageLayoutEngine::kParagraphGap;
            continue;
        }
        consumed += layoutItemBase(item).height + gap;
    }
    return consumed;
}

namespace {

// Tells whether the first item of the following page may move up whole. Headings stay with what
// they introduce, and nothing is pulled up behind a picture or a divider.
bool canPullLeadingItemBackward(const QList<LayoutItem> &page, const QList<LayoutItem> &following,
                                double pageHeight)
{
    if (page.isEmpty() || following.isEmpty())
        return false;
    const auto *leading = std::get_if<LayoutTextItem>(&following.first());
    if (!leading || leading->isHeading)
        return false;
    const LayoutItem &last = page.last();
    if (std::holds_alternative<LayoutImageItem>(last)
        || std::holds_alternative<LayoutDividerItem>(last))
        return false;
    int followingLines = 0;
    for (const LayoutItem &item : following) {
        if (const auto *text = std::get_if<LayoutTextItem>(&item))
            followingLines += text->lineCount;
    }
    // Only a thin page is worth emptying: at most three lines of text, or at most 65 percent of
    // the height used. On a page 600 high that limit is 390.
    const bool sparse
        = followingLines <= 3 || ChapterWalk::pageConsumedHeight(following) <= 0.65 * pageHeight;
    if (!sparse)
        return false;
    // The half unit absorbs rounding in the summed heights. With 500 used, a paragraph of 72 and a
    // gap of 12, the sum of 584 fits a page of 600.
    return ChapterWalk::pageConsumedHeight(page) + leading->height + PageLayoutEngine::kParagraphGap
        <= pageHeight + 0.5;
}

} // namespace

// Moves leading paragraphs from sparse pages to the page before, in one forward pass. A page
// emptied this way stays empty, because nothing is pulled onto an empty page, and is left out of
// the result. If nothing moves, the pages are returned with their original bounds.
ChapterPages ChapterWalk::compactSparsePages(const ChapterPages &pages, double pageHeight)
{
    if (pages.size() < 2)
        return pages;
    QList<QList<LayoutItem>> lists;
    lists.reserve(pages.size());
    for (const LayoutPage &page : pages)
        lists.append(page.items);

    bool pulled = false;
    for (qsizetype i = 0; i + 1 < lists.size(); ++i) {
        while (canPullLeadingItemBackward(lists.at(i), lists.at(i + 1), pageHeight)) {
            lists[i].append(lists[i + 1].takeFirst());
            pulled = true;
        }
    }
    if (!pulled)
        return pages;

    ChapterPages rebuilt;
    rebuilt.reserve(pages.size());
    int pageIndex = 0;
    for (qsizetype i = 0; i < lists.size(); ++i) {
        if (lists.at(i).isEmpty())
            continue;
        // The lists keep the pages' original positions, emptied ones included, so the same index
        // finds the right chapter. Page numbers are given anew because dropped pages would leave
        // holes.
        const int chapterIndex = pages.at(i).chapterIndex;
        if (!rebuilt.isEmpty() && rebuilt.last().chapterIndex != chapterIndex)
            pageIndex = 0;
        LayoutPage page;
        page.chapterIndex = chapterIndex;
        page.pageIndex = pageIndex++;
        page.items = lists.at(i);
        // Moved items make the old page bounds stale, so they are taken from the first and last
        // item instead.
        page.startOffset = layoutItemBase(page.items.first()).startOffset;
        page.endOffset = layoutItemBase(page.items.last()).endOffset;
        rebuilt.append(std::move(page));
    }
    return rebuilt;
}

} // namespace page_layout_detail
