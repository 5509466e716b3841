/*
 * Drives the EPUB reading screen through a real navigator and checks what a reader would meet:
 * pages, errors, fallbacks, progress and saved pictures. The free functions at the top build the
 * input, books from the corpus or picture books made on the spot, and find colours in grabbed
 * images. A test makes a Fixture, pushes a screen or has openBookFrom do it, waits for the first
 * page and usually for the whole book, then reads the screen's state or its pixels. That order
 * matters, because chapters are parsed, laid out and decoded while the event loop runs. A test
 * that needs a preference, language or theme sets it before it makes the screen.
 */
#include "app/app_container.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/progress/reading_progress.h"
#include "repositories/assistant_event_logger.h"
#include "screens/brindova_app.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/page_text_runs.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "utils/logger.h"
#include "widgets/navigator.h"

#include <QBuffer>
#include <QDir>
#include <QLabel>
#include <QSignalSpy>

namespace {

// The title is the file name without its last suffix, so "moby-dick.epub" gives "moby-dick". The
// id is 3, as in fixtureBook. Some tests take such a book and then point filePath at a file they
// wrote themselves.
Book corpusBook(const QString &file)
{
    Book book;
    book.id = 3;
    book.title = QFileInfo(file).completeBaseName();
    book.author = QStringLiteral("Corpus");
    book.format = QStringLiteral("epub");
    book.filePath = TestPaths::corpusBook(file);
    return book;
}

QString shotsDir()
{
    // The environment variable wins, so a run can collect its pictures in a chosen folder;
    // otherwise they go to a folder under the system's temporary path. mkpath also creates missing
    // parent folders and accepts a folder that is already there.
    const QString dir = qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR")
                            ? qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR")
                            : QDir::tempPath() + QStringLiteral("/brindova-reader-shots");
    QDir().mkpath(dir);
    return dir;
}

// A picture of one colour in `format` ("jpg", "png", "gif", "webp").
QByteArray solidPicture(const QColor &colour, const char *format, QSize size = QSize(300, 400))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    // The image plugin for `format` does the writing. If it is missing, the run prints this
    // warning and goes on with whatever bytes were written, so a later failure of a picture test
    // can be traced back to here.
    if (!image.save(&buffer, format))
        qWarning("could not write a %s picture", format);
    return bytes;
}

// Qt writes no GIF: a solid picture as a GIF of two colours whose data
// starts the code table afresh before every pixel, so every code is 3 bits.
QByteArray solidGif(const QColor &colour, QSize size = QSize(300, 400))
{
    QByteArray out("GIF89a");
    // GIF stores its 16-bit numbers low byte first: a width of 300 is 0x012C and is written as 2C
    // 01.
    const auto word = [&out](int value) {
        out += char(value & 0xFF);
        out += char((value >> 8) & 0xFF);
    };
    word(size.width());
    word(size.height());
    out += char(0x80); // a colour table of two entries
    out += char(0);
    out += char(0);
    out += char(colour.red());
    out += char(colour.green());
    out += char(colour.blue());
    // The second entry of the colour table is black. No pixel uses it, but the flags above promise
    // two entries of three bytes, so it has to be there.
    out += QByteArray(3, '\0');
    out += char(0x2C);
    word(0);
    word(0);
    word(size.width());
    word(size.height());
    out += char(0);
    out += char(2); // minimum code size: clear is 4, end is 5
    QByteArray data;
    // `bits` holds codes that do not yet fill a byte and `pending` says how many bits of it count.
    // Codes enter above the bits already waiting, as GIF packs from the low end.
    quint32 bits = 0;
    int pending = 0;
    // Eight codes fill three bytes. The codes 4, 0, 4 give the nine bits 4 + (0 << 3) + (4 << 6) =
    // 260: the byte 0x04 goes out, and the value 1 stays behind with one bit pending.
    const auto code = [&](quint32 value) {
        bits |= value << pending;
        pending += 3;
        while (pending >= 8) {
            data += char(bits & 0xFF);
            bits >>= 8;
            pending -= 8;
        }
    };
    // Clearing before each pixel keeps the table from growing, so the code width never rises above
    // 3 bits. The price is two codes a pixel: 300 x 400 pixels take 240000 codes, and the end code
    // makes 240001.
    for (int i = 0; i < size.width() * size.height(); ++i) {
        code(4);
        code(0);
    }
    // The end code seldom ends on a byte boundary. 240001 codes are 720003 bits, which is 90000
    // whole bytes and 3 bits over; those go out as a last byte padded with zeros.
    code(5);
    if (pending > 0)
        data += char(bits & 0xFF);
    // The data travels in blocks that start with their own length in one byte, hence at most 255
    // bytes each. For 90001 bytes that makes 352 full blocks and one of 241. The zero byte after
    // the loop is an empty block and closes the list.
    for (qsizetype at = 0; at < data.size(); at += 255) {
        const QByteArray block = data.mid(at, 255);
        out += char(block.size());
        out += block;
    }
    out += char(0);
    out += char(0x3B);
    return out;
}

QByteArray solidSvg(const QColor &colour)
{
    // QColor::name() gives the form "#rrggbb", so the first test colour (200, 30, 40) is written
    // as "#c81e28". The size is 300 by 400, as for the other pictures, so one check of the
    // proportions serves them all.
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"400\" "
                          "viewBox=\"0 0 300 400\"><rect width=\"300\" height=\"400\" "
                          "fill=\"%1\"/></svg>")
        .arg(colour.name())
        .toUtf8();
}

