// In-book search as the reading screen runs it, over the biggest book the
// corpus makes: the chapter layout texts of every corpus book, laid end to
// end (and repeated) until the book holds at least six million characters.
// Each run is timed from the moment the debounced search starts to the hits
// shown in the search sheet's list, while a 1 ms timer on the window's thread
// measures how long the window went without answering.
//
//   epub_search_bench [query] [runs] [characters]
//
// The target is under 100 ms for six million characters, with the window
// never held up for more than a frame.

#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "l10n/app_localizations.h"
#include "providers/epub_search_provider.h"
#include "screens/readers/v3/epub_search_sheet.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLineEdit>
#include <QListView>
#include <QTimer>

#include <algorithm>
#include <cstdio>

namespace {

struct Chapter
{
    QString title;
    QString text;
};

QList<Chapter> corpusChapters()
{
    QList<Chapter> chapters;
    const QDir dir(QStringLiteral(BRINDOVA_CORPUS_DIR));
    for (const QString &name : dir.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name)) {
        try {
            const ParsedEpub book
                = EpubParser::parseSync(QStringLiteral("bench"), dir.filePath(name), name);
            for (const SpineChapter &chapter : book.chapters) {
                const auto bytes = EpubAssetResolver::loadBytesSync(book, chapter.idref);
                if (!bytes)
                    continue;
                const NormalizedChapter parsed = ChapterXhtmlParser::parse(chapter.href, *bytes);
                const QString text = chapterLayoutText(parsed.blocks);
                if (!text.isEmpty())
                    chapters.append({chapter.title.value_or(name), text});
            }
        } catch (const std::exception &error) {
            std::fprintf(stderr, "skipped %s: %s\n", qPrintable(name), error.what());
        }
    }
    return chapters;
}

// Occurrences counted the slow, obvious way, to check that the search
// reports every one of them.
qsizetype countNaively(const QMap<int, QString> &texts, const QString &query)
{
    const QString needle = EpubSearchService::foldCase(query.trimmed());
    qsizetype count = 0;
    for (const QString &text : texts) {
        const QString folded = EpubSearchService::foldCase(text);
        for (qsizetype i = folded.indexOf(needle); i >= 0; i = folded.indexOf(needle, i + 1))
            ++count;
    }
    return count;
}

} // namespace

int main(int argc, char **argv)
{
    if (!qEnvironmentVariableIsSet("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const QStringList args = app.arguments();
    const QString query = args.value(1, QStringLiteral("whale"));
    const int runs = std::max(1, args.value(2, QStringLiteral("15")).toInt());
    const qsizetype wanted
        = std::max<qsizetype>(1, args.value(3, QStringLiteral("6000000")).toLongLong());

    QElapsedTimer prepare;
    prepare.start();
    const QList<Chapter> chapters = corpusChapters();
    if (chapters.isEmpty()) {
        std::fprintf(stderr, "no corpus books in %s\n", BRINDOVA_CORPUS_DIR);
        return 1;
    }
    QMap<int, QString> texts;
    QMap<int, QString> titles;
    qsizetype characters = 0;
    for (int i = 0; characters < wanted; ++i) {
        const Chapter &chapter = chapters.at(i % chapters.size());
        texts.insert(i, chapter.text);
        titles.insert(i, chapter.title);
        characters += chapter.text.size();
    }
    const qint64 prepareMs = prepare.elapsed();

    AppLocalizationsEn l10n;
    EpubSearchNotifier notifier;
    // The pause after typing is the reader's own; timing starts when it ends.
    notifier.setDebounceInterval(0);
    EpubSearchSheet sheet(notifier, l10n,
                          [&](const QString &q) { notifier.search(texts, titles, q); });
    sheet.resize(800, 700);
    sheet.show();
    QCoreApplication::processEvents();

    // The window's pulse: a timer that should fire every millisecond.
    QElapsedTimer pulse;
    double longestGap = 0;
    bool measuring = false;
    QTimer ticker;
    ticker.setInterval(1);
    QObject::connect(&ticker, &QTimer::timeout, &ticker, [&] {
        if (measuring)
            longestGap = std::max(longestGap, double(pulse.nsecsElapsed()) / 1e6);
        pulse.restart();
    });
    ticker.start();

    QList<double> timings;
    qsizetype hits = 0;
    for (int run = 0; run < runs; ++run) {
        notifier.clear();
        QCoreApplication::processEvents();
        QEventLoop loop;
        const QMetaObject::Connection done
            = QObject::connect(&notifier, &EpubSearchNotifier::stateChanged, &loop, [&] {
                  if (!notifier.state().isSearching)
                      loop.quit();
              });
        QElapsedTimer timer;
        pulse.restart();
        measuring = true;
        timer.start();
        sheet.field()->setText(query);
        notifier.search(texts, titles, query);
        loop.exec();
        // The hits are in the list once its rows are painted.
        sheet.list()->viewport()->repaint();
        timings.append(double(timer.nsecsElapsed()) / 1e6);
        measuring = false;
        QObject::disconnect(done);
        hits = sheet.model()->rowCount();
    }
    std::sort(timings.begin(), timings.end());
    const qsizetype expected = countNaively(texts, query);

    std::printf("book: every corpus book's chapters, %lld chapters, %lld characters (prepared in "
                "%lld ms)\n",
                static_cast<long long>(texts.size()), static_cast<long long>(characters),
                static_cast<long long>(prepareMs));
    std::printf("query: \"%s\", hits shown: %lld (occurrences counted naively: %lld)\n",
                qPrintable(query), static_cast<long long>(hits), static_cast<long long>(expected));
    std::printf("search start to hits shown, %d runs: best %.1f ms, median %.1f ms, worst %.1f ms "
                "(target < 100 ms)\n",
                runs, timings.first(), timings[timings.size() / 2], timings.last());
    std::printf("longest time the window did not answer during a search: %.1f ms\n", longestGap);
    const bool ok = hits == expected && timings[timings.size() / 2] < 100.0;
    std::printf("%s\n", ok ? "OK" : "NOT OK");
    return ok ? 0 : 2;
}
