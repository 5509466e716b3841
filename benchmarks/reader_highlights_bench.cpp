// Highlights on a long book: a TXT of about 700 pages compiled into an EPUB,
// opened in the reading screen at 760 × 960, 50 highlights stored on the page
// shown, the book closed and opened again. Times what painting that page
// with its highlights costs once the book is back: reading the highlights
// from the store, placing them on the page (two location strings each) and
// laying out and painting the page. The whole must fit in one frame (16.7 ms).
// Usage: reader_highlights_bench [rounds] (default 20).

#include "app/app_container.h"
#include "epub_v3/cfi/epub_cfi_codec.h"
#include "screens/brindova_app.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "storage/data_repository.h"
#include "utils/unified_epub_compiler.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <cstdio>

namespace {

template<typename T> T wait(QCoro::Task<T> task)
{
    return QCoro::waitFor(std::move(task));
}

void wait(QCoro::Task<void> task)
{
    QCoro::waitFor(std::move(task));
}

bool waitUntil(const std::function<bool()> &done, int ms = 60000)
{
    QElapsedTimer clock;
    clock.start();
    while (!done()) {
        if (clock.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return true;
}

QString bookText(int chapters)
{
    const QString sentence
        = QStringLiteral("Whenever I find myself growing grim about the mouth, whenever it is a "
                         "damp, drizzly November in "
                         "my soul, I account it high time to get to sea as soon as I can. ");
    QString text;
    for (int c = 1; c <= chapters; ++c) {
        text += QStringLiteral("Chapter %1\n\n").arg(c);
        for (int p = 0; p < 60; ++p)
            text += sentence + sentence + sentence + QStringLiteral("\n\n");
    }
    return text;
}

EpubV3ReaderScreen *openScreen(AppContainer &container, const Book &book)
{
    auto *screen
        = new EpubV3ReaderScreen(container, {book, std::nullopt, std::nullopt, std::nullopt});
    screen->resize(760, 960);
    screen->show();
    const bool ok = waitUntil([&] {
        return screen->bodyState() == EpubV3ReaderScreen::BodyState::pages
            && !screen->pageWindow().isRebuilding();
    });
    if (!ok)
        std::printf("the book did not open\n");
    return screen;
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    BrindovaApp::prepareApplication();
    const int rounds = argc > 1 ? std::max(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20;
    QTemporaryDir root;
    qputenv("BRINDOVA_DATA_DIR", root.filePath(QStringLiteral("data")).toUtf8());
    qputenv("BRINDOVA_CONFIG_DIR", root.filePath(QStringLiteral("config")).toUtf8());
    AppContainer container(AppContainer::Options {
        root.filePath(QStringLiteral("data")), root.filePath(QStringLiteral("config/prefs.ini"))});
    wait(container.repository().init());

    const QString txt = root.filePath(QStringLiteral("long.txt"));
    QFile file(txt);
    file.open(QIODevice::WriteOnly);
    file.write(bookText(70).toUtf8());
    file.close();
    const CompiledPublication compiled = wait(
        UnifiedEpubCompiler::compileTxt(txt, QStringLiteral("Long"), QStringLiteral("Bench")));
    Book book;
    book.title = QStringLiteral("Long");
    book.format = QStringLiteral("epub");
    book.filePath = compiled.epubPath;
    book.progress = 0.5;
    wait(container.repository().saveBook(book));

    EpubV3ReaderScreen *screen = openScreen(container, book);
    int pages = 0;
    const int chapters = int(screen->chapters().size());
    for (int i = 0; i < chapters; ++i)
        pages += int(wait(screen->pageWindow().pageStore()->ensureChapter(i)).size());
    const LayoutPage page
        = screen->pageWindow().pages().at(screen->pageWindow().currentPageIndex());
    const ChapterTextIndex index = *screen->textIndexes().at(page.chapterIndex);
    // 50 highlights spread over the page's text, in all three styles.
    const int span = std::max(1, (page.endOffset - page.startOffset) / 50);
    for (int i = 0; i < 50; ++i) {
        const int start = page.startOffset + i * span;
        const ReadingSelectionCfiRange cfi = EpubCfiCodec::generateRange(
            *screen->parsedEpub(), index,
            {page.chapterIndex, start, start + std::max(1, span * 2 / 3)});
        ReadingAnnotation annotation;
        annotation.bookId = book.id;
        annotation.bookTitle = book.title;
        annotation.sourceStartCfi = cfi.startCfi;
        annotation.sourceEndCfi = cfi.endCfi;
        annotation.sourceCfiRange = cfi.startCfi + QLatin1Char('|') + cfi.endCfi;
        annotation.annotationType
            = i % 3 == 2 ? QStringLiteral("highlight") : QStringLiteral("underline");
        annotation.lineStyle = i % 3 == 1 ? QStringLiteral("dashed") : QStringLiteral("solid");
        annotation.textQuote = QStringLiteral("quote");
        wait(container.repository().saveReadingAnnotation(annotation));
    }
    book = *wait(container.repository().getBookById(book.id));
    delete screen;

    // Reopened at the same place.
    screen = openScreen(container, book);
    waitUntil([&] { return screen->annotations().size() == 50; });
    V3PageView *view = screen->viewport()->pageViews().first();
    std::printf("book: %d chapters, %d pages at 760x960; page %d of chapter %d shows %lld "
                "highlight pieces\n",
                chapters, pages, view->inputs().page.pageIndex + 1,
                view->inputs().page.chapterIndex + 1,
                qlonglong(view->inputs().annotationRanges.size()));

    double worst = 0, total = 0, worstLoad = 0, totalLoad = 0, worstPlace = 0, totalPlace = 0,
           worstPaint = 0, totalPaint = 0;
    QImage target(view->size(), QImage::Format_ARGB32_Premultiplied);
    // A frame paints into the window's backing store, which is long in
    // memory; a fresh image would charge its first round with faulting in
    // every page of its memory (tens of ms on a busy machine).
    target.fill(Qt::transparent);
    for (int r = 0; r < rounds; ++r) {
        QElapsedTimer clock;
        clock.start();
        const QList<ReadingAnnotation> stored
            = wait(container.repository().getAnnotationsByBook(book.id));
        const double load = clock.nsecsElapsed() / 1e6;
        clock.restart();
        screen->setAnnotations(stored); // cache dropped; ranges placed; page laid out
        const double place = clock.nsecsElapsed() / 1e6;
        clock.restart();
        view->render(&target);
        const double paint = clock.nsecsElapsed() / 1e6;
        const double sum = load + place + paint;
        worst = std::max(worst, sum);
        total += sum;
        worstLoad = std::max(worstLoad, load);
        totalLoad += load;
        worstPlace = std::max(worstPlace, place);
        totalPlace += place;
        worstPaint = std::max(worstPaint, paint);
        totalPaint += paint;
    }
    std::printf("read from store   mean %.2f ms, worst %.2f ms\n", totalLoad / rounds, worstLoad);
    std::printf("place and lay out mean %.2f ms, worst %.2f ms\n", totalPlace / rounds, worstPlace);
    std::printf("paint             mean %.2f ms, worst %.2f ms\n", totalPaint / rounds, worstPaint);
    std::printf("page with 50 highlights: mean %.2f ms, worst %.2f ms (%d rounds; one frame is "
                "16.7 ms): %s\n",
                total / rounds, worst, rounds,
                worst <= 16.7 ? "within one frame" : "OVER one frame");
    delete screen;
    return 0;
}
