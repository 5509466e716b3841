/*
 * Qt Test cases for the path between stored highlights, live selections and laid-out pages. A
 * fixture book turns chapter and offset pairs into CFI strings, which are then located again
 * through the same text index and clipped to page bounds. Two cases work the annotation style
 * sheet and pass its draft on to record building and restyling. The others give hand-made pages to
 * the selection resolver and compare the page order, item points or chapter offsets it returns.
 * Each case builds its own data, so no state passes from one to the next.
 */
#include "screens/readers/v3/epub_annotation_ranges.h"
#include "screens/readers/v3/epub_selection_resolver.h"
#include "widgets/reader_annotation_style_sheet.h"

#include <QPushButton>
#include <QtTest/QtTest>

using namespace EpubAnnotations;

namespace {

// Two chapters whose text index is one text node each: a location string
// names chapter and offset directly.
struct Book2
{
    // The position in this list is the chapter index; the constructor derives each chapter's idref
    // and href from it.
    QStringList idrefs {QStringLiteral("c1"), QStringLiteral("c2")};
    ParsedEpub book;
    // One index serves both chapters, as their text is taken to be the same.
    ChapterTextIndex index;

    Book2()
    {
        for (int i = 0; i < idrefs.size(); ++i) {
            SpineChapter chapter;
            chapter.index = i;
            chapter.idref = idrefs.at(i);
            chapter.href = idrefs.at(i) + QStringLiteral(".xhtml");
            book.chapters.append(chapter);
        }
        // A single paragraph of 2000 letters gives every offset the cases use, the largest being
        // the chapter view's end at 2000.
        index = ChapterTextIndexer::build("<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>"
                                          + QByteArray(2000, 'a') + "</p></body></html>");
    }

    // The string is made from the same book and index that locate() reads it back with, so a
    // highlight given 50 to 250 must come back with exactly those offsets.
    QString cfi(int chapter, int offset) const
    {
        return EpubCfiCodec::generate(book, index, ReadingPosition {chapter, offset});
    }

    // Start and end each take their own chapter, so that a highlight reaching from one chapter
    // into the next can be built too.
    ReadingAnnotation annotation(qint64 id, int startChapter, int start, int endChapter,
                                 int end) const
    {
        ReadingAnnotation a;
        a.id = id;
        a.sourceStartCfi = cfi(startChapter, start);
        a.sourceEndCfi = cfi(endChapter, end);
        a.annotationType = QStringLiteral("highlight");
        a.colorValue = 0xFF64B5F6;
        a.lineStyle = QStringLiteral("solid");
        a.opacity = 0.35;
        return a;
    }

    LocatedAnnotations locate(const QList<ReadingAnnotation> &list) const
    {
        LocatedAnnotations located;
        // The callback is asked for a chapter's text index and ignores which chapter is meant,
        // because both share one.
        located.reset(list, &book, [this](int) { return index; });
        return located;
    }
};

// Sets only the chapter and the offset bounds, where the end is exclusive: 0 to 100 is followed by
// 100 to 200. The items stay empty, and cases that look into the text fill them in.
LayoutPage page(int chapter, int start, int end)
{
    LayoutPage p;
    p.chapterIndex = chapter;
    p.startOffset = start;
    p.endOffset = end;
    return p;
}

} // namespace

