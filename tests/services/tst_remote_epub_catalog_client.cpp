/*
 * Tests a catalogue client at three levels: pure address and file name rules, a local
 * CatalogFaultServer that returns prepared replies, and a real backend serving sample books. The
 * client's calls are coroutines run to their end with awaitTask, and failures are expected as
 * RemoteEpubCatalogError. Downloads land in the system's temporary folder, so the class points
 * TMPDIR at a folder of its own before any test runs and empties it of downloads before each one.
 * The network manager and the corpus backend are shared by the whole class, and tests that need
 * the samples skip when these are not there.
 */
#include "services/remote_epub_catalog_client.h"
#include "support/await_task.h"
#include "support/catalog_servers.h"
#include "support/test_env.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QRegularExpression>
#include <QtTest/QtTest>

// Lets a Reply travel through a data column, which stores its values by meta type. It has to stand
// outside any namespace and ahead of the first use.
Q_DECLARE_METATYPE(CatalogFaultServer::Reply)

namespace {

// A file that cannot be opened yields an empty array, so comparing it with a known body fails
// instead of passing by accident.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

} // namespace

class TestRemoteEpubCatalogClient : public QObject
{
    Q_OBJECT

private:
    QNetworkAccessManager m_network;
    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
    CatalogBackend m_backend;
    // Stays false when there are no sample books or the backend did not start; corpusCatalog then
    // skips instead of failing.
    bool m_backendUp = false;

    // Matches by the prefix the client gives its downloads, so other files in the folder do not
    // count as leftovers.
    QStringList downloads() const
    {
        return QDir(m_tmp.path()).entryList({QStringLiteral("remote_epub_*")}, QDir::Files);
    }

    void clearDownloads()
    {
        for (const QString &name : downloads())
            QFile::remove(m_tmp.filePath(name));
    }

    // Usable only while the backend runs, because the address is read from it at the time of the
    // call.
    RemoteEpubCatalogClient corpusClient()
    {
        return RemoteEpubCatalogClient(m_network, m_backend.baseUrl());
    }

private slots:
    void initTestCase()
    {
        // Downloads land in the system temporary folder: make it ours.
        m_oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", m_tmp.path().toUtf8());
        // Makes sure that Qt really follows the variable, since the checks for leftover files
        // would otherwise watch the wrong folder. Canonical paths are compared because the
        // temporary folder may be reached through a symbolic link. If this fails, QtTest does not
        // run the tests that follow.
        QCOMPARE(QDir(QDir::tempPath()).canonicalPath(), QDir(m_tmp.path()).canonicalPath());
        if (!TestPaths::corpusBooks().isEmpty())
            m_backendUp = m_backend.start(TestPaths::corpusDir());
    }

    void cleanupTestCase()
    {
        m_backend.stop();
        // The temporary folder is removed with this object, so the variable must not go on naming
        // it.
        qputenv("TMPDIR", m_oldTmp);
    }

    // Runs before each data row too, so a leftover found by a test was made by that very row.
    void init() { clearDownloads(); }

    void requestAddresses()
    {
        // The base has a path and a query on purpose. An absolute request path replaces
        // "/some/base", and the query "x=1" survives only when the request brings no parameters of
        // its own.
        RemoteEpubCatalogClient client(m_network,
                                       QStringLiteral("http://127.0.0.1:9/some/base?x=1"));
        RemoteEpubCatalogQuery query;
        // The outer spaces are trimmed, the inner one becomes "+", and the real plus sign becomes
        // "%2B" so that the two stay apart. The accented letter is sent as its two UTF-8 bytes,
        // "%C3%A9".
        query.q = QStringLiteral(" a b&c=d/é+ ");
        // A category of nothing but spaces counts as not set and must not appear in the address,
        // while sort, page and page size are sent even at their defaults.
        query.category = QStringLiteral("   ");
        QCOMPARE(
            client.uri(QStringLiteral("/api/books"), query.toQueryParameters())
                .toString(QUrl::FullyEncoded),
            QStringLiteral("http://127.0.0.1:9/api/"
                           "books?q=a+b%26c%3Dd%2F%C3%A9%2B&sort=default&page=1&page_size=24"));
        QCOMPARE(client.downloadUrlFor(QStringLiteral("Moby-Dick: or, The Whale")),
                 QStringLiteral(
                     "http://127.0.0.1:9/ebook/download/epub?b=Moby-Dick%3A+or%2C+The+Whale"));
        QCOMPARE(client.uri(QStringLiteral("/api/books/facets")).toString(),
                 QStringLiteral("http://127.0.0.1:9/api/books/facets?x=1"));
    }

