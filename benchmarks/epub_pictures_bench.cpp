// Counts, for each sample book, the picture elements its chapters hold and
// the pictures the paginated layout shows (standing as blocks or drawn in a
// line): every chapter of the reading order parsed and laid out as the
// reading screen does it. Of the pictures standing as blocks it counts those
// whose own size is known (read from the picture's file) and those laid out
// more than twice as high as that size. Then what each SVG page of the
// reading order costs to show: made ready (the book's pictures beside it)
// and drawn by the helper kept ready, as a page 600 and 1333 pixels wide,
// the median of five (the first drawing, which starts the helper, among
// them). Last, hostile pages: one naming 20,000 different pictures of its
// book, each of 2 x 2 pixels, and one of 1.6 million characters placed one
// by one: the time each takes to be answered (made ready, and drawn or
// refused), and the CPU time its preparation still takes once it is no
// longer wanted (the reader went back 20 ms after it started); of the
// second, the most memory it took too.
// Usage: epub_pictures_bench [book.epub ...]   (default: every corpus book)
#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_natural_size.h"
#include "epub_v3/parser/picture_page.h"
#include "screens/readers/v3/image_decoding.h"
#include "support/epub_fixture.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QTemporaryDir>
#include <QThread>
#include <QtConcurrent/QtConcurrentRun>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <optional>
#include <unistd.h>

namespace {

struct Elements
{
    int img = 0;
    int svgImage = 0;
};

// The pictures standing as blocks on the pages.
struct Blocks
{
    int all = 0;
    int known = 0; // their own size read from their file
    int beyondTwice = 0; // laid out more than twice as high as that

    void add(const Blocks &other)
    {
        all += other.all;
        known += other.known;
        beyondTwice += other.beyondTwice;
    }
};

// CPU time of the calling thread, in milliseconds.
double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1000 + double(now.tv_nsec) / 1e6;
}

// The book of these pictures, written at `path` and read; none when it
// cannot be.
std::optional<ParsedEpub> madeBook(const QString &title, const QString &path,
                                   const QList<EpubFixture::Picture> &pictures)
{
    if (!EpubFixture::pictureBook(title, pictures, false).write(path))
        return std::nullopt;
    try {
        ParsedEpub book = EpubParser::parseArchive(*EpubArchive::fromFile(path), path, path);
        EpubAssetResolver::archiveFor(path);
        return book;
    } catch (const std::exception &) {
        return std::nullopt;
    }
}

// The CPU time, in milliseconds, the preparation of `page` takes in all when
// it is no longer wanted 20 ms after it started.
double cpuWhenNoLongerWanted(const ParsedEpub &book, const QString &page, const QByteArray &svg)
{
    const auto cancelled = std::make_shared<std::atomic_bool>(false);
    QFuture<double> stopping = QtConcurrent::run([&book, &page, &svg, cancelled] {
        const double start = threadCpuMs();
        ImageDecoding::preparedBookSvg(book, page, svg, cancelled);
        return threadCpuMs() - start;
    });
    QThread::msleep(20);
    cancelled->store(true);
    stopping.waitForFinished();
    return stopping.result();
}

// A page naming `count` different pictures of its book, each 2 x 2 pixels.
void hostilePage(int count)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("pictures.epub"));
    QList<EpubFixture::Picture> pictures;
    QString body;
    for (int i = 0; i < count; ++i) {
        QImage image(2, 2, QImage::Format_RGB32);
        image.fill(QColor::fromRgb(QRgb(0xff000000u | quint32(i) * 97u)));
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        image.save(&buffer, "PNG");
        pictures.append(
            {QStringLiteral("images/t%1.png").arg(i), QStringLiteral("image/png"), png, false});
        body += QStringLiteral("<image x='%1' y='%2' width='2' height='2' href='t%3.png'/>")
                    .arg(i % 200 * 2)
                    .arg(i / 200 * 2)
                    .arg(i);
    }
    const QByteArray svg = QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' width='400' "
                                          "height='400'>%1</svg>")
                               .arg(body)
                               .toUtf8();
    pictures.append({QStringLiteral("images/page.svg"), QStringLiteral("image/svg+xml"), svg});
    const std::optional<ParsedEpub> made = madeBook(QStringLiteral("Pictures"), path, pictures);
    if (!made)
        return;
    const ParsedEpub &book = *made;
    const QString page = QStringLiteral("OEBPS/images/page.svg");
    QElapsedTimer clock;
    clock.start();
    const PicturePage::PreparedSvg prepared = ImageDecoding::preparedBookSvg(book, page, svg);
    const double preparedMs = double(clock.nsecsElapsed()) / 1e6;
    const bool refused = prepared.missingPictures > 0;
    bool drawn = false;
    if (!refused)
        drawn = !ImageDecoding::decode(prepared.bytes, true, 600, {}, prepared.pictures)
                     .image.isNull();
    const double answeredMs = double(clock.nsecsElapsed()) / 1e6;
    // No longer wanted 20 ms after it started: the CPU time it takes after.
    const double afterMs = cpuWhenNoLongerWanted(book, page, svg);
    const char *answer = refused ? "refused" : drawn ? "drawn" : "not drawn";
    std::printf("\nA page naming %d different 2 x 2 pictures: made ready in %.0f ms, %s after "
                "%.0f ms; no longer wanted 20 ms in, its preparation took %.0f ms of CPU time in "
                "all\n",
                count, preparedMs, answer, answeredMs, afterMs);
    EpubAssetResolver::clearBook(path);
}

