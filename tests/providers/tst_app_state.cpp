/*
 * Checks the small notifiers that carry state between parts of the app: the selected tab, search
 * commands and refresh signals. The tab reports real changes only, whereas commands and refreshes
 * count upwards, so that repeating one is still seen as something new. The tests with a container
 * also check which of its signals are raised together and in what order.
 */
#include "app/app_container.h"
#include "providers/app_state.h"
#include "support/test_env.h"

#include <QSignalSpy>

class TestAppState : public QObject
{
    Q_OBJECT

private slots:
    void tabIndexClamps_data()
    {
        QTest::addColumn<int>("requested");
        QTest::addColumn<int>("expected");
        QTest::newRow("home") << 0 << 0;
        QTest::newRow("library") << 1 << 1;
        QTest::newRow("settings") << 3 << 3;
        // Indexes outside 0 to 3 move to the nearest end, so 7 selects 3 and -1 selects 0.
        QTest::newRow("above range selects settings") << 7 << 3;
        QTest::newRow("below range selects home") << -1 << 0;
        // The smallest int catches a clamp that would overflow by negating or subtracting.
        QTest::newRow("far below") << std::numeric_limits<int>::min() << 0;
    }

    void tabIndexClamps()
    {
        QFETCH(int, requested);
        QFETCH(int, expected);
        AppTabIndexNotifier tab;
        // Starting from 2, which no row expects, makes each row a real move; the home rows would
        // otherwise pass without setIndex doing anything.
        tab.setIndex(2);
        tab.setIndex(requested);
        QCOMPARE(tab.value(), expected);
    }

    void tabIndexStartsAtHomeAndOnlySignalsRealChanges()
    {
        AppTabIndexNotifier tab;
        QCOMPARE(tab.value(), AppTabIndexNotifier::kHome);
        QSignalSpy spy(&tab, &AppTabIndexNotifier::changed);
        tab.setIndex(0);
        QCOMPARE(spy.count(), 0); // same tab: no rebuild
        // Of these four calls two signal: the first goes from 0 to 2, and 9 is clamped to 3. The
        // repeated 2 and the final 3 equal the current value, because the comparison is made after
        // clamping.
        tab.setIndex(2);
        tab.setIndex(2);
        tab.setIndex(9);
        tab.setIndex(3); // clamps to the current one
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(0).at(0).toInt(), 2);
        QCOMPARE(spy.at(1).at(0).toInt(), 3);
    }

    void sameQueryTwiceIsTwoCommands()
    {
        AppContainer container = makeContainer();
        SearchCommandNotifier &library = container.librarySearchCommand();
        SearchCommandNotifier &notes = container.notesSearchCommand();
        // Serial 0 means that no command has been issued yet; the first one gets 1.
        QCOMPARE(library.value().serial, 0);
        QVERIFY(library.value().query.isEmpty());

        QSignalSpy spy(&library, &SearchCommandNotifier::changed);
        library.issue(QStringLiteral("dune"));
        const qint64 first = library.value().serial;
        library.issue(QStringLiteral("dune"));
        QCOMPARE(first, 1);
        QCOMPARE(library.value().serial, 2);
        QCOMPARE(library.value().query, QStringLiteral("dune"));
        QCOMPARE(spy.count(), 2);

        // A watcher that remembers the last serial runs the search twice.
        SeenValue seen(0);
        int runs = 0;
        for (const auto &args : spy) {
            if (seen.takeIfNew(args.at(0).value<SearchCommand>().serial))
                ++runs;
        }
        QCOMPARE(runs, 2);
        QVERIFY(!seen.takeIfNew(library.value().serial));

        // The notes command counts on its own.
        QCOMPARE(notes.value().serial, 0);
        // An empty query is a command too and raises the serial.
        notes.issue(QString());
        QCOMPARE(notes.value().serial, 1);
        QCOMPARE(library.value().serial, 2);
    }

    void refreshSignalsAlwaysChange()
    {
        RefreshSignal signal;
        QSignalSpy spy(&signal, &RefreshSignal::changed);
        // The value is a plain counter, so it differs on each call and two calls give two signals,
        // the second carrying 2.
        signal.notifyChanged();
        signal.notifyChanged();
        QCOMPARE(signal.value(), 2);
        QCOMPARE(spy.count(), 2);
        QCOMPARE(spy.at(1).at(0).toInt(), 2);
    }

    void libraryDataImportedRaisesAllThreeOnceInOrder()
    {
        AppContainer container = makeContainer();
        QStringList order;
        // The three handlers write to one list, which records the order across signals; separate
        // spies would show only the counts.
        connect(&container.booksRefresh(), &RefreshSignal::changed, this,
                [&] { order << QStringLiteral("books"); });
        connect(&container.notesRefresh(), &RefreshSignal::changed, this,
                [&] { order << QStringLiteral("notes"); });
        connect(&container.assistantHomeRefresh(), &RefreshSignal::changed, this,
                [&] { order << QStringLiteral("home"); });
        container.notifyLibraryDataImported();
        QCOMPARE(order,
                 (QStringList {QStringLiteral("books"), QStringLiteral("notes"),
                               QStringLiteral("home")}));
        QCOMPARE(container.booksRefresh().value(), 1);
        QCOMPARE(container.notesRefresh().value(), 1);
        QCOMPARE(container.assistantHomeRefresh().value(), 1);

        // A change to the notes raises their own signal alone, so the other two counters stay at
        // 1.
        container.notifyNotesChanged();
        QCOMPARE(container.notesRefresh().value(), 2);
        QCOMPARE(container.booksRefresh().value(), 1);
        QCOMPARE(container.assistantHomeRefresh().value(), 1);
    }

private:
    AppContainer makeContainer()
    {
        // Returned straight from the constructor call, so the container is built in the caller's
        // variable without a copy or move. Containers made here share the same documents folder
        // and preferences file.
        return AppContainer(AppContainer::Options {m_env.documentsDir(), m_env.preferencesFile()});
    }

    // Lives as long as the test object, so its paths stay valid for the containers, which are
    // locals of the tests.
    TestEnvironment m_env;
};

QTEST_GUILESS_MAIN(TestAppState)
#include "tst_app_state.moc"