// The pictures of a book whose spine lists one picture per format: "jpg",
// "png", "gif", "webp", "svg", "framing-svg" (an SVG page that only frames a
// JPEG of its own), "clipped-svg" (one that frames it through a clip path
// directly under <svg>), or one that cannot be drawn: "broken" (a JPEG that
// cannot be decoded), "blank-svg" (an SVG that draws nothing) or
// "missing-picture-svg" (an SVG naming a picture the book lacks). Picture i
// has colour `colours[i]`.
QList<EpubFixture::Picture> spinePictures(const QStringList &formats, const QList<QColor> &colours)
{
    // Pictures framed by an SVG are kept in a list of their own and joined on at the end. That way
    // picture i of the result is the one for format i, however many framed scans there are.
    QList<EpubFixture::Picture> pictures;
    QList<EpubFixture::Picture> framed;
    for (int i = 0; i < formats.size(); ++i) {
        const QString format = formats.at(i);
        // File names count from 1 and keep the dot: format 0 gives "images/p1.", to which each
        // branch adds its suffix. Colours repeat when there are more formats than colours.
        const QString base = QStringLiteral("images/p%1.").arg(i + 1);
        const QColor colour = colours.at(i % colours.size());
        if (format == QLatin1String("svg")) {
            pictures.append({base + QStringLiteral("svg"), QStringLiteral("image/svg+xml"),
                             solidSvg(colour)});
        } else if (format == QLatin1String("framing-svg")
                   || format == QLatin1String("clipped-svg")) {
            // The SVG names the scan without a folder, which works because both lie in images/:
            // "images/p2.svg" points at "scan2.jpg", stored as "images/scan2.jpg".
            const QString scan = QStringLiteral("scan%1.jpg").arg(i + 1);
            const QString clip = format == QLatin1String("clipped-svg")
                ? QStringLiteral("<clipPath id=\"frame\"><rect width=\"300\" height=\"400\"/>"
                                 "</clipPath>")
                : QString();
            // One call of arg() fills the three places together. The percent signs in "100%" are
            // left alone because no digit follows them. Without a clip path the first two places
            // become empty and the image element stands alone.
            pictures.append(
                {base + QStringLiteral("svg"), QStringLiteral("image/svg+xml"),
                 QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" "
                                "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"100%\" "
                                "height=\"100%\" viewBox=\"0 0 300 400\">%1<image %2width=\"300\" "
                                "height=\"400\" xlink:href=\"%3\"/></svg>")
                     .arg(clip,
                          clip.isEmpty() ? QString() : QStringLiteral("clip-path=\"url(#frame)\" "),
                          scan)
                     .toUtf8()});
            // The colour goes into the framed JPEG and not into the SVG, so finding it on the page
            // proves that the picture inside the SVG was loaded and drawn.
            framed.append({QStringLiteral("images/") + scan, QStringLiteral("image/jpeg"),
                           solidPicture(colour, "jpg"), false});
        } else if (format == QLatin1String("blank-svg")) {
            pictures.append({base + QStringLiteral("svg"), QStringLiteral("image/svg+xml"),
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" "
                             "height=\"400\"><g/></svg>"});
        } else if (format == QLatin1String("missing-picture-svg")) {
            // The strip 20 high does draw, so this SVG is not blank. It tests the other reason for
            // a fallback: a part of the picture that cannot be had.
            pictures.append({base + QStringLiteral("svg"), QStringLiteral("image/svg+xml"),
                             "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" "
                             "height=\"400\"><rect width=\"300\" height=\"20\"/><image "
                             "width=\"300\" height=\"400\" href=\"not-in-the-book.jpg\"/></svg>"});
        } else if (format == QLatin1String("broken")) {
            // The first three bytes are those of a real JPEG, so the data starts like one and
            // fails only when it is decoded.
            pictures.append({base + QStringLiteral("jpg"), QStringLiteral("image/jpeg"),
                             QByteArray("\xFF\xD8\xFF not the rest of a JPEG")});
        } else if (format == QLatin1String("gif")) {
            pictures.append({base + format, QStringLiteral("image/gif"), solidGif(colour)});
        } else {
            // The media type for "jpg" is image/jpeg, so it needs its own case; "png" and "webp"
            // are already the names used in their types.
            const QString type = format == QLatin1String("jpg") ? QStringLiteral("image/jpeg")
                                                                : QStringLiteral("image/") + format;
            pictures.append({base + format, type, solidPicture(colour, qPrintable(format))});
        }
    }
    return pictures + framed;
}

// Where pixels of `colour` (within `tolerance` on each channel) lie in
// `image`, and how many there are.
struct ColourPatch
{
    // The smallest rectangle around all matching pixels. A few stray ones can stretch it, so
    // callers compare `count` with its area to learn whether it is filled.
    QRect box;
    qsizetype count = 0;
};

// JPEG and WebP change colours slightly and scaling blends the edges, so an exact match would miss
// pixels. With the tolerance of 28 a red of 200 matches from 172 to 228.
ColourPatch patchOf(const QImage &image, const QColor &colour, int tolerance = 28)
{
    ColourPatch patch;
    // Converting first makes each pixel one QRgb, whatever format the grab came in; the cast of
    // the scan line below depends on that.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            const QRgb pixel = line[x];
            if (std::abs(qRed(pixel) - colour.red()) <= tolerance
                && std::abs(qGreen(pixel) - colour.green()) <= tolerance
                && std::abs(qBlue(pixel) - colour.blue()) <= tolerance) {
                // A default QRect is null, and uniting it with another gives the other, so the
                // first match sets the box and later ones widen it.
                patch.box |= QRect(x, y, 1, 1);
                ++patch.count;
            }
        }
    }
    return patch;
}

// Any two of these differ by at least 90 on some channel, while two colours within 28 of the same
// pixel differ by at most 56. So no pixel counts for two pictures, even when a spread shows both.
const QList<QColor> kPictureColours {QColor(200, 30, 40),  QColor(30, 150, 60),
                                     QColor(40, 70, 200),  QColor(220, 160, 20),
                                     QColor(150, 40, 170), QColor(20, 160, 170)};

Book fixtureBook(const QString &path, const QString &title)
{
    Book book;
    book.id = 3;
    book.title = title;
    book.author = QStringLiteral("Fixture");
    book.format = QStringLiteral("epub");
    book.filePath = path;
    return book;
}

// The book and the flag are taken by value, because the coroutine lives on after the call that
// started it returns. `context` and `container` are a pointer and a reference and must outlive the
// task. The flag turns true only when openBookFrom has completed, which the caller uses to learn
// when that happens.
QCoro::Task<void> openAndFlag(QWidget *context, AppContainer &container, Book book,
                              std::shared_ptr<bool> finished)
{
    co_await openBookFrom(context, container, std::move(book), std::nullopt, 0.02);
    *finished = true;
}

} // namespace

// QtTest runs the private slots one by one, and a slot with a partner ending in _data once for
// each row of it. The tests share no members: each makes its own Fixture, so preferences, events
// and open screens do not carry over. The theme and the log lie outside the Fixture, and the tests
// that touch them reset them.
class TestEpubReaderScreen : public QObject
{
    Q_OBJECT

private:
    struct Fixture
    {
        // The order of these members matters. The container is built from the paths of `env`, and
        // destruction runs backwards: the navigator goes first, then the container its screens
        // refer to, then the environment.
        TestEnvironment env;
        AppContainer container{AppContainer::Options{env.documentsDir(), env.preferencesFile()}};
        Navigator navigator;
        QWidget *root = new QWidget;

