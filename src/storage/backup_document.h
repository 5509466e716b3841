#pragma once

#include "models/book.h"
#include "models/note.h"
#include "models/pemmo_user_memory.h"
#include "models/reading_annotation.h"
#include "models/scan_records.h"
#include "models/tag.h"
#include "storage/backup_document_scanner.h"
#include "storage/backup_files.h"
#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QHash>
#include <QList>
#include <QSet>

#include <functional>
#include <optional>

// Everything a full-data backup carries, as read from the repository.
struct BackupContents
{
    QList<Tag> tags;
    QList<Book> books; // with their tag links loaded
    QList<Note> notes; // with their tag links loaded
    QList<ReadingAnnotation> readingAnnotations;
    QList<ScanWatchFolder> scanWatchFolders;
    QList<ScanImportRecord> scanImportRecords;
    std::optional<PemmoUserMemory> pemmoUserMemory;
};

// The data document ("data.json", version 3) of the backup archive: built for
// an export, and read and checked as a whole before a restore changes
// anything.
namespace BackupDocument {

inline constexpr int kVersion = 3;

// The document as compact UTF-8 JSON text, handed to sink record by record
// so that the whole text never has to exist at once. Keys in the archive
// format's order. Paths go through the plan so that renamed entries are
// found again.
void write(const BackupContents &contents, bool encrypted, const Timestamp &exportedAt,
           const BackupFiles::ExportPlan &files, const std::function<void(QByteArrayView)> &sink);

// The same document as a tree.
JsonObject build(const BackupContents &contents, bool encrypted, const Timestamp &exportedAt,
                 const BackupFiles::ExportPlan &files);

struct TagEntry
{
    qint64 backupId = 0;
    QString name;
    // Read only to create a tag whose name is not stored yet.
    std::optional<QString> category;
    std::optional<qint64> colorCode;
    std::optional<Timestamp> createdAt;
};

struct BookEntry
{
    std::optional<qint64> backupId;
    // Unstored; paths are still as the backup names them.
    Book book;
    QList<qint64> tagIds;
};

struct NoteEntry
{
    qint64 backupBookId = 0;
    Note note; // unstored, derived texts refreshed
    QList<qint64> tagIds;
};

struct ScanRecordEntry
{
    ScanImportRecord record; // bookId still the backup's
};

struct Restore
{
    QList<TagEntry> tags;
    QList<BookEntry> books;
    // Filled only by read(); a restore reads the notes in a second pass.
    QList<NoteEntry> notes;
    qsizetype noteCount = 0;
    QList<ReadingAnnotation> readingAnnotations; // ids and book ids still the backup's
    QList<ScanWatchFolder> scanWatchFolders;
    QList<ScanRecordEntry> scanImportRecords;
    // None deletes the stored learner memory.
    std::optional<PemmoUserMemory> pemmoUserMemory;
};

// Reads and checks every value the restore will use as the document streams
// by (BackupDocumentScanner), so that a bad document fails before anything
// is written. Throws BackupError naming the place. Everything but the notes
// is kept; the notes, which may be many and large, are checked and counted
// and only kept when asked to.
class Reader
{
public:
    Reader(const Timestamp &restoreTime, bool keepNotes = false);

    BackupDocumentScanner::Handlers handlers();
    // Once the document has been read: checks that the required arrays were
    // there and hands over what was read.
    Restore finish();

private:
    Timestamp m_restoreTime;
    bool m_keepNotes;
    QSet<QString> m_arrays;
    Restore m_restore;
};

// The notes of the document, one at a time, for the second pass of a
// restore; the rest of the document is only stepped over.
BackupDocumentScanner::Handlers noteHandlers(const std::function<void(NoteEntry &&)> &note);

// The whole check over a document at hand, notes included.
Restore read(const JsonObject &document, const Timestamp &restoreTime);

// The annotations file after a restore: the stored annotations stay as they
// are; the restored ones follow with their book ids mapped (ids the map does
// not know stay) and keep their own ids unless taken, else get new ones.
QList<ReadingAnnotation> mergeAnnotations(const QList<ReadingAnnotation> &stored,
                                          const QList<ReadingAnnotation> &restored,
                                          const QHash<qint64, qint64> &bookIds);

// The body of a note object written before bodies existed.
QString legacyBodyJson(const std::optional<QString> &content, const std::optional<QString> &comment,
                       const std::optional<QString> &imageData);

} // namespace BackupDocument
