/*
 * Drives a paged window over the chapters of a book with a text measurer whose line breaks follow
 * from arithmetic, so the tests can reason about pages without real fonts. A window gets its
 * layout engine and chapters first; a viewport size then starts a rebuild, and the tests wait for
 * that to settle before they read pages, indexes or the layout signature. From there they load,
 * preload or jump to chapters and check that the current place survives and that the chapters stay
 * in order. One test uses a second engine that can be held shut, so that changes arrive while a
 * rebuild is still running.
 */
#include "epub_v3/layout/page_layout_engine.h"
#include "screens/readers/v3/epub_page_window.h"
#include "support/await_task.h"
#include "support/test_wait.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <cmath>
#include <condition_variable>
#include <mutex>

namespace {

// Ten pixels per character, hard breaks at the width: pages that tests can
// count on.
class FixedMeasurer final : public TextMeasurer
{
public:
    // Cuts the text every maxWidth / 10 characters without regard to words. At a width of 300 a
    // line takes 30 characters, so 190 characters give seven lines, the last from 180 to 190.
    TextMeasurement measure(const QString &text, double maxWidth, double fontSize,
                            double lineHeight) const override
    {
        TextMeasurement result;
        // At least one character per line: a width under 10 would otherwise give a step of zero
        // and the loop below would never end.
        const int perLine = std::max(1, int(maxWidth / 10));
        const int length = int(text.size());
        for (int start = 0; start < length; start += perLine)
            result.lines.append({start, std::min(length, start + perLine), fontSize * lineHeight});
        // Empty text still takes one line of height, with an empty range.
        if (result.lines.isEmpty())
            result.lines.append({0, 0, fontSize * lineHeight});
        // Equals the sum of the line heights above: seven lines at size 17 and spacing 1.75 are 7
        // × 29.75 = 208.25.
        result.height = result.lines.size() * fontSize * lineHeight;
        return result;
    }
};

const FixedMeasurer &measurer()
{
    static const FixedMeasurer instance;
    return instance;
}

const PageLayoutEngine &engine()
{
    // Calls measurer() while it is being built, so the measurer is complete before the engine and,
    // as statics go in reverse order, is destroyed after it.
    static const PageLayoutEngine instance(measurer());
    return instance;
}

// The same pages, but while closed every layout waits on its thread until the
// test opens it again: a test that acts during a rebuild keeps the rebuild
// running for as long as it needs, however quick the machine is.
class HeldMeasurer final : public TextMeasurer
{
public:
    TextMeasurement measure(const QString &text, double maxWidth, double fontSize,
                            double lineHeight) const override
    {
        {
            std::unique_lock<std::mutex> lock(m_mutex);
            // The condition is tested before the first wait and after each wake-up, so an open
            // measurer does not wait at all and a spurious wake-up does not let a layout through.
            m_changed.wait(lock, [this] { return m_open; });
        }
        // Measured after the lock is gone, so several workers can measure at once. Handing on to
        // the fixed measurer is what makes the pages the same as those of engine().
        return measurer().measure(text, maxWidth, fontSize, lineHeight);
    }

