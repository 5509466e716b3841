/*
 * Keeps a run of laid-out pages around the reader's place. A rebuild, queued on the event loop,
 * makes a fresh page store, lays out the chapter of the place and publishes its pages; a delayed
 * preload then joins neighbouring chapters to them. Rebuilds, loads and preloads are coroutines
 * that share the store and the current position, so after a wait they check that the window still
 * exists and that their layout is still the current one before they write. Nothing is laid out
 * until chapters are set and a viewport size is known.
 */
#include "screens/readers/v3/epub_page_window.h"

#include "epub_v3/progress/reading_places.h"
#include "utils/logger.h"

#include <QElapsedTimer>
#include <QPointer>
#include <QScopeGuard>

#include <algorithm>
#include <cmath>

EpubPageWindow::EpubPageWindow(QObject *parent) : QObject(parent)
{
    m_preloadTimer.setSingleShot(true);
    m_preloadTimer.setInterval(kPreloadDelayMs);
    connect(&m_preloadTimer, &QTimer::timeout, this,
            [this] { preloadAroundChapter(m_preloadChapter); });
}

EpubPageWindow::~EpubPageWindow() = default;

// Forgets the old book's pages, place, store and signature, but keeps the viewport size, mode and
// type settings. No rebuild is asked for here. The cleared signature equals no built one, so the
// next scheduleViewportRebuild() gets past its comparison.
void EpubPageWindow::setChapters(QList<std::optional<NormalizedChapter>> chapters,
                                 QSet<int> pending)
{
    m_chapters = std::move(chapters);
    m_pending = std::move(pending);
    m_pages.clear();
    m_loadedChapterIndexes.clear();
    m_currentPageIndex = 0;
    m_currentChapterIndex = 0;
    m_currentCharOffset = 0;
    m_currentPicture.reset();
    m_currentDepth.reset();
    m_spreadOffset = 0;
    m_store.reset();
    m_layoutSignature.reset();
    emit windowChanged();
}

void EpubPageWindow::provideChapters(
    const QList<std::pair<int, std::optional<NormalizedChapter>>> &chapters)
{
    for (const auto &[index, chapter] : chapters) {
        if (index < 0 || index >= m_chapters.size())
            continue;
        // The chapter goes both into the window's own list, from which later stores are made, and
        // into the present store, where a layout may be waiting for it. A chapter that arrives as
        // nullopt stops being pending too.
        m_chapters[index] = chapter;
        m_pending.remove(index);
        if (m_store)
            m_store->provideChapter(index, chapter);
    }
}

void EpubPageWindow::replaceChapter(int index, std::optional<NormalizedChapter> chapter)
{
    if (index < 0 || index >= m_chapters.size())
        return;
    m_chapters[index] = std::move(chapter);
    m_pending.remove(index);
    // The layout signature covers only size and type, so without this count
    // scheduleViewportRebuild() would take the new content for the layout already shown and
    // return.
    ++m_chaptersVersion;
    scheduleViewportRebuild();
}

void EpubPageWindow::setReaderMode(const QString &mode)
{
    // Any other text falls back to "paginated". The mode is only stored; it takes effect once
    // scheduleViewportRebuild() compares it with the mode last laid out.
    m_readerMode = mode == QLatin1String("scrolled") ? mode : QStringLiteral("paginated");
}

void EpubPageWindow::setTypeSettings(double fontSize, double lineHeight)
{
    m_fontSize = fontSize;
    m_lineHeight = lineHeight;
}

void EpubPageWindow::setInitialPositionResolver(std::function<ChapterPosition()> resolver)
{
    m_initialPosition = std::move(resolver);
}

void EpubPageWindow::setLayoutEngine(const PageLayoutEngine *engine,
                                     ChapterPageStore::Execution execution)
{
    // The engine is not owned and is read whenever a store is made, so it must stay alive until
    // then. A store that exists already is not touched.
    m_engine = engine;
    m_execution = execution;
}

void EpubPageWindow::setLoading(bool loading)
{
    // Clearing the flag starts nothing by itself: a rebuild refused while loading is not
    // remembered and has to be asked for again.
    m_loading = loading;
}