    // Looks at the targets the server received, to show that the encoding is not undone or applied
    // twice on the way out.
    void sentAsEncoded()
    {
        CatalogFaultServer server;
        server.set("/api/books", CatalogFaultServer::json("{}"));
        server.set("/api/books/suggest", CatalogFaultServer::json("[]"));
        RemoteEpubCatalogClient client(m_network, server.baseUrl());
        awaitTask(client.listBooks({}));
        RemoteEpubCatalogQuery query;
        query.q = QStringLiteral("  war and peace ");
        query.tag = QStringLiteral("a&b");
        // Only the page changes; the query text and tag must be carried over into the copy.
        awaitTask(client.listBooks(query.copyWith({.page = 2})));
        // Blank input is answered with an empty list and no request, which is why four calls leave
        // only three targets below.
        QCOMPARE(awaitTask(client.suggest(QStringLiteral("   "))).size(), 0);
        awaitTask(client.suggest(QStringLiteral(" 书 ")));
        QCOMPARE(server.targets(),
                 QList<QByteArray>(
                     {"/api/books?sort=default&page=1&page_size=24",
                      "/api/books?q=war+and+peace&tag=a%26b&sort=default&page=2&page_size=24",
                      "/api/books/suggest?q=%E4%B9%A6"}));
    }

    // Each row gives a path, the prepared reply and the start of the expected message. The path
    // also picks the client method that is called.
    void replyShapes_data()
    {
        QTest::addColumn<QByteArray>("path");
        QTest::addColumn<CatalogFaultServer::Reply>("reply");
        QTest::addColumn<QString>("error"); // empty: succeeds
        // An empty body is reported as the wrong shape, not as broken JSON, unlike the "<html>"
        // row further down.
        QTest::newRow("listing empty body")
            << QByteArray("/api/books") << CatalogFaultServer::json("")
            << QStringLiteral("Remote EPUB reply is not a JSON object");
        QTest::newRow("listing an array")
            << QByteArray("/api/books") << CatalogFaultServer::json("[]")
            << QStringLiteral("Remote EPUB reply is not a JSON object");
        QTest::newRow("listing not JSON")
            << QByteArray("/api/books") << CatalogFaultServer::json("<html>")
            << QStringLiteral("Remote EPUB reply is not JSON: ");
        QTest::newRow("listing wrong type")
            << QByteArray("/api/books") << CatalogFaultServer::json(R"({"total":"many"})")
            << QStringLiteral("Remote EPUB reply: \"total\" is not");
        // Status errors carry the code and the body, so the service's own explanation reaches the
        // caller.
        QTest::newRow("listing status 500")
            << QByteArray("/api/books") << CatalogFaultServer::json("boom", 500)
            << QStringLiteral("Remote EPUB request failed (500): boom");
        QTest::newRow("toc an object")
            << QByteArray("/api/book/toc") << CatalogFaultServer::json("{}")
            << QStringLiteral("Remote EPUB reply is not a JSON array");
        QTest::newRow("toc 404")
            << QByteArray("/api/book/toc")
            << CatalogFaultServer::json(R"({"detail":"Book not found"})", 404)
            << QStringLiteral("Remote EPUB request failed (404): {\"detail\":\"Book not found\"}");
        // Only the object is a node. The number and the string are passed over without an error,
        // which leaves one entry.
        QTest::newRow("toc of nodes")
            << QByteArray("/api/book/toc") << CatalogFaultServer::json(R"([{"title":"A"},1,"x"])")
            << QString();
        QTest::newRow("chapter an array")
            << QByteArray("/api/book/chapter") << CatalogFaultServer::json("[]")
            << QStringLiteral("Remote EPUB reply is not a JSON object");
        // A boolean must not be taken for a number, so "count": true is an error and not 1.
        QTest::newRow("facets wrong count")
            << QByteArray("/api/books/facets")
            << CatalogFaultServer::json(R"({"languages":[{"count":true}]})")
            << QStringLiteral("Remote EPUB reply: \"count\" is not");
        QTest::newRow("suggestions an object")
            << QByteArray("/api/books/suggest") << CatalogFaultServer::json("{}")
            << QStringLiteral("Remote EPUB reply is not a JSON array");
    }

