// Chapters crafted to make pictures cost more than their bytes, read through
// the real reading screen in a 700 × 900 window:
//   strips      400 pictures of 1 × 99 pixels, each as wide as the column
//               (scrolled): the column's height, the window's, one layout's
//               time, and whether the last picture is drawn once scrolled to
//               the end;
//   address     a picture that cannot be drawn whose address is 8 MB of
//               "data:" and whose alt text is 1 MB (paged): one repaint of
//               its placeholder, the median of three;
//   characters  16,000 pictures among the characters of one paragraph: one
//               layout of the scrolled column, and the chapter's pagination;
//   small       1,000 pictures of 12 pixels in one paragraph, no text between
//               them: the pages they take, and the scrolled column's height.
// Wall times of the UI thread.
// Usage: reader_picture_costs_bench [strips|address|characters|small ...]
// (default: all).

#include "app/app_container.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/scrolled_chapter_view.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_page_view.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "support/epub_fixture.h"
#include "support/in_memory_secure_key_store.h"
#include "support/solid_png.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QBuffer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QScrollBar>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <functional>

namespace {

bool writeBook(const QString &path, const QString &body,
               const QList<std::pair<QString, QByteArray>> &pictures)
{
    return EpubFixture::chapterWithPictures(QStringLiteral("Costs"), body, pictures).write(path);
}

// Polls the condition between short rounds of event handling, so timers, loading and painting go
// on meanwhile. A condition that already holds returns at once, and the limit, ten minutes by
// default, is checked between polls, so one slow event can overrun it.
bool waitUntil(const std::function<bool()> &done, int timeoutMs = 600000)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeoutMs)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