class TestEpubAnnotationRanges : public QObject
{
    Q_OBJECT
private slots:
    // The expected numbers are positions in the list of loaded pages, not page numbers within a
    // chapter, and their order matters because it is the order in which pages are tried.
    void candidatePages_data()
    {
        QTest::addColumn<QList<int>>("chapters"); // chapter of each loaded page
        QTest::addColumn<int>("current");
        QTest::addColumn<bool>("scrolled");
        QTest::addColumn<bool>("spread");
        QTest::addColumn<int>("reading");
        QTest::addColumn<QList<int>>("expected");
        // Positions 0 to 2 are chapter 0, 3 to 8 are chapter 1, and 9 is chapter 2.
        const QList<int> ten {0, 0, 0, 1, 1, 1, 1, 1, 1, 2};
        QTest::newRow("no pages") << QList<int>() << 0 << true << false << 0 << QList<int>();
        QTest::newRow("paginated: the page shown")
            << ten << 4 << false << false << 4 << QList<int> {4};
        QTest::newRow("paginated spread: right page second")
            << ten << 4 << false << true << 4 << QList<int> {4, 5};
        // Position 9 is the last of the ten, so there is no right-hand page to add.
        QTest::newRow("paginated spread at the end")
            << ten << 9 << false << true << 9 << QList<int> {9};
        QTest::newRow("current outside the window")
            << ten << 12 << false << true << 12 << QList<int> {};
        // From page 5 the order steps outwards with the lower page first on a tie: 4 and 6, 3 and
        // 7, 2 and 8. That is why page 2 of chapter 0 comes ahead of page 8, which is in the
        // current chapter.
        QTest::newRow("scrolled: nearest first, then the chapter, then the rest")
            << ten << 5 << true << false << 5 << QList<int> {5, 4, 6, 3, 7, 2, 8, 1, 9, 0};
        // The current page 7 leads, then distance counts from the reading page 6: 6, 5, 4 and 8, 3
        // and 9. Pages 2 and 10 are both four away, but 10 to 14 share the current chapter and go
        // first; 2, 1 and 0 come last.
        QTest::newRow("scrolled: chapter pages before far ones")
            << QList<int> {0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 1, 1, 1, 1, 1} << 7 << true << false << 6
            << QList<int> {7, 6, 5, 4, 8, 3, 9, 10, 11, 12, 13, 14, 2, 1, 0};
        // With no reading page to measure from, the current page still leads, but the rest follow
        // in list order: 0 comes before 1, although 1 is nearer to 2.
        QTest::newRow("scrolled: reading page unknown")
            << QList<int> {0, 0, 1} << 2 << true << false << -1 << QList<int> {2, 0, 1};
    }
    void candidatePages()
    {
        QFETCH(QList<int>, chapters);
        QFETCH(int, current);
        QFETCH(bool, scrolled);
        QFETCH(bool, spread);
        QFETCH(int, reading);
        QFETCH(QList<int>, expected);
        QCOMPARE(EpubSelection::candidatePageIndexes(chapters, current, scrolled, spread, reading),
                 expected);
    }

    // A highlight over three pages is cut to each; one that ends where a
    // page starts is not on that page; one across two chapters is nowhere;
    // one that no longer parses is dropped; list order stays.
    void rangesAreClampedToPages()
    {
        Book2 b;
        ReadingAnnotation broken = b.annotation(5, 0, 10, 0, 20);
        // Only the start is spoilt. Otherwise this highlight would cover 10 to 20 of the first
        // page and raise its count to four.
        broken.sourceStartCfi = QStringLiteral("epubcfi(/6/99[x]!/4/2/1:3)");
        const LocatedAnnotations located = b.locate({
            b.annotation(1, 0, 50, 0, 250), // pages 0..2
            b.annotation(2, 0, 80, 0, 100), // ends where page 1 starts
            b.annotation(3, 0, 90, 1, 20), // two chapters
            b.annotation(4, 1, 5, 1, 30), // other chapter
            broken,
            b.annotation(6, 0, 60, 0, 70),
        });
        // Number 2 starts at 80 and number 6 at 60, so sorting by start would swap them; the ids
        // below show that they keep the order of the list.
        const QList<PageAnnotationRange> first = rangesForPage(located, page(0, 0, 100));
        QCOMPARE(first.size(), 3);
        QCOMPARE(first.at(0).annotation.id, 1);
        QCOMPARE(first.at(0).start, 50);
        QCOMPARE(first.at(0).end, 100);
        QCOMPARE(first.at(1).annotation.id, 2);
        QCOMPARE(first.at(2).annotation.id, 6);
        // Only number 1 is left. Number 2 ends at 100, which is exclusive, so it has no character
        // on this page.
        const QList<PageAnnotationRange> second = rangesForPage(located, page(0, 100, 200));
        QCOMPARE(second.size(), 1);
        QCOMPARE(second.at(0).start, 100);
        QCOMPARE(second.at(0).end, 200);
        QCOMPARE(second.at(0).colorValue, 0xFF64B5F6u);
        QCOMPARE(second.at(0).annotationType, QStringLiteral("highlight"));
        const QList<PageAnnotationRange> third = rangesForPage(located, page(0, 200, 300));
        QCOMPARE(third.size(), 1);
        // The last piece ends where the highlight does, at 250, not at the page's end of 300.
        QCOMPARE(third.at(0).end, 250);
        QVERIFY(rangesForPage(located, page(0, 250, 300)).isEmpty());
        // Number 3 runs to offset 20 of this chapter and would overlap the page, yet only number 4
        // is found: a range over two chapters is not split between them.
        const QList<PageAnnotationRange> other = rangesForPage(located, page(1, 0, 100));
        QCOMPARE(other.size(), 1);
        QCOMPARE(other.at(0).annotation.id, 4);
        // The chapter view takes each highlight once, whole.
        const QList<PageAnnotationRange> chapter = rangesIn(located, 0, 0, 2000);
        // Numbers 1, 2 and 6; the one that starts here at 90 but ends in the next chapter is left
        // out again.
        QCOMPARE(chapter.size(), 3);
        QCOMPARE(chapter.at(0).end, 250);
    }