void EpubPageWindow::setCurrentPosition(int pageIndex, int chapterIndex, int charOffset,
                                        std::optional<int> picture, std::optional<int> depth)
{
    m_currentPageIndex = pageIndex;
    m_currentChapterIndex = chapterIndex;
    m_currentCharOffset = charOffset;
    m_currentPicture = picture;
    // A depth is measured inside a picture, so without a picture it has no meaning and is dropped.
    m_currentDepth = picture ? depth : std::nullopt;
    emit windowChanged();
}

bool EpubPageWindow::setCurrentPage(int globalPageIndex)
{
    if (globalPageIndex < 0 || globalPageIndex >= m_pages.size())
        return false;
    // The offset and picture come from the page itself. No depth is passed on, so turning to a
    // page clears the one kept before.
    const ReadingPlaces::Place place = ReadingPlaces::placeOfPage(m_pages, globalPageIndex);
    setCurrentPosition(globalPageIndex, m_pages.at(globalPageIndex).chapterIndex, place.offset,
                       place.picture);
    return true;
}

int EpubPageWindow::currentChapterPageCount() const
{
    return m_store ? int(m_store->pagesForChapter(m_currentChapterIndex).size()) : 0;
}

QString EpubPageWindow::buildLayoutSignature(const QSizeF &pageSize, double fontSize, double lineHeight)
{
    // Rounding decides what counts as a change: 390.04 by 844 at font size 17 and line height 1.75
    // gives "390.0|844.0|17.0|1.75", the same text as for a width of 390. Line height keeps two
    // decimals because its steps are finer than those of the sizes.
    return QStringLiteral("%1|%2|%3|%4")
        .arg(pageSize.width(), 0, 'f', 1)
        .arg(pageSize.height(), 0, 'f', 1)
        .arg(fontSize, 0, 'f', 1)
        .arg(lineHeight, 0, 'f', 2);
}

void EpubPageWindow::handleViewportChanged(const QSizeF &pageSize)
{
    // The comparison is with the last accepted size, which an ignored change leaves alone, so
    // small steps add up. From 800, a width of 800.6 is ignored, but 801.2 is then 1.2 away and is
    // taken.
    if (m_viewportSize && std::abs(pageSize.width() - m_viewportSize->width()) <= 1
        && std::abs(pageSize.height() - m_viewportSize->height()) <= 1)
        return;
    m_viewportSize = pageSize;
    scheduleViewportRebuild();
}

void EpubPageWindow::scheduleViewportRebuild()
{
    if (m_loading || m_chapters.isEmpty() || !m_viewportSize)
        return;
    if (m_rebuilding) {
        // Looked at again when the running rebuild ends.
        m_rebuildPending = true;
        return;
    }
    // A rebuild is skipped only when size and type, mode and chapter content all match the last
    // finished layout. The mode and the content version are compared apart because the signature
    // does not hold them.
    const QString signature = buildLayoutSignature(*m_viewportSize, m_fontSize, m_lineHeight);
    if (signature == m_layoutSignature && m_readerMode == m_layoutMode
        && m_layoutChaptersVersion == m_chaptersVersion)
        return;
    requestRebuild();
}

void EpubPageWindow::requestRebuild()
{
    if (m_loading || m_chapters.isEmpty() || !m_viewportSize || m_rebuilding || m_rebuildQueued)
        return;
    // Several requests made before the event loop runs again become one rebuild, which reads the
    // settings when it starts and so sees the latest. The timer is bound to this object, so the
    // call is dropped if the window is destroyed first.
    m_rebuildQueued = true;
    QTimer::singleShot(0, this, [this] {
        m_rebuildQueued = false;
        runQueuedRebuild();
    });
}

QCoro::Task<void> EpubPageWindow::runQueuedRebuild()
{
    // The timer callback does not await this task, so a failed layout has to be caught and logged
    // here. A caller that awaits rebuildPages() directly gets the exception itself.
    try {
        co_await rebuildPages();
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Layout][Error] Rebuild failed: ")
                    + QString::fromUtf8(error.what()));
    }
}

