// Lays out a whole EPUB the way the reading screen does: package parse,
// chapter parse, then pagination for the page a 700 × 900 window gets at font
// size 17 and line height 1.75. Prints the time of each stage, the page count
// and the peak memory. Usage: epub_layout_bench [book.epub] [runs]
// (default: moby-dick.epub of the shared corpus, 5 runs). Layout log lines go
// to stderr; redirect it to keep the figures alone. BRINDOVA_BENCH_VERBOSE=1
// also lists every chapter's single-thread layout time.
//
// It also counts the pages that cannot be a place: each page's place is
// written as a location string, read back and opened as the reading screen
// does, and a page that opens as another page is counted; once for the
// place as a page start alone (as places were stored before pictures were
// counted in them) and once for the place the reader stores now.

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/layout/chapter_page_store.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/layout/reader_layout_policy.h"
#include "epub_v3/layout/shared_layout_font.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/progress/reading_places.h"

#include <QCoroTask>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QThread>
#include <QThreadPool>

#include <algorithm>
#include <cstdio>

namespace {

constexpr double kFontSize = 17;
constexpr double kLineHeight = 1.75;

double ms(const QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

long peakRssKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLong();
    }
    return -1;
}

// The page a stored place opens: the location string read back as the
// reading screen reads it (a chapter without text is its start), then the
// page of that place among the chapter's pages. -1 when it does not read.
int reopenedPage(const ParsedEpub &book, const ChapterTextIndex &index, const ChapterPages &pages,
                 int chapter, const ReadingPlaces::Place &place)
{
    try {
        const ReadingPosition position {chapter, place.offset, place.picture};
        const QString location = index.isEmpty()
            ? EpubCfiCodec::generateChapterStart(book, chapter, place.picture)
            : EpubCfiCodec::generate(book, index, position);
        ReadingPosition read;
        try {
            read = EpubCfiCodec::parse(location, book, [&](int) { return index; });
        } catch (const EpubCfiError &) {
            if (!index.isEmpty())
                return -1;
            read = {chapter, 0, EpubCfiCodec::pictureOf(location)};
        }
        return ReadingPlaces::pageIndexForPlace(pages, read.chapterIndex, read.charOffset,
                                                read.picture);
    } catch (const EpubCfiError &) {
        return -1;
    }
}

double median(QList<double> values)
{
    std::sort(values.begin(), values.end());
    return values.isEmpty() ? 0 : values.at(values.size() / 2);
}

} // namespace

