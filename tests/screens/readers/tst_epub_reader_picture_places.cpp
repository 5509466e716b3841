#include "app/app_container.h"
#include "epub_v3/progress/reader_navigation_rules.h"
#include "epub_v3/progress/reading_places.h"
#include "epub_v3/progress/reading_progress.h"
#include "screens/brindova_app.h"
#include "screens/readers/reader_router_host.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_search_controller.h"
#include "screens/readers/v3/epub_search_nav_bar.h"
#include "screens/readers/v3/epub_search_sheet.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/page_turn_overlay.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/data_repository.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"

#include <QBuffer>
#include <QDir>
#include <QFileInfo>
#include <QImage>
#include <QLineEdit>
#include <QPointer>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTest>

#include <cmath>
#include <memory>
#include <vector>

// Books of pictures, alone or between chapters of text: the place on a
// picture page is stored and found again, and the progress only ever grows
// while reading on.
namespace {

// What one entry of the reading order holds.
enum class Kind {
    Text, // a chapter of paragraphs
    PictureChapter, // a chapter whose body holds one picture and nothing else
    Jpeg, // a JPEG listed in the reading order itself
    Png,
    Svg, // an SVG page listed in the reading order
    Strips, // ten tall picture strips in one container, no text
    PicturesFirst, // figures one after another between paragraphs
    ListFigures, // a figure in each item of a list
    Plates, // three pictures a page each, then text that starts where they stand
};

// The first word of the text after the plates: found by search only there.
const QString kAfterPlates = QStringLiteral("Quillwort");

struct Entry
{
    Kind kind;
    int paragraphs = 0; // Text only
};

QByteArray solidPicture(const QColor &colour, const char *format, QSize size = QSize(300, 400))
{
    QImage image(size, QImage::Format_RGB32);
    image.fill(colour);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

QByteArray solidSvg(const QColor &colour)
{
    return QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"300\" height=\"400\" "
                          "viewBox=\"0 0 300 400\"><rect width=\"300\" height=\"400\" "
                          "fill=\"%1\"/><text x=\"20\" y=\"60\" font-size=\"40\">Letter</text>"
                          "</svg>")
        .arg(colour.name())
        .toUtf8();
}

// The colour of the picture of entry i.
const QList<QColor> kColours {QColor(200, 30, 40), QColor(30, 150, 60), QColor(40, 70, 200),
                              QColor(220, 160, 20)};

// One colour for each strip of a chapter of strips.
const QList<QColor> kStripColours {QColor(200, 30, 40),  QColor(30, 150, 60),  QColor(40, 70, 200),
                                   QColor(220, 160, 20), QColor(140, 40, 160), QColor(20, 160, 170),
                                   QColor(230, 110, 30), QColor(90, 90, 90),   QColor(160, 200, 40),
                                   QColor(240, 120, 180)};

// Whether a good part of a picture is this colour.
bool imageShowsColour(const QImage &picture, const QColor &colour)
{
    const QImage image = picture.convertToFormat(QImage::Format_RGB32);
    qsizetype count = 0;
    for (int y = 0; y < image.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x)
            count += std::abs(qRed(line[x]) - colour.red()) <= 28
                && std::abs(qGreen(line[x]) - colour.green()) <= 28
                && std::abs(qBlue(line[x]) - colour.blue()) <= 28;
    }
    return count > image.width() * image.height() / 10;
}

// Whether a good part of what the widget shows is this colour (a picture of
// it drawn, not its placeholder).
bool showsColour(QWidget *widget, const QColor &colour)
{
    return imageShowsColour(widget->grab().toImage(), colour);
}

QString paragraphs(int count, int chapter)
{
    QString body = QStringLiteral("<h1>Chapter %1</h1>").arg(chapter + 1);
    for (int i = 0; i < count; ++i)
        body += QStringLiteral("<p>Paragraph %1 of chapter %2. The river ran slow and brown past "
                               "the mill, and the children counted the boats that went down to "
                               "the sea each morning before the bell rang for school.</p>")
                    .arg(i + 1)
                    .arg(chapter + 1);
    return body;
}