std::unique_ptr<ChapterPageStore> EpubPageWindow::makeStore(const QSizeF &size) const
{
    // The store takes the page height before the width. Both are plain doubles, so the compiler
    // would not notice a swap.
    auto store = std::make_unique<ChapterPageStore>(
        m_chapters, m_fontSize, m_lineHeight, size.height(), size.width(),
        m_engine ? *m_engine : PageLayoutEngine::defaultEngine(), m_execution);
    store->setPendingChapters(m_pending);
    return store;
}

void EpubPageWindow::keepPairs(int from, int to)
{
    // What must stay the same is the parity of index plus offset. If seven pages come in before
    // page 3, it becomes page 10, and an offset of 0 turns into 1: 3 + 0 and 10 + 1 are both odd,
    // so the page stays on its side. An index of -1 means the page was not found, and the offset
    // is left alone.
    if (from >= 0 && to >= 0)
        m_spreadOffset = (m_spreadOffset + (to - from)) & 1;
}

void EpubPageWindow::setRebuilding(bool value)
{
    if (m_rebuilding == value)
        return;
    m_rebuilding = value;
    emit rebuildingChanged(value);
}

QCoro::Task<void> EpubPageWindow::rebuildPages()
{
    if (m_chapters.isEmpty() || !m_viewportSize)
        co_return;
    // Only one rebuild runs at a time. A second call leaves a mark and returns at once, so its
    // caller can't take the end of the task for the end of a layout.
    if (m_rebuilding) {
        m_rebuildPending = true;
        co_return;
    }
    QPointer<EpubPageWindow> self(this);
    QElapsedTimer stopwatch;
    stopwatch.start();
    const int generation = ++m_rebuildGeneration;
    ++m_rebuildCount;
    setRebuilding(true);

    // These copies describe what this run lays out, and they are recorded with its pages at the
    // end. Reading the members after the wait could record a newer font size for pages made with
    // the old one, and the rebuild still needed would be skipped.
    const QSizeF size = *m_viewportSize;
    const QString signature = buildLayoutSignature(size, m_fontSize, m_lineHeight);
    const QString mode = m_readerMode;
    const int chaptersVersion = m_chaptersVersion;

    ChapterPosition target;
    // The current place wins once there is an offset or a page to go by. Right after setChapters()
    // there is neither, so the choice falls to the resolver, and without one to the start of
    // chapter 0. The middle branch serves a chapter index out of range while pages are still
    // shown.
    if (m_currentChapterIndex >= 0 && m_currentChapterIndex < m_chapters.size()
        && (m_currentCharOffset > 0 || !m_pages.isEmpty())) {
        // The page shown keeps its side of the spread in the new layout.
        const bool right = m_currentPageIndex >= 0 && m_currentPageIndex < m_pages.size()
            && ((m_currentPageIndex + m_spreadOffset) & 1);
        target
            = {m_currentChapterIndex, m_currentCharOffset, m_currentPicture, m_currentDepth, right};
    } else if (m_currentPageIndex >= 0 && m_currentPageIndex < m_pages.size()) {
        const ReadingPlaces::Place place = ReadingPlaces::placeOfPage(m_pages, m_currentPageIndex);
        target = {m_pages.at(m_currentPageIndex).chapterIndex, place.offset, place.picture,
                  std::nullopt, bool((m_currentPageIndex + m_spreadOffset) & 1)};
    } else if (m_initialPosition) {
        target = m_initialPosition();
    }
    // Kept to tell, after the wait, whether the reader moved while the layout ran.
    const int startOffset = m_currentCharOffset;
    const std::optional<int> startPicture = m_currentPicture;
    const std::optional<int> startDepth = m_currentDepth;
    Logger::log(
        QStringLiteral("[EpubV3][Layout] open_target chapter=%1, charOffset=%2%3")
            .arg(target.chapterIndex)
            .arg(target.charOffset)
            .arg(target.picture ? QStringLiteral(", picture=%1").arg(*target.picture) : QString()));

    // Replacing the store ends the old one. A load or preload begun on it compares store pointers
    // when it resumes and gives up.
    m_store = makeStore(size);
    // Its waits end with this window, and with them those of whoever awaits
    // its pages.
    m_store->setOwner(this);
    ChapterPageStore *store = m_store.get();
    // The exception is held back until setRebuilding(false) has run. Thrown straight through, it
    // would leave the flag set and block every later rebuild.
    std::exception_ptr failure;
    try {
        const ChapterPages pages = co_await store->ensureChapter(target.chapterIndex);
        if (self && generation == m_rebuildGeneration) {
            // Pages turned in the old layout while this one ran still count:
            // the latest place in the same chapter is shown, not the one the
            // rebuild started from.
            if (m_currentChapterIndex == target.chapterIndex
                && (m_currentCharOffset != startOffset || m_currentPicture != startPicture
                    || m_currentDepth != startDepth)) {
                target.charOffset = m_currentCharOffset;
                target.picture = m_currentPicture;
                target.depth = m_currentDepth;
            }
            const int targetPage = pages.isEmpty()
                ? 0
                : findBestPageIndexForPosition(pages, target.charOffset, target.picture);
            Logger::log(QStringLiteral("[EpubV3][Layout] Rebuilt pages: viewport=%1x%2, chapter=%3, "
                                       "pages=%4, targetPage=%5, elapsedMs=%6")
                            .arg(size.width(), 0, 'f', 1)
                            .arg(size.height(), 0, 'f', 1)
                            .arg(target.chapterIndex)
                            .arg(pages.size())
                            .arg(targetPage + 1)
                            .arg(stopwatch.elapsed()));
            m_pages = pages;
            // The window starts again with this single chapter; its neighbours come back through
            // the preload scheduled below.
            m_loadedChapterIndexes = {target.chapterIndex};
            m_currentChapterIndex = target.chapterIndex;
            m_currentPageIndex = pages.isEmpty() ? 0 : std::clamp(targetPage, 0, int(pages.size()) - 1);
            // The place's page begins its spread (or ends it, where it stood
            // on the right), whatever pages the window comes to hold before it.
            m_spreadOffset = (m_currentPageIndex + (target.rightOfSpread ? 1 : 0)) & 1;
            // The place stays the reader's own: snapped to the start of the
            // page that holds it, every new layout would move it back a
            // little (font steps there and back would end pages earlier),
            // and in a spread it may lie on either page.
            if (pages.isEmpty())
                m_currentCharOffset = target.charOffset;
            else
                m_currentCharOffset = std::clamp(target.charOffset, pages.first().startOffset,
                                                 pages.last().endOffset);
            // A picture count belongs to one exact offset. If the chapter now ends at 850 and the
            // target was 900, the offset is clamped to 850 and the count is dropped, and the depth
            // with it.
            m_currentPicture
                = m_currentCharOffset == target.charOffset ? target.picture : std::nullopt;
            m_currentDepth = m_currentPicture ? target.depth : std::nullopt;
            m_layoutSignature = signature;
            m_layoutMode = mode;
            m_layoutChaptersVersion = chaptersVersion;
            emit windowChanged();
            schedulePreloadAroundChapter(target.chapterIndex);
            if (!pages.isEmpty())
                emit viewportSyncRequested();
        }
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self)
        co_return;
    if (generation != m_rebuildGeneration)
        co_return;
    setRebuilding(false);
    if (failure) {
        m_rebuildPending = false;
        std::rethrow_exception(failure);
    }
    // A size, font or mode change that came in meanwhile: lay out again.
    if (m_rebuildPending) {
        // The mark is cleared first, then the settings are compared again: a font size that went
        // from 17 to 18 and back to 17 during the run needs no second layout.
        m_rebuildPending = false;
        scheduleViewportRebuild();
    }
}

