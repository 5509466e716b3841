// Counts, for each sample book, the picture elements its chapters hold and
// the pictures the paginated layout shows (standing as blocks or drawn in a
// line): every chapter of the reading order parsed and laid out as the
// reading screen does it. Then what each SVG page of the reading order costs
// to show: made ready (the book's pictures written in) and drawn in its own
// process, as a page 600 and 1333 pixels wide, the median of five.
// Usage: epub_pictures_bench [book.epub ...]   (default: every corpus book)
#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/picture_page.h"
#include "screens/readers/v3/image_decoding.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QGuiApplication>

#include <algorithm>
#include <cstdio>

namespace {

struct Elements
{
    int img = 0;
    int svgImage = 0;
};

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
    for (const QString &arg : app.arguments().mid(1))
        paths << QFileInfo(arg).absoluteFilePath();
    if (paths.isEmpty()) {
        for (const QString &name :
             corpus.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name))
            paths << corpus.filePath(name);
    }
    if (paths.isEmpty()) {
        std::printf("no sample books in %s\n", qPrintable(corpus.path()));
        return 0;
    }
    std::printf("%-28s %6s %10s %8s\n", "book", "<img>", "svg image", "shown");
    Elements total;
    int totalShown = 0;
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
                const NormalizedChapter parsed
                    = ChapterXhtmlParser::parse(chapter.href, *bytes, EpubXml::Malformed::Recover);
                const ChapterPages pages = PageLayoutEngine::defaultEngine().paginate(
                    parsed.blocks, i, 17, 1.75, 700, 560);
                for (const LayoutPage &page : pages) {
                    for (const LayoutItem &item : page.items) {
                        shown += std::holds_alternative<LayoutImageItem>(item) ? 1 : 0;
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
        std::printf("%-28s %6d %10d %8d\n", qPrintable(name), elements.img, elements.svgImage,
                    shown);
        total.img += elements.img;
        total.svgImage += elements.svgImage;
        totalShown += shown;
    }
    std::printf("%-28s %6d %10d %8d\n", "all", total.img, total.svgImage, totalShown);

    std::printf("\nSVG pages, ms to show (made ready + drawn in a process of its own)\n");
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
                    const QByteArray prepared
                        = ImageDecoding::preparedBookSvg(book, chapter.fullPath, *bytes).bytes;
                    const ImageDecoding::Decoded decoded
                        = ImageDecoding::decode(prepared, true, w == 0 ? 600 : 1333);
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
    return 0;
}