    void replyShapes()
    {
        QFETCH(QByteArray, path);
        QFETCH(CatalogFaultServer::Reply, reply);
        QFETCH(QString, error);
        CatalogFaultServer server;
        server.set(path, reply);
        RemoteEpubCatalogClient client(m_network, server.baseUrl());
        try {
            // The facets, chapter and contents paths have branches of their own; the last branch
            // takes the suggestions. A new path in the data needs its own branch here or it would
            // be tested through suggest.
            if (path == "/api/books")
                awaitTask(client.listBooks({}));
            else if (path == "/api/book/toc")
                QCOMPARE(awaitTask(client.getToc(QStringLiteral("b"))).size(), 1);
            else if (path == "/api/book/chapter")
                awaitTask(client.getChapter(QStringLiteral("b")));
            else if (path == "/api/books/facets")
                awaitTask(client.getFacets());
            else
                awaitTask(client.suggest(QStringLiteral("b")));
            // Reached only if nothing was thrown, so it catches rows that should have failed; the
            // handler below catches the opposite case.
            QVERIFY2(error.isEmpty(), "the request should have failed");
        } catch (const RemoteEpubCatalogError &failure) {
            QVERIFY2(!error.isEmpty(), qPrintable(failure.message()));
            // Compares only the beginning, because the parser's or converter's own words may
            // follow it.
            QVERIFY2(failure.message().startsWith(error), qPrintable(failure.message()));
        }
    }

