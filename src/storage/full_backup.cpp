/*
 * Carries the whole library between the stores and one archive, in both directions. Export gathers
 * database rows and JSON records into one contents object, which a callback then writes out as the
 * archive's document. Import checks the document in a first pass, places its files, then stores
 * the records inside a write transaction, reading the document again for the notes. Tags and books
 * get ids of this database, so two maps from backup id to stored tag or book id hold the links
 * together. The JSON files lie outside the transaction, so snapshots stand in for a rollback
 * there.
 */
#include "storage/full_backup.h"

#include "storage/backup_document.h"
#include "storage/backup_error.h"
#include "storage/json_file_stores.h"
#include "storage/sqlite_store.h"
#include "storage/sqlite_store_rows.h"
#include "utils/special_file.h"

#include <QFile>
#include <QSaveFile>
#include <QSet>

#include <algorithm>

namespace FullBackup {

namespace {

// Every row of a table as stored, in id order (the database's own order,
// which other installs expect): no progress normalised, no note texts
// refreshed, so that updatedAt and the rest travel unchanged.
template<typename T, typename ReadRow>
QList<T> allRows(SqliteStore &store, const QString &table, const QStringList &columns,
                 ReadRow readRow)
{
    // Table and column names are put into the SQL text itself, because bound values cannot stand
    // for identifiers. The columns and readRow passed in must belong to the same record type.
    SqlQuery q(store.database(),
               QStringLiteral("SELECT %1 FROM %2 ORDER BY id")
                   .arg(SqliteRows::selectList(columns), table));
    q.exec();
    QList<T> rows;
    while (q.next())
        rows.append(readRow(q));
    return rows;
}

// A JSON store file as it was before the restore, to put back when the
// restore fails after writing it.
class FileSnapshot
{
public:
    // Takes the contents at construction, so it must be built before the restore writes the file.
    // A file that exists but cannot be opened stops the restore here, while the JSON files are
    // still untouched.
    explicit FileSnapshot(QString path)
        : m_path(std::move(path))
    {
        QFile file(m_path);
        if (file.exists()) {
            if (!file.open(QIODevice::ReadOnly))
                throw StorageError(
                    QStringLiteral("Cannot read %1: %2").arg(m_path, file.errorString()));
            m_bytes = file.readAll();
        }
    }