// Lays out a chapter and fits it into the window. With activateChapter it becomes the current
// place; otherwise it comes in as a neighbour and the page shown stays current under its new
// index. The result is the global index of the target page, or -1 when the chapter has no pages,
// the load was overtaken by a rebuild, or the chapter does not join the window.
QCoro::Task<int> EpubPageWindow::ensureChapterLoaded(int chapterIndex, bool activateChapter,
                                                     bool preloadAdjacent,
                                                     std::optional<int> targetCharOffsetInChapter,
                                                     std::optional<int> targetPicture)
{
    // While a rebuild lays out anew, the new store knows only what the
    // rebuild asked for: a window composed from it now would lose the
    // current chapter. The rebuild brings its own neighbours in.
    if (!m_store || (m_rebuilding && !activateChapter))
        co_return -1;
    QPointer<EpubPageWindow> self(this);
    ChapterPageStore *store = m_store.get();
    const ChapterPages chapterPages = co_await store->ensureChapter(chapterIndex);
    if (!self || m_store.get() != store || (m_rebuilding && !activateChapter))
        co_return -1; // the window was rebuilt meanwhile: these pages are stale

    QList<int> loaded = m_loadedChapterIndexes;
    if (!loaded.contains(chapterIndex))
        loaded.append(chapterIndex);
    // The run search below compares neighbouring entries, so the list must be in ascending order.
    std::sort(loaded.begin(), loaded.end());
    // A chapter far from the window (a jump to the book's start, the
    // contents) starts a window of its own: left beside the old one, the next
    // page after it would be the old window's first.
    int anchor = chapterIndex;
    if (!activateChapter && m_currentPageIndex >= 0 && m_currentPageIndex < m_pages.size()
        && loaded.contains(m_pages.at(m_currentPageIndex).chapterIndex))
        anchor = m_pages.at(m_currentPageIndex).chapterIndex;
    // With chapters 2 and 3 loaded and page 3 of chapter 3 shown, a passive load of chapter 7
    // leaves {2, 3}, and its pages stay in the store only. Activating chapter 7 instead gives {7}.
    loaded = unbrokenRunAround(loaded, anchor);
    const bool scrolled = m_readerMode == QLatin1String("scrolled");
    // In scrolled mode the window is one chapter, so neighbours are not joined to it.
    const QList<LayoutPage> window = scrolled ? chapterPages : composeLoadedPages(loaded);
    const int pageInChapter = chapterPages.isEmpty()
                                  ? 0
                                  : findBestPageIndexForPosition(chapterPages,
                                                                 targetCharOffsetInChapter.value_or(0),
                                                                 targetPicture);
    // A page number within a chapter becomes a position in the window: if chapter 2 puts ten pages
    // in front, the page with index 4 of chapter 3 is found at 14.
    const int result = chapterPages.isEmpty()
                           ? -1
                           : globalPageIndexFor(chapterIndex, chapterPages.at(pageInChapter).pageIndex,
                                                window);
    int remapped = -1;
    // The page shown is looked up in the new window before m_pages is replaced, because afterwards
    // its old index would point at some other page.
    if (m_currentPageIndex >= 0 && m_currentPageIndex < m_pages.size()) {
        const LayoutPage &current = m_pages.at(m_currentPageIndex);
        remapped = globalPageIndexFor(current.chapterIndex, current.pageIndex, window);
    }

    m_loadedChapterIndexes = loaded;
    if (activateChapter || !scrolled) {
        m_pages = window;
        // Pages shown before stay paired as they were; a window of other
        // chapters begins a spread at the page it opens.
        if (remapped >= 0)
            keepPairs(m_currentPageIndex, remapped);
        else if (activateChapter && result >= 0)
            m_spreadOffset = result & 1;
    }
    // The current index may change only from here on, since keeping the pairs needed the old one.
    // The place stored is that of the page found, not the exact offset asked for.
    if (activateChapter) {
        m_currentChapterIndex = chapterIndex;
        m_currentPageIndex = result < 0 ? 0 : result;
        const ReadingPlaces::Place place = chapterPages.isEmpty()
            ? ReadingPlaces::Place {}
            : ReadingPlaces::placeOfPage(chapterPages, pageInChapter);
        m_currentCharOffset = place.offset;
        m_currentPicture = place.picture;
        m_currentDepth.reset();
    } else if (remapped >= 0) {
        m_currentPageIndex = remapped;
    }
    emit windowChanged();
    if (preloadAdjacent)
        schedulePreloadAroundChapter(chapterIndex);
    if (!activateChapter)
        emit viewportSyncRequested();
    co_return result;
}

