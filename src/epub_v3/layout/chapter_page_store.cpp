/*
 * Lays chapters out into pages on request and keeps each finished result for the life of the
 * store. The public methods are thin: coroutines do the work on a shared state, and each holds its
 * own reference to it, so one still suspended can outlive the store. A request waits for a chapter
 * that is not normalised yet, then looks in the cache, then joins a layout already running, and
 * only then starts one. The sets that steer this have no lock; layout workers get copies of their
 * input and hand back an outcome, which the coroutine stores.
 */
#include "epub_v3/layout/chapter_page_store.h"

#include "epub_v3/layout/shared_layout_font.h"

#include "utils/logger.h"
#include "utils/owned_wait.h"

#include <QCoroFuture>
#include <QCoroTimer>
#include <QHash>
#include <QPointer>
#include <QSet>
#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <chrono>
#include <exception>
#include <utility>

using namespace std::chrono_literals;

struct ChapterPageStore::State
{
    // An empty entry is a chapter without content: asking for it yields no pages and caches
    // nothing.
    QList<std::optional<NormalizedChapter>> chapters;
    const PageLayoutEngine *engine = nullptr;
    double pageWidth = 0;
    double pageHeight = 0;
    double fontSize = 0;
    double lineHeight = 0;
    Execution execution = Execution::WorkerThreads;

    // Presence of the key means the chapter is done, even when its page list is empty. Nothing
    // removes entries, and the page size and font values are set only in the constructor, so a
    // cached result stays valid.
    QHash<int, ChapterPages> pages;
    // Chapters whose layout has started but whose result has not been taken in yet; a second
    // request waits on this instead of laying the chapter out twice.
    QSet<int> inFlight;
    QSet<int> pending; // not normalised yet: requests wait for them
    bool discarded = false; // the owning store is gone
    // Waits end when it goes (setOwner()).
    QPointer<QObject> owner;
    // Kept apart from the pointer because QPointer turns null when its object is destroyed: this
    // flag still tells an owner that has gone from one that was never set.
    bool owned = false;

    bool hasChapter(int index) const
    {
        return index >= 0 && index < chapters.size() && chapters.at(index).has_value();
    }
};

namespace {

using StatePtr = std::shared_ptr<ChapterPageStore::State>;

// Carries a failure as a value, so that the coroutine can do its bookkeeping before it rethrows. A
// null error means the pages are valid.
struct PaginationOutcome
{
    ChapterPages pages;
    std::exception_ptr error;
};

PaginationOutcome paginateNow(const PageLayoutEngine &engine, const BlockList &blocks, int index,
                              double fontSize, double lineHeight, double pageHeight,
                              double pageWidth)
{
    PaginationOutcome outcome;
    try {
        outcome.pages = engine.paginate(blocks, index, fontSize, lineHeight, pageHeight, pageWidth);
    } catch (...) {
        outcome.error = std::current_exception();
    }
    return outcome;
}

bool isWideScript(char32_t ucs4)
{
    switch (QChar::script(ucs4)) {
    case QChar::Script_Han:
    case QChar::Script_Hiragana:
    case QChar::Script_Katakana:
    case QChar::Script_Hangul:
    case QChar::Script_Bopomofo:
    case QChar::Script_Yi:
        return true;
    default:
        return false;
    }
}

bool hasWideScript(const QString &text)
{
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const QChar c = text.at(i);
        // Everything below U+2E80 is outside the CJK blocks.
        if (c.unicode() < 0x2E80)
            continue;
        // Characters above U+FFFF take two code units: D840 DC00 is joined into U+20000, a Han
        // character, and the increment steps over the second half. Looked up singly, neither half
        // would show its script.
        char32_t ucs4 = c.unicode();
        if (c.isHighSurrogate() && i + 1 < size && text.at(i + 1).isLowSurrogate())
            ucs4 = QChar::surrogateToUcs4(c, text.at(++i));
        if (isWideScript(ucs4))
            return true;
    }
    return false;
}

// The threads text in CJK scripts is measured on while every thread would
// map the font file of its own; always the same few, so the process holds
// as few copies of the font's pages.
QThreadPool &wideScriptPool()
{
    // Both statics are initialised once, on first use, so the thread limit is in place before the
    // pool is handed to anyone.
    static QThreadPool pool;
    static const bool configured = [] {
        pool.setMaxThreadCount(ChapterPageStore::kWideScriptLayoutThreads);
        return true;
    }();
    Q_UNUSED(configured);
    return pool;
}