    // Best effort: there is nothing better to do with a second failure.
    void restore() const noexcept
    {
        // No bytes means there was no file, so one made by the restore is removed. A file that
        // existed but was empty holds an empty array instead and is written back empty.
        if (!m_bytes) {
            QFile::remove(m_path);
            return;
        }
        // QSaveFile replaces the target only on commit, so a short write here does not leave a
        // half-written file.
        QSaveFile file(m_path);
        if (file.open(QIODevice::WriteOnly) && file.write(*m_bytes) == m_bytes->size())
            file.commit();
    }

private:
    QString m_path;
    std::optional<QByteArray> m_bytes;
};

// Looks the file up by its base name among the restored files, so a book record follows the names
// in the library folder, not the paths of the install that made the backup.
QString libraryPathFor(const QString &stored, const BackupFiles::RestoredFiles &files)
{
    return files.libraryName(BackupFiles::safeBaseName(stored));
}

// Turns backup tag ids into stored tags, in the order of the ids and without the unknown ones.
// Duplicates are judged by stored id, since two backup tags of one name share a stored tag: if 3
// and 5 both map to stored tag 8, the ids 3, 5 give tag 8 once.
TagList linkedTags(const QList<qint64> &ids, const QHash<qint64, Tag> &tagMap)
{
    TagList tags;
    QSet<qint64> seen;
    for (qint64 id : ids) {
        const auto it = tagMap.constFind(id);
        if (it == tagMap.constEnd() || seen.contains(it->id))
            continue;
        seen.insert(it->id);
        tags.append(*it);
    }
    return tags;
}

// Notes go to the store in batches of this many as the second pass reads
// them, so that a restore holds a batch, never all of them.
constexpr qsizetype kNoteBatch = 500;

// Must run inside the caller's write transaction, as an exception leaves earlier rows behind for
// the rollback. The order matters: tags first, because books and notes link to them, then books,
// because they fill bookMap for the notes, the scan records and, after the return, the
// annotations.
void applyRecords(SqliteStore &store, const BackupDocument::Restore &restore,
                  const BackupArchive::Opened &archive, const BackupFiles::RestoredFiles &files,
                  QHash<qint64, qint64> &bookMap)
{
    // Tags are matched by name. A stored tag wins and keeps its own category and colour; the
    // backup's values are used only for a new one.
    QHash<QString, Tag> storedByName;
    for (const Tag &tag : store.getAllTags())
        storedByName.insert(tag.name, tag);

    QHash<qint64, Tag> tagMap;
    for (qsizetype i = 0; i < restore.tags.size(); ++i) {
        const BackupDocument::TagEntry &entry = restore.tags[i];
        auto found = storedByName.constFind(entry.name);
        if (found == storedByName.constEnd()) {
            auto missing = [&](const char *key, const char *what) {
                return BackupError(QStringLiteral("Invalid backup: tags[%1].%2 must be %3")
                                       .arg(i)
                                       .arg(QLatin1String(key), QLatin1String(what)));
            };
            // These three values are required only when the tag has to be created, so the check
            // sits here. The position in the message counts from 0.
            if (!entry.category)
                throw missing("category", "a text");
            if (!entry.colorCode)
                throw missing("colorCode", "an integer");
            if (!entry.createdAt)
                throw missing("createdAt", "an ISO-8601 time");
            Tag tag;
            tag.name = entry.name;
            tag.category = *entry.category;
            tag.colorCode = *entry.colorCode;
            tag.createdAt = *entry.createdAt;
            tag.id = store.putTag(tag);
            // Joins the lookup at once, so that a later entry with the same name reuses this tag.
            found = storedByName.insert(tag.name, tag);
        }
        tagMap.insert(entry.backupId, *found);
    }

    QList<Book> books;
    QList<TagList> bookTags;
    books.reserve(restore.books.size());
    bookTags.reserve(restore.books.size());
    for (const BackupDocument::BookEntry &entry : restore.books) {
        Book book = entry.book;
        book.filePath = libraryPathFor(book.filePath, files);
        for (QString &path : book.filePaths)
            path = libraryPathFor(path, files);
        if (book.coverPath)
            book.coverPath = libraryPathFor(*book.coverPath, files);
        books.append(std::move(book));
        bookTags.append(linkedTags(entry.tagIds, tagMap));
    }
    // Ids are paired with entries by position, so books must keep the order of restore.books. A
    // book without a backup id is stored too, but nothing can refer to it.
    const QList<qint64> bookIds = store.insertBooks(books, bookTags);
    for (qsizetype i = 0; i < restore.books.size(); ++i) {
        if (const std::optional<qint64> backupId = restore.books[i].backupId)
            bookMap.insert(*backupId, bookIds[i]);
    }

    QList<Note> notes;
    QList<TagList> noteTags;
    qsizetype noteCount = 0;
    auto storeNotes = [&] {
        store.insertNotes(notes, noteTags);
        notes.clear();
        noteTags.clear();
    };
    BackupArchive::readDocument(
        archive, BackupDocument::noteHandlers([&](BackupDocument::NoteEntry &&entry) {
            Note note = std::move(entry.note);
            // With 7 mapped to 42, a note of book 7 moves to book 42; an id without a mapping
            // stays as it is.
            note.bookId = bookMap.value(entry.backupBookId, entry.backupBookId);
            notes.append(std::move(note));
            noteTags.append(linkedTags(entry.tagIds, tagMap));
            ++noteCount;
            if (notes.size() >= kNoteBatch)
                storeNotes();
        }));
    // Stores what is left below a full batch: of 1200 notes, two batches of 500 have gone in and
    // 200 remain.
    storeNotes();
    // The first pass checked these very notes; a file that changed between
    // the two passes is not the backup that was checked.
    if (noteCount != restore.noteCount)
        throw BackupError(QStringLiteral("Invalid backup: the archive changed while it was read"));

    for (ScanWatchFolder folder : restore.scanWatchFolders) {
        // The id from the backup may belong to another row here, so it is not carried over.
        folder.id = RecordId::autoIncrement;
        store.putScanFolder(folder);
    }

    for (const BackupDocument::ScanRecordEntry &entry : restore.scanImportRecords) {
        ScanImportRecord record = entry.record;
        if (record.bookId)
            record.bookId = bookMap.value(*record.bookId, *record.bookId);
        // Stored through the fingerprint: a record with the same one is
        // replaced in place.
        const std::optional<ScanImportRecord> existing
            = store.getScanRecordByFingerprint(record.sourceFingerprint);
        record.id = existing ? existing->id : RecordId::autoIncrement;
        store.putScanImportRecord(record);
    }
}

} // namespace

// Loads all records first, then lets BackupArchive::write call back for the document. The callback
// borrows contents and files by reference, so both must live until that call returns.
QString exportData(SqliteStore &store, JsonFileStores &jsonStores,
                   const std::optional<QString> &password, const QString &fallbackDir)
{
    BackupContents contents;
    contents.books = allRows<Book>(store, QStringLiteral("Book"), SqliteRows::bookColumns,
                                   [](const SqlQuery &q) { return SqliteRows::readBook(q); });
    store.loadBookTags(contents.books, std::nullopt);
    contents.notes = allRows<Note>(store, QStringLiteral("Note"), SqliteRows::noteColumns,
                                   [](const SqlQuery &q) { return SqliteRows::readNote(q); });
    store.loadNoteTags(contents.notes);
    contents.readingAnnotations = jsonStores.readAllAnnotations();
    contents.pemmoUserMemory = jsonStores.getPemmoUserMemory();
    contents.tags = store.getAllTags();
    contents.scanWatchFolders = store.getAllScanFolders();
    contents.scanImportRecords = allRows<ScanImportRecord>(
        store, QStringLiteral("ScanImportRecord"), SqliteRows::scanColumns,
        [](const SqlQuery &q) { return SqliteRows::readScan(q); });

    // The archive and the exportedAt value in the document use this one moment, so they cannot
    // disagree.
    const QDateTime now = QDateTime::currentDateTime();
    const BackupFiles::ExportPlan files = BackupFiles::planExport(contents.books);
    const Timestamp exportedAt = Timestamp::fromDateTime(now);
    return BackupArchive::write(
        [&](const BackupArchive::DocumentSink &sink) {
            // The presence of a password counts, not its length, so an empty one is passed on as a
            // password too.
            BackupDocument::write(contents, password.has_value(), exportedAt, files, sink);
        },
        files, password, now, fallbackDir);
}

void importData(SqliteStore &store, JsonFileStores &jsonStores, const QString &archivePath,
                const std::optional<QString> &password, const QString &libraryPath,
                const BackupArchive::Limits &limits)
{
    // A named pipe would hold the store's thread until something writes to it.
    SpecialFile::refuse(archivePath);
    // First pass: every value is checked and all but the notes are kept.
    BackupDocument::Reader reader(Timestamp::now());
    const BackupArchive::Opened archive
        = BackupArchive::open(archivePath, password, limits, reader.handlers());
    const BackupDocument::Restore restore = reader.finish();

    // Comes before the records are stored, because their paths are taken from the names the files
    // got here.
    BackupFiles::RestoredFiles files
        = BackupFiles::restore(*archive.zip, libraryPath, archive.fileKey, limits.maxFileSize);
    try {
        // Declared inside the outer try, so on a failure it is gone before the handler below
        // removes the library files.
        SqliteStore::WriteTransaction transaction(store);
        QHash<qint64, qint64> bookMap;
        applyRecords(store, restore, archive, files, bookMap);

        const QList<ReadingAnnotation> annotations = BackupDocument::mergeAnnotations(
            jsonStores.readAllAnnotations(), restore.readingAnnotations, bookMap);
        // Both snapshots are taken before either file is written, so a failure to read one leaves
        // nothing to put back.
        const FileSnapshot annotationsBefore(jsonStores.annotationStorageFile());
        const FileSnapshot memoryBefore(jsonStores.userMemoryStorageFile());
        try {
            jsonStores.writeAllAnnotations(annotations);
            if (restore.pemmoUserMemory)
                jsonStores.savePemmoUserMemory(*restore.pemmoUserMemory);
            else
                jsonStores.clearPemmoUserMemory();
            // Stays inside the inner try, so that a failed commit puts the JSON files back as
            // well. Committing earlier would leave no way to undo the database when a JSON write
            // fails.
            transaction.commit();
        } catch (...) {
            annotationsBefore.restore();
            memoryBefore.restore();
            throw;
        }
    } catch (...) {
        files.removeWritten();
        throw;
    }
}

} // namespace FullBackup
