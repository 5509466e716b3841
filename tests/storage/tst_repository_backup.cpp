/*
 * Exports a small library to a backup archive and restores it into a second environment, by way of
 * the repository's asynchronous calls. The home and temporary folders are redirected into one
 * scratch folder before the first test, so archives land there and can be searched. The tests
 * check the archive's place, name and permissions, that the password leaks into neither files nor
 * logs, and which errors a missing password, a wrong one or an unusable database give.
 */
#include "storage/backup_error.h"
#include "storage/sqlite_repository.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QDirIterator>
#include <QtTest/QtTest>

namespace {

// Holds characters outside ASCII, so the password's encoding must be the same at export and at
// import.
const QString kPassword = QStringLiteral("s3cret-口令");

// The file is given relative to the library folder; the tests create a real file of that name
// there before exporting.
Book makeBook(const QString &title, const QString &file)
{
    Book book;
    book.title = title;
    book.author = QStringLiteral("Author");
    book.format = QStringLiteral("epub");
    book.filePath = file;
    book.lastReadAt = Timestamp::now();
    return book;
}

// Whether any file below the folder holds the bytes.
QStringList filesContaining(const QString &folder, const QByteArray &needle)
{
    QStringList hits;
    // Hidden files are included, because a leftover may well be a dot file, which QDirIterator
    // would pass over by default.
    QDirIterator it(folder, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        QFile file(it.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(needle))
            hits << file.fileName();
    }
    return hits;
}

} // namespace

// The backup through the repository's asynchronous interface, as the settings
// and the shelf call it.
class TestRepositoryBackup : public QObject
{
    Q_OBJECT

private:
    // Shared by the tests of the class and outlives each test's environment, so an archive
    // exported from one environment can be imported into another.
    QTemporaryDir m_scratch;

private slots:
    void initTestCase()
    {
        QVERIFY(m_scratch.isValid());
        // Has to happen before the first export, which places its archive below the home folder.
        qputenv("HOME", m_scratch.filePath("home").toUtf8());
        qputenv("TMPDIR", m_scratch.filePath("tmp").toUtf8());
        // Setting TMPDIR does not create the folder, and code that opens temporary files needs it
        // to exist.
        QDir().mkpath(m_scratch.filePath("tmp"));
    }

    void exportAndRestoreThroughTheRepository()
    {
        // Declared outside the inner block: the exporting repository and its environment are gone
        // when the restore begins, and the path alone is carried over.
        QString archive;
        {
            TestEnvironment env;
            Logger::init(env.documentsDir());
            SqliteRepository repo(env.documentsDir());
            awaitTask(repo.init());
            QFile file(StorageHelper::getLibraryPath() + "/a.epub");
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("EPUB");
            file.close();
            Book book = makeBook("A", "a.epub");
            awaitTask(repo.saveBook(book));
            Tag tag = awaitTask(repo.getOrCreateTag("読む"));
            awaitTask(repo.updateBookTags(book, {tag}));

            archive = awaitTask(repo.exportData(kPassword));
            QCOMPARE(QFileInfo(archive).absolutePath(),
                     QDir(m_scratch.filePath("home/Brindova Sync/brindova/backups")).absolutePath());
            // The 14 digits in the name are the part that varies from one archive to the next.
            QVERIFY(QRegularExpression("/Brindova-备份-\\d{14}\\.vbk$").match(archive).hasMatch());

            // Neither the password nor its digest is left anywhere.
            const QByteArray digest
                = QCryptographicHash::hash(kPassword.toUtf8(), QCryptographicHash::Sha256);
            for (const QString &dir : {env.documentsDir(), env.configDir(), m_scratch.path()}) {
                QCOMPARE(filesContaining(dir, kPassword.toUtf8()), QStringList());
                QCOMPARE(filesContaining(dir, digest), QStringList());
            }
            // The session logs must be read before resetForTests is called below.
            for (const QString &line : Logger::sessionLogs())
                QVERIFY(!line.contains(kPassword));
            Logger::resetForTests();
        }

        TestEnvironment env;
        SqliteRepository repo(env.documentsDir());
        awaitTask(repo.init());
        // No password and a wrong password are told apart by their error. The count of zero below
        // shows that neither attempt left any books behind.
        QCOMPARE(awaitError(repo.importData(archive, std::nullopt)), BackupError::kLocked);
        QCOMPARE(awaitError(repo.importData(archive, QStringLiteral("nope"))),
                 BackupError::kInvalidPassword);
        QCOMPARE(awaitTask(repo.getAllBooks()).size(), 0);

        awaitTask(repo.importData(archive, kPassword));
        const QList<Book> books = awaitTask(repo.getAllBooks());
        QCOMPARE(books.size(), 1);
        QCOMPARE(books[0].tags.size(), 1);
        QCOMPARE(books[0].tags[0].name, QStringLiteral("読む"));
        // The stored path is turned into an absolute one in the new environment, which shows that
        // the book's file came along and not just its record.
        QFile restored(StorageHelper::getAbsolutePath(books[0].filePath));
        QVERIFY(restored.open(QIODevice::ReadOnly));
        QCOMPARE(restored.readAll(), QByteArray("EPUB"));

        // A file that is no backup at all.
        QCOMPARE(awaitError(repo.importData(m_scratch.filePath("missing.vbk"), std::nullopt))
                     .startsWith("Cannot open backup archive"),
                 true);
    }

