// The remote EPUB catalog against the real brindova-backend on loopback, with
// a catalog of 10,000 books generated from the sample corpus: how long the
// service takes to read them, and how long listing, searching, suggestions
// and a download take through the client; then how long a page of 24 takes
// from the request until the browser shows it (budget: 100 ms).
//
//   remote_catalog_bench [--books N] [--rounds N]
#include "app/app_container.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_parser.h"
#include "library/remote_epub_presentation.h"
#include "screens/brindova_app.h"
#include "screens/library/remote_epub/remote_epub_catalog_screen.h"
#include "screens/library/remote_epub/remote_epub_widgets.h"
#include "services/remote_epub_catalog_client.h"
#include "support/await_task.h"
#include "support/catalog_servers.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "theme/ui/active_theme.h"
#include "utils/zip_package.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QTextStream>

#include <algorithm>
#include <functional>
#include <vector>

namespace {

// Builds a folder of EPUBs out of the sample books, starts a backend on it and times client calls
// against that backend. The records from readCorpus feed generatedEpub, and main writes the
// resulting files before the backend starts, since the service reads the folder at start. Timings
// come from measure and are printed by report, which writes to this shared stream. The same
// backend then serves the catalog screen for the last figure, so it is stopped only at the end of
// main.
QTextStream out(stdout);

// Title and author are kept raw and get escaped in generatedEpub, while the chapters are escaped
// already. Escaping a chapter a second time would turn "&amp;" into "&amp;amp;".
struct Source
{
    QString title;
    QString author;
    QString language;
    QStringList chapters; // plain text excerpts, XML-escaped
};

// Replaces the characters that have a meaning in markup, so "A & B" becomes "A &amp; B" and the
// generated XML stays well-formed.
QString xmlEscaped(const QString &text)
{
    return text.toHtmlEscaped();
}

// Reduces a sample book to a title, an author, a language and up to three excerpts. The result is
// empty when the folder holds no EPUB, and main then stops early.
std::vector<Source> readCorpus()
{
    std::vector<Source> sources;
    const QDir dir(QStringLiteral(BRINDOVA_CORPUS_DIR));
    // Sorted by name so that a given volume number is built from the same sample on each run over
    // the same folder.
    for (const QString &name : dir.entryList({QStringLiteral("*.epub")}, QDir::Files, QDir::Name)) {
        const QString path = dir.filePath(name);
        const auto archive = EpubArchive::fromFile(path);
        const ParsedEpub parsed = EpubParser::parseArchive(*archive, path, name);
        Source source;
        source.title = parsed.title;
        source.author = parsed.author.value_or(QString());
        // The language is chosen by file name and not read from the book. One sample counts as
        // Japanese, so the catalog holds more than one language.
        source.language = name == QLatin1String("internallinks.epub") ? QStringLiteral("ja")
                                                                      : QStringLiteral("en");
        std::vector<QString> texts;
        for (const SpineChapter &chapter : parsed.chapters) {
            // A spine entry that can't be read is left out, and the book goes on with its other
            // chapters.
            const std::optional<QByteArray> bytes = archive->readFile(chapter.fullPath);
            if (bytes)
                texts.push_back(
                    RemoteEpubPresentation::plainTextFromHtml(QString::fromUtf8(*bytes)));
        }
        // Longest first, so the excerpts come from real chapters before short pages such as a
        // title page.
        std::sort(texts.begin(), texts.end(),
                  [](const QString &a, const QString &b) { return a.size() > b.size(); });
        // Cut to 1500 UTF-16 units before escaping, because a cut afterwards could split an entity
        // such as "&amp;" and break the XML.
        for (size_t i = 0; i < texts.size() && i < 3; ++i)
            source.chapters.append(xmlEscaped(texts[i].left(1500)));
        // Guarantees at least one chapter, so the generated manifest and spine have a content
        // document to point to.
        if (source.chapters.isEmpty())
            source.chapters.append(QStringLiteral("Text."));
        sources.push_back(source);
    }
    return sources;
}

// Packs one EPUB in memory. The number is the volume in the title, part of the identifier and the
// choice of subject, so different numbers give different books even from the same source.
QByteArray generatedEpub(const Source &source, int number)
{
    static const QStringList subjects
        = {QStringLiteral("Fiction"), QStringLiteral("Poetry"), QStringLiteral("Science"),
           QStringLiteral("History"), QStringLiteral("Reference")};
    // The arg call applies to the suffix alone, so a percent sign in the sample's title is left as
    // it is. The suffix also tells volumes of one sample apart, which matters because the client
    // calls below look books up by title.
    const QString title = xmlEscaped(source.title) + QStringLiteral(" · Volume %1").arg(number);
    ZipPackageWriter zip;
    // The EPUB container format wants this entry first and uncompressed, so that the file type can
    // be recognised from the leading bytes.
    zip.addBytes(QStringLiteral("mimetype"), "application/epub+zip",
                 ZipPackageWriter::Compression::Stored);
    zip.addBytes(
        QStringLiteral("META-INF/container.xml"),
        R"(<?xml version="1.0"?><container version="1.0" xmlns="urn:oasis:names:tc:opendocument:xmlns:container"><rootfiles><rootfile full-path="OEBPS/content.opf" media-type="application/oebps-package+xml"/></rootfiles></container>)",
        ZipPackageWriter::Compression::Deflated);
    QString manifest;
    QString spine;
    QString nav;
    // File names and ids count from 0 and visible part numbers from 1, so the first chapter is
    // c0.xhtml with the heading "Part 1".
    for (int i = 0; i < source.chapters.size(); ++i) {
        manifest
            += QStringLiteral(
                   "<item id=\"c%1\" href=\"c%1.xhtml\" media-type=\"application/xhtml+xml\"/>")
                   .arg(i);
        spine += QStringLiteral("<itemref idref=\"c%1\"/>").arg(i);
        nav += QStringLiteral("<li><a href=\"c%1.xhtml\">Part %2</a></li>").arg(i).arg(i + 1);
        // The excerpt is filled in by the last arg call. Filled in earlier, a "%1" inside the
        // book's text would be taken for a placeholder.
        zip.addBytes(
            QStringLiteral("OEBPS/c%1.xhtml").arg(i),
            QStringLiteral("<?xml version=\"1.0\"?><html "
                           "xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>Part "
                           "%1</title></head><body><h1>Part %1</h1><p>%2</p></body></html>")
                .arg(i + 1)
                .arg(source.chapters.at(i))
                .toUtf8(),
            ZipPackageWriter::Compression::Deflated);
    }
    zip.addBytes(
        QStringLiteral("OEBPS/nav.xhtml"),
        QStringLiteral("<?xml version=\"1.0\"?><html xmlns=\"http://www.w3.org/1999/xhtml\" "
                       "xmlns:epub=\"http://www.idpf.org/2007/ops\"><head><title>Contents</title></"
                       "head><body><nav epub:type=\"toc\"><ol>%1</ol></nav></body></html>")
            .arg(nav)
            .toUtf8(),
        ZipPackageWriter::Compression::Deflated);
    // The number replaces %1 first, then the six strings replace %2 to %7 in a single pass, so a
    // percent sign within a title or author is not expanded. The subject follows from the number:
    // volume 7 gives 7 % 5 = 2, which is "Science".
    zip.addBytes(
        QStringLiteral("OEBPS/content.opf"),
        QStringLiteral(
            "<?xml version=\"1.0\"?><package xmlns=\"http://www.idpf.org/2007/opf\" "
            "version=\"3.0\" unique-identifier=\"id\"><metadata "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier "
            "id=\"id\">bench-%1</dc:identifier><dc:title>%2</dc:title><dc:creator>%3</"
            "dc:creator><dc:language>%4</dc:language><dc:subject>%5</dc:subject></"
            "metadata><manifest><item id=\"nav\" href=\"nav.xhtml\" properties=\"nav\" "
            "media-type=\"application/xhtml+xml\"/>%6</manifest><spine>%7</spine></package>")
            .arg(number)
            .arg(title, xmlEscaped(source.author), source.language,
                 subjects.at(number % subjects.size()), manifest, spine)
            .toUtf8(),
        ZipPackageWriter::Compression::Deflated);
    return zip.close();
}

// Samples stay in the order they were taken. Both statistics sort a copy and give 0 when there are
// no samples.
struct Timing
{
    std::vector<double> ms;
    // With an even count this is the upper of the two middle values: 30 samples give index 15, the
    // 16th smallest.
    double median() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[sorted.size() / 2];
    }
    // Takes a real sample without interpolation. For 30 samples the index is 30 * 95 / 100 = 28,
    // which is the second slowest run.
    double p95() const
    {
        std::vector<double> sorted = ms;
        std::sort(sorted.begin(), sorted.end());
        return sorted.empty() ? 0 : sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
    }
};

