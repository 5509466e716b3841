/*
 * Checks how a chapter is laid out as one scrolling column and how wheel, drag, tap and key input
 * act on it. Small helpers build chapters of known text, so block positions and character offsets
 * can be worked out by hand; they are turned into view inputs and, for most scrolling tests, shown
 * in a viewport of fixed size. The tests then send Qt events to the viewport or to the content
 * widget inside it and read back the scroll bar, the block rectangles and the recorded signals.
 * Tests of chapter switching first bring the text to one of its edges, since a switch comes from
 * pushing on beyond it.
 */
#include "l10n/app_localizations.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"

#include <QScrollBar>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <cmath>

namespace {

TextRun run(const QString &text)
{
    TextRun r;
    r.text = text;
    return r;
}

ContentBlockPtr paragraph(const QString &text)
{
    auto p = std::make_shared<TextParagraph>();
    p->runs = {run(text)};
    return p;
}

// Short one-line paragraphs: each block view is exactly one line of
// 17 × 1.75 = 29.75 px with 14 below, so block k's top lies at
// 16 (margin) + 20 (title line) + 14 (gap) + 43.75 k = 50 + 43.75 k.
NormalizedChapter shortParagraphs(int count)
{
    NormalizedChapter chapter;
    for (int i = 0; i < count; ++i)
        chapter.blocks.append(paragraph(QStringLiteral("Line %1").arg(i, 3, 10, QLatin1Char('0'))));
    return chapter;
}

// The entries are computed from the same chapter and index that the view is given, so offsets
// taken from them match what is laid out. Font size 17 and line height 1.75 are the base of the
// pixel values expected in these tests; changing either shifts them all.
ScrolledChapterViewInputs inputsFor(int chapterIndex, const NormalizedChapter &chapter)
{
    ScrolledChapterViewInputs inputs;
    inputs.chapterIndex = chapterIndex;
    inputs.title = QStringLiteral("Title");
    inputs.entries = chapterBlockEntries(chapterIndex, chapter);
    inputs.fontSize = 17;
    inputs.lineHeight = 1.75;
    return inputs;
}

// A top-level scroller 600 × 800: its viewport starts at the window's top, so
// the reading line lies at 56 + 0.3 × 800 = 296.
std::unique_ptr<V3ScrolledViewport> scroller(const AppLocalizations &l10n, int blocks)
{
    // The size is set and the window shown before the inputs arrive, so the layout has its final
    // width at once. The opposite order is what pendingScrollWaitsForSize() covers.
    auto view = std::make_unique<V3ScrolledViewport>(l10n);
    view->resize(600, 800);
    view->show();
    view->setInputs(inputsFor(0, shortParagraphs(blocks)));
    return view;
}

// Outcome of an overscroll row. It travels through the test table as an int, and next and previous
// correspond to true and false in the argument of chapterSwitchRequested.
enum Expected { none = 0, next = 1, previous = -1 };

} // namespace

// Views are local to the test that builds them, so no scroll position or half-gathered overscroll
// passes from one test to the next.
class TestScrolledChapterView : public QObject
{
    Q_OBJECT

private:
    const AppLocalizationsEn m_l10n {};

    static int switchesOf(const QSignalSpy &spy, bool next)
    {
        int count = 0;
        for (const QList<QVariant> &call : spy)
            count += call.at(0).toBool() == next ? 1 : 0;
        return count;
    }

