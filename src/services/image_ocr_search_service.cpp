/*
 * Searches recognised page texts for a query and returns the hits with a snippet of context around
 * each. Usable pages are filtered and sorted first, then scanned one by one, so results come out
 * by page and, within a page, by position.
 */
#include "services/image_ocr_search_service.h"

#include <algorithm>

QList<EpubSearchResult> ImageOcrSearchService::search(const QList<ImageOcrPage> &pages,
                                                      const QString &query)
{
    QList<EpubSearchResult> results;
    const QString trimmed = query.trimmed();
    if (trimmed.isEmpty())
        return results;
    const QString needle = EpubSearchService::foldCase(trimmed);
    const int length = int(needle.size());

    // Holds pointers into the caller's list, which avoids copying page texts and is valid for the
    // length of this call.
    QList<const ImageOcrPage *> usable;
    for (const ImageOcrPage &page : pages) {
        if (page.status == QLatin1String("succeeded") && !page.text.isEmpty())
            usable.append(&page);
    }
    std::stable_sort(
        usable.begin(), usable.end(),
        [](const ImageOcrPage *a, const ImageOcrPage *b) { return a->pageIndex < b->pageIndex; });
    for (const ImageOcrPage *page : std::as_const(usable)) {
        // Folded without changing the length, so positions carry over to the
        // page's own text.
        const QString haystack = EpubSearchService::foldCase(page->text);
        const int textLength = int(page->text.size());
        const QString title
            = QStringLiteral("第 ") + QString::number(page->pageIndex + 1) + QStringLiteral(" 页");
        // Moves on by one character, not by the needle's length, so "aa" is found in "aaa" at 0
        // and at 1.
        for (qsizetype found = haystack.indexOf(needle); found >= 0;
             found = haystack.indexOf(needle, found + 1)) {
            const int start = int(found);
            const int end = start + length;
            // A 3-character hit at 50 in a long text gives the snippet 20 to 83 and the highlight
            // 30 to 33 within it; near the edges the snippet is shorter.
            const int snippetStart = std::max(0, start - 30);
            const int snippetEnd = std::min(textLength, end + 30);
            results.append({int(page->pageIndex), start, end, title,
                            page->text.mid(snippetStart, snippetEnd - snippetStart),
                            start - snippetStart, end - snippetStart});
        }
    }
    return results;
}
