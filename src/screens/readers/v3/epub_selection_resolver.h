#pragma once

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/layout/layout_page.h"
#include "epub_v3/selection/layout_range_map.h"

#include <QList>

#include <optional>

// Turns the text a reader selected back into a place in the book: which
// loaded pages to look on, and where the reading view saw the selection.
namespace EpubSelection {

// The pages of the window to search, in order. Paginated: the page shown
// (and the right page of a spread). Scrolled: every loaded page, nearest to
// the reading position's page `readingPage` first. `pageChapters` holds the
// chapter of each loaded page.
QList<int> candidatePageIndexes(const QList<int> &pageChapters, int currentPageIndex, bool scrolled,
                                bool spread, int readingPage);

// Where the reading view saw the selection: on a page of the window (its
// chapter and start offset, with the positions in its items), or in the
// scrolled chapter (chapter offsets of its ends, where known).
struct Origin
{
    int chapterIndex = -1;
    std::optional<int> pageStartOffset; // paginated
    KnownSelectionPoints pagePoints; // paginated
    std::optional<int> chapterStart; // scrolled
    std::optional<int> chapterEnd; // scrolled
    // The selected text as the chapter's layout text has it: without the
    // texts of the pictures among it, which the shown text holds. None:
    // the same as the shown text.
    std::optional<QString> layoutText;
};

// The known positions of the selection on one page: those of the page the
// view showed, or the page items holding the scrolled view's offsets; none
// for any other page.
KnownSelectionPoints knownPointsOn(const LayoutPage &page, const Origin &origin);

// The scrolled view's selection where it knows both ends: located in the
// text of all the loaded pages of its chapter at once, so that a selection
// that runs over a page's end is found where it was made rather than as the
// same words somewhere on one page. None when the pages do not hold both ends.
std::optional<SelectionRange> findInLoadedChapter(const QList<LayoutPage> &pages,
                                                  const QString &text, const Origin &origin);

struct Context
{
    SelectionRange range;
    ReadingSelectionCfiRange cfiRange;
};

} // namespace EpubSelection
