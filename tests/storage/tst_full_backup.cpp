/*
 * Takes a full backup through its round trip: export from one install, restore into an empty or a
 * filled one, and restores that must fail without changing the database, the JSON stores or the
 * library folder. Install bundles the stores of one documents folder; populate() fills them and
 * returns the records as saved, which the tests compare with what comes back. Archives come from
 * exportArchive(), from writeZip(), or in the 4 GiB test from ZIP records written byte by byte,
 * and go in through importArchive(). The failure tests read the error text through failureOf() and
 * compare snapshot() before and after.
 */
#include "storage/backup_crypto.h"
#include "storage/backup_error.h"
#include "storage/backup_zip.h"
#include "storage/full_backup.h"
#include "storage/json_file_stores.h"
#include "storage/sqlite_store.h"
#include "support/failure_of.h"
#include "support/test_env.h"
#include "support/test_files.h"
#include "utils/storage_helper.h"

#include <QtEndian>

#include <zlib.h>
#include <QtTest/QtTest>

namespace {

// Holds spaces and non-ASCII characters, so the encrypted cases work only if export and import
// turn the password into the same bytes.
const QString kPassword = QStringLiteral("correct horse 电池");

using TestFiles::writeFile;

// A file that cannot be opened reads as "<missing>" rather than as empty bytes, so comparisons and
// snapshots tell an absent file from an empty one.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

// One "install": a documents folder with its database and JSON stores.
struct Install
{
    // Declared first so that it is built before the stores that open files in its folder, and
    // destroyed after them.
    TestEnvironment env;
    SqliteStore store;
    // Held by pointer because it is created in the constructor body, from the documents folder
    // that env supplies.
    std::unique_ptr<JsonFileStores> json;
    QString library;

    Install()
    {
        store.open(env.documentsDir());
        json = std::make_unique<JsonFileStores>(env.documentsDir());
        // getLibraryPath() takes no install as argument, so it is asked once env exists and the
        // answer is kept for building paths in the tests.
        library = StorageHelper::getLibraryPath();
    }

    // With std::nullopt the archive is plain; with a password it also carries a check.bin entry.
    // Returns the path of the archive.
    QString exportArchive(const std::optional<QString> &password, const QString &tempDir)
    {
        return FullBackup::exportData(store, *json, password, tempDir);
    }

    // Always restores into this install's own stores and library folder. Failure is reported by an
    // exception, which the failure tests catch through failureOf(); the limits matter only to the
    // test that lowers them.
    void importArchive(const QString &path, const std::optional<QString> &password,
                       const BackupArchive::Limits &limits = {})
    {
        FullBackup::importData(store, *json, path, password, library, limits);
    }

