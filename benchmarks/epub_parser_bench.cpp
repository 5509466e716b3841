// Times opening each sample book and parsing all of its chapters.
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QDir corpus(QStringLiteral(BRINDOVA_CORPUS_DIR));
    const QStringList books = corpus.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name);
    if (books.isEmpty()) {
        std::printf("no sample books in %s\n", qPrintable(corpus.path()));
        return 0;
    }
    constexpr int kRounds = 5;
    std::printf("%-28s %8s %8s %12s %10s\n", "book", "chapters", "open ms", "chapters ms", "chars");
    for (const QString &name : books) {
        const QString path = corpus.filePath(name);
        qint64 openNs = 0;
        qint64 chaptersNs = 0;
        qsizetype chars = 0;
        ParsedEpub book;
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            try {
                book = EpubParser::parseArchive(*EpubArchive::fromFile(path), path, name);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "%s: not opened: %s\n", qPrintable(name), error.what());
                break;
            }
            openNs += timer.nsecsElapsed();

            EpubAssetResolver::clearBook(path);
            timer.restart();
            chars = 0;
            for (const SpineChapter &chapter : book.chapters) {
                const std::optional<QByteArray> bytes
                    = EpubAssetResolver::loadBytesSync(book, chapter.href);
                if (!bytes)
                    continue;
                try {
                    chars
                        += chapterLayoutText(ChapterXhtmlParser::parse(chapter.href, *bytes).blocks)
                               .size();
                } catch (const std::exception &error) {
                    if (round == 0)
                        std::fprintf(stderr, "%s: chapter %s not read: %s\n", qPrintable(name),
                                     qPrintable(chapter.href), error.what());
                }
            }
            chaptersNs += timer.nsecsElapsed();
        }
        std::printf("%-28s %8lld %8.2f %12.2f %10lld\n", qPrintable(name),
                    static_cast<long long>(book.chapters.size()), double(openNs) / kRounds / 1e6,
                    double(chaptersNs) / kRounds / 1e6, static_cast<long long>(chars));
    }
    return 0;
}
