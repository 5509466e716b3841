/*
 * Checks how text selected on a laid-out page is turned back into a half-open range of chapter
 * offsets. A map holds slices, which tie a piece of page text to its chapter offsets and to the
 * item and part it came from; findSelection searches the joined slice text, helped by the
 * positions the view reports when there are any. The tests widen step by step: hand-made slices, a
 * hand-made page given to fromPage, pages from the layout engine, and whole sample books compared
 * with chapterLayoutText.
 */
#include "epub_v3/layout/layout_test_support.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/selection/layout_range_map.h"
#include "support/test_env.h"

namespace {

// Two paragraph chunks of chapter 4 with an image item between them; the
// chapter has a space between the two paragraphs that the page items leave out.
LayoutRangeMap samplePage()
{
    // A slice lists its text, chapter start and end, page start and end, then item index; the part
    // is left at its default. The page offsets are passed as 0 because the constructor works them
    // out. Chapter offset 124 is the space no item holds, and item index 1 belongs to the image,
    // which has no slice.
    return LayoutRangeMap(4,
                          {
                              {QStringLiteral("Call me Ishmael. Call me"), 100, 124, 0, 0, 0},
                              {QStringLiteral("again and  again."), 125, 142, 0, 0, 2},
                          });
}

} // namespace

// The data tables keep these types in QVariants, which addColumn and QFETCH can do only for types
// declared to the meta-type system.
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
        // Page offsets run on without a gap while chapter offsets jump: the second slice starts at
        // page offset 24, the length of the first text, and ends at 24 + 17 = 41, though its
        // chapter range is 125 to 142.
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
        // Ranges are half open and lie in chapter 4, the index samplePage uses.
        const auto range = [](int start, int end) {
            return std::optional<SelectionRange>(SelectionRange {4, start, end});
        };
        const std::optional<SelectionRange> none;

        // "Ishmael" is at index 8 of the first slice and 7 characters long, so the range is 100 +
        // 8 to 108 + 7.
        QTest::newRow("exact") << QStringLiteral("Ishmael") << unknown << range(108, 115);
        QTest::newRow("exact, trimmed")
            << QStringLiteral("\n Ishmael ") << unknown << range(108, 115);
        // "Call me" is on the page at offsets 0 and 17. With no help from the view the earlier one
        // wins.
        QTest::newRow("twice, text only: first occurrence")
            << QStringLiteral("Call me") << unknown << range(100, 107);
        // The points are an item index and an offset in that item's text: 17 and 24 in item 0
        // become 117 and 124, the second occurrence.
        QTest::newRow("twice, view knows start and end")
            << QStringLiteral("Call me")
            << KnownSelectionPoints {PageTextPoint {0, 17}, PageTextPoint {0, 24}}
            << range(117, 124);
        // A known start is enough to choose between equal texts; the end then follows from the
        // text.
        QTest::newRow("twice, view knows the start only")
            << QStringLiteral("Call me")
            << KnownSelectionPoints {PageTextPoint {0, 17}, std::nullopt} << range(117, 124);
        // The end is offset 5 of item 2, so 125 + 5 = 130. The range also covers the space at 124,
        // which the page text lacks.
        QTest::newRow("view positions across items")
            << QStringLiteral("Call me\nagain")
            << KnownSelectionPoints {PageTextPoint {0, 17}, PageTextPoint {2, 5}}
            << range(117, 130);
        // A selection dragged backwards reports its end first, so the points have to be put in
        // order. Offset 16 is the space before "Call", and trimming moves the start from 116 to
        // 117.
        QTest::newRow("view positions backwards, padded with white space")
            << QStringLiteral("Call me")
            << KnownSelectionPoints {PageTextPoint {0, 24}, PageTextPoint {0, 16}}
            << range(117, 124);
        // Offset 0 of item 2 is the same page offset, 24, as the end of item 0. A range's end must
        // resolve to the earlier slice, giving 124; taking the later slice would give 125 and
        // include the space between the paragraphs.
        QTest::newRow("view positions end at an item's end")
            << QStringLiteral("me")
            << KnownSelectionPoints {PageTextPoint {0, 22}, PageTextPoint {2, 0}}
            << range(122, 124);
        // Item 1 is the image and has no slice, so neither point can be mapped and the first
        // occurrence is returned, as with text alone.
        QTest::newRow("view positions outside text items: text search")
            << QStringLiteral("Call me")
            << KnownSelectionPoints {PageTextPoint {1, 0}, PageTextPoint {1, 3}} << range(100, 107);
        // Item 0 has 24 characters, so an end of 99 is unusable, but the start at 17 still counts:
        // the result is the second occurrence, not the one at 100.
        QTest::newRow("view offset past its item: text search")
            << QStringLiteral("Call me")
            << KnownSelectionPoints {PageTextPoint {0, 17}, PageTextPoint {0, 99}}
            << range(117, 124);
        // The line break between two items has no character in the page text, where "me" and
        // "again" touch, so white space in the selected text must also match nothing. The first
        // "Call me" is followed by "Ishmael" and cannot match.
        QTest::newRow("across items with a line break")
            << QStringLiteral("Call me\nagain") << unknown << range(117, 130);
        // A run of white space on either side counts as equal whatever its length or kind: the
        // breaks and spaces, and later the tab, match single spaces on the page.
        QTest::newRow("different white space")
            << QStringLiteral("Ishmael.\n\n   Call\tme") << unknown << range(108, 124);
        // The range is measured in the chapter's characters, not the selected ones: 9 are
        // selected, but "and  again" has two spaces and takes 10, from 125 + 6 = 131 to 141.
        QTest::newRow("collapsed double space")
            << QStringLiteral("and again") << unknown << range(131, 141);
        QTest::newRow("only white space") << QStringLiteral(" \n\t ") << unknown << none;
        QTest::newRow("empty") << QString() << unknown << none;
        QTest::newRow("not on the page") << QStringLiteral("Queequeg") << unknown << none;
        // A partial match gives no range at all, rather than one for the words that were found.
        QTest::newRow("partly not on the page")
            << QStringLiteral("Ishmael. Queequeg") << unknown << none;
    }

    void findSelection()
    {
        QFETCH(QString, selected);
        QFETCH(KnownSelectionPoints, known);
        QFETCH(std::optional<SelectionRange>, expected);
        const std::optional<SelectionRange> found = samplePage().findSelection(selected, known);
        // Compared before the fields, since QCOMPARE leaves the function on a mismatch and found
        // would otherwise be dereferenced while empty.
        QCOMPARE(found.has_value(), expected.has_value());
        if (expected) {
            QCOMPARE(found->chapterIndex, expected->chapterIndex);
            QCOMPARE(found->start, expected->start);
            QCOMPARE(found->end, expected->end);
        }
    }

    // Every text of a page is mapped, in reading order: a quote, the items
    // of a list and the cells of a table (after its repeated header rows,
    // which have no offsets) as well as paragraphs and headings. The view's
    // positions name a list's item or a table's cell by its part.
    void fromPageMapsEveryText()
    {
        // The items' offsets follow on from one another from 0 to 68 without gaps, so in this page
        // chapter offsets and page offsets are equal.
        LayoutPage page;
        page.chapterIndex = 2;
        LayoutTextItem heading;
        heading.text = QStringLiteral("Chapter One");
        heading.startOffset = 0;
        heading.endOffset = 11;
        heading.isHeading = true;
        LayoutImageItem picture;
        picture.startOffset = picture.endOffset = 11;
        LayoutQuoteItem quoted;
        quoted.text = QStringLiteral("A quoted line");
        quoted.startOffset = 11;
        quoted.endOffset = 24;
        LayoutListItem listed;
        listed.items = QStringList {QStringLiteral("first item"), QStringLiteral("second")};
        // A list carries offsets for the whole only. Its entries' ranges come from adding up text
        // lengths: "first item" takes 24 to 34 and "second" 34 to 40.
        listed.startOffset = 24;
        listed.endOffset = 40;
        LayoutTableItem tabled;
        tabled.rows = {QStringList {QStringLiteral("Head"), QStringLiteral("Er")},
                       QStringList {QStringLiteral("cell"), QStringLiteral("port")},
                       QStringList {QStringLiteral("港口"), QStringLiteral("cell")}};
        // The first row is marked as a repeated header. Its cells take up no offsets, so the range
        // of 14 covers just "cell", "port", "港口" and "cell": 4 + 4 + 2 + 4.
        tabled.repeatedHeaderRows = 1;
        tabled.startOffset = 40;
        tabled.endOffset = 54;
        LayoutTextItem paragraph;
        paragraph.text = QStringLiteral("Closing words.");
        paragraph.startOffset = 54;
        paragraph.endOffset = 68;
        LayoutTextItem blank; // never produced, but must not count
        blank.startOffset = blank.endOffset = 68;
        page.items = {heading, picture, quoted, listed, tabled, paragraph, blank};

        const LayoutRangeMap map = LayoutRangeMap::fromPage(page);
        QCOMPARE(map.chapterIndex(), 2);
        QCOMPARE(map.pageText(),
                 QStringLiteral("Chapter OneA quoted linefirst itemsecondcellport港口cellClosing "
                                "words."));
        // One slice each for heading, quote and paragraph, two for the list and four for the
        // table's body cells. The picture and the blank text add none.
        QCOMPARE(map.slices().size(), 9);
        QCOMPARE(map.slices()[3],
                 (LayoutTextSlice {QStringLiteral("second"), 34, 40, 34, 40, 3, 1}));
        // Parts number a table's cells row by row and the skipped header cells keep their numbers:
        // with two columns, row 1, column 1 is 1 * 2 + 1 = 3.
        QCOMPARE(map.slices()[5], (LayoutTextSlice {QStringLiteral("port"), 44, 48, 44, 48, 4, 3}));
        // The item index counts the page's items, not the slices, so the picture at index 1 is
        // included and the paragraph is 5.
        QCOMPARE(map.slices()[8],
                 (LayoutTextSlice {QStringLiteral("Closing words."), 54, 68, 54, 68, 5, 0}));

        QCOMPARE(map.findSelection(QStringLiteral("One\nA quoted")),
                 (std::optional<SelectionRange>(SelectionRange {2, 8, 19})));
        QCOMPARE(map.findSelection(QStringLiteral("quoted")),
                 (std::optional<SelectionRange>(SelectionRange {2, 13, 19})));
        QCOMPARE(map.findSelection(QStringLiteral("second")),
                 (std::optional<SelectionRange>(SelectionRange {2, 34, 40})));
        QCOMPARE(map.findSelection(QStringLiteral("port")),
                 (std::optional<SelectionRange>(SelectionRange {2, 44, 48})));
        // The selection crosses from one cell into the next: "port" starts at 44, so "ort" starts
        // at 45, and the first character of the next cell ends at 49.
        QCOMPARE(map.findSelection(QStringLiteral("ort\n港")),
                 (std::optional<SelectionRange>(SelectionRange {2, 45, 49})));
        // Two cells say "cell": the view's positions tell which.
        QCOMPARE(map.findSelection(QStringLiteral("cell"),
                                   {PageTextPoint {4, 0, 5}, PageTextPoint {4, 4, 5}}),
                 (std::optional<SelectionRange>(SelectionRange {2, 50, 54})));
        // Both points are in item 4, and their parts set them apart: offset 1 in part 2 is 40 + 1
        // and offset 1 in part 4 is 48 + 1, with the whole "port" cell in between.
        QCOMPARE(map.findSelection(QStringLiteral("ell\nport\n港"),
                                   {PageTextPoint {4, 1, 2}, PageTextPoint {4, 1, 4}}),
                 (std::optional<SelectionRange>(SelectionRange {2, 41, 49})));
        QCOMPARE(map.findSelection(QStringLiteral("quoted"),
                                   {PageTextPoint {2, 2}, PageTextPoint {2, 8}}),
                 (std::optional<SelectionRange>(SelectionRange {2, 13, 19})));
        // A repeated header has no place in the chapter: its positions are
        // unknown and its text is not on the page.
        QVERIFY(!map.findSelection(QStringLiteral("Head")).has_value());
    }

    // Pages from the layout engine: what is selected on a page maps to the
    // same characters of the chapter layout text, for every occurrence of a
    // repeated phrase when the view reports where it is, in a paragraph, a
    // list item, a quote or a table cell alike.
    void laidOutPagesMapToTheChapterText()
    {
        using namespace layout_test;
        const QString phrase = QStringLiteral("the white whale");
        const BlockList blocks {
            heading(QStringLiteral("Loomings")),
            para(QStringLiteral(
                "Call me Ishmael; the white whale was near, and the white whale was far.")),
            image(),
            para(QStringLiteral("Some years ago, never mind how long, the white whale swam on.")),
            list({QStringLiteral("the white whale in a list")}),
            quote({QStringLiteral("He said: the white whale.")}),
            table({{QStringLiteral("Name"), QStringLiteral("the white whale")},
                   {QStringLiteral("Seen"), QStringLiteral("twice, the white whale")}},
                  false),
            para(words(120)),
            para(QStringLiteral("At the end the white whale again.")),
        };
        const FixedTextMeasurer measurer;
        const PageLayoutEngine engine(measurer);
        const ChapterPages pages = engine.paginate(blocks, 5, 16, 1.5, 300, 400);
        // More than one page is needed, so that a later page's map, whose text begins well into
        // the chapter, is tested too.
        QVERIFY(pages.size() >= 2);
        const QString chapterText = chapterLayoutText(blocks);

        int mapped = 0;
        for (const LayoutPage &page : pages) {
            const LayoutRangeMap map = LayoutRangeMap::fromPage(page);
            for (const LayoutTextSlice &slice : map.slices()) {
                // Going on from at + 1 visits every occurrence within the slice; the opening
                // paragraph holds two.
                for (qsizetype at = slice.text.indexOf(phrase); at >= 0;
                     at = slice.text.indexOf(phrase, at + 1)) {
                    // The part has to go along with the item index: the table has the phrase in
                    // two cells of one item, at different offsets.
                    const PageTextPoint start {slice.itemIndex, int(at), slice.part};
                    const PageTextPoint end {slice.itemIndex, int(at + phrase.size()), slice.part};
                    const auto range = map.findSelection(phrase, {start, end});
                    QVERIFY(range.has_value());
                    QCOMPARE(range->chapterIndex, 5);
                    // This is the check that catches a wrong occurrence. Comparing the text, as
                    // below, would pass for any of them.
                    QCOMPARE(range->start, slice.chapterStart + int(at));
                    QCOMPARE(chapterText.mid(range->start, range->end - range->start), phrase);
                    // The start alone picks the same occurrence.
                    QCOMPARE(map.findSelection(phrase, {start, std::nullopt}), range);
                    ++mapped;
                }
            }
        }
        // Guards against loops that passed by finding nothing. The paragraphs hold 2 + 1 + 1
        // occurrences, the list 1, the quote 1 and the table 2, which makes 8; one split between
        // pages would lower the count.
        QCOMPARE(mapped, 8);
    }

    void corpusPagesMapToChapterText_data()
    {
        QTest::addColumn<QString>("path");
        for (const QString &path : TestPaths::corpusBooks())
            QTest::newRow(qPrintable(QFileInfo(path).fileName())) << path;
    }

    // Every text of every laid-out page of the sample books (paragraphs,
    // headings, quotes, list items, table cells): a selection of a part of
    // it, reported with the view's positions or as text alone, maps to those
    // characters of the chapter layout text.
    void corpusPagesMapToChapterText()
    {
        BRINDOVA_REQUIRE_CORPUS();
        QFETCH(QString, path);
        const ParsedEpub book
            = EpubParser::parseSync(QStringLiteral("1"), path, QStringLiteral("b"));
        const FixedTextMeasurer measurer(8);
        const PageLayoutEngine engine(measurer);
        int checked = 0;
        for (const SpineChapter &chapter : book.chapters) {
            const auto bytes = EpubAssetResolver::loadBytesSync(book, chapter.idref);
            // Chapters that cannot be loaded, or below cannot be parsed, are passed over and do
            // not fail the book.
            if (!bytes)
                continue;
            NormalizedChapter parsed;
            try {
                parsed = ChapterXhtmlParser::parse(chapter.href, *bytes);
            } catch (const std::exception &) {
                continue;
            }
            // Built from the same blocks that are paginated, so the slices' chapter offsets index
            // straight into this string.
            const QString text = chapterLayoutText(parsed.blocks);
            const ChapterPages pages
                = engine.paginate(parsed.blocks, chapter.index, 16, 1.5, 600, 400);
            for (const LayoutPage &page : pages) {
                const LayoutRangeMap map = LayoutRangeMap::fromPage(page);
                for (const LayoutTextSlice &slice : map.slices()) {
                    // From three characters on, the middle third taken below holds at least one:
                    // size 3 gives 1 to 2, size 10 gives 3 to 6.
                    if (slice.text.size() < 3)
                        continue;
                    const int from = int(slice.text.size() / 3);
                    const int to = int(2 * slice.text.size() / 3);
                    const QString selected = slice.text.mid(from, to - from);
                    // A selection of white space alone maps to nothing, so there would be no range
                    // to check.
                    if (selected.trimmed().isEmpty())
                        continue;
                    const QString wanted = selected.trimmed();
                    const auto known
                        = map.findSelection(selected,
                                            {PageTextPoint {slice.itemIndex, from, slice.part},
                                             PageTextPoint {slice.itemIndex, to, slice.part}});
                    QVERIFY(known);
                    QCOMPARE(text.mid(known->start, known->end - known->start), wanted);
                    // Trimming moves the start past leading white space. If the selection begins
                    // at 6 with two spaces, indexOf gives 2 and the start is chapterStart + 8.
                    QCOMPARE(known->start,
                             slice.chapterStart + from + int(selected.indexOf(wanted)));
                    // Without positions an earlier occurrence on the page may be found, so the
                    // text is compared here but not the offset.
                    const auto byText = map.findSelection(selected);
                    QVERIFY(byText);
                    QCOMPARE(text.mid(byText->start, byText->end - byText->start), wanted);
                    ++checked;
                }
            }
        }
        EpubAssetResolver::clearBook(path);
        // A book that gave nothing to check is reported as skipped, not as passed.
        if (checked == 0)
            QSKIP("The book has no text pages");
    }

    void emptyPageFindsNothing()
    {
        const LayoutRangeMap map(0, {});
        QVERIFY(map.pageText().isEmpty());
        QVERIFY(!map.findSelection(QStringLiteral("a")).has_value());
        // A slice with empty text is dropped by the constructor itself, not just by fromPage.
        const LayoutRangeMap blank(0, {{QString(), 3, 3, 0, 0, 0}});
        QVERIFY(blank.slices().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestLayoutRangeMap)
#include "tst_layout_range_map.moc"