    void close()
    {
        // Nobody is notified, since closing releases no waiting thread. A measurement already past
        // its wait runs to its end.
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_open = false;
    }
    void open()
    {
        {
            const std::lock_guard<std::mutex> lock(m_mutex);
            m_open = true;
        }
        // Wakes every waiting worker, not just one, and does so after the lock is released, so
        // that they need not block on it again at once.
        m_changed.notify_all();
    }

private:
    // Mutable, as is the condition, because measure() is const and still has to lock and wait.
    mutable std::mutex m_mutex;
    mutable std::condition_variable m_changed;
    bool m_open = true;
};

// Lives as long as the program: layouts left on worker threads when a test
// ends still use it.
HeldMeasurer &heldMeasurer()
{
    static HeldMeasurer instance;
    return instance;
}

const PageLayoutEngine &heldEngine()
{
    static const PageLayoutEngine instance(heldMeasurer());
    return instance;
}

// A chapter of `paragraphs` paragraphs of 190 characters each.
NormalizedChapter chapter(int paragraphs)
{
    NormalizedChapter result;
    for (int i = 0; i < paragraphs; ++i) {
        // Each word with its space is six characters, so the loop stops at 192 and the cut to 190
        // ends in "word" with no space for trimmed() to take away. The remainder by 10 keeps the
        // number to one digit, which keeps every paragraph at the same length.
        auto paragraph = std::make_shared<TextParagraph>();
        QString text;
        while (text.size() < 190)
            text += QStringLiteral("word%1 ").arg(i % 10);
        TextRun run;
        run.text = text.left(190).trimmed();
        paragraph->runs = {run};
        result.blocks.append(paragraph);
    }
    return result;
}

LayoutPage page(int chapterIndex, int pageIndex, int start, int end)
{
    // Sets just the place of the page, its chapter, number and character range; the page has no
    // items, which the lookups tested here do without.
    LayoutPage p;
    p.chapterIndex = chapterIndex;
    p.pageIndex = pageIndex;
    p.startOffset = start;
    p.endOffset = end;
    return p;
}

} // namespace

// Qt Test runs the private slots in the order they are declared, and a slot whose name ends in
// _data supplies the rows for the one without the ending. The helpers above the slots are plain
// static functions and are not run as tests. Each test that needs a window builds its own, so no
// pages carry over between tests.
class TestEpubPageWindow : public QObject
{
    Q_OBJECT

private:
    // Paginates on the test's thread unless told otherwise.
    static std::unique_ptr<EpubPageWindow> window(const QList<int> &paragraphsPerChapter,
                                                  ChapterPageStore::Execution execution
                                                  = ChapterPageStore::Execution::UiThread,
                                                  const PageLayoutEngine &layoutEngine = engine())
    {
        auto result = std::make_unique<EpubPageWindow>();
        result->setLayoutEngine(&layoutEngine, execution);
        // A negative count becomes an empty entry, a chapter with no content that keeps its place
        // in the numbering: {5, -1, 5} gives chapters 0 and 2 and nothing at 1.
        QList<std::optional<NormalizedChapter>> chapters;
        for (int count : paragraphsPerChapter)
            chapters.append(count < 0 ? std::nullopt : std::optional<NormalizedChapter>(chapter(count)));
        result->setChapters(chapters);
        return result;
    }

    static bool settle(EpubPageWindow &w)
    {
        // Both conditions are needed at the first layout, because a window that has not yet begun
        // to rebuild is not rebuilding either. After a later change the old signature is already
        // there, so a test must first wait for rebuildCount() to rise.
        return QTest::qWaitFor([&w] { return !w.isRebuilding() && w.layoutSignature().has_value(); }, TestWait::kLimitMs);
    }

private slots:
    void signature()
    {
        QCOMPARE(EpubPageWindow::buildLayoutSignature(QSizeF(620, 900), 17, 1.75),
                 QStringLiteral("620.0|900.0|17.0|1.75"));
        // Sizes and the font size are rounded to one decimal and the line height to two: 700.06
        // becomes 700.1, 18.25 becomes 18.3 and 1.2 is padded to 1.20.
        QCOMPARE(EpubPageWindow::buildLayoutSignature(QSizeF(333.33, 700.06), 18.25, 1.2),
                 QStringLiteral("333.3|700.1|18.3|1.20"));
    }