    void networkFailure()
    {
        // A port nobody listens on.
        quint16 port = 0;
        {
            QTcpServer probe;
            // Port 0 lets the system choose a free port. The probe closes at the end of this
            // block, so connections to that port are refused.
            probe.listen(QHostAddress::LocalHost, 0);
            port = probe.serverPort();
        }
        RemoteEpubCatalogClient client(m_network, QStringLiteral("http://127.0.0.1:%1").arg(port));
        QVERIFY_THROWS_EXCEPTION(RemoteEpubCatalogError, awaitTask(client.listBooks({})));
        // A download has to report a refused connection with the same error type as a listing, so
        // callers need a single handler.
        QVERIFY_THROWS_EXCEPTION(
            RemoteEpubCatalogError,
            awaitTask(client.downloadEpubToTemp(QStringLiteral("b"), QStringLiteral("b"))));
        QVERIFY(downloads().isEmpty());
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("header");
        QTest::addColumn<QString>("fallback");
        QTest::addColumn<QString>("name");
        QTest::newRow("UTF-8 star form")
            << QStringLiteral("attachment; filename*=UTF-8''%E4%B9%A6.epub") << QStringLiteral("x")
            << QStringLiteral("书.epub");
        // The colon becomes an underscore, and ".EPUB" is accepted in capitals, so no second
        // suffix is added.
        QTest::newRow("quoted with a colon") << QStringLiteral("attachment; filename=\"a:b.EPUB\"")
                                             << QStringLiteral("x") << QStringLiteral("a_b.EPUB");
        // When both forms are present the one that comes first in the header is used, even though
        // the other is the extended form.
        QTest::newRow("plain before star wins")
            << QStringLiteral("attachment; filename=plain.epub; filename*=UTF-8''star.epub")
            << QStringLiteral("x") << QStringLiteral("plain.epub");
        QTest::newRow("case of the word") << QStringLiteral("ATTACHMENT; FILENAME=Up")
                                          << QStringLiteral("x") << QStringLiteral("Up.epub");
        // With neither a header nor a usable fallback the name ends up as "book.epub", so a
        // download always has a name.
        QTest::newRow("no header, blank fallback")
            << QString() << QStringLiteral("  ") << QStringLiteral("book.epub");
        QTest::newRow("no header, fallback")
            << QString() << QStringLiteral("Tale: One") << QStringLiteral("Tale_ One.epub");
        QTest::newRow("no match") << QStringLiteral("inline") << QStringLiteral("F")
                                  << QStringLiteral("F.epub");
        // The name is judged after decoding: "%20%20" turns into two spaces, which is as good as
        // no name.
        QTest::newRow("decoded blank falls back")
            << QStringLiteral("attachment; filename=%20%20") << QStringLiteral("F")
            << QStringLiteral("F.epub");
        // "%ZZ" is not a valid escape, so the text is kept undecoded instead of being lost or
        // replaced by the fallback.
        QTest::newRow("bad escape taken as written")
            << QStringLiteral("attachment; filename=\"bad%ZZname.epub\"") << QStringLiteral("F")
            << QStringLiteral("bad%ZZname.epub");
        // Here the escape itself is valid, but the byte FF cannot occur in UTF-8, so again the
        // undecoded text is kept.
        QTest::newRow("escape that is not UTF-8")
            << QStringLiteral("attachment; filename=%FF.epub") << QStringLiteral("F")
            << QStringLiteral("%FF.epub");
        QTest::newRow("control characters and NUL dropped")
            << QStringLiteral("attachment; filename*=UTF-8''a%00b%1Fc%07.epub")
            << QStringLiteral("F") << QStringLiteral("abc.epub");
        // Slashes turn into underscores, which makes the dots harmless parts of one file name and
        // keeps the file in the temporary folder.
        QTest::newRow("no way out of the folder")
            << QStringLiteral("attachment; filename=\"../../etc/passwd\"") << QStringLiteral("F")
            << QStringLiteral(".._.._etc_passwd.epub");
        QTest::newRow("white space runs")
            << QString() << QStringLiteral(" a \t\n b ") << QStringLiteral("a b.epub");
    }

    void fileNames()
    {
        QFETCH(QString, header);
        QFETCH(QString, fallback);
        QFETCH(QString, name);
        QCOMPARE(RemoteEpubCatalogClient::downloadFileName(header, fallback), name);
    }

    // The cap counts bytes and not characters, and the suffix has to survive the cut.
    void longFileNamesAreCapped()
    {
        const QString latin
            = RemoteEpubCatalogClient::downloadFileName({}, QString(300, QLatin1Char('a')));
        // The limit includes the suffix, so with one-byte letters the result fills it exactly.
        QCOMPARE(latin.toUtf8().size(), RemoteEpubCatalogClient::kMaxFileNameBytes);
        QVERIFY(latin.endsWith(QLatin1String(".epub")));
        // Three bytes a character: cut on a character, never inside one.
        const QString chinese = RemoteEpubCatalogClient::downloadFileName(
            {}, QString(100, QChar(0x4E66)) + QStringLiteral(".EPUB"));
        QVERIFY(chinese.toUtf8().size() <= RemoteEpubCatalogClient::kMaxFileNameBytes);
        QVERIFY(chinese.endsWith(QLatin1String(".EPUB")));
        // Without the five characters of the suffix 48 remain: 48 times 3 is 144 bytes, and 149
        // with the suffix. One more character would make 152. The number follows from the cap and
        // has to change along with it.
        QCOMPARE(chinese.chopped(5), QString(48, QChar(0x4E66)));
    }