    // The chip key is not always the line style: the marker's chip is "highlight", which stores a
    // solid line and differs from the underlines by its type, fill and opacity.
    void recordForEachStyle_data()
    {
        QTest::addColumn<QString>("chip");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("lineStyle");
        QTest::addColumn<QString>("fill");
        QTest::addColumn<double>("opacity");
        QTest::newRow("solid") << QStringLiteral("solid") << QStringLiteral("underline")
                               << QStringLiteral("solid") << QString() << 1.0;
        QTest::newRow("dashed") << QStringLiteral("dashed") << QStringLiteral("underline")
                                << QStringLiteral("dashed") << QString() << 1.0;
        QTest::newRow("marker") << QStringLiteral("highlight") << QStringLiteral("highlight")
                                << QStringLiteral("solid") << QStringLiteral("marker") << 0.35;
    }
    void recordForEachStyle()
    {
        QFETCH(QString, chip);
        QFETCH(QString, type);
        QFETCH(QString, lineStyle);
        QFETCH(QString, fill);
        QFETCH(double, opacity);
        // With no draft to start from, the sheet opens on its defaults, which are checked before a
        // click changes them.
        ReaderAnnotationStyleSheet sheet(std::nullopt, QStringLiteral("应用标记"));
        QCOMPARE(sheet.style(), QStringLiteral("solid"));
        QCOMPARE(sheet.colorValue(), 0xFFFFEB3B);
        QTest::mouseClick(sheet.styleChip(chip), Qt::LeftButton);
        QTest::mouseClick(sheet.colorButton(0xFFBA68C8), Qt::LeftButton);
        // The colours exclude one another: picking a new one must also release the default.
        QVERIFY(sheet.colorButton(0xFFBA68C8)->isChecked());
        QVERIFY(!sheet.colorButton(0xFFFFEB3B)->isChecked());
        // The spy records only signals sent after it is made, so it has to exist before the submit
        // click.
        QSignalSpy submitted(&sheet, &ReaderAnnotationStyleSheet::submitted);
        QTest::mouseClick(sheet.submitButton(), Qt::LeftButton);
        QCOMPARE(submitted.size(), 1);
        // The draft travels as the signal's first argument. A QVariant of another type would yield
        // a default-built draft here, which the colour check below would expose.
        const auto draft = submitted.first().at(0).value<ReaderAnnotationStyleDraft>();

        Book book;
        book.id = 7;
        book.title = QStringLiteral("Moby Dick");
        // Taken once and passed in, so that both timestamps can be compared exactly.
        const Timestamp now = Timestamp::now();
        const ReadingAnnotation record
            = buildRecord(book, QStringLiteral("Call me Ishmael."),
                          ReadingSelectionCfiRange {QStringLiteral("epubcfi(/6/2[a]!/4:0)"),
                                                    QStringLiteral("epubcfi(/6/2[a]!/4:16)")},
                          0.125, draft, now);
        // A new record carries -1 as its own id; the book's 7 goes into bookId.
        QCOMPARE(record.id, -1);
        QCOMPARE(record.bookId, 7);
        QCOMPARE(record.bookTitle, QStringLiteral("Moby Dick"));
        QCOMPARE(record.format, QStringLiteral("epub"));
        QCOMPARE(record.annotationType, type);
        QCOMPARE(record.textQuote, QStringLiteral("Call me Ishmael."));
        QCOMPARE(record.sourceStartCfi, QStringLiteral("epubcfi(/6/2[a]!/4:0)"));
        QCOMPARE(record.sourceEndCfi, QStringLiteral("epubcfi(/6/2[a]!/4:16)"));
        // The stored range is the two complete CFIs joined by a bar, not the comma form that the
        // CFI standard has for ranges.
        QCOMPARE(record.sourceCfiRange,
                 QStringLiteral("epubcfi(/6/2[a]!/4:0)|epubcfi(/6/2[a]!/4:16)"));
        QCOMPARE(record.sourceProgress, 0.125);
        QCOMPARE(record.colorValue, 0xFFBA68C8);
        QCOMPARE(record.lineStyle, lineStyle);
        QCOMPARE(record.lineWeight, QStringLiteral("normal"));
        QCOMPARE(record.fillStyle, fill);
        QCOMPARE(record.opacity, opacity);
        QVERIFY(!record.comment);
        QCOMPARE(record.createdAt, now);
        QCOMPARE(record.updatedAt, now);
    }