// The resident memory of this process, in KiB.
qint64 residentKib()
{
    QFile statm(QStringLiteral("/proc/self/statm"));
    if (!statm.open(QIODevice::ReadOnly))
        return 0;
    return statm.readAll().split(' ').value(1).toLongLong() * (sysconf(_SC_PAGESIZE) / 1024);
}

// The most resident memory this process has held since the peak was last
// started again (startPeak()), in KiB.
qint64 peakKib()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return 0;
}

bool startPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// A page of one text of `characters` letters, each placed on its own (an x
// for every one): the time it takes to be answered (made ready, and drawn
// or refused), the most memory the process held meanwhile, and the CPU time
// its preparation still takes once it is no longer wanted (20 ms in).
void placedCharactersPage(qsizetype characters)
{
    QByteArray xs;
    QByteArray text;
    for (qsizetype i = 0; i < characters; ++i) {
        xs.append(char('0' + i % 10)).append(' ');
        text.append(char('a' + i % 26));
    }
    const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' width='400' height='400'>"
                           "<text y='20' x='" + xs + "'>" + text + "</text></svg>";
    xs.clear();
    text.clear();
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("placed.epub"));
    const std::optional<ParsedEpub> made = madeBook(
        QStringLiteral("Placed"), path,
        {{QStringLiteral("images/page.svg"), QStringLiteral("image/svg+xml"), svg}});
    if (!made)
        return;
    const ParsedEpub &book = *made;
    const QString page = QStringLiteral("OEBPS/images/page.svg");
    const qint64 before = residentKib();
    const bool peakKnown = startPeak();
    QElapsedTimer clock;
    clock.start();
    bool drawn = false;
    {
        const PicturePage::PreparedSvg prepared = ImageDecoding::preparedBookSvg(book, page, svg);
        if (prepared.missingPictures == 0)
            drawn = !ImageDecoding::decode(prepared.bytes, true, 600, {}, prepared.pictures)
                         .image.isNull();
    }
    const double answeredMs = double(clock.nsecsElapsed()) / 1e6;
    const qint64 peak = peakKnown ? peakKib() - before : -1;
    const double afterMs = cpuWhenNoLongerWanted(book, page, svg);
    std::printf("\nA page of %lld characters placed one by one (%lld KB): %s after %.0f ms, "
                "peak +%lld MB; no longer wanted 20 ms in, its preparation took %.0f ms of CPU "
                "time in all\n",
                qint64(characters), qint64(svg.size() / 1024), drawn ? "drawn" : "not drawn",
                answeredMs, peak / 1024, afterMs);
    EpubAssetResolver::clearBook(path);
}