// Writes a book whose reading order is `entries`, with a navigation
// document outside the reading order.
bool writeBook(const QString &path, const QList<Entry> &entries)
{
    QString manifest = QStringLiteral("<item id=\"nav\" href=\"nav.xhtml\" "
                                      "media-type=\"application/xhtml+xml\" properties=\"nav\"/>");
    QString spine;
    QString toc;
    QList<std::pair<QString, QByteArray>> files;
    for (int i = 0; i < entries.size(); ++i) {
        const Entry &entry = entries.at(i);
        const QColor colour = kColours.at(i % kColours.size());
        const QString id = QStringLiteral("e%1").arg(i);
        QString href;
        QString type;
        QByteArray bytes;
        switch (entry.kind) {
        case Kind::Text:
            href = id + QStringLiteral(".xhtml");
            type = QStringLiteral("application/xhtml+xml");
            bytes = EpubFixture::xhtml(paragraphs(entry.paragraphs, i)).toUtf8();
            break;
        case Kind::PictureChapter: {
            href = id + QStringLiteral(".xhtml");
            type = QStringLiteral("application/xhtml+xml");
            const QString picture = id + QStringLiteral(".jpg");
            manifest += QStringLiteral("<item id=\"%1-img\" href=\"%2\" media-type=\"image/jpeg\"/>")
                            .arg(id, picture);
            files.append({picture, solidPicture(colour, "jpg")});
            // No white space at all: the body holds no text node.
            bytes = EpubFixture::xhtml(QStringLiteral("<img src=\"%1\" alt=\"\"/>").arg(picture))
                        .toUtf8();
            break;
        }
        case Kind::Strips:
        case Kind::PicturesFirst:
        case Kind::ListFigures:
        case Kind::Plates: {
            href = id + QStringLiteral(".xhtml");
            type = QStringLiteral("application/xhtml+xml");
            const int count = entry.kind == Kind::Strips ? 10
                : entry.kind == Kind::ListFigures        ? 4
                                                         : 3;
            // A plate is taller than any page: it is fitted to a page of its
            // own.
            const QSize plate(300, 1400);
            QStringList pictures;
            for (int k = 0; k < count; ++k) {
                const QString picture = id + QStringLiteral("-%1.png").arg(k);
                manifest
                    += QStringLiteral("<item id=\"%1-p%2\" href=\"%3\" media-type=\"image/png\"/>")
                           .arg(id)
                           .arg(k)
                           .arg(picture);
                // Strips are tall, as a comic drawn to be scrolled is.
                files.append({picture,
                              entry.kind == Kind::Strips
                                  ? solidPicture(kStripColours.at(k), "png", {300, 1800})
                                  : solidPicture(kColours.at(k % 4), "png",
                                                 entry.kind == Kind::Plates ? plate
                                                                            : QSize(300, 400))});
                pictures << QStringLiteral("<img src=\"%1\" alt=\"\"/>").arg(picture);
            }
            QString body;
            if (entry.kind == Kind::Strips) {
                body = QStringLiteral("<div class=\"strips\">") + pictures.join(QString())
                    + QStringLiteral("</div>");
            } else if (entry.kind == Kind::Plates) {
                // Each plate in a paragraph of its own: they take no
                // character, so all three stand where the text after them
                // begins.
                body = QStringLiteral("<h1>Plates</h1><p>The plates follow.</p>");
                for (const QString &picture : pictures)
                    body += QStringLiteral("<p>") + picture + QStringLiteral("</p>");
                body += QStringLiteral("<p>%1 grows by the mill pond, and the children press "
                                       "it between the pages of their books.</p>")
                            .arg(kAfterPlates);
                // Enough text after it to scroll it up to the reading line.
                body += paragraphs(8, i).section(QStringLiteral("</h1>"), 1);
            } else if (entry.kind == Kind::PicturesFirst) {
                body = QStringLiteral("<h1>Figures</h1><p>The mill stood by the river, and "
                                      "the children drew it every spring.</p>");
                for (const QString &picture : pictures)
                    body += QStringLiteral("<p>") + picture + QStringLiteral("</p>");
                body += paragraphs(2, i).section(QStringLiteral("</h1>"), 1);
            } else {
                // The last picture stands alone after the list.
                body = QStringLiteral("<h1>Steps</h1><ol>");
                for (int k = 0; k + 1 < count; ++k)
                    body += QStringLiteral("<li>Step %1: mix the colours for the boats.%2</li>")
                                .arg(k + 1)
                                .arg(pictures.at(k));
                body += QStringLiteral("</ol><p>Then let it dry.</p>") + pictures.constLast();
            }
            bytes = EpubFixture::xhtml(body).toUtf8();
            break;
        }
        case Kind::Jpeg:
            href = id + QStringLiteral(".jpg");
            type = QStringLiteral("image/jpeg");
            bytes = solidPicture(colour, "jpg");
            break;
        case Kind::Png:
            href = id + QStringLiteral(".png");
            type = QStringLiteral("image/png");
            bytes = solidPicture(colour, "png");
            break;
        case Kind::Svg:
            href = id + QStringLiteral(".svg");
            type = QStringLiteral("image/svg+xml");
            bytes = solidSvg(colour);
            break;
        }
        manifest += QStringLiteral("<item id=\"%1\" href=\"%2\" media-type=\"%3\"/>")
                        .arg(id, href, type);
        spine += QStringLiteral("<itemref idref=\"%1\"/>").arg(id);
        toc += QStringLiteral("<li><a href=\"%1\">Entry %2</a></li>").arg(href).arg(i + 1);
        files.append({href, bytes});
    }
    EpubFixture book = EpubFixture::package(
        QStringLiteral("OEBPS/content.opf"),
        EpubFixture::opf(QStringLiteral("<dc:title>Pictures</dc:title>"
                                        "<dc:identifier id=\"uid\">pictures</dc:identifier>"),
                         manifest, spine));
    book.add(QStringLiteral("OEBPS/nav.xhtml"),
             EpubFixture::xhtml(
                 QStringLiteral("<nav epub:type=\"toc\"><ol>%1</ol></nav>").arg(toc)));
    for (const auto &[name, bytes] : files)
        book.add(QStringLiteral("OEBPS/") + name, bytes);
    return book.write(path);
}

// A title page and eight letters, each a page of its own in every form a
// picture page comes in.
const QList<Entry> kPicturesAlone {
    {Kind::Jpeg},           {Kind::Svg}, {Kind::PictureChapter}, {Kind::Png}, {Kind::Svg},
    {Kind::PictureChapter}, {Kind::Jpeg}, {Kind::Svg},           {Kind::Png},
};

// Chapters of text of different lengths with picture pages between them.
const QList<Entry> kMixed {
    {Kind::Text, 14}, {Kind::Jpeg}, {Kind::Text, 3}, {Kind::PictureChapter}, {Kind::Svg},
    {Kind::Text, 9},  {Kind::Png},  {Kind::Text, 1}, {Kind::Svg},
};

// Pages that begin with pictures: a chapter of strips, figures one after
// another, and figures in the items of a list (and one after it), after a
// chapter of text.
const QList<Entry> kPictureRuns {
    {Kind::Text, 3},
    {Kind::Strips},
    {Kind::PicturesFirst},
    {Kind::ListFigures},
};

// A chapter of text, then one whose text begins after three plates.
const QList<Entry> kPlates {
    {Kind::Text, 4},
    {Kind::Plates},
};

QString shotsDir()
{
    const QString dir = qEnvironmentVariableIsSet("BRINDOVA_SCREENSHOT_DIR")
        ? qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR")
        : QDir::tempPath() + QStringLiteral("/brindova-reader-shots");
    QDir().mkpath(dir);
    return dir;
}

QCoro::Task<void> openBook(QWidget *context, AppContainer &container, Book book)
{
    co_await openBookFrom(context, container, std::move(book), std::nullopt, std::nullopt);
}

// A window over a container in temporary folders, in one reading mode, with
// one book of `entries` stored.
struct Stage
{
    TestEnvironment env;
    AppContainer container {AppContainer::Options {env.documentsDir(), env.preferencesFile()}};
    Navigator navigator;
    QWidget *root = new QWidget;
    std::vector<std::unique_ptr<QCoro::Task<void>>> openings;
    Book book;

    Stage(const QString &mode, QSize window, const QString &language = QStringLiteral("en-US"))
    {
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container.locale().setSystemLanguages({language});
        container.preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        awaitTask(container.repository().init());
        navigator.replace(root);
        navigator.resize(window);
        navigator.show();
    }

    bool store(const QList<Entry> &entries)
    {
        const QString path = env.path(QStringLiteral("pictures.epub"));
        return writeBook(path, entries) && storeFile(path);
    }

    // A book already written (a sample of the corpus).
    bool storeFile(const QString &path)
    {
        book.title = QStringLiteral("Pictures");
        book.format = QStringLiteral("epub");
        book.filePath = path;
        awaitTask(container.repository().saveBook(book));
        return book.id > 0;
    }

    EpubV3ReaderScreen *screen() const
    {
        return qobject_cast<EpubV3ReaderScreen *>(navigator.currentScreen());
    }

