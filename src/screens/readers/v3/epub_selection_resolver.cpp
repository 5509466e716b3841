#include "screens/readers/v3/epub_selection_resolver.h"

#include <algorithm>
#include <cstdlib>

namespace EpubSelection {

QList<int> candidatePageIndexes(const QList<int> &pageChapters, int currentPageIndex, bool scrolled,
                                bool spread, int readingPage)
{
    QList<int> result;
    const int count = int(pageChapters.size());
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
        std::stable_sort(sameChapter.begin(), sameChapter.end(),
                         [p](int a, int b) { return std::abs(a - p) < std::abs(b - p); });
        for (int index : std::as_const(sameChapter))
            add(index);
    }
    for (int d = 4; d <= count - 1; ++d) {
        add(p - d);
        add(p + d);
    }
    return result;
}

namespace {

std::optional<PageTextPoint> pointFor(const LayoutPage &page, int offset, bool isEnd)
{
    for (qsizetype i = 0; i < page.items.size(); ++i) {
        const auto *text = std::get_if<LayoutTextItem>(&page.items[i]);
        if (!text || text->text.isEmpty())
            continue;
        const bool inside = isEnd ? (text->startOffset < offset && offset <= text->endOffset)
                                  : (text->startOffset <= offset && offset < text->endOffset);
        if (!inside)
            continue;
        const int local = offset - text->startOffset;
        if (local < 0 || local > text->text.size())
            return std::nullopt;
        return PageTextPoint {int(i), local};
    }
    return std::nullopt;
}

} // namespace

KnownSelectionPoints knownPointsOn(const LayoutPage &page, const Origin &origin)
{
    if (page.chapterIndex != origin.chapterIndex)
        return {};
    if (origin.pageStartOffset)
        return *origin.pageStartOffset == page.startOffset ? origin.pagePoints
                                                           : KnownSelectionPoints {};
    KnownSelectionPoints known;
    if (origin.chapterStart)
        known.start = pointFor(page, *origin.chapterStart, false);
    if (origin.chapterEnd)
        known.end = pointFor(page, *origin.chapterEnd, true);
    return known;
}

} // namespace EpubSelection
