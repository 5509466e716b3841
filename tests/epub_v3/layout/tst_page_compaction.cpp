/*
 * Checks how ChapterWalk::compactSparsePages moves items from a thin page to the one before it,
 * and the page height sums such moves depend on. The pages are made by hand from items that carry
 * only heights, offsets and line counts, so no text is measured. pagesOf wraps the item lists into
 * pages, the compaction runs with a page height of 100, and itemCounts shows where the items ended
 * up.
 */
#include "epub_v3/layout/page_layout_walk_p.h"

#include <QtTest/QtTest>

using page_layout_detail::ChapterWalk;

namespace {

// The height leaves out the gap below the item; pageConsumedHeight adds that, 14 for a paragraph
// and 16 for a heading.
LayoutItem text(double height, int start, int end, int lines = 1, bool isHeading = false)
{
    LayoutTextItem item;
    item.height = height;
    item.startOffset = start;
    item.endOffset = end;
    item.lineCount = lines;
    item.isHeading = isHeading;
    return item;
}

// An image covers no characters, so its start and end are the same offset.
LayoutItem imageItem(double height, int at)
{
    LayoutImageItem item;
    item.height = height;
    item.startOffset = at;
    item.endOffset = at;
    return item;
}

LayoutItem dividerItem(int at)
{
    LayoutDividerItem item;
    item.height = 20;
    item.startOffset = at;
    item.endOffset = at;
    return item;
}

// The common offset 1000 tells pages left alone from pages whose offsets were taken anew from
// their items.
ChapterPages pagesOf(const QList<QList<LayoutItem>> &lists)
{
    ChapterPages pages;
    int index = 0;
    for (const QList<LayoutItem> &items : lists) {
        LayoutPage page;
        page.chapterIndex = 2;
        page.pageIndex = index++;
        page.items = items;
        page.startOffset = 1000; // deliberately not the items' offsets
        page.endOffset = 1000;
        pages.append(page);
    }
    return pages;
}

QList<int> itemCounts(const ChapterPages &pages)
{
    QList<int> out;
    for (const LayoutPage &page : pages)
        out.append(int(page.items.size()));
    return out;
}

} // namespace

class TestPageCompaction : public QObject
{
    Q_OBJECT

private slots:
    // Page height 100. The first page's items consume 70 (a 56-pixel
    // paragraph chunk and its gap of 14).
    void pullTest_data()
    {
        QTest::addColumn<QList<LayoutItem>>("page");
        QTest::addColumn<QList<LayoutItem>>("following");
        // Whether the first page must gain at least one item from the following page.
        QTest::addColumn<bool>("pulled");

        QTest::newRow("70 + 15 + 14 = 99 fits") << QList<LayoutItem> {text(56, 0, 50, 3)}
                                                << QList<LayoutItem> {text(15, 51, 60)} << true;
        QTest::newRow("70 + 17 + 14 = 101 does not")
            << QList<LayoutItem> {text(56, 0, 50, 3)} << QList<LayoutItem> {text(17, 51, 60)}
            << false;
        // 70 + 16.5 + 14 = 100.5, just the half pixel over that is still accepted.
        QTest::newRow("half-pixel tolerance") << QList<LayoutItem> {text(56, 0, 50, 3)}
                                              << QList<LayoutItem> {text(16.5, 51, 60)} << true;
        // The same heights as in the first row, so only the heading flag stops the move.
        QTest::newRow("heading never moves")
            << QList<LayoutItem> {text(56, 0, 50, 3)}
            << QList<LayoutItem> {text(15, 51, 60, 1, true)} << false;
        // The heights would fit, 26 + 29 = 55; the image at the end of the page is what stops the
        // move.
        QTest::newRow("not behind an image")
            << QList<LayoutItem> {imageItem(10, 0)} << QList<LayoutItem> {text(15, 0, 10)} << false;
        QTest::newRow("not behind a divider")
            << QList<LayoutItem> {dividerItem(0)} << QList<LayoutItem> {text(15, 0, 10)} << false;
        // The image would fit as well, 24 + 26 = 50, but its kind keeps it where it is.
        QTest::newRow("only text items are pulled")
            << QList<LayoutItem> {text(10, 0, 5)} << QList<LayoutItem> {imageItem(10, 5)} << false;
        // Four lines consuming 66 + 14 = 80 of 100: neither sparse rule holds.
        QTest::newRow("dense following page")
            << QList<LayoutItem> {text(10, 0, 5)}
            << QList<LayoutItem> {text(20, 6, 10, 1), text(38, 11, 40, 3)} << false;
        // Four lines but only 60 consumed (under 65 percent): sparse.
        QTest::newRow("following page under 65 percent")
            << QList<LayoutItem> {text(10, 0, 5)}
            << QList<LayoutItem> {text(10, 6, 10, 1), text(22, 11, 40, 3)} << true;
    }
    void pullTest()
    {
        QFETCH(QList<LayoutItem>, page);
        QFETCH(QList<LayoutItem>, following);
        QFETCH(bool, pulled);
        const ChapterPages before = pagesOf({page, following});
        const ChapterPages after = ChapterWalk::compactSparsePages(before, 100);
        if (!pulled) {
            // The size is checked before the first page is read.
            QCOMPARE(after.size(), 2);
            // Unchanged pages keep the offsets they had.
            QCOMPARE(after[0].startOffset, 1000);
            QCOMPARE(itemCounts(after), itemCounts(before));
            return;
        }
        // Only growth of the first page is asked for; how many items moved, and whether the second
        // page is gone, is left to the tests below.
        QVERIFY(itemCounts(after).first() > int(page.size()));
    }