    void bestPageForPosition_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("expected");
        QTest::newRow("start") << 0 << 0;
        QTest::newRow("shared boundary is the later page's start") << 100 << 1;
        QTest::newRow("end of the last page") << 300 << 2;
        QTest::newRow("inside second") << 150 << 1;
        QTest::newRow("gap goes to the next page") << 205 << 2;
        QTest::newRow("beyond the text") << 1 << 0;
        QTest::newRow("last page marker") << EpubPageWindow::kLastPageOffset << 2;
    }

    void bestPageForPosition()
    {
        QFETCH(int, offset);
        QFETCH(int, expected);
        // Pages 0 and 1 share the boundary at 100, while 200 to 210 belongs to no page. Offset 205
        // therefore has to pick a side, and goes forward to page 2.
        const QList<LayoutPage> pages{page(0, 0, 0, 100), page(0, 1, 100, 200), page(0, 2, 210, 300)};
        QCOMPARE(EpubPageWindow::findBestPageIndexForPosition(pages, offset), expected);
        // With no pages the answer is still 0, which is not a usable index, so a caller has to
        // check for an empty list itself.
        QCOMPARE(EpubPageWindow::findBestPageIndexForPosition({}, offset), 0);
    }

    // A page without text (a picture) holds the place it starts at.
    void pictureOnlyPageKeepsItsPlace()
    {
        // Pages 1 and 2 both start at 100, and the earlier of them wins, or the picture could not
        // be returned to. Offset 150 lies inside page 2 alone.
        const QList<LayoutPage> pages{page(0, 0, 0, 100), page(0, 1, 100, 100), page(0, 2, 100, 200)};
        QCOMPARE(EpubPageWindow::findBestPageIndexForPosition(pages, 100), 1);
        QCOMPARE(EpubPageWindow::findBestPageIndexForPosition(pages, 150), 2);
    }

    void globalIndexes()
    {
        // The global index is the position in the joined list, which here begins at chapter 2: the
        // first page of chapter 3 comes after two pages and so has index 2. A chapter that is not
        // in the list gives -1.
        const QList<LayoutPage> pages{page(2, 0, 0, 10), page(2, 1, 10, 20), page(3, 0, 0, 5)};
        QCOMPARE(EpubPageWindow::globalPageIndexFor(3, 0, pages), 2);
        QCOMPARE(EpubPageWindow::globalPageIndexFor(2, 1, pages), 1);
        QCOMPARE(EpubPageWindow::globalPageIndexFor(4, 0, pages), -1);
    }

    void rebuildShowsTheTargetChapterOnly()
    {
        auto w = window({12, 12, 12});
        // Set before the viewport size, which is what starts the first rebuild and makes it ask
        // for the place. The chapter has 12 × 190 = 2280 characters, so offset 500 lies well
        // inside it.
        w->setInitialPositionResolver([] { return ChapterPosition{1, 500}; });
        w->handleViewportChanged(QSizeF(300, 300));
        QVERIFY(settle(*w));
        QCOMPARE(w->loadedChapterIndexes(), QList<int>{1});
        QVERIFY(w->pages().size() > 3);
        for (const LayoutPage &p : w->pages())
            QCOMPARE(p.chapterIndex, 1);
        const LayoutPage &current = w->pages().at(w->currentPageIndex());
        QVERIFY(current.startOffset <= 500 && 500 <= current.endOffset);
        // The place stays where it was, not moved back to the page's start.
        QCOMPARE(w->currentCharOffset(), 500);
        QCOMPARE(*w->layoutSignature(), QStringLiteral("300.0|300.0|17.0|1.75"));
    }

    void onePixelJitterDoesNothingTwoRepaginate()
    {
        auto w = window({30});
        w->setInitialPositionResolver([] { return ChapterPosition{0, 3000}; });
        w->handleViewportChanged(QSizeF(300, 300));
        QVERIFY(settle(*w));
        const int rebuilds = w->rebuildCount();
        const int offset = w->currentCharOffset();
        w->handleViewportChanged(QSizeF(301, 299));
        // A rebuild might be scheduled rather than started at once; without this pause the count
        // would be compared before an unwanted rebuild could show up.
        QTest::qWait(20);
        QCOMPARE(w->rebuildCount(), rebuilds);
        w->handleViewportChanged(QSizeF(402, 300));
        // Awaited by count before settle(), which would otherwise be content with the signature
        // left by the first layout.
        QTRY_COMPARE(w->rebuildCount(), rebuilds + 1);
        QVERIFY(settle(*w));
        // Same text, different page number.
        const LayoutPage &current = w->pages().at(w->currentPageIndex());
        QVERIFY(current.startOffset <= offset && offset <= current.endOffset);
    }

    void changeDuringRebuildRebuildsAgain()
    {
        // Each layout is held on its worker until the change has been made.
        HeldMeasurer &held = heldMeasurer();
        // A failing check returns from the test early. The measurer is shared for the whole
        // program, so it has to be opened on that way out too, or its waiting workers would stay
        // blocked.
        const auto openAtTheEnd = qScopeGuard([&held] { held.open(); });
        held.close();
        // Layout must run on worker threads here: on the test's own thread the closed measurer
        // would block the very thread that is to open it.
        auto w = window({40, 40}, ChapterPageStore::Execution::WorkerThreads, heldEngine());
        w->handleViewportChanged(QSizeF(300, 300));
        QTRY_VERIFY(w->isRebuilding());
        // A new font while the first layout runs must not be dropped.
        w->setTypeSettings(22, 1.75);
        w->scheduleViewportRebuild();
        QVERIFY(w->isRebuilding());
        held.open();
        // Waits for the signature with size 22, since the layout already running was started for
        // size 17 and its end alone would prove nothing.
        QTRY_COMPARE_WITH_TIMEOUT(w->layoutSignature().value_or(QString()),
                                  QStringLiteral("300.0|300.0|22.0|1.75"), TestWait::kLimitMs);
        QTRY_VERIFY(!w->isRebuilding());
        // Two rebuilds: the one that was held and a single one that catches up with the new font.
        QCOMPARE(w->rebuildCount(), 2);
        QCOMPARE(w->pageStore()->fontSize(), 22.0);

        // A mode switch during a rebuild is caught up the same way.
        held.close();
        w->handleViewportChanged(QSizeF(280, 300));
        QTRY_VERIFY(w->isRebuilding());
        w->setReaderMode(QStringLiteral("scrolled"));
        w->scheduleViewportRebuild();
        QVERIFY(w->isRebuilding());
        held.open();
        // The total goes from 2 to 4: one rebuild for the width of 280 and one for the mode
        // switched while that was held.
        QTRY_COMPARE_WITH_TIMEOUT(w->rebuildCount(), 4, TestWait::kLimitMs);
        QTRY_VERIFY(!w->isRebuilding());
    }

    void adjacentChaptersJoinTheWindow()
    {
        auto w = window({20, 20, 20});
        w->setInitialPositionResolver([] { return ChapterPosition{1, 0}; });
        w->handleViewportChanged(QSizeF(300, 300));
        QVERIFY(settle(*w));
        const int chapterPages = int(w->pages().size());
        QVERIFY(chapterPages >= 4);

        // Near the end: the next chapter is appended, the current page keeps its index.
        const int nearEnd = chapterPages - 2;
        // The window is told the current page first, as the load must keep the reader there. With
        // a chapter of eight pages this would be index 6.
        w->setCurrentPosition(nearEnd, 1, w->pages().at(nearEnd).startOffset);
        // Created before the first load so that it counts the signals of both loads checked below.
        QSignalSpy sync(w.get(), &EpubPageWindow::viewportSyncRequested);
        awaitTask(w->maybeLoadAdjacentChapterForIndex(nearEnd));
        QCOMPARE(w->loadedChapterIndexes(), (QList<int>{1, 2}));
        QCOMPARE(w->currentPageIndex(), nearEnd);
        QCOMPARE(w->pages().at(chapterPages).chapterIndex, 2);

        // At the start: the previous chapter is prepended, the index shifts by its pages.
        w->setCurrentPosition(0, 1, 0);
        awaitTask(w->maybeLoadAdjacentChapterForIndex(0));
        QCOMPARE(w->loadedChapterIndexes(), (QList<int>{0, 1, 2}));
        const int previousPages = int(w->pageStore()->pagesForChapter(0).size());
        // The reader stood at index 0. With the pages of chapter 0 put in front, the same page is
        // now found at an index equal to their number.
        QCOMPARE(w->currentPageIndex(), previousPages);
        QCOMPARE(w->pages().at(w->currentPageIndex()).chapterIndex, 1);
        QCOMPARE(w->pages().at(w->currentPageIndex()).pageIndex, 0);
        QVERIFY(sync.count() >= 2);
        QCOMPARE(w->findGlobalPageIndexForCharOffset(1, 0), previousPages);
        QCOMPARE(w->findGlobalPageIndexForCharOffset(5, 0), -1);
    }

    void activatingAMissingChapter()
    {
        auto w = window({5, -1, 5});
        w->handleViewportChanged(QSizeF(300, 300));
        QVERIFY(settle(*w));
        // The missing chapter gives no page, hence -1, yet it still becomes the current chapter,
        // with page index and offset back at 0.
        QCOMPARE(awaitTask(w->ensureChapterLoaded(1, true)), -1);
        QCOMPARE(w->currentPageIndex(), 0);
        QCOMPARE(w->currentCharOffset(), 0);
        QCOMPARE(w->currentChapterIndex(), 1);
    }

    void preloadStaysWithinTheBudget()
    {
        auto w = window({30, 30, 30, 30, 30, 30, 30, 30});
        w->setInitialPositionResolver([] { return ChapterPosition{4, 0}; });
        w->handleViewportChanged(QSizeF(300, 300));
        QVERIFY(settle(*w));
        const int first = int(w->pages().size());
        QTRY_VERIFY_WITH_TIMEOUT(w->loadedChapterIndexes().size() > 1, TestWait::kLimitMs);
        QTest::qWait(50);
        const int total = w->pageStore()->totalLoadedPageCount();
        // The budget can be overrun by the last chapter loaded. The chapters are equally long, so
        // that is at most the page count of one: with a budget of 100 and 24 pages each, going
        // from 96 to 120 is allowed.
        QVERIFY2(total <= EpubPageWindow::kPageBudget + first, qPrintable(QString::number(total)));
        // Every chapter in the store is also in the window; pages held by one and not the other
        // would make these counts differ.
        QCOMPARE(int(w->pages().size()), total);
        // Ring order: the later neighbour first.
        QVERIFY(w->loadedChapterIndexes().contains(5));
        // The current page is still the same page.
        QCOMPARE(w->pages().at(w->currentPageIndex()).chapterIndex, 4);
        QCOMPARE(w->pages().at(w->currentPageIndex()).pageIndex, 0);

        // Once the store holds 100 pages nothing more is preloaded.
        if (total >= EpubPageWindow::kPageBudget) {
            const QList<int> before = w->loadedChapterIndexes();
            awaitTask(w->preloadAroundChapter(4));
            QCOMPARE(w->loadedChapterIndexes(), before);
        }
    }

    void unbrokenRun_data()
    {
        QTest::addColumn<QList<int>>("indexes");
        QTest::addColumn<int>("anchor");
        QTest::addColumn<QList<int>>("expected");
        // The run grows from the anchor in both directions until a number is missing: from 3 down
        // to 2, as 1 is absent, and up to 4, as 5 is absent.
        QTest::newRow("gaps on both sides") << QList<int>{0, 2, 3, 4, 6} << 3 << QList<int>{2, 3, 4};
        QTest::newRow("at the first") << QList<int>{0, 1, 5} << 0 << QList<int>{0, 1};
        QTest::newRow("alone at the end") << QList<int>{0, 1, 5} << 5 << QList<int>{5};
        QTest::newRow("all") << QList<int>{3, 4, 5} << 4 << QList<int>{3, 4, 5};
        QTest::newRow("anchor missing") << QList<int>{0, 1} << 2 << QList<int>{};
    }

    void unbrokenRun()
    {
        QFETCH(QList<int>, indexes);
        QFETCH(int, anchor);
        QFETCH(QList<int>, expected);
        QCOMPARE(EpubPageWindow::unbrokenRunAround(indexes, anchor), expected);
    }

    // After a jump far back (the book's start, the contents) the window must
    // not hold the chapters laid out for the old place: the page after the
    // new chapter's last would be theirs, skipping every chapter between.
    void farJumpLeavesNoGapInTheWindow()
    {
        auto w = window({30, 30, 30, 30, 30, 30, 30, 30});
        w->setInitialPositionResolver([] { return ChapterPosition{6, 0}; });
        w->handleViewportChanged(QSizeF(300, 300));
        QVERIFY(settle(*w));
        QTRY_VERIFY_WITH_TIMEOUT(w->loadedChapterIndexes().size() > 2, TestWait::kLimitMs);
        QTest::qWait(50);
        // The jump below needs a real gap. Were chapter 1 already laid out, the chapters after 0
        // might join on without a break.
        QVERIFY(!w->pageStore()->isChapterCached(1));

        // Neighbouring pages must belong to the same chapter or to the next one. A window with
        // chapter 5 straight after chapter 0 would show a step of 5 and fail.
        auto chaptersFollowOn = [&w] {
            for (int i = 1; i < w->pages().size(); ++i) {
                const int step = w->pages().at(i).chapterIndex - w->pages().at(i - 1).chapterIndex;
                if (step != 0 && step != 1)
                    return false;
            }
            return true;
        };
        QCOMPARE(awaitTask(w->ensureChapterLoaded(0, true)), 0);
        QCOMPARE(w->loadedChapterIndexes(), QList<int>{0});
        QVERIFY(chaptersFollowOn());

        // The preload around the new place and the neighbour loaded at the
        // chapter's end keep to it as well.
        awaitTask(w->preloadAroundChapter(0));
        QVERIFY(chaptersFollowOn());
        QCOMPARE(w->pages().at(w->currentPageIndex()).chapterIndex, 0);
        QCOMPARE(w->pages().at(w->currentPageIndex()).pageIndex, 0);
        QCOMPARE(w->loadedChapterIndexes().first(), 0);

        // A neighbour of a chapter outside the window does not join it.
        const QList<int> before = w->loadedChapterIndexes();
        // Two past the last chapter leaves exactly one missing between them: for a window of 0 to
        // 2 this is chapter 4, with 3 absent. The check is skipped when that chapter does not
        // exist or when the one between is already laid out.
        const int far = before.last() + 2;
        if (far < 8 && !w->pageStore()->isChapterCached(far - 1)) {
            awaitTask(w->ensureChapterLoaded(far));
            QCOMPARE(w->loadedChapterIndexes(), before);
            QVERIFY(chaptersFollowOn());
        }
    }

    void scrolledModeKeepsOneChapter()
    {
        auto w = window({10, 10, 10});
        w->setReaderMode(QStringLiteral("scrolled"));
        w->handleViewportChanged(QSizeF(300, 300));
        QVERIFY(settle(*w));
        const int pages = int(w->pages().size());
        awaitTask(w->ensureChapterLoaded(1));
        // In scrolled mode a loaded chapter is listed but its pages stay out of pages(), which
        // holds the current chapter alone. Preloading adds nothing, and activating chapter 2
        // replaces the pages, so its first page has index 0.
        QCOMPARE(int(w->pages().size()), pages);
        QCOMPARE(w->loadedChapterIndexes(), (QList<int>{0, 1}));
        awaitTask(w->preloadAroundChapter(0));
        QCOMPARE(w->loadedChapterIndexes(), (QList<int>{0, 1}));
        QCOMPARE(awaitTask(w->ensureChapterLoaded(2, true)), 0);
        for (const LayoutPage &p : w->pages())
            QCOMPARE(p.chapterIndex, 2);
    }
};

// Q_OBJECT in a .cpp file needs the moc output included at the end of that same file, under this
// name.
QTEST_MAIN(TestEpubPageWindow)
#include "tst_epub_page_window.moc"
