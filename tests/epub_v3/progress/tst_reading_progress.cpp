#include "epub_v3/layout/layout_test_support.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/progress/reading_places.h"
#include "epub_v3/progress/reading_progress.h"
#include "support/test_wait.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

using namespace ReadingProgress;

namespace {

LayoutPage page(int chapter, int indexInChapter, int start, int end)
{
    LayoutPage p;
    p.chapterIndex = chapter;
    p.pageIndex = indexInChapter;
    p.startOffset = start;
    p.endOffset = end;
    return p;
}

LayoutPage withItems(LayoutPage p, const QList<LayoutItem> &items)
{
    p.items = items;
    return p;
}

LayoutImageItem pictureAt(int offset)
{
    LayoutImageItem item;
    item.startOffset = offset;
    item.endOffset = offset;
    return item;
}

LayoutTextItem textFrom(int start, int end)
{
    LayoutTextItem item;
    item.startOffset = start;
    item.endOffset = end;
    return item;
}

} // namespace

class TestReadingProgress : public QObject
{
    Q_OBJECT
private slots:
    void positionForProgress_data()
    {
        QTest::addColumn<QList<int>>("lengths");
        QTest::addColumn<double>("progress");
        QTest::addColumn<int>("chapter");
        QTest::addColumn<int>("offset");
        // The boundary lands at the end of chapter 0, not in the empty chapter.
        QTest::newRow("empty chapter at boundary") << QList<int> {100, 0, 300} << 0.25 << 0 << 100;
        QTest::newRow("inside the last") << QList<int> {100, 0, 300} << 0.5 << 2 << 100;
        QTest::newRow("start") << QList<int> {100, 0, 300} << 0.0 << 0 << 0;
        QTest::newRow("end") << QList<int> {100, 0, 300} << 1.0 << 2 << 300;
        QTest::newRow("clamped above") << QList<int> {100, 300} << 7.0 << 1 << 300;
        QTest::newRow("clamped below") << QList<int> {100, 300} << -1.0 << 0 << 0;
        QTest::newRow("halves round away from zero") << QList<int> {3} << 0.5 << 0 << 2;
        QTest::newRow("no text") << QList<int> {0, 0} << 0.5 << 0 << 0;
        QTest::newRow("no chapters") << QList<int> {} << 0.5 << 0 << 0;
    }
    void positionForProgress()
    {
        QFETCH(QList<int>, lengths);
        QFETCH(double, progress);
        QFETCH(int, chapter);
        QFETCH(int, offset);
        const Position position = ReadingProgress::positionForProgress(progress, lengths);
        QCOMPARE(position.chapterIndex, chapter);
        QCOMPARE(position.charOffset, offset);
    }

    void spreadIndexMapping()
    {
        // Seven pages in spreads: four items, the last with an empty right half.
        QCOMPARE(displayItemCount(7, true), 4);
        QCOMPARE(displayItemCount(7, false), 7);
        QCOMPARE(displayItemCount(0, true), 0);
        QCOMPARE(displayIndexFor(5, true), 2);
        QCOMPARE(displayIndexFor(4, true), 2);
        QCOMPARE(displayIndexFor(5, false), 5);
        QCOMPARE(globalIndexForDisplay(3, true), 6);
        QCOMPARE(globalIndexForDisplay(3, false), 3);
    }

    void paginatedProgress()
    {
        // Chapters 0 and 1 loaded (two pages each), chapter 2 still to come.
        const QList<int> lengths {100, 100, 200};
        const QList<LayoutPage> pages {page(0, 0, 0, 50), page(0, 1, 50, 100), page(1, 0, 0, 60),
                                       page(1, 1, 60, 100)};
        PaginatedState state;
        state.pages = &pages;
        state.lastChapterWithPages = 2;

        state.currentPageIndex = 0;
        QCOMPARE(ReadingProgress::paginatedProgress(state, lengths), 50.0 / 400);

        // The window's last page is not the book's end: no 100 % mid-book.
        state.currentPageIndex = 3;
        state.currentChapterIndex = 1;
        QCOMPARE(ReadingProgress::paginatedProgress(state, lengths), 200.0 / 400);

        // A spread: the right page decides, even when it is the next chapter's.
        state.currentPageIndex = 0;
        state.currentChapterIndex = 0;
        state.spread = true;
        QCOMPARE(ReadingProgress::paginatedProgress(state, lengths), 100.0 / 400);
        state.currentPageIndex = 2;
        QCOMPARE(ReadingProgress::paginatedProgress(state, lengths), 200.0 / 400);
        // The place on the right page of a spread: still that spread's right
        // page, not the one after it.
        state.currentPageIndex = 1;
        QCOMPARE(ReadingProgress::paginatedProgress(state, lengths), 100.0 / 400);

        // The last page of the book's last chapter with pages reads 1.
        state.spread = false;
        state.lastChapterWithPages = 1;
        state.currentPageIndex = 3;
        QCOMPARE(ReadingProgress::paginatedProgress(state, lengths), 1.0);

        const QList<LayoutPage> none;
        state.pages = &none;
        QCOMPARE(ReadingProgress::paginatedProgress(state, lengths), 0.0);
    }