        Fixture()
        {
            container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
            // A fixed system language keeps the interface in English on any machine, which checks
            // of literal texts rely on. Tests in another language call setLocale afterwards.
            container.locale().setSystemLanguages({QStringLiteral("en-US")});
            navigator.replace(root);
            navigator.resize(1000, 760);
            navigator.show();
        }

        EpubV3ReaderScreen *screen() const
        {
            // The cast gives null while another screen, such as `root`, is on top. Tests use that
            // in both directions: they wait for f.screen() after opening a book and for
            // !f.screen() after closing one.
            return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
        }
    };

    // The reading screen, not yet shown, of a book whose pages are these
    // pictures (spinePictures), in this mode and window; none when the book
    // could not be written.
    static EpubV3ReaderScreen *pictureBookScreen(Fixture &f, const QStringList &formats,
                                                 const QString &mode, QSize window)
    {
        f.navigator.resize(window);
        // Window size and reading mode are settled before the screen is made, so the first layout
        // already uses them. A mode set later could come after the screen has read its
        // preferences.
        f.container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        const QString path = f.env.path(QStringLiteral("pictures.epub"));
        if (!EpubFixture::pictureBook(QStringLiteral("Pictures"),
                                      spinePictures(formats, kPictureColours), true)
                 .write(path))
            return nullptr;
        // The caller takes over this pointer and hands it to the navigator with push. The empty
        // arguments mean that no starting place is asked for.
        return new EpubV3ReaderScreen(
            f.container, {fixtureBook(path, QStringLiteral("Pictures")), {}, {}, {}});
    }

    static bool waitForPages(EpubV3ReaderScreen *screen)
    {
        // qWaitFor runs the event loop between its checks, which lets loading go forward, and
        // returns false at the time limit. Callers wrap the result in QVERIFY, so a book that ends
        // in the error or empty state fails there.
        return QTest::qWaitFor(
            [screen] { return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages; }, TestWait::kLimitMs);
    }

    // The first page comes with the chapter of the place; the others follow.
    static bool waitForWholeBook(EpubV3ReaderScreen *screen)
    {
        // Needed before a test looks at chapters other than the one on screen: an entry of
        // chapters() is an empty optional until that chapter is ready.
        return QTest::qWaitFor([screen] { return screen->allChaptersReady(); }, TestWait::kLimitMs);
    }

private slots:
    void initTestCase()
    {
        // QtTest calls this slot once, before the tests. If it fails or skips, none of them runs,
        // so the requirement of the corpus is checked here instead of in each test.
        BrindovaApp::prepareApplication();
        BRINDOVA_REQUIRE_CORPUS();
    }

    void openBookShowsPagesAndCompletesOnClose()
    {
        Fixture f;
        // The flag is shared with the coroutine, so it stays valid whichever of the two ends
        // first.
        auto finished = std::make_shared<bool>(false);
        auto task = openAndFlag(f.root, f.container, corpusBook(QStringLiteral("moby-dick.epub")), finished);
        QTRY_VERIFY(f.screen());
        EpubV3ReaderScreen *screen = f.screen();
        QSignalSpy states(screen, &EpubV3ReaderScreen::bodyStateChanged);
        QVERIFY(screen->bodyState() == EpubV3ReaderScreen::BodyState::loadingPrefs
                || screen->bodyState() == EpubV3ReaderScreen::BodyState::parsing);

        // The event is already stored when the screen appears, before any page is ready. The
        // container is new, so this opening accounts for the one event, and its metadata repeats
        // the 0.02 that openAndFlag passed on.
        const QList<AssistantEvent> events = f.container.assistantEventLogger().store().loadRecentEvents(50);
        QCOMPARE(events.size(), 1);
        QCOMPARE(events.first().eventType, QStringLiteral("book.opened"));
        QCOMPARE(events.first().metadata.value(QStringLiteral("jump_to_progress")).toDouble(), 0.02);

        QVERIFY(waitForPages(screen));
        EpubPageWindow &window = screen->pageWindow();
        const int chapter = window.currentChapterIndex();
        QVERIFY(chapter > 0); // the progress jump moved past the front matter
        // At this moment only the chapter of the starting place is in the window. The check has to
        // come straight after the wait, since neighbours join as soon as the event loop runs
        // again.
        QCOMPARE(window.loadedChapterIndexes(), QList<int>{chapter});
        // Kept for the limit below: the first chapter is loaded whatever its length, so its pages
        // count on top of the budget.
        const int chapterPages = int(window.pages().size());

        // Neighbours arrive within the page budget, and the page on screen stays.
        QTRY_VERIFY_WITH_TIMEOUT(window.loadedChapterIndexes().size() > 1, TestWait::kLimitMs);
        // Gives preloading time to come to rest, so that the totals below are not taken halfway.
        QTest::qWait(300);
        // Preloading stops once the budget is reached; the chapter that reaches
        // it and the adjacent loads come on top.
        int largest = 0;
        for (int index : window.loadedChapterIndexes())
            largest = std::max(largest, int(window.pageStore()->pagesForChapter(index).size()));
        QVERIFY(window.pageStore()->totalLoadedPageCount()
                < EpubPageWindow::kPageBudget + chapterPages + 2 * largest);
        // The lower limit is needed as well: preloading that stopped after one short neighbour
        // would pass the upper one.
        QVERIFY(window.pageStore()->totalLoadedPageCount() >= EpubPageWindow::kPageBudget / 2);
        // Chapters added in front shift the page numbers, so the current index may have changed
        // since the start. What must hold is that it still points into the same chapter.
        QCOMPARE(window.pages().at(window.currentPageIndex()).chapterIndex, chapter);

        // Turning pages moves the window's position.
        const int before = window.currentPageIndex();
        // In a spread, page 6 or 7 leads to (6 / 2 + 1) * 2 = 8, since the division drops the
        // remainder; on single pages 7 leads to 8. The index is compared without waiting, so it
        // has to move with the key press itself.
        QTest::keyClick(screen->viewport(), Qt::Key_Right);
        // A spread pairs pages by their place in the window: the next one
        // starts at the next even index.
        QCOMPARE(window.currentPageIndex(), screen->viewport()->isSpread() ? (before / 2 + 1) * 2 : before + 1);

        // openBookFrom must not complete while the book is open, only after the pop. By then the
        // archive kept for this path must be released too.
        QVERIFY(!*finished);
        f.navigator.pop();
        QTRY_VERIFY(*finished);
        QVERIFY(!EpubAssetResolver::hasCachedArchive(corpusBook(QStringLiteral("moby-dick.epub")).filePath));
    }

