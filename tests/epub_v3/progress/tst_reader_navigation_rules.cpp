/*
 * Checks the rules that turn reader input and position into actions, page steps and label texts.
 * Tap zones and page steps run from data tables, one call of the rule per row; the remaining tests
 * call the rules directly with small hand-made lists. Nearly all the rules tested are plain
 * functions of their arguments, so no window or laid-out book is needed. The overscroll tracker is
 * the exception: it carries a sum and a cooldown between calls, so its test is one sequence whose
 * order matters. It is handed the time as an argument, which lets the test step past the cooldown
 * without waiting.
 */
#include "epub_v3/progress/reader_navigation_rules.h"

#include <QTest>

using namespace ReaderNavigation;

namespace {

// Sets only the two indices, both counted from 0, while labels count from 1: page(2, 2) reads
// "Page 3". Everything else keeps its default, so these pages suit only rules that look at chapter
// and page index.
LayoutPage page(int chapter, int indexInChapter)
{
    LayoutPage p;
    p.chapterIndex = chapter;
    p.pageIndex = indexInChapter;
    return p;
}

} // namespace

// Lets a test table carry TapAction in a column. The macro specialises a Qt template, so it has to
// stand outside every namespace, with the full name, ahead of the first addColumn or QFETCH of the
// type.
Q_DECLARE_METATYPE(ReaderNavigation::TapAction)

