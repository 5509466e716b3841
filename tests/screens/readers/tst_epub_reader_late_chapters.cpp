/*
 * Runs an EPUB reader screen through books whose later chapters or fallback pages arrive after the
 * first page is shown, and checks that stored highlights, search and read-aloud still find their
 * words. Most tests first open the book with everything loaded, turn known quotes into CFI ranges
 * and store them as annotations, then close and open the book again. The second opening often runs
 * under ChapterFirstOpening, a guard over process-wide policy settings, so a test decides when the
 * remaining chapters come in. Painting is judged twice by markerMismatch: by the offsets handed to
 * the view and by counting red pixels in a grab of it. Chapters are numbered by their position in
 * the list the book was built from.
 */
#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/chapter_block_model.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_annotation_controller.h"
#include "screens/readers/v3/epub_annotation_ranges.h"
#include "screens/readers/v3/epub_opening_policy.h"
#include "screens/readers/v3/epub_read_aloud.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_reading_settings.h"
#include "screens/readers/v3/epub_search_controller.h"
#include "screens/readers/v3/epub_search_sheet.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/page_text_block.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_page_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/epub_reader_session.h"
#include "support/test_wait.h"
#include "theme/app_theme.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"

#include <QBuffer>
#include <QDir>
#include <QImage>
#include <QLineEdit>
#include <QScopeGuard>
#include <QTest>

#include <algorithm>

using namespace Qt::StringLiterals;

namespace {

// One chapter of the small book: a heading and a paragraph with the quote
// that is highlighted in its middle.
struct Chapter
{
    // Goes into the heading. It is part of the chapter's layout text too, so offsets in that text
    // do not start at the paragraph.
    QString title;
    QString before;
    // Has to occur once in its chapter, because the tests locate it with indexOf, which takes the
    // first match. It needs at least three characters for quotePoint.
    QString quote;
    // Follows the quote in the same paragraph with no separator added, so the text itself carries
    // the comma or space. A highlight that runs too far would therefore reach onto this text.
    QString after;
};

// The position in the returned list is the chapter index used by the tests. In the first English
// chapter `before` has 68 characters and the quote 28, so the quote covers 68 to 96 of its
// paragraph.
QList<Chapter> chaptersOf(const QString &language)
{
    // Any value other than exactly "zh" gets the English chapters. The Chinese ones have no spaces
    // between words, so the offsets are also tried on text without word gaps.
    if (language == u"zh")
        return {
            {u"第一章"_s, u"清晨的港口很安静，渔船一条条靠在岸边。"_s, u"海鸥在灰色的桅杆上盘旋"_s,
             u"，潮水慢慢退去。"_s},
            {u"第二章"_s, u"夜里的小街只剩一家客栈还亮着。"_s, u"门上挂着一盏摇晃的灯笼"_s,
             u"，风从巷口吹进来。"_s},
            {u"第三章"_s, u"冬天来得很早，河面结了薄冰。"_s, u"雪落在古老的石桥上"_s,
             u"，行人的脚印很快又被盖住。"_s},
        };
    return {
        {u"One"_s, u"The harbour lay quiet at dawn, the boats pulled up along the shore. "_s,
         u"Gulls circled the grey masts"_s, u" while the tide slowly turned."_s},
        {u"Two"_s, u"At night only the inn at the end of the lane still showed a light. "_s,
         u"A lantern swung over the door"_s, u" and the wind came in from the street."_s},
        {u"Three"_s, u"Winter came early that year and the river froze thin. "_s,
         u"Snow settled on the old bridge"_s, u" and covered the walkers' steps again."_s},
    };
}

// A red the page draws nothing else in.
constexpr qint64 kMarker = 0xFFE00000;

// Tells marker pixels from the rest by how far red stands above the stronger of green and blue.
// White, black and grey give 0; the pure marker gives 224 - 0 = 224.
bool marked(QRgb pixel)
{
    // Comparing channels instead of matching one colour lets a translucent marker count as well:
    // at half opacity over grey the difference is still 112. The green of the test pictures gives
    // 30 - 150 = -120 and is not counted.
    return qRed(pixel) - std::max(qGreen(pixel), qBlue(pixel)) > 60;
}

// Every book opens at the chapter of its place, with the chapters after
// that one held back until released; the defaults come back when it goes.
struct ChapterFirstOpening
{
    // Being a default member initializer, this reads the policy before the constructor body sets
    // it to 0. Assigning it in the body after that call would save 0 as the value to restore.
    const qint64 defaultMinBytes = EpubOpeningPolicy::chapterFirstMinBytes();

    // Sets process-wide policy, so it has to exist before the book is opened. A pass that waits
    // for all chapters belongs before it, since loading is held from here until a test releases
    // it.
    ChapterFirstOpening()
    {
        EpubOpeningPolicy::setChapterFirstMinBytes(0);
        EpubOpeningPolicy::setBackgroundLoadingHeld(true);
    }
    // Runs on an early return from a failed QVERIFY too, so the next test starts with the usual
    // policy. The byte limit goes back to the value saved on entry, while holding is set to false
    // whatever it was before.
    ~ChapterFirstOpening()
    {
        EpubOpeningPolicy::setChapterFirstMinBytes(defaultMinBytes);
        EpubOpeningPolicy::setBackgroundLoadingHeld(false);
    }
    // A copy would restore the defaults when it was destroyed, while the first object was still
    // meant to keep them changed.
    ChapterFirstOpening(const ChapterFirstOpening &) = delete;
    ChapterFirstOpening &operator=(const ChapterFirstOpening &) = delete;
};

// Empty when the view paints the marker over the quote's glyphs and nowhere
// else, and the highlight it was given covers the quote exactly; else what
// is wrong.
QString markerMismatch(V3TextSurfaceView *view, const QList<PageAnnotationRange> &ranges,
                       const QString &quote)
{
    // Stays null unless a text item holds the whole quote within one block. A quote split between
    // two blocks counts as not being on the view.
    const SelectableText *text = nullptr;
    for (const SelectableText &candidate : view->textSelection().texts()) {
        // The item kind is tested first, so the block's text is looked at for text items and no
        // others.
        if (candidate.isTextItem && candidate.block->text().contains(quote)) {
            text = &candidate;
            break;
        }
    }
    if (!text)
        return u"the quote is not on the view"_s;
    // Two kinds of offset are in use from here: `at` counts within the block, while `start` and
    // `end` add the block's own start and are comparable with the annotation ranges. With a block
    // starting at 10 and the quote at 68 in it, a 28-character quote gives 78 to 106.
    const int at = int(text->block->text().indexOf(quote));
    const int start = text->startOffset + at;
    const int end = start + int(quote.size());
    // Both ends must agree, so a highlight one character too long fails here even though the pixel
    // count below could still pass. Other ranges in the list do no harm.
    const bool given
        = std::any_of(ranges.cbegin(), ranges.cend(), [&](const PageAnnotationRange &r) {
              return r.start == start && r.end == end;
          });
    if (!given)
        return QStringLiteral("no highlight over %1-%2 among %3")
            .arg(start)
            .arg(end)
            .arg(ranges.size());

    // Rendering the widget itself tests what is painted, not what was asked for. The conversion to
    // a 32-bit format is what allows the scan lines to be read as QRgb values below.
    const QImage image = view->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // The grab can have more pixels than the view has units, so the text rectangles must be scaled
    // by this before they are compared with pixel positions.
    const qreal ratio = image.devicePixelRatio();
    QList<QRect> inside;
    QList<QRect> near;
    // Takes offsets within the block, hence `at` and not `start`. A quote that wraps can have
    // several rectangles, and they are kept in a list for that reason.
    for (const QRectF &rect : text->block->rangeRects(at, at + int(quote.size()))) {
        const QRectF placed = rect.translated(text->origin);
        // Position and size are both scaled, then rounded outwards to whole pixels. At a ratio of
        // 2, a box at (10, 20) of 50 by 12 becomes one at (20, 40) of 100 by 24.
        inside.append(QRectF(placed.topLeft() * ratio, placed.size() * ratio).toAlignedRect());
        // A band of three pixels around the quote where red is counted neither for nor against.
        // Without it, marker edges that spill slightly over the glyph boxes would count as painted
        // elsewhere.
        near.append(inside.last().adjusted(-3, -3, 3, 3));
    }
    // Pixel counts for the verdict below. With an area of 3000, `within` must reach 1000; with
    // 1500 within, up to 30 red pixels elsewhere are accepted and 31 fail. An area of 0 needs its
    // own test, since a quote outside the image would give three zeros and pass both comparisons.
    qsizetype area = 0;
    qsizetype within = 0;
    qsizetype elsewhere = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const QPoint point(x, y);
            const bool in = std::any_of(inside.cbegin(), inside.cend(),
                                        [&](const QRect &r) { return r.contains(point); });
            // Adds 1 for a pixel in any of the boxes, so a pixel where two line boxes overlap is
            // counted once.
            area += in;
            if (!marked(line[x]))
                continue;
            if (in)
                ++within;
            else if (std::none_of(near.cbegin(), near.cend(),
                                  [&](const QRect &r) { return r.contains(point); }))
                ++elsewhere;
        }
    }
    // The marker fills the lines behind the glyphs: most of the quote's box.
    if (area == 0 || within * 3 < area || elsewhere * 50 > within)
        return QStringLiteral("marker pixels: %1 of %2 on the quote, %3 elsewhere")
            .arg(within)
            .arg(area)
            .arg(elsewhere);
    // An empty string means the highlight is right, which lets callers pass any other result
    // straight on as the failure message.
    return {};
}

