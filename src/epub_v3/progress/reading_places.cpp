/*
 * Turns a stored place into a page or scrolled block, and a page or block back into a place. Both
 * directions count the pictures at one offset in reading order, and the way back tests candidates
 * by running the forward lookup on them, so the two must change together. Chapter offsets are sums
 * of block text lengths, to which picture blocks add nothing. The scrolled lookup hands places
 * without a usable picture count to the navigation rules' block search.
 */
#include "epub_v3/progress/reading_places.h"

#include "epub_v3/progress/reader_navigation_rules.h"

#include <algorithm>
#include <variant>

namespace ReadingPlaces {

namespace {

// Whether a block holds any picture, found without building its text.
bool holdsPictures(const ContentBlock &block)
{
    if (block.kind() == BlockKind::Image)
        return true;
    if (const auto *paragraph = blockAs<TextParagraph>(block))
        return !paragraph->pictures.isEmpty();
    if (const auto *heading = blockAs<HeadingBlock>(block))
        return !heading->pictures.isEmpty();
    if (const auto *list = blockAs<ListBlock>(block))
        return !list->pictures.isEmpty();
    if (const auto *quote = blockAs<BlockQuoteBlock>(block))
        return std::any_of(quote->children.cbegin(), quote->children.cend(),
                           [](const ContentBlockPtr &child) { return child && holdsPictures(*child); });
    return false;
}

} // namespace

// A 50-character paragraph, two image blocks and another paragraph give 50 and 50: the images are
// recorded without moving the offset.
QList<int> blockPictureOffsets(const BlockList &blocks)
{
    // Most chapters hold none: their texts need not be built.
    if (std::none_of(blocks.cbegin(), blocks.cend(),
                     [](const ContentBlockPtr &block) { return block && holdsPictures(*block); }))
        return {};
    QList<int> offsets;
    int offset = 0;
    for (const ContentBlockPtr &block : blocks) {
        if (!block)
            continue;
        if (block->kind() == BlockKind::Image) {
            offsets << offset;
            continue;
        }
        const int length = int(blockLayoutText(*block).size());
        if (!blockPictures(*block).isEmpty()) {
            // As the layout cuts the block: only the pictures that do not
            // stand in its lines.
            for (const BlockPiece &piece : blockPieces(*block)) {
                // Piece starts count from the block's own text, so the text of the blocks before
                // is added.
                if (piece.image)
                    offsets << offset + piece.start;
            }
        }
        offset += length;
    }
    return offsets;
}

bool pageHoldsOffset(const LayoutPage &page, int offset)
{
    // The second test is for pages with equal start and end, whose range would otherwise be empty:
    // a page from 50 to 50 holds 50.
    return page.startOffset <= offset && (offset < page.endOffset || offset == page.startOffset);
}

// The count runs across pages, since a strip of pictures may fill several. With one picture at
// offset 50 on each of pages 3 and 4, picture 0 gives page 3 and picture 1 gives page 4. Picture 2
// is past both and gives page 5 if nothing follows the picture on page 4 and page 5 is of the same
// chapter, else page 4.
int pageIndexForPicture(const QList<LayoutPage> &pages, int chapter, int offset, int picture)
{
    picture = std::max(picture, 0);
    int count = 0;
    int lastPage = -1;
    bool lastEndsItsPage = false;
    for (int i = 0; i < pages.size(); ++i) {
        const LayoutPage &page = pages.at(i);
        if (page.chapterIndex != chapter)
            continue;
        for (qsizetype j = 0; j < page.items.size(); ++j) {
            const auto *image = std::get_if<LayoutImageItem>(&page.items.at(j));
            if (!image || image->startOffset != offset)
                continue;
            if (count == picture)
                return i;
            ++count;
            lastPage = i;
            // An item after the picture on the same page is what follows it, so the place then
            // stays on this page.
            lastEndsItsPage = j + 1 == page.items.size();
        }
    }
    if (count == 0)
        return -1;
    // Every picture there comes before the place: it is what follows the
    // last of them, on the next page when that picture ends its own.
    if (lastEndsItsPage && lastPage + 1 < pages.size()
        && pages.at(lastPage + 1).chapterIndex == chapter)
        return lastPage + 1;
    return lastPage;
}

int pageIndexForPlace(const QList<LayoutPage> &pages, int chapter, int offset,
                      std::optional<int> picture)
{
    // A picture count that finds no picture at the offset is ignored, and the offset alone
    // decides, so a place still opens after its pictures are gone.
    if (picture) {
        const int index = pageIndexForPicture(pages, chapter, offset, *picture);
        if (index >= 0)
            return index;
    }
    int firstAfter = -1;
    int last = -1;
    for (int i = 0; i < pages.size(); ++i) {
        const LayoutPage &page = pages.at(i);
        if (page.chapterIndex != chapter)
            continue;
        // The first match wins: with pages 0–50, 50–50 and 50–100, offset 50 gives the middle one,
        // because the first ends before it.
        if (pageHoldsOffset(page, offset))
            return i;
        if (firstAfter < 0 && page.startOffset >= offset)
            firstAfter = i;
        last = i;
    }
    return firstAfter >= 0 ? firstAfter : last;
}

namespace {

// The pictures standing at `offset` on the pages of `chapter` before page
// `index`.
int picturesBefore(const QList<LayoutPage> &pages, int index, int chapter, int offset)
{
    int count = 0;
    for (int i = 0; i < index; ++i) {
        if (pages.at(i).chapterIndex != chapter)
            continue;
        for (const LayoutItem &item : pages.at(i).items) {
            const auto *image = std::get_if<LayoutImageItem>(&item);
            count += image && image->startOffset == offset ? 1 : 0;
        }
    }
    return count;
}

} // namespace

// Each candidate is returned only if it leads back to this very page, with the plain start tried
// first. If pages 1 and 2 each hold one picture at 50 and page 3 begins its text there, page 1
// gives 50 alone, page 2 gives 50 with count 1 and page 3 gives 50 with count 2.
Place placeOfPage(const QList<LayoutPage> &pages, int index)
{
    if (index < 0 || index >= pages.size())
        return {};
    const LayoutPage &page = pages.at(index);
    const int chapter = page.chapterIndex;
    const int start = page.startOffset;
    if (pageIndexForPlace(pages, chapter, start) == index)
        return {start, std::nullopt};
    const int counted = picturesBefore(pages, index, chapter, start);
    if (pageIndexForPicture(pages, chapter, start, counted) == index)
        return {start, counted};
    // A page beginning with a picture that stands past its start (after the
    // white space that ended the page before).
    const auto *first
        = page.items.isEmpty() ? nullptr : std::get_if<LayoutImageItem>(&page.items.first());
    if (first && first->startOffset != start) {
        const int at = first->startOffset;
        const int before = picturesBefore(pages, index, chapter, at);
        if (pageIndexForPicture(pages, chapter, at, before) == index)
            return {at, before};
    }
    // No count leads back to this page, so the start is given without one.
    return {start, std::nullopt};
}

int stretchIndexForPlace(const QList<Stretch> &stretches, int offset, std::optional<int> picture)
{
    if (picture) {
        const int wanted = std::max(*picture, 0);
        int count = 0;
        int last = -1;
        for (int i = 0; i < stretches.size(); ++i) {
            const Stretch &stretch = stretches.at(i);
            if (!stretch.picture || stretch.start != offset)
                continue;
            if (count == wanted)
                return i;
            ++count;
            last = i;
        }
        // Each picture is a block of its own here, so what follows the last one is simply the next
        // block, or the picture itself at the chapter's end.
        if (last >= 0)
            return last + 1 < stretches.size() ? last + 1 : last;
    }
    QList<ReaderNavigation::BlockRange> ranges;
    ranges.reserve(stretches.size());
    for (const Stretch &stretch : stretches)
        ranges.append({stretch.start, stretch.end});
    // The search prefers text to an empty range, so an offset shared by a picture and the text
    // after it opens the text. This is why a picture needs its count.
    return ReaderNavigation::blockIndexForOffset(ranges, offset);
}

Place placeOfStretch(const QList<Stretch> &stretches, int index, int offset)
{
    if (index < 0 || index >= stretches.size())
        return {offset, std::nullopt};
    const Stretch &stretch = stretches.at(index);
    // Callers may pass any offset for a picture; its own start replaces it before the count, which
    // compares offsets for equality.
    if (stretch.picture)
        offset = stretch.start;
    int before = 0;
    for (int i = 0; i < index; ++i)
        before += stretches.at(i).picture && stretches.at(i).start == offset ? 1 : 0;
    // A picture always names itself: its offset alone opens the text there.
    if (stretch.picture)
        return {offset, before};
    // Text that begins right after pictures keeps their count, which in the paginated view leads
    // past those pictures instead of to the first of them. An offset further inside the text needs
    // none.
    if (before > 0 && offset == stretch.start
        && stretchIndexForPlace(stretches, offset, before) == index)
        return {offset, before};
    return {offset, std::nullopt};
}

} // namespace ReadingPlaces