// The chapter must have content: the optional is dereferenced unchecked, so callers test
// hasChapter() first.
QFuture<PaginationOutcome> startPagination(const StatePtr &state, int index)
{
    // Everything the worker touches is copied: the block list is shared,
    // immutable data, and the engine outlives every store.
    const PageLayoutEngine *engine = state->engine;
    const BlockList blocks = state->chapters.at(index)->blocks;
    const double fontSize = state->fontSize;
    const double lineHeight = state->lineHeight;
    const double pageHeight = state->pageHeight;
    const double pageWidth = state->pageWidth;
    const auto paginate = [=] {
        return paginateNow(*engine, blocks, index, fontSize, lineHeight, pageHeight, pageWidth);
    };
    // The order matters for cost: once the font is shared the text is not scanned at all.
    // Otherwise the scan runs here, on the calling thread, until the first block with such a
    // character.
    if (!SharedLayoutFont::wideScriptFontShared() && ChapterPageStore::hasWideScriptText(blocks))
        return QtConcurrent::run(&wideScriptPool(), paginate);
    return QtConcurrent::run(paginate);
}

// The store's waits, ended by its owner going (setOwner()): the coroutine
// waiting unwinds then.
QCoro::Task<void> pauseFor(StatePtr state, std::chrono::milliseconds delay)
{
    if (!state->owned) {
        co_await QCoro::sleepFor(delay);
        co_return;
    }
    OwnedWait::Pause pause(state->owner.data(), delay);
    const bool wentOn = co_await pause;
    if (!wentOn)
        throw OwnedWait::OwnerGone();
}

QCoro::Task<PaginationOutcome> laidOut(StatePtr state, QFuture<PaginationOutcome> work)
{
    if (!state->owned) {
        PaginationOutcome outcome = co_await work;
        co_return outcome;
    }
    OwnedWait::Finished<PaginationOutcome> finished(state->owner.data(), work);
    const bool wentOn = co_await finished;
    if (!wentOn)
        throw OwnedWait::OwnerGone();
    co_return work.result();
}

QString number(int value)
{
    return QString::number(value);
}

void logMiss(int index)
{
    Logger::log(QStringLiteral("[EpubV3][Layout] ensure_page chapter=") + number(index)
                + QStringLiteral(" miss paginate_start"));
}

// The returned reference points into the hash and holds only until the hash next changes, so copy
// from it at once.
const ChapterPages &cacheResult(ChapterPageStore::State &state, int index, ChapterPages pages)
{
    auto it = state.pages.insert(index, std::move(pages));
    Logger::log(QStringLiteral("[EpubV3][Layout] ensure_page chapter=") + number(index)
                + QStringLiteral(" ready pages=") + number(int(it->size())));
    return *it;
}

QCoro::Task<ChapterPages> ensureChapterImpl(StatePtr state, int index)
{
    // Ends when provideChapter() takes the index out of the set, or with no pages once the store
    // is destroyed.
    while (state->pending.contains(index)) {
        if (state->discarded)
            co_return ChapterPages();
        QCoro::Task<void> pause = pauseFor(state, 4ms);
        co_await std::move(pause);
    }
    if (const auto it = state->pages.constFind(index); it != state->pages.cend()) {
        Logger::log(QStringLiteral("[EpubV3][Layout] ensure_page chapter=") + number(index)
                    + QStringLiteral(" hit pages=") + number(int(it->size())));
        co_return *it;
    }
    if (state->inFlight.contains(index)) {
        while (state->inFlight.contains(index)) {
            QCoro::Task<void> pause = pauseFor(state, 8ms);
            co_await std::move(pause);
        }
        // If the layout waited for failed, nothing was cached and this gives an empty list; the
        // exception goes to the coroutine that started it.
        co_return state->pages.value(index);
    }
    if (!state->hasChapter(index))
        co_return ChapterPages();

    // Nothing suspends between the check above and this insertion, so two requests on one thread
    // cannot both start the chapter.
    state->inFlight.insert(index);
    logMiss(index);
    PaginationOutcome outcome;
    if (state->execution == ChapterPageStore::Execution::WorkerThreads) {
        QCoro::Task<PaginationOutcome> layout = laidOut(state, startPagination(state, index));
        outcome = co_await std::move(layout);
    } else {
        outcome
            = paginateNow(*state->engine, state->chapters.at(index)->blocks, index, state->fontSize,
                          state->lineHeight, state->pageHeight, state->pageWidth);
    }
    // Done before the rethrow: left in the set, a failed chapter would keep its waiters polling
    // and could not be tried again.
    state->inFlight.remove(index);
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    co_return cacheResult(*state, index, std::move(outcome.pages));
}