    void paginatedProgressWithoutTextLengths()
    {
        const QList<LayoutPage> pages {page(0, 0, 0, 0), page(0, 1, 0, 0), page(1, 0, 0, 0)};
        PaginatedState state;
        state.pages = &pages;
        state.lastChapterWithPages = 3;
        state.currentPageIndex = 1;
        QCOMPARE(ReadingProgress::paginatedProgress(state, {}), 2.0 / 3);
        state.currentPageIndex = 2;
        QVERIFY(ReadingProgress::paginatedProgress(state, {}) < 1.0);
    }

    // Pictures standing as blocks weigh as much as a page of text: reading
    // on through a book of text and picture pages, paged (a page or a
    // spread at a time) or scrolled, the progress grows at every step, the
    // book's end reads 1, and a progress opens where it was reached.
    void picturesCountInTheProgress_data()
    {
        QTest::addColumn<bool>("spread");
        QTest::newRow("pages") << false;
        QTest::newRow("spreads") << true;
    }
    void picturesCountInTheProgress()
    {
        QFETCH(bool, spread);
        const int k = kPictureWeight;
        // Chapter 0: text of 2 000 on three pages; chapter 1: a picture page
        // (the right page of a spread);
        // chapter 2: 300 of text, a picture at 100 on a page of its own;
        // chapter 3: a picture page; chapter 4: text of 500.
        const BookWeights weights({2000, 0, 300, 0, 500}, {{}, {0}, {100}, {0}, {}});
        QCOMPARE(weights.total(), 2800 + 3 * k);
        QCOMPARE(weights.before(3), 2300 + 2 * k);
        LayoutPage picture = page(1, 0, 0, 0);
        picture.items.append(LayoutImageItem {});
        LayoutPage inText = page(2, 1, 100, 100);
        inText.items.append(LayoutImageItem {});
        LayoutPage last = page(3, 0, 0, 0);
        last.items.append(LayoutImageItem {});
        const QList<LayoutPage> pages {page(0, 0, 0, 700), page(0, 1, 700, 1400),
                                       page(0, 2, 1400, 2000), picture,
                                       page(2, 0, 0, 100),  inText,
                                       page(2, 2, 100, 300), last,
                                       page(4, 0, 0, 500)};
        PaginatedState state;
        state.pages = &pages;
        state.spread = spread;
        state.lastChapterWithPages = 4;
        QList<double> seen;
        for (int i = 0; i < pages.size(); i += spread ? 2 : 1) {
            state.currentPageIndex = i;
            state.currentChapterIndex = pages.at(i).chapterIndex;
            seen << ReadingProgress::paginatedProgress(state, weights);
        }
        for (int i = 1; i < seen.size(); ++i)
            QVERIFY2(seen.at(i) > seen.at(i - 1), qPrintable(QString::number(i)));
        QCOMPARE(seen.constLast(), 1.0);
        const double total = double(weights.total());
        if (spread) {
            // The second spread ends on the picture page of chapter 1: its
            // left page is not taken for it.
            QCOMPARE(seen.at(1), (2000 + k) / total);
            QCOMPARE(seen.at(2), (2100 + 2 * k) / total);
        } else {
            QCOMPARE(seen.at(3), (2000 + k) / total);
            QCOMPARE(seen.at(4), (2100 + k) / total);
            QCOMPARE(seen.at(5), (2100 + 2 * k) / total);
        }

        // Scrolled: the text before the place and the pictures up to it.
        QCOMPARE(scrolledProgress(1, 0, weights), (2000 + k) / total);
        QCOMPARE(scrolledProgress(2, 50, weights), (2050 + k) / total);
        QCOMPARE(scrolledProgress(2, 100, weights), (2100 + 2 * k) / total);
        QCOMPARE(scrolledProgress(3, 0, weights), (2300 + 3 * k) / total);
        QCOMPARE(scrolledProgress(4, 500, weights), 1.0);

        // Opening by progress: a target on a picture opens at the picture.
        QCOMPARE(ReadingProgress::positionForProgress((2000 + k / 2) / total, weights), (Position {1, 0}));
        QCOMPARE(ReadingProgress::positionForProgress((2050 + k) / total, weights), (Position {2, 50}));
        QCOMPARE(ReadingProgress::positionForProgress((2100 + k + k / 2) / total, weights), (Position {2, 100}));
        QCOMPARE(ReadingProgress::positionForProgress((2150 + 2 * k) / total, weights), (Position {2, 150}));
        QCOMPARE(ReadingProgress::positionForProgress(1.0, weights), (Position {4, 500}));

        // A book of pictures alone counts its pages.
        const BookWeights pictures({0, 0, 0, 0}, {{0}, {0}, {0}, {0}});
        QCOMPARE(scrolledProgress(1, 0, pictures), 0.5);
        QCOMPARE(ReadingProgress::positionForProgress(0.6, pictures), (Position {2, 0}));
    }