// Walks outwards from the anchor while the numbers differ by exactly one: {1, 2, 3, 5, 6} around 2
// gives {1, 2, 3}. The list must be sorted and free of duplicates, as a repeated number would end
// the run.
QList<int> EpubPageWindow::unbrokenRunAround(const QList<int> &sortedIndexes, int anchor)
{
    const qsizetype at = sortedIndexes.indexOf(anchor);
    if (at < 0)
        return {};
    qsizetype first = at;
    while (first > 0 && sortedIndexes.at(first - 1) == sortedIndexes.at(first) - 1)
        --first;
    qsizetype last = at;
    while (last + 1 < sortedIndexes.size() && sortedIndexes.at(last + 1) == sortedIndexes.at(last) + 1)
        ++last;
    return sortedIndexes.mid(first, last - first + 1);
}

QList<LayoutPage> EpubPageWindow::composeLoadedPages(const QList<int> &chapterIndexes) const
{
    QList<LayoutPage> pages;
    if (!m_store || chapterIndexes.isEmpty())
        return pages;
    // Global indexes are positions in this list, so the pages must follow chapter order; a sorted
    // copy makes the caller's order irrelevant.
    QList<int> sorted = chapterIndexes;
    std::sort(sorted.begin(), sorted.end());
    for (int index : std::as_const(sorted))
        pages.append(m_store->pagesForChapter(index));
    return pages;
}