// Works outwards from the centre, which it does not lay out itself. With six chapters and centre 3
// the order is 4, 2, 5, 1, 0; index 6 is skipped as out of range.
QCoro::Task<> preloadAroundImpl(StatePtr state, int centre, int pageBudget)
{
    if (pageBudget <= 0)
        co_return;
    Logger::log(QStringLiteral("[EpubV3][Layout] preload_start chapter=") + number(centre)
                + QStringLiteral(" targetPages=") + number(pageBudget));
    const int count = int(state->chapters.size());
    int budget = pageBudget;
    for (int distance = 1; distance <= count - 1; ++distance) {
        bool laidOutAny = false;
        for (const int candidate : {centre + distance, centre - distance}) {
            if (state->discarded)
                co_return;
            // Chapters already cached are passed over and cost nothing from the budget.
            if (candidate < 0 || candidate >= count || state->pages.contains(candidate))
                continue;
            laidOutAny = laidOutAny || state->hasChapter(candidate);
            const ChapterPages pages = co_await ensureChapterImpl(state, candidate);
            // The budget is charged after the layout, so it can be overshot: with 10 pages
            // allowed, chapters of 6 and 7 leave 4, then -3, and preloading stops there.
            budget -= int(pages.size());
            if (budget < 1) {
                Logger::log(QStringLiteral(
                                "[EpubV3][Layout] preload_stop reason=max_pages_reached chapter=")
                            + number(candidate));
                co_return;
            }
        }
        // Gives way between distances, but only after one where a chapter with content was
        // requested.
        if (laidOutAny) {
            QCoro::Task<void> pause = pauseFor(state, 0ms);
            co_await std::move(pause);
        }
    }
    Logger::log(QStringLiteral("[EpubV3][Layout] preload_stop reason=no_more_chapters"));
}

// Starts every layout it can before waiting for the first, so that workers run side by side, then
// collects the results in chapter order.
QCoro::Task<int> ensureAllChaptersImpl(StatePtr state)
{
    struct Job
    {
        int index;
        QFuture<PaginationOutcome> future;
    };
    QList<Job> jobs;
    QList<int> waitFor;
    for (int index = 0; index < state->chapters.size(); ++index) {
        if (state->pages.contains(index))
            continue;
        // Pending chapters and those started by another request are left until this call's own
        // jobs are collected.
        if (state->pending.contains(index) || state->inFlight.contains(index)) {
            waitFor.append(index);
            continue;
        }
        if (!state->hasChapter(index))
            continue;
        state->inFlight.insert(index);
        logMiss(index);
        if (state->execution == ChapterPageStore::Execution::WorkerThreads) {
            jobs.append(Job {index, startPagination(state, index)});
        } else {
            // Wraps the inline result in a future that is already finished, so one loop below
            // serves both modes. Without finish() the wait on it would not end.
            QPromise<PaginationOutcome> promise;
            promise.start();
            promise.addResult(paginateNow(*state->engine, state->chapters.at(index)->blocks, index,
                                          state->fontSize, state->lineHeight, state->pageHeight,
                                          state->pageWidth));
            promise.finish();
            jobs.append(Job {index, promise.future()});
        }
    }

    std::exception_ptr firstError;
    for (Job &job : jobs) {
        QCoro::Task<PaginationOutcome> layout = laidOut(state, job.future);
        PaginationOutcome outcome = co_await std::move(layout);
        state->inFlight.remove(job.index);
        if (outcome.error) {
            // Only the first failure is kept and the loop goes on, so the other chapters are still
            // cached and leave the in-flight set.
            if (!firstError)
                firstError = outcome.error;
            continue;
        }
        cacheResult(*state, job.index, std::move(outcome.pages));
    }
    for (const int index : std::as_const(waitFor))
        co_await ensureChapterImpl(state, index);
    if (firstError)
        std::rethrow_exception(firstError);

    // Counted over the whole cache, so chapters laid out before this call are included.
    int total = 0;
    for (const ChapterPages &pages : std::as_const(state->pages))
        total += int(pages.size());
    co_return total;
}

} // namespace

