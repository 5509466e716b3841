/*
 * Works out where a selected text lies among the loaded pages. candidatePageIndexes gives the
 * order in which to search pages, while the other functions turn an Origin into item positions
 * that let LayoutRangeMap tell equal phrases apart. Scrolled origins hold chapter offsets, which
 * pointFor converts into an item and a local offset; paginated origins already hold such
 * positions. The functions keep no state, and a position that cannot be placed comes back as none.
 */
#include "screens/readers/v3/epub_selection_resolver.h"

#include <algorithm>
#include <cstdlib>

namespace EpubSelection {

// With 12 pages, a scrolled view at page 5 and a chapter on pages 5 to 11, the order is 5, 4, 6,
// 3, 7, 2, 8, then 9, 10, 11 from the same chapter, then 1, 0.
QList<int> candidatePageIndexes(const QList<int> &pageChapters, int currentPageIndex, bool scrolled,
                                bool spread, int readingPage)
{
    QList<int> result;
    const int count = int(pageChapters.size());
    // Drops indexes outside the list and repeats, so the loops below may overshoot and overlap
    // freely.
    const auto add = [&](int index) {
        if (index >= 0 && index < count && !result.contains(index))
            result.append(index);
    };
    if (count == 0)
        return result;
    add(currentPageIndex);
    if (!scrolled) {
        if (spread)
            add(currentPageIndex + 1);
        return result;
    }
    const int p = readingPage;
    for (int d = 0; d <= 3; ++d) {
        add(p - d);
        add(p + d);
    }
    if (currentPageIndex >= 0 && currentPageIndex < count) {
        const int chapter = pageChapters.at(currentPageIndex);
        QList<int> sameChapter;
        for (int i = 0; i < count; ++i) {
            if (pageChapters.at(i) == chapter)
                sameChapter.append(i);
        }
        // Stable, so of two pages equally far from p the earlier one stays first.
        std::stable_sort(sameChapter.begin(), sameChapter.end(),
                         [p](int a, int b) { return std::abs(a - p) < std::abs(b - p); });
        for (int index : std::as_const(sameChapter))
            add(index);
    }
    // Distances 0 to 3 are done already. For p within the list no page is farther away than count
    // - 1.
    for (int d = 4; d <= count - 1; ++d) {
        add(p - d);
        add(p + d);
    }
    return result;
}

namespace {

// A start belongs to the slice that begins at it, an end to the slice that stops at it. With
// slices 0-10 and 10-20, offset 10 as a start is local 0 of the second, as an end local 10 of the
// first.
std::optional<PageTextPoint> pointFor(const LayoutRangeMap &map, int offset, bool isEnd)
{
    for (const LayoutTextSlice &slice : map.slices()) {
        const bool inside = isEnd ? (slice.chapterStart < offset && offset <= slice.chapterEnd)
                                  : (slice.chapterStart <= offset && offset < slice.chapterEnd);
        if (!inside)
            continue;
        const int local = offset - slice.chapterStart;
        // A slice's text can be shorter than its chapter range, and then the offset has no place
        // in it.
        if (local < 0 || local > slice.text.size())
            return std::nullopt;
        return PageTextPoint {slice.itemIndex, local, slice.part};
    }
    return std::nullopt;
}

} // namespace

std::optional<SelectionRange> findInLoadedChapter(const QList<LayoutPage> &pages,
                                                  const QString &text, const Origin &origin)
{
    if (origin.pageStartOffset || !origin.chapterStart || !origin.chapterEnd)
        return std::nullopt;
    // The texts of the chapter's pages in reading order, their items
    // numbered on from page to page so that each keeps a name of its own.
    QList<LayoutTextSlice> slices;
    int items = 0;
    for (const LayoutPage &page : pages) {
        if (page.chapterIndex != origin.chapterIndex)
            continue;
        const LayoutRangeMap pageMap = LayoutRangeMap::fromPage(page);
        for (LayoutTextSlice slice : pageMap.slices()) {
            slice.itemIndex += items;
            slices.append(slice);
        }
        // Advances by the page's whole item count, not by its slices, so numbers stay unique:
        // after a page of 3 items, item 0 of the next becomes 3.
        items += int(page.items.size());
    }
    const LayoutRangeMap map(origin.chapterIndex, std::move(slices));
    KnownSelectionPoints known;
    known.start = pointFor(map, *origin.chapterStart, false);
    known.end = pointFor(map, *origin.chapterEnd, true);
    if (!known.start || !known.end)
        return std::nullopt;
    return map.findSelection(text, known);
}

KnownSelectionPoints knownPointsOn(const LayoutPage &page, const Origin &origin)
{
    if (page.chapterIndex != origin.chapterIndex)
        return {};
    // The page is recognised by chapter and start offset, not by its index among the loaded pages.
    if (origin.pageStartOffset)
        return *origin.pageStartOffset == page.startOffset ? origin.pagePoints
                                                           : KnownSelectionPoints {};
    // One end may stay unset, as when a selection runs on past this page.
    KnownSelectionPoints known;
    const LayoutRangeMap map = LayoutRangeMap::fromPage(page);
    if (origin.chapterStart)
        known.start = pointFor(map, *origin.chapterStart, false);
    if (origin.chapterEnd)
        known.end = pointFor(map, *origin.chapterEnd, true);
    return known;
}

} // namespace EpubSelection