void EpubPageWindow::schedulePreloadAroundChapter(int chapterIndex)
{
    // Starting a timer that is already running restarts it, so requests that follow each other
    // within the delay lead to one preload, around the last chapter named.
    m_preloadChapter = chapterIndex;
    m_preloadTimer.start();
}

QCoro::Task<void> EpubPageWindow::preloadAroundChapter(int chapterIndex)
{
    QPointer<EpubPageWindow> self(this);
    // The guard announces the end at each return below, the early ones included. It holds its own
    // guarded pointer, because the window may be gone by then.
    const auto ended = qScopeGuard([self] {
        if (self)
            emit self->preloadEnded();
    });
    // A rebuild preloads again when it has finished.
    if (!m_store || m_rebuilding || m_readerMode == QLatin1String("scrolled"))
        co_return;
    ChapterPageStore *store = m_store.get();
    // The budget is what the store's pages leave of the 100: with 70 loaded, 30 remain; with 120
    // the difference is negative, is clamped to 0, and nothing is preloaded.
    const int budget = std::clamp(kPageBudget - store->totalLoadedPageCount(), 0, kPageBudget);
    if (budget <= 0)
        co_return;
    // A counter rather than a flag, because the timer can start another preload while this one
    // still waits; isPreloading() stays true until both are done.
    ++m_preloadsRunning;
    QCoro::Task<void> preloading = store->preloadAround(chapterIndex, budget);
    co_await preloading;
    if (!self)
        co_return;
    --m_preloadsRunning;
    if (m_store.get() != store || m_rebuilding)
        co_return;
    // The page shown now, not the one shown when the preload began: a jump
    // made meanwhile (contents, a link, a search hit) must stay.
    std::optional<LayoutPage> remembered;
    // Copied by value, since m_pages is replaced before the last use.
    if (m_currentPageIndex >= 0 && m_currentPageIndex < m_pages.size())
        remembered = m_pages.at(m_currentPageIndex);
    QList<int> cached;
    for (int i = 0; i < store->chapterCount(); ++i) {
        if (store->isChapterCached(i))
            cached.append(i);
    }
    // Chapters laid out for an earlier place stay in the store; the window
    // takes only those that join up with the page shown.
    const int anchor = remembered ? remembered->chapterIndex : m_currentChapterIndex;
    // The loop above collected the chapters in ascending order, as the run search needs. With 0,
    // 4, 5 and 6 cached and chapter 5 shown, the window becomes 4 to 6. If the shown chapter is
    // not cached, the run around the preloaded chapter is taken instead.
    QList<int> loaded = unbrokenRunAround(cached, anchor);
    if (loaded.isEmpty())
        loaded = unbrokenRunAround(cached, chapterIndex);
    const QList<LayoutPage> window = composeLoadedPages(loaded);
    const int index = remembered ? globalPageIndexFor(remembered->chapterIndex, remembered->pageIndex, window)
                                 : m_currentPageIndex;
    m_loadedChapterIndexes = loaded;
    m_pages = window;
    if (index >= 0) {
        if (remembered)
            keepPairs(m_currentPageIndex, index);
        m_currentPageIndex = index;
    }
    emit windowChanged();
    emit viewportSyncRequested();
}