    void downloadNames_data()
    {
        QTest::addColumn<QByteArray>("disposition");
        QTest::addColumn<QString>("name");
        // Without the header the name comes from the second argument of the download call,
        // "Fallback: Name", with its colon replaced.
        QTest::newRow("none") << QByteArray() << QStringLiteral("Fallback_ Name.epub");
        QTest::newRow("plain") << QByteArray("attachment; filename=plain.epub")
                               << QStringLiteral("plain.epub");
        QTest::newRow("quoted") << QByteArray("attachment; filename=\"Two Words.epub\"")
                                << QStringLiteral("Two Words.epub");
        // The decoded name has no suffix, so ".epub" is added to it.
        QTest::newRow("star") << QByteArray("attachment; filename*=UTF-8''%E4%B9%A6%20one")
                              << QStringLiteral("书 one.epub");
    }

    void downloadNames()
    {
        QFETCH(QByteArray, disposition);
        QFETCH(QString, name);
        CatalogFaultServer server;
        CatalogFaultServer::Reply reply;
        reply.body = QByteArray(70000, 'x');
        if (!disposition.isEmpty())
            reply.headers = {{"Content-Disposition", disposition}};
        server.set("/ebook/download/epub", reply);
        RemoteEpubCatalogClient client(m_network, server.baseUrl());
        qint64 lastReceived = 0;
        // The callback may run many times and keeps only the latest value, which must have reached
        // the full body size by the end.
        const QString path = awaitTask(client.downloadEpubToTemp(
            QStringLiteral("Some Book"), QStringLiteral("Fallback: Name"),
            [&lastReceived](qint64 received, qint64) { lastReceived = received; }));
        // The name part follows a prefix and 13 digits, together 26 characters. Capturing it
        // separately lets the digits differ from run to run.
        static const QRegularExpression shape(QStringLiteral("^remote_epub_\\d{13}_(.*)$"));
        const QRegularExpressionMatch match = shape.match(QFileInfo(path).fileName());
        QVERIFY2(match.hasMatch(), qPrintable(path));
        QCOMPARE(match.captured(1), name);
        QCOMPARE(QFileInfo(path).absolutePath(), QDir(QDir::tempPath()).absolutePath());
        // Compares the content as well, since the right name and size would not show bytes written
        // in the wrong order.
        QCOMPARE(fileBytes(path), reply.body);
        QCOMPARE(lastReceived, qint64(reply.body.size()));
        QCOMPARE(server.targets(), QList<QByteArray>({"/ebook/download/epub?b=Some+Book"}));
    }

    void failedDownloadsLeaveNoFile_data()
    {
        QTest::addColumn<CatalogFaultServer::Reply>("reply");
        // An empty text means here that any message will do, not that the download succeeds as in
        // replyShapes.
        QTest::addColumn<QString>("error");
        CatalogFaultServer::Reply missing;
        missing.status = 404;
        missing.body = "missing";
        QTest::newRow("404") << missing << QStringLiteral("Download failed (404): missing");
        CatalogFaultServer::Reply stalled;
        stalled.body = QByteArray(5000, 'x');
        // Part of the body arrives and then nothing more, so a file may already have been started
        // when the time runs out.
        stalled.stallAfterBody = true;
        QTest::newRow("stalled transfer") << stalled << QStringLiteral("Download timed out");
        CatalogFaultServer::Reply silent;
        // A full minute, far beyond the 400 ms the test allows, so the client must give up before
        // any header arrives.
        silent.headerDelayMs = 60000;
        QTest::newRow("no answer") << silent << QStringLiteral("Download timed out");
        CatalogFaultServer::Reply cut;
        cut.body = QByteArray(5000, 'x');
        cut.cutAfterBody = true;
        // The wording for a broken connection comes from the network layer, so the row leaves it
        // open and asks only for the right error type.
        QTest::newRow("cut short") << cut << QString();
    }