    // The package is read from the moment the screen is made: a screen
    // closed before the read ends lets it finish unseen, and the book opens
    // again.
    void closedWhileThePackageIsReadOpensAgain()
    {
        Fixture f;
        const Book book = corpusBook(QStringLiteral("moby-dick.epub"));
        {
            auto task = openBookFrom(f.root, f.container, book);
            // The screen has to be caught before it has pages, otherwise the test would close a
            // finished book and prove nothing. No wait may come between finding the screen and the
            // pop apart from the one that finds it.
            QTRY_VERIFY(f.screen());
            QVERIFY(f.screen()->bodyState() != EpubV3ReaderScreen::BodyState::pages);
            f.navigator.pop();
            QTRY_VERIFY(!f.screen());
        }
        // The read that was begun goes on without a screen. This pause lets its result arrive
        // while nobody is there to take it, before the same file is opened again.
        QTest::qWait(300);
        auto again = openBookFrom(f.root, f.container, book);
        QTRY_VERIFY(f.screen());
        QVERIFY(waitForPages(f.screen()));
        QVERIFY(!f.screen()->pageWindow().pages().isEmpty());
        f.navigator.pop();
    }

    void brokenFileShowsTheError()
    {
        Fixture f;
        const QString path = f.env.path(QStringLiteral("broken.epub"));
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Plain text in place of an archive, so opening fails at the container and no chapter is
        // ever reached.
        file.write("this is not a zip archive");
        file.close();
        Book book = corpusBook(QStringLiteral("moby-dick.epub"));
        book.filePath = path;
        auto task = openBookFrom(f.root, f.container, book);
        QTRY_VERIFY(f.screen());
        QTRY_COMPARE_WITH_TIMEOUT(f.screen()->bodyState(), EpubV3ReaderScreen::BodyState::error, TestWait::kLimitMs);
        // The error state comes with a text for the reader and leaves the page window empty.
        QVERIFY(!f.screen()->bodyText().isEmpty());
        QVERIFY(f.screen()->pageWindow().pages().isEmpty());
        f.navigator.pop();
    }

    void bookWithoutPagesSaysSoInTheInterfaceLanguage_data()
    {
        // The expected messages are spelled out here and not taken from the translations, so a
        // missing or changed translation makes the test fail.
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("message");
        QTest::newRow("English") << "en"
                                 << "This book has no pages to show.";
        QTest::newRow("Chinese") << "zh"
                                 << "这本书没有可以显示的页面。";
    }

    // A book stored before books without a chapter were refused (its spine
    // holds only a sound and a PDF file) opens on a plain message in the
    // interface language.
    void bookWithoutPagesSaysSoInTheInterfaceLanguage()
    {
        QFETCH(QString, language);
        QFETCH(QString, message);
        Fixture f;
        // Set before the book is opened, so the message is made in this language; it replaces the
        // en-US that the Fixture chose.
        f.container.locale().setLocale(language);
        const QString path = f.env.path(QStringLiteral("pictures.epub"));
        QVERIFY(EpubFixture::withoutChapters(QStringLiteral("Pictures")).write(path));
        Book book = corpusBook(QStringLiteral("moby-dick.epub"));
        book.filePath = path;
        auto task = openBookFrom(f.root, f.container, book);
        QTRY_VERIFY(f.screen());
        // The state is `empty` and not `error`: the package itself can be read, it only holds
        // nothing to show.
        QTRY_COMPARE_WITH_TIMEOUT(f.screen()->bodyState(), EpubV3ReaderScreen::BodyState::empty,
                                  TestWait::kLimitMs);
        QCOMPARE(f.screen()->bodyText(), message);
        // bodyText() is what the screen reports, the label what the reader sees. findChild also
        // finds hidden widgets, hence the check that the label is visible.
        auto *shown = f.screen()->findChild<QLabel *>(QStringLiteral("readerBodyMessage"));
        QVERIFY(shown && shown->isVisible());
        QCOMPARE(shown->text(), message);
        grabTo(f.navigator, QStringLiteral("reader-book-without-pages-%1.png").arg(language));
        f.navigator.pop();
    }