    // Whether nothing moves: the pages laid out, every chapter in and, when
    // scrolled, the view on the window's chapter.
    bool settled() const
    {
        EpubV3ReaderScreen *s = screen();
        if (!s || s->bodyState() != EpubV3ReaderScreen::BodyState::pages
            || s->pageWindow().isRebuilding() || !s->allChaptersReady())
            return false;
        if (s->readerMode() != QLatin1String("scrolled"))
            return true;
        V3ScrolledViewport *view = s->scrolledViewport();
        return view->isVisible() && view->extentsKnown()
            && view->chapterIndex() == s->pageWindow().currentChapterIndex() && !view->isAnimating()
            && !view->isTransitionInProgress() && !view->hasPendingScroll();
    }

    // Opens the stored record of the book and waits until it settles.
    EpubV3ReaderScreen *open()
    {
        const std::optional<Book> stored = awaitTask(container.repository().getBookById(book.id));
        if (!stored)
            return nullptr;
        openings.push_back(std::make_unique<QCoro::Task<void>>(openBook(root, container, *stored)));
        if (!QTest::qWaitFor([&] { return settled(); }, TestWait::kLimitMs))
            return nullptr;
        return screen();
    }

    // Closes the reader and waits until it is gone: it stores its last
    // place as it goes, before anything the test asks the store after.
    bool close()
    {
        const QPointer<EpubV3ReaderScreen> closing = screen();
        navigator.pop();
        return QTest::qWaitFor([&] { return navigator.currentScreen() == root && !closing; },
                               TestWait::kLimitMs);
    }

    std::optional<Book> stored() { return awaitTask(container.repository().getBookById(book.id)); }

    enum class Step { Moved, AtEnd, Stuck };

    // One step on in reading order: a page (or spread) turned, or, scrolled,
    // the next chapter.
    Step stepOn()
    {
        EpubV3ReaderScreen *s = screen();
        EpubPageWindow &window = s->pageWindow();
        const int chapter = window.currentChapterIndex();
        const int page = window.currentPageIndex();
        const int offset = window.currentCharOffset();
        if (s->readerMode() == QLatin1String("scrolled")) {
            if (chapter + 1 >= s->chapters().size())
                return Step::AtEnd;
            awaitTask(s->doScrolledChapterTransition(true));
        } else {
            // The last page on screen: the right one of a spread.
            const int pages = int(window.pages().size());
            const int shown = s->isPaginatedSpread()
                ? std::min(ReadingProgress::spreadLeftPage(page, window.spreadOffset()) + 1,
                           pages - 1)
                : page;
            if (shown == pages - 1
                && window.pages().at(shown).chapterIndex + 1 >= s->chapters().size())
                return Step::AtEnd;
            // On the window's last spread a turn waits for the window to
            // take in the next chapter, which it does shortly after a turn.
            for (int tries = 0; tries < 3; ++tries) {
                const qsizetype before = window.pages().size();
                awaitTask(s->goToNextPage());
                if (!QTest::qWaitFor(
                        [&] {
                            return settled()
                                && (moved(chapter, page, offset) || window.pages().size() > before);
                        },
                        TestWait::kLimitMs))
                    return Step::Stuck;
                if (moved(chapter, page, offset))
                    return Step::Moved;
            }
        }
        return QTest::qWaitFor([&] { return settled() && moved(chapter, page, offset); },
                               TestWait::kLimitMs)
            ? Step::Moved
            : Step::Stuck;
    }

    bool moved(int chapter, int page, int offset) const
    {
        const EpubPageWindow &window = screen()->pageWindow();
        return window.currentChapterIndex() != chapter || window.currentPageIndex() != page
            || window.currentCharOffset() != offset;
    }
};

QString bookName(const QList<Entry> &entries)
{
    return &entries == &kPicturesAlone ? QStringLiteral("pictures") : QStringLiteral("mixed");
}

} // namespace