double msSince(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

// The reading screen over one book, in a mode.
struct Reader
{
    // Members are destroyed in reverse order: the navigator goes before the container the screen
    // was built on, and this folder with the store goes last. Keep that order when adding members.
    QTemporaryDir dir;
    std::unique_ptr<AppContainer> container;
    Navigator navigator;
    EpubV3ReaderScreen *screen = nullptr;
    std::optional<QCoro::Task<QVariant>> pushed;
    double openMs = 0;

    // Returns once the book is open and at rest, so the benchmarks can time single steps without
    // the opening mixed in. Preferences are written before the screen is built.
    Reader(const QString &path, const QString &mode)
    {
        AppContainer::Options options;
        options.documentsDir = dir.filePath(QStringLiteral("docs"));
        options.preferencesFile = dir.filePath(QStringLiteral("prefs.ini"));
        container = std::make_unique<AppContainer>(options);
        container->setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        container->locale().setLocale(QStringLiteral("en"));
        container->preferences().setString(V3ReadingPrefs::kPageTurnAnimationKey,
                                           QStringLiteral("off"));
        container->preferences().setString(V3ReadingPrefs::kReaderModeKey, mode);
        // A blank widget forms the bottom of the stack; the reader is pushed on top of it.
        navigator.replace(new QWidget);
        navigator.resize(700, 900);
        navigator.show();
        Book book;
        book.id = 7;
        book.title = QFileInfo(path).completeBaseName();
        book.format = QStringLiteral("epub");
        book.filePath = path;
        QElapsedTimer timer;
        timer.start();
        screen = new EpubV3ReaderScreen(*container, {book, std::nullopt, std::nullopt, {}});
        pushed.emplace(navigator.push(screen));
        // Pages being shown is not enough: a rebuild or a chapter still loading would run into
        // later timings. In scrolled mode the column must also be visible, with its extents known
        // and no animation going.
        waitUntil([this, mode] {
            if (screen->bodyState() != EpubV3ReaderScreen::BodyState::pages
                || screen->pageWindow().isRebuilding() || !screen->allChaptersReady())
                return false;
            if (mode == QLatin1String("scrolled")) {
                V3ScrolledViewport *view = screen->scrolledViewport();
                return view->isVisible() && view->extentsKnown() && !view->isAnimating();
            }
            return true;
        });
        openMs = msSince(timer);
    }
    // The body of a destructor runs before the members are destroyed, so the screen is popped
    // while the container and the pushed task still exist.
    ~Reader()
    {
        while (navigator.canPop())
            navigator.pop();
    }
};

// Counts pixels whose red, green and blue each lie within 24 of the colour, which allows for
// smoothing when a picture is scaled. For (220, 30, 40) a red of 196 to 244 passes; the grey of
// the other strips, with a red of 160, does not.
int pixelsNear(const QImage &image, const QColor &colour)
{
    // RGB32 stores one 32-bit value per pixel, which the cast of the scan lines to QRgb relies on.
    const QImage rgb = image.convertToFormat(QImage::Format_RGB32);
    int count = 0;
    for (int y = 0; y < rgb.height(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(rgb.constScanLine(y));
        for (int x = 0; x < rgb.width(); ++x) {
            if (std::abs(qRed(line[x]) - colour.red()) <= 24
                && std::abs(qGreen(line[x]) - colour.green()) <= 24
                && std::abs(qBlue(line[x]) - colour.blue()) <= 24)
                ++count;
        }
    }
    return count;
}

void strips(const QString &folder)
{
    QString body;
    // The first 399 pictures share one file and the last has its own, in a colour that can be
    // found again in a grab. Kept in proportion, a 1 × 99 picture drawn 600 px wide is 59,400 px
    // tall, and 400 of them come to 23,760,000 px, more than the 16,777,215 px Qt allows a widget.
    for (int i = 0; i < 400; ++i)
        body += QStringLiteral("<p><img src=\"images/%1.png\" style=\"width:100%\"/></p>")
                    .arg(i == 399 ? QStringLiteral("last") : QStringLiteral("strip"));
    const QColor last(220, 30, 40);
    const QString path = folder + QStringLiteral("/strips.epub");
    writeBook(path, body,
              {{QStringLiteral("images/strip.png"), solidPng(Qt::gray, QSize(1, 99))},
               {QStringLiteral("images/last.png"), solidPng(last, QSize(1, 99))}});
    Reader reader(path, QStringLiteral("scrolled"));
    V3ScrolledViewport *viewport = reader.screen->scrolledViewport();
    ScrolledChapterView *column = viewport->chapterView();
    // A failed decode counts as settled too; otherwise one bad picture would hold the wait until
    // its limit.
    waitUntil([&] {
        for (V3ImageBlock *block : column->imageBlocks()) {
            if (block->decodedImage().isNull() && !block->decodeFailed())
                return false;
        }
        return true;
    });
    QElapsedTimer timer;
    timer.start();
    // The column's present width is passed back in, so this times a layout at the reading width,
    // not a change of size.
    column->layoutForWidth(column->layoutWidth());
    const double layoutMs = msSince(timer);
    // The jump is tried again on each poll until it reports success. The animation must then end
    // and pending events be handled before the grab, or the picture would show a place on the way.
    waitUntil([&] { return viewport->jumpToEdge(true); });
    waitUntil([&] { return !viewport->isAnimating(); });
    QCoreApplication::processEvents();
    const int drawn = pixelsNear(viewport->viewport()->grab().toImage(), last);
    std::printf("strips: column %.0f px, window %d px, open %.0f ms, layout %.1f ms, last picture "
                "%s (%d px)\n",
                column->contentHeight(), column->height(), reader.openMs, layoutMs,
                drawn > 100 ? "drawn" : "NOT drawn", drawn);
}

void address(const QString &folder)
{
    // A run of "A" is valid base64 but decodes to zero bytes, which have no PNG signature, so the
    // picture cannot be decoded however long the address is.
    const QString data
        = QStringLiteral("data:image/png;base64,") + QString(8 * 1024 * 1024, QLatin1Char('A'));
    // The phrase has 19 characters: 1,048,576 / 19 gives 55,188 repeats, or 1,048,572 characters.
    const QString alt = QStringLiteral("A harbour at dawn. ").repeated(1024 * 1024 / 19);
    const QString path = folder + QStringLiteral("/address.epub");
    writeBook(path,
              QStringLiteral("<p>Before.</p><p><img src=\"%1\" alt=\"%2\"/></p><p>After.</p>")
                  .arg(data, alt),
              {});
    Reader reader(path, QStringLiteral("paged"));
    V3ImageBlock *block = nullptr;
    // The block is looked up afresh on each poll, as the page views may change while the book
    // opens. Until a visible page has a picture it stays null and the wait goes on.
    waitUntil([&] {
        for (V3PageView *view : reader.screen->viewport()->pageViews()) {
            if (view->isVisible() && !view->imageBlocks().isEmpty())
                block = view->imageBlocks().first();
        }
        return block && (block->loadFailed() || block->decodeFailed());
    });
    QList<double> times;
    for (int i = 0; i < 4; ++i) {
        QElapsedTimer timer;
        timer.start();
        // grab() paints the widget into a pixmap before it returns, so the whole paint falls
        // inside the timing.
        block->grab();
        times.append(msSince(timer));
    }
    // The first paint may carry work done once, so it is reported apart. The other three are
    // sorted and the middle one taken: 9, 5, 6 become 5, 6, 9, giving 6.
    const double firstMs = times.takeFirst();
    std::sort(times.begin(), times.end());
    std::printf("address: open %.0f ms, first paint %.1f ms, repaint %.1f ms (median of 3)\n",
                reader.openMs, firstMs, times.at(1));
}

void characters(const QString &folder)
{
    QString body = QStringLiteral("<p>");
    // One character before each picture makes text and pictures alternate 16,000 times within a
    // single paragraph.
    for (int i = 0; i < 16000; ++i)
        body += QStringLiteral("字<img src=\"images/c.png\" width=\"16\" height=\"16\"/>");
    body += QStringLiteral("</p>");
    const QString path = folder + QStringLiteral("/characters.epub");
    writeBook(path, body,
              {{QStringLiteral("images/c.png"), solidPng(Qt::darkBlue, QSize(16, 16))}});
    Reader reader(path, QStringLiteral("scrolled"));
    ScrolledChapterView *column = reader.screen->scrolledViewport()->chapterView();
    QElapsedTimer timer;
    timer.start();
    column->layoutForWidth(column->layoutWidth());
    const double layoutMs = msSince(timer);
    // Dereferenced below without a check, which relies on the Reader having waited for
    // allChaptersReady().
    const std::optional<NormalizedChapter> &chapter = reader.screen->chapters().first();
    timer.restart();
    // Calls the layout engine directly on the chapter's blocks, so neither the screen nor painting
    // is part of this time.
    const ChapterPages pages
        = PageLayoutEngine::defaultEngine().paginate(chapter->blocks, 0, 17, 1.75, 760, 600);
    const double pagedMs = msSince(timer);
    std::printf("characters: open (scrolled) %.0f ms, scrolled layout %.1f ms, pagination %.1f ms "
                "(%lld pages)\n",
                reader.openMs, layoutMs, pagedMs, qlonglong(pages.size()));
}

void small(const QString &folder)
{
    // The text sits in paragraphs of its own, leaving nothing but pictures in the middle one.
    QString body = QStringLiteral("<p>Before.</p><p>");
    for (int i = 0; i < 1000; ++i)
        body += QStringLiteral("<img src=\"images/s.png\" width=\"12\" height=\"12\"/>");
    body += QStringLiteral("</p><p>After.</p>");
    const QString path = folder + QStringLiteral("/small.epub");
    writeBook(path, body,
              {{QStringLiteral("images/s.png"), solidPng(Qt::darkGreen, QSize(12, 12))}});
    {
        // The inner scope closes this reader before the scrolled one opens, so the second opening
        // does not share the event loop with a live screen. Each reader also has its own folder,
        // hence a fresh store.
        Reader reader(path, QStringLiteral("paged"));
        std::printf("small (paged): open %.0f ms, %lld pages\n", reader.openMs,
                    qlonglong(reader.screen->pageWindow().pages().size()));
    }
    Reader reader(path, QStringLiteral("scrolled"));
    std::printf("small (scrolled): open %.0f ms, column %.0f px\n", reader.openMs,
                reader.screen->scrolledViewport()->chapterView()->contentHeight());
}

} // namespace

int main(int argc, char **argv)
{
    // Must come before QApplication, which picks its platform plugin when constructed. A platform
    // already chosen in the environment is kept; otherwise no display is needed.
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    BrindovaApp::prepareApplication();
    QStringList wanted;
    for (int i = 1; i < argc; ++i)
        wanted << QString::fromLocal8Bit(argv[i]);
    QTemporaryDir folder;
    // Without names each part runs; with names, the chosen ones run in the order of the calls
    // below, not of the arguments.
    const auto run = [&](const char *name, void (*bench)(const QString &)) {
        if (wanted.isEmpty() || wanted.contains(QLatin1String(name))) {
            bench(folder.path());
            // Output to a pipe is buffered in blocks; flushing shows each result before the next
            // long part starts.
            std::fflush(stdout);
        }
    };
    run("strips", strips);
    run("address", address);
    run("characters", characters);
    run("small", small);
    return 0;
}