    // Everything a restore may touch, for "nothing changed" checks.
    QString snapshot()
    {
        // The result is one text, so two snapshots compare with a single QCOMPARE and a mismatch
        // shows the lines. Each record adds its id and main fields, not every field, while scan
        // records and tag links are only counted.
        QStringList lines;
        for (const Book &b : store.getAllBooks()) {
            QStringList tags;
            for (const Tag &t : b.tags)
                tags << t.name;
            // The texts go in through one arg() call with several arguments, which replaces all
            // places in a single pass; chained calls would treat a "%2" inside a title as another
            // place to fill.
            lines << QStringLiteral("book %1 %2 %3 %4 %5")
                         .arg(b.id)
                         .arg(b.title, b.filePath, b.coverPath.value_or("-"), tags.join(','));
        }
        for (const Note &n : store.getAllNotes())
            lines << QStringLiteral("note %1 %2 %3").arg(n.id).arg(n.bookId).arg(n.bodyJson);
        for (const Tag &t : store.getAllTags())
            lines << QStringLiteral("tag %1 %2 %3").arg(t.id).arg(t.name, t.category);
        for (const ScanWatchFolder &f : store.getAllScanFolders())
            lines << QStringLiteral("folder %1 %2").arg(f.id).arg(f.platformUri);
        lines << QStringLiteral("scan records %1")
                     .arg(store.count(QStringLiteral("ScanImportRecord")));
        lines << QStringLiteral("links %1 %2")
                     .arg(store.count(QStringLiteral("Book_tags")))
                     .arg(store.count(QStringLiteral("Note_tags")));
        // Both JSON stores go in as raw file text. Since an absent file reads as "<missing>", a
        // failed restore that merely creates one of them is noticed too.
        lines << "annotations " + QString::fromUtf8(readFile(json->annotationStorageFile()));
        lines << "memory " + QString::fromUtf8(readFile(json->userMemoryStorageFile()));
        const QDir dir(library);
        // Hidden files are listed as well, so a leftover dot file in the library counts as a
        // change, and sorting by name keeps the order fixed. Each file is represented by 40 hex
        // digits, its first 20 bytes, so contents that should be told apart have to differ there:
        // "CHANGED p1.jpg" and a run of 'a' differ at byte 0.
        for (const QString &name : dir.entryList(QDir::Files | QDir::Hidden, QDir::Name))
            lines << QStringLiteral("file %1 %2")
                         .arg(name,
                              QString::fromLatin1(readFile(dir.filePath(name)).toHex().left(40)));
        return lines.join('\n');
    }
};

// Stores the tag in a transaction of its own and returns it with the id that putTag() gave, so
// that it can be linked to books and notes. The fixed time has a sub-second part, which
// roundTrip() expects back exactly.
Tag makeTag(SqliteStore &store, const QString &name, const QString &category, qint64 color)
{
    Tag tag;
    tag.name = name;
    tag.category = category;
    tag.colorCode = color;
    tag.createdAt = Timestamp::fromLocal(2025, 4, 5, 6, 7, 8, 9010);
    SqliteStore::WriteTransaction tx(store);
    tag.id = store.putTag(tag);
    tx.commit();
    return tag;
}

// A shelf with every kind of record the backup carries.
struct Shelf
{
    // Each member is kept as it was after saving, ids included, so that the tests can compare
    // restored records against it and replace just the fields that a restore changes.
    Tag red, reading;
    Book epub, gallery, missingFile, absolute, collidingCover;
    Note imageNote, plainNote;
    ReadingAnnotation annotation1, annotation2;
    ScanWatchFolder folder;
    ScanImportRecord scan;
    PemmoUserMemory memory;
};

// The order of the steps matters. Notes, annotations, the scan record and the memory take their
// book ids from s.epub and s.gallery, so the books are saved first; the order of the books also
// sets the order of the file entries that roundTrip() expects in the archive.
Shelf populate(Install &install, const QString &outsideDir)
{
    Shelf s;
    SqliteStore &store = install.store;
    s.red = makeTag(store, "red", "colors", 0xFFF44336);
    s.reading = makeTag(store, "读书", "自定义", 0xFF112233);

    writeFile(install.library + "/1700_三体.epub", "EPUB BYTES");
    writeFile(install.env.documentsDir() + "/covers/cover.png", "COVER FROM COVERS");
    s.epub.title = "三体";
    s.epub.author = "刘慈欣";
    s.epub.format = "epub";
    s.epub.filePath = "1700_三体.epub";
    // This cover lies in covers/ under the documents folder, not in the library. The restore
    // brings it back as plain "cover.png" in the library folder.
    s.epub.coverPath = "covers/cover.png";
    s.epub.progress = 0.42;
    s.epub.epubCfi = "epubcfi(/6/4[c2]!/4/2:10)";
    s.epub.currentPage = 0;
    s.epub.lastReadAt = Timestamp::fromLocal(2025, 6, 1, 8, 0, 0, 123456);
    s.epub.createdAt = Timestamp::fromLocal(2025, 5, 1, 8, 0, 0, 1);
    s.epub.importSourceType = "auto_scan";
    s.epub.sourceFingerprint = "fp-epub";
    s.epub.sourceOriginalPath = "/home/u/Books/三体.epub";
    s.epub.importedAt = Timestamp::fromLocal(2025, 5, 1, 8, 0, 1);
    store.saveBook(s.epub);
    store.updateBookTags(s.epub, {s.red, s.reading});

    // At 5000 bytes this is the only book or cover file above the 1000 byte limit of the "zip
    // bomb" case; the others are a few dozen bytes at most.
    writeFile(install.library + "/p1.jpg", QByteArray(5000, 'a'));
    writeFile(install.library + "/p2.jpg", QByteArray(16, 'b'));
    s.gallery.title = "Scans";
    s.gallery.author = "me";
    s.gallery.format = "gallery";
    // p1.jpg is named three times, as the file, as the first page and as the cover, yet the
    // archive must hold it once.
    s.gallery.filePath = "p1.jpg";
    s.gallery.filePaths = {"p1.jpg", "p2.jpg"};
    s.gallery.coverPath = "p1.jpg";
    s.gallery.currentPage = 2;
    s.gallery.totalPages = 2;
    s.gallery.lastReadAt = Timestamp::fromLocal(2025, 6, 2);
    store.saveBook(s.gallery);
    store.updateBookTags(s.gallery, {s.reading});

    // No file is written for this book. Export has to leave the file out without failing, and the
    // record still has to come back with its path.
    s.missingFile.title = "Gone";
    s.missingFile.author = "x";
    s.missingFile.format = "pdf";
    s.missingFile.filePath = "deleted.pdf";
    s.missingFile.lastReadAt = Timestamp::now();
    store.saveBook(s.missingFile);

    writeFile(outsideDir + "/outside.pdf", "PDF OUTSIDE");
    s.absolute.title = "Outside";
    s.absolute.author = "y";
    s.absolute.format = "pdf";
    // An absolute path outside the library: the export must pull the file into the archive, and
    // the restored book must point to a bare name in the library instead.
    s.absolute.filePath = outsideDir + "/outside.pdf";
    s.absolute.lastReadAt = Timestamp::now();
    store.saveBook(s.absolute);

    // A restored book's cover is a bare name in the library folder; this one
    // shares its base name with the first book's cover.
    writeFile(install.library + "/cover.png", "COVER FROM LIBRARY");
    writeFile(install.library + "/other.txt", "TEXT");
    s.collidingCover.title = "Colliding";
    s.collidingCover.author = "z";
    s.collidingCover.filePath = "other.txt";
    s.collidingCover.coverPath = "cover.png";
    s.collidingCover.lastReadAt = Timestamp::now();
    store.saveBook(s.collidingCover);

    s.imageNote.bookId = s.epub.id;
    s.imageNote.bookTitle = s.epub.title;
    // The image block puts raw bytes into the note body, so the round trip also covers binary data
    // carried inside a note.
    s.imageNote.setBlocks({NoteBlock::makeImage("JPEG"), NoteBlock::makeText("a passage"),
                           NoteBlock::makeComment("why it matters")});
    s.imageNote.title = "My title";
    s.imageNote.sourceProgress = 0.3;
    s.imageNote.sourceCfi = "epubcfi(/6/2[c1]!/4:1)";
    s.imageNote.sourceType = "reader_selection";
    s.imageNote.templateId = "tpl";
    s.imageNote.metadataJson = "{\"k\":1}";
    s.imageNote.sectionTreeJson = "[1]";
    s.imageNote.createdAt = Timestamp::fromLocal(2025, 7, 1, 9, 30, 0, 500);
    store.saveNote(s.imageNote);
    store.updateNoteTags(s.imageNote, {s.reading, s.red});

    // -1 marks a note without a book. A restore maps book ids to new ones, and this value has to
    // pass through unmapped.
    s.plainNote.bookId = -1;
    s.plainNote.bookTitle = "无书";
    s.plainNote.setBlocks({NoteBlock::makeText("free note")});
    store.saveNote(s.plainNote);

    s.annotation1.bookId = s.epub.id;
    s.annotation1.bookTitle = s.epub.title;
    s.annotation1.annotationType = "highlight";
    s.annotation1.textQuote = "quote";
    s.annotation1.sourceCfiRange = "a|b";
    s.annotation1.colorValue = 0xFF00FF00;
    install.json->saveReadingAnnotation(s.annotation1);
    // Tied to a different book than the first annotation, so a restore that put all annotations on
    // one book would be caught.
    s.annotation2.bookId = s.gallery.id;
    s.annotation2.comment = "note";
    install.json->saveReadingAnnotation(s.annotation2);

    s.folder.displayName = "Books";
    s.folder.platformUri = "/home/u/Books";
    s.folder.lastScannedAt = Timestamp::fromLocal(2025, 8, 1);
    store.saveScanFolder(s.folder);

    // The same fingerprint as on s.epub. Scan records are looked up by it, and restoring over an
    // existing one replaces that record instead of adding a second.
    s.scan.sourceFingerprint = "fp-epub";
    s.scan.sourceFileName = "三体.epub";
    s.scan.sourceExt = "epub";
    s.scan.bookId = s.epub.id;
    store.saveScanImportRecord(s.scan);

    s.memory.learningFocusSummary = "sci-fi";
    s.memory.activeBookIds = {s.epub.id};
    s.memory.recentTopicKeywords = {"physics"};
    s.memory.confidence = 0.5;
    install.json->savePemmoUserMemory(s.memory);
    return s;
}

// Returns the first match, or nullptr if there is none. The pointer leads into the given list, so
// the list must outlive it and stay unmodified; callers keep it in a const local.
const Book *bookTitled(const QList<Book> &books, const QString &title)
{
    for (const Book &book : books)
        if (book.title == title)
            return &book;
    return nullptr;
}

// Sorted, so that comparisons do not depend on the order in which the store returns tags: {读书,
// red} and {red, 读书} both give "red", "读书".
QStringList tagNames(const TagList &tags)
{
    QStringList names;
    for (const Tag &tag : tags)
        names << tag.name;
    names.sort();
    return names;
}

// Writes the entries in the given order and exactly as given, without encrypting anything. An
// entry for an encrypted archive must therefore be passed in already encrypted. Returns the path,
// for use as the archive.
QString writeZip(const QString &path, const QList<QPair<QString, QByteArray>> &entries)
{
    BackupZipWriter writer(QDateTime::currentDateTime());
    for (const auto &[name, data] : entries)
        writer.addFile(name, data);
    writeFile(path, writer.finish());
    return path;
}

} // namespace