// The centre of the quote's first glyphs, in view coordinates.
QPoint quotePoint(V3TextSurfaceView *view, const QString &quote)
{
    // Takes the first text item holding the quote. The quote must be on the view already: if it is
    // missing, the result is the point (0, 0) and a click there would miss the highlight.
    for (const SelectableText &text : view->textSelection().texts()) {
        // Items that are not text get -1, the same as a text without the quote, so their block is
        // not looked at.
        const int at = text.isTextItem ? int(text.block->text().indexOf(quote)) : -1;
        if (at >= 0)
            return text.block->rangeRects(at + 1, at + 3)
                .first()
                .translated(text.origin)
                .center()
                .toPoint();
    }
    return {};
}

// The bodies of a book of these chapters: each a heading and a paragraph
// holding its quote.
QStringList chapterBodies(const QList<Chapter> &chapters)
{
    // The parts are joined into markup as they are, without escaping, so chapter texts must not
    // contain characters such as < or &. One body is made per chapter, in order, which keeps list
    // index and chapter index the same.
    QStringList bodies;
    for (const Chapter &chapter : chapters)
        bodies.append(u"<h1>"_s + chapter.title + u"</h1><p>"_s + chapter.before + chapter.quote
                      + chapter.after + u"</p>"_s);
    return bodies;
}

// The book at `path`, under `title`, saved in the library of `f`.
Book savedBook(EpubReaderSession &f, const QString &path, const QString &title)
{
    Book book;
    book.title = title;
    book.format = u"epub"_s;
    book.filePath = path;
    // The save is waited for, so the callers can open the book and store annotations against it
    // directly afterwards.
    awaitTask(f.container.repository().saveBook(book));
    return book;
}

// Three picture pages, each naming the contents as its fallback: two green
// pictures, and a third that cannot be drawn.
QList<EpubFixture::Picture> fallbackPictures()
{
    QList<EpubFixture::Picture> pictures;
    // Gives images/p1.png and images/p2.png, encoded in memory through a buffer that has to be
    // open for writing before the image can be saved into it.
    for (int i = 1; i <= 2; ++i) {
        QImage image(300, 400, QImage::Format_RGB32);
        image.fill(QColor(30, 150, 60));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        pictures.append({u"images/p%1.png"_s.arg(i), u"image/png"_s, png});
    }
    // The bytes are plain words under a JPEG media type, so decoding fails. This is the third
    // picture, index 2, and that is the chapter the fallback tests go to.
    pictures.append({u"images/p3.jpg"_s, u"image/jpeg"_s, QByteArray("not a picture")});
    return pictures;
}

// The range of `length` characters from `start` of the layout text of
// chapter `chapter`, as a selection makes it.
ReadingSelectionCfiRange rangeIn(EpubV3ReaderScreen *screen, int chapter, int start, int length)
{
    // The end is exclusive: the 8 characters of "Contents" from offset 12 give 12 to 20. The
    // chapter must have been loaded, and for a fallback page its fallback read, since the offsets
    // are resolved through that chapter's present text index.
    return EpubCfiCodec::generateRange(*screen->parsedEpub(), *screen->textIndexes().at(chapter),
                                       ReadingSelectionRange {chapter, start, start + length});
}

// The colour is what ties the stored highlights to the pixel test: a style whose colour marked()
// does not recognise would make markerMismatch fail on a correct page.
ReaderAnnotationStyleDraft markerStyle()
{
    return {u"highlight"_s, kMarker, u"solid"_s, u"normal"_s, u"marker"_s, 0.45};
}

// The view showing chapter `chapter` of `screen` once it has settled there
// (scrolled, or the page of that chapter drawn); none before.
V3TextSurfaceView *settledChapterView(EpubV3ReaderScreen *screen, bool scrolled, int chapter)
{
    // Meant to be polled: a null result says "not yet", and callers ask again until their time
    // limit. They also ask again after each move instead of keeping the old pointer.
    if (scrolled) {
        V3ScrolledViewport *view = screen->scrolledViewport();
        // All of these must hold together. Grabbing the view during an animation or a chapter
        // transition could show the text away from where its rectangles say it is.
        const bool settled = view->isVisible() && view->extentsKnown()
            && view->chapterIndex() == chapter && !view->isAnimating()
            && !view->isTransitionInProgress();
        return settled ? view->chapterView() : nullptr;
    }
    // The chapter index alone is not enough, because it can be right while the pages are still
    // being rebuilt or not drawn yet.
    if (screen->pageWindow().currentChapterIndex() != chapter || screen->pageWindow().isRebuilding()
        || !screen->viewport()->arePagesDrawn())
        return nullptr;
    // The viewport can hold several page views, so hidden ones and those showing a page of another
    // chapter are passed over.
    for (V3PageView *view : screen->viewport()->pageViews()) {
        if (view->isVisible() && view->inputs().page.chapterIndex == chapter)
            return view;
    }
    return nullptr;
}