// Pages of a book whose manifest lists `items` files, each page naming one
// of its pictures: the time a page takes to be made ready, the first and the
// median of the others.
void pagesOfLargeManifest(int items, int pages)
{
    QTemporaryDir folder;
    const QString path = folder.filePath(QStringLiteral("manifest.epub"));
    QImage image(2, 2, QImage::Format_RGB32);
    image.fill(Qt::red);
    QByteArray png;
    QBuffer buffer(&png);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    const QByteArray svg = QByteArrayLiteral("<svg xmlns='http://www.w3.org/2000/svg' width='2' "
                                             "height='2'><image width='2' height='2' "
                                             "href='t.png'/></svg>");
    const QList<EpubFixture::Picture> pictures {
        {QStringLiteral("images/t.png"), QStringLiteral("image/png"), png, false},
        {QStringLiteral("images/page.svg"), QStringLiteral("image/svg+xml"), svg}};
    if (!EpubFixture::pictureBook(QStringLiteral("Manifest"), pictures, false).write(path))
        return;
    ParsedEpub parsed;
    try {
        parsed = EpubParser::parseArchive(*EpubArchive::fromFile(path), path, path);
    } catch (const std::exception &) {
        return;
    }
    // Files listed before the pictures, in folders three deep.
    QList<EpubAssetRef> filler;
    for (int i = 0; i < items; ++i) {
        const QString href
            = QStringLiteral("filler/d%1/e%2/f%3.png").arg(i % 97).arg(i % 89).arg(i);
        filler.append({QStringLiteral("filler%1").arg(i),
                       href,
                       QStringLiteral("OEBPS/") + href,
                       QStringLiteral("image/png"),
                       {}});
    }
    parsed.manifest = filler + parsed.manifest;
    const auto book = std::make_shared<const ParsedEpub>(std::move(parsed));
    EpubAssetResolver::archiveFor(path);
    // Made ready from the book shared with the reading screen, then from
    // the book alone (its manifest indexed for each page).
    for (const bool shared : {true, false}) {
        const qint64 before = residentKib();
        QList<double> times;
        bool shown = true;
        for (int i = 0; i < pages; ++i) {
            QElapsedTimer clock;
            clock.start();
            const QString page = QStringLiteral("OEBPS/images/page.svg");
            const PicturePage::PreparedSvg prepared = shared
                ? ImageDecoding::preparedBookSvg(book, page, svg)
                : ImageDecoding::preparedBookSvg(*book, page, svg);
            times.append(double(clock.nsecsElapsed()) / 1e6);
            shown = shown && prepared.missingPictures == 0 && prepared.pictures.size() == 1;
        }
        const double first = times.takeFirst();
        std::sort(times.begin(), times.end());
        std::printf("\n%d pages of a book listing %d files, each naming one picture, %s: made "
                    "ready in %.1f ms (the first), %.1f ms (the median of the others)%s\n",
                    pages, items, shared ? "the book shared" : "the book alone", first,
                    times.isEmpty() ? 0.0 : times.at(times.size() / 2),
                    shown ? "" : "; a picture was not found");
        if (shared)
            std::printf("the index of its manifest, kept with the book: %lld KiB more resident\n",
                        residentKib() - before);
    }
    EpubAssetResolver::clearBook(path);
}

constexpr double kPageWidth = 560;
constexpr double kPageHeight = 700;