// Each test builds its own Install, so no records carry over from one test or data row to the
// next; only the scratch folder is shared.
class TestFullBackup : public QObject
{
    Q_OBJECT

private:
    // Export temp folders and hand-made archives go here rather than inside an Install, because an
    // archive is still read after the install it came from is gone.
    QTemporaryDir m_scratch;

private slots:
    void initTestCase()
    {
        // Has to come first: filePath() of a temporary folder that could not be created is empty,
        // and HOME would be set to that. A failure here also keeps the test functions from
        // running.
        QVERIFY(m_scratch.isValid());
        // The sync copy goes under HOME; keep it out of the real one.
        qputenv("HOME", m_scratch.filePath("home").toUtf8());
    }

    // Both rows run the same checks, so encryption may add the check.bin entry but must not alter
    // anything that is restored.
    void roundTrip_data()
    {
        QTest::addColumn<bool>("encrypted");
        QTest::newRow("plain") << false;
        QTest::newRow("with password") << true;
    }

    void roundTrip()
    {
        QFETCH(bool, encrypted);
        const std::optional<QString> password = encrypted ? std::optional(kPassword) : std::nullopt;
        QTemporaryDir outside;
        QString archive;
        Shelf shelf;
        QHash<QString, QByteArray> filesBefore;
        {
            // The source install ends with this block, before the target is made. What later
            // checks need from it, the archive path, the saved records and the file bytes, is
            // therefore copied to variables outside.
            Install source;
            shelf = populate(source, outside.path());
            archive = source.exportArchive(password, m_scratch.filePath("tmp"));
            QVERIFY(QFileInfo(archive).fileName().startsWith("Brindova-备份-"));
            filesBefore.insert("1700_三体.epub", readFile(source.library + "/1700_三体.epub"));
            filesBefore.insert("p1.jpg", readFile(source.library + "/p1.jpg"));
            filesBefore.insert("p2.jpg", readFile(source.library + "/p2.jpg"));

            BackupZipReader zip(archive);
            QStringList names;
            for (const auto &entry : zip.entries())
                names << entry.name;
            // Entries follow the books as saved, each book's file or pages before its cover.
            // p1.jpg appears once, deleted.pdf not at all, and the second cover.png becomes
            // cover_2.png because the first book's cover already holds the name. With a password
            // check.bin comes right after data.json, while the names of the file entries stay the
            // same.
            QStringList expected {"data.json"};
            if (encrypted)
                expected << "check.bin";
            expected << "files/1700_三体.epub"
                     << "files/cover.png"
                     << "files/p1.jpg"
                     << "files/p2.jpg"
                     << "files/outside.pdf"
                     << "files/other.txt"
                     << "files/cover_2.png";
            QCOMPARE(names, expected);
        }

        Install target;
        // Taken just before the import: a restored book's lastReadAt is the time of the restore,
        // so it must lie between this moment and the check below.
        const Timestamp before = Timestamp::now();
        target.importArchive(archive, password);

        // Files: all in the library folder under base names, the two covers
        // apart.
        const QList<Book> books = target.store.getAllBooks();
        QCOMPARE(books.size(), 5);
        const Book *epub = bookTitled(books, "三体");
        QVERIFY(epub);
        QCOMPARE(epub->filePath, QStringLiteral("1700_三体.epub"));
        QCOMPARE(epub->coverPath, std::optional<QString>("cover.png"));
        QCOMPARE(readFile(StorageHelper::getAbsolutePath(epub->filePath)),
                 filesBefore["1700_三体.epub"]);
        QCOMPARE(readFile(StorageHelper::getAbsolutePath(*epub->coverPath)),
                 QByteArray("COVER FROM COVERS"));
        const Book *colliding = bookTitled(books, "Colliding");
        QCOMPARE(colliding->coverPath, std::optional<QString>("cover_2.png"));
        QCOMPARE(readFile(StorageHelper::getAbsolutePath(*colliding->coverPath)),
                 QByteArray("COVER FROM LIBRARY"));
        const Book *outsideBook = bookTitled(books, "Outside");
        QCOMPARE(outsideBook->filePath, QStringLiteral("outside.pdf"));
        QCOMPARE(readFile(StorageHelper::getAbsolutePath(outsideBook->filePath)),
                 QByteArray("PDF OUTSIDE"));
        const Book *gallery = bookTitled(books, "Scans");
        QCOMPARE(gallery->filePaths, (QStringList {"p1.jpg", "p2.jpg"}));
        QCOMPARE(readFile(target.library + "/p1.jpg"), filesBefore["p1.jpg"]);
        QCOMPARE(readFile(target.library + "/p2.jpg"), filesBefore["p2.jpg"]);
        const Book *gone = bookTitled(books, "Gone");
        // The record keeps its path although no file came with it, and the restore must not create
        // an empty file in its place.
        QCOMPARE(gone->filePath, QStringLiteral("deleted.pdf"));
        QVERIFY(!QFile::exists(target.library + "/deleted.pdf"));

        // Every field of a book.
        Book expected = shelf.epub;
        // Starts from the exported book and replaces only what a restore may change: the id, the
        // cover path, the tags, which are compared by name below, and lastReadAt. The whole-object
        // comparison then covers all the rest.
        expected.id = epub->id;
        expected.coverPath = "cover.png";
        expected.tags = epub->tags;
        expected.lastReadAt = epub->lastReadAt;
        QCOMPARE(*epub, expected);
        QVERIFY(epub->lastReadAt >= before && epub->lastReadAt <= Timestamp::now());
        QCOMPARE(tagNames(epub->tags), (QStringList {"red", "读书"}));
        QCOMPARE(tagNames(gallery->tags), QStringList {"读书"});
        QCOMPARE(gallery->currentPage, 2);
        QCOMPARE(gallery->format, QStringLiteral("gallery"));

        // Tags came over with category, colour and time.
        const TagList tags = target.store.getAllTags();
        QCOMPARE(tags.size(), 2);
        for (const Tag &tag : tags) {
            const Tag &original = tag.name == "red" ? shelf.red : shelf.reading;
            QCOMPARE(tag.category, original.category);
            QCOMPARE(tag.colorCode, original.colorCode);
            QCOMPARE(tag.createdAt, original.createdAt);
        }

        // Notes: book ids follow the books, -1 stays.
        const QList<Note> notes = target.store.getAllNotes();
        QCOMPARE(notes.size(), 2);
        // The order of getAllNotes() is not relied on. The note without a book is the one with id
        // -1 for its book, so the other one must be the image note.
        const Note &imageNote = notes[0].bookId == -1 ? notes[1] : notes[0];
        const Note &plainNote = notes[0].bookId == -1 ? notes[0] : notes[1];
        QCOMPARE(imageNote.bookId, epub->id);
        QCOMPARE(plainNote.bookId, -1);
        Note expectedNote = shelf.imageNote;
        expectedNote.id = imageNote.id;
        expectedNote.bookId = epub->id;
        expectedNote.tags = imageNote.tags;
        // The time of the last update is taken from the restored note and so left out of the
        // comparison, while createdAt must match the exported value.
        expectedNote.updatedAt = imageNote.updatedAt;
        QCOMPARE(imageNote, expectedNote);
        QCOMPARE(imageNote.imageData(), std::optional<QByteArray>("JPEG"));
        QCOMPARE(tagNames(imageNote.tags), (QStringList {"red", "读书"}));
        QCOMPARE(plainNote.bookTitle, QStringLiteral("无书"));
        QCOMPARE(plainNote.content(), std::optional<QString>("free note"));

        // Annotations keep their ids, follow their books.
        const QList<ReadingAnnotation> annotations = target.json->readAllAnnotations();
        QCOMPARE(annotations.size(), 2);
        // The target had no annotations, so the ids are free and come over unchanged; only the
        // book id is replaced. List order counts here: first saved, first returned.
        ReadingAnnotation expectedAnnotation = shelf.annotation1;
        expectedAnnotation.bookId = epub->id;
        QCOMPARE(annotations[0], expectedAnnotation);
        QCOMPARE(annotations[1].bookId, gallery->id);
        QCOMPARE(annotations[1].id, shelf.annotation2.id);

        const QList<ScanWatchFolder> folders = target.store.getAllScanFolders();
        QCOMPARE(folders.size(), 1);
        ScanWatchFolder expectedFolder = shelf.folder;
        expectedFolder.id = folders[0].id;
        QCOMPARE(folders[0], expectedFolder);

        const std::optional<ScanImportRecord> scan
            = target.store.getScanRecordByFingerprint("fp-epub");
        QVERIFY(scan);
        ScanImportRecord expectedScan = shelf.scan;
        expectedScan.id = scan->id;
        // The link must lead to the book's id in the target store, not to the id it had in the
        // source.
        expectedScan.bookId = epub->id;
        QCOMPARE(*scan, expectedScan);

        // Compared as a whole with the memory that was saved on the source, list of active book
        // ids included.
        QCOMPARE(target.json->getPemmoUserMemory(), std::optional<PemmoUserMemory>(shelf.memory));
    }

