/*
 * Runs a debounced chapter search and checks the state it publishes, from typing to the final hit
 * list. Tests go in through search(), with chapter texts and titles, or through searchWith(), with
 * a function of their own that counts, blocks or delays. A query first waits out the pause set by
 * setDebounceInterval(), then runs off the test's thread, so results are polled for with QTRY
 * macros while the event loop turns. A newer query, a clear or the holder's end must keep an older
 * search from changing the state. The last test calls the static searchChapters() directly, with
 * no notifier or pause.
 */
#include "providers/epub_search_provider.h"

#include <QSignalSpy>
#include <QTest>

#include <atomic>
#include <memory>
#include <thread>

using Texts = QMap<int, QString>;

namespace {

// Only chapter and start vary, so these two tell the hits of competing searches apart.
EpubSearchResult hit(int chapter, int start)
{
    return {chapter, start, start + 1, QString(), QStringLiteral("x"), 0, 1};
}

} // namespace

class TestEpubSearchProvider : public QObject
{
    Q_OBJECT

private slots:
    void debouncedSearchFindsOverlappingHits()
    {
        EpubSearchNotifier notifier;
        notifier.setDebounceInterval(20);
        // The query is trimmed and case is ignored, so " AA " matches as "aa". In "aaaa" it is
        // found at 0, 1 and 2, since the next look starts one character on and not after the hit;
        // "bAA" adds one at 1, four in all.
        notifier.search({{0, QStringLiteral("aaaa")}, {2, QStringLiteral("bAA")}},
                        {{0, QStringLiteral("One")}}, QStringLiteral(" AA "));
        // Typing shows the query as typed and a waiting search at once.
        QCOMPARE(notifier.state().query, QStringLiteral(" AA "));
        // True already during the pause, before any chapter is read.
        QVERIFY(notifier.state().isSearching);
        QVERIFY(notifier.state().results.isEmpty());
        QTRY_VERIFY(!notifier.state().isSearching);
        const QList<EpubSearchResult> &results = notifier.state().results;
        QCOMPARE(results.size(), 4);
        QCOMPARE(results[0].start, 0);
        QCOMPARE(results[1].start, 1);
        QCOMPARE(results[2].start, 2);
        QCOMPARE(results[0].chapterTitle, QStringLiteral("One"));
        // Hits come in chapter order, so the one from chapter 2 is last.
        QCOMPARE(results[3].chapterIndex, 2);
        QCOMPARE(results[3].start, 1);
        QVERIFY(!notifier.isBusy());
    }

    void blankQueryResetsAtOnce_data()
    {
        QTest::addColumn<QString>("query");
        QTest::newRow("empty") << QString();
        QTest::newRow("spaces") << QStringLiteral("   ");
        QTest::newRow("tab and line break") << QStringLiteral("\t\n");
    }

    void blankQueryResetsAtOnce()
    {
        QFETCH(QString, query);
        EpubSearchNotifier notifier;
        notifier.setDebounceInterval(10);
        notifier.search({{0, QStringLiteral("whale whale")}}, {}, QStringLiteral("whale"));
        QTRY_COMPARE(notifier.state().results.size(), 2);
        // Gives the reset an active hit to clear, besides the results and the query.
        notifier.activate(1);
        int calls = 0;
        // A plain int captured by reference will do here, because a blank query must never call
        // this function.
        notifier.searchWith(query, [&calls](const QString &, const std::function<bool()> &) {
            ++calls;
            return QList<EpubSearchResult>();
        });
        const EpubSearchState &state = notifier.state();
        QCOMPARE(state.query, QString());
        QVERIFY(state.results.isEmpty());
        QVERIFY(!state.isSearching);
        QVERIFY(!state.activeIndex);
        QVERIFY(!notifier.isBusy());
        // Four times the pause, so a search that had been scheduled by mistake would have run by
        // now.
        QTest::qWait(40);
        QCOMPARE(calls, 0);
    }

    void typingKeepsOldResultsAndClearsTheActiveHit()
    {
        EpubSearchNotifier notifier;
        notifier.setDebounceInterval(10);
        notifier.search({{0, QStringLiteral("whale whale")}}, {}, QStringLiteral("whale"));
        QTRY_COMPARE(notifier.state().results.size(), 2);
        notifier.activate(0);
        // -1 is no valid index, so a missing active hit fails the comparison instead of reading an
        // empty optional.
        QCOMPARE(notifier.state().activeIndex.value_or(-1), 0);
        // "whal" also occurs twice, so the count alone could not tell old hits from new; the check
        // right after this call, while the search is still waiting, shows they are the old ones.
        notifier.search({{0, QStringLiteral("whale whale")}}, {}, QStringLiteral("whal"));
        QVERIFY(notifier.state().isSearching);
        QVERIFY(!notifier.state().activeIndex);
        QCOMPARE(notifier.state().results.size(), 2); // listed until the new ones come
        QTRY_VERIFY(!notifier.state().isSearching);
        QCOMPARE(notifier.state().query, QStringLiteral("whal"));
    }