    // Sends a touchpad-like scroll: only the pixel delta is filled, and the phase is ScrollUpdate,
    // so the event itself does not end the gesture and several calls add up. Qt counts a scroll
    // towards the end of the text as negative, hence the sign change: down = 100 is sent as -100.
    static void wheelPixels(V3ScrolledViewport &view, double down)
    {
        const QPointF at(100, 100);
        QWheelEvent event(at, view.viewport()->mapToGlobal(at), QPoint(0, -int(down)), QPoint(0, 0),
                          Qt::NoButton, Qt::NoModifier, Qt::ScrollUpdate, false);
        QCoreApplication::sendEvent(view.viewport(), &event);
    }

private slots:
    void blockEntries()
    {
        NormalizedChapter chapter;
        auto list = std::make_shared<ListBlock>();
        // The middle item holds only spaces, to show that a blank item adds nothing to the
        // offsets.
        list->items = {{{run(QStringLiteral("one"))}}, {{run(QStringLiteral("  "))}}, {{run(QStringLiteral("two"))}}};
        auto image = std::make_shared<ImageBlock>();
        image->src = QStringLiteral("a.png");
        auto table = std::make_shared<SimpleTable>();
        TableRowBlock row;
        row.cells = {TableCellBlock{{run(QStringLiteral(" ab "))}}, TableCellBlock{{run(QStringLiteral("c"))}}};
        table->rows = {row};
        chapter.blocks = {paragraph(QStringLiteral("Hello")), list, image, DividerBlock::shared(), table,
                          paragraph(QStringLiteral("End"))};
        const QList<ChapterBlockEntry> entries = chapterBlockEntries(3, chapter);
        QCOMPARE(entries.size(), 6);
        // Offsets count trimmed text laid end to end: "Hello" gives 5, the list 3 + 0 + 3 = 6, the
        // table "ab" and "c" 2 + 1 = 3, and "End" 3. The image and the divider have no text, so
        // their ranges are empty, but they still take a block index.
        const QList<QPair<int, int>> ranges{{0, 5}, {5, 11}, {11, 11}, {11, 11}, {11, 14}, {14, 17}};
        for (int i = 0; i < entries.size(); ++i) {
            QCOMPARE(entries.at(i).blockIndex, i);
            QCOMPARE(qMakePair(entries.at(i).startOffset, entries.at(i).endOffset), ranges.at(i));
        }
        // The key combines the chapter index passed in with the block's place in the chapter, here
        // the table at index 4.
        QCOMPARE(entries.at(4).key, QStringLiteral("chapter-3-block-4"));
        // Without a chapter, or with a negative index, there are no entries, even though the
        // second call passes a chapter that has blocks.
        QVERIFY(chapterBlockEntries(0, std::nullopt).isEmpty());
        QVERIFY(chapterBlockEntries(-1, chapter).isEmpty());
    }

    void blockGeometry()
    {
        // Paragraph with em margins, a heading, a list with a blank item and
        // a table with a header row.
        NormalizedChapter chapter;
        auto indented = std::make_shared<TextParagraph>();
        indented->runs = {run(QStringLiteral("Indented"))};
        // 2 em at font size 17 is 34 px, added to the side margin of 20.
        indented->leftIndentEm = 2;
        indented->rightIndentEm = 10; // clamped to 72 px
        auto heading = std::make_shared<HeadingBlock>();
        heading->runs = {run(QStringLiteral("Heading"))};
        auto list = std::make_shared<ListBlock>();
        list->ordered = true;
        list->items = {{{run(QStringLiteral("one"))}}, {{run(QStringLiteral(" "))}}, {{run(QStringLiteral("two"))}}};
        chapter.blocks = {indented, heading, list};
        // The content view is used alone here, without a scroller or a window; layoutForWidth()
        // gives it the width that its rectangles are worked out from.
        ScrolledChapterView view(m_l10n);
        view.setInputs(inputsFor(0, chapter));
        view.layoutForWidth(600);
        const QList<QRectF> rects = view.blockRects();
        QCOMPARE(rects.size(), 3);
        // The left edge is 20 + 34 = 54. On the right, 10 em would be 170 px, but the limit of 72
        // applies, so the block ends at 600 - 20 - 72 = 508.
        QCOMPARE(rects.at(0).left(), 20 + 34.0);
        QCOMPARE(rects.at(0).right(), 600 - 20 - 72.0);
        QCOMPARE(rects.at(0).top(), 50.0);
        // The gap depends on the block above: 14 px after a paragraph, 16 px after a heading. The
        // heading itself is one line of 24 × 1.35 = 32.4 px.
        QCOMPARE(rects.at(1).top(), rects.at(0).bottom() + 14);
        QCOMPARE(rects.at(1).height(), 24 * 1.35);
        QCOMPARE(rects.at(2).top(), rects.at(1).bottom() + 16);
        // Two rows shown (the blank item has neither a row nor a number).
        QCOMPARE(rects.at(2).height(), 2 * (17 * 1.75 + 8));
        // The content ends 20 px below the last block, and the gap that would follow a block is
        // not added.
        QCOMPARE(view.contentHeight(), rects.at(2).bottom() + 20);
    }

