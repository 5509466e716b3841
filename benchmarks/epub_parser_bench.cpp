// Times opening each sample book and parsing all of its chapters, on one
// thread and on all cores (as the reading screen does).
// Usage: epub_parser_bench [book.epub ...]   (default: every corpus book)
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QtConcurrent/QtConcurrentMap>

#include <cstdio>

// Each book goes through kRounds rounds of three timed steps: opening, parsing its chapters on
// this thread, and parsing them again through QtConcurrent. Times are summed over the rounds and
// divided when the row is printed.
int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QDir corpus(QStringLiteral(BRINDOVA_CORPUS_DIR));
    QStringList paths;
    for (const QString &arg : app.arguments().mid(1))
        paths << QFileInfo(arg).absoluteFilePath();
    if (paths.isEmpty()) {
        for (const QString &name :
             corpus.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name))
            paths << corpus.filePath(name);
    }
    // An empty corpus is no failure, so the exit code stays 0.
    if (paths.isEmpty()) {
        std::printf("no sample books in %s\n", qPrintable(corpus.path()));
        return 0;
    }
    constexpr int kRounds = 5;
    std::printf("%-28s %8s %8s %12s %12s %10s\n", "book", "chapters", "open ms", "chapters ms",
                "all cores ms", "chars");
    for (const QString &path : paths) {
        const QString name = QFileInfo(path).fileName();
        qint64 parallelNs = 0;
        qint64 openNs = 0;
        qint64 chaptersNs = 0;
        qsizetype chars = 0;
        ParsedEpub book;
        for (int round = 0; round < kRounds; ++round) {
            QElapsedTimer timer;
            timer.start();
            try {
                // A book that cannot be opened ends its own rounds, not the run. Its row is still
                // printed, with zeros when the first round fails.
                book = EpubParser::parseArchive(*EpubArchive::fromFile(path), path, name);
            } catch (const std::exception &error) {
                std::fprintf(stderr, "%s: not opened: %s\n", qPrintable(name), error.what());
                break;
            }
            openNs += timer.nsecsElapsed();

            // Called before both chapter passes, so that each starts from the same resolver state.
            // The timer restarts afterwards, which keeps this call out of the figures.
            EpubAssetResolver::clearBook(path);
            timer.restart();
            // Started again each round, or the column would show the book's text five times over.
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
                    // Reported in the first round only, so that a chapter failing every time is
                    // not listed five times. The loop goes on to the next chapter.
                    if (round == 0)
                        std::fprintf(stderr, "%s: chapter %s not read: %s\n", qPrintable(name),
                                     qPrintable(chapter.href), error.what());
                }
            }
            chaptersNs += timer.nsecsElapsed();

            // The same on all cores: each worker reads and parses one chapter.
            EpubAssetResolver::clearBook(path);
            timer.restart();
            // blockingMap returns once all chapters are done, so the reference to book stays valid
            // and the timer covers the whole pass. Exceptions are caught inside because one
            // leaving the function would be thrown again here, where nothing catches it.
            QtConcurrent::blockingMap(book.chapters, [&book](const SpineChapter &chapter) {
                try {
                    if (const std::optional<QByteArray> bytes
                        = EpubAssetResolver::loadBytesSync(book, chapter.href))
                        ChapterXhtmlParser::parse(chapter.href, *bytes);
                } catch (const std::exception &) {
                    // reported by the single-thread round
                }
            });
            parallelNs += timer.nsecsElapsed();
            EpubAssetResolver::clearBook(path);
        }
        // Nanoseconds become a mean in milliseconds: a total of 50,000,000 over 5 rounds prints as
        // 10.00.
        std::printf("%-28s %8lld %8.2f %12.2f %12.2f %10lld\n", qPrintable(name),
                    static_cast<long long>(book.chapters.size()), double(openNs) / kRounds / 1e6,
                    double(chaptersNs) / kRounds / 1e6, double(parallelNs) / kRounds / 1e6,
                    static_cast<long long>(chars));
    }
    return 0;
}