Elements countElements(const QByteArray &bytes, const QString &href)
{
    Elements found;
    pugi::xml_document doc;
    try {
        EpubXml::load(doc, bytes, href, EpubXml::Malformed::Recover);
    } catch (const std::exception &) {
        return found;
    }
    const pugi::xml_node body = doc.find_node([](const pugi::xml_node &node) {
        return node.type() == pugi::node_element
            && EpubXml::localName(node) == QLatin1String("body");
    });
    if (!body)
        return found;
    for (const pugi::xpath_node &hit : body.select_nodes(".//*")) {
        const QString name = EpubXml::localName(hit.node()).toLower();
        if (name == QLatin1String("img"))
            ++found.img;
        else if (name == QLatin1String("image"))
            ++found.svgImage;
    }
    return found;
}

} // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QGuiApplication app(argc, argv);
    const QDir corpus(QStringLiteral(BRINDOVA_CORPUS_DIR));
    QStringList paths;
    // Only the books made here: the hostile page and the large manifest.
    if (app.arguments().value(1) == QLatin1String("--made-books")) {
        hostilePage(20000);
        placedCharactersPage(1600000);
        pagesOfLargeManifest(100000, 20);
        return 0;
    }
    for (const QString &arg : app.arguments().mid(1))
        paths << QFileInfo(arg).absoluteFilePath();
    if (paths.isEmpty()) {
        for (const QString &name :
             corpus.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name))
            paths << corpus.filePath(name);
    }
    if (paths.isEmpty()) {
        std::printf("no sample books in %s\n", qPrintable(corpus.path()));
        hostilePage(20000);
        placedCharactersPage(1600000);
        pagesOfLargeManifest(100000, 20);
        return 0;
    }
    std::printf("page %.0f x %.0f, font 17 px, line height 1.75\n", kPageWidth, kPageHeight);
    std::printf("%-28s %6s %10s %8s %7s %7s %7s\n", "book", "<img>", "svg image", "shown", "blocks",
                "known", ">2x");
    Elements total;
    int totalShown = 0;
    Blocks totalBlocks;
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        ParsedEpub book;
        try {
            book = EpubParser::parseArchive(*EpubArchive::fromFile(path), path, name);
        } catch (const std::exception &error) {
            std::fprintf(stderr, "%s: not opened: %s\n", qPrintable(name), error.what());
            continue;
        }
        Elements elements;
        int shown = 0;
        Blocks blocks;
        // As the reading screen reads chapters: with the book's style sheets
        // and its pictures' own sizes.
        const auto resources
            = std::make_shared<const BookResources>(std::make_shared<const ParsedEpub>(book));
        for (int i = 0; i < book.chapters.size(); ++i) {
            const SpineChapter &chapter = book.chapters.at(i);
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::loadBytesSync(book, chapter.href);
            if (!bytes)
                continue;
            const Elements here = countElements(*bytes, chapter.href);
            elements.img += here.img;
            elements.svgImage += here.svgImage;
            try {
                const ChapterResources chapterResources {resources, chapter.fullPath};
                const NormalizedChapter parsed = ChapterXhtmlParser::parse(
                    chapter.href, *bytes, EpubXml::Malformed::Recover, &chapterResources);
                const ChapterPages pages = PageLayoutEngine::defaultEngine().paginate(
                    parsed.blocks, i, 17, 1.75, kPageHeight, kPageWidth);
                for (const LayoutPage &page : pages) {
                    for (const LayoutItem &item : page.items) {
                        if (const auto *image = std::get_if<LayoutImageItem>(&item)) {
                            ++shown;
                            ++blocks.all;
                            const std::optional<QSizeF> own
                                = PictureNaturalSize::ofBookPicture(book, image->src);
                            if (own) {
                                ++blocks.known;
                                blocks.beyondTwice += image->height > 2 * own->height() ? 1 : 0;
                            }
                        }
                        // small pictures drawn in the lines of a text
                        if (const auto *text = std::get_if<LayoutTextItem>(&item))
                            shown += int(text->pictures.size());
                    }
                }
            } catch (const std::exception &error) {
                std::fprintf(stderr, "%s: chapter %s not read: %s\n", qPrintable(name),
                             qPrintable(chapter.href), error.what());
            }
        }
        std::printf("%-28s %6d %10d %8d %7d %7d %7d\n", qPrintable(name), elements.img,
                    elements.svgImage, shown, blocks.all, blocks.known, blocks.beyondTwice);
        total.img += elements.img;
        total.svgImage += elements.svgImage;
        totalShown += shown;
        totalBlocks.add(blocks);
    }
    std::printf("%-28s %6d %10d %8d %7d %7d %7d\n", "all", total.img, total.svgImage, totalShown,
                totalBlocks.all, totalBlocks.known, totalBlocks.beyondTwice);

    std::printf("\nSVG pages, ms to show (made ready + drawn by the helper kept ready)\n");
    std::printf("%-44s %8s %8s\n", "page", "600 px", "1333 px");
    for (const QString &path : paths) {
        ParsedEpub book;
        try {
            book = EpubParser::parseArchive(*EpubArchive::fromFile(path), path, path);
        } catch (const std::exception &) {
            continue;
        }
        for (const SpineChapter &chapter : book.chapters) {
            if (!PicturePage::isSvgType(chapter.mediaType))
                continue;
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::readBytesSync(book, chapter.fullPath);
            if (!bytes)
                continue;
            double medians[2] = {0, 0};
            bool drawn = true;
            for (int w = 0; w < 2; ++w) {
                QList<double> times;
                for (int run = 0; run < 5; ++run) {
                    QElapsedTimer clock;
                    clock.start();
                    const PicturePage::PreparedSvg prepared
                        = ImageDecoding::preparedBookSvg(book, chapter.fullPath, *bytes);
                    const ImageDecoding::Decoded decoded = ImageDecoding::decode(
                        prepared.bytes, true, w == 0 ? 600 : 1333, {}, prepared.pictures);
                    times << double(clock.nsecsElapsed()) / 1e6;
                    drawn = drawn && !decoded.image.isNull();
                }
                std::sort(times.begin(), times.end());
                medians[w] = times.at(times.size() / 2);
            }
            std::printf("%-44s %8.1f %8.1f%s\n",
                        qPrintable(QFileInfo(path).completeBaseName() + QLatin1Char('/')
                                   + chapter.fullPath.section(QLatin1Char('/'), -1)),
                        medians[0], medians[1], drawn ? "" : "  (not drawn)");
        }
        EpubAssetResolver::clearBook(path);
    }
    hostilePage(20000);
    placedCharactersPage(1600000);
    pagesOfLargeManifest(100000, 20);
    return 0;
}