    // Quotes, list items and table cells take links, highlights, the search
    // hit and the spoken passage like paragraphs do; a tap on a highlight or
    // a link in a table cell is reported.
    void tapsInQuotesListsAndCells()
    {
        NormalizedChapter chapter;
        auto quote = std::make_shared<BlockQuoteBlock>();
        quote->children = {paragraph(QStringLiteral("Quoted words stand here."))};
        auto list = std::make_shared<ListBlock>();
        list->ordered = true;
        list->items = {{{run(QStringLiteral("First item"))}}, {{run(QStringLiteral("  "))}},
                       {{run(QStringLiteral("Second item"))}}};
        auto table = std::make_shared<SimpleTable>();
        TableRowBlock header;
        header.isHeader = true;
        header.cells = {TableCellBlock{{run(QStringLiteral("Name"))}}, TableCellBlock{{run(QStringLiteral("Value"))}}};
        TableRowBlock row;
        row.cells = {TableCellBlock{{run(QStringLiteral("alpha"))}}, TableCellBlock{{run(QStringLiteral("linked"))}}};
        table->rows = {header, row};
        chapter.blocks = {paragraph(QStringLiteral("Opening paragraph.")), quote, DividerBlock::shared(), list, table};
        ScrolledChapterViewInputs inputs = inputsFor(0, chapter);
        const QList<ChapterBlockEntry> entries = inputs.entries;
        // Table text: "Name" "Value" "alpha" "linked", laid end to end.
        const int tableStart = entries.at(4).startOffset;
        PageAnnotationRange highlight;
        highlight.annotation.id = 7;
        // "Name" and "Value" take 4 + 5 = 9 characters, so "alpha" holds 9 to 14 and "linked" 14
        // to 20, counted from the start of the table. Ends are exclusive, so the highlight and the
        // link touch without overlapping.
        highlight.start = tableStart + 9;
        highlight.end = tableStart + 14; // "alpha"
        highlight.annotationType = QStringLiteral("highlight");
        inputs.annotationRanges = {highlight};
        inputs.linkRanges = {LinkRange{tableStart + 14, tableStart + 20, QStringLiteral("note.xhtml#n1")}};
        // Covers "Quoted", the first 6 characters of the quote; the spoken range below covers
        // "First" in the list. No check reads these two, but they are painted in the saved
        // picture.
        inputs.searchHighlightRange = ChapterRange{entries.at(1).startOffset, entries.at(1).startOffset + 6};
        inputs.ttsHighlightRange = ChapterRange{entries.at(3).startOffset, entries.at(3).startOffset + 5};

        V3ScrolledViewport view(m_l10n);
        view.resize(600, 700);
        view.show();
        view.setInputs(inputs);
        ScrolledChapterView *content = view.chapterView();
        // A spy records only what is emitted after it is made, so all three are set up before the
        // first click.
        QSignalSpy annotations(content, &ScrolledChapterView::annotationTapped);
        QSignalSpy links(content, &ScrolledChapterView::linkTapped);
        QSignalSpy taps(&view, &V3ScrolledViewport::tapped);
        const QRectF tableRect = content->blockRects().at(4);
        // Both rows hold one line per cell and are equally high, so the second starts at half the
        // table's height.
        const double rowTop = tableRect.top() + tableRect.height() / 2;
        // Second row: left cell holds the highlight, right cell the link.
        const QPointF inAlpha(tableRect.left() + 12 + 8, rowTop + 12 + 10);
        // The right cell starts at the middle of the table. Adding 12 px of cell padding and 8 px
        // more lands inside the word, and 10 px below the padding lies within the 28 px line.
        const QPointF inLinked(tableRect.center().x() + 12 + 8, rowTop + 12 + 10);
        QTest::mouseClick(content, Qt::LeftButton, Qt::NoModifier, inAlpha.toPoint());
        QCOMPARE(annotations.size(), 1);
        QCOMPARE(annotations.first().at(0).value<ReadingAnnotation>().id, qint64(7));
        QTest::mouseClick(content, Qt::LeftButton, Qt::NoModifier, inLinked.toPoint());
        QCOMPARE(links.size(), 1);
        QCOMPARE(links.first().at(0).toString(), QStringLiteral("note.xhtml#n1"));
        // A click that hits a highlight or a link is used up by it and is not reported as a plain
        // tap as well.
        QCOMPARE(taps.size(), 0);
        // Header row filled, two rows of two cells.
        QCOMPARE(tableRect.height() > 2 * (16 * 1.75 + 24) - 1, true);
        view.grab().save(QDir::tempPath() + QStringLiteral("/scrolled-block-kinds.png"));
        if (qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR"))
            view.grab().save(qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR") + QStringLiteral("/scrolled-block-kinds.png"));
    }

    void readingLineBlockLookup_data()
    {
        // The block whose top is nearest to the line wins, whether above or below it. At scroll 0,
        // block 6 is 16.5 px away and block 5 is 27.25 px.
        QTest::addColumn<int>("scrollValue");
        QTest::addColumn<int>("expected");
        // Block k's top on screen: 50 + 43.75 k - scroll; the line is at 296.
        QTest::newRow("chapter top: block 6 (top 312.5) beats block 5 (268.75)") << 0 << 6;
        QTest::newRow("block 10 half a pixel above the line") << 192 << 10;
        QTest::newRow("block 10 twenty pixels above the line") << 211 << 10;
        // Block 10's top is then at 273.5, 22.5 px above the line, and block 11's at 317.25, 21.25
        // px below it. At scroll 211 the distances were 19.5 and 24.25, so block 10 still won.
        QTest::newRow("block 11 nearer once past the midpoint") << 214 << 11;
        QTest::newRow("block 20 exactly at the line") << 629 << 20;
    }

    void readingLineBlockLookup()
    {
        QFETCH(int, scrollValue);
        QFETCH(int, expected);
        auto view = scroller(m_l10n, 60);
        QCOMPARE(view->readingLine(), 296.0);
        QCOMPARE(view->chapterView()->blockRects().at(4).top(), 50 + 43.75 * 4);
        view->verticalScrollBar()->setValue(scrollValue);
        QCOMPARE(view->blockAtReadingLine(), expected);
    }

    void scrollToChapterOffset_data()
    {
        QTest::addColumn<int>("offset");
        QTest::addColumn<int>("expectedBlock");
        // Every "Line nnn" is 8 characters: block k holds [8k, 8k + 8).
        QTest::newRow("inside a block") << 8 * 20 + 3 << 20;
        // Ranges exclude their end: 8 × 21 = 168 is where block 20 stops and block 21 begins.
        QTest::newRow("a block's end selects the next block") << 8 * 21 << 21;
        QTest::newRow("first block (scroll stays at the top)") << 0 << 0;
        // An offset beyond the text falls back to the last block, index 59 of 60. It lies too near
        // the end to reach the reading line, so the bar stops at its maximum.
        QTest::newRow("past the end: the last block") << 100000 << 59;
    }

    void scrollToChapterOffset()
    {
        QFETCH(int, offset);
        QFETCH(int, expectedBlock);
        auto view = scroller(m_l10n, 60);
        QCOMPARE(view->scrollToChapterOffset(offset, false), expectedBlock);
        const QScrollBar *bar = view->verticalScrollBar();
        // The block's top as seen in the viewport: its place in the content less the distance
        // scrolled.
        const double top = view->chapterView()->blockRects().at(expectedBlock).top() - bar->value();
        // Only away from both limits can the block be put at the line. The scroll bar holds whole
        // pixels while block tops fall on fractions (block 21 would need 672.75), hence the
        // tolerance of 1.
        if (bar->value() > 0 && bar->value() < bar->maximum()) {
            // Placed at the reading line, so the lookup finds it again.
            QVERIFY2(std::abs(top - view->readingLine()) <= 1, qPrintable(QString::number(top)));
            QCOMPARE(view->blockAtReadingLine(), expectedBlock);
        } else {
            QVERIFY(bar->value() == 0 || bar->value() == bar->maximum());
        }

        // Animated: the same place once the 260 ms are over.
        view->verticalScrollBar()->setValue(bar->maximum() / 2);
        // The bar was put at the middle first, so that each row has some distance to travel and an
        // animation really starts.
        view->scrollToChapterOffset(offset, true);
        QVERIFY(view->isAnimating());
        QTRY_VERIFY(!view->isAnimating());
        const double animatedTop = view->chapterView()->blockRects().at(expectedBlock).top() - bar->value();
        QVERIFY(std::abs(animatedTop - top) <= 1);
    }

    void pendingScrollWaitsForSize()
    {
        V3ScrolledViewport view(m_l10n);
        view.setInputs(inputsFor(0, shortParagraphs(60)));
        // Asked before the view has been sized or shown: the block is found from the offset at
        // once (240 / 8 = 30), but the position has to be kept until the layout is known.
        QCOMPARE(view.scrollToChapterOffset(8 * 30, false), 30);
        QVERIFY(!view.extentsKnown());
        view.resize(600, 800);
        view.show();
        // Waits until the window is on screen, by which time the kept request must have been
        // carried out without a second call.
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QCOMPARE(view.blockAtReadingLine(), 30);
    }

    void resizeKeepsTheBlockAtTheLine()
    {
        auto view = scroller(m_l10n, 0);
        NormalizedChapter chapter;
        // Long paragraphs of differing length, so that they wrap and a new width changes the
        // height of the blocks above the one being read. One-line blocks would keep their tops and
        // prove nothing.
        for (int i = 0; i < 40; ++i)
            chapter.blocks.append(paragraph(QStringLiteral("word ").repeated(40 + i).trimmed()));
        view->setInputs(inputsFor(1, chapter));
        // The paragraphs differ in length, so the offset is looked up in the entries instead of
        // being calculated.
        view->scrollToChapterOffset(chapterBlockEntries(1, chapter).at(17).startOffset, false);
        QCOMPARE(view->blockAtReadingLine(), 17);
        // Narrower text grows taller, and the new height moves the reading line as well. Keeping
        // the old scroll value would therefore show another block; the second resize checks the
        // opposite direction.
        view->resize(380, 700);
        QCOMPARE(view->blockAtReadingLine(), 17);
        view->resize(900, 500);
        QCOMPARE(view->blockAtReadingLine(), 17);
    }

    void overscrollGathering_data()
    {
        QTest::addColumn<bool>("atEnd");
        QTest::addColumn<QList<double>>("steps"); // wheel pixels (down > 0); 0 ends the gesture
        QTest::addColumn<int>("expected");
        // 100 alone is not enough; with 30 more the sum is 130, beyond the threshold of 120.
        QTest::newRow("100 then 30 past the end switches") << true << QList<double>{100, 30} << int(next);
        QTest::newRow("120 exactly is not beyond the threshold") << true << QList<double>{60, 60} << int(none);
        // The -20 scrolls the text away from the end and the 20 brings it back, so only the last
        // 30 counts as overscroll.
        QTest::newRow("a movement in between resets the sum")
            << true << QList<double>{100, -20, 20, 30} << int(none);
        QTest::newRow("the end of a gesture resets the sum") << true << QList<double>{100, 0, 30} << int(none);
        QTest::newRow("past the start switches back") << false << QList<double>{-70, -70} << int(previous);
        QTest::newRow("pushing down at the start only moves") << false << QList<double>{30} << int(none);
    }

    void overscrollGathering()
    {
        QFETCH(bool, atEnd);
        QFETCH(QList<double>, steps);
        QFETCH(int, expected);
        auto view = scroller(m_l10n, 60);
        // Starts with the bar resting at the chosen edge, so the first step outwards already
        // counts as overscroll.
        QVERIFY(view->jumpToEdge(atEnd));
        QSignalSpy spy(view.get(), &V3ScrolledViewport::chapterSwitchRequested);
        for (double step : steps) {
            // A zero step stands for lifting the fingers: it ends the gesture and sends no event.
            if (step == 0)
                view->endGesture();
            else
                wheelPixels(*view, step);
        }
        // Exactly one request is expected when the threshold is passed; its argument is true for
        // the next chapter and false for the previous one.
        QCOMPARE(spy.size(), expected == none ? 0 : 1);
        if (expected != none)
            QCOMPARE(spy.first().at(0).toBool(), expected == next);
    }

    void wheelNotchesStopAtTheEndFirst()
    {
        // A spin that reaches the end stops there; only further notches at
        // rest count, and two of them pass the threshold.
        auto view = scroller(m_l10n, 60);
        QScrollBar *bar = view->verticalScrollBar();
        // Leaves 50 px to go, so the first notches still have text to move.
        bar->setValue(bar->maximum() - 50);
        QSignalSpy spy(view.get(), &V3ScrolledViewport::chapterSwitchRequested);
        const QPointF at(100, 100);
        // A notch of an ordinary mouse wheel: no pixel delta, an angle of -120 (downwards) and no
        // scroll phase, so nothing marks where a gesture begins or ends.
        const auto notch = [&] {
            QWheelEvent event(at, view->viewport()->mapToGlobal(at), QPoint(), QPoint(0, -120), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(view->viewport(), &event);
        };
        notch();
        notch(); // still animating towards the end: not past it
        // The bar must have come to rest before more notches are sent, as those arriving during
        // the animation are not counted.
        QTRY_VERIFY(!view->isAnimating());
        QCOMPARE(bar->value(), bar->maximum());
        QCOMPARE(spy.size(), 0);
        notch();
        QCOMPARE(spy.size(), 0);
        notch();
        QCOMPARE(spy.size(), 1);
        QVERIFY(spy.first().at(0).toBool());
    }

    void dragPastTheEnd()
    {
        auto view = scroller(m_l10n, 60);
        QVERIFY(view->jumpToEdge(true));
        QSignalSpy spy(view.get(), &V3ScrolledViewport::chapterSwitchRequested);
        QWidget *content = view->chapterView();
        // The event goes to the content widget, which is scrolled, so the viewport point is mapped
        // into its coordinates. At the end the text no longer moves, so one mapping serves for
        // both drags.
        const QPoint start = content->mapFrom(view->viewport(), QPoint(300, 600));
        QTest::mousePress(content, Qt::LeftButton, Qt::NoModifier, start);
        for (int dy = 20; dy <= 100; dy += 20)
            QTest::mouseMove(content, start - QPoint(0, dy));
        // The pointer has moved 100 px past the end, which is below the threshold.
        QCOMPARE(spy.size(), 0);
        QTest::mouseRelease(content, Qt::LeftButton, Qt::NoModifier, start - QPoint(0, 100));
        // A new drag starts from nothing again.
        QTest::mousePress(content, Qt::LeftButton, Qt::NoModifier, start);
        for (int dy = 20; dy <= 140; dy += 20)
            QTest::mouseMove(content, start - QPoint(0, dy));
        // The release dropped the first drag's distance, and the 140 px of the second pass the
        // threshold by themselves, giving one request for the next chapter.
        QCOMPARE(spy.size(), 1);
        QVERIFY(spy.first().at(0).toBool());
        QTest::mouseRelease(content, Qt::LeftButton, Qt::NoModifier, start - QPoint(0, 140));
    }

    void dragScrollsAndTapsToggle()
    {
        auto view = scroller(m_l10n, 60);
        QSignalSpy taps(view.get(), &V3ScrolledViewport::tapped);
        // Pointer positions are fixed on the viewport; the text moves under it.
        QWidget *area = view->viewport();
        QWidget *content = view->chapterView();
        // Maps at the moment of each call. The content shifts while it is dragged, so a position
        // mapped earlier would point to another place on the screen.
        const auto at = [&](const QPoint &point) { return content->mapFrom(area, point); };
        const QPoint start(300, 600);
        QTest::mousePress(content, Qt::LeftButton, Qt::NoModifier, at(start));
        QTest::mouseMove(content, at(start - QPoint(0, 30)));
        QTest::mouseMove(content, at(start - QPoint(0, 200)));
        QTest::mouseRelease(content, Qt::LeftButton, Qt::NoModifier, at(start - QPoint(0, 200)));
        // The whole way from the press counts, so 200 px of pointer travel scrolls exactly 200 px,
        // and the release after it is not taken for a tap.
        QCOMPARE(view->verticalScrollBar()->value(), 200);
        QCOMPARE(taps.size(), 0);
        QTest::mouseClick(content, Qt::LeftButton, Qt::NoModifier, at(QPoint(500, 400)));
        QCOMPARE(taps.size(), 1);
    }

    void keys()
    {
        auto view = scroller(m_l10n, 60);
        QScrollBar *bar = view->verticalScrollBar();
        QSignalSpy spy(view.get(), &V3ScrolledViewport::chapterSwitchRequested);
        QTest::keyClick(view.get(), Qt::Key_Down);
        // Key scrolling is animated, so the value is polled until it arrives instead of being read
        // straight after the key.
        QTRY_COMPARE(bar->value(), int(V3ScrolledViewport::kArrowStep));
        QTest::keyClick(view.get(), Qt::Key_PageDown);
        // A page is the viewport's height less two lines, so that some text stays in sight: 800 -
        // 59.5 = 740.5, cut to 740.
        const int page = bar->maximum() > 0 ? int(800 - 2 * 17 * 1.75) : 0;
        QTRY_COMPARE(bar->value(), int(V3ScrolledViewport::kArrowStep) + page);
        // Shift+Space goes back by the same page, returning to the position after the first arrow
        // key.
        QTest::keyClick(view.get(), Qt::Key_Space, Qt::ShiftModifier);
        QTRY_COMPARE(bar->value(), int(V3ScrolledViewport::kArrowStep));
        QTest::keyClick(view.get(), Qt::Key_End);
        QTRY_COMPARE(bar->value(), bar->maximum());
        QTest::keyClick(view.get(), Qt::Key_Down); // 48 past the end: not enough
        QCOMPARE(spy.size(), 0);
        QTest::keyClick(view.get(), Qt::Key_Space); // a screen past the end
        QCOMPARE(spy.size(), 1);
        QVERIFY(spy.first().at(0).toBool());
        QTest::keyClick(view.get(), Qt::Key_Home);
        QTRY_COMPARE(bar->value(), 0);
        // At the very top a page upwards lies wholly beyond the start, so it asks for the previous
        // chapter at once.
        QTest::keyClick(view.get(), Qt::Key_PageUp);
        QCOMPARE(spy.size(), 2);
        QVERIFY(!spy.last().at(0).toBool());
    }

    void coolDownAndTransition()
    {
        auto view = scroller(m_l10n, 60);
        QDateTime now = QDateTime::currentDateTimeUtc();
        // The view reads the time through this function, which refers to the local variable, so
        // moving `now` forward passes time without waiting.
        view->setClock([&now] { return now; });
        QVERIFY(view->jumpToEdge(true));
        QSignalSpy spy(view.get(), &V3ScrolledViewport::chapterSwitchRequested);
        view->overscroll().startCooldown(now);
        // 200 px is beyond the threshold and would switch chapters, but the cool-down has just
        // begun.
        wheelPixels(*view, 200);
        QCOMPARE(spy.size(), 0);
        // Ends the gesture so that the next push is judged by its own distance.
        view->endGesture();
        now = now.addMSecs(799);
        wheelPixels(*view, 200);
        QCOMPARE(spy.size(), 0);
        view->endGesture();
        // 801 ms after the start the cool-down is over, while at 799 it still held. The transition
        // flag is now the only thing that stops the push.
        now = now.addMSecs(2);
        view->setTransitionInProgress(true);
        wheelPixels(*view, 200);
        QCOMPARE(spy.size(), 0);
        view->setTransitionInProgress(false);
        // With the flag cleared the same push gets through, and the single request shows that none
        // of the blocked pushes was delivered late.
        wheelPixels(*view, 200);
        QCOMPARE(spy.size(), 1);
    }
};

// Creates the application object and runs the private slots, calling a slot once for each row of
// its _data partner. The moc output is included after the class because the Q_OBJECT class is
// defined in a source file.
QTEST_MAIN(TestScrolledChapterView)
#include "tst_scrolled_chapter_view.moc"