// The paged and the scrolled reading modes, as rows.
void addModes()
{
    // The column name must match the QFETCH in the tests that use these rows. The values are
    // written to the reader mode preference as they stand, and the tests compare them with
    // "scrolled" to choose their path.
    QTest::addColumn<QString>("mode");
    QTest::newRow("paged") << u"paginated"_s;
    QTest::newRow("scrolled") << u"scrolled"_s;
}

} // namespace

// Each test builds its own session, so no book or preference is handed from one to the next
// through this class; it has no fields. The process-wide opening policy is the shared state, and
// ChapterFirstOpening puts it back.
class TestEpubReaderLateChapters : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this once before the first test, so the application is prepared before any
    // screen exists. Fixing one light theme means that all pixel counts are taken under the same
    // page colours.
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // A book with a highlight in each of its three chapters, reopened at a
    // place in each chapter in turn, and from a note ("Back to Book"):
    // whichever chapter it opens at, every highlight is painted on its quote
    // when its chapter is read, paged and scrolled, and a tap on it opens
    // its sheet. The chapters after the opening one come in while the first
    // page already shows its highlight.
    void everyChapterPaintsItsHighlights_data()
    {
        // The four rows are each language in each reading mode. The names given to the columns are
        // the ones QFETCH looks up.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("mode");
        QTest::newRow("English, paged") << u"en"_s << u"paginated"_s;
        QTest::newRow("English, scrolled") << u"en"_s << u"scrolled"_s;
        QTest::newRow("Chinese, paged") << u"zh"_s << u"paginated"_s;
        QTest::newRow("Chinese, scrolled") << u"zh"_s << u"scrolled"_s;
    }
    void everyChapterPaintsItsHighlights()
    {
        QFETCH(QString, language);
        QFETCH(QString, mode);
        EpubReaderSession f(language);
        // Written before the first opening, so the preparing pass and the checked openings both
        // run in the mode of the row.
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        // Pages turn at once: what is checked is the page turned to.
        f.container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey, u"off"_s);
        const QList<Chapter> chapters = chaptersOf(language);
        const QStringList bodies = chapterBodies(chapters);
        const QString path = QDir(f.env.documentsDir()).filePath(u"harbour.epub"_s);
        QVERIFY(EpubFixture::writeBook(path, u"Harbour"_s, bodies));
        Book book = savedBook(f, path, u"Harbour"_s);

        // The highlights are stored as a selection makes them, with the
        // book's own location strings; and a place at each chapter's start.
        QStringList places;
        // The start location of each highlight, passed to open() later as the target to jump to
        // when coming from a note.
        QStringList quoteStarts;
        {
            // This pass has to come before ChapterFirstOpening is created: it waits for every
            // chapter, and with loading held that wait could not end. The braces keep this screen
            // pointer from being used after the close.
            EpubV3ReaderScreen *screen = f.open(book);
            QVERIFY(screen);
            QVERIFY(awaitTask(screen->waitForAllChapters()));
            const ParsedEpub &parsed = *screen->parsedEpub();
            for (int i = 0; i < chapters.size(); ++i) {
                const ChapterTextIndex &index = *screen->textIndexes().at(i);
                // The offset is searched for in the layout text, which also holds the heading,
                // because that is the text selections are counted in. The length of `before` would
                // be the wrong offset.
                const int start = int(chapterLayoutText(screen->chapters().at(i)->blocks)
                                          .indexOf(chapters.at(i).quote));
                // indexOf gives -1 for a missing quote; stopping here keeps a range with a
                // negative start from being stored.
                QVERIFY(start >= 0);
                const ReadingSelectionCfiRange range = EpubCfiCodec::generateRange(
                    parsed, index,
                    ReadingSelectionRange {i, start, start + int(chapters.at(i).quote.size())});
                const ReaderAnnotationStyleDraft style = markerStyle();
                ReadingAnnotation record = EpubAnnotations::buildRecord(book, chapters.at(i).quote,
                                                                        range, 0.3 * i, style);
                awaitTask(f.container.repository().saveReadingAnnotation(record));
                // Offset 0 of chapter i, used below as the saved reading place that makes the book
                // open in that chapter.
                places.append(EpubCfiCodec::generate(parsed, index, ReadingPosition {i, 0}));
                quoteStarts.append(range.startCfi);
            }
            QVERIFY(f.close());
        }

        // Lives to the end of the test, through all four openings. It is declared after the
        // session, so it is destroyed first.
        const ChapterFirstOpening chapterFirst;
        const bool scrolled = mode == u"scrolled";
        // At the stored place in each chapter; then, kept in the first,
        // "Back to Book" from a note on the second chapter's highlight.
        const QList<std::pair<int, bool>> openings {{0, false}, {1, false}, {2, false}, {1, true}};
        // Each pair is the chapter to open at and whether it is reached from a note.
        for (const std::pair<int, bool> &entry : openings) {
            const int opening = entry.first;
            const bool fromNote = entry.second;
            // For the note case the saved place stays in chapter 0 while the target lies in
            // chapter 1. Landing in chapter 1 then shows that the target was followed and not the
            // saved place.
            book.epubCfi = places.at(fromNote ? 0 : opening);
            EpubV3ReaderScreen *screen
                = f.open(book, fromNote ? std::optional(quoteStarts.at(opening)) : std::nullopt);
            QVERIFY(screen);
            QCOMPARE(screen->pageWindow().currentChapterIndex(), opening);
            // Proves that the hold works. If all chapters were in already, the checks below would
            // pass without testing late arrival at all.
            QVERIFY(!screen->allChaptersReady());

            // The shown chapter's view, once it is laid out and drawn.
            const auto shownView = [&](int chapter) {
                return settledChapterView(screen, scrolled, chapter);
            };
            const auto rangesOf = [&](V3TextSurfaceView *view) {
                // The cast must follow the same mode as settledChapterView, which hands out the
                // chapter view when scrolled and a page view otherwise.
                return scrolled
                    ? static_cast<ScrolledChapterView *>(view)->inputs().annotationRanges
                    : static_cast<V3PageView *>(view)->inputs().annotationRanges;
            };
            const auto check = [&](int chapter) -> QString {
                V3TextSurfaceView *view = nullptr;
                // The wait keeps the event loop running, so loading and painting go on between
                // polls. The view found by the last poll is left in `view` for the comparison
                // after it.
                if (!QTest::qWaitFor([&] { return (view = shownView(chapter)) != nullptr; },
                                     TestWait::kLimitMs))
                    return QStringLiteral("chapter %1 not shown").arg(chapter);
                return markerMismatch(view, rangesOf(view), chapters.at(chapter).quote);
            };
            const auto go = [&](int chapter) {
                // Moves by one chapter at most. One key press turns one page, so the target has to
                // be a neighbour and the chapters have to fit on a page each; a target two
                // chapters off would run into the time limit.
                const int from = screen->pageWindow().currentChapterIndex();
                if (chapter == from)
                    return true;
                if (scrolled) {
                    awaitTask(screen->doScrolledChapterTransition(chapter > from));
                } else {
                    QTest::keyClick(screen->viewport(),
                                    chapter > from ? Qt::Key_Right : Qt::Key_Left);
                }
                return QTest::qWaitFor(
                    [&] { return screen->pageWindow().currentChapterIndex() == chapter; },
                    TestWait::kLimitMs);
            };

            // The opening chapter, with the rest still to come.
            const QString where
                = QStringLiteral("opened at %1%2")
                      .arg(QString::number(opening), fromNote ? u" from a note"_s : QString());
            // Must come before the release below, so that the highlight is seen painted while the
            // other chapters are still missing.
            QString mismatch = check(opening);
            QVERIFY2(mismatch.isEmpty(), qPrintable(where + u": "_s + mismatch));
            // Lets the held chapters come in. For an opening at chapter 1 or 2 that includes
            // chapters before the one being shown.
            EpubOpeningPolicy::setBackgroundLoadingHeld(false);
            QVERIFY(
                QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));

            // To the last chapter and back to the first, each chapter one page.
            QList<int> route;
            // Opening at 0 gives 1, 2, 1, 0; at 1 it gives 2, 1, 0; at 2 this loop adds nothing
            // and the route is 1, 0. Every step goes to a neighbour, as `go` needs.
            for (int c = opening + 1; c < chapters.size(); ++c)
                route.append(c);
            for (int c = int(chapters.size()) - 2; c >= 0; --c)
                route.append(c);
            for (const int chapter : route) {
                QVERIFY2(go(chapter), qPrintable(QStringLiteral("to chapter %1").arg(chapter)));
                mismatch = check(chapter);
                QVERIFY2(mismatch.isEmpty(),
                         qPrintable(QStringLiteral("%1, chapter %2: %3")
                                        .arg(where, QString::number(chapter), mismatch)));
                if (chapter == opening)
                    continue;
                // Pictures are saved when the environment variable is set, and just for the second
                // chapter of the opening at chapter 0. That chapter is passed twice and the second
                // picture replaces the first, leaving one file per row.
                const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
                if (!dir.isEmpty() && opening == 0 && chapter == 1) {
                    QDir().mkpath(dir);
                    f.navigator.grab().save(QDir(dir).filePath(
                        QStringLiteral("highlight-other-chapter-%1-%2.png").arg(mode, language)));
                }
            }

            // A tap on a highlight outside the opening chapter opens its sheet.
            const int other = opening == 0 ? 1 : 0;
            // The route ended in chapter 0, so this is either one step to chapter 1 or no move at
            // all.
            QVERIFY(go(other));
            V3TextSurfaceView *view = nullptr;
            QVERIFY(QTest::qWaitFor([&] { return (view = shownView(other)) != nullptr; },
                                    TestWait::kLimitMs));
            EpubAnnotationController &annotations = screen->tools()->annotations();
            // The click goes to the view itself because quotePoint answers in that view's
            // coordinates.
            QTest::mouseClick(view, Qt::LeftButton, {}, quotePoint(view, chapters.at(other).quote));
            QTRY_VERIFY(annotations.tapSheet());
            BottomSheet::of(annotations.tapSheet())->pop();
            // Waits until the sheet is gone, so the session is not closed with it still up.
            QTRY_VERIFY(!annotations.tapSheet());

            QVERIFY(f.close());
            // The hold was released in this round. Without setting it again the next opening could
            // load everything at once and fail the check that chapters are still missing.
            EpubOpeningPolicy::setBackgroundLoadingHeld(true);
        }
    }

    // Cost, counted: a book with highlights in each of its chapters, opened
    // in its middle; the chapters before and after come in one by one while
    // its page shows. Each chapter's highlights are located once, when it is
    // first shown; no arrival of another chapter locates them again; and a
    // page's pieces are cut looking at its own chapter's highlights only.
    void eachChapterIsLocatedOnce_data() { addModes(); }
    void eachChapterIsLocatedOnce()
    {
        QFETCH(QString, mode);
        // A word is five characters as long as there are at most 10 chapters and 100 words in
        // each. The words of a chapter must also fit on one page, since the paged row expects all
        // 30 highlights there and one key press per chapter.
        constexpr int kChapters = 6;
        constexpr int kPerChapter = 30;
        EpubReaderSession f;
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        f.container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey, u"off"_s);
        // Chapter 2, word 7 gives "k2n07". The fixed width keeps any word from being found inside
        // another, so indexOf cannot hit the wrong one.
        const auto word = [](int chapter, int i) {
            return QStringLiteral("k%1n%2").arg(chapter).arg(i, 2, 10, QLatin1Char('0'));
        };
        QStringList bodies;
        for (int c = 0; c < kChapters; ++c) {
            QStringList words;
            for (int i = 0; i < kPerChapter; ++i)
                words.append(word(c, i));
            bodies.append(u"<h1>Part %1</h1><p>"_s.arg(c) + words.join(u' ') + u"</p>"_s);
        }
        const QString path = QDir(f.env.documentsDir()).filePath(u"marks.epub"_s);
        QVERIFY(EpubFixture::writeBook(path, u"Marks"_s, bodies));
        Book book = savedBook(f, path, u"Marks"_s);

        // The location of the start of chapter 2, taken while everything is loaded. It leaves two
        // chapters before and three after the opening one to arrive late.
        QString middle;
        {
            EpubV3ReaderScreen *screen = f.open(book);
            QVERIFY(screen);
            QVERIFY(awaitTask(screen->waitForAllChapters()));
            const ParsedEpub &parsed = *screen->parsedEpub();
            const ReaderAnnotationStyleDraft style = markerStyle();
            for (int c = 0; c < kChapters; ++c) {
                const ChapterTextIndex &index = *screen->textIndexes().at(c);
                const QString text = chapterLayoutText(screen->chapters().at(c)->blocks);
                for (int i = 0; i < kPerChapter; ++i) {
                    const int start = int(text.indexOf(word(c, i)));
                    QVERIFY(start >= 0);
                    // The 5 is the fixed length of the words built above; a change to their format
                    // must change it too.
                    const ReadingSelectionCfiRange range = EpubCfiCodec::generateRange(
                        parsed, index, ReadingSelectionRange {c, start, start + 5});
                    ReadingAnnotation record
                        = EpubAnnotations::buildRecord(book, word(c, i), range, 0.1, style);
                    awaitTask(f.container.repository().saveReadingAnnotation(record));
                }
            }
            middle = EpubCfiCodec::generate(parsed, *screen->textIndexes().at(2),
                                            ReadingPosition {2, 0});
            QVERIFY(f.close());
        }

        const ChapterFirstOpening chapterFirst;
        book.epubCfi = middle;
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 2);
        const bool scrolled = mode == u"scrolled";
        EpubAnnotationController &annotations = screen->tools()->annotations();
        // The highlights the shown chapter's view was given.
        const auto shownRanges = [&](int chapter) -> std::optional<qsizetype> {
            // An unset result means the chapter is not settled yet, which is different from a
            // settled view with 0 highlights.
            if (scrolled) {
                V3ScrolledViewport *view = screen->scrolledViewport();
                if (!view->isVisible() || !view->extentsKnown() || view->chapterIndex() != chapter
                    || view->isTransitionInProgress())
                    return std::nullopt;
                return view->chapterView()->inputs().annotationRanges.size();
            }
            if (screen->pageWindow().currentChapterIndex() != chapter
                || screen->pageWindow().isRebuilding() || !screen->viewport()->arePagesDrawn())
                return std::nullopt;
            for (V3PageView *view : screen->viewport()->pageViews()) {
                if (view->isVisible() && view->inputs().page.chapterIndex == chapter)
                    return view->inputs().annotationRanges.size();
            }
            return std::nullopt;
        };
        const auto painted = [&](int chapter) {
            // An unset optional compares unequal to any number, so this one comparison waits for
            // the chapter to settle and for all 30 highlights to be there.
            return QTest::qWaitFor([&] { return shownRanges(chapter) == kPerChapter; },
                                   TestWait::kLimitMs);
        };
        QVERIFY(painted(2));
        // With the other chapters held back, the 30 of the opening chapter are all that may have
        // been located. A count above that would mean work done for chapters not shown.
        QCOMPARE(annotations.highlightsLocated(), kPerChapter);

        EpubOpeningPolicy::setBackgroundLoadingHeld(false);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        // Checks that the shown page still has its highlights after five other chapters have come
        // in around it.
        QVERIFY(painted(2));
        // Through the book to its end, back to its start, and to the middle.
        QList<int> route {3, 4, 5, 4, 3, 2, 1, 0, 1, 2};
        for (const int chapter : route) {
            const int from = screen->pageWindow().currentChapterIndex();
            if (scrolled)
                awaitTask(screen->doScrolledChapterTransition(chapter > from));
            else
                QTest::keyClick(screen->viewport(), chapter > from ? Qt::Key_Right : Qt::Key_Left);
            QVERIFY2(painted(chapter), qPrintable(QStringLiteral("chapter %1").arg(chapter)));
        }
        // 6 times 30 is 180, exactly one location for each highlight. Since the count also covers
        // the arrivals and the return visits, either of them locating again would push it above
        // 180.
        QCOMPARE(annotations.highlightsLocated(), kChapters * kPerChapter);

        // The pieces of a page, cut anew: its chapter's highlights are looked at.
        const qint64 examined = annotations.highlightsExamined();
        // Without this the ranges could be answered from the cache and the counter would not show
        // what a cut costs.
        annotations.invalidateAnnotationRangeCache();
        if (scrolled)
            QCOMPARE(annotations.annotationRangesForChapter(2).size(), kPerChapter);
        else
            QCOMPARE(
                annotations.annotationRangesForPage(screen->pageWindow().currentPageIndex()).size(),
                kPerChapter);
        // One chapter's 30, not the book's 180: cutting a page does not go through the highlights
        // of other chapters.
        QCOMPARE(annotations.highlightsExamined() - examined, kPerChapter);
        // Dropping the cut pieces must not drop the located positions, so the total stays at 180.
        QCOMPARE(annotations.highlightsLocated(), kChapters * kPerChapter);
    }

    // A reader's session on a book of four chapters with highlights (one with
    // a note) in three: opened in the second chapter with the rest to come;
    // the font made larger (the pages are laid out anew); a highlight made
    // in the third chapter and one deleted while reading elsewhere; switched
    // to the scrolled view and the font changed again; then opened afresh
    // from the note ("Back to Book"). Every highlight left is painted on its
    // words wherever it is read, and the deleted one nowhere.
    void readersSession()
    {
        EpubReaderSession f;
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, u"paginated"_s);
        f.container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey, u"off"_s);
        // A copy that can be added to; the fourth chapter gives the walk one more neighbour after
        // the chapter that gets its highlight late.
        QList<Chapter> chapters = chaptersOf(u"en"_s);
        chapters.append({u"Four"_s, u"Spring came back to the valley with the swallows. "_s,
                         u"Blossom drifted over the orchard wall"_s, u" into the lane below."_s});
        const QStringList bodies = chapterBodies(chapters);
        const QString path = QDir(f.env.documentsDir()).filePath(u"seasons.epub"_s);
        QVERIFY(EpubFixture::writeBook(path, u"Seasons"_s, bodies));
        Book book = savedBook(f, path, u"Seasons"_s);

        const ReaderAnnotationStyleDraft style = markerStyle();
        // Built while all chapters are loaded, because a range needs the chapter's text index.
        // Storing is separate, so one record can be kept back and added in the middle of the
        // session.
        QList<ReadingAnnotation> records; // one per chapter, not stored yet
        QStringList places;
        {
            EpubV3ReaderScreen *screen = f.open(book);
            QVERIFY(screen);
            QVERIFY(awaitTask(screen->waitForAllChapters()));
            const ParsedEpub &parsed = *screen->parsedEpub();
            for (int i = 0; i < chapters.size(); ++i) {
                const ChapterTextIndex &index = *screen->textIndexes().at(i);
                const int start = int(chapterLayoutText(screen->chapters().at(i)->blocks)
                                          .indexOf(chapters.at(i).quote));
                QVERIFY(start >= 0);
                const ReadingSelectionCfiRange range = EpubCfiCodec::generateRange(
                    parsed, index,
                    ReadingSelectionRange {i, start, start + int(chapters.at(i).quote.size())});
                records.append(EpubAnnotations::buildRecord(book, chapters.at(i).quote, range,
                                                            0.25 * i, style));
                places.append(EpubCfiCodec::generate(parsed, index, ReadingPosition {i, 0}));
            }
            QVERIFY(f.close());
        }
        // Has to be set before the records are saved below, so that the stored annotation carries
        // the note.
        records[1].comment = u"The lantern again"_s;
        // Index 2 is left out on purpose; that highlight is stored later, while the book is open.
        for (const int i : {0, 1, 3})
            awaitTask(f.container.repository().saveReadingAnnotation(records[i]));

        const ChapterFirstOpening chapterFirst;
        book.epubCfi = places.at(1);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        EpubAnnotationController &annotations = screen->tools()->annotations();
        EpubReadingSettings &settings = screen->tools()->settings();

        // Asked anew at each use, not kept in a constant, because the mode is switched twice
        // during this test.
        const auto scrolled = [&] {
            return screen->readerMode() == u"scrolled";
        };
        const auto shownView = [&](int chapter) {
            return settledChapterView(screen, scrolled(), chapter);
        };
        const auto rangesOf = [&](V3TextSurfaceView *view) {
            return scrolled() ? static_cast<ScrolledChapterView *>(view)->inputs().annotationRanges
                              : static_cast<V3PageView *>(view)->inputs().annotationRanges;
        };
        // Empty when the chapter shows its highlight as it should: on its
        // quote, or none at all when `painted` is false.
        const auto check = [&](int chapter, bool painted) -> QString {
            // Waits for the chapter in both cases. An expected absence counts only once the
            // chapter has settled, or a page not laid out yet would pass as having no highlight.
            V3TextSurfaceView *view = nullptr;
            if (!QTest::qWaitFor([&] { return (view = shownView(chapter)) != nullptr; },
                                 TestWait::kLimitMs))
                return QStringLiteral("chapter %1 not shown").arg(chapter);
            // Mode, font size and chapter go into the message, since the same chapters are checked
            // repeatedly under different settings.
            const QString where = QStringLiteral("%1, font %2, chapter %3: ")
                                      .arg(screen->readerMode())
                                      .arg(screen->fontSize())
                                      .arg(chapter);
            // For a deleted highlight it is enough that the view was given no range at all, so the
            // pixels are not counted.
            if (!painted) {
                return rangesOf(view).isEmpty()
                    ? QString()
                    : where + QStringLiteral("%1 highlights").arg(rangesOf(view).size());
            }
            const QString mismatch
                = markerMismatch(view, rangesOf(view), chapters.at(chapter).quote);
            return mismatch.isEmpty() ? mismatch : where + mismatch;
        };
        const auto go = [&](int chapter) {
            const int from = screen->pageWindow().currentChapterIndex();
            if (chapter == from)
                return true;
            if (scrolled())
                awaitTask(screen->doScrolledChapterTransition(chapter > from));
            else
                QTest::keyClick(screen->viewport(), chapter > from ? Qt::Key_Right : Qt::Key_Left);
            return QTest::qWaitFor(
                [&] { return screen->pageWindow().currentChapterIndex() == chapter; },
                TestWait::kLimitMs);
        };
        // Answers false when the time runs out, which includes a step that leaves the font size as
        // it was.
        const auto relaidOut = [&](int steps) {
            // The pages are laid out anew after the size changed: a turn
            // before that would be dropped by the new layout.
            const double before = screen->fontSize();
            // Read before the step so that a finished rebuild can be told from one that has not
            // begun. The size may change at once while the old pages are still there; the higher
            // count shows that the new layout was made. This is relied on in the scrolled mode as
            // well.
            const int rebuilds = screen->pageWindow().rebuildCount();
            settings.stepFontSize(steps);
            return QTest::qWaitFor(
                [&] {
                    return screen->fontSize() != before
                        && screen->pageWindow().rebuildCount() > rebuilds
                        && !screen->pageWindow().isRebuilding();
                },
                TestWait::kLimitMs);
        };
        // Whether a highlight is expected in each chapter, by chapter index. The walk reads this
        // list by reference, so changing an entry changes what later walks demand.
        QList<bool> stored {true, true, false, true};
        // Goes through the chapters in order and stops at the first one that cannot be reached or
        // shows the wrong thing. A route has to begin at the current chapter or a neighbour and
        // move by single steps.
        const auto walk = [&](const QList<int> &route) -> QString {
            for (const int chapter : route) {
                if (!go(chapter))
                    return QStringLiteral("not at chapter %1").arg(chapter);
                const QString mismatch = check(chapter, stored.at(chapter));
                if (!mismatch.isEmpty())
                    return mismatch;
            }
            return {};
        };

        QString mismatch = check(1, true);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // Larger, while the other chapters are still to come.
        QVERIFY(relaidOut(1));
        // The page was laid out again with larger text, so the rectangles moved; the highlight has
        // to follow although the other chapters are still missing.
        mismatch = check(1, true);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        EpubOpeningPolicy::setBackgroundLoadingHeld(false);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        // A second step, now with all chapters in, so the new layout covers the whole book.
        QVERIFY(relaidOut(1));
        mismatch = walk({1, 0, 1});
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        // A new highlight in the third chapter, stored as a selection stores
        // it; the first chapter's deleted from its sheet's choice.
        awaitTask(f.container.repository().saveReadingAnnotation(records[2]));
        // The new record goes both into the repository and into the list of the open screen. The
        // repository side is what the count at the end of the test is taken from.
        QList<ReadingAnnotation> list = screen->annotations();
        list.append(records[2]);
        screen->setAnnotations(list);
        stored[2] = true;
        // The record is looked up by its quoted text among those the screen knows. The iterator
        // points into the local list, so that list must stay unchanged until the deletion has
        // ended.
        const auto first
            = std::find_if(list.cbegin(), list.cend(), [&](const ReadingAnnotation &a) {
                  return a.textQuote == chapters.at(0).quote;
              });
        QVERIFY(first != list.cend());
        awaitTask(annotations.deleteAnnotation(*first));
        // From here on the walks expect chapter 0 to show no highlight, in both modes and after
        // the reopening.
        stored[0] = false;
        // Starts from chapter 1, passes the new highlight in chapter 2 twice and ends in chapter
        // 0, where the deleted one must not appear.
        mismatch = walk({2, 3, 2, 1, 0});
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));

        // Scrolled from here on, a size smaller.
        settings.switchReaderMode(u"scrolled"_s);
        // The first entry is the current chapter, so nothing is turned for it; its check waits
        // until the scrolled view has settled there after the switch.
        mismatch = walk({0, 1, 2, 3});
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        QVERIFY(relaidOut(-1));
        mismatch = walk({3, 2, 1, 0});
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // Back to pages; the new highlight, laid out twice since it was
        // made, opens its sheet when tapped.
        settings.switchReaderMode(u"paginated"_s);
        mismatch = walk({0, 1, 2, 3, 2});
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // No wait is needed: the walk ended with a check of chapter 2, which returns after that
        // chapter has settled.
        V3TextSurfaceView *view = shownView(2);
        QVERIFY(view);
        QTest::mouseClick(view, Qt::LeftButton, {}, quotePoint(view, chapters.at(2).quote));
        QTRY_VERIFY(annotations.tapSheet());
        BottomSheet::of(annotations.tapSheet())->pop();
        QTRY_VERIFY(!annotations.tapSheet());
        QVERIFY(f.close());

        // Afresh, in the last chapter, from the note of the second one's
        // highlight: it opens on the note's words, and the chapters come in.
        EpubOpeningPolicy::setBackgroundLoadingHeld(true);
        // The saved place is the last chapter while the note's highlight lies in chapter 1, so the
        // comparison below can hold only if the note's location was followed.
        book.epubCfi = places.at(3);
        // The helpers above capture the `screen` variable by reference and so work on the new
        // screen. The `annotations` and `settings` references were taken from the closed one and
        // are not to be used after this.
        screen = f.open(book, records.at(1).sourceStartCfi);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        mismatch = check(1, true);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        EpubOpeningPolicy::setBackgroundLoadingHeld(false);
        QVERIFY(QTest::qWaitFor([&] { return screen->allChaptersReady(); }, TestWait::kLimitMs));
        // By now the expected list is false, true, true, true; the route covers all of it again
        // with chapters that came in late.
        mismatch = walk({2, 3, 2, 1, 0});
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
        // Four highlights were stored and one was deleted, so three remain. This checks the
        // repository itself, apart from what the views show.
        QCOMPARE(int(awaitTask(f.container.repository().getAnnotationsByBook(book.id)).size()), 3);
    }

    // A search made in the first chapter lands on a hit in the last, a
    // chapter not shown yet: its highlight is painted there on its words,
    // beside the hit.
    void searchHitInAnUnshownChapter_data() { addModes(); }
    // The searched word lies outside the quote, in the text after it, so the hit and the highlight
    // are two separate marks in the same paragraph.
    void searchHitInAnUnshownChapter()
    {
        QFETCH(QString, mode);
        EpubReaderSession f;
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        f.container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey, u"off"_s);
        const QList<Chapter> chapters = chaptersOf(u"en"_s);
        const QStringList bodies = chapterBodies(chapters);
        const QString path = QDir(f.env.documentsDir()).filePath(u"winter.epub"_s);
        QVERIFY(EpubFixture::writeBook(path, u"Winter"_s, bodies));
        Book book = savedBook(f, path, u"Winter"_s);
        {
            EpubV3ReaderScreen *screen = f.open(book);
            QVERIFY(screen);
            QVERIFY(awaitTask(screen->waitForAllChapters()));
            const int start = int(
                chapterLayoutText(screen->chapters().at(2)->blocks).indexOf(chapters.at(2).quote));
            QVERIFY(start >= 0);
            const ReadingSelectionCfiRange range
                = rangeIn(screen, 2, start, int(chapters.at(2).quote.size()));
            const ReaderAnnotationStyleDraft style = markerStyle();
            ReadingAnnotation record
                = EpubAnnotations::buildRecord(book, chapters.at(2).quote, range, 0.9, style);
            awaitTask(f.container.repository().saveReadingAnnotation(record));
            QVERIFY(f.close());
        }

        // Opened without ChapterFirstOpening and without a saved place, so it starts in chapter 0.
        // What matters here is that chapter 2 has not been shown yet.
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 0);
        EpubSearchController &search = screen->tools()->search();
        // With no delay after typing, the search starts without a pause that would have to be
        // waited out.
        search.notifier().setDebounceInterval(0);
        // The task is kept and not waited for, because the sheet it brings up is worked by the
        // lines that follow.
        QCoro::Task<void> opening = search.openSearchSheet();
        QTRY_VERIFY(search.sheet());
        QTest::keyClicks(search.sheet()->field(), u"walkers"_s);
        // Matching the query matters: before the typed text is taken up the notifier may be idle
        // too, and its state would then belong to no search or to a part of the word.
        QVERIFY(QTest::qWaitFor(
            [&] {
                return !search.notifier().isBusy() && !search.notifier().state().isSearching
                    && search.notifier().state().query == u"walkers"_s;
            },
            TestWait::kLimitMs));
        // "walkers" occurs once in the English chapters, in the third, hence one result with
        // chapter index 2.
        QCOMPARE(search.notifier().state().results.size(), 1);
        QCOMPARE(search.notifier().state().results.at(0).chapterIndex, 2);
        // Emits the sheet's own signal for the first result, which stands in for a tap on its row.
        emit search.sheet()->resultChosen(0);

        const bool scrolled = mode == u"scrolled";
        V3TextSurfaceView *view = nullptr;
        // Asks for more than settledChapterView does: the search sheet must be gone and the view
        // must have its search hit range. Without the latter the grab could be taken before the
        // hit is marked.
        const auto shown = [&]() -> V3TextSurfaceView * {
            if (scrolled) {
                V3ScrolledViewport *viewport = screen->scrolledViewport();
                const bool settled = viewport->isVisible() && viewport->extentsKnown()
                    && viewport->chapterIndex() == 2 && !viewport->isAnimating()
                    && !viewport->isTransitionInProgress() && !search.openSheet();
                return settled && viewport->chapterView()->inputs().searchHighlightRange
                    ? viewport->chapterView()
                    : nullptr;
            }
            if (screen->pageWindow().currentChapterIndex() != 2
                || screen->pageWindow().isRebuilding() || !screen->viewport()->arePagesDrawn()
                || search.openSheet())
                return nullptr;
            for (V3PageView *page : screen->viewport()->pageViews()) {
                if (page->isVisible() && page->inputs().page.chapterIndex == 2
                    && page->inputs().searchHighlightRange)
                    return page;
            }
            return nullptr;
        };
        QVERIFY(QTest::qWaitFor([&] { return (view = shown()) != nullptr; }, TestWait::kLimitMs));
        // Read without a further wait: the annotation must be on the view by the time the hit is.
        const QList<PageAnnotationRange> ranges = scrolled
            ? static_cast<ScrolledChapterView *>(view)->inputs().annotationRanges
            : static_cast<V3PageView *>(view)->inputs().annotationRanges;
        // The hit's own colour is in the grab as well. It must not be one that marked() takes for
        // the marker, or it would be counted as red elsewhere.
        const QString mismatch = markerMismatch(view, ranges, chapters.at(2).quote);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // A highlight on the words of a picture page read as its fallback: in
    // a book opened afresh the page is a picture until shown, then its
    // fallback is read and the highlight is painted on its words.
    void highlightOnAFallbackReadLater_data() { addModes(); }
    void highlightOnAFallbackReadLater()
    {
        QFETCH(QString, mode);
        EpubReaderSession f;
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        f.container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey, u"off"_s);
        const QString path = QDir(f.env.documentsDir()).filePath(u"pictures.epub"_s);
        QVERIFY(EpubFixture::pictureBook(u"Pictures"_s, fallbackPictures(), true).write(path));
        Book book = savedBook(f, path, u"Pictures"_s);
        const bool scrolled = mode == u"scrolled";
        const QString quote = u"Contents"_s;
        // Brings chapter 2 up, which is what makes its fallback be read. It takes the screen as an
        // argument because the test opens the book twice.
        const auto show = [&](EpubV3ReaderScreen *screen) {
            if (scrolled) {
                awaitTask(screen->scrollToChapterOffset(2, 0, false));
            } else {
                // Waits for one page for each of the three pictures, so that index 2 is the last
                // one. If this fails it leaves just the lambda, not the test.
                QTRY_COMPARE(int(screen->pageWindow().pages().size()), 3);
                screen->moveReaderToPageIndex(2);
            }
        };
        // The word is missing from the chapter's layout text while the chapter is a picture, so
        // finding it tells that the fallback has replaced it.
        const auto fellBack = [&](EpubV3ReaderScreen *screen) {
            return chapterLayoutText(screen->chapters().at(2)->blocks).contains(quote);
        };

        {
            EpubV3ReaderScreen *screen = f.open(book);
            QVERIFY(screen);
            QVERIFY(awaitTask(screen->waitForAllChapters()));
            show(screen);
            // The highlight cannot be made earlier: until the fallback is read there is no text to
            // find an offset in.
            QVERIFY(QTest::qWaitFor([&] { return fellBack(screen); }, TestWait::kLimitMs));
            const int start
                = int(chapterLayoutText(screen->chapters().at(2)->blocks).indexOf(quote));
            const ReadingSelectionCfiRange range = rangeIn(screen, 2, start, int(quote.size()));
            const ReaderAnnotationStyleDraft style = markerStyle();
            ReadingAnnotation record = EpubAnnotations::buildRecord(book, quote, range, 0.9, style);
            awaitTask(f.container.repository().saveReadingAnnotation(record));
            QVERIFY(f.close());
        }

        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QVERIFY(awaitTask(screen->waitForAllChapters()));
        // Shows that the new screen starts from the picture again, although the first pass had
        // read the fallback. The stored highlight therefore exists before the words it belongs to.
        QVERIFY(!fellBack(screen));
        show(screen);
        QVERIFY(QTest::qWaitFor([&] { return fellBack(screen); }, TestWait::kLimitMs));
        // Looks for the quote on the view and not just for the chapter, because a view of chapter
        // 2 may for a time still show the picture.
        const auto shown = [&]() -> V3TextSurfaceView * {
            QList<V3TextSurfaceView *> views;
            if (scrolled) {
                V3ScrolledViewport *viewport = screen->scrolledViewport();
                if (viewport->isVisible() && viewport->extentsKnown()
                    && viewport->chapterIndex() == 2 && !viewport->isTransitionInProgress())
                    views.append(viewport->chapterView());
            } else if (!screen->pageWindow().isRebuilding()
                       && screen->viewport()->arePagesDrawn()) {
                for (V3PageView *page : screen->viewport()->pageViews()) {
                    if (page->isVisible() && page->inputs().page.chapterIndex == 2)
                        views.append(page);
                }
            }
            for (V3TextSurfaceView *view : views) {
                for (const SelectableText &text : view->textSelection().texts()) {
                    if (text.isTextItem && text.block->text().contains(quote))
                        return view;
                }
            }
            return nullptr;
        };
        V3TextSurfaceView *view = nullptr;
        QVERIFY(QTest::qWaitFor([&] { return (view = shown()) != nullptr; }, TestWait::kLimitMs));
        const auto rangesOf = [&] {
            return scrolled ? static_cast<ScrolledChapterView *>(view)->inputs().annotationRanges
                            : static_cast<V3PageView *>(view)->inputs().annotationRanges;
        };
        // The words can be up before the highlight reaches the view, so this is a second wait. The
        // view is fetched again at each poll, and rangesOf reads that same variable; the null test
        // in front keeps it from being used when nothing is shown.
        QVERIFY(QTest::qWaitFor([&] { return (view = shown()) && !rangesOf().isEmpty(); },
                                TestWait::kLimitMs));
        const QString mismatch = markerMismatch(view, rangesOf(), quote);
        QVERIFY2(mismatch.isEmpty(), qPrintable(mismatch));
    }

    // A picture page that cannot be drawn is read as its fallback document
    // when it is first shown, long after the book came in: a search made
    // before then finds the fallback's words after, and read-aloud reads
    // them.
    void pictureFallbackReadLaterIsSearchedAndRead_data() { addModes(); }
    void pictureFallbackReadLaterIsSearchedAndRead()
    {
        QFETCH(QString, mode);
        EpubReaderSession f;
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        const QString path = QDir(f.env.documentsDir()).filePath(u"pictures.epub"_s);
        QVERIFY(EpubFixture::pictureBook(u"Pictures"_s, fallbackPictures(), true).write(path));
        Book book = savedBook(f, path, u"Pictures"_s);
        EpubV3ReaderScreen *screen = f.open(book);
        QVERIFY(screen);
        QVERIFY(awaitTask(screen->waitForAllChapters()));
        const bool scrolled = mode == u"scrolled";
        if (!scrolled)
            QTRY_COMPARE(int(screen->pageWindow().pages().size()), 3);
        // Looks at the chapter's content, not at the screen; the view has its own check further
        // down.
        const auto fellBack = [&] {
            return chapterLayoutText(screen->chapters().at(2)->blocks).contains(u"Contents"_s);
        };

        EpubSearchController &search = screen->tools()->search();
        search.notifier().setDebounceInterval(0);
        // Keeps the task of each sheet opening until the test ends, since `find` opens the sheet
        // twice and returns before these are destroyed.
        std::vector<std::unique_ptr<QCoro::Task<void>>> openings;
        // An unset result means that the search could not be carried out within the time limit; an
        // empty list means that it ran and found nothing. The test needs the two apart, because it
        // expects no hits at first.
        const auto find = [&](const QString &query) -> std::optional<QList<EpubSearchResult>> {
            openings.push_back(std::make_unique<QCoro::Task<void>>(search.openSearchSheet()));
            if (!QTest::qWaitFor([&] { return search.sheet() != nullptr; }, TestWait::kLimitMs))
                return std::nullopt;
            // Cleared first, so that the typed keys make up the whole query whatever the field
            // held.
            search.sheet()->field()->clear();
            QTest::keyClicks(search.sheet()->field(), query);
            if (!QTest::qWaitFor(
                    [&] {
                        return !search.notifier().isBusy() && !search.notifier().state().isSearching
                            && search.notifier().state().query == query;
                    },
                    TestWait::kLimitMs))
                return std::nullopt;
            // Taken before the sheet is closed, so the answer does not depend on what closing does
            // to the search state.
            const QList<EpubSearchResult> results = search.notifier().state().results;
            search.openSheet()->pop();
            // Waits for the sheet to go, so that the next call does not type into the one being
            // closed.
            if (!QTest::qWaitFor([&] { return search.openSheet() == nullptr; }, TestWait::kLimitMs))
                return std::nullopt;
            return results;
        };

        // Joins the read-aloud units of chapter 2 into one text, so it does not matter how the
        // chapter is divided into units.
        const auto spoken = [&] {
            QStringList texts;
            for (const TtsParagraph &unit : screen->tools()->readAloud().paragraphsForChapter(2))
                texts.append(unit.text);
            return texts.join(u' ');
        };

        // Before the third page is shown it is a picture, with no words.
        QVERIFY(!fellBack());
        const std::optional<QList<EpubSearchResult>> before = find(u"Contents"_s);
        QVERIFY(before);
        QVERIFY(before->isEmpty());
        QVERIFY(!spoken().contains(u"Contents"_s));
        // Neither the search nor the question to read-aloud may have brought in the fallback.
        // Otherwise the later results would not show that reading it late is noticed.
        QVERIFY(!fellBack());

        if (scrolled)
            awaitTask(screen->scrollToChapterOffset(2, 0, false));
        else
            screen->moveReaderToPageIndex(2);
        QVERIFY(QTest::qWaitFor(fellBack, TestWait::kLimitMs));
        // The view shows the fallback's words.
        const auto shows = [&] {
            // Collects the views of either mode and looks for words of the fallback on a visible
            // one. The content check above can hold before the view has taken it up, so this is
            // waited for separately.
            QList<V3TextSurfaceView *> views;
            if (scrolled)
                views.append(screen->scrolledViewport()->chapterView());
            for (V3PageView *view : screen->viewport()->pageViews()) {
                if (view->isVisible())
                    views.append(view);
            }
            for (V3TextSurfaceView *view : views) {
                for (const SelectableText &text : view->textSelection().texts()) {
                    if (view->isVisible() && text.block->text().contains(u"Picture 3"_s))
                        return true;
                }
            }
            return false;
        };
        QVERIFY(QTest::qWaitFor(shows, TestWait::kLimitMs));
        // The same query as before through the same controller, so an answer kept from the first
        // search would come back empty and fail here.
        const std::optional<QList<EpubSearchResult>> after = find(u"Contents"_s);
        QVERIFY(after);
        QVERIFY(!after->isEmpty());
        // The other two chapters are pictures that can be drawn and have no text, so a hit
        // anywhere but in chapter 2 would be wrong.
        for (const EpubSearchResult &hit : *after)
            QCOMPARE(hit.chapterIndex, 2);
        // On failure the message carries what read-aloud would speak for the chapter.
        QVERIFY2(spoken().contains(u"Contents"_s), qPrintable(spoken()));
    }
};

// Supplies main() with an application object and runs the private slots as tests. Because the
// Q_OBJECT class is declared in a source file, the generated moc file has to be included after it.
QTEST_MAIN(TestEpubReaderLateChapters)
#include "tst_epub_reader_late_chapters.moc"