ChapterPageStore::ChapterPageStore(QList<std::optional<NormalizedChapter>> chapters,
                                   double fontSize, double lineHeight, double pageHeight,
                                   double pageWidth, const PageLayoutEngine &engine,
                                   Execution execution)
    : m_state(std::make_shared<State>())
{
    m_state->chapters = std::move(chapters);
    // Only the address is kept; the store does not own the engine.
    m_state->engine = &engine;
    m_state->pageWidth = pageWidth;
    m_state->pageHeight = pageHeight;
    m_state->fontSize = fontSize;
    m_state->lineHeight = lineHeight;
    m_state->execution = execution;
    // Once the CJK font is shared, CJK text is laid out on every core.
    if (execution == Execution::WorkerThreads)
        SharedLayoutFont::shareWideScriptFont();
}

ChapterPageStore::~ChapterPageStore()
{
    // Does not cancel running layouts. Suspended coroutines see the flag when they resume: a wait
    // for a pending chapter ends empty, and preloading stops before its next candidate.
    m_state->discarded = true;
}

QCoro::Task<ChapterPages> ChapterPageStore::ensureChapter(int index)
{
    return ensureChapterImpl(m_state, index);
}

QCoro::Task<> ChapterPageStore::preloadAround(int centre, int pageBudget)
{
    return preloadAroundImpl(m_state, centre, pageBudget);
}

QCoro::Task<int> ChapterPageStore::ensureAllChapters()
{
    return ensureAllChaptersImpl(m_state);
}

// Each wait reads the owner as it begins, so a change affects later waits only. Null goes back to
// waits that no object can end.
void ChapterPageStore::setOwner(QObject *owner)
{
    m_state->owner = owner;
    m_state->owned = owner != nullptr;
}

// Replaces the whole set rather than adding to it; each index should later be answered through
// provideChapter(), or its requests keep waiting.
void ChapterPageStore::setPendingChapters(const QSet<int> &indexes)
{
    m_state->pending = indexes;
}

// Passing no chapter is a valid answer: it releases the waiting requests, which then get an empty
// list. Pages already cached for the index are left alone.
void ChapterPageStore::provideChapter(int index, std::optional<NormalizedChapter> chapter)
{
    if (index < 0 || index >= m_state->chapters.size())
        return;
    m_state->chapters[index] = std::move(chapter);
    m_state->pending.remove(index);
}

bool ChapterPageStore::isChapterPending(int index) const
{
    return m_state->pending.contains(index);
}

// Starts nothing. An empty list can mean not laid out or laid out without pages; isChapterCached()
// tells them apart.
ChapterPages ChapterPageStore::pagesForChapter(int index) const
{
    return m_state->pages.value(index);
}

bool ChapterPageStore::isChapterCached(int index) const
{
    return m_state->pages.contains(index);
}

int ChapterPageStore::totalLoadedPageCount() const
{
    int total = 0;
    for (const ChapterPages &pages : std::as_const(m_state->pages))
        total += int(pages.size());
    return total;
}

int ChapterPageStore::chapterCount() const
{
    return int(m_state->chapters.size());
}

// Null blocks are skipped, and the search stops at the first match.
bool ChapterPageStore::hasWideScriptText(const BlockList &blocks)
{
    return std::any_of(blocks.cbegin(), blocks.cend(), [](const ContentBlockPtr &block) {
        return block && hasWideScript(blockLayoutText(*block));
    });
}

double ChapterPageStore::fontSize() const
{
    return m_state->fontSize;
}

double ChapterPageStore::lineHeight() const
{
    return m_state->lineHeight;
}

double ChapterPageStore::pageHeight() const
{
    return m_state->pageHeight;
}

double ChapterPageStore::pageWidth() const
{
    return m_state->pageWidth;
}