    // The backup is written where it stays, for its owner only: nothing of
    // it is left in the temporary folder (a failing export is covered with
    // the archive writer).
    void exportLeavesNothingInTheTemporaryFolder()
    {
        TestEnvironment env;
        Logger::init(env.documentsDir());
        SqliteRepository repo(env.documentsDir());
        awaitTask(repo.init());
        QFile file(StorageHelper::getLibraryPath() + "/plain.epub");
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("THE WHOLE BOOK");
        file.close();
        Book book = makeBook("Plain", "plain.epub");
        awaitTask(repo.saveBook(book));

        const QDir tmp(m_scratch.filePath("tmp"));
        // Compared with a listing from before the export instead of with an empty one, as an
        // earlier test or the setup may have put files there.
        const QStringList tmpBefore = tmp.entryList(QDir::Files | QDir::Hidden);
        const QString archive = awaitTask(repo.exportData(std::nullopt));
        QCOMPARE(tmp.entryList(QDir::Files | QDir::Hidden), tmpBefore);
        QCOMPARE(QFileInfo(archive).absolutePath(),
                 QDir(m_scratch.filePath("home/Brindova Sync/brindova/backups")).absolutePath());
        // Masks out the flags for the current user, which Qt may report in addition to those for
        // owner, group and others. Without the mask the exact comparison could fail on a correct
        // file.
        const QFileDevice::Permissions everyone = QFileDevice::ReadOwner | QFileDevice::WriteOwner
            | QFileDevice::ExeOwner | QFileDevice::ReadGroup | QFileDevice::WriteGroup
            | QFileDevice::ExeGroup | QFileDevice::ReadOther | QFileDevice::WriteOther
            | QFileDevice::ExeOther;
        QCOMPARE(QFileInfo(archive).permissions() & everyone,
                 QFileDevice::ReadOwner | QFileDevice::WriteOwner);

        Logger::resetForTests();
    }

    void exportFailsWithoutTheDatabase()
    {
        TestEnvironment env;
        // A folder where the database file should be: it cannot open.
        QDir().mkpath(QDir(env.documentsDir()).filePath("default.sqlite"));
        SqliteRepository repo(env.documentsDir());
        QVERIFY(!awaitError(repo.exportData(std::nullopt)).isEmpty());
        // The archive does not exist either, so the test asks for some error and not for a
        // particular text.
        QVERIFY(!awaitError(repo.importData(m_scratch.filePath("x.vbk"), std::nullopt)).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestRepositoryBackup)
#include "tst_repository_backup.moc"
