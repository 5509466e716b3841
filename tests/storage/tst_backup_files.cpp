/*
 * Exercises how book files are packed into a backup and put back. The export tests lay files on
 * disk, build Book values that point at them, and check the files and entry names that planExport
 * derives. The restore tests go the other way: they write a small archive to a scratch folder,
 * open it with BackupZipReader, run BackupFiles::restore into the library folder, and compare the
 * returned RestoredFiles with what is on disk. A test that touches the library creates its
 * TestEnvironment first and asks for the library path afterwards.
 */
#include "storage/backup_error.h"
#include "storage/backup_files.h"
#include "storage/backup_zip.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/storage_helper.h"

#include <QtTest/QtTest>

namespace {

using TestFiles::writeFile;

// A file that cannot be opened reads as the text "<missing>", so a comparison with expected
// contents fails visibly and a missing file is not mistaken for an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// The title is the same for every book because these tests look only at paths. Leaving out the
// cover gives a Book whose coverPath holds no value.
Book bookWith(const QString &file, const QStringList &images = {},
              std::optional<QString> cover = std::nullopt)
{
    Book book;
    book.title = QStringLiteral("t");
    book.filePath = file;
    book.filePaths = images;
    book.coverPath = cover;
    return book;
}

// The archive is always named in.vbk and WriteOnly empties an existing file, so a second call with
// the same folder replaces the first archive. Be done with a reader of the first one before
// calling again. The QFile closes when the function returns, so the bytes are written out before
// the caller opens the path.
QString archiveOf(const QString &dir, const QList<QPair<QString, QByteArray>> &entries)
{
    BackupZipWriter writer(QDateTime::currentDateTime());
    for (const auto &[name, data] : entries)
        writer.addFile(name, data);
    const QString path = QDir(dir).filePath(QStringLiteral("in.vbk"));
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(writer.finish());
    return path;
}

// Sorting by name makes the result independent of the order in which a restore wrote the files.
// Subfolders are not listed, and neither are hidden files, since the filter does not ask for them.
QStringList libraryListing()
{
    QStringList names = QDir(StorageHelper::getLibraryPath()).entryList(QDir::Files, QDir::Name);
    return names;
}

} // namespace