    void emptyStoreRoundTrip()
    {
        QString archive;
        {
            Install source;
            archive = source.exportArchive(std::nullopt, m_scratch.filePath("tmp"));
            BackupZipReader zip(archive);
            // Only data.json: with no books there are no file entries, and without a password no
            // check.bin.
            QCOMPARE(zip.entries().size(), 1);
        }
        Install target;
        // Stored first so that there is something to clear; on a fresh install the last check
        // would hold whatever the restore did.
        PemmoUserMemory memory;
        target.json->savePemmoUserMemory(memory);
        target.importArchive(archive, std::nullopt);
        QVERIFY(target.store.getAllBooks().isEmpty());
        // A backup without learner memory clears the stored one.
        QVERIFY(!target.json->getPemmoUserMemory());
    }

    // A backup entry past 4 GiB (export writes it with ZIP64 sizes) comes
    // back. The archive is made here so the test stays small: its book is
    // 4 GiB and 1 MiB of zeros, stored as one 1 MiB DEFLATE block repeated
    // (a full flush makes each block stand alone), a few megabytes in all;
    // the restore writes the zeros back as holes. The whole export and
    // restore of such a file, byte for byte, runs in backup_settings_bench.
    void restoresEntriesPast4GiB()
    {
        constexpr qint64 kBlock = 1 << 20;
        // 4097 blocks of 1 MiB make 4296015872 bytes, one full block above 4 GiB and so too large
        // for a 32-bit size field, whose top value is 4294967295.
        constexpr qint64 kBlocks = 4097;
        constexpr qint64 kSize = kBlock * kBlocks;
        const QByteArray zeros(kBlock, '\0');
        z_stream zs {};
        // The negative window size gives raw DEFLATE data without zlib's header and trailer, which
        // is the form a ZIP entry holds.
        QVERIFY(deflateInit2(&zs, 9, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) == Z_OK);
        // Runs one input through the shared stream and returns just the bytes it produced. All
        // output must fit in a single deflate() call, so the buffer is deflateBound() plus 64
        // spare bytes for what a flush adds, and is then cut by the part left unused.
        auto deflated = [&](const QByteArray &input, int flush) {
            QByteArray out(int(deflateBound(&zs, uLong(input.size()))) + 64, Qt::Uninitialized);
            zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(input.constData()));
            zs.avail_in = uInt(input.size());
            zs.next_out = reinterpret_cast<Bytef *>(out.data());
            zs.avail_out = uInt(out.size());
            deflate(&zs, flush);
            out.truncate(out.size() - qsizetype(zs.avail_out));
            return out;
        };
        const QByteArray block = deflated(zeros, Z_FULL_FLUSH);
        // The second block of zeros has to give the same bytes as the first. Only then may the
        // block be repeated without compressing 4 GiB.
        QCOMPARE(deflated(zeros, Z_FULL_FLUSH), block);
        // Closes the stream with a final empty block; without it a reader would run out of input
        // before reaching the end of the DEFLATE data.
        const QByteArray end = deflated(QByteArray(), Z_FINISH);
        deflateEnd(&zs);
        const QByteArray data = block.repeated(kBlocks) + end;
        const uLong blockCrc = crc32(0, reinterpret_cast<const Bytef *>(zeros.constData()),
                                     uInt(zeros.size()));
        // crc32_combine() works out the checksum of two joined pieces from their checksums and the
        // length of the second, without reading the data. The first block is already counted, so
        // 4096 steps remain.
        uLong crc = blockCrc;
        for (qint64 i = 1; i < kBlocks; ++i)
            crc = crc32_combine(crc, blockCrc, z_off_t(kBlock));