    // Restyling a marker to dashed makes an underline; an underline to the
    // marker gets solid, "marker" and 0.35; a colour off the palette rings
    // nothing and is kept.
    void restyle()
    {
        ReadingAnnotation marker;
        marker.annotationType = QStringLiteral("highlight");
        marker.fillStyle = QStringLiteral("marker");
        marker.opacity = 0.35;
        marker.colorValue = 0xFF123456;
        ReaderAnnotationStyleSheet sheet(draftOf(marker), QStringLiteral("保存样式"));
        QCOMPARE(sheet.style(), QStringLiteral("highlight"));
        // The colour 0xFF123456 is not in the palette, so no button may claim it.
        for (const qint64 color : ReaderAnnotationStyleSheet::palette())
            QVERIFY(!sheet.colorButton(color)->isChecked());
        sheet.chooseStyle(QStringLiteral("dashed"));
        // Changes the marker in place; the second sheet below starts from this result, so the two
        // halves have to run in this order.
        applyStyle(marker, sheet.draft());
        QCOMPARE(marker.annotationType, QStringLiteral("underline"));
        QCOMPARE(marker.lineStyle, QStringLiteral("dashed"));
        QCOMPARE(marker.fillStyle, QString());
        QCOMPARE(marker.opacity, 1.0);
        // No colour was picked, so the draft hands the unknown one back unchanged.
        QCOMPARE(marker.colorValue, 0xFF123456);

        ReaderAnnotationStyleSheet again(draftOf(marker), QStringLiteral("保存样式"));
        QCOMPARE(again.style(), QStringLiteral("dashed"));
        again.chooseStyle(QStringLiteral("dashed")); // choosing the chosen chip keeps it
        QCOMPARE(again.style(), QStringLiteral("dashed"));
        QTest::mouseClick(again.styleChip(QStringLiteral("highlight")), Qt::LeftButton);
        applyStyle(marker, again.draft());
        QCOMPARE(marker.annotationType, QStringLiteral("highlight"));
        // The dashed line of the first half must not linger in a marker.
        QCOMPARE(marker.lineStyle, QStringLiteral("solid"));
        QCOMPARE(marker.fillStyle, QStringLiteral("marker"));
        QCOMPARE(marker.opacity, 0.35);
    }

