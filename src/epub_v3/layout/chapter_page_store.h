#pragma once

#include "epub_v3/layout/layout_page.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/parser/chapter_block_model.h"

#include <QCoroTask>
#include <QObject>
#include <QList>
#include <QSet>

#include <memory>
#include <optional>

// Caches the pages of one open book for one layout (page size and type
// settings). The reading screen creates a store per layout and throws it away
// when the viewport or the type settings change, so a store never mixes two
// layouts; pages stay cached for the store's life.
//
// The store belongs to the UI thread. Pagination itself may run on worker
// threads (the default): the engine and its measurer are stateless, and
// results are only ever cached on the UI thread. Destroying the store while a
// request is pending is safe: the request finishes on the store's internal
// state and a preload stops at its next step.
class ChapterPageStore
{
public:
    enum class Execution {
        UiThread, // paginate synchronously inside the awaiting coroutine
        WorkerThreads, // paginate on the global thread pool
    };

    // `chapters` by reading-order index; none for a chapter that has no parsed
    // form (its requests return no pages). `lineHeight` is a multiple of
    // `fontSize`.
    ChapterPageStore(QList<std::optional<NormalizedChapter>> chapters, double fontSize,
                     double lineHeight, double pageHeight, double pageWidth,
                     const PageLayoutEngine &engine = PageLayoutEngine::defaultEngine(),
                     Execution execution = Execution::WorkerThreads);
    ~ChapterPageStore();
    ChapterPageStore(const ChapterPageStore &) = delete;
    ChapterPageStore &operator=(const ChapterPageStore &) = delete;

    // The chapter's pages, laid out once: a cached chapter returns the cached
    // list itself, a chapter being laid out by another request is waited for.
    // Out-of-range and unparsed chapters give an empty list. A pagination
    // error propagates (std::exception) and nothing is cached; a request that
    // was waiting for that chapter gets an empty list.
    QCoro::Task<ChapterPages> ensureChapter(int index);

    // Lays out neighbouring chapters in rings around `centre` (centre + 1,
    // centre − 1, centre + 2, …) until `pageBudget` pages have been added or
    // no chapter is left. The reading screen passes 100 − totalLoadedPageCount.
    QCoro::Task<> preloadAround(int centre, int pageBudget);

    // Lays out every chapter not cached yet, on all cores, and caches them in
    // index order; returns the total page count of the book. The first
    // pagination error is rethrown after all other chapters are done.
    QCoro::Task<int> ensureAllChapters();

    // Whatever the store waits for (layouts on worker threads, chapters still
    // being normalised) is waited for until `owner` goes at the latest: the
    // coroutines waiting then unwind with OwnedWait::OwnerGone, and so does
    // whoever awaits them, so nothing is left suspended once the owner is
    // gone (the program quitting). Without an owner they wait as long as it
    // takes.
    void setOwner(QObject *owner);

    // Chapters the book is still normalising in the background: a request
    // for one waits until provideChapter() hands it in.
    void setPendingChapters(const QSet<int> &indexes);
    void provideChapter(int index, std::optional<NormalizedChapter> chapter);
    bool isChapterPending(int index) const;

    // Cached pages, or an empty list; never starts work.
    ChapterPages pagesForChapter(int index) const;
    bool isChapterCached(int index) const;
    int totalLoadedPageCount() const;
    int chapterCount() const;

    // Whether the blocks hold text in a CJK script (Han, kana, Hangul,
    // Bopomofo, Yi). Qt keeps a font engine per thread, and with it what it
    // reads of the font file: a few hundred KB for a Latin or Indic font,
    // about 7 MB for a CJK one. Until the CJK font is shared between the
    // threads (SharedLayoutFont::shareWideScriptFont(), which every store
    // starts), such chapters are laid out on a pool of their own of
    // kWideScriptLayoutThreads threads; other text, and CJK text once the
    // font is shared, uses every core.
    static bool hasWideScriptText(const BlockList &blocks);
    static constexpr int kWideScriptLayoutThreads = 2;

    double fontSize() const;
    double lineHeight() const;
    double pageHeight() const;
    double pageWidth() const;

    struct State;

private:
    std::shared_ptr<State> m_state;
};
