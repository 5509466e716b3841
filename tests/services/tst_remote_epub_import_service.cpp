/*
 * Runs the remote EPUB import against a local HTTP server with set replies, a real SQLite
 * repository and a scratch environment. An import test sets the reply, builds a client and a
 * service on the shared fixture, awaits downloadAndImport with a catalog card, then looks at the
 * returned book, the stored rows, the request count and the files left on disk. The fixture is
 * rebuilt around each test, while the redirected temp directory lasts for the whole run. The
 * fingerprint rows check the key by which a repeated import is recognised.
 */
#include "services/remote_epub_catalog_client.h"
#include "services/remote_epub_import_service.h"
#include "storage/sqlite_repository.h"
#include "support/await_task.h"
#include "support/catalog_servers.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QDir>
#include <QFile>
#include <QNetworkAccessManager>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QtTest/QtTest>

#include <memory>

// Lets a card travel inside a QVariant, which the data table's addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(RemoteEpubBookCard)

namespace {

// Opened without the Text flag, so line endings are not translated and comparisons are byte for
// byte.
QByteArray fileBytes(const QString &path)
{
    QFile file(path);
    file.open(QIODevice::ReadOnly);
    return file.readAll();
}

// An optional passed as {} is absent, while QString() is present but empty, a difference the
// fingerprint rows depend on. The fixed title is what the import test later expects in the
// download address, "?b=Trees".
RemoteEpubBookCard card(const QString &id, std::optional<qint64> order,
                        std::optional<QString> filename, std::optional<qint64> chapters)
{
    RemoteEpubBookCard c;
    c.id = id;
    c.title = QStringLiteral("Trees");
    c.order = order;
    c.filename = filename;
    c.chapterCount = chapters;
    return c;
}

// Lists plain files directly in the folder. A missing folder also gives an empty list, so a check
// for no files holds whether or not the folder was ever created.
QStringList filesIn(const QString &dir)
{
    return QDir(dir).entryList(QDir::Files);
}

} // namespace

class TestRemoteEpubImportService : public QObject
{
    Q_OBJECT

private:
    QNetworkAccessManager m_network;
    // Created before initTestCase changes TMPDIR, so it sits in the system's usual temp directory
    // and outlives every test.
    QTemporaryDir m_tmp;
    QByteArray m_oldTmp;
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<SqliteRepository> m_repository;
    std::unique_ptr<CatalogFaultServer> m_server;

    // Calling this again swaps the book behind the same path, which is how a test gives an
    // unchanged card different bytes.
    void serveBook(const QString &corpusName)
    {
        CatalogFaultServer::Reply reply;
        reply.headers
            = {{"Content-Type", "application/epub+zip"},
               {"Content-Disposition", "attachment; filename=\"" + corpusName.toUtf8() + '"'}};
        reply.body = fileBytes(TestPaths::corpusBook(corpusName));
        m_server->set("/ebook/download/epub", reply);
    }

    // Finds downloads only because initTestCase points TMPDIR at this directory; the name pattern
    // keeps other temp files out of the result.
    QStringList downloads() const
    {
        return QDir(m_tmp.path()).entryList({QStringLiteral("remote_epub_*")}, QDir::Files);
    }

private slots:
    void initTestCase()
    {
        m_oldTmp = qgetenv("TMPDIR");
        // Must happen before the first download, since Qt looks up TMPDIR when it picks the temp
        // directory on Unix.
        qputenv("TMPDIR", m_tmp.path().toUtf8());
    }

    void cleanupTestCase() { qputenv("TMPDIR", m_oldTmp); }

    void init()
    {
        // The environment comes first because it supplies the repository's directory. A new server
        // for each test means request counts cover that test alone.
        m_env = std::make_unique<TestEnvironment>();
        m_repository = std::make_unique<SqliteRepository>(m_env->documentsDir());
        awaitTask(m_repository->init());
        m_server = std::make_unique<CatalogFaultServer>();
    }

    // Tears down in reverse order, so the repository lets go of its database while the environment
    // it was opened in still exists.
    void cleanup()
    {
        m_server.reset();
        m_repository.reset();
        m_env.reset();
    }

    // The last part of the key is the first value present among order, file name and chapter
    // count, with "v1" when all are absent. In the first row order 2 wins over both "x.epub" and
    // 12.
    void fingerprints_data()
    {
        QTest::addColumn<RemoteEpubBookCard>("card");
        QTest::addColumn<QString>("fingerprint");
        QTest::newRow("order first") << card(QStringLiteral("7"), 2, QStringLiteral("x.epub"), 12)
                                     << QStringLiteral("tessary:7:2");
        QTest::newRow("then the file name")
            << card(QStringLiteral("7"), {}, QStringLiteral("x.epub"), 12)
            << QStringLiteral("tessary:7:x.epub");
        QTest::newRow("then the chapter count")
            << card(QStringLiteral("7"), {}, {}, 12) << QStringLiteral("tessary:7:12");
        // Presence decides, not content: the empty name is used and the 12 chapters are never
        // reached, leaving nothing after the last colon.
        QTest::newRow("an empty file name counts")
            << card(QStringLiteral("7"), {}, QString(), 12) << QStringLiteral("tessary:7:");
        QTest::newRow("none of them")
            << card(QStringLiteral("7"), {}, {}, {}) << QStringLiteral("tessary:7:v1");
        // Zero is a real order, so it must not fall through to "v1".
        QTest::newRow("order zero")
            << card(QStringLiteral("b-1"), 0, {}, {}) << QStringLiteral("tessary:b-1:0");
    }

