#pragma once

#include "services/epub_search_service.h"

#include <QList>
#include <QMap>
#include <QObject>
#include <QString>
#include <QTimer>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

// What the in-book search shows: the query as typed, the hits of the last
// finished search, whether a search is waiting or running, and the hit the
// reader was moved to.
struct EpubSearchState
{
    QString query;
    QList<EpubSearchResult> results;
    bool isSearching = false;
    std::optional<int> activeIndex;
};

// Holds the search state of one open book. A search starts 400 ms after the
// last keystroke and runs on the thread pool, so typing never waits for a
// whole-book scan; a newer query supersedes an older one, whose result is
// dropped (and whose scan stops at its next chapter). Destroying the holder
// cancels a waiting search and drops a running one.
//
// Lives on the UI thread; only the search functions run on worker threads.
class EpubSearchNotifier : public QObject
{
    Q_OBJECT
public:
    static constexpr int kDebounceMs = 400;
    // Runs on a worker thread: must be thread-safe and own what it reads.
    // `cancelled` turns true once a newer query has replaced this one.
    using SearchFunction = std::function<QList<EpubSearchResult>(
        const QString &query, const std::function<bool()> &cancelled)>;

    explicit EpubSearchNotifier(QObject *parent = nullptr);
    ~EpubSearchNotifier() override;

    const EpubSearchState &state() const { return m_state; }

    // Debounced search of the given chapter texts (spine index -> text), with
    // the block boundaries of each (EpubSearchService::search).
    void search(const QMap<int, QString> &chapterTexts, const QMap<int, QString> &chapterTitles,
                const QString &query, const QMap<int, QList<int>> &boundaries = {});
    // The same with the caller's search function.
    void searchWith(const QString &query, SearchFunction function);
    // Makes results[index] the active hit; ignored out of range.
    void activate(int index);
    // Forgets the active hit; query and results stay.
    void clearHighlight();
    // Cancels a waiting or running search and restores the initial state.
    void clear();
    // Starts a search waiting for its pause right away.
    void runPendingNow();

    // For tests and the benchmark: the pause before a search starts.
    void setDebounceInterval(int ms) { m_debounce.setInterval(ms); }
    // A search is waiting for its pause or running.
    bool isBusy() const { return m_debounce.isActive() || m_running; }

    // The chapter search used by search(): every chapter in order, stopping
    // early once cancelled.
    static QList<EpubSearchResult> searchChapters(const QMap<int, QString> &chapterTexts,
                                                  const QMap<int, QString> &chapterTitles,
                                                  const QString &query,
                                                  const std::function<bool()> &cancelled,
                                                  const QMap<int, QList<int>> &boundaries = {});

signals:
    // Emitted after every change; `previous` is the state before it.
    void stateChanged(const EpubSearchState &previous);

private:
    void setState(EpubSearchState state);
    void startPending();

    EpubSearchState m_state;
    QTimer m_debounce;
    QString m_pendingQuery;
    SearchFunction m_pendingFunction;
    bool m_running = false;
    // Number of the newest search; shared with the workers so that a
    // superseded one can stop early.
    std::shared_ptr<std::atomic<quint64>> m_generation;
};