    void malformedChapterShowsWhatCanBeRead_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("English") << "en";
        QTest::newRow("Chinese") << "zh";
    }

    // A chapter that is not well-formed XML opens on its text, before the
    // fault and after it, beside the book's other chapters, in either
    // interface language; the parser's own message is never shown.
    void malformedChapterShowsWhatCanBeRead()
    {
        QFETCH(QString, language);
        // The session log is shared by all tests in the process. Without the reset, an error
        // logged by an earlier test would fail the search of the log at the end.
        Logger::resetForTests();
        Fixture f;
        f.container.locale().setLocale(language);
        const QString path = f.env.path(QStringLiteral("malformed.epub"));
        // A package of two chapters. The hrefs are relative to the folder of package.opf, so
        // "content_001.xhtml" is the entry added below as "EPUB/content_001.xhtml".
        EpubFixture fixture = EpubFixture::package(
            QStringLiteral("EPUB/package.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Malformed</dc:title>"),
                             QStringLiteral("<item id=\"c1\" href=\"content_001.xhtml\" "
                                            "media-type=\"application/xhtml+xml\"/>"
                                            "<item id=\"c2\" href=\"content_002.xhtml\" "
                                            "media-type=\"application/xhtml+xml\"/>"),
                             QStringLiteral("<itemref idref=\"c1\"/><itemref idref=\"c2\"/>")));
        // Two faults for an XML parser: the <em> is never closed, and <br> has no end. The entity
        // is there to show that text after the fault is still decoded, so "&amp;" must come out as
        // "&".
        fixture.add(QStringLiteral("EPUB/content_001.xhtml"),
                    EpubFixture::xhtml(QStringLiteral(
                        "<h1>Broken chapter</h1><p>An <em>unclosed tag</p>"
                        "<p>Text after the fault &amp; more<br>on a new line.</p>")));
        fixture.add(QStringLiteral("EPUB/content_002.xhtml"),
                    EpubFixture::xhtml(QStringLiteral("<p>A sound chapter.</p>")));
        QVERIFY(fixture.write(path));
        auto *screen = new EpubV3ReaderScreen(
            f.container, {fixtureBook(path, QStringLiteral("Malformed")), {}, {}, {}});
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QVERIFY(waitForWholeBook(screen));
        QCOMPARE(screen->bodyState(), EpubV3ReaderScreen::BodyState::pages);
        // A fault in one chapter must not count as a failure of the book: no load error is set,
        // and both chapters are present.
        QVERIFY(!screen->loadError());
        QCOMPARE(screen->chapters().size(), 2);
        QVERIFY(screen->chapters().at(0));
        const QString text = chapterLayoutText(screen->chapters().at(0)->blocks);
        for (const QString &expected :
             {QStringLiteral("Broken chapter"), QStringLiteral("An unclosed tag"),
              QStringLiteral("Text after the fault & more"), QStringLiteral("on a new line.")})
            QVERIFY2(text.contains(expected), qPrintable(text));
        QVERIFY(chapterLayoutText(screen->chapters().at(1)->blocks)
                    .contains(QStringLiteral("A sound chapter.")));
        // The page on screen draws the chapter's words.
        const LayoutPage &page = screen->pageWindow().pages().at(0);
        QCOMPARE(page.chapterIndex, 0);
        // The chapter's blocks were checked above; this gathers the text of the laid-out items of
        // the first page, so text lost between parsing and layout is noticed too.
        QString pageText;
        for (const LayoutItem &item : page.items)
            pageText += layoutItemText(item);
        QVERIFY2(pageText.contains(QStringLiteral("Text after the fault")), qPrintable(pageText));
        // The parser's message could reach the reader in any label, so all labels of the screen
        // are searched, whatever they are for.
        for (QLabel *label : screen->findChildren<QLabel *>()) {
            QVERIFY2(!label->text().contains(QStringLiteral("Malformed XML")),
                     qPrintable(label->text()));
        }
        QVERIFY(screen->bodyText().isEmpty());
        // A chapter that could be recovered must not be logged as a parser error either.
        for (const QString &line : Logger::sessionLogs())
            QVERIFY2(!line.contains(QStringLiteral("[EpubV3][Parser][Error]")), qPrintable(line));
        grabTo(f.navigator, QStringLiteral("reader-malformed-chapter-%1.png").arg(language));
        f.navigator.pop();
    }

    void picturePagesShowTheirPictures_data()
    {
        QTest::addColumn<QStringList>("formats");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("window");
        const QSize portrait(700, 1000);
        QStringList nine;
        // Nine pages are more than the six colours, so pages 6 to 8 repeat the colours of pages 0
        // to 2.
        for (int i = 0; i < 9; ++i)
            nine << QStringLiteral("jpg");
        QTest::newRow("nine JPEG pages falling back to the contents")
            << nine << QStringLiteral("paginated") << portrait;
        // Wider than high, so that two pages stand side by side; the portrait window of the other
        // rows is meant for one page at a time.
        QTest::newRow("JPEG pages in spreads")
            << QStringList {"jpg", "jpg", "jpg", "jpg"} << QStringLiteral("paginated")
            << QSize(1500, 900);
        QTest::newRow("JPEG pages scrolled")
            << QStringList {"jpg", "jpg", "jpg"} << QStringLiteral("scrolled") << portrait;
        QTest::newRow("PNG page") << QStringList {"png"} << QStringLiteral("paginated") << portrait;
        QTest::newRow("GIF page") << QStringList {"gif"} << QStringLiteral("paginated") << portrait;
        QTest::newRow("WebP page") << QStringList {"webp"} << QStringLiteral("paginated") << portrait;
        QTest::newRow("SVG page") << QStringList {"svg"} << QStringLiteral("paginated") << portrait;
        QTest::newRow("SVG page framing a JPEG")
            << QStringList {"framing-svg"} << QStringLiteral("paginated") << portrait;
        QTest::newRow("SVG page framing a JPEG through a clip path")
            << QStringList {"clipped-svg"} << QStringLiteral("paginated") << portrait;
        QTest::newRow("PNG and SVG pages scrolled")
            << QStringList {"png", "svg", "framing-svg", "clipped-svg"} << QStringLiteral("scrolled")
            << portrait;
    }

    // A picture in the reading order is a page of its own showing the
    // picture fitted to the page, on pages, in spreads and scrolled; its
    // fallback (here the contents list) is not shown instead.
    void picturePagesShowTheirPictures()
    {
        QFETCH(QStringList, formats);
        QFETCH(QString, mode);
        QFETCH(QSize, window);
        Fixture f;
        EpubV3ReaderScreen *screen = pictureBookScreen(f, formats, mode, window);
        QVERIFY(screen);
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QVERIFY(waitForWholeBook(screen));
        QCOMPARE(screen->readerMode(), mode);
        const int count = int(formats.size());
        QCOMPARE(screen->chapters().size(), count);
        // Each picture must have become a chapter with one image block and nothing else. The
        // fallback's text contains "Picture", so its absence shows that the contents list was not
        // taken.
        for (const std::optional<NormalizedChapter> &chapter : screen->chapters()) {
            QVERIFY(chapter);
            QCOMPARE(chapter->blocks.size(), 1);
            QVERIFY(blockAs<ImageBlock>(chapter->blocks.first()));
            QVERIFY(!chapterLayoutText(chapter->blocks).contains(QStringLiteral("Picture")));
        }
        EpubPageWindow &pages = screen->pageWindow();
        for (int i = 0; i < count; ++i) {
            const QColor colour = kPictureColours.at(i % kPictureColours.size());
            QWidget *view = nullptr;
            if (mode == QLatin1String("scrolled")) {
                // Scrolling to a chapter is a task, and awaitTask runs it to its end. The
                // viewport's chapter is still waited for, since the picture is looked for in this
                // viewport next.
                awaitTask(screen->scrollToChapterOffset(i, 0, false));
                QTRY_COMPARE_WITH_TIMEOUT(screen->scrolledViewport()->chapterIndex(), i,
                                          TestWait::kLimitMs);
                view = screen->scrolledViewport();
            } else {
                // Only when the window holds every page does page i belong to chapter i. Before
                // that, a chapter joining in front would shift the numbers.
                QTRY_COMPARE_WITH_TIMEOUT(int(pages.pages().size()), count, TestWait::kLimitMs);
                const LayoutPage &page = pages.pages().at(i);
                QCOMPARE(page.chapterIndex, i);
                QCOMPARE(page.items.size(), 1);
                const auto *image = std::get_if<LayoutImageItem>(&page.items.first());
                QVERIFY(image && image->fullPage);
                screen->moveReaderToPageIndex(i);
                view = screen->viewport();
            }
            // The picture is drawn once it is decoded (off the UI thread),
            // and the page stands still once a page turn has ended: wait
            // for the picture fitted, the whole of it (3:4) in one solid
            // patch, more than half the page high and not cut off.
            ColourPatch patch;
            // A box of 600 by 800 has the ratio 0.75 and needs 0.9 * 480000 = 432000 matching
            // pixels; cut off at 600 by 400 the ratio is 1.5 and it fails. The top must be below
            // row 0 and the bottom above the last row, so in a view 1000 high it may reach row
            // 998. A picture touching an edge could be cut off there.
            const auto fitted = [&] {
                // An empty patch has height 0; the ratio is then set to 0 so that nothing is
                // divided by zero.
                const double ratio
                    = patch.box.height() > 0 ? double(patch.box.width()) / patch.box.height() : 0.0;
                return patch.count > 0 && patch.box.height() > view->height() / 2
                    && patch.count >= qsizetype(0.9 * patch.box.width() * patch.box.height())
                    && std::abs(ratio - 0.75) < 0.05 && patch.box.bottom() < view->height() - 1
                    && patch.box.top() > 0;
            };
            // The view is grabbed anew at each try, because a single grab might catch the page
            // before decoding or in the middle of a turn. `patch` keeps the last try, and the
            // message below reports it on failure.
            const bool drawn = QTest::qWaitFor(
                [&] {
                    patch = patchOf(view->grab().toImage(), colour);
                    return fitted();
                },
                TestWait::kLimitMs);
            QVERIFY2(drawn,
                     qPrintable(QStringLiteral("page %1: %2 pixels in %3x%4 at %5,%6 of %7x%8")
                                    .arg(i)
                                    .arg(patch.count)
                                    .arg(patch.box.width())
                                    .arg(patch.box.height())
                                    .arg(patch.box.left())
                                    .arg(patch.box.top())
                                    .arg(view->width())
                                    .arg(view->height())));
        }
        // The row's name becomes part of the file name, so the rows do not overwrite each other's
        // picture.
        grabTo(f.navigator,
               QStringLiteral("reader-picture-pages-%1.png")
                   .arg(QString::fromLatin1(QTest::currentDataTag())));
        f.navigator.pop();
    }

    // A book of pictures alone has no text to measure: its progress counts
    // the pictures, the one on screen read, alike on pages and scrolled.
    void picturePagesCountInTheProgress_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::newRow("paginated") << QStringLiteral("paginated");
        QTest::newRow("scrolled") << QStringLiteral("scrolled");
    }

    void picturePagesCountInTheProgress()
    {
        QFETCH(QString, mode);
        Fixture f;
        const QStringList formats {"jpg", "jpg", "jpg"};
        EpubV3ReaderScreen *screen = pictureBookScreen(f, formats, mode, QSize(700, 1000));
        QVERIFY(screen);
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QVERIFY(waitForWholeBook(screen));
        // Moving by page index below needs all three pages in the window. Scrolled mode goes by
        // chapter and does not need them.
        if (mode == QLatin1String("paginated"))
            QTRY_COMPARE_WITH_TIMEOUT(int(screen->pageWindow().pages().size()),
                                      int(formats.size()), TestWait::kLimitMs);
        // The status line is compared below, so the bars around the page are switched on first.
        screen->setShowChrome(true);
        // The picture on screen counts as read, so picture i gives (i + 1) / 3: 0.333, 0.667 and
        // 1. The book thus starts above zero and reaches 100.0% on its last picture.
        const QStringList shown {"33.3%", "66.7%", "100.0%"};
        for (int i = 0; i < formats.size(); ++i) {
            if (mode == QLatin1String("scrolled")) {
                awaitTask(screen->scrollToChapterOffset(i, 0, false));
                QTRY_COMPARE_WITH_TIMEOUT(screen->scrolledViewport()->chapterIndex(), i,
                                          TestWait::kLimitMs);
            } else {
                screen->moveReaderToPageIndex(i);
            }
            // The page window's current chapter must follow in both modes, even when the move was
            // made by scrolling.
            QTRY_COMPARE_WITH_TIMEOUT(screen->pageWindow().currentChapterIndex(), i,
                                      TestWait::kLimitMs);
            // Progress is compared as text with one decimal, the form in which the status line
            // shows it, so rounding in the double does not matter.
            QCOMPARE(QString::number(screen->currentProgress() * 100, 'f', 1)
                         + QLatin1Char('%'),
                     shown.at(i));
            // The status line says the same.
            QTRY_COMPARE_WITH_TIMEOUT(screen->statusLine()->rightText(), shown.at(i),
                                      TestWait::kLimitMs);
        }
        f.navigator.pop();
    }

    void undrawablePictureShowsItsFallback_data()
    {
        QTest::addColumn<QString>("format");
        QTest::newRow("JPEG that cannot be decoded") << QStringLiteral("broken");
        QTest::newRow("SVG that draws nothing") << QStringLiteral("blank-svg");
        QTest::newRow("SVG naming a picture the book lacks")
            << QStringLiteral("missing-picture-svg");
    }

    // A picture that cannot be drawn whole gives way to its fallback once it
    // is shown (the book opens without drawing it); the others stay
    // pictures.
    void undrawablePictureShowsItsFallback()
    {
        QFETCH(QString, format);
        Fixture f;
        // Portrait, so that page 1 is not on screen beside page 0: the second picture must not be
        // drawn before the test turns to it.
        f.navigator.resize(700, 1000);
        const QString path = f.env.path(QStringLiteral("pictures.epub"));
        QVERIFY(EpubFixture::pictureBook(QStringLiteral("Pictures"),
                                         spinePictures({QStringLiteral("jpg"), format},
                                                       kPictureColours),
                                         true)
                    .write(path));
        auto *screen = new EpubV3ReaderScreen(
            f.container, {fixtureBook(path, QStringLiteral("Pictures")), {}, {}, {}});
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QVERIFY(waitForWholeBook(screen));
        QCOMPARE(screen->chapters().size(), 2);
        QVERIFY(blockAs<ImageBlock>(screen->chapters().at(0)->blocks.value(0)));
        // The bad picture still has a page at this point, since nothing has tried to draw it yet.
        QTRY_COMPARE_WITH_TIMEOUT(int(screen->pageWindow().pages().size()), 2, TestWait::kLimitMs);
        // Turning to the page starts the drawing that fails. The chapter's blocks are then
        // replaced by the fallback, whose text counts from 1: chapter 1 reads "Picture 2".
        screen->moveReaderToPageIndex(1);
        QTRY_VERIFY_WITH_TIMEOUT(chapterLayoutText(screen->chapters().at(1)->blocks)
                                     .contains(QStringLiteral("Picture 2")),
                                 TestWait::kLimitMs);
        // The replacement must touch the failed chapter alone: the first keeps its image block,
        // and the second has none left.
        QVERIFY(blockAs<ImageBlock>(screen->chapters().at(0)->blocks.value(0)));
        for (const ContentBlockPtr &block : screen->chapters().at(1)->blocks)
            QVERIFY(!blockAs<ImageBlock>(block));
        f.navigator.pop();
    }

    void preferencesAreNormalised()
    {
        Fixture f;
        PreferenceStore &prefs = f.container.preferences();
        // Stored values outside the range are brought to its nearest end: the size 50 becomes 40
        // and the line height 1.0 becomes 1.2. The unknown mode "vertical" turns into "paginated".
        prefs.setDouble(QStringLiteral("epub_v3_font_size"), 50);
        prefs.setDouble(QStringLiteral("epub_v3_line_height"), 1.0);
        prefs.setString(QStringLiteral("epub_v3_reader_mode"), QStringLiteral("vertical"));
        prefs.setBool(QStringLiteral("is_dev_mode"), true);
        auto *screen = new EpubV3ReaderScreen(f.container, {corpusBook(QStringLiteral("trees.epub")), {}, QString(), {}});
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QCOMPARE(screen->fontSize(), 40.0);
        QCOMPARE(screen->lineHeight(), 1.2);
        QCOMPARE(screen->readerMode(), QStringLiteral("paginated"));
        QVERIFY(screen->isDevMode());
        QVERIFY(waitForWholeBook(screen));
        // Asked for only after the whole book is ready, so the answer does not depend on which
        // chapter came first.
        QVERIFY(screen->firstReadableCfi().has_value());
        f.navigator.pop();
    }

    // A late result for an earlier source never replaces the current one.
    void imageBlockKeepsTheNewestSource()
    {
        Fixture f;
        auto *screen = new EpubV3ReaderScreen(
            f.container, {corpusBook(QStringLiteral("childrens-literature.epub")), {}, {}, {}});
        auto push = f.navigator.push(screen);
        QVERIFY(waitForPages(screen));
        QVERIFY(waitForWholeBook(screen));
        // Takes the first image in reading order: the test for an empty `src` keeps later ones
        // from replacing it. A chapter that is not ready counts as an empty list of blocks.
        std::optional<QString> src;
        for (const auto &chapter : screen->chapters()) {
            for (const ContentBlockPtr &block : chapter ? chapter->blocks : BlockList()) {
                if (const auto *image = blockAs<ImageBlock>(block); image && !src)
                    src = image->src;
            }
        }
        QVERIFY(src);
        LayoutImageItem item;
        item.src = *src;
        item.height = 200;
        // The block is used on its own, outside the screen's pages, so the test decides when its
        // source changes. It is declared after the Fixture and so destroyed before the container
        // whose texts it uses.
        V3ImageBlock block(f.container.l10n(), item, screen->parsedEpub(), 200, false);
        block.resize(300, 200);
        LayoutImageItem missing = item;
        missing.src = QStringLiteral("images/not-there.png");
        // Two loads are now under way, one for a picture that exists and one for a name the book
        // lacks. Only the second may decide what the block shows.
        block.setSource(missing, screen->parsedEpub()); // before the first load has finished
        QTRY_VERIFY(block.loadFailed());
        // Time for the overtaken first load to deliver its bytes. If the block took them, the
        // failure would be cleared and hasBytes() would turn true.
        QTest::qWait(300);
        QVERIFY(block.loadFailed());
        QVERIFY(!block.hasBytes());
        QCOMPARE(block.placeholderLines().first(), QStringLiteral("Image load failed"));

        // A failure is not final: a new source clears it. Bytes and decoded image are waited for
        // one after the other, as decoding starts from the bytes.
        block.setSource(item, screen->parsedEpub());
        QTRY_VERIFY(block.hasBytes());
        QTRY_VERIFY(!block.decodedImage().isNull());
        // The picture is decoded no larger than needed for a block 300 wide at this screen's pixel
        // ratio, which limits the memory a big picture takes.
        QVERIFY(block.decodedImage().width() <= ImageDecoding::decodeWidth(300, block.devicePixelRatioF()));
        f.navigator.pop();
    }

    void screenshots_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<double>("progress");
        QTest::newRow("moby-dick") << QStringLiteral("moby-dick.epub") << 0.01;
        QTest::newRow("childrens-literature") << QStringLiteral("childrens-literature.epub") << 0.0;
        QTest::newRow("linear-algebra") << QStringLiteral("linear-algebra.epub") << 0.0;
        // verse: one line per line, stanzas apart
        QTest::newRow("wasteland") << QStringLiteral("wasteland.epub") << 0.08;
    }

    static void shoot(Fixture &f, EpubV3ReaderScreen *screen, const QString &file, AppThemeStyle style,
                      int index, const LayoutPage &page)
    {
        // The viewport counts what it displays at once, which in a spread is two pages, so the
        // page index is converted first. spreadOffset takes part in how the pages are paired.
        screen->viewport()->jumpToDisplayIndex(ReadingProgress::displayIndexFor(
            index, screen->viewport()->isSpread(), screen->pageWindow().spreadOffset()));
        QTest::qWait(400); // image decodes finish off the UI thread
        const QImage shot = f.navigator.grab().toImage();
        QVERIFY(!shot.isNull());
        // The first call of arg() fills places 1 to 3, the next two fill 4 and 5. Chapter 4, page
        // 2 of moby-dick.epub gives a name ending in "-c4p2.png". Two shots of the same page in
        // the same style share a name, and the later one replaces the earlier.
        const QString name = QStringLiteral("%1/%2-%3-c%4p%5.png")
                                 .arg(shotsDir(), QFileInfo(file).completeBaseName(),
                                      AppThemeStyles::name(style))
                                 .arg(page.chapterIndex)
                                 .arg(page.pageIndex);
        QVERIFY(shot.save(name));
    }

    // Pages of real books in a light and a dark theme, saved for a person to look at.
    void screenshots()
    {
        QFETCH(QString, file);
        QFETCH(double, progress);
        for (const AppThemeStyle style : {AppThemeStyle::warmScholarly, AppThemeStyle::darkElegant}) {
            // The theme is global and is applied before the Fixture builds its widgets. After the
            // loop it is set back, because it would otherwise stay for the tests that follow.
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            Fixture f;
            f.navigator.resize(900, 1000); // portrait: one page
            EpubV3ReaderScreen::Arguments arguments{corpusBook(file), std::nullopt, std::nullopt, {}};
            // A progress of 0 is passed on as no jump at all, so the book opens where it would by
            // itself.
            if (progress > 0)
                arguments.jumpToProgress = progress;
            auto *screen = new EpubV3ReaderScreen(f.container, arguments);
            auto push = f.navigator.push(screen);
            QVERIFY(waitForPages(screen));
            QVERIFY(waitForWholeBook(screen));
            EpubPageWindow &window = screen->pageWindow();
            // A book with a single chapter never gets a neighbour, so the second condition keeps
            // the wait from running into its limit.
            QTRY_VERIFY_WITH_TIMEOUT(window.loadedChapterIndexes().size() > 1
                                         || window.pageStore()->chapterCount() == 1,
                                     TestWait::kLimitMs);
            QTest::qWait(300);

            // One page of each kind worth seeing: the first block of each kind
            // in the book, brought into the window by a chapter jump.
            shoot(f, screen, file, style, window.currentPageIndex(), window.pages().at(window.currentPageIndex()));
            for (const BlockKind kind : {BlockKind::Heading, BlockKind::List, BlockKind::BlockQuote,
                                         BlockKind::Table, BlockKind::Image}) {
                std::optional<ChapterPosition> found;
                for (int c = 0; c < screen->chapters().size() && !found; ++c) {
                    if (!screen->chapters().at(c))
                        continue;
                    // Counts the characters of the blocks passed so far, which gives a block's
                    // place in its chapter: after blocks of 10 and 25 characters the third starts
                    // at 35.
                    int offset = 0;
                    for (const ContentBlockPtr &block : screen->chapters().at(c)->blocks) {
                        // Headings are taken only from the fourth chapter on (index 3), which
                        // passes over those at the very front of the book.
                        if (block->kind() == kind && (kind != BlockKind::Heading || c > 2)) {
                            found = ChapterPosition{c, offset};
                            break;
                        }
                        offset += int(layoutBlockText(*block).size());
                    }
                }
                if (!found)
                    continue;
                // Loads the chapter into the window if needed and gives the index of the page
                // holding that offset. A negative index means there is no such page; the shot is
                // then left out, as it is for a kind of block the book does not contain.
                const int index = awaitTask(window.ensureChapterLoaded(found->chapterIndex, true, false,
                                                                       found->charOffset));
                if (index >= 0) {
                    const LayoutPage page = window.pages().at(index);
                    shoot(f, screen, file, style, index, page);
                }
            }
            f.navigator.pop();
        }
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // Books whose structure is nested: chapter headings inside a header,
    // verse lines in nested divs, a note and a story inside sections. Saved
    // for a person to check that headings and paragraphs read right.
    void nestedStructureScreenshots_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("href");
        QTest::addColumn<QString>("text");
        // Each row names the end of a chapter's href and a passage in it. The href also decides
        // which kind of block is expected: one that starts with "chapter" asks for a heading, the
        // others for a paragraph.
        QTest::newRow("moby-dick chapter 1") << QStringLiteral("moby-dick.epub")
                                             << QStringLiteral("chapter_001.xhtml")
                                             << QStringLiteral("Chapter 1. Loomings.");
        QTest::newRow("wasteland verse") << QStringLiteral("wasteland.epub")
                                         << QStringLiteral("wasteland-content.xhtml")
                                         << QStringLiteral("April is the cruellest month");
        QTest::newRow("childrens-literature story")
            << QStringLiteral("childrens-literature.epub") << QStringLiteral("s04.xhtml")
            << QStringLiteral("Transcriber's Note");
    }
    void nestedStructureScreenshots()
    {
        QFETCH(QString, file);
        QFETCH(QString, href);
        QFETCH(QString, text);
        for (const AppThemeStyle style : {AppThemeStyle::warmScholarly, AppThemeStyle::darkElegant}) {
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            Fixture f;
            f.navigator.resize(900, 1000);
            auto *screen = new EpubV3ReaderScreen(
                f.container,
                EpubV3ReaderScreen::Arguments{corpusBook(file), std::nullopt, std::nullopt, {}});
            auto push = f.navigator.push(screen);
            QVERIFY(waitForPages(screen));
            QVERIFY(waitForWholeBook(screen));
            std::optional<ChapterPosition> found;
            for (int c = 0; c < screen->chapters().size() && !found; ++c) {
                const std::optional<NormalizedChapter> &chapter = screen->chapters().at(c);
                // Compared by its end, since a chapter's href may have a folder in front of the
                // file name.
                if (!chapter || !chapter->href.endsWith(href))
                    continue;
                // The offset is counted in the text of the whole chapter, blocks joined together.
                // A passage that is not found gives -1 and fails here, before that value could be
                // used as a position.
                const qsizetype offset = chapterLayoutText(chapter->blocks).indexOf(text);
                QVERIFY2(offset >= 0, qPrintable(text));
                found = ChapterPosition{c, int(offset)};
                // the passage's own kind of block: a heading stays a heading
                int start = 0;
                // Finds the block the passage starts in. With blocks of 10 and 25 characters,
                // offset 12 is not below 10, so the first is passed over; the second covers 10 to
                // 34 and is the one checked. An offset on a boundary belongs to the later block.
                for (const ContentBlockPtr &block : chapter->blocks) {
                    const int length = int(blockLayoutText(*block).size());
                    if (offset >= start && offset < start + length) {
                        QCOMPARE(int(block->kind()), int(href.startsWith(QLatin1String("chapter"))
                                                             ? BlockKind::Heading
                                                             : BlockKind::TextParagraph));
                        break;
                    }
                    start += length;
                }
            }
            // Still empty if no chapter's href matched, in which case none of the checks in the
            // loop has run.
            QVERIFY(found);
            EpubPageWindow &window = screen->pageWindow();
            const int index = awaitTask(
                window.ensureChapterLoaded(found->chapterIndex, true, false, found->charOffset));
            // Here a missing page is a failure, unlike in screenshots(), because the passage is
            // known to be in the chapter.
            QVERIFY(index >= 0);
            // A copy: the window replaces its pages while the shot is drawn.
            const LayoutPage page = window.pages().at(index);
            shoot(f, screen, file, style, index, page);
            f.navigator.pop();
        }
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }
};

// Supplies main() with the application object that the widgets need. The class is declared in a
// .cpp file, so the code that moc generates for it has to be included below.
QTEST_MAIN(TestEpubReaderScreen)
#include "tst_epub_reader_screen.moc"