    // Pages that begin with pictures share their start offset with the
    // page before: each still has a place that opens it, and a place given
    // by its offset alone opens what it always has.
    void everyPageHasAPlace()
    {
        using namespace ReadingPlaces;
        // Chapter 2: text, then three pictures at 100 (a page each, the
        // last followed by text from 100), text, and a strip of two
        // pictures at 300 ending the chapter.
        const QList<LayoutPage> pages {
            withItems(page(1, 0, 0, 50), {textFrom(0, 50)}),
            withItems(page(2, 0, 0, 100), {textFrom(0, 100)}),
            withItems(page(2, 1, 100, 100), {pictureAt(100)}),
            withItems(page(2, 2, 100, 100), {pictureAt(100)}),
            withItems(page(2, 3, 100, 200), {pictureAt(100), textFrom(100, 200)}),
            withItems(page(2, 4, 200, 300), {textFrom(200, 300)}),
            withItems(page(2, 5, 300, 300), {pictureAt(300)}),
            withItems(page(2, 6, 300, 300), {pictureAt(300)}),
        };
        const QList<Place> expected {{0, {}},  {0, {}},   {100, {}}, {100, 1},
                                     {100, 2}, {200, {}}, {300, {}}, {300, 1}};
        for (int i = 0; i < pages.size(); ++i) {
            const Place place = placeOfPage(pages, i);
            QCOMPARE(place, expected.at(i));
            QCOMPARE(
                pageIndexForPlace(pages, pages.at(i).chapterIndex, place.offset, place.picture), i);
        }
        // A place after every picture at its offset: what follows them.
        QCOMPARE(pageIndexForPlace(pages, 2, 100, 3), 4);
        QCOMPARE(pageIndexForPlace(pages, 2, 300, 2), 7);
        // A count where no picture stands is the offset alone.
        QCOMPARE(pageIndexForPlace(pages, 2, 150, 4), 4);
        // Offsets alone, as stored before: the first page holding them.
        QCOMPARE(pageIndexForPlace(pages, 2, 100), 2);
        QCOMPARE(pageIndexForPlace(pages, 2, 120), 4);
        QCOMPARE(pageIndexForPlace(pages, 2, 999), 7);
        QCOMPARE(pageIndexForPlace(pages, 3, 0), -1);

        // Scrolled: a text block, three pictures at 100 and the text after
        // them, as the view lays the chapter out.
        const QList<Stretch> blocks {{0, 100, false},
                                     {100, 100, true},
                                     {100, 100, true},
                                     {100, 100, true},
                                     {100, 200, false}};
        const QList<Place> blockPlaces {{40, {}}, {100, 0}, {100, 1}, {100, 2}, {100, 3}};
        const QList<int> atOffset {40, 100, 100, 100, 100};
        for (int i = 0; i < blocks.size(); ++i) {
            const Place place = placeOfStretch(blocks, i, atOffset.at(i));
            QCOMPARE(place, blockPlaces.at(i));
            QCOMPARE(stretchIndexForPlace(blocks, place.offset, place.picture), i);
        }
        // The offset alone opens the text holding it, as before.
        QCOMPARE(stretchIndexForPlace(blocks, 100), 4);
        QCOMPARE(placeOfStretch(blocks, 4, 150), (Place {150, {}}));
    }

    // A strip of pictures at one offset counts one picture at a time,
    // scrolled as paged, and a progress inside the strip opens at its
    // picture.
    void stripCountsPictureByPicture()
    {
        const int k = kPictureWeight;
        const BookWeights weights({100, 0}, {{}, {0, 0, 0, 0}});
        const double total = double(weights.total());
        QCOMPARE(scrolledProgress(1, 0, weights, 0), (100 + k) / total);
        QCOMPARE(scrolledProgress(1, 0, weights, 2), (100 + 3 * k) / total);
        // A place that does not count them has reached them all.
        QCOMPARE(scrolledProgress(1, 0, weights), 1.0);
        QCOMPARE(ReadingProgress::positionForProgress((100 + 2 * k + k / 2) / total, weights),
                 (Position {1, 0, 2}));
        QCOMPARE(ReadingProgress::positionForProgress((100 + k / 2) / total, weights),
                 (Position {1, 0}));
    }

