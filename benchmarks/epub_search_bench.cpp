// In-book search over a whole novel: every chapter of moby-dick.epub parsed
// into its chapter layout text, then searched for a common word, as the
// reading screen's search sheet does.
//
//   epub_search_bench [query] [book.epub] [runs]
//
// Prints the hit count and the time of one search (best, median, worst of the
// runs); the target is under 50 ms for the whole book.

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "services/epub_search_service.h"

#include <QCoreApplication>
#include <QElapsedTimer>

#include <algorithm>
#include <cstdio>

namespace {

// Occurrences counted the slow, obvious way, to check that the search
// reports every one of them.
qsizetype countNaively(const QMap<int, QString> &texts, const QString &query)
{
    const QString needle = EpubSearchService::foldCase(query.trimmed());
    qsizetype count = 0;
    for (const QString &text : texts) {
        const QString folded = EpubSearchService::foldCase(text);
        for (qsizetype i = 0; i + needle.size() <= folded.size(); ++i) {
            if (QStringView(folded).sliced(i, needle.size()) == needle)
                ++count;
        }
    }
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString query = args.value(1, QStringLiteral("the"));
    const QString path = args.value(2, QStringLiteral(BRINDOVA_CORPUS_DIR "/moby-dick.epub"));
    const int runs = std::max(1, args.value(3, QStringLiteral("30")).toInt());

    QElapsedTimer prepare;
    prepare.start();
    QMap<int, QString> texts;
    QMap<int, QString> titles;
    try {
        const ParsedEpub book
            = EpubParser::parseSync(QStringLiteral("bench"), path, QStringLiteral("bench"));
        for (const SpineChapter &chapter : book.chapters) {
            const auto bytes = EpubAssetResolver::loadBytesSync(book, chapter.idref);
            if (!bytes)
                continue;
            const NormalizedChapter parsed = ChapterXhtmlParser::parse(chapter.href, *bytes);
            texts.insert(chapter.index, chapterLayoutText(parsed.blocks));
            if (chapter.title)
                titles.insert(chapter.index, *chapter.title);
        }
    } catch (const std::exception &error) {
        std::fprintf(stderr, "cannot open %s: %s\n", qPrintable(path), error.what());
        return 1;
    }
    const qint64 prepareMs = prepare.elapsed();
    qsizetype characters = 0;
    for (const QString &text : std::as_const(texts))
        characters += text.size();

    QList<double> timings;
    qsizetype hits = 0;
    for (int run = 0; run < runs; ++run) {
        QElapsedTimer timer;
        timer.start();
        const QList<EpubSearchResult> results = EpubSearchService::search(texts, titles, query);
        timings.append(double(timer.nsecsElapsed()) / 1e6);
        hits = results.size();
    }
    std::sort(timings.begin(), timings.end());
    const qsizetype expected = countNaively(texts, query);

    std::printf("book: %s\n", qPrintable(path));
    std::printf("chapters: %lld, layout text: %lld characters, prepared in %lld ms\n",
                static_cast<long long>(texts.size()), static_cast<long long>(characters),
                static_cast<long long>(prepareMs));
    std::printf("query: \"%s\", hits: %lld (occurrences counted naively: %lld)\n",
                qPrintable(query), static_cast<long long>(hits), static_cast<long long>(expected));
    std::printf(
        "search over %d runs: best %.2f ms, median %.2f ms, worst %.2f ms (target < 50 ms)\n", runs,
        timings.first(), timings[timings.size() / 2], timings.last());
    const bool ok = hits == expected && timings[timings.size() / 2] < 50.0;
    std::printf("%s\n", ok ? "OK" : "NOT OK");
    return ok ? 0 : 2;
}
