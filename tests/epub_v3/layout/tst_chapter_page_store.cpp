/*
 * Checks how ChapterPageStore lays chapters out on request, caches and shares the result, preloads
 * neighbours, waits for chapters still to come and copes with errors or its own destruction. Most
 * tests build a book from page counts, start one or more of the store's coroutines and drive them
 * with QCoro::waitFor or a running event loop. They then compare the pages, and often the layout
 * lines in Logger's session log, which show what was laid out and in which order. That log is
 * shared by the whole process, so it has to be reset before the part under test.
 */
#include "epub_v3/layout/chapter_page_store.h"
#include "layout_test_support.h"
#include "utils/logger.h"

#include <QCoroTask>
#include <QtTest/QtTest>

#include <stdexcept>

using namespace layout_test;

// Lets addColumn and QFETCH carry these types through the data tables.
Q_DECLARE_METATYPE(ChapterPageStore::Execution)
Q_DECLARE_METATYPE(BlockList)

// Page 100 × 101 with 20-pixel lines: a paragraph of ten four-letter words is
// five lines and fills a page, so a chapter of n such paragraphs has n pages.
namespace {

const FixedTextMeasurer &measurer()
{
    static const FixedTextMeasurer instance;
    return instance;
}

const PageLayoutEngine &engine()
{
    // Calling measurer() here completes its static before this one, so the measurer is also
    // destroyed after the engine that was built on it.
    static const PageLayoutEngine instance(measurer());
    return instance;
}

NormalizedChapter chapterOfPages(int pages)
{
    NormalizedChapter chapter;
    for (int i = 0; i < pages; ++i)
        chapter.blocks.append(para(words(10)));
    return chapter;
}

QList<std::optional<NormalizedChapter>> book(const QList<int> &pagesPerChapter)
{
    QList<std::optional<NormalizedChapter>> chapters;
    for (const int pages : pagesPerChapter) {
        // A negative count stands for a chapter with no parsed form, which differs from 0, a
        // parsed chapter without blocks.
        if (pages < 0)
            chapters.append(std::nullopt);
        else
            chapters.append(chapterOfPages(pages));
    }
    return chapters;
}

std::unique_ptr<ChapterPageStore> makeStore(QList<std::optional<NormalizedChapter>> chapters,
                                            ChapterPageStore::Execution execution
                                            = ChapterPageStore::Execution::UiThread,
                                            double pageWidth = 101)
{
    // Font size 10 times line height 2 gives the 20-pixel line, and five of them fill the height
    // of 100. A width of 101 holds ten characters, so two four-letter words per line.
    return std::make_unique<ChapterPageStore>(std::move(chapters), 10, 2, 100, pageWidth, engine(),
                                              execution);
}

// This test's layout log lines, oldest first, without their time stamps.
QStringList layoutLogs()
{
    QStringList out;
    const QStringList lines = Logger::sessionLogs();
    // The session log is walked from its end because it holds the newest line first.
    for (auto it = lines.crbegin(); it != lines.crend(); ++it) {
        const qsizetype tag = it->indexOf(QLatin1String("[EpubV3][Layout] "));
        // 17 is the length of the tag with its trailing space, so what remains starts at the event
        // name.
        if (tag >= 0)
            out.append(it->mid(tag + 17));
    }
    return out;
}

QStringList missesIn(const QStringList &logs)
{
    QStringList out;
    for (const QString &line : logs) {
        // A miss line marks the start of one layout, so the result lists the chapters laid out, in
        // order, with repeats. "ensure_page chapter=1 miss paginate_start" is cut after "=" and
        // then at the first space, leaving "1".
        if (line.endsWith(QLatin1String(" miss paginate_start")))
            out.append(line.section(u'=', 1).section(u' ', 0, 0));
    }
    return out;
}

// QCoro::waitFor does not hand a task's exception on; catch it inside a
// coroutine instead.
QCoro::Task<bool> failsWithInvalidArgument(QCoro::Task<ChapterPages> task)
{
    try {
        co_await std::move(task);
    } catch (const std::invalid_argument &) {
        co_return true;
    }
    // Reached when the task finished without throwing; an exception of another type is not caught
    // here.
    co_return false;
}

// Measures like FixedTextMeasurer, slowly, and notes the threads it ran on.
class ThreadNotingMeasurer final : public TextMeasurer
{
public:
    TextMeasurement measure(const QString &text, double maxWidth, double fontSize,
                            double lineHeight) const override
    {
        {
            // Layout threads call this at the same time, so the set needs the lock. It is released
            // before the sleep, or the threads would measure one after another.
            QMutexLocker locker(&m_mutex);
            m_threads.insert(QThread::currentThread());
        }
        // Stretches the layouts so that they overlap, which gives a surplus of threads the chance
        // to show up in the set.
        QThread::msleep(1);
        // Using the same metrics as engine() is what makes the two sets of pages comparable.
        return measurer().measure(text, maxWidth, fontSize, lineHeight);
    }