    void failedDownloadsLeaveNoFile()
    {
        QFETCH(CatalogFaultServer::Reply, reply);
        QFETCH(QString, error);
        CatalogFaultServer server;
        server.set("/ebook/download/epub", reply);
        RemoteEpubCatalogClient client(m_network, server.baseUrl());
        // Keeps the two timeout rows short. It has to be set before the download starts.
        client.setTransferTimeoutMs(400);
        try {
            awaitTask(client.downloadEpubToTemp(QStringLiteral("b"), QStringLiteral("b")));
            // QFAIL records the failure and returns; it does not throw, so the handler below
            // cannot swallow it.
            QFAIL("the download should have failed");
        } catch (const RemoteEpubCatalogError &failure) {
            if (!error.isEmpty())
                QCOMPARE(failure.message(), error);
        }
        // Comparing the lists instead of asking whether one is empty makes a failure print the
        // names that were left behind.
        QCOMPARE(downloads(), QStringList());
    }

    void corpusCatalog()
    {
        if (!m_backendUp)
            QSKIP("The shared sample books are not beside this checkout");
        RemoteEpubCatalogClient client = corpusClient();
        const RemoteEpubCatalogPage all = awaitTask(client.listBooks({}));
        QCOMPARE(all.total, qint64(TestPaths::corpusBooks().size()));
        QCOMPARE(all.items.size(), TestPaths::corpusBooks().size());
        // Holds while the samples fit on one page of 24 books; a larger collection would need
        // another number here.
        QCOMPARE(all.totalPages, qint64(1));
        QVERIFY(all.facets);

        // The spaces are there to be trimmed, and the filter that the service sends back below
        // must read "moby" without them.
        const RemoteEpubCatalogQuery search
            = RemoteEpubCatalogQuery().copyWith({.q = QStringLiteral("  moby ")});
        const RemoteEpubCatalogPage moby = awaitTask(client.listBooks(search));
        QCOMPARE(moby.items.size(), 1);
        const RemoteEpubBookCard card = moby.items.first();
        QCOMPARE(card.title, QStringLiteral("Moby-Dick"));
        QCOMPARE(card.author, std::optional<QString>(QStringLiteral("Herman Melville")));
        // Lower bounds, so small changes in how chapters and words are counted do not break the
        // test.
        QVERIFY(card.chapterCount.value_or(0) > 100);
        QVERIFY(card.wordCount.value_or(0) > 200000);
        QCOMPARE(moby.filters.value(QStringLiteral("q")), QStringLiteral("moby"));

        RemoteEpubCatalogQuery japanese;
        japanese.language = QStringLiteral("ja");
        QCOMPARE(awaitTask(client.listBooks(japanese)).total, qint64(1));

        RemoteEpubCatalogQuery byTitle;
        byTitle.sort = QStringLiteral("title");
        QStringList titles;
        for (const RemoteEpubBookCard &item : awaitTask(client.listBooks(byTitle)).items)
            titles.append(item.title.toCaseFolded());
        QStringList sorted = titles;
        std::sort(sorted.begin(), sorted.end());
        QCOMPARE(titles, sorted);

        const RemoteEpubCatalogFacets facets = awaitTask(client.getFacets());
        qint64 languages = 0;
        for (const RemoteEpubFacetCount &facet : facets.languages)
            languages += facet.count;
        // The sum matches the total only if every book is counted under exactly one language.
        QCOMPARE(languages, all.total);
        QVERIFY(!facets.gradeBands.isEmpty());
        QVERIFY(!facets.categories.isEmpty());

        const QList<RemoteEpubSuggestion> suggestions
            = awaitTask(client.suggest(QStringLiteral("wa")));
        QVERIFY(!suggestions.isEmpty());
        QCOMPARE(suggestions.first().title, QStringLiteral("The Waste Land"));

        // The title is what identifies a book to the service; the same value is used for the
        // contents, the chapter and the download.
        const QList<RemoteEpubTocNode> toc = awaitTask(client.getToc(card.title));
        QVERIFY(toc.size() > 100);
        const RemoteEpubChapter chapter = awaitTask(client.getChapter(card.title));
        QVERIFY(!chapter.title.isEmpty());
        QVERIFY(chapter.html.size() > 300);

        const QString path
            = awaitTask(client.downloadEpubToTemp(card.title, card.filename.value_or(card.title)));
        // The underscore before the name ends the prefix, so this checks the complete name and not
        // just its tail.
        QVERIFY2(path.endsWith(QLatin1String("_moby-dick.epub")), qPrintable(path));
        // The file must arrive unchanged. Comparing digests keeps the output short when two large
        // files differ.
        QCOMPARE(QCryptographicHash::hash(fileBytes(path), QCryptographicHash::Sha1),
                 QCryptographicHash::hash(
                     fileBytes(TestPaths::corpusBook(QStringLiteral("moby-dick.epub"))),
                     QCryptographicHash::Sha1));

        try {
            awaitTask(client.getToc(QStringLiteral("No Such Book")));
            QFAIL("an unknown book should fail");
        } catch (const RemoteEpubCatalogError &error) {
            // The two kinds of request word a 404 differently: JSON calls say that the request
            // failed, downloads say that the download failed.
            QVERIFY(
                error.message().startsWith(QLatin1String("Remote EPUB request failed (404): ")));
        }
        try {
            awaitTask(
                client.downloadEpubToTemp(QStringLiteral("No Such Book"), QStringLiteral("x")));
            QFAIL("an unknown book should fail");
        } catch (const RemoteEpubCatalogError &error) {
            QVERIFY(error.message().startsWith(QLatin1String("Download failed (404): ")));
        }
    }