    void fingerprints()
    {
        QFETCH(RemoteEpubBookCard, card);
        QFETCH(QString, fingerprint);
        QCOMPARE(RemoteEpubImportService::fingerprintFor(card), fingerprint);
    }

    void importThenDuplicate()
    {
        BRINDOVA_REQUIRE_CORPUS();
        serveBook(QStringLiteral("trees.epub"));
        RemoteEpubCatalogClient client(m_network, m_server->baseUrl());
        RemoteEpubImportService service(*m_repository, client);
        // With no order, the key falls back to the file name: "tessary:t1:trees.epub".
        const RemoteEpubBookCard trees
            = card(QStringLiteral("t1"), {}, QStringLiteral("trees.epub"), {});

        const RemoteEpubImportResult first
            = awaitTask(service.downloadAndImport(trees, QStringLiteral("trees.epub")));
        QVERIFY(!first.duplicate);
        QVERIFY(first.book.isStored());
        QCOMPARE(first.book.title, QStringLiteral("Trees"));
        // The card leaves the author unset, so the placeholder is stored.
        QCOMPARE(first.book.author, QStringLiteral("未知"));
        QCOMPARE(first.book.format, QStringLiteral("epub"));
        QCOMPARE(first.book.importSourceType, QStringLiteral("remote_catalog"));
        QCOMPARE(first.book.sourceFingerprint,
                 std::optional<QString>(QStringLiteral("tessary:t1:trees.epub")));
        QCOMPARE(first.book.sourceOriginalPath,
                 std::optional<QString>(m_server->baseUrl()
                                        + QStringLiteral("/ebook/download/epub?b=Trees")));
        QVERIFY(!first.book.importedAt);
        QCOMPARE(fileBytes(StorageHelper::getAbsolutePath(first.book.filePath)),
                 fileBytes(TestPaths::corpusBook(QStringLiteral("trees.epub"))));
        // The library has its copy; the download itself is gone.
        QCOMPARE(downloads(), QStringList());

        const RemoteEpubImportResult second
            = awaitTask(service.downloadAndImport(trees, QStringLiteral("trees.epub")));
        QVERIFY(second.duplicate);
        QCOMPARE(second.book.id, first.book.id);
        // Still one request: the stored fingerprint settles the second import before anything is
        // downloaded.
        QCOMPARE(m_server->requestCount("/ebook/download/epub"), 1);
        QCOMPARE(awaitTask(m_repository->getAllBooks()).size(), 1);

        // Another version of the same catalog book with the very same bytes
        // is the book on the shelf: downloaded, compared, and dropped.
        RemoteEpubBookCard newer = trees;
        // Changes the key to "tessary:t1:2", which no stored book has, so the service must
        // download before it can tell the books are the same.
        newer.order = 2;
        newer.author = QString();
        const RemoteEpubImportResult same
            = awaitTask(service.downloadAndImport(newer, QStringLiteral("trees.epub")));
        QVERIFY(same.duplicate);
        QCOMPARE(same.book.id, first.book.id);
        QCOMPARE(m_server->requestCount("/ebook/download/epub"), 2);
        QCOMPARE(awaitTask(m_repository->getAllBooks()).size(), 1);
        QCOMPARE(downloads(), QStringList());

        // With other bytes it is a book of its own.
        serveBook(QStringLiteral("wasteland.epub"));
        // The card is unchanged since the last import. A new book here also shows that the match
        // by content did not record "tessary:t1:2", or this call would have ended as a duplicate.
        const RemoteEpubImportResult third
            = awaitTask(service.downloadAndImport(newer, QStringLiteral("trees.epub")));
        QVERIFY(!third.duplicate);
        // An author set to empty text is kept as it is, unlike the unset one that became the
        // placeholder.
        QCOMPARE(third.book.author, QString());
        QCOMPARE(awaitTask(m_repository->getAllBooks()).size(), 2);
    }