    void blockPictures_data()
    {
        QTest::addColumn<QString>("body");
        QTest::newRow("figures after list items")
            << QStringLiteral("<ol><li>One <img src=\"a.png\"/></li><li>Two</li>"
                              "<li>Three <img src=\"b.png\"/><img src=\"c.png\"/></li></ol>"
                              "<p>After.</p><img src=\"d.png\"/>");
        QTest::newRow("strips in one container")
            << QStringLiteral("<div><img src=\"a.png\"/><img src=\"b.png\"/>"
                              "<img src=\"c.png\"/></div>");
        QTest::newRow("pictures in a quote and a paragraph")
            << QStringLiteral("<blockquote><p>Said <img src=\"a.png\"/></p><p>so.</p>"
                              "</blockquote><p>Text <img src=\"b.png\"/> goes on"
                              "<img src=\"c.png\" width=\"12\" height=\"12\"/>.</p>");
    }

    // The progress weighs the very pictures the pages show as images: every
    // picture standing as a block, at the offset the layout gives it.
    void blockPictures()
    {
        QFETCH(QString, body);
        const QByteArray xhtml
            = QStringLiteral("<html xmlns=\"http://www.w3.org/1999/xhtml\"><body>%1</body></html>")
                  .arg(body)
                  .toUtf8();
        const NormalizedChapter chapter
            = ChapterXhtmlParser::parse(QStringLiteral("c.xhtml"), xhtml);
        const FixedTextMeasurer measurer;
        const ChapterPages pages
            = PageLayoutEngine(measurer).paginate(chapter.blocks, 0, 17, 1.75, 700, 500);
        QList<int> shown;
        for (const LayoutPage &laidOut : pages) {
            for (const LayoutItem &item : laidOut.items) {
                if (const auto *image = std::get_if<LayoutImageItem>(&item))
                    shown << image->startOffset;
            }
        }
        QVERIFY(!shown.isEmpty());
        QCOMPARE(ReadingPlaces::blockPictureOffsets(chapter.blocks), shown);
    }

    void scrolledProgressAndLastChapter()
    {
        QCOMPARE(scrolledProgress(1, 50, {100, 100}), 0.75);
        QCOMPARE(scrolledProgress(1, 50, {}), 0.0);
        QCOMPARE(lastChapterWithPages({true, false, true, false}), 2);
        QCOMPARE(lastChapterWithPages({false}), -1);
    }

    void saveIsDebouncedToTheLastPosition()
    {
        QList<ProgressSaveScheduler::Request> saved;
        ProgressSaveScheduler scheduler(
            [&](const ProgressSaveScheduler::Request &r) { saved << r; });
        QElapsedTimer clock;
        clock.start();
        scheduler.schedule(0, 10, 0);
        QTest::qWait(100);
        scheduler.schedule(0, 20, 1);
        QTest::qWait(100);
        scheduler.schedule(1, 5, 0);
        QTest::qWait(300);
        QVERIFY(saved.isEmpty()); // 300 ms after the last change
        QTRY_COMPARE_WITH_TIMEOUT(saved.size(), 1, TestWait::kLimitMs);
        QVERIFY(clock.elapsed() >= 600);
        QCOMPARE(saved.first().chapterIndex, 1);
        QCOMPARE(saved.first().charOffset, 5);
        QCOMPARE(saved.first().pageIndexInChapter, std::optional<int>(0));
        QTest::qWait(500);
        QCOMPARE(saved.size(), 1);
    }

    void flushStoresThePendingSaveAtOnce()
    {
        QList<ProgressSaveScheduler::Request> saved;
        ProgressSaveScheduler scheduler(
            [&](const ProgressSaveScheduler::Request &r) { saved << r; });
        scheduler.flush();
        QVERIFY(saved.isEmpty());
        scheduler.schedule(2, 30);
        QVERIFY(scheduler.isPending());
        scheduler.flush(); // the screen closes
        QCOMPARE(saved.size(), 1);
        QCOMPARE(saved.first().chapterIndex, 2);
        QVERIFY(!scheduler.isPending());
        QTest::qWait(500);
        QCOMPARE(saved.size(), 1);

        scheduler.schedule(3, 1);
        scheduler.cancel();
        QTest::qWait(500);
        QCOMPARE(saved.size(), 1);
    }

    void logLine()
    {
        QCOMPARE(progressUpdateLogLine({2, 40, 3}, 0.123456, QStringLiteral("epubcfi(/6/6[c]!/4:0)")),
                 QStringLiteral("[EpubV3][Progress] progress_update chapter=2, page=4, charOffset=40, "
                                "approxProgress=0.1235, cfi=epubcfi(/6/6[c]!/4:0)"));
        QVERIFY(progressUpdateLogLine({2, 40, std::nullopt}, 1, QString()).contains(QLatin1String("page=--")));
    }
};

QTEST_GUILESS_MAIN(TestReadingProgress)
#include "tst_reading_progress.moc"