    // A page holding only a two-line continuation is merged into the one
    // before it; the pages behind are renumbered and every page takes its
    // offsets from its items.
    void mergedPagesAreRenumbered()
    {
        // The first two pages consume 34 and 54, 88 together, and become one. The next paragraph
        // needs 94 more and stays where it is, so four pages turn into three.
        const ChapterPages before = pagesOf({
            {text(20, 0, 10, 1)},
            {text(40, 11, 30, 2)},
            {text(80, 31, 70, 4), text(10, 71, 75)},
            {imageItem(50, 75)},
        });
        const ChapterPages after = ChapterWalk::compactSparsePages(before, 100);
        QCOMPARE(itemCounts(after), (QList<int> {2, 2, 1}));
        for (int i = 0; i < after.size(); ++i) {
            QCOMPARE(after[i].pageIndex, i);
            QCOMPARE(after[i].chapterIndex, 2);
        }
        // The merged page runs from the start of its first item to the end of its last, 0 to 30,
        // and no longer has the 1000 it was made with.
        QCOMPARE(after[0].startOffset, 0);
        QCOMPARE(after[0].endOffset, 30);
        QCOMPARE(after[1].startOffset, 31);
        QCOMPARE(after[1].endOffset, 75);
        // A page with nothing but an image has an empty range, at the offset where the page before
        // it ends.
        QCOMPARE(after[2].startOffset, 75);
        QCOMPARE(after[2].endOffset, 75);
    }

    // Items keep being pulled while the test passes.
    void pullsRepeatedly()
    {
        // The first page consumes 34, then 58 with one more item and 82 with both, within 100. The
        // emptied second page must not remain in the result.
        const ChapterPages before
            = pagesOf({{text(20, 0, 10)}, {text(10, 11, 15), text(10, 16, 20)}});
        const ChapterPages after = ChapterWalk::compactSparsePages(before, 100);
        QCOMPARE(itemCounts(after), QList<int> {3});
    }

    // The gap depends on the kind of item: 14 after a paragraph, 16 after a heading or an image,
    // and 24 for a divider, which is 20 high itself.
    void consumedHeightGaps()
    {
        QCOMPARE(ChapterWalk::pageConsumedHeight({text(10, 0, 1)}), 24.0);
        QCOMPARE(ChapterWalk::pageConsumedHeight({text(10, 0, 1, 1, true)}), 26.0);
        QCOMPARE(ChapterWalk::pageConsumedHeight({dividerItem(0)}), 44.0);
        QCOMPARE(ChapterWalk::pageConsumedHeight({imageItem(100, 0)}), 116.0);
    }
};

// The items hold ready-made heights and no fonts are used, so a main function without a GUI is
// enough.
QTEST_GUILESS_MAIN(TestPageCompaction)
#include "tst_page_compaction.moc"