// QtTest runs each private slot as a test. A slot whose name ends in _data is not a test itself:
// it fills the table, and the slot of the same name without the suffix runs once per row.
class TestBackupFiles : public QObject
{
    Q_OBJECT

private slots:
    void safeBaseName_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("base");
        QTest::newRow("bare") << "a.epub"
                              << "a.epub";
        QTest::newRow("covers") << "covers/c.png"
                                << "c.png";
        QTest::newRow("deep") << "files/x/y/z.png"
                              << "z.png";
        QTest::newRow("absolute") << "/home/u/book.pdf"
                                  << "book.pdf";
        // An empty base means that the path names no file. That covers a trailing slash as well as
        // a last part of "." or "..", which would otherwise point at a folder.
        QTest::newRow("folder only") << "files/"
                                     << "";
        QTest::newRow("dot") << "files/."
                             << "";
        QTest::newRow("dot dot") << "files/.."
                                 << "";
        // Only the last part survives, so the climbing steps before it have no effect on where a
        // file would land.
        QTest::newRow("climbing") << "files/../../etc/passwd"
                                  << "passwd";
        // A leading dot alone does not make a name special; only the exact names "." and ".." are
        // dropped.
        QTest::newRow("hidden file") << "files/.hidden"
                                     << ".hidden";
    }

    void safeBaseName()
    {
        QFETCH(QString, path);
        QFETCH(QString, base);
        QCOMPARE(BackupFiles::safeBaseName(path), base);
    }

    void exportCollectsEachExistingFileOnce()
    {
        // The environment has to exist before the library path is requested, and the files have to
        // be on disk before planExport, which leaves out paths that lead to no file.
        TestEnvironment env;
        const QString library = StorageHelper::getLibraryPath();
        writeFile(library + "/a.epub", "A");
        writeFile(library + "/p1.jpg", "P1");
        writeFile(library + "/p2.jpg", "P2");
        writeFile(env.documentsDir() + "/covers/c.png", "C");
        writeFile(env.path("outside/abs.pdf"), "ABS");

        // The list mixes the cases on purpose: a.epub is used by two books, p1.jpg is at once
        // file, image and cover of one book, and gone.jpg is never written.
        const QList<Book> books {
            bookWith("a.epub", {}, QStringLiteral("covers/c.png")),
            bookWith("p1.jpg", {"p1.jpg", "p2.jpg", "gone.jpg"}, QStringLiteral("p1.jpg")),
            bookWith("a.epub"), // shares the file of the first book
            bookWith(env.path("outside/abs.pdf"), {}, QStringLiteral("")),
        };
        const BackupFiles::ExportPlan plan = BackupFiles::planExport(books);
        QStringList stored, entries;
        for (const auto &file : plan.files) {
            stored << file.storedPath;
            entries << file.entryName;
            QVERIFY(QFileInfo(file.absolutePath).isFile());
        }
        // The order follows the books, and a repeated path keeps its first place: the second book
        // adds p1.jpg once and then p2.jpg, and the third book adds nothing.
        QCOMPARE(stored,
                 (QStringList {"a.epub", "covers/c.png", "p1.jpg", "p2.jpg",
                               env.path("outside/abs.pdf")}));
        QCOMPARE(entries, (QStringList {"a.epub", "c.png", "p1.jpg", "p2.jpg", "abs.pdf"}));
        QVERIFY(plan.renamedPaths.isEmpty());
        // A path that was not exported comes back unchanged, so the document keeps the reference
        // even though the archive has no entry for it.
        QCOMPARE(plan.pathForDocument("gone.jpg"), QStringLiteral("gone.jpg"));
    }

    // Two different files with one base name would share one entry, and after
    // a restore two books would share one file.
    void exportRenamesCollidingBaseNames()
    {
        TestEnvironment env;
        const QString library = StorageHelper::getLibraryPath();
        writeFile(library + "/cover.png", "restored cover");
        writeFile(env.documentsDir() + "/covers/cover.png", "imported cover");
        writeFile(env.path("elsewhere/cover.png"), "absolute cover");
        writeFile(library + "/cover_2.png", "a file really named cover_2");

        // Neither x.epub nor y.epub exists, so those two books contribute only their covers. The
        // first book comes first so that cover_2.png is already taken when the collisions are
        // resolved.
        const QList<Book> books {
            bookWith("cover_2.png", {}, QStringLiteral("cover.png")),
            bookWith("x.epub", {}, QStringLiteral("covers/cover.png")),
            bookWith("y.epub", {}, env.path("elsewhere/cover.png")),
        };
        const BackupFiles::ExportPlan plan = BackupFiles::planExport(books);
        QStringList entries;
        for (const auto &file : plan.files)
            entries << file.entryName;
        // The library's cover.png keeps its name. For covers/cover.png the suffix _2 is already
        // used by a real file, so it becomes cover_3.png, and the absolute one then finds _2 and
        // _3 taken and becomes cover_4.png.
        QCOMPARE(entries, (QStringList {"cover_2.png", "cover.png", "cover_3.png", "cover_4.png"}));
        QCOMPARE(plan.pathForDocument("cover.png"), QStringLiteral("cover.png"));
        // Renaming changes only the last part of the path; the folder in front of it, relative or
        // absolute, stays as it was.
        QCOMPARE(plan.pathForDocument("covers/cover.png"), QStringLiteral("covers/cover_3.png"));
        QCOMPARE(plan.pathForDocument(env.path("elsewhere/cover.png")),
                 env.path("elsewhere/cover_4.png"));
        // The document's paths still lead a restore to the right entries.
        for (const auto &file : plan.files)
            QCOMPARE(BackupFiles::safeBaseName(plan.pathForDocument(file.storedPath)),
                     file.entryName);
    }

    void restoreWritesOnlyIntoTheLibrary()
    {
        TestEnvironment env;
        QTemporaryDir scratch;
        const QString path = archiveOf(scratch.path(),
                                       {
                                           {"data.json", "{}"},
                                           {"files/book.epub", "BOOK"},
                                           {"files/sub/dir/page.jpg", "PAGE"},
                                           {"files/../../escape.txt", "ESCAPE"},
                                           {"files/..", "DOTDOT"},
                                           {"files/.", "DOT"},
                                           {"files/", "EMPTY"},
                                           {"other/ignored.txt", "IGNORED"},
                                       });
        BackupZipReader reader(path);
        const QString library = StorageHelper::getLibraryPath();
        // No key is passed, so the entries are taken as plain bytes. The last argument is the size
        // cap, here 1 MiB, well above these entries.
        BackupFiles::RestoredFiles files
            = BackupFiles::restore(reader, library, std::nullopt, 1 << 20);
        // Three of the eight entries arrive. data.json and other/ignored.txt are not under files/,
        // and "files/..", "files/." and "files/" have no base name. The others are flattened:
        // files/sub/dir/page.jpg becomes page.jpg, and the climbing entry lands inside the library
        // as escape.txt.
        QCOMPARE(libraryListing(), (QStringList {"book.epub", "escape.txt", "page.jpg"}));
        QCOMPARE(readFile(library + "/page.jpg"), QByteArray("PAGE"));
        QCOMPARE(files.writtenPaths().size(), 3);
        // The listing above covers the library only, so the places that the climbing path might
        // have reached are checked separately.
        QVERIFY(!QFile::exists(env.path("escape.txt")));
        QVERIFY(!QFile::exists(QFileInfo(env.documentsDir()).absolutePath() + "/escape.txt"));
        QCOMPARE(files.libraryName("book.epub"), QStringLiteral("book.epub"));
    }

    void restoreNeverReplacesExistingFiles()
    {
        TestEnvironment env;
        QTemporaryDir scratch;
        const QString library = StorageHelper::getLibraryPath();
        writeFile(library + "/same.epub", "SAME");
        writeFile(library + "/taken.jpg", "ANOTHER BOOK'S PAGE");
        // The four entries cover the possible meetings: a file with the same contents, a file with
        // other contents, and two entries that share one base name in different folders.
        const QString path = archiveOf(scratch.path(),
                                       {
                                           {"files/same.epub", "SAME"},
                                           {"files/taken.jpg", "RESTORED PAGE"},
                                           {"files/twice.txt", "first"},
                                           {"files/again/twice.txt", "second"},
                                       });
        BackupZipReader reader(path);
        BackupFiles::RestoredFiles files
            = BackupFiles::restore(reader, library, std::nullopt, 1 << 20);
        QCOMPARE(readFile(library + "/taken.jpg"), QByteArray("ANOTHER BOOK'S PAGE"));
        // Identical contents need no second copy. The existing file is used under its own name and
        // is not counted as written.
        QCOMPARE(files.libraryName("same.epub"), QStringLiteral("same.epub"));
        const QString renamed = files.libraryName("taken.jpg");
        // The restored page steps aside with the suffix _1, and libraryName maps the archive's
        // name to the new one. A caller must use that answer, since taken.jpg still belongs to
        // another book.
        QCOMPARE(renamed, QStringLiteral("taken_1.jpg"));
        QCOMPARE(readFile(library + "/" + renamed), QByteArray("RESTORED PAGE"));
        // Within one archive the later entry of a name wins, as it always has.
        QCOMPARE(readFile(library + "/twice.txt"), QByteArray("second"));
        // twice.txt is listed once although two entries went into it, and same.epub is absent
        // because the restore did not create it.
        QCOMPARE(files.writtenPaths(),
                 (QStringList {library + "/taken_1.jpg", library + "/twice.txt"}));

        // Undoing a restore deletes just the written paths, so the two files that were there
        // before survive.
        files.removeWritten();
        QCOMPARE(libraryListing(), (QStringList {"same.epub", "taken.jpg"}));
    }

    // Entries larger than one slice are compared with a file already there
    // and written in pieces; only identical contents are taken as the same.
    void restoreComparesLargeFilesWhole_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << false;
        QTest::newRow("encrypted") << true;
    }

    void restoreComparesLargeFilesWhole()
    {
        QFETCH(bool, encrypted);
        TestEnvironment env;
        QTemporaryDir scratch;
        const QString library = StorageHelper::getLibraryPath();
        QByteArray bytes;
        // The text grows past 3 MiB by at least one byte, so its size is not a round number of
        // mebibytes. Writing the growing size into it keeps the contents from repeating.
        while (bytes.size() < (3 << 20) + 1)
            bytes += QByteArray::number(bytes.size() * 31) + ' ';
        QByteArray lastDiffers = bytes;
        // The text ends in a space, so this changes exactly one byte, the last. A comparison that
        // stops early would take near.epub for the same file.
        lastDiffers[lastDiffers.size() - 1] = '!';
        writeFile(library + "/same.epub", bytes);
        writeFile(library + "/near.epub", lastDiffers);
        // One byte shorter but otherwise equal, so a comparison that runs only to the end of the
        // shorter file would accept it.
        writeFile(library + "/short.epub", bytes.chopped(1));
        const std::optional<BackupCrypto::Key> key = encrypted
            ? std::optional<BackupCrypto::Key>(BackupCrypto::deriveKey("pw"))
            : std::nullopt;
        const QByteArray stored = key ? BackupCrypto::encryptBytes(bytes, *key) : bytes;
        const QString path = archiveOf(scratch.path(),
                                       {{"files/same.epub", stored},
                                        {"files/near.epub", stored},
                                        {"files/short.epub", stored},
                                        {"files/new.epub", stored}});
        BackupZipReader reader(path);
        BackupFiles::RestoredFiles files = BackupFiles::restore(reader, library, key, 1 << 30);
        QCOMPARE(files.libraryName("same.epub"), QStringLiteral("same.epub"));
        QCOMPARE(files.libraryName("near.epub"), QStringLiteral("near_1.epub"));
        QCOMPARE(files.libraryName("short.epub"), QStringLiteral("short_1.epub"));
        QCOMPARE(files.libraryName("new.epub"), QStringLiteral("new.epub"));
        for (const QString name : {"same.epub", "near_1.epub", "short_1.epub", "new.epub"})
            QVERIFY2(readFile(library + "/" + name) == bytes, qPrintable(name));
        QCOMPARE(readFile(library + "/near.epub"), lastDiffers);
        // near_1.epub, short_1.epub and new.epub were written; same.epub matched and was left
        // alone. In the encrypted run this shows that the decrypted contents are compared, not the
        // stored bytes.
        QCOMPARE(files.writtenPaths().size(), 3);
    }

    void failedRestoreRemovesWhatItWrote()
    {
        TestEnvironment env;
        QTemporaryDir scratch;
        const BackupCrypto::Key key = BackupCrypto::deriveKey("pw");
        const QString library = StorageHelper::getLibraryPath();
        writeFile(library + "/kept.epub", "KEPT");
        // The second entry fails for certain: three bytes encrypt to 32 under another key, and the
        // extra byte makes 33, which is not a whole number of blocks. The wrong key alone could
        // slip through by chance.
        const QString path
            = archiveOf(scratch.path(),
                        {
                            {"files/one.epub", BackupCrypto::encryptBytes("ONE", key)},
                            {"files/two.epub",
                             BackupCrypto::encryptBytes("TWO", BackupCrypto::deriveKey("other"))
                                 + QByteArray(1, 'x')},
                        });
        BackupZipReader reader(path);
        try {
            BackupFiles::restore(reader, library, key, 1 << 20);
            QFAIL("a damaged entry must fail the restore");
        } catch (const BackupError &error) {
            QCOMPARE(error.message(), BackupError::kInvalidPassword);
        }
        // one.epub is intact and comes first in the archive, yet it must not remain after the
        // failure, while the file from before the restore must.
        QCOMPARE(libraryListing(), QStringList {"kept.epub"});

        // An entry over the size cap fails the same way.
        const QString big = archiveOf(scratch.path(),
                                      {
                                          {"files/ok.txt", "fine"},
                                          {"files/bomb.bin", QByteArray(100000, '\0')},
                                      });
        BackupZipReader bomb(big);
        // With a cap of 1000 bytes, ok.txt fits with its four bytes and bomb.bin does not with
        // 100000, although it compresses to very little.
        QVERIFY_THROWS_EXCEPTION(BackupError,
                                 BackupFiles::restore(bomb, library, std::nullopt, 1000));
        QCOMPARE(libraryListing(), QStringList {"kept.epub"});
    }
};

// The tests need no windows, so this main starts a plain core application. The moc file is
// included below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestBackupFiles)
#include "tst_backup_files.moc"