// The name is padded to 34 columns on the right so that the figures line up. It is inserted first,
// so it must not contain a marker such as "%2", which a later arg would replace.
void report(const QString &name, const Timing &timing)
{
    out << QStringLiteral("%1  median %2 ms  p95 %3 ms  (%4 runs)\n")
               .arg(name, -34)
               .arg(timing.median(), 0, 'f', 2)
               .arg(timing.p95(), 0, 'f', 2)
               .arg(timing.ms.size());
    out.flush();
}

// Times the rounds one after another, with the first one counted like the others. The callback
// gets the round number from 0 and must not return before its work is done, which is why callers
// wrap client calls in awaitTask. Zero rounds give an empty Timing.
template<typename F> Timing measure(int rounds, F &&run)
{
    Timing timing;
    for (int i = 0; i < rounds; ++i) {
        QElapsedTimer timer;
        timer.start();
        run(i);
        timing.ms.push_back(double(timer.nsecsElapsed()) / 1e6);
    }
    return timing;
}

} // namespace

int main(int argc, char *argv[])
{
    // A full QApplication, since the last measurement shows widgets.
    QApplication app(argc, argv);
    BrindovaApp::prepareApplication();
    ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    int books = 10000;
    int rounds = 30;
    const QStringList args = app.arguments();
    // Stops one short of the end so that a value exists after the option; an option given last
    // without a value is ignored. Text that is no number becomes 0.
    for (int i = 1; i + 1 < args.size(); ++i) {
        if (args.at(i) == QLatin1String("--books"))
            books = args.at(i + 1).toInt();
        if (args.at(i) == QLatin1String("--rounds"))
            rounds = args.at(i + 1).toInt();
    }

    const std::vector<Source> sources = readCorpus();
    // Exit code 0, so a setup without the samples does not count as a failure.
    if (sources.empty()) {
        out << "the sample corpus is missing: nothing to measure\n";
        return 0;
    }
    QTemporaryDir folder;
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < books; ++i) {
        // Padded to five digits: index 7 gives book_00007.epub, which holds volume 8. The file
        // closes at the end of each pass, so its data is written out before the service starts.
        QFile file(folder.filePath(QStringLiteral("book_%1.epub").arg(i, 5, 10, QLatin1Char('0'))));
        file.open(QIODevice::WriteOnly);
        file.write(generatedEpub(sources[size_t(i) % sources.size()], i + 1));
    }
    out << QStringLiteral("generated %1 books from %2 sample books in %3 ms\n")
               .arg(books)
               .arg(sources.size())
               .arg(clock.elapsed());

    // Restarted so that the time spent generating is not charged to the service.
    clock.restart();
    CatalogBackend backend;
    if (!backend.start(folder.path()))
        return 1;
    out << QStringLiteral("service read the catalog and listens after %1 ms\n")
               .arg(clock.elapsed());
    out.flush();

    QNetworkAccessManager network;
    RemoteEpubCatalogClient client(network, backend.baseUrl());
    // Keeps the total from the last round, to be compared with the number of books generated.
    qint64 total = 0;
    report(QStringLiteral("list page 1 (24)"),
           measure(rounds, [&](int) { total = awaitTask(client.listBooks({})).total; }));
    out << QStringLiteral("  catalog total: %1\n").arg(total);
    // A different page in each round: 100, 107, up to 303 with 30 rounds. 10,000 books at 24 a
    // page make 417 pages, so these exist by default; a much smaller --books value puts them past
    // the end.
    report(QStringLiteral("list deep pages (24)"), measure(rounds, [&](int i) {
               awaitTask(
                   client.listBooks(RemoteEpubCatalogQuery().copyWith({.page = 100 + i * 7})));
           }));
    report(QStringLiteral("list sorted by title"), measure(rounds, [&](int i) {
               awaitTask(client.listBooks(RemoteEpubCatalogQuery().copyWith(
                   {.sort = QStringLiteral("title"), .page = 1 + i})));
           }));
    report(QStringLiteral("search \"whale\""), measure(rounds, [&](int) {
               RemoteEpubCatalogQuery query;
               query.q = QStringLiteral("whale");
               awaitTask(client.listBooks(query));
           }));
    // "Poetry" is one of the generated subjects, and "en" is the language of the samples other
    // than the Japanese one.
    report(QStringLiteral("search + filter + sort"), measure(rounds, [&](int) {
               RemoteEpubCatalogQuery query;
               query.q = QStringLiteral("volume 1");
               query.category = QStringLiteral("Poetry");
               query.language = QStringLiteral("en");
               query.sort = QStringLiteral("audience");
               awaitTask(client.listBooks(query));
           }));
    report(QStringLiteral("suggestions \"mo\""),
           measure(rounds, [&](int) { awaitTask(client.suggest(QStringLiteral("mo"))); }));
    report(QStringLiteral("facets"), measure(rounds, [&](int) { awaitTask(client.getFacets()); }));
    // Needs a catalog with at least one book. The title of this card is what the calls below ask
    // for.
    const RemoteEpubBookCard card = awaitTask(client.listBooks({})).items.first();
    // The two requests run one after the other, so the figure is their sum.
    report(QStringLiteral("table of contents + chapter"), measure(rounds, [&](int) {
               awaitTask(client.getToc(card.title));
               awaitTask(client.getChapter(card.title));
           }));
    QTemporaryDir downloads;
    // On Unix, Qt takes its temporary folder from TMPDIR. Set before the first download, so that
    // files put there go away with this folder.
    qputenv("TMPDIR", downloads.path().toUtf8());
    report(QStringLiteral("download one book"), measure(rounds, [&](int) {
               // Deleted within the round so that copies don't pile up; the deletion is therefore
               // part of the time.
               QFile::remove(awaitTask(client.downloadEpubToTemp(card.title, card.title)));
           }));
    // The largest sample book, served as it is.
    {
        // A second service beside the first one. If it does not start, only this figure is
        // skipped.
        CatalogBackend corpus;
        if (corpus.start(QStringLiteral(BRINDOVA_CORPUS_DIR))) {
            RemoteEpubCatalogClient corpusClient(network, corpus.baseUrl());
            report(QStringLiteral("download Moby-Dick (1.6 MB)"), measure(rounds, [&](int) {
                       QFile::remove(awaitTask(corpusClient.downloadEpubToTemp(
                           QStringLiteral("Moby-Dick"), QStringLiteral("Moby-Dick"))));
                   }));
            corpus.stop();
        }
    }

    // Served and shown: from the refresh until the browser has laid out and
    // painted its 24 new entries.
    TestEnvironment env;
    AppContainer container(AppContainer::Options {env.documentsDir(), env.preferencesFile()});
    container.locale().setLocale(QStringLiteral("en"));
    container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
    awaitTask(container.repository().init());
    // Stored before the screen is created, so that the address is in place for its first load.
    container.preferences().setString(RemoteEpubCatalogClient::kBaseUrlKey, backend.baseUrl());
    Navigator navigator;
    auto *screen = new RemoteEpubCatalogScreen(container);
    navigator.replace(screen);
    navigator.resize(900, 1000);
    navigator.show();
    QSignalSpy ended(screen, &RemoteEpubCatalogScreen::pageLoadEnded);
    // The first load, which belongs to opening the screen, is waited for here and stays out of the
    // timing.
    ended.wait(10000);
    const Timing shown = measure(rounds, [&](int i) {
        ended.clear();
        // Alternates between "default" and "title", so from the second round on each request asks
        // for another order than the one before.
        screen->changeSort(i % 2 ? QStringLiteral("title") : QStringLiteral("default"));
        // The signal may already have come during changeSort. Waiting then would be for a second
        // signal and could last the full 10 seconds.
        if (ended.isEmpty())
            ended.wait(10000);
        // Handles the events still queued after the load, then grab renders the widgets to a
        // pixmap, which brings layout and painting into the measured time.
        QCoreApplication::processEvents();
        navigator.grab();
    });
    report(QStringLiteral("page of 24 served and shown"), shown);
    // The budget is held against the 95th percentile, not the median. Missing it changes the text
    // but not the exit code.
    out << QStringLiteral("  tiles shown: %1; budget 100 ms: %2\n")
               .arg(screen->tiles().size())
               .arg(shown.p95() < 100 ? QStringLiteral("met (p95)")
                                      : QStringLiteral("MISSED (p95)"));
    backend.stop();
    return 0;
}