QCoro::Task<void> EpubPageWindow::maybeLoadAdjacentChapterForIndex(int globalPageIndex)
{
    if (m_readerMode != QLatin1String("paginated") || !m_store || m_rebuilding || globalPageIndex < 0
        || globalPageIndex >= m_pages.size())
        co_return;
    QPointer<EpubPageWindow> self(this);
    // A copy, because the first load below may replace m_pages before the second test uses the
    // page.
    const LayoutPage page = m_pages.at(globalPageIndex);
    const int count = int(m_store->pagesForChapter(page.chapterIndex).size());
    // Near means the last two or first two pages of a chapter. In one of ten pages, indexes 8 and
    // 9 call for the next chapter and 0 and 1 for the previous; in one of three, the middle page
    // calls for both, one after the other.
    const bool nearEnd = count > 0 && page.pageIndex >= count - 2;
    const bool nearStart = page.pageIndex < 2;
    if (nearEnd && page.chapterIndex + 1 < m_chapters.size())
        co_await ensureChapterLoaded(page.chapterIndex + 1);
    if (!self)
        co_return;
    if (nearStart && page.chapterIndex > 0)
        co_await ensureChapterLoaded(page.chapterIndex - 1);
}

int EpubPageWindow::globalPageIndexFor(int chapterIndex, int pageIndexInChapter,
                                       const QList<LayoutPage> &pages)
{
    for (int i = 0; i < pages.size(); ++i) {
        // Page numbers repeat from chapter to chapter, so both numbers have to match.
        if (pages.at(i).chapterIndex == chapterIndex && pages.at(i).pageIndex == pageIndexInChapter)
            return i;
    }
    return -1;
}

bool EpubPageWindow::pageHoldsOffset(const LayoutPage &page, int charOffset)
{
    // A page without text (a picture) holds the offset it starts at.
    return ReadingPlaces::pageHoldsOffset(page, charOffset);
}

int EpubPageWindow::findBestPageIndexForPosition(const QList<LayoutPage> &chapterPages,
                                                 int charOffset, std::optional<int> picture)
{
    // Page ends are exclusive: an offset at a page boundary is the start of
    // the next page (a stored place is a page's start), not the end of this one.
    if (chapterPages.isEmpty())
        return 0;
    // A negative answer becomes the first page, so with a non-empty list the result can be used as
    // an index directly.
    return std::max(ReadingPlaces::pageIndexForPlace(
                        chapterPages, chapterPages.first().chapterIndex, charOffset, picture),
                    0);
}

int EpubPageWindow::findGlobalPageIndexForCharOffset(int chapterIndex, int charOffset,
                                                     std::optional<int> picture) const
{
    // Unlike findBestPageIndexForPosition(), this gives -1 when no page in the window fits. A
    // picture is tried first, then the page holding the offset. With pages 0 to 400 and 400 to
    // 700, offset 400 is on the second; 700 is inside neither, so the backward search finds the
    // page that ends there.
    if (picture) {
        const int shown
            = ReadingPlaces::pageIndexForPicture(m_pages, chapterIndex, charOffset, *picture);
        if (shown >= 0)
            return shown;
    }
    for (int i = 0; i < m_pages.size(); ++i) {
        const LayoutPage &page = m_pages.at(i);
        if (page.chapterIndex == chapterIndex && pageHoldsOffset(page, charOffset))
            return i;
    }
    // The chapter's very end belongs to its last page.
    for (int i = int(m_pages.size()) - 1; i >= 0; --i) {
        const LayoutPage &page = m_pages.at(i);
        if (page.chapterIndex == chapterIndex && page.endOffset == charOffset)
            return i;
    }
    return -1;
}