class TestReaderNavigationRules : public QObject
{
    Q_OBJECT
private slots:
    // The x values belong to the width of 1000 passed in tapZones(). Both edges, 300 and 700,
    // count as the middle zone.
    void tapZones_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<bool>("selection");
        QTest::addColumn<TapAction>("action");
        QTest::newRow("299 back") << 299.0 << false << TapAction::previousPage;
        QTest::newRow("300 bars") << 300.0 << false << TapAction::toggleChrome;
        QTest::newRow("700 bars") << 700.0 << false << TapAction::toggleChrome;
        QTest::newRow("701 forward") << 701.0 << false << TapAction::nextPage;
        // At 900 the tap would turn the page forward, but a selection takes precedence over the
        // zone.
        QTest::newRow("selection only cleared") << 900.0 << true << TapAction::clearSelection;
    }
    void tapZones()
    {
        QFETCH(double, x);
        QFETCH(bool, selection);
        QFETCH(TapAction, action);
        QCOMPARE(paginatedTapAction(x, 1000, selection), action);
        // The scrolled rule takes no position: a tap anywhere toggles the bars.
        QCOMPARE(scrolledTapAction(), TapAction::toggleChrome);
    }

    // "count" and "current" are in pages, "display" in items on screen, which are pairs in a
    // spread. Page 2 of a spread is item 2 / 2 = 1, so the next item is 2. Steps that move to no
    // item carry -1.
    void pageSteps_data()
    {
        QTest::addColumn<bool>("forward");
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("spread");
        QTest::addColumn<bool>("neighbour");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("display");
        QTest::newRow("next single") << true << 5 << 2 << false << true << int(PageStep::animateToDisplayIndex) << 3;
        QTest::newRow("next spread") << true << 6 << 2 << true << true << int(PageStep::animateToDisplayIndex) << 2;
        // Page 4 of 6 in spreads is on the last spread but not the last page.
        QTest::newRow("spread no further") << true << 6 << 4 << true << true << int(PageStep::none) << -1;
        // On the last loaded page the neighbour flag decides: with a chapter beyond the window it
        // is loaded, without one the step is none.
        QTest::newRow("window end loads") << true << 5 << 4 << false << true << int(PageStep::loadNextChapter) << -1;
        QTest::newRow("book end") << true << 5 << 4 << false << false << int(PageStep::none) << -1;
        QTest::newRow("previous single") << false << 5 << 2 << false << true << int(PageStep::animateToDisplayIndex) << 1;
        QTest::newRow("previous spread") << false << 6 << 5 << true << true << int(PageStep::animateToDisplayIndex) << 1;
        // Page 1 is the right half of item 0, so there is no earlier item; no chapter is loaded
        // either, although a neighbour exists.
        QTest::newRow("previous first spread") << false << 6 << 1 << true << true << int(PageStep::none) << -1;
        QTest::newRow("window start loads") << false << 5 << 0 << false << true << int(PageStep::loadPreviousChapterAtEnd) << -1;
        QTest::newRow("book start") << false << 5 << 0 << true << false << int(PageStep::none) << -1;
        // With no pages nothing is loaded, even with a neighbour.
        QTest::newRow("empty") << true << 0 << 0 << false << true << int(PageStep::none) << -1;
    }
    void pageSteps()
    {
        QFETCH(bool, forward);
        QFETCH(int, count);
        QFETCH(int, current);
        QFETCH(bool, spread);
        QFETCH(bool, neighbour);
        QFETCH(int, kind);
        QFETCH(int, display);
        const PageStep step = forward ? nextPageStep(count, current, spread, neighbour)
                                      : previousPageStep(count, current, spread, neighbour);
        QCOMPARE(int(step.kind), kind);
        QCOMPARE(step.displayIndex, display);
    }

    void moveToPage()
    {
        // Page 6 of seven is item 6 / 2 = 3 in spreads. An empty result means no move: the item is
        // already on screen, or the page lies outside 0 to 6.
        QCOMPARE(displayIndexToShow(7, 6, 0, true), std::optional<int>(3));
        QCOMPARE(displayIndexToShow(7, 5, 2, true), std::nullopt); // already shown
        QCOMPARE(displayIndexToShow(7, 7, 0, false), std::nullopt);
        QCOMPARE(displayIndexToShow(7, -1, 0, false), std::nullopt);
    }

    void blockLookupAndReadingLine()
    {
        const QList<BlockRange> blocks {{0, 10}, {10, 10}, {10, 25}, {25, 40}};
        QCOMPARE(blockIndexForOffset(blocks, 0), 0);
        QCOMPARE(blockIndexForOffset(blocks, 10), 2); // ends are exclusive; empty block skipped
        QCOMPARE(blockIndexForOffset(blocks, 24), 2);
        // Offsets outside the blocks go to the nearest end: 99 to the last block, and 2, before a
        // block starting at 5, to the first. Only an empty list gives -1.
        QCOMPARE(blockIndexForOffset(blocks, 99), 3);
        QCOMPARE(blockIndexForOffset({{5, 9}}, 2), 0);
        QCOMPARE(blockIndexForOffset({}, 2), -1);

        QCOMPARE(readingLine(20, 1000), 376.0);
        const QList<std::optional<double>> tops {-400.0, 100.0, std::nullopt, 500.0, 652.0};
        // Block 3 is 500 - 376 = 124 away, blocks 1 and 4 are both 276 away. The block without a
        // top is passed over but keeps its index.
        QCOMPARE(nearestBlockToReadingLine(tops, 376, 0), 3);
        QCOMPARE(nearestBlockToReadingLine({100.0, 300.0}, 200, 0), 0); // a tie keeps the earlier
        // With no known top at all, the last argument comes back as the answer.
        QCOMPARE(nearestBlockToReadingLine({std::nullopt, std::nullopt}, 200, 1), 1);
    }

    void overscrollSwitchesOncePerGesture()
    {
        OverscrollTracker tracker;
        const QDateTime now = QDateTime::currentDateTime();
        tracker.addOverscroll(100);
        QCOMPARE(tracker.check(now, false), OverscrollTracker::Switch::none);
        tracker.addOverscroll(30);
        // A check during a switch must not use up the sum: the next check, with nothing added,
        // still finds 130 and switches. That switch then clears it.
        QCOMPARE(tracker.check(now, true), OverscrollTracker::Switch::none); // switching already
        QCOMPARE(tracker.check(now, false), OverscrollTracker::Switch::next);
        QCOMPARE(tracker.sum(), 0.0);

        tracker.startCooldown(now);
        tracker.addOverscroll(-200);
        // The cooldown lasts 800 ms, its end included. The refused check at 799 ms keeps the -200,
        // whose sign then selects the previous chapter.
        QCOMPARE(tracker.check(now.addMSecs(799), false), OverscrollTracker::Switch::none);
        QCOMPARE(tracker.check(now.addMSecs(800), false), OverscrollTracker::Switch::previous);

        tracker.addOverscroll(100);
        tracker.scrolled(4); // a movement in between starts over
        tracker.addOverscroll(30);
        // Without the reset the sum would be 130, enough to switch as above. Five seconds on, the
        // cooldown is over, so only the sum of 30 holds it back.
        QCOMPARE(tracker.check(now.addSecs(5), false), OverscrollTracker::Switch::none);
        // A scroll of 0 is no movement and leaves the sum alone; the end of the scroll clears it.
        tracker.scrolled(0);
        QCOMPARE(tracker.sum(), 30.0);
        tracker.scrollEnded();
        QCOMPARE(tracker.sum(), 0.0);
    }

    void statusTexts()
    {
        // The second argument of the labels is an index into this list, so spreads pair entries 0
        // with 1 and 2 with 3, whatever the page numbers within the chapter.
        const QList<LayoutPage> pages {page(2, 2), page(2, 3), page(2, 8), page(3, 0)};
        QCOMPARE(pageStatusLabel(pages, 0, true, false), QStringLiteral("Pages 3\u20134"));
        QCOMPARE(pageStatusLabel(pages, 0, true, true), QStringLiteral("第 3-4 页"));
        // The place on the right page: the same two pages are on screen.
        QCOMPARE(pageStatusLabel(pages, 1, true, false), QStringLiteral("Pages 3\u20134"));
        // The right page starts the next chapter: both pages, each by its
        // own number, whichever of them holds the place.
        QCOMPARE(pageStatusLabel(pages, 2, true, false), QStringLiteral("Page 9 | Page 1"));
        QCOMPARE(pageStatusLabel(pages, 2, true, true), QStringLiteral("第 9 页 | 第 1 页"));
        QCOMPARE(pageStatusLabel(pages, 3, true, false), QStringLiteral("Page 9 | Page 1"));
        QCOMPARE(pageStatusLabel(pages, 1, false, false), QStringLiteral("Page 4"));
        // An index past the list still yields a label instead of failing.
        QCOMPARE(pageStatusLabel(pages, 9, false, true), QStringLiteral("第 1 页"));

        // Chapter 1 has no entry, and chapters 3 and 4 have empty titles, which makes their labels
        // fall back to the number, index plus one.
        const QList<SpineTitle> spine {{0, QStringLiteral("Cover")}, {2, QStringLiteral("Loomings")},
                                       {3, QString()}, {4, QString()}};
        // The chapter comes from the page on screen, here chapter 2, and not from the index 0
        // passed after it. That index counts when there are no pages, as in the calls with an
        // empty list below.
        QCOMPARE(chapterLabel(true, pages, 0, 0, spine, false), QStringLiteral("Loomings"));
        QCOMPARE(chapterLabel(true, pages, 3, 0, spine, false), QStringLiteral("Chapter 4"));
        QCOMPARE(chapterLabel(true, {}, 0, 4, spine, true), QStringLiteral("第 5 章"));
        QCOMPARE(chapterLabel(true, {}, 0, 7, spine, false), QStringLiteral("Cover")); // unknown: first

        // The status line: the chapter of the pages on screen, and each page
        // under its own chapter when a spread holds two.
        QCOMPARE(statusLineText(true, pages, 1, 2, true, spine, false),
                 QStringLiteral("Loomings · Pages 3\u20134"));
        QCOMPARE(statusLineText(true, pages, 3, 3, true, spine, false),
                 QStringLiteral("Loomings · Page 9 | Chapter 4 · Page 1"));
        QCOMPARE(statusLineText(true, pages, 2, 2, true, spine, true),
                 QStringLiteral("Loomings · 第 9 页 | 第 4 章 · 第 1 页"));
        QCOMPARE(statusLineText(true, pages, 3, 3, false, spine, false),
                 QStringLiteral("Chapter 4 · Page 1"));
        // With the first argument false the label is a fixed text, whatever the pages and titles
        // hold.
        QCOMPARE(chapterLabel(false, pages, 0, 0, spine, false), QStringLiteral("Reading"));
        QCOMPARE(chapterLabel(false, pages, 0, 0, spine, true), QStringLiteral("阅读中"));

        // The fraction times 100, always with one decimal: 0.12345 is 12.345, shown as 12.3%.
        QCOMPARE(progressText(0.12345), QStringLiteral("12.3%"));
        QCOMPARE(progressText(1), QStringLiteral("100.0%"));
        QCOMPARE(progressText(0), QStringLiteral("0.0%"));
    }

    void chromeStates()
    {
        ChromeActions parsing = chromeActions(true, false, true, false, false, true);
        QVERIFY(!parsing.searchEnabled);
        QVERIFY(!parsing.readAloudEnabled);
        // Settings stay available in a state where search and read aloud are both off.
        QVERIFY(parsing.settingsEnabled);
        QVERIFY(!parsing.tocShown);
        QVERIFY(!parsing.debugShown);

        ChromeActions reading = chromeActions(false, true, false, true, true, false);
        QVERIFY(reading.searchEnabled && reading.searchTinted);
        QVERIFY(reading.tocShown && reading.debugShown);
        QVERIFY(reading.readAloudEnabled && reading.readAloudStops);
        QVERIFY(!chromeActions(false, true, true, false, false, true).tocShown);

        // The status line needs both of the last two arguments; either one alone shows no bar.
        QVERIFY(!bottomBars(false, false, true, false).any());
        QVERIFY(!bottomBars(false, false, false, true).any());
        // The search and read-aloud bars do not depend on the third argument: they show while it
        // keeps the status line away.
        const BottomBars hidden = bottomBars(true, true, false, true);
        QVERIFY(hidden.searchBar && hidden.readAloudBar && !hidden.statusLine);
        QVERIFY(bottomBars(false, false, true, true).statusLine);
    }
};

// Runs on a core application without a GUI. The moc file is included below because the Q_OBJECT
// class is defined in a source file.
QTEST_GUILESS_MAIN(TestReaderNavigationRules)
#include "tst_reader_navigation_rules.moc"