class TestEpubReaderPicturePlaces : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void placeOnAPicturePageIsKept_data()
    {
        QTest::addColumn<bool>("picturesAlone");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("target");
        // Pictures alone: a PNG, an SVG page and a picture chapter.
        for (const QString &mode : {QStringLiteral("paginated"), QStringLiteral("scrolled")}) {
            QTest::addRow("pictures alone, PNG page, %s", qPrintable(mode)) << true << mode << 3;
            QTest::addRow("pictures alone, SVG page, %s", qPrintable(mode)) << true << mode << 4;
            QTest::addRow("pictures alone, picture chapter, %s", qPrintable(mode))
                << true << mode << 5;
            QTest::addRow("mixed, JPEG page, %s", qPrintable(mode)) << false << mode << 1;
            QTest::addRow("mixed, picture chapter, %s", qPrintable(mode)) << false << mode << 3;
            QTest::addRow("mixed, SVG page, %s", qPrintable(mode)) << false << mode << 4;
        }
    }

    // A picture page read up to, then the book closed: its place and its
    // progress are stored, and the book opens on that page again.
    void placeOnAPicturePageIsKept()
    {
        QFETCH(bool, picturesAlone);
        QFETCH(QString, mode);
        QFETCH(int, target);
        const QList<Entry> &entries = picturesAlone ? kPicturesAlone : kMixed;
        Stage stage(mode, QSize(700, 900));
        QVERIFY(stage.store(entries));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 0);
        while (screen->pageWindow().currentChapterIndex() < target)
            QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        EpubPageWindow &window = screen->pageWindow();
        QCOMPARE(window.currentChapterIndex(), target);
        const double progress = screen->currentProgress();
        if (picturesAlone) {
            // One page a picture: page 5 of 9 is 5/9 read.
            QCOMPARE(progress, double(target + 1) / entries.size());
        }
        QVERIFY2(progress > 0 && progress < 1, qPrintable(QString::number(progress)));
        QVERIFY(stage.close());

        const std::optional<Book> stored = stage.stored();
        QVERIFY(stored);
        QVERIFY2(stored->epubCfi && !stored->epubCfi->isEmpty(), "no place stored");
        QCOMPARE(stored->progress, progress);

        // Opened again from the stored record: the same page.
        screen = stage.open();
        QVERIFY(screen);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), target);
        QCOMPARE(screen->currentProgress(), progress);
        // Its picture is what the page shows (once decoded).
        QVERIFY(QTest::qWaitFor([&] { return showsColour(screen, kColours.at(target % 4)); },
                                TestWait::kLimitMs));
        screen->grab().save(
            shotsDir()
            + QStringLiteral("/picture-place-%1-%2-%3.png").arg(bookName(entries), mode).arg(target));
        QVERIFY(stage.close());
        // Nothing turned: the stored place and progress stay.
        QCOMPARE(stage.stored()->epubCfi, stored->epubCfi);
        QCOMPARE(stage.stored()->progress, progress);
    }

    void progressOnlyGrowsReadingOn_data()
    {
        QTest::addColumn<bool>("picturesAlone");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QSize>("window");
        const QSize portrait(700, 900);
        const QSize landscape(1300, 800); // two pages side by side
        for (const bool alone : {true, false}) {
            const char *book = alone ? "pictures alone" : "mixed";
            QTest::addRow("%s, pages", book) << alone << QStringLiteral("paginated") << portrait;
            QTest::addRow("%s, spreads", book) << alone << QStringLiteral("paginated") << landscape;
            QTest::addRow("%s, scrolled", book) << alone << QStringLiteral("scrolled") << portrait;
        }
    }

    // Reading a book from its first page to its last, the progress shown
    // and stored never goes down, and the end of the book reads 100 %.
    void progressOnlyGrowsReadingOn()
    {
        QFETCH(bool, picturesAlone);
        QFETCH(QString, mode);
        QFETCH(QSize, window);
        const QList<Entry> &entries = picturesAlone ? kPicturesAlone : kMixed;
        Stage stage(mode, window);
        QVERIFY(stage.store(entries));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        if (mode == QLatin1String("paginated"))
            QCOMPARE(screen->isPaginatedSpread(), window.width() > window.height());

        struct Step
        {
            int chapter;
            int page;
            double progress;
        };
        QList<Step> steps {{0, 0, screen->currentProgress()}};
        QSet<int> chapters {0};
        const auto trail = [&steps] {
            QStringList parts;
            for (const Step &step : steps)
                parts << QStringLiteral("%1/%2: %3")
                             .arg(step.chapter)
                             .arg(step.page)
                             .arg(step.progress * 100, 0, 'f', 1);
            return parts.join(QStringLiteral(", "));
        };
        Stage::Step step = Stage::Step::Moved;
        while ((step = stage.stepOn()) == Stage::Step::Moved) {
            EpubPageWindow &pages = screen->pageWindow();
            steps.append({pages.currentChapterIndex(), pages.currentPageIndex(),
                          screen->currentProgress()});
            chapters.insert(pages.currentChapterIndex());
            QVERIFY2(steps.size() < 200, "the end of the book never came");
        }
        QCOMPARE(step, Stage::Step::AtEnd);
        for (int i = 1; i < steps.size(); ++i)
            QVERIFY2(steps.at(i).progress >= steps.at(i - 1).progress, qPrintable(trail()));
        QVERIFY2(steps.constLast().progress == 1.0, qPrintable(trail()));
        // A spread shows some chapters on its right page only.
        if (window.width() < window.height())
            QCOMPARE(chapters.size(), entries.size());
        // Every picture page moves the progress on: reading on through a
        // run of them is not standing still.
        for (int i = 1; i < steps.size(); ++i) {
            if (steps.at(i).chapter != steps.at(i - 1).chapter
                && entries.at(steps.at(i).chapter).kind != Kind::Text)
                QVERIFY2(steps.at(i).progress > steps.at(i - 1).progress, qPrintable(trail()));
        }
        qInfo("%s", qPrintable(trail()));

        // The last place is stored with the progress shown there.
        const double last = steps.constLast().progress;
        QVERIFY(stage.close());
        const std::optional<Book> stored = stage.stored();
        QVERIFY(stored && stored->epubCfi && !stored->epubCfi->isEmpty());
        QCOMPARE(stored->progress, last);
    }

    // Read page by page through pages that begin with pictures (strips in
    // one container, figures one after another, figures in list items),
    // closing and opening the book again on each: it opens on that very
    // page, with the progress it showed.
    void everyPageReopensAsItself()
    {
        Stage stage(QStringLiteral("paginated"), QSize(700, 900));
        QVERIFY(stage.store(kPictureRuns));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        while (screen->pageWindow().currentChapterIndex() < 1)
            QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        const auto shown = [&screen] {
            const EpubPageWindow &window = screen->pageWindow();
            const LayoutPage &page = window.pages().at(window.currentPageIndex());
            return std::pair {page.chapterIndex, page.pageIndex};
        };
        int pages = 0;
        for (Stage::Step step = Stage::Step::Moved; step != Stage::Step::AtEnd;
             step = stage.stepOn()) {
            QCOMPARE(step, Stage::Step::Moved);
            const std::pair<int, int> page = shown();
            const double progress = screen->currentProgress();
            QVERIFY(stage.close());
            screen = stage.open();
            QVERIFY(screen);
            ++pages;
            QVERIFY2(shown() == page && screen->currentProgress() == progress,
                     qPrintable(QStringLiteral("chapter %1 page %2 (%3 %) opened as page %4 (%5 %)")
                                    .arg(page.first)
                                    .arg(page.second + 1)
                                    .arg(progress * 100, 0, 'f', 1)
                                    .arg(shown().second + 1)
                                    .arg(screen->currentProgress() * 100, 0, 'f', 1)));
        }
        // Ten strips, three figures and three list items at least.
        QVERIFY2(pages >= 16, qPrintable(QString::number(pages)));
    }

    // A new type size lays the book out again: on the sixth strip of a
    // chapter of strips, the reader stays on that strip.
    void newTypeSizeKeepsTheStrip()
    {
        Stage stage(QStringLiteral("paginated"), QSize(700, 900));
        QVERIFY(stage.store(kPictureRuns));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        EpubPageWindow &window = screen->pageWindow();
        while (window.currentChapterIndex() < 1
               || window.pages().at(window.currentPageIndex()).pageIndex < 5)
            QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QCOMPARE(window.pages().at(window.currentPageIndex()).pageIndex, 5);
        const int rebuilds = window.rebuildCount();
        screen->setTypeSettings(screen->fontSize() + 3, screen->lineHeight());
        QVERIFY(QTest::qWaitFor(
            [&] { return window.rebuildCount() > rebuilds && stage.settled(); },
            TestWait::kLimitMs));
        const LayoutPage &page = window.pages().at(window.currentPageIndex());
        QCOMPARE(page.chapterIndex, 1);
        QCOMPARE(page.pageIndex, 5);
        const auto *strip = std::get_if<LayoutImageItem>(&page.items.first());
        QVERIFY(strip);
        QCOMPARE(strip->src, QStringLiteral("e1-5.png"));
    }

    // Turning the pages of a picture book with the page-turn effect: each
    // turn shows the page being left and the next page with its picture,
    // never an empty card waiting for the picture.
    void pageTurnShowsTheNextPicture()
    {
        Stage stage(QStringLiteral("paginated"), QSize(700, 900));
        stage.container.preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey,
                                                QStringLiteral("standard"));
        QVERIFY(stage.store(kPicturesAlone));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor([&] { return showsColour(screen, kColours.at(0)); },
                                TestWait::kLimitMs));
        // Each turn waits for its page's pictures, however long they take
        // to decode on a busy machine.
        screen->viewport()->setPictureWait(TestWait::kLimitMs);
        PageTurnView *turning = screen->viewport()->turnOverlay()->view();
        QList<std::pair<QImage, QImage>> turns; // the first and the last frame
        connect(turning, &PageTurnView::turnStarted, this, [&] {
            turns.append({turning->renderTurnFrame(0), turning->renderTurnFrame(1)});
        });
        for (int entry = 1; entry <= 4; ++entry) {
            QCOMPARE(stage.stepOn(), Stage::Step::Moved);
            QCOMPARE(screen->pageWindow().currentChapterIndex(), entry);
            QVERIFY(QTest::qWaitFor([&] { return turns.size() == entry; }, TestWait::kLimitMs));
            const auto &[first, last] = turns.constLast();
            if (entry == 1)
                first.save(shotsDir() + QStringLiteral("/page-turn-first-frame.png"));
            QVERIFY2(imageShowsColour(first, kColours.at((entry - 1) % 4)),
                     qPrintable(QString::number(entry)));
            QVERIFY2(imageShowsColour(last, kColours.at(entry % 4)),
                     qPrintable(QString::number(entry)));
            QVERIFY(QTest::qWaitFor([&] { return !screen->viewport()->turnOverlay()->isPlaying(); },
                                    TestWait::kLimitMs));
        }
    }

    // A figure in a list item, at the bottom of its page: paged, the page
    // counts it in the progress; scrolled, with that figure at the reading
    // line, the progress is the same figure.
    void listFigureCountsAlikePagedAndScrolled()
    {
        Stage stage(QStringLiteral("paginated"), QSize(700, 900));
        QVERIFY(stage.store(kPictureRuns));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        const int chapter = 3;
        while (screen->pageWindow().currentChapterIndex() < chapter)
            QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        // The first page of the list's chapter that ends with a figure.
        std::optional<LayoutImageItem> figure;
        int figuresBefore = 0;
        while (!figure) {
            const EpubPageWindow &window = screen->pageWindow();
            const LayoutPage &page = window.pages().at(window.currentPageIndex());
            QCOMPARE(page.chapterIndex, chapter);
            if (const auto *last = std::get_if<LayoutImageItem>(&page.items.constLast())) {
                figure = *last;
                for (qsizetype i = 0; i + 1 < page.items.size(); ++i)
                    figuresBefore += std::holds_alternative<LayoutImageItem>(page.items.at(i));
                break;
            }
            for (const LayoutItem &item : page.items)
                figuresBefore += std::holds_alternative<LayoutImageItem>(item);
            QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        }
        const double paged = screen->currentProgress();

        screen->setReaderMode(QStringLiteral("scrolled"));
        QVERIFY(QTest::qWaitFor([&] { return stage.settled(); }, TestWait::kLimitMs));
        V3ScrolledViewport *view = screen->scrolledViewport();
        const QList<ChapterBlockEntry> &entries = view->inputs().entries;
        int entry = -1;
        for (int i = 0, seen = 0; i < entries.size() && entry < 0; ++i) {
            if (entries.at(i).block && entries.at(i).block->kind() == BlockKind::Image
                && seen++ == figuresBefore)
                entry = i;
        }
        QVERIFY(entry >= 0);
        QCOMPARE(entries.at(entry).startOffset, figure->startOffset);
        // The figures decoded, the chapter laid out at their heights.
        QVERIFY(QTest::qWaitFor(
            [&] {
                const QList<V3ImageBlock *> figures = view->chapterView()->imageBlocks();
                return stage.settled() && !figures.isEmpty()
                    && std::all_of(figures.cbegin(), figures.cend(), [](V3ImageBlock *image) {
                           return !image->decodedImage().isNull();
                       });
            },
            TestWait::kLimitMs));
        QVERIFY(QTest::qWaitFor(
            [&] {
                const double top = view->chapterView()->blockRects().at(entry).top();
                view->verticalScrollBar()->setValue(int(std::lround(top - view->readingLine())));
                return stage.settled() && view->blockAtReadingLine() == entry;
            },
            TestWait::kLimitMs));
        QCOMPARE(screen->currentProgress(), paged);
    }

    // A chapter of tall strips in one container, scrolled: it opens at its
    // top, its place and progress follow the scroll strip by strip, and the
    // book opens again on the strip where reading stopped.
    void scrolledStripsFollowTheScroll()
    {
        Stage stage(QStringLiteral("scrolled"), QSize(700, 900));
        QVERIFY(stage.store(kPictureRuns));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        // Every strip decoded and laid out at its height, each taller than
        // the window.
        const auto stripsDrawn = [&screen, &stage] {
            const V3ScrolledViewport *view = screen->scrolledViewport();
            const QList<V3ImageBlock *> strips = view->chapterView()->imageBlocks();
            const QList<QRectF> rects = view->chapterView()->blockRects();
            return stage.settled() && strips.size() == 10 && rects.size() == 10
                && std::all_of(strips.cbegin(), strips.cend(),
                               [](V3ImageBlock *strip) { return !strip->decodedImage().isNull(); })
                && std::all_of(rects.cbegin(), rects.cend(), [view](const QRectF &rect) {
                       return rect.height() > view->viewport()->height();
                   });
        };
        QVERIFY(QTest::qWaitFor(stripsDrawn, TestWait::kLimitMs));
        V3ScrolledViewport *view = screen->scrolledViewport();
        QCOMPARE(view->verticalScrollBar()->value(), 0);
        QCOMPARE(view->blockAtReadingLine(), 0);

        QList<double> progress {screen->currentProgress()};
        const auto scrollTo = [&](int strip) {
            const double top = view->chapterView()->blockRects().at(strip).top();
            view->verticalScrollBar()->setValue(int(std::lround(top - view->readingLine())) + 40);
            return QTest::qWaitFor(
                [&] { return stage.settled() && view->blockAtReadingLine() == strip; },
                TestWait::kLimitMs);
        };
        for (int strip = 1; strip <= 6; ++strip) {
            QVERIFY(scrollTo(strip));
            progress << screen->currentProgress();
        }
        for (int i = 1; i < progress.size(); ++i)
            QVERIFY2(progress.at(i) > progress.at(i - 1), qPrintable(QString::number(i)));

        QVERIFY(stage.close());
        screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor(stripsDrawn, TestWait::kLimitMs));
        view = screen->scrolledViewport();
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        QCOMPARE(view->blockAtReadingLine(), 6);
        QCOMPARE(screen->currentProgress(), progress.last());
        screen->grab().save(shotsDir() + QStringLiteral("/picture-strips-scrolled-reopened.png"));
        QVERIFY(showsColour(screen, kStripColours.at(6)));
    }

    // Scrolled, the reading line two fifths down the fourth of a chapter's
    // strips, each taller than the window: the book opens again with the
    // reading line there, not at the strip's top; a place stored before
    // places said how far down a picture reopens at its top, as it did.
    void scrolledPlaceInsideATallStripIsKept()
    {
        Stage stage(QStringLiteral("scrolled"), QSize(700, 900));
        QVERIFY(stage.store(kPictureRuns));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        const auto stripsDrawn = [&stage] {
            const V3ScrolledViewport *view = stage.screen()->scrolledViewport();
            const QList<V3ImageBlock *> strips = view->chapterView()->imageBlocks();
            const QList<QRectF> rects = view->chapterView()->blockRects();
            return stage.settled() && strips.size() == 10 && rects.size() == 10
                && std::all_of(strips.cbegin(), strips.cend(),
                               [](V3ImageBlock *strip) { return !strip->decodedImage().isNull(); })
                && std::all_of(rects.cbegin(), rects.cend(), [view](const QRectF &rect) {
                       return rect.height() > view->viewport()->height();
                   });
        };
        QVERIFY(QTest::qWaitFor(stripsDrawn, TestWait::kLimitMs));
        const int strip = 3;
        // Where the reading line crosses the strip, from its top.
        const auto intoStrip = [&stage] {
            const V3ScrolledViewport *view = stage.screen()->scrolledViewport();
            return view->verticalScrollBar()->value() + view->readingLine()
                - view->chapterView()->blockRects().at(strip).top();
        };
        V3ScrolledViewport *view = screen->scrolledViewport();
        const double height = view->chapterView()->blockRects().at(strip).height();
        view->verticalScrollBar()->setValue(
            int(std::lround(view->chapterView()->blockRects().at(strip).top() + 0.4 * height
                            - view->readingLine())));
        QVERIFY(QTest::qWaitFor(
            [&] {
                return stage.settled() && view->blockCrossingReadingLine() == strip
                    && screen->pageWindow().currentPicture() == strip;
            },
            TestWait::kLimitMs));
        const double left = intoStrip();
        QVERIFY2(std::abs(left - 0.4 * height) <= 2, qPrintable(QString::number(left)));
        const double progress = screen->currentProgress();

        QVERIFY(stage.close());
        const std::optional<Book> stored = stage.stored();
        QVERIFY(stored && stored->epubCfi);
        screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor(stripsDrawn, TestWait::kLimitMs));
        view = screen->scrolledViewport();
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        QCOMPARE(view->blockCrossingReadingLine(), strip);
        QVERIFY2(std::abs(intoStrip() - left) <= 3,
                 qPrintable(QStringLiteral("%1 px down the strip, left %2 px down")
                                .arg(intoStrip())
                                .arg(left)));
        QCOMPARE(screen->currentProgress(), progress);
        screen->grab().save(shotsDir() + QStringLiteral("/tall-strip-scrolled-reopened.png"));
        QVERIFY(showsColour(screen, kStripColours.at(strip)));
        QVERIFY(stage.close());
        // Opened and closed without a scroll: the place stays as it was.
        QCOMPARE(stage.stored()->epubCfi, stored->epubCfi);

        // The same place as written before places said how far down: the
        // strip's top at the reading line.
        Book before = *stage.stored();
        before.epubCfi = QString(*stored->epubCfi)
                             .replace(QRegularExpression(QStringLiteral(";depth=\\d+")), QString());
        QVERIFY(before.epubCfi != stored->epubCfi);
        awaitTask(stage.container.repository().saveBook(before));
        screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor(stripsDrawn, TestWait::kLimitMs));
        QCOMPARE(screen->scrolledViewport()->blockCrossingReadingLine(), strip);
        QVERIFY2(std::abs(intoStrip()) <= 3, qPrintable(QString::number(intoStrip())));
    }

    void reopeningLeavesTheStoredProgress_data()
    {
        QTest::addColumn<QString>("book"); // "pictures", "mixed" or a sample's file name
        QTest::addColumn<int>("target"); // the entry of the reading order read up to
        QTest::addColumn<QString>("language");
        const QString en = QStringLiteral("en-US");
        // A spread pairs the pages of the chapters in the window, and those
        // around the place come in just after opening: on the left page of
        // the spread of pages 7 and 8 of 9 (88.9 %), of one with a chapter
        // of text on its right, and at the end of the book.
        QTest::newRow("pictures alone, page 7, Chinese")
            << QStringLiteral("pictures") << 6 << QStringLiteral("zh-CN");
        QTest::newRow("mixed, text on the right") << QStringLiteral("mixed") << 5 << en;
        QTest::newRow("mixed, the end") << QStringLiteral("mixed") << 7 << en;
        // Samples: SVG pages in the reading order; paintings between texts.
        QTest::newRow("svg-in-spine") << QStringLiteral("svg-in-spine.epub") << 4 << en;
        QTest::newRow("cole-voyage-of-life")
            << QStringLiteral("cole-voyage-of-life.epub") << 4 << en;
    }

    // A book of pictures read in spreads up to a page, closed, then opened
    // again and closed with no page turned: the stored progress is the one
    // shown when it was left, and the one shown again; opening a book does
    // not move it.
    void reopeningLeavesTheStoredProgress()
    {
        QFETCH(QString, book);
        QFETCH(int, target);
        QFETCH(QString, language);
        Stage stage(QStringLiteral("paginated"), QSize(1300, 800), language);
        if (book.endsWith(QLatin1String(".epub"))) {
            const QString path = TestPaths::corpusBook(book);
            if (!QFileInfo::exists(path))
                QSKIP("the sample books are not here");
            QVERIFY(stage.storeFile(path));
        } else {
            QVERIFY(stage.store(book == QLatin1String("pictures") ? kPicturesAlone : kMixed));
        }
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        QVERIFY(screen->isPaginatedSpread());
        while (screen->pageWindow().currentChapterIndex() < target) {
            const Stage::Step step = stage.stepOn();
            if (step == Stage::Step::AtEnd)
                break;
            QCOMPARE(step, Stage::Step::Moved);
        }
        // Everything around the page is in: the figure shown is final.
        const auto still = [&] {
            return stage.settled() && !stage.screen()->pageWindow().isPreloading()
                && !stage.screen()->progressSaver().isPending();
        };
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        const double shown = screen->currentProgress();
        QVERIFY(stage.close());
        const std::optional<Book> left = stage.stored();
        QVERIFY(left);
        QCOMPARE(left->progress, shown);

        screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        const double again = screen->currentProgress();
        screen->grab().save(shotsDir()
                            + QStringLiteral("/reopened-spread-%1.png")
                                  .arg(QString::fromUtf8(QTest::currentDataTag())
                                           .replace(QRegularExpression(QStringLiteral("\\W+")),
                                                    QStringLiteral("-"))));
        QVERIFY(stage.close());
        const std::optional<Book> reopened = stage.stored();
        QVERIFY(reopened);
        QCOMPARE(reopened->epubCfi, left->epubCfi);
        QCOMPARE(reopened->progress, left->progress);
        QCOMPARE(again, left->progress);
    }

    void reopenedSpreadKeepsItsPair_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("pair");
        QTest::newRow("English") << QStringLiteral("en-US") << QStringLiteral("Pages 2\u20133");
        QTest::newRow("Chinese") << QStringLiteral("zh-CN") << QStringLiteral("第 2-3 页");
    }

    // A title page, then chapters of ten strips, a page each: more pages
    // than the window lays out around a place. Opened at the start, the
    // window holds the title page; the contents jump to the spread of the
    // second and third strips of the tenth chapter. Reopened there, the
    // window lays out the chapters around it, the title page no longer
    // among them: the same two strips are paired, and closing again with no
    // page turned stores the figure that was left.
    void reopenedSpreadKeepsItsPair()
    {
        QFETCH(QString, language);
        QFETCH(QString, pair);
        Stage stage(QStringLiteral("paginated"), QSize(1300, 800), language);
        QList<Entry> entries {{Kind::Text, 1}};
        for (int i = 0; i < 11; ++i)
            entries.append({Kind::Strips});
        QVERIFY(stage.store(entries));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        QVERIFY(screen->isPaginatedSpread());
        const auto still = [&] {
            return stage.settled() && !stage.screen()->pageWindow().isPreloading()
                && !stage.screen()->progressSaver().isPending();
        };
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        const int chapter = 10;
        const int target
            = EpubPageWindow::globalPageIndexFor(chapter, 1, screen->pageWindow().pages());
        QVERIFY(target >= 0);
        QCOMPARE(screen->pageWindow().pages().first().chapterIndex, 0);
        screen->moveReaderToPageIndex(target);
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        QCOMPARE(screen->pageStatusLabel(), pair);
        const double shown = screen->currentProgress();
        QVERIFY(stage.close());
        const std::optional<Book> left = stage.stored();
        QVERIFY(left);
        QCOMPARE(left->progress, shown);

        screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        // The window around the place starts after the title page.
        QVERIFY(screen->pageWindow().pages().first().chapterIndex > 0);
        QCOMPARE(screen->pageWindow().currentChapterIndex(), chapter);
        QCOMPARE(screen->pageStatusLabel(), pair);
        QCOMPARE(screen->currentProgress(), left->progress);
        // The second strip on the left, the third on the right.
        const QList<V3PageView *> views = screen->viewport()->pageViews();
        QCOMPARE(views.size(), 2);
        QVERIFY(QTest::qWaitFor(
            [&] {
                return views.at(0)->isVisible() && showsColour(views.at(0), kStripColours.at(1))
                    && views.at(1)->isVisible() && showsColour(views.at(1), kStripColours.at(2));
            },
            TestWait::kLimitMs));
        screen->grab().save(shotsDir()
                            + QStringLiteral("/reopened-spread-pair-%1.png").arg(language));
        QVERIFY(stage.close());
        const std::optional<Book> reopened = stage.stored();
        QVERIFY(reopened);
        QCOMPARE(reopened->epubCfi, left->epubCfi);
        QCOMPARE(reopened->progress, left->progress);
    }

    // A spread left for one page (the window made narrower than it is tall):
    // one page on screen and its own figure shown, the figure the book shows
    // again when reopened at that size; wide again, the spread comes back.
    void narrowedSpreadShowsOnePage()
    {
        Stage stage(QStringLiteral("paginated"), QSize(1300, 800));
        QVERIFY(stage.store(kMixed));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        const auto still = [&] {
            return stage.settled() && !stage.screen()->pageWindow().isPreloading()
                && !stage.screen()->progressSaver().isPending();
        };
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        QVERIFY(screen->viewport()->isSpread());

        stage.navigator.resize(QSize(600, 900));
        QVERIFY(QTest::qWaitFor([&] { return still() && !screen->isPaginatedSpread(); },
                                TestWait::kLimitMs));
        QVERIFY(!screen->viewport()->isSpread());
        QCOMPARE(screen->viewport()->pageViews().size(), 1);
        screen->grab().save(shotsDir() + QStringLiteral("/narrowed-spread.png"));
        const double shown = screen->currentProgress();
        QVERIFY(stage.close());
        screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        QCOMPARE(screen->currentProgress(), shown);

        stage.navigator.resize(QSize(1300, 800));
        QVERIFY(QTest::qWaitFor([&] { return still() && screen->isPaginatedSpread(); },
                                TestWait::kLimitMs));
        QVERIFY(screen->viewport()->isSpread());
        QCOMPARE(screen->viewport()->pageViews().size(), 2);
    }

    void editedPlaceSuffixesOpenSafely_data()
    {
        QTest::addColumn<QString>("suffix");
        QTest::newRow("negative count, deep") << QStringLiteral("[;picture=-1;depth=99999999]");
        QTest::newRow("huge count") << QStringLiteral("[;picture=999999999]");
        QTest::newRow("huge count, deep, right")
            << QStringLiteral("[;picture=999999999;depth=9999;spread=right]");
        QTest::newRow("depth not a number") << QStringLiteral("[;picture=0;depth=NaN]");
        QTest::newRow("repeated count") << QStringLiteral("[;picture=1;picture=2]");
        QTest::newRow("left") << QStringLiteral("[;spread=left]");
        QTest::newRow("megabyte") << QStringLiteral("[;picture=") + QString(1 << 20, u'9') + u']';
    }

    // Stored places can be edited: whatever follows the offset, the book
    // opens in its chapter on a page of the window, and turns on from there.
    void editedPlaceSuffixesOpenSafely()
    {
        QFETCH(QString, suffix);
        Stage stage(QStringLiteral("paginated"), QSize(1300, 800));
        QVERIFY(stage.store(kMixed));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        const auto still = [&] {
            return stage.settled() && !stage.screen()->pageWindow().isPreloading()
                && !stage.screen()->progressSaver().isPending();
        };
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        const int chapter = screen->pageWindow().currentChapterIndex();
        QVERIFY(stage.close());
        Book edited = *stage.stored();
        const QString good = *edited.epubCfi;
        QVERIFY(good.endsWith(u')'));
        edited.epubCfi = good.left(good.size() - 1) + suffix + u')';
        awaitTask(stage.container.repository().saveBook(edited));

        screen = stage.open();
        QVERIFY(screen);
        QVERIFY(QTest::qWaitFor(still, TestWait::kLimitMs));
        const EpubPageWindow &window = screen->pageWindow();
        QCOMPARE(window.currentChapterIndex(), chapter);
        QVERIFY(window.currentPageIndex() >= 0
                && window.currentPageIndex() < window.pages().size());
        QCOMPARE(stage.stepOn(), Stage::Step::Moved);
        QVERIFY(window.currentChapterIndex() > chapter);
        QVERIFY(stage.close());
    }

    void searchHitAfterPlatesShowsItsText_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("language");
        for (const QString &mode : {QStringLiteral("paginated"), QStringLiteral("scrolled")}) {
            for (const QString &language : {QStringLiteral("en-US"), QStringLiteral("zh-CN")})
                QTest::addRow("%s, %s", qPrintable(mode), qPrintable(language)) << mode << language;
        }
    }

    // A search hit on the first word of the text after three plates, which
    // stand at that very offset: the reader shows the text, after the
    // plates, and its place counts them.
    void searchHitAfterPlatesShowsItsText()
    {
        QFETCH(QString, mode);
        QFETCH(QString, language);
        Stage stage(mode, QSize(700, 900), language);
        QVERIFY(stage.store(kPlates));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        EpubSearchController &search = screen->tools()->search();
        search.notifier().setDebounceInterval(0);
        QCoro::Task<void> opening = search.openSearchSheet();
        QTRY_VERIFY(search.sheet());
        QTest::keyClicks(search.sheet()->field(), kAfterPlates);
        QTRY_VERIFY_WITH_TIMEOUT(!search.notifier().isBusy()
                                     && !search.notifier().state().isSearching
                                     && search.notifier().state().results.size() == 1,
                                 TestWait::kLimitMs);
        const EpubSearchResult hit = search.notifier().state().results.first();
        QCOMPARE(hit.chapterIndex, 1);
        // The three plates stand where the hit begins.
        const QList<int> plates
            = ReadingPlaces::blockPictureOffsets(screen->chapters().at(1)->blocks);
        QCOMPARE(plates, (QList<int> {hit.start, hit.start, hit.start}));
        QTest::keyClick(search.sheet()->field(), Qt::Key_Return);
        QTRY_VERIFY(search.navBar()->isVisible());
        EpubPageWindow &window = screen->pageWindow();
        QVERIFY(QTest::qWaitFor(
            [&] {
                return stage.settled() && window.currentChapterIndex() == 1
                    && (mode == QLatin1String("paginated")
                        || screen->scrolledViewport()->blockAtReadingLine()
                            == screen->scrolledViewport()->currentBlockIndex());
            },
            TestWait::kLimitMs));
        if (mode == QLatin1String("paginated")) {
            const LayoutPage &page = window.pages().at(window.currentPageIndex());
            QCOMPARE(page.chapterIndex, 1);
            const bool holdsHit
                = std::any_of(page.items.cbegin(), page.items.cend(), [&](const LayoutItem &item) {
                      const auto *text = std::get_if<LayoutTextItem>(&item);
                      return text && text->startOffset <= hit.start && hit.start < text->endOffset;
                  });
            QVERIFY2(holdsHit, qPrintable(QStringLiteral("page %1 of chapter 2 shown")
                                              .arg(page.pageIndex + 1)));
        } else {
            V3ScrolledViewport *view = screen->scrolledViewport();
            const ChapterBlockEntry &entry = view->inputs().entries.at(view->currentBlockIndex());
            QVERIFY(entry.block && entry.block->kind() != BlockKind::Image);
            QCOMPARE(entry.startOffset, hit.start);
        }
        // The place is the text's, after all three plates.
        QCOMPARE(window.currentCharOffset(), hit.start);
        QCOMPARE(window.currentPicture(), std::optional<int>(3));
        search.navBar()->hide();
        screen->grab().save(shotsDir()
                            + QStringLiteral("/search-hit-after-plates-%1-%2.png")
                                  .arg(mode, language.left(2)));
    }

    // A chapter of strips opened scrolled at its top (the place the pages
    // stored there): the progress is the first strip's from the start, the
    // figure the pages showed, and it stays when the book closes again.
    void scrolledStripsOpenAtTheFirstStripsFigure()
    {
        double paged = 0;
        std::optional<Book> left;
        Stage stage(QStringLiteral("paginated"), QSize(700, 900));
        QVERIFY(stage.store(kPictureRuns));
        {
            EpubV3ReaderScreen *screen = stage.open();
            QVERIFY(screen);
            while (screen->pageWindow().currentChapterIndex() < 1)
                QCOMPARE(stage.stepOn(), Stage::Step::Moved);
            const EpubPageWindow &window = screen->pageWindow();
            QCOMPARE(window.pages().at(window.currentPageIndex()).pageIndex, 0);
            paged = screen->currentProgress();
            QVERIFY(stage.close());
            left = stage.stored();
            QVERIFY(left);
            QCOMPARE(left->progress, paged);
        }
        stage.container.preferences().setString(V3ReadingPrefs::kReaderModeKey,
                                                QStringLiteral("scrolled"));
        EpubV3ReaderScreen *screen = stage.open();
        QVERIFY(screen);
        V3ScrolledViewport *view = screen->scrolledViewport();
        QCOMPARE(screen->pageWindow().currentChapterIndex(), 1);
        QCOMPARE(view->verticalScrollBar()->value(), 0);
        // One strip of ten read: the figure the first page showed.
        QCOMPARE(screen->currentProgress(), paged);
        if (screen->statusLine()->isVisible())
            QCOMPARE(screen->statusLine()->rightText(), ReaderNavigation::progressText(paged));
        QVERIFY(stage.close());
        QCOMPARE(stage.stored()->progress, left->progress);
        QCOMPARE(stage.stored()->epubCfi, left->epubCfi);
    }
};

QTEST_MAIN(TestEpubReaderPicturePlaces)
#include "tst_epub_reader_picture_places.moc"