        // Appends the lowest bytes of a value, lowest first, as ZIP fields require: le(zip,
        // 0x0800, 2) appends 00 and then 08.
        auto le = [](QByteArray &out, quint64 value, int bytes) {
            for (int i = 0; i < bytes; ++i)
                out.append(char((value >> (8 * i)) & 0xFF));
        };
        // Holds just tags, notes and one book, so the restore also has to accept a document with
        // no annotations, scan folders or memory. The path big.epub pairs with the entry
        // files/big.epub.
        const QByteArray document = QByteArrayLiteral(
            "{\"tags\":[],\"notes\":[],\"books\":[{\"title\":\"Big\",\"author\":\"A\","
            "\"format\":\"epub\",\"filePath\":\"big.epub\",\"filePaths\":[],\"progress\":0,"
            "\"currentPage\":0,\"totalPages\":0,\"createdAt\":\"2026-01-02T03:04:05.000\","
            "\"tagIds\":[]}]}");
        struct Entry
        {
            QByteArray name;
            quint16 method;
            QByteArray data;
            // The size before compression; the stored size is that of data. For the uncompressed
            // data.json the two are equal.
            quint64 size;
            quint32 crc;
            bool zip64;
            // Filled in when the local header is written and read again for the central directory
            // record.
            quint64 offset = 0;
        };
        QList<Entry> entries {
            {"data.json", 0, document, quint64(document.size()),
             quint32(crc32(0, reinterpret_cast<const Bytef *>(document.constData()),
                           uInt(document.size()))),
             false},
            {"files/big.epub", 8, data, quint64(kSize), quint32(crc), true}};
        QByteArray zip;
        // Writes either the local header or the central directory record of an entry. They share
        // most fields in the same order, and the central one adds the parts under "if (central)".
        auto header = [&](Entry &e, bool central) {
            le(zip, central ? 0x02014b50 : 0x04034b50, 4);
            if (central)
                le(zip, (3 << 8) | 45, 2);
            le(zip, e.zip64 ? 45 : 20, 2);
            le(zip, 0x0800, 2);
            le(zip, e.method, 2);
            le(zip, 0, 4); // time and date
            le(zip, e.crc, 4);
            // For the ZIP64 entry both 32-bit size fields hold 0xFFFFFFFF, which sends the reader
            // to the extra field for the real values.
            le(zip, e.zip64 ? 0xFFFFFFFF : quint64(e.data.size()), 4);
            le(zip, e.zip64 ? 0xFFFFFFFF : e.size, 4);
            le(zip, quint64(e.name.size()), 2);
            // 20 is the length of the extra field written after the name: 2 bytes of id, 2 of
            // length and two 8-byte sizes.
            le(zip, e.zip64 ? 20 : 0, 2);
            if (central) {
                le(zip, 0, 2); // comment
                le(zip, 0, 2); // disk
                le(zip, 0, 2); // internal attributes
                le(zip, 0, 4); // external attributes
                le(zip, e.offset, 4);
            }
            zip += e.name;
            // ZIP64 fixes the order as original size, then compressed size. The entry's offset
            // needs no place here, since it fits the 32-bit field in a file this small.
            if (e.zip64) {
                le(zip, 1, 2);
                le(zip, 16, 2);
                le(zip, e.size, 8);
                le(zip, quint64(e.data.size()), 8);
            }
        };
        // Taken by reference, so that the offset set here is still there when the second loop
        // writes the central records. It must be read before the header is appended.
        for (Entry &e : entries) {
            e.offset = quint64(zip.size());
            header(e, false);
            zip += e.data;
        }
        const quint64 directory = quint64(zip.size());
        for (Entry &e : entries)
            header(e, true);
        le(zip, 0x06054b50, 4);
        le(zip, 0, 4);
        le(zip, quint64(entries.size()), 2);
        le(zip, quint64(entries.size()), 2);
        // The directory's length is what was appended since it began, less the 12 bytes of this
        // end record already written: 4 of signature, 4 of disk numbers and two 2-byte entry
        // counts.
        le(zip, quint64(zip.size()) - directory - 12, 4);
        le(zip, directory, 4);
        le(zip, 0, 2);
        const QString archive = m_scratch.filePath("past-4-gib.vbk");
        writeFile(archive, zip);
        QVERIFY(zip.size() < (16 << 20));
        // Shows that the reader takes the size from the ZIP64 field, before any disk space is
        // used.
        QCOMPARE(BackupZipReader(archive).find("files/big.epub")->declaredSize, quint64(kSize));

