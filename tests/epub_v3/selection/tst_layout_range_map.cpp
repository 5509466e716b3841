#include "epub_v3/selection/layout_range_map.h"
#include "support/test_env.h"

namespace {

// Two paragraph chunks of chapter 4 with an image item between them; the
// chapter has a space between the two paragraphs that the page items leave out.
LayoutRangeMap samplePage()
{
    return LayoutRangeMap(4, {
                                 {QStringLiteral("Call me Ishmael. Call me"), 100, 124, 0, 0, 0},
                                 {QStringLiteral("again and  again."), 125, 142, 0, 0, 2},
                             });
}

} // namespace

Q_DECLARE_METATYPE(std::optional<SelectionRange>)
Q_DECLARE_METATYPE(KnownSelectionPoints)

class TestLayoutRangeMap : public QObject
{
    Q_OBJECT

private slots:
    void buildsThePageText()
    {
        const LayoutRangeMap map = samplePage();
        QCOMPARE(map.pageText(), QStringLiteral("Call me Ishmael. Call meagain and  again."));
        QCOMPARE(map.slices()[1].pageStart, 24);
        QCOMPARE(map.slices()[1].pageEnd, 41);
        QCOMPARE(map.chapterIndex(), 4);
    }

    void findSelection_data()
    {
        QTest::addColumn<QString>("selected");
        QTest::addColumn<KnownSelectionPoints>("known");
        QTest::addColumn<std::optional<SelectionRange>>("expected");
        const KnownSelectionPoints unknown;
        const auto range = [](int start, int end) {
            return std::optional<SelectionRange>(SelectionRange{4, start, end});
        };
        const std::optional<SelectionRange> none;

        QTest::newRow("exact") << QStringLiteral("Ishmael") << unknown << range(108, 115);
        QTest::newRow("exact, trimmed") << QStringLiteral("\n Ishmael ") << unknown << range(108, 115);
        QTest::newRow("twice, text only: first occurrence")
            << QStringLiteral("Call me") << unknown << range(100, 107);
        QTest::newRow("twice, view knows start and end")
            << QStringLiteral("Call me") << KnownSelectionPoints{PageTextPoint{0, 17}, PageTextPoint{0, 24}}
            << range(117, 124);
        QTest::newRow("twice, view knows the start only")
            << QStringLiteral("Call me") << KnownSelectionPoints{PageTextPoint{0, 17}, std::nullopt}
            << range(117, 124);
        QTest::newRow("view positions across items")
            << QStringLiteral("Call me\nagain") << KnownSelectionPoints{PageTextPoint{0, 17}, PageTextPoint{2, 5}}
            << range(117, 130);
        QTest::newRow("view positions backwards, padded with white space")
            << QStringLiteral("Call me") << KnownSelectionPoints{PageTextPoint{0, 24}, PageTextPoint{0, 16}}
            << range(117, 124);
        QTest::newRow("view positions end at an item's end")
            << QStringLiteral("me") << KnownSelectionPoints{PageTextPoint{0, 22}, PageTextPoint{2, 0}}
            << range(122, 124);
        QTest::newRow("view positions outside text items: text search")
            << QStringLiteral("Call me") << KnownSelectionPoints{PageTextPoint{1, 0}, PageTextPoint{1, 3}}
            << range(100, 107);
        QTest::newRow("view offset past its item: text search")
            << QStringLiteral("Call me") << KnownSelectionPoints{PageTextPoint{0, 17}, PageTextPoint{0, 99}}
            << range(117, 124);
        QTest::newRow("across items with a line break")
            << QStringLiteral("Call me\nagain") << unknown << range(117, 130);
        QTest::newRow("different white space")
            << QStringLiteral("Ishmael.\n\n   Call\tme") << unknown << range(108, 124);
        QTest::newRow("collapsed double space") << QStringLiteral("and again") << unknown << range(131, 141);
        QTest::newRow("only white space") << QStringLiteral(" \n\t ") << unknown << none;
        QTest::newRow("empty") << QString() << unknown << none;
        QTest::newRow("not on the page") << QStringLiteral("Queequeg") << unknown << none;
        QTest::newRow("partly not on the page") << QStringLiteral("Ishmael. Queequeg") << unknown << none;
    }

    void findSelection()
    {
        QFETCH(QString, selected);
        QFETCH(KnownSelectionPoints, known);
        QFETCH(std::optional<SelectionRange>, expected);
        const std::optional<SelectionRange> found = samplePage().findSelection(selected, known);
        QCOMPARE(found.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(found->chapterIndex, expected->chapterIndex);
            QCOMPARE(found->start, expected->start);
            QCOMPARE(found->end, expected->end);
        }
    }

    void emptyPageFindsNothing()
    {
        const LayoutRangeMap map(0, {});
        QVERIFY(map.pageText().isEmpty());
        QVERIFY(!map.findSelection(QStringLiteral("a")).has_value());
        const LayoutRangeMap blank(0, {{QString(), 3, 3, 0, 0, 0}});
        QVERIFY(blank.slices().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLayoutRangeMap)
#include "tst_layout_range_map.moc"
