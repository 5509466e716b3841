/*
 * Runs text searches over book chapters on a worker thread and publishes the results as one state.
 * A query first waits in the debounce timer, then startPending hands it to the thread pool, and a
 * watcher brings the results back to this object's thread. A shared generation number ties the
 * steps together: each new query, start or clear raises it, which makes a running scan stop and
 * its late results be ignored.
 */
#include "providers/epub_search_provider.h"

#include <QFutureWatcher>
#include <QtConcurrent/QtConcurrentRun>

EpubSearchNotifier::EpubSearchNotifier(QObject *parent)
    : QObject(parent)
    , m_generation(std::make_shared<std::atomic<quint64>>(0))
{
    m_debounce.setSingleShot(true);
    m_debounce.setInterval(kDebounceMs);
    connect(&m_debounce, &QTimer::timeout, this, &EpubSearchNotifier::startPending);
}

EpubSearchNotifier::~EpubSearchNotifier()
{
    // The timer dies with the holder; a scan still running sees the new
    // number and stops, and its watcher (a child) is gone before it reports.
    m_debounce.stop();
    ++*m_generation;
}

QList<EpubSearchResult> EpubSearchNotifier::searchChapters(const QMap<int, QString> &chapterTexts,
                                                           const QMap<int, QString> &chapterTitles,
                                                           const QString &query,
                                                           const std::function<bool()> &cancelled,
                                                           const QMap<int, QList<int>> &boundaries)
{
    QList<EpubSearchResult> results;
    // Searching one chapter at a time gives a chance to stop between chapters. The map is ordered
    // by key, so results come in ascending chapter order. A cancelled scan returns nothing rather
    // than a partial list, and an empty cancelled function means the scan runs to the end.
    for (auto it = chapterTexts.cbegin(); it != chapterTexts.cend(); ++it) {
        if (cancelled && cancelled())
            return {};
        const QMap<int, QString> one {{it.key(), it.value()}};
        results.append(EpubSearchService::search(one, chapterTitles, query, boundaries));
    }
    return results;
}

void EpubSearchNotifier::search(const QMap<int, QString> &chapterTexts,
                                const QMap<int, QString> &chapterTitles, const QString &query,
                                const QMap<int, QList<int>> &boundaries)
{
    // The lambda holds its own copies of the maps, since it runs later on another thread when the
    // caller's may be gone.
    searchWith(query,
               [chapterTexts, chapterTitles, boundaries](const QString &q,
                                                         const std::function<bool()> &cancelled) {
                   return searchChapters(chapterTexts, chapterTitles, q, cancelled, boundaries);
               });
}

void EpubSearchNotifier::searchWith(const QString &query, SearchFunction function)
{
    m_debounce.stop();
    // Whatever runs now is out of date.
    ++*m_generation;
    m_running = false;
    // A query of spaces alone counts as empty and resets the state at once, without waiting for
    // the timer. Other queries are passed on untrimmed.
    if (query.trimmed().isEmpty()) {
        m_pendingFunction = nullptr;
        setState({});
        return;
    }
    // The old results stay visible until new ones arrive, but the highlight goes.
    EpubSearchState next = m_state;
    next.query = query;
    next.isSearching = true;
    next.activeIndex.reset();
    m_pendingQuery = query;
    m_pendingFunction = std::move(function);
    setState(std::move(next));
    // Each call restarts the wait, so of several quick queries only the last is scanned.
    m_debounce.start();
}

void EpubSearchNotifier::startPending()
{
    if (!m_pendingFunction)
        return;
    // Example: a first query raises the number to 1 and its start to 2, so the scan carries 2. A
    // second query makes it 3; the scan sees that 3 differs from 2 and stops, and the finished
    // handler drops its result.
    const quint64 generation = ++*m_generation;
    const std::shared_ptr<std::atomic<quint64>> latest = m_generation;
    const QString query = m_pendingQuery;
    SearchFunction function = std::move(m_pendingFunction);
    // A moved-from function has no defined content, so it is emptied explicitly for the check
    // above.
    m_pendingFunction = nullptr;
    m_running = true;
    auto *watcher = new QFutureWatcher<QList<EpubSearchResult>>(this);
    connect(watcher, &QFutureWatcher<QList<EpubSearchResult>>::finished, this,
            [this, watcher, generation] {
                watcher->deleteLater();
                if (generation != m_generation->load())
                    return; // a newer query, or clear(), came meanwhile
                m_running = false;
                EpubSearchState next = m_state;
                next.results = watcher->result();
                next.isSearching = false;
                setState(std::move(next));
            });
    // The future is set after the connection, so the finished signal cannot be missed. The task
    // captures the counter and not this object, so it can outlive the notifier.
    watcher->setFuture(QtConcurrent::run([function, query, latest, generation] {
        const std::function<bool()> cancelled = [latest, generation] {
            return latest->load() != generation;
        };
        return function(query, cancelled);
    }));
}

void EpubSearchNotifier::activate(int index)
{
    // With three results, 0 to 2 are accepted; anything else leaves the state unchanged.
    if (index < 0 || index >= m_state.results.size())
        return;
    EpubSearchState next = m_state;
    next.activeIndex = index;
    setState(std::move(next));
}

void EpubSearchNotifier::clearHighlight()
{
    EpubSearchState next = m_state;
    next.activeIndex.reset();
    setState(std::move(next));
}

void EpubSearchNotifier::clear()
{
    m_debounce.stop();
    ++*m_generation;
    m_running = false;
    m_pendingFunction = nullptr;
    setState({});
}

void EpubSearchNotifier::runPendingNow()
{
    // Without a waiting query this does nothing, so a scan already under way is not started twice.
    // The scan itself still runs in the background.
    if (!m_debounce.isActive())
        return;
    m_debounce.stop();
    startPending();
}

void EpubSearchNotifier::setState(EpubSearchState state)
{
    // The new state is in place before the signal, and receivers get the old one to compare with.
    const EpubSearchState previous = std::exchange(m_state, std::move(state));
    emit stateChanged(previous);
}