int main(int argc, char **argv)
{
    QGuiApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString path = args.size() > 1 && !args.at(1).isEmpty()
        ? args.at(1)
        : QStringLiteral(BRINDOVA_CORPUS_DIR "/moby-dick.epub");
    const int runs = args.size() > 2 ? std::max(1, args.at(2).toInt()) : 5;
    if (!QFileInfo::exists(path)) {
        std::fprintf(stderr, "No such book: %s\n", qPrintable(path));
        return 1;
    }

    // The program shares its CJK font between the layout threads from its
    // start on; so does this run before it lays anything out.
    SharedLayoutFont::shareWideScriptFont();
    QElapsedTimer sharing;
    sharing.start();
    while (!SharedLayoutFont::wideScriptFontShared() && sharing.elapsed() < 10000)
        QThread::msleep(5);

    const QSizeF page
        = ReaderLayoutPolicy::computePageViewport(0, QStringLiteral("paginated"), QSizeF(700, 900));
    const bool shared = SharedLayoutFont::wideScriptFontShared();
    std::printf("book: %s\nwindow 700x900 -> page %.0fx%.0f, font %.0f, line height %.2f, %d "
                "threads (%d for CJK chapters: CJK font %s)\n",
                qPrintable(QFileInfo(path).fileName()), page.width(), page.height(), kFontSize,
                kLineHeight, QThreadPool::globalInstance()->maxThreadCount(),
                shared ? QThreadPool::globalInstance()->maxThreadCount()
                       : ChapterPageStore::kWideScriptLayoutThreads,
                shared ? "shared" : "not shared");

    QElapsedTimer timer;
    timer.start();
    ParsedEpub book;
    try {
        book = EpubParser::parseSync(QStringLiteral("bench"), path, QString());
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), error.what());
        return 1;
    }
    const double packageMs = ms(timer);

    timer.restart();
    QList<std::optional<NormalizedChapter>> chapters;
    QList<ChapterTextIndex> indexes;
    qint64 textLength = 0;
    for (const SpineChapter &spine : book.chapters) {
        const std::optional<QByteArray> bytes = EpubAssetResolver::loadBytesSync(book, spine.href);
        indexes.append(ChapterTextIndex());
        if (!bytes) {
            chapters.append(std::nullopt);
            continue;
        }
        try {
            NormalizedChapter chapter = ChapterXhtmlParser::parse(spine.href, *bytes);
            textLength += chapterLayoutText(chapter.blocks).size();
            chapters.append(std::move(chapter));
            indexes.last() = ChapterTextIndexer::build(*bytes).withoutTexts();
        } catch (const std::exception &error) {
            // A broken chapter is left out, as the reading screen would fail
            // on it; the rest of the book is still measured.
            std::fprintf(stderr, "chapter %s not read: %s\n", qPrintable(spine.href), error.what());
            chapters.append(std::nullopt);
        }
    }
    const double chapterParseMs = ms(timer);

    // The process's first text layout loads the font configuration; the
    // reading screen has paid that long before it lays out a chapter.
    timer.restart();
    QtTextMeasurer::instance().measure(QStringLiteral("Call me Ishmael."), 300, kFontSize,
                                       kLineHeight);
    const double warmUpMs = ms(timer);

    const PageLayoutEngine &engine = PageLayoutEngine::defaultEngine();
    const auto paginate = [&](int index) {
        return engine.paginate(chapters.at(index)->blocks, index, kFontSize, kLineHeight,
                               page.height(), page.width());
    };

    // First layout of the first chapter, as the screen does on opening.
    int firstIndex = 0;
    while (firstIndex < chapters.size() && !chapters.at(firstIndex))
        ++firstIndex;
    timer.restart();
    const int firstPages = firstIndex < chapters.size() ? int(paginate(firstIndex).size()) : 0;
    const double firstChapterMs = ms(timer);
    // The first chapter is often a cover; the first one with text is what a
    // reader waits for on opening a new book.
    int firstTextIndex = firstIndex;
    while (firstTextIndex < chapters.size()
           && (!chapters.at(firstTextIndex)
               || chapterLayoutText(chapters.at(firstTextIndex)->blocks).isEmpty()))
        ++firstTextIndex;
    timer.restart();
    const int firstTextPages
        = firstTextIndex < chapters.size() ? int(paginate(firstTextIndex).size()) : 0;
    const double firstTextChapterMs = ms(timer);

    // Every chapter alone on this thread: the slowest is what a reader waits
    // for when jumping into it.
    double slowestMs = 0;
    int slowestIndex = -1;
    double sequentialMs = 0;
    for (int i = 0; i < chapters.size(); ++i) {
        if (!chapters.at(i))
            continue;
        timer.restart();
        paginate(i);
        const double elapsed = ms(timer);
        sequentialMs += elapsed;
        if (qEnvironmentVariableIsSet("BRINDOVA_BENCH_VERBOSE"))
            std::fprintf(stdout, "  chapter %d: %.1f ms, %lld blocks, %lld chars\n", i, elapsed,
                         qlonglong(chapters.at(i)->blocks.size()),
                         qlonglong(chapterLayoutText(chapters.at(i)->blocks).size()));
        if (elapsed > slowestMs) {
            slowestMs = elapsed;
            slowestIndex = i;
        }
    }

    // The whole book through the page store, on all cores.
    QList<double> wholeBook;
    int pageCount = 0;
    QList<ChapterPages> laidOut;
    for (int run = 0; run < runs; ++run) {
        ChapterPageStore store(chapters, kFontSize, kLineHeight, page.height(), page.width());
        timer.restart();
        pageCount = QCoro::waitFor(store.ensureAllChapters());
        wholeBook.append(ms(timer));
        if (run == 0) {
            for (int i = 0; i < chapters.size(); ++i)
                laidOut.append(store.pagesForChapter(i));
        }
    }

    // Pages that cannot be a place.
    int sameStart = 0;
    int lostByStart = 0;
    int lost = 0;
    int placed = 0;
    for (int i = 0; i < laidOut.size(); ++i) {
        // A picture in the reading order (an SVG page) is one page the
        // reader draws whole, not a document laid out here.
        if (!book.chapters.at(i).mediaType.contains(QLatin1String("html")))
            continue;
        const ChapterPages &pages = laidOut.at(i);
        placed += int(pages.size());
        for (int p = 0; p < pages.size(); ++p) {
            if (p > 0 && pages.at(p).startOffset == pages.at(p - 1).startOffset)
                ++sameStart;
            const ReadingPlaces::Place start {pages.at(p).startOffset, std::nullopt};
            if (reopenedPage(book, indexes.at(i), pages, i, start) != p)
                ++lostByStart;
            if (reopenedPage(book, indexes.at(i), pages, i, ReadingPlaces::placeOfPage(pages, p))
                != p) {
                ++lost;
                if (qEnvironmentVariableIsSet("BRINDOVA_BENCH_VERBOSE"))
                    std::fprintf(stdout, "  chapter %d page %d opens as another page\n", i, p + 1);
            }
        }
    }

    std::printf("chapters: %lld, layout text: %lld characters\n", qlonglong(chapters.size()),
                qlonglong(textLength));
    std::printf("package parse:            %8.1f ms\n", packageMs);
    std::printf("chapter parse (all):      %8.1f ms\n", chapterParseMs);
    std::printf("font system warm-up:      %8.1f ms\n", warmUpMs);
    std::printf("first chapter layout:     %8.1f ms (chapter %d, %d pages)\n", firstChapterMs,
                firstIndex, firstPages);
    std::printf("first text chapter:       %8.1f ms (chapter %d, %d pages)\n", firstTextChapterMs,
                firstTextIndex, firstTextPages);
    std::printf("slowest chapter layout:   %8.1f ms (chapter %d)\n", slowestMs, slowestIndex);
    std::printf("whole book, one thread:   %8.1f ms\n", sequentialMs);
    std::printf("whole book, page store:   %8.1f ms median of %d (first %.1f, best %.1f)\n",
                median(wholeBook), runs, wholeBook.first(),
                *std::min_element(wholeBook.cbegin(), wholeBook.cend()));
    std::printf("pages:                    %8d\n", pageCount);
    std::printf("pages starting where the page before starts: %d\n", sameStart);
    std::printf("pages that do not reopen as themselves (of %d in documents): %d with the page "
                "start alone, %d with the places stored now\n",
                placed, lostByStart, lost);
    std::printf("peak memory:              %8.1f MiB\n", double(peakRssKiB()) / 1024.0);
    return 0;
}