    void pagesOfALargerCatalog()
    {
        BRINDOVA_REQUIRE_CORPUS();
        QTemporaryDir folder;
        // Thirty links to one sample are enough to fill more than one page without copying the
        // book. An empty result means that the links could not be made, so the test skips.
        if (makeLinkedCatalogFolder(folder, TestPaths::corpusBook(QStringLiteral("trees.epub")), 30)
                .isEmpty())
            QSKIP("links cannot be made here");
        // A file that is no book is left out, and the service says so.
        {
            // The block closes the file, so its bytes are on disk before the backend scans the
            // folder.
            QFile junk(folder.filePath(QStringLiteral("broken.epub")));
            QVERIFY(junk.open(QIODevice::WriteOnly));
            junk.write("not a zip");
        }
        CatalogBackend backend;
        QVERIFY(backend.start(folder.path()));
        // The log arrives from another process, so this line is polled for. The next check does
        // not wait, which means that the note about the skipped file must be there by the time the
        // count is.
        QTRY_VERIFY(backend.process()->log().contains(QLatin1String("catalog: 30 books from")));
        QVERIFY(backend.process()->log().contains(QLatin1String("catalog: skipped broken.epub: ")));
        RemoteEpubCatalogClient client(m_network, backend.baseUrl());
        const RemoteEpubCatalogPage first = awaitTask(client.listBooks({}));
        // With the default page size of 24, 30 books make two pages, of 24 and 6. The broken file
        // counts neither as an item nor towards the total.
        QCOMPARE(first.items.size(), 24);
        QCOMPARE(first.total, qint64(30));
        QCOMPARE(first.totalPages, qint64(2));
        const RemoteEpubCatalogPage second
            = awaitTask(client.listBooks(RemoteEpubCatalogQuery().copyWith({.page = 2})));
        QCOMPARE(second.items.size(), 6);
        QCOMPARE(second.page, qint64(2));
        // The last of thirty is number 029, which shows that the second page continues the order
        // and does not start again.
        QCOMPARE(second.items.last().filename,
                 std::optional<QString>(QStringLiteral("copy_029.epub")));
        // A page beyond the last one is a normal, empty answer and not an error.
        QVERIFY(awaitTask(client.listBooks(RemoteEpubCatalogQuery().copyWith({.page = 3})))
                    .items.isEmpty());
    }
};

// The test class is defined in a .cpp file, so the code moc generates for it has to be included
// here at the end.
QTEST_GUILESS_MAIN(TestRemoteEpubCatalogClient)
#include "tst_remote_epub_catalog_client.moc"