    QSet<QThread *> threads() const
    {
        // Returns a copy taken under the lock, so the caller can read it while measuring goes on.
        QMutexLocker locker(&m_mutex);
        return m_threads;
    }

private:
    mutable QMutex m_mutex;
    mutable QSet<QThread *> m_threads;
};

} // namespace

// QtTest runs the private slots as tests, and a slot ending in _data supplies the rows for the one
// it is named after.
class TestChapterPageStore : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test and each data row, so no log lines carry over from the one before.
    void init() { Logger::resetForTests(); }

    void ensureChapterLaysOutOnceAndThenHits_data()
    {
        QTest::addColumn<ChapterPageStore::Execution>("execution");
        QTest::newRow("on the UI thread") << ChapterPageStore::Execution::UiThread;
        QTest::newRow("on worker threads") << ChapterPageStore::Execution::WorkerThreads;
    }
    void ensureChapterLaysOutOnceAndThenHits()
    {
        QFETCH(ChapterPageStore::Execution, execution);
        auto store = makeStore(book({2, 3}), execution);
        // Reading the pages does not start a layout; the exact log comparison at the end would
        // show an extra line if it did.
        QVERIFY(store->pagesForChapter(1).isEmpty());

        const ChapterPages first = QCoro::waitFor(store->ensureChapter(1));
        QCOMPARE(first.size(), 3);
        QCOMPARE(first[2].pageIndex, 2);
        QCOMPARE(first[2].chapterIndex, 1);
        const ChapterPages again = QCoro::waitFor(store->ensureChapter(1));
        QCOMPARE(again.constData(), first.constData()); // the cached list itself
        QCOMPARE(store->pagesForChapter(1).constData(), first.constData());
        // Counts laid-out chapters alone: chapter 0 would add 2 pages but was never requested.
        QCOMPARE(store->totalLoadedPageCount(), 3);
        QCOMPARE(layoutLogs(),
                 (QStringList {QStringLiteral("ensure_page chapter=1 miss paginate_start"),
                               QStringLiteral("ensure_page chapter=1 ready pages=3"),
                               QStringLiteral("ensure_page chapter=1 hit pages=3")}));
    }

    void unknownChaptersGiveNoPages()
    {
        // Indexes -1 and 2 lie outside the book, while 1 is inside it but has no parsed form. All
        // three must give an empty list without caching or logging anything.
        auto store = makeStore(book({2, -1}));
        QVERIFY(QCoro::waitFor(store->ensureChapter(-1)).isEmpty());
        QVERIFY(QCoro::waitFor(store->ensureChapter(2)).isEmpty());
        QVERIFY(QCoro::waitFor(store->ensureChapter(1)).isEmpty());
        QVERIFY(!store->isChapterCached(1));
        QCOMPARE(store->totalLoadedPageCount(), 0);
        QVERIFY(layoutLogs().isEmpty());
    }

    void overlappingRequestsLayOutOnce()
    {
        auto store = makeStore(book({40}), ChapterPageStore::Execution::WorkerThreads);
        // QCoro tasks start running when they are called, so both requests are made before either
        // is waited for.
        auto first = store->ensureChapter(0);
        auto second = store->ensureChapter(0);
        const ChapterPages a = QCoro::waitFor(std::move(first));
        const ChapterPages b = QCoro::waitFor(std::move(second));
        QCOMPARE(a.size(), 40);
        // Equal data pointers mean both callers share one list; two separate layouts with equal
        // content would fail here.
        QCOMPARE(b.constData(), a.constData());
        QCOMPARE(missesIn(layoutLogs()), QStringList {QStringLiteral("0")});
    }

    void preloadAround_data()
    {
        QTest::addColumn<QList<int>>("pagesPerChapter");
        QTest::addColumn<int>("centre");
        QTest::addColumn<int>("budget");
        QTest::addColumn<QList<int>>("alreadyLaidOut");
        QTest::addColumn<QStringList>("expectedLogs");

        const auto start = [](int centre, int budget) {
            return QStringLiteral("preload_start chapter=%1 targetPages=%2")
                .arg(centre)
                .arg(budget);
        };
        // The pair of lines that one fresh layout writes. On the UI thread a chapter is finished
        // before the next begins, so the pairs do not interleave.
        const auto laid = [](int chapter, int pages) {
            return QStringList {
                QStringLiteral("ensure_page chapter=%1 miss paginate_start").arg(chapter),
                QStringLiteral("ensure_page chapter=%1 ready pages=%2").arg(chapter).arg(pages)};
        };
        const QString noMore = QStringLiteral("preload_stop reason=no_more_chapters");
        // Names the chapter whose pages reached the budget. With 5 pages per chapter and a budget
        // of 30 that is the sixth one laid out, chapter 1, so chapter 0 is left alone.
        const auto maxReached = [](int chapter) {
            return QStringLiteral("preload_stop reason=max_pages_reached chapter=%1").arg(chapter);
        };

        // Rings around 5 in a book of 8: 6, 4, 7, 3, then 2, 1, 0.
        QTest::newRow("stops when the budget is used up")
            << QList<int>(8, 5) << 5 << 30 << QList<int> {}
            << (QStringList {start(5, 30)} + laid(6, 5) + laid(4, 5) + laid(7, 5) + laid(3, 5)
                + laid(2, 5) + laid(1, 5) + QStringList {maxReached(1)});
        // Chapter 1 brings the count to 1, still under 3. Chapter 2 is then laid out in full and
        // takes it to 10, so chapter 3 is not started.
        QTest::newRow("the chapter crossing the budget is the last")
            << QList<int> {1, 1, 9, 1} << 0 << 3 << QList<int> {}
            << (QStringList {start(0, 3)} + laid(1, 1) + laid(2, 9) + QStringList {maxReached(2)});
        // The next chapter comes before the previous one at the same distance, and the centre
        // itself is not laid out. 3 + 1 pages stay far below 100, so the chapters run out first.
        QTest::newRow("runs out of chapters")
            << QList<int> {1, 2, 3} << 1 << 100 << QList<int> {}
            << (QStringList {start(1, 100)} + laid(2, 3) + laid(0, 1) + QStringList {noMore});
        // Around 2 the order is 3, 1, 4, 0. Chapter 3 is cached and 1 has no parsed form, so
        // neither writes a line, not even a hit, and 4 and 0 remain.
        QTest::newRow("cached and unparsed chapters are skipped or count nothing")
            << QList<int> {1, -1, 2, 4, 1} << 2 << 100 << QList<int> {3}
            << (QStringList {start(2, 100)} + laid(4, 1) + laid(0, 1) + QStringList {noMore});
        // Not even the start line is written.
        QTest::newRow("no budget: nothing at all")
            << QList<int> {1, 2, 3} << 1 << 0 << QList<int> {} << QStringList {};
    }
    void preloadAround()
    {
        QFETCH(QList<int>, pagesPerChapter);
        QFETCH(int, centre);
        QFETCH(int, budget);
        QFETCH(QList<int>, alreadyLaidOut);
        QFETCH(QStringList, expectedLogs);
        auto store = makeStore(book(pagesPerChapter));
        for (const int index : alreadyLaidOut)
            QCoro::waitFor(store->ensureChapter(index));
        // Drops the lines from the chapters laid out beforehand, leaving those of the preload
        // itself.
        Logger::resetForTests();
        QCoro::waitFor(store->preloadAround(centre, budget));
        QCOMPARE(layoutLogs(), expectedLogs);
    }

    void paginationErrorsReachTheCaller()
    {
        // A table cannot be laid out on a page narrower than one column.
        NormalizedChapter chapter;
        chapter.blocks = {table({{QStringLiteral("a")}}, false)};
        // The second request must arrive while the first is still in flight.
        // A worker can finish before the first request even suspends, so try
        // again with a fresh store until the two overlap.
        std::unique_ptr<ChapterPageStore> store;
        // Holds the first request once it is known to be suspended. It belongs to the store
        // declared above, which must therefore stay alive until the request has ended.
        std::optional<QCoro::Task<ChapterPages>> pending;
        for (int attempt = 0; attempt < 50 && !pending; ++attempt) {
            // Clears the misses of earlier attempts, since the count at the end covers the last
            // store alone.
            Logger::resetForTests();
            store = std::make_unique<ChapterPageStore>(
                QList<std::optional<NormalizedChapter>> {chapter}, 10, 2, 100, 60, engine(),
                ChapterPageStore::Execution::WorkerThreads);
            auto first = store->ensureChapter(0);
            // A request that is already finished cannot overlap with another, but it must still
            // have failed with the right exception. Its store is replaced on the next attempt.
            if (first.isReady())
                QVERIFY(QCoro::waitFor(failsWithInvalidArgument(std::move(first))));
            else
                pending.emplace(std::move(first));
        }
        if (!pending)
            QSKIP("The worker always finished before the first request suspended");
        auto failing = std::move(*pending);
        // Joins the layout in flight. When that fails, the request that started it gets the
        // exception, while this one ends with an empty list.
        auto waiting = store->ensureChapter(0);
        QVERIFY(QCoro::waitFor(failsWithInvalidArgument(std::move(failing))));
        QVERIFY(QCoro::waitFor(std::move(waiting)).isEmpty());
        QVERIFY(!store->isChapterCached(0));
        // Nothing is left in flight: a later request tries again.
        QVERIFY(QCoro::waitFor(failsWithInvalidArgument(store->ensureChapter(0))));
        // One miss from the failed request and one from the retry; the waiting request started no
        // layout of its own.
        QCOMPARE(missesIn(layoutLogs()), (QStringList {QStringLiteral("0"), QStringLiteral("0")}));
    }

    void ensureAllChaptersMatchesOneByOne()
    {
        const QList<int> pages {3, 1, -1, 7, 2, 5};
        auto parallel = makeStore(book(pages), ChapterPageStore::Execution::WorkerThreads);
        // Chapter 3 is cached beforehand and its lines are then cleared, so it must not appear
        // among the misses. Its 7 pages still count in the total: 3 + 1 + 7 + 2 + 5 = 18.
        QCoro::waitFor(parallel->ensureChapter(3));
        Logger::resetForTests();
        QCOMPARE(QCoro::waitFor(parallel->ensureAllChapters()), 18);
        // Cached in index order, whatever finished first.
        QCOMPARE(missesIn(layoutLogs()),
                 (QStringList {QStringLiteral("0"), QStringLiteral("1"), QStringLiteral("4"),
                               QStringLiteral("5")}));
        // Picks out the lines written when a chapter's pages are stored. Chapter 0 has to come
        // first and 5 last, although the workers may finish in another order.
        QStringList ready;
        for (const QString &line : layoutLogs()) {
            if (line.contains(QLatin1String(" ready ")))
                ready.append(line);
        }
        QCOMPARE(ready.first(), QStringLiteral("ensure_page chapter=0 ready pages=3"));
        QCOMPARE(ready.last(), QStringLiteral("ensure_page chapter=5 ready pages=5"));

        // Lays the same book out on the UI thread as the reference. Chapter 2 has no parsed form,
        // so both sides give an empty list for it.
        auto sequential = makeStore(book(pages));
        for (int i = 0; i < pages.size(); ++i) {
            const ChapterPages one = QCoro::waitFor(sequential->ensureChapter(i));
            const ChapterPages all = parallel->pagesForChapter(i);
            QCOMPARE(all.size(), one.size());
            for (int p = 0; p < one.size(); ++p) {
                QCOMPARE(all[p].startOffset, one[p].startOffset);
                QCOMPARE(all[p].endOffset, one[p].endOffset);
            }
        }
    }

    // A big book opens on one chapter while the rest are still being read:
    // a request for one of those, a preload through them and a whole-book
    // layout all wait for it to come in, then lay it out.
    void pendingChaptersAreWaitedFor()
    {
        QList<std::optional<NormalizedChapter>> chapters = book({2, 3, 4});
        const std::optional<NormalizedChapter> second = chapters.at(1);
        const std::optional<NormalizedChapter> third = chapters.at(2);
        // The parsed chapters are kept aside and their places emptied, to be handed in later as if
        // they had just been read.
        chapters[1].reset();
        chapters[2].reset();
        auto store = makeStore(chapters, ChapterPageStore::Execution::WorkerThreads);
        // Marks the two empty places as still to come. Without this they would count as chapters
        // with no parsed form, and a request would return no pages at once.
        store->setPendingChapters({1, 2});
        QVERIFY(store->isChapterPending(1));

        // Stays empty until the request completes, which tells "still waiting" apart from
        // "finished with no pages".
        std::optional<ChapterPages> next;
        // The coroutine reaches its captures through the lambda object, so the lambda must be a
        // named local that outlives the task; a temporary would leave it dangling.
        auto request = [&]() -> QCoro::Task<> {
            next = co_await store->ensureChapter(1);
        };
        QCoro::Task<> requested = request();
        std::optional<int> total;
        auto whole = [&]() -> QCoro::Task<> {
            total = co_await store->ensureAllChapters();
        };
        QCoro::Task<> wholeBook = whole();
        // Runs the event loop for a while, so that a request which failed to wait would have had
        // time to finish.
        QTest::qWait(50);
        QVERIFY(!next);
        QVERIFY(!total);
        QVERIFY(!store->isChapterCached(1));

        store->provideChapter(1, second);
        QTRY_VERIFY(next.has_value());
        QCOMPARE(next->size(), 3);
        // Chapter 2 is still out, so the whole-book layout must go on waiting although chapter 1
        // is done.
        QVERIFY(!total);
        store->provideChapter(2, third);
        QTRY_VERIFY(total.has_value());
        // Chapter 0, which was there from the start, is included in the total.
        QCOMPARE(*total, 2 + 3 + 4);
        QVERIFY(!store->isChapterPending(2));
    }

    // A chapter that turns out to have no parsed form gives no pages once
    // it is in; dropping the store ends a request still waiting.
    void pendingChapterWithoutContentAndDroppedStore()
    {
        auto store = makeStore(book({2, -1, -1}), ChapterPageStore::Execution::WorkerThreads);
        store->setPendingChapters({1, 2});
        std::optional<ChapterPages> empty;
        auto request = [&]() -> QCoro::Task<> {
            empty = co_await store->ensureChapter(1);
        };
        QCoro::Task<> requested = request();
        // Providing no content ends the wait as well: the request completes with an empty list.
        store->provideChapter(1, std::nullopt);
        QTRY_VERIFY(empty.has_value());
        QVERIFY(empty->isEmpty());

        bool ended = false;
        auto waiting = [&]() -> QCoro::Task<> {
            co_await store->ensureChapter(2);
            // Set whatever pages come back, but not if the await throws, so it shows that the
            // request returned normally.
            ended = true;
        };
        QCoro::Task<> waited = waiting();
        QTest::qWait(20);
        QVERIFY(!ended);
        // Destroys the store while the request is suspended inside it. The request has to complete
        // all the same, or its caller would hang for good.
        store.reset();
        QTRY_VERIFY(ended);
    }

    void wideScriptText_data()
    {
        QTest::addColumn<BlockList>("blocks");
        QTest::addColumn<bool>("wide");
        // Has accents, guillemets, a dash and a multiplication sign, so being outside ASCII is not
        // enough to count as wide.
        const QString latin = QStringLiteral("Call me Ishmael, ça va «bien» — 1 × 2");
        QTest::newRow("latin") << BlockList {heading(latin), para(latin)} << false;
        // Neither a non-Latin script nor full-width punctuation on its own counts as wide-script
        // text.
        QTest::newRow("devanagari and full-width punctuation")
            << BlockList {para(QStringLiteral("कमल का फूल।")), para(QStringLiteral("（，。）"))}
            << false;
        QTest::newRow("no text") << BlockList {image(), divider()} << false;
        // The first paragraph is plain Latin, so the search has to go on past the first block.
        QTest::newRow("han in a later paragraph")
            << BlockList {para(latin), para(QStringLiteral("第一回 宴桃园豪杰三结义"))} << true;
        QTest::newRow("kana") << BlockList {para(QStringLiteral("ひらがな カタカナ"))} << true;
        QTest::newRow("hangul") << BlockList {para(QStringLiteral("한국어"))} << true;
        // This character takes two UTF-16 units, so a check of single units against the basic
        // plane's Han range would miss it.
        QTest::newRow("han outside the basic plane")
            << BlockList {para(QStringLiteral("a 𠀀 b"))} << true;
        // In this row and the next two the character sits inside a nested block, so the search has
        // to descend into items, children and cells.
        QTest::newRow("han in a list item")
            << BlockList {list({latin, QStringLiteral("三")})} << true;
        QTest::newRow("han in a quote") << BlockList {quote({QStringLiteral("义")})} << true;
        QTest::newRow("han in a table cell")
            << BlockList {table({{latin, QStringLiteral("国")}}, false)} << true;
    }
    void wideScriptText()
    {
        QFETCH(BlockList, blocks);
        QFETCH(bool, wide);
        QCOMPARE(ChapterPageStore::hasWideScriptText(blocks), wide);
    }

    // Every thread that measures CJK text holds its own copy of the font's
    // tables: however many chapters wait, only a few threads lay them out,
    // and the pages are the same as laid out one by one.
    void wideScriptChaptersUseFewThreads()
    {
        // Declared before the engine and the store that use it, so it is destroyed after them.
        const ThreadNotingMeasurer noting;
        const PageLayoutEngine notingEngine(noting);
        QList<std::optional<NormalizedChapter>> chapters;
        for (int i = 0; i < 24; ++i) {
            NormalizedChapter chapter;
            // The heading holds a Han character, which makes each of the 24 chapters count as
            // wide-script text although the paragraphs are Latin.
            chapter.blocks = {heading(QStringLiteral("第%1章").arg(i + 1))};
            // One to four paragraphs, repeating every four chapters, so the layouts differ in
            // length and need not finish in the order they started.
            for (int p = 0; p <= i % 4; ++p)
                chapter.blocks.append(para(words(10)));
            chapters.append(chapter);
        }
        ChapterPageStore parallel(chapters, 10, 2, 100, 101, notingEngine,
                                  ChapterPageStore::Execution::WorkerThreads);
        const int total = QCoro::waitFor(parallel.ensureAllChapters());
        const QSet<QThread *> threads = noting.threads();
        // Counts the distinct threads that measured during the whole run, not how many were busy
        // at one moment.
        QVERIFY2(threads.size() <= ChapterPageStore::kWideScriptLayoutThreads,
                 qPrintable(QString::number(threads.size())));
        // The layout must also stay off the thread that waits for it.
        QVERIFY(!threads.contains(QThread::currentThread()));

        // The reference run uses the measurer without the sleep; the metrics are the same, so the
        // pages must match.
        ChapterPageStore sequential(chapters, 10, 2, 100, 101, engine(),
                                    ChapterPageStore::Execution::UiThread);
        QCOMPARE(QCoro::waitFor(sequential.ensureAllChapters()), total);
        for (int i = 0; i < chapters.size(); ++i) {
            const ChapterPages all = parallel.pagesForChapter(i);
            const ChapterPages one = sequential.pagesForChapter(i);
            QCOMPARE(all.size(), one.size());
            for (int p = 0; p < one.size(); ++p) {
                QCOMPARE(all[p].startOffset, one[p].startOffset);
                QCOMPARE(all[p].endOffset, one[p].endOffset);
            }
        }
    }

    // The reading screen drops its store on every layout change, possibly
    // in the middle of a preload.
    void droppingTheStoreStopsAPreload()
    {
        // The other five chapters have 150 pages together, far below the budget of 1000, so a
        // preload left alone would run until no chapters remain.
        auto store = makeStore(book(QList<int>(6, 30)), ChapterPageStore::Execution::WorkerThreads);
        auto preload = store->preloadAround(0, 1000);
        store.reset();
        QCoro::waitFor(std::move(preload));
        // The first layout may already have begun when the store goes, so one miss is allowed. A
        // second would mean that the preload carried on without its store.
        QVERIFY(missesIn(layoutLogs()).size() <= 1);
        QVERIFY(!layoutLogs().contains(QStringLiteral("preload_stop reason=no_more_chapters")));
    }
};

// Provides a QCoreApplication, and with it the event loop the coroutines need, without a GUI. The
// moc file is included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestChapterPageStore)
#include "tst_chapter_page_store.moc"