    void newestQueryWins()
    {
        EpubSearchNotifier notifier;
        notifier.setDebounceInterval(0);
        // Shared ownership keeps the flags alive for the search thread even if this test leaves
        // early; they are atomic because two threads use them.
        auto release = std::make_shared<std::atomic<bool>>(false);
        auto started = std::make_shared<std::atomic<bool>>(false);
        auto stoppedEarly = std::make_shared<std::atomic<bool>>(false);
        // The first search blocks until released, then reports one hit unless
        // told it was superseded.
        notifier.searchWith(
            QStringLiteral("old"),
            [release, started, stoppedEarly](const QString &,
                                             const std::function<bool()> &cancelled) {
                started->store(true);
                while (!release->load())
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                // The answer is asked for after the release, when "new" has long replaced this
                // search.
                if (cancelled())
                    stoppedEarly->store(true);
                // Returned even when cancelled, so the notifier itself has to drop a result that
                // comes too late.
                return QList<EpubSearchResult> {hit(0, 0)};
            });
        // The slow search is running now.
        QTRY_VERIFY(started->load());
        QVERIFY(notifier.isBusy() && notifier.state().isSearching);
        notifier.searchWith(QStringLiteral("new"),
                            [](const QString &, const std::function<bool()> &) {
                                // Two hits in chapter 1 against one in chapter 0: both count and
                                // chapter show whose results are listed.
                                return QList<EpubSearchResult> {hit(1, 0), hit(1, 5)};
                            });
        // This ends while the old search is still blocked, so a new search must not queue behind a
        // running one.
        QTRY_VERIFY(!notifier.state().isSearching);
        QCOMPARE(notifier.state().results.size(), 2);
        release->store(true);
        QTRY_VERIFY(stoppedEarly->load());
        // Leaves time for the old result to travel back to this thread, where it could still do
        // harm.
        QTest::qWait(30);
        // The old result arrived late and was dropped.
        QCOMPARE(notifier.state().query, QStringLiteral("new"));
        QCOMPARE(notifier.state().results.size(), 2);
        QCOMPARE(notifier.state().results[0].chapterIndex, 1);
    }

    // The holder goes (the reading screen closed) within the pause: the
    // waiting search never runs.
    void destroyedHolderCancelsTheWaitingSearch()
    {
        auto calls = std::make_shared<std::atomic<int>>(0);
        {
            EpubSearchNotifier notifier;
            notifier.setDebounceInterval(30);
            notifier.searchWith(QStringLiteral("whale"),
                                [calls](const QString &, const std::function<bool()> &) {
                                    ++*calls;
                                    return QList<EpubSearchResult>();
                                });
            // A search that is still in its pause counts as busy too.
            QVERIFY(notifier.isBusy());
        }
        // Well past the 30 ms pause, which began before the holder went.
        QTest::qWait(80);
        QCOMPARE(calls->load(), 0);
    }

    void activateAndClear()
    {
        EpubSearchNotifier notifier;
        notifier.setDebounceInterval(0);
        notifier.searchWith(QStringLiteral("q"),
                            [](const QString &, const std::function<bool()> &) {
                                return QList<EpubSearchResult> {hit(0, 0), hit(0, 3), hit(2, 1)};
                            });
        QTRY_COMPARE(notifier.state().results.size(), 3);
        // Attached after the results arrived, so it records just the changes made below.
        QSignalSpy spy(&notifier, &EpubSearchNotifier::stateChanged);
        // Three hits give the indexes 0 to 2; -1 and 3 lie just outside on either side and are
        // ignored.
        notifier.activate(-1);
        notifier.activate(3);
        QVERIFY(!notifier.state().activeIndex);
        notifier.activate(2);
        QCOMPARE(notifier.state().activeIndex.value_or(-1), 2);
        // The signal's argument is not the new state: it still has no active hit although state()
        // already answers 2. A listener that needs the current state must ask state().
        QVERIFY(!spy.last().at(0).value<EpubSearchState>().activeIndex);
        // Drops the active hit but keeps query and results, unlike clear(), which empties all
        // three.
        notifier.clearHighlight();
        QVERIFY(!notifier.state().activeIndex);
        QCOMPARE(notifier.state().results.size(), 3);
        QCOMPARE(notifier.state().query, QStringLiteral("q"));
        notifier.clear();
        QCOMPARE(notifier.state().query, QString());
        QVERIFY(notifier.state().results.isEmpty());
    }

    void clearDropsARunningSearch()
    {
        EpubSearchNotifier notifier;
        notifier.setDebounceInterval(0);
        notifier.searchWith(QStringLiteral("q"),
                            [](const QString &, const std::function<bool()> &) {
                                std::this_thread::sleep_for(std::chrono::milliseconds(40));
                                return QList<EpubSearchResult> {hit(0, 0)};
                            });
        // Lets the search start, so that clear() meets it inside its 40 ms sleep; the wait after
        // clear() then outlasts that sleep.
        QTest::qWait(10);
        notifier.clear();
        QTest::qWait(80);
        QVERIFY(notifier.state().results.isEmpty());
        QVERIFY(!notifier.state().isSearching);
    }

    void chapterSearchStopsWhenCancelled()
    {
        int asked = 0;
        // The stop function answers false the first time (1 > 1) and true the second (2 > 1). The
        // search ends there without a third question and gives an empty list, not a partial one.
        const auto results = EpubSearchNotifier::searchChapters(
            {{0, QStringLiteral("a")}, {1, QStringLiteral("a")}, {2, QStringLiteral("a")}}, {},
            QStringLiteral("a"), [&asked] { return ++asked > 1; });
        QVERIFY(results.isEmpty());
        QCOMPARE(asked, 2);
    }
};

// Gives the tests a core application, whose event loop the pause and the QTRY macros need, without
// a GUI.
QTEST_GUILESS_MAIN(TestEpubSearchProvider)
#include "tst_epub_search_provider.moc"