    // The catalog's id goes into the log as it is, "%1" and all.
    void logLinesKeepTheCatalogId()
    {
        BRINDOVA_REQUIRE_CORPUS();
        serveBook(QStringLiteral("trees.epub"));
        RemoteEpubCatalogClient client(m_network, m_server->baseUrl());
        RemoteEpubImportService service(*m_repository, client);
        RemoteEpubBookCard trees = card(QStringLiteral("t%1"), 1, {}, {});
        Logger::resetForTests();
        // Three imports reach the three log messages in turn: a new book, the same fingerprint
        // again, then order 2 with identical bytes.
        const qint64 id
            = awaitTask(service.downloadAndImport(trees, QStringLiteral("trees.epub"))).book.id;
        awaitTask(service.downloadAndImport(trees, QStringLiteral("trees.epub")));
        trees.order = 2;
        awaitTask(service.downloadAndImport(trees, QStringLiteral("trees.epub")));
        const QString log = Logger::sessionLogs().join(u'\n');
        const QString number = QString::number(id);
        // The expected lines are joined with + because arg() would replace the "%1" inside the id.
        for (const QString &line :
             {QStringLiteral("[RemoteEpub][Import] Imported t%1 as bookId=") + number,
              QStringLiteral("[RemoteEpub][Import] Duplicate hit: t%1 -> bookId=") + number,
              QStringLiteral("[RemoteEpub][Import] Already on the shelf: t%1 -> bookId=") + number})
            QVERIFY2(log.contains(line), qPrintable(line + u'\n' + log));
    }

    void failedDownloadStoresNothing()
    {
        CatalogFaultServer::Reply missing;
        missing.status = 404;
        missing.body = "gone";
        m_server->set("/ebook/download/epub", missing);
        RemoteEpubCatalogClient client(m_network, m_server->baseUrl());
        RemoteEpubImportService service(*m_repository, client);
        // The error must reach the caller as the client's own type, not merely as some exception.
        QVERIFY_THROWS_EXCEPTION(RemoteEpubCatalogError,
                                 awaitTask(service.downloadAndImport(
                                     card(QStringLiteral("x"), 1, {}, {}), QStringLiteral("x"))));
        QVERIFY(awaitTask(m_repository->getAllBooks()).isEmpty());
        QCOMPARE(downloads(), QStringList());
    }

    // Here the download itself succeeds and the import fails on the content, so the library folder
    // is checked for a stray copy as well.
    void unreadableFileStoresNothing()
    {
        CatalogFaultServer::Reply junk;
        junk.body = "not a book";
        m_server->set("/ebook/download/epub", junk);
        RemoteEpubCatalogClient client(m_network, m_server->baseUrl());
        RemoteEpubImportService service(*m_repository, client);
        bool failed = false;
        try {
            awaitTask(service.downloadAndImport(card(QStringLiteral("x"), 1, {}, {}),
                                                QStringLiteral("x")));
        } catch (const std::exception &) {
            failed = true;
        }
        QVERIFY(failed);
        QVERIFY(awaitTask(m_repository->getAllBooks()).isEmpty());
        QCOMPARE(downloads(), QStringList());
        QCOMPARE(filesIn(StorageHelper::getLibraryPath()), QStringList());
    }

    // The book is refused at the database insert, so whatever was already written to the library,
    // covers and temp folders has to be gone afterwards.
    void failedSaveLeavesNoCopies()
    {
        BRINDOVA_REQUIRE_CORPUS();
        serveBook(QStringLiteral("moby-dick.epub"));
        {
            // Reads work, every new book is refused.
            QSqlDatabase db
                = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("trap"));
            // A second connection to the same file is enough, because a trigger is stored in the
            // database schema and so also applies to the repository's own connection.
            db.setDatabaseName(m_repository->databaseFilePath());
            QVERIFY(db.open());
            QSqlQuery trap(db);
            QVERIFY(trap.exec(QStringLiteral("CREATE TRIGGER refuse_books BEFORE INSERT ON Book "
                                             "BEGIN SELECT RAISE(ABORT, 'disk full'); END")));
        }
        // Runs after the block above has destroyed the database handle and the query; Qt warns
        // that a connection is still in use if either is alive when it is removed.
        QSqlDatabase::removeDatabase(QStringLiteral("trap"));
        RemoteEpubCatalogClient client(m_network, m_server->baseUrl());
        RemoteEpubImportService service(*m_repository, client);
        RemoteEpubBookCard moby = card(QStringLiteral("m"), 1, {}, {});
        moby.title = QStringLiteral("Moby-Dick");
        bool failed = false;
        try {
            awaitTask(service.downloadAndImport(moby, QStringLiteral("Moby-Dick")));
        } catch (const std::exception &) {
            failed = true;
        }
        QVERIFY(failed);
        QCOMPARE(filesIn(StorageHelper::getLibraryPath()), QStringList());
        QCOMPARE(filesIn(StorageHelper::getCoversPath()), QStringList());
        QCOMPARE(downloads(), QStringList());
    }
};

// No display is needed, as this main creates a QCoreApplication. The moc output follows because
// the Q_OBJECT class is defined in this source file rather than in a header.
QTEST_GUILESS_MAIN(TestRemoteEpubImportService)
#include "tst_remote_epub_import_service.moc"