    // The known positions of a selection land on the page the view showed;
    // scrolled offsets are found in the page's text items.
    void knownPointsOnPages()
    {
        LayoutPage p = page(2, 100, 160);
        LayoutTextItem first;
        // This text has 17 characters, so with its start at 100 it ends at 117, exactly where the
        // second item begins.
        first.text = QStringLiteral("Call me Ishmael. ");
        first.startOffset = 100;
        first.endOffset = 117;
        LayoutTextItem second;
        second.text = QStringLiteral("Some years ago, never mind how");
        second.startOffset = 117;
        second.endOffset = 147;
        // The divider has no text but still takes item index 1, which puts the second text at
        // index 2.
        p.items = {first, LayoutDividerItem {}, second};
        EpubSelection::Origin paged;
        paged.chapterIndex = 2;
        paged.pageStartOffset = 100;
        paged.pagePoints.start = PageTextPoint {0, 8};
        paged.pagePoints.end = PageTextPoint {2, 4};
        // The points noted in the paged view come back as they are, because chapter and page start
        // both match this page.
        QCOMPARE(EpubSelection::knownPointsOn(p, paged).start->offset, 8);
        // 160 is where this page ends, so the selection belongs to a page starting there and has
        // no points here.
        paged.pageStartOffset = 160;
        QVERIFY(!EpubSelection::knownPointsOn(p, paged).start);

        EpubSelection::Origin scrolled;
        scrolled.chapterIndex = 2;
        // Start and end both lie on the border between the two texts, where one offset can mean
        // two places. The start goes to the beginning of item 2, the end to the end of item 0, at
        // 117 - 100 = 17.
        scrolled.chapterStart = 117;
        scrolled.chapterEnd = 117;
        const KnownSelectionPoints known = EpubSelection::knownPointsOn(p, scrolled);
        QCOMPARE(known.start->itemIndex, 2);
        QCOMPARE(known.start->offset, 0);
        QCOMPARE(known.end->itemIndex, 0); // an end at an item's end stays in it
        QCOMPARE(known.end->offset, 17);
        scrolled.chapterIndex = 3;
        QVERIFY(!EpubSelection::knownPointsOn(p, scrolled).start);
    }

    // A scrolled selection over the end of a page of the layout, in a
    // chapter whose paragraphs share their words: it is found where its
    // ends lie, not as the same words on the page after; on pages that
    // hold neither end it is not found at all.
    void scrolledSelectionOverAPageEnd()
    {
        // The selection from 272 to 280 crosses the border at 276, so its start lies on this page
        // and its end on the second.
        LayoutPage first = page(0, 0, 276);
        LayoutTextItem before;
        before.text = QStringLiteral("第10段春风夏雨秋霜冬雪");
        before.startOffset = 262;
        before.endOffset = 276;
        first.items = {before};
        LayoutPage second = page(0, 276, 318);
        LayoutTextItem after;
        after.text = QStringLiteral("东山西水甲乙丙丁戊己庚辛壬癸");
        after.startOffset = 276;
        after.endOffset = 290;
        LayoutTextItem next;
        // Holds the selected words in one piece, ten characters in, at 300 to 304: the place a
        // search by words alone could wrongly settle on.
        next.text = QStringLiteral("第11段春风夏雨秋霜冬雪东山");
        next.startOffset = 290;
        next.endOffset = 304;
        second.items = {after, next};
        // A page of another chapter whose whole text is the selected words. It is passed first in
        // the list, so the chapter has to be checked before the words count.
        LayoutPage other = page(1, 0, 20);
        LayoutTextItem elsewhere;
        elsewhere.text = QStringLiteral("冬雪东山");
        elsewhere.startOffset = 0;
        elsewhere.endOffset = 4;
        other.items = {elsewhere};

        EpubSelection::Origin scrolled;
        scrolled.chapterIndex = 0;
        scrolled.chapterStart = 272;
        scrolled.chapterEnd = 280;
        const QString text = QStringLiteral("冬雪东山");
        const std::optional<SelectionRange> found
            = EpubSelection::findInLoadedChapter({other, first, second}, text, scrolled);
        // QVERIFY leaves the test function when it fails, so the optional is not read while empty.
        QVERIFY(found);
        QCOMPARE(*found, (SelectionRange {0, 272, 280}));
        // Without the page that holds its start it is not placed.
        QVERIFY(!EpubSelection::findInLoadedChapter({second}, text, scrolled));
        // A selection on a page of the paged view is placed by that page.
        EpubSelection::Origin paged = scrolled;
        // A page start marks the origin as coming from the paged view. The same offsets are then
        // refused here, even though both pages that hold them are loaded.
        paged.pageStartOffset = 276;
        QVERIFY(!EpubSelection::findInLoadedChapter({first, second}, text, paged));
    }
};

// The style sheet is a widget and needs the application object this macro creates. The moc include
// after it is required because the Q_OBJECT class is declared in a source file.
QTEST_MAIN(TestEpubAnnotationRanges)
#include "tst_epub_annotation_ranges.moc"