        Install target;
        // The restore writes the whole 4 GiB file. Where the disk has no room
        // for it the restore refuses before writing, which is not what this
        // test is about.
        QStorageInfo disk(target.library);
        // The file plus 256 MiB to spare, about 4.25 GiB. If the free space cannot be determined
        // the test goes ahead.
        if (disk.isValid() && disk.bytesAvailable() < kSize + (256LL << 20))
            QSKIP(qPrintable(QStringLiteral("needs 4.25 GiB free where the library is, %1 are free")
                                 .arg(QLocale::c().formattedDataSize(disk.bytesAvailable()))));
        target.importArchive(archive, std::nullopt);
        const QList<Book> books = target.store.getAllBooks();
        QCOMPARE(books.size(), 1);
        QFile restored(target.library + "/" + books[0].filePath);
        QVERIFY(restored.open(QIODevice::ReadOnly));
        QCOMPARE(restored.size(), kSize);
        // Three samples of 1 MiB instead of the whole file: the start, a stretch with half its
        // bytes on each side of the 4 GiB mark, and the last block, which begins exactly at 4 GiB.
        // A file cut short or wrapped at 32 bits would fail the size check or the reads.
        for (const qint64 at : {qint64(0), (4LL << 30) - kBlock / 2, kSize - kBlock}) {
            QVERIFY(restored.seek(at));
            QCOMPARE(restored.read(kBlock), zeros);
        }
    }

    // Restoring onto a shelf that already has data keeps that data.
    void restoreIntoAPopulatedShelf()
    {
        QTemporaryDir outside;
        Install install;
        const Shelf shelf = populate(install, outside.path());
        // Made before the export, so it is in the archive as well as in the store and must not
        // appear twice afterwards.
        Tag blue = makeTag(install.store, "blue", "colors", 0xFF2196F3);
        const QString archive = install.exportArchive(std::nullopt, m_scratch.filePath("tmp"));

        // Changed since the backup: the stored tag's colour, a new annotation.
        Tag reading = shelf.reading;
        // Keeps its id, so putTag() updates the stored tag. The archive still has the old colour,
        // which makes visible whose value wins.
        reading.colorCode = 0xFF000000;
        {
            SqliteStore::WriteTransaction tx(install.store);
            install.store.putTag(reading);
            tx.commit();
        }
        ReadingAnnotation later;
        later.bookId = shelf.gallery.id;
        later.textQuote = "later";
        install.json->saveReadingAnnotation(later);
        // p2.jpg now differs from the archived page, while p1.jpg is left alone, so one gallery
        // covers both a shared and a renamed file.
        writeFile(install.library + "/p2.jpg", "PAGE CHANGED SINCE");

        install.importArchive(archive, std::nullopt);

        // Every book twice now, no tag twice, the stored tag unchanged.
        QCOMPARE(install.store.getAllBooks().size(), 10);
        QCOMPARE(install.store.getAllNotes().size(), 4);
        QCOMPARE(install.store.getAllTags().size(), 3);
        for (const Tag &tag : install.store.getAllTags())
            if (tag.name == "读书")
                QCOMPARE(tag.colorCode, 0xFF000000);
        // Same bytes are shared; a changed file is not overwritten.
        QCOMPARE(readFile(install.library + "/p2.jpg"), QByteArray("PAGE CHANGED SINCE"));
        // The archived page gets the next free name. This suffix comes from the restore and starts
        // at _1, unlike the _2 that the export gives to a second cover.
        QCOMPARE(readFile(install.library + "/p2_1.jpg"), QByteArray(16, 'b'));
        QStringList galleries;
        for (const Book &book : install.store.getAllBooks())
            if (book.title == "Scans")
                galleries << book.filePaths.join('+');
        galleries.sort();
        // The old gallery still points to p2.jpg, and the restored one has its page list changed
        // to the new name while sharing p1.jpg. Sorting puts '.' before '_', hence this order.
        QCOMPARE(galleries, (QStringList {"p1.jpg+p2.jpg", "p1.jpg+p2_1.jpg"}));

        // Annotations merged: the three stored, then the two restored with new
        // ids (theirs are taken) on the new books.
        const QList<ReadingAnnotation> annotations = install.json->readAllAnnotations();
        QCOMPARE(annotations.size(), 5);
        QCOMPARE(annotations[2].textQuote, std::optional<QString>("later"));
        // A set drops duplicates, so five ids in it mean that no restored annotation took over a
        // stored one's id.
        QSet<qint64> ids;
        for (const ReadingAnnotation &a : annotations)
            ids.insert(a.id);
        QCOMPARE(ids.size(), 5);
        QVERIFY(annotations[3].bookId != shelf.epub.id);
        QCOMPARE(annotations[3].textQuote, std::optional<QString>("quote"));

        // The scan record was replaced through its fingerprint.
        QCOMPARE(install.store.count("ScanImportRecord"), 1);
        QVERIFY(install.store.getScanRecordByFingerprint("fp-epub")->bookId != shelf.epub.id);
        // Unlike tags and scan records, watch folders are not merged: the stored one and the
        // restored one both remain.
        QCOMPARE(install.store.getAllScanFolders().size(), 2);
        Q_UNUSED(blue);
    }

    void failuresChangeNothing_data()
    {
        // kind selects how the archive or the call is spoiled in the test; expected is the
        // beginning of the error text, so details such as the full entry name stay open.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("expected");
        QTest::newRow("locked") << "locked" << BackupError::kLocked;
        QTest::newRow("wrong password") << "wrong" << BackupError::kInvalidPassword;
        QTest::newRow("password for a plain archive")
            << "plainWithPassword" << BackupError::kInvalidPassword;
        QTest::newRow("no data.json") << "noData" << BackupError::kDataJsonMissing;
        QTest::newRow("truncated archive") << "truncated"
                                           << "Cannot open backup archive";
        QTest::newRow("damaged last file entry") << "damagedFile"
                                                 << "Invalid backup: \"files/";
        QTest::newRow("bad value in the last note") << "badNote"
                                                    << "Invalid backup: notes[1].createdAt";
        // populate() stores two tags, so the one added by the test is tags[2]. In the same way the
        // second of the two notes is notes[1].
        QTest::newRow("new tag without category") << "tagWithoutCategory"
                                                  << "Invalid backup: tags[2].category";
        QTest::newRow("unreadable annotations file") << "brokenAnnotations"
                                                     << "";
        QTest::newRow("zip bomb") << "bomb"
                                  << "Invalid backup: the entry \"files/";
        QTest::newRow("file entry that does not decrypt")
            << "undecryptable" << BackupError::kInvalidPassword;
    }

    void failuresChangeNothing()
    {
        QFETCH(QString, kind);
        QFETCH(QString, expected);
        QTemporaryDir outside;
        Install install;
        // The same install is exported and restored into, so a failed restore meets real records
        // and files that it could damage.
        populate(install, outside.path());
        const QString tmp = m_scratch.filePath("tmp-" + kind);
        // Only these kinds need an encrypted archive; the others spoil a plain one, or in
        // "plainWithPassword" give a password where none belongs.
        const bool encrypted = kind == "locked" || kind == "wrong" || kind == "undecryptable";
        QString archive
            = install.exportArchive(encrypted ? std::optional(kPassword) : std::nullopt, tmp);
        QVERIFY(archive.size());
        // Make the restore meet files of its own names with other bytes, so
        // that it writes (and must take back) several files.
        for (const QString name : {"1700_三体.epub", "p1.jpg", "cover.png"})
            writeFile(install.library + "/" + name, "CHANGED " + name.toUtf8());
        std::optional<QString> password;
        BackupArchive::Limits limits;

        QByteArray bytes = readFile(archive);
        if (kind == "wrong") {
            password = "wrong";
        } else if (kind == "plainWithPassword") {
            password = kPassword;
        } else if (kind == "noData") {
            archive = writeZip(tmp + "/nodata.vbk", {{"files/x.epub", "x"}});
        } else if (kind == "truncated") {
            archive = tmp + "/truncated.vbk";
            // A ZIP keeps its directory at the end, so losing the last third leaves nothing to
            // open the archive by.
            writeFile(archive, bytes.first(bytes.size() * 2 / 3));
        } else if (kind == "damagedFile") {
            // Flip bytes in the data of the last entry: its CRC no longer
            // matches once the earlier entries are written.
            const qsizetype central = bytes.lastIndexOf(QByteArray("PK\x01\x02", 4));
            // The last central record belongs to the last entry. At byte 42 it holds the offset of
            // the local header, which has the name length at byte 26 and 30 fixed bytes before the
            // name. For files/cover_2.png, 17 characters long, the data starts at offset + 47,
            // given a local header without an extra field.
            const quint32 offset = qFromLittleEndian<quint32>(bytes.constData() + central + 42);
            const quint16 nameLength = qFromLittleEndian<quint16>(bytes.constData() + offset + 26);
            const qsizetype data = offset + 30 + nameLength;
            // XOR with a nonzero value changes each of the six bytes, whatever they were.
            for (qsizetype i = data; i < data + 6; ++i)
                bytes[i] = static_cast<char>(bytes[i] ^ 0x55);
            archive = tmp + "/damaged.vbk";
            writeFile(archive, bytes);
        } else if (kind == "badNote" || kind == "tagWithoutCategory") {
            BackupZipReader zip(archive);
            JsonObject doc
                = JsonValue::parse(zip.read(*zip.find("data.json"), 1 << 20))->toObject();
            if (kind == "badNote") {
                JsonArray notes = doc.value(u"notes").toArray();
                JsonObject last = notes.back().toObject();
                last.insert("createdAt", "not a time");
                notes.back() = last;
                doc.insert("notes", notes);
            } else {
                JsonArray tags = doc.value(u"tags").toArray();
                // The name matches no stored tag, so the restore would have to create it, and the
                // category needed for that is absent.
                tags.push_back(JsonObject {{"id", 99}, {"name", "brand new"}});
                doc.insert("tags", tags);
            }
            // data.json goes first and the other entries follow unchanged in their old order, so
            // the edited value is the only thing wrong with the new archive.
            QList<QPair<QString, QByteArray>> entries {{"data.json", JsonValue(doc).toJsonBytes()}};
            for (const auto &entry : zip.entries())
                if (entry.name != "data.json")
                    entries.append({entry.name, zip.read(entry, 1 << 20)});
            archive = writeZip(tmp + "/edited.vbk", entries);
        } else if (kind == "brokenAnnotations") {
            // Here the archive is good and the install's own file is broken. It is spoiled before
            // the snapshot, so the broken text itself must survive the failed restore.
            writeFile(install.json->annotationStorageFile(), "[{not json");
        } else if (kind == "bomb") {
            // p1.jpg with its 5000 bytes goes over this, while the two files before it in the
            // archive stay under.
            limits.maxFileSize = 1000;
        } else if (kind == "locked") {
            password = std::nullopt;
        } else if (kind == "undecryptable") {
            // The right password, but the last file entry was encrypted with
            // another one. About one such entry in 256 still ends in valid
            // padding under the right key (the format has no MAC), so take
            // one that does not.
            BackupZipReader zip(archive);
            QList<QPair<QString, QByteArray>> entries;
            for (const auto &entry : zip.entries())
                entries.append({entry.name, zip.read(entry, 1 << 20)});
            const BackupCrypto::Key right = BackupCrypto::deriveKey(kPassword);
            // decryptBytes() gives a false result on bad padding, so the loop repeats only while
            // the entry still decrypts under the right key. check.bin is copied as it was, so the
            // password itself is accepted and the failure has to come from the last file.
            do {
                entries.back().second
                    = BackupCrypto::encryptBytes("x", BackupCrypto::deriveKey("other"));
            } while (BackupCrypto::decryptBytes(entries.back().second, right));
            archive = writeZip(tmp + "/mixed.vbk", entries);
            password = kPassword;
        }

        // Taken after all the spoiling above, so that the comparison sees only what the import
        // does.
        const QString before = install.snapshot();
        const QString failure
            = failureOf([&] { install.importArchive(archive, password, limits); });
        QVERIFY2(failure != "<no failure>", qPrintable(kind));
        QVERIFY2(failure.startsWith(expected), qPrintable(failure));
        QCOMPARE(install.snapshot(), before);

        // And the same archive still restores once the cause is gone.
        if (kind == "brokenAnnotations") {
            // With the broken file gone, the five stored books and five restored ones make 10; any
            // book left behind by the failed attempt would raise the count.
            QFile::remove(install.json->annotationStorageFile());
            install.importArchive(archive, password, limits);
            QCOMPARE(install.store.getAllBooks().size(), 10);
        }
    }
};

// Runs without a GUI application, so no display is needed. The moc output is included below
// because the Q_OBJECT class is declared in a source file, not in a header.
QTEST_GUILESS_MAIN(TestFullBackup)
#include "tst_full_backup.moc"
