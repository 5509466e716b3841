/*
 * Pure functions work out what a tap, a page turn or an overscroll leads to and what the bars
 * show, and the caller carries the result out. Page turns and labels take spread pairing from
 * ReadingProgress, so both agree on which two pages stand together. The label functions build on
 * each other: the status line finds the pages on screen, then asks for their chapter and page
 * texts. Only the overscroll tracker keeps state between calls, and its check does not start the
 * cooldown, which is a separate call.
 */
#include "epub_v3/progress/reader_navigation_rules.h"

#include "epub_v3/progress/reading_progress.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

namespace ReaderNavigation {

TapAction paginatedTapAction(double x, double windowWidth, bool selectionActive)
{
    if (selectionActive)
        return TapAction::clearSelection;
    // Both comparisons are strict, so a tap exactly on a border belongs to the middle. In a window
    // 1000 wide, 299 turns back, 500 toggles the bars and 701 turns forward.
    if (x < 0.3 * windowWidth)
        return TapAction::previousPage;
    if (x > 0.7 * windowWidth)
        return TapAction::nextPage;
    return TapAction::toggleChrome;
}

// The step is counted in display items, which are pages when single and pairs in a spread. Page 3
// of 10 in a spread is item 1 of 5 with offset 0, so the step goes to item 2; with offset 1 it is
// item 2 of 6 and goes to item 3.
PageStep nextPageStep(int pageCount, int currentPageIndex, bool spread, bool hasNextChapter,
                      int spreadOffset)
{
    if (pageCount <= 0)
        return {};
    if (currentPageIndex < pageCount - 1) {
        if (!spread)
            return {PageStep::animateToDisplayIndex, currentPageIndex + 1};
        const int d = ReadingProgress::displayIndexFor(currentPageIndex, true, spreadOffset);
        const int s = ReadingProgress::displayItemCount(pageCount, true, spreadOffset);
        if (d < s - 1)
            return {PageStep::animateToDisplayIndex, d + 1};
        return {};
    }
    return hasNextChapter ? PageStep {PageStep::loadNextChapter, -1} : PageStep {};
}

// The mirror of nextPageStep: the chapter before is asked for only from page 0, and it opens at
// its end so that reading goes on backwards without a jump.
PageStep previousPageStep(int pageCount, int currentPageIndex, bool spread, bool hasPreviousChapter,
                          int spreadOffset)
{
    if (pageCount <= 0)
        return {};
    if (currentPageIndex > 0) {
        if (!spread)
            return {PageStep::animateToDisplayIndex, currentPageIndex - 1};
        const int d = ReadingProgress::displayIndexFor(currentPageIndex, true, spreadOffset);
        if (d > 0)
            return {PageStep::animateToDisplayIndex, d - 1};
        return {};
    }
    return hasPreviousChapter ? PageStep {PageStep::loadPreviousChapterAtEnd, -1} : PageStep {};
}

// In a spread both pages of a pair give the same display index, so moving from one to the other
// yields none and starts no page turn.
std::optional<int> displayIndexToShow(int pageCount, int globalPageIndex, int currentDisplayIndex,
                                      bool spread, int spreadOffset)
{
    if (globalPageIndex < 0 || globalPageIndex >= pageCount)
        return std::nullopt;
    const int d = ReadingProgress::displayIndexFor(globalPageIndex, spread, spreadOffset);
    if (d == currentDisplayIndex)
        return std::nullopt;
    return d;
}

int blockIndexForOffset(const QList<BlockRange> &blocks, int offset)
{
    if (blocks.isEmpty())
        return -1;
    // A range with equal start and end can never match here, so text wins over an empty block at
    // the same offset. With [10,10) and [10,20), offset 10 gives the second.
    for (int i = 0; i < blocks.size(); ++i)
        if (blocks.at(i).startOffset <= offset && offset < blocks.at(i).endOffset)
            return i;
    // Reached when the offset lies in a gap or before the first block: with [0,10) and [12,20),
    // offset 11 gives index 1. This pass can also return an empty range.
    for (int i = 0; i < blocks.size(); ++i)
        if (blocks.at(i).startOffset >= offset)
            return i;
    return int(blocks.size()) - 1;
}

// The height in the viewport that decides which block counts as being read. An inset of 24 and a
// viewport of 800 give 24 + 56 + 240 = 320.
double readingLine(double topInset, double viewportHeight)
{
    return topInset + 56 + 0.3 * viewportHeight;
}

int nearestBlockToReadingLine(const QList<std::optional<double>> &blockTops, double line,
                              int currentBlockIndex)
{
    if (blockTops.isEmpty())
        return -1;
    // The clamped current block is the answer when no top is known, so a stale index from a longer
    // list still gives a valid one.
    int best = std::clamp(currentBlockIndex, 0, int(blockTops.size()) - 1);
    double bestDistance = std::numeric_limits<double>::infinity();
    for (int i = 0; i < blockTops.size(); ++i) {
        if (!blockTops.at(i))
            continue;
        const double distance = std::abs(*blockTops.at(i) - line);
        // With the line at 320 and tops 100, none and 400, the distances are 220 and 80, so index
        // 2 wins.
        if (distance < bestDistance) {
            bestDistance = distance;
            best = i;
        }
    }
    return best;
}

// The sum is left as it is while a transition or cooldown blocks the switch, so it can still count
// at a later check unless a scroll or reset clears it. The sign gives the direction: above 120 is
// next, below -120 is previous, and exactly 120 is not enough.
OverscrollTracker::Switch OverscrollTracker::check(const QDateTime &now, bool transitionInProgress)
{
    if (transitionInProgress || isCoolingDown(now))
        return Switch::none;
    if (m_sum > kThreshold) {
        m_sum = 0;
        return Switch::next;
    }
    if (m_sum < -kThreshold) {
        m_sum = 0;
        return Switch::previous;
    }
    return Switch::none;
}

// The pointer leads into the caller's list and holds only while that list is unchanged.
// statusLineText also relies on this to turn it back into an index.
static const LayoutPage *pageAt(const QList<LayoutPage> &pages, int index)
{
    return index >= 0 && index < pages.size() ? &pages.at(index) : nullptr;
}

static QString onePageLabel(int number, bool chinese)
{
    return chinese ? QStringLiteral("第 %1 页").arg(number) : QStringLiteral("Page %1").arg(number);
}

// The pages on screen for the current page: the page alone, or the two
// pages of its spread (the right one null when the spread has none).
// A spread whose left half is empty (the window's first page on the right)
// shows that page alone.
static std::pair<const LayoutPage *, const LayoutPage *>
shownPages(const QList<LayoutPage> &pages, int currentPageIndex, bool spread, int spreadOffset)
{
    if (!spread)
        return {pageAt(pages, currentPageIndex), nullptr};
    // With offset 1, page 0 gives -1 here, an empty left half, while pages 1 and 2 both give 1.
    const int left = ReadingProgress::spreadLeftPage(currentPageIndex, spreadOffset);
    if (left < 0)
        return {pageAt(pages, left + 1), nullptr};
    return {pageAt(pages, left), pageAt(pages, left + 1)};
}

QString pageStatusLabel(const QList<LayoutPage> &pages, int currentPageIndex, bool spread,
                        bool chinese, int spreadOffset)
{
    const auto [left, right] = shownPages(pages, currentPageIndex, spread, spreadOffset);
    // The number is the page's own pageIndex, not its position in the window, which may hold
    // several chapters. Without a page the label falls back to 1.
    const int n = left ? left->pageIndex + 1 : 1;
    if (left && right) {
        const int m = right->pageIndex + 1;
        if (right->chapterIndex != left->chapterIndex)
            return onePageLabel(n, chinese) + QStringLiteral(" | ") + onePageLabel(m, chinese);
        if (n < m)
            return chinese ? QStringLiteral("第 %1-%2 页").arg(n).arg(m)
                           : QStringLiteral("Pages %1\u2013%2").arg(n).arg(m);
    }
    return onePageLabel(n, chinese);
}

QString chapterLabel(bool parsed, const QList<LayoutPage> &pages, int currentPageIndex,
                     int currentChapterIndex, const QList<SpineTitle> &spine, bool chinese)
{
    if (!parsed)
        return chinese ? QStringLiteral("阅读中") : QStringLiteral("Reading");
    const LayoutPage *page = pageAt(pages, currentPageIndex);
    // The page on screen decides the chapter; the current chapter index serves only when there is
    // no such page.
    const int c = page ? page->chapterIndex : currentChapterIndex;
    const SpineTitle *chapter = nullptr;
    // Entries are matched by their index field, not by their position in the list.
    for (const SpineTitle &entry : spine)
        if (entry.index == c) {
            chapter = &entry;
            break;
        }
    // Without a match the first entry lends its title. If that is empty, the number below still
    // comes from the chapter looked for.
    if (!chapter && !spine.isEmpty())
        chapter = &spine.first();
    if (chapter && !chapter->title.isEmpty())
        return chapter->title;
    return chinese ? QStringLiteral("第 %1 章").arg(c + 1) : QStringLiteral("Chapter %1").arg(c + 1);
}

QString statusLineText(bool parsed, const QList<LayoutPage> &pages, int currentPageIndex,
                       int currentChapterIndex, bool spread, const QList<SpineTitle> &spine,
                       bool chinese, int spreadOffset)
{
    const auto [left, right] = shownPages(pages, currentPageIndex, spread, spreadOffset);
    const QString separator = QStringLiteral(" · ");
    if (!parsed || !left || !right || left->chapterIndex == right->chapterIndex) {
        // The chapter of the pages on screen (a spread of one chapter shows it
        // whichever of its pages is current).
        const int shown = left ? int(left - pages.constData()) : currentPageIndex;
        return chapterLabel(parsed, pages, shown, currentChapterIndex, spine, chinese) + separator
            + pageStatusLabel(pages, currentPageIndex, spread, chinese, spreadOffset);
    }
    // The right page is the list's next one after the left, as shownPages pairs them, so leftIndex
    // + 1 names it.
    const int leftIndex = int(left - pages.constData());
    return chapterLabel(parsed, pages, leftIndex, currentChapterIndex, spine, chinese) + separator
        + onePageLabel(left->pageIndex + 1, chinese) + QStringLiteral(" | ")
        + chapterLabel(parsed, pages, leftIndex + 1, currentChapterIndex, spine, chinese) + separator
        + onePageLabel(right->pageIndex + 1, chinese);
}

QString progressText(double progress)
{
    // Rounding to one decimal can show 100.0% for a progress just below 1, such as 0.9996.
    return QString::number(std::clamp(progress, 0.0, 1.0) * 100, 'f', 1) + QLatin1Char('%');
}

// Search and reading aloud wait for loading to end, and the contents button needs both a parsed
// book and entries to list.
ChromeActions chromeActions(bool loading, bool parsed, bool tocEmpty, bool devMode,
                            bool readAloudActive, bool searchQueryEmpty)
{
    ChromeActions a;
    a.searchEnabled = !loading;
    a.searchTinted = !searchQueryEmpty;
    a.tocShown = parsed && !tocEmpty;
    a.readAloudEnabled = !loading;
    a.readAloudStops = readAloudActive;
    a.settingsEnabled = true;
    a.debugShown = devMode;
    return a;
}

BottomBars bottomBars(bool searchActive, bool readAloudActive, bool showChrome, bool hasPages)
{
    // The values fill BottomBars in the order of its fields, all of them bool, so reordering the
    // fields would swap bars without a compile error.
    return {searchActive, readAloudActive, showChrome && hasPages};
}

} // namespace ReaderNavigation
