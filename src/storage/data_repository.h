#pragma once

#include "models/book.h"
#include "models/chat_message_record.h"
#include "models/image_ocr_page.h"
#include "models/note.h"
#include "models/pemmo_user_memory.h"
#include "models/reading_annotation.h"
#include "models/scan_records.h"
#include "models/tag.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// The one gateway to stored data: books, notes, tags, chat records, watched
// folders and scan records in the database; annotations, recognition pages
// and the learner memory in JSON files. Records handed out are detached
// copies; a change reaches storage only through a save or update.
//
// Every operation is asynchronous and fails by throwing an AppError
// (DatabaseError, JsonStoreError, StorageError) out of the co_await. A record
// passed by non-const reference gets its id (and what the save changes on
// it) written back, so it must outlive the co_await.
class DataRepository
{
public:
    virtual ~DataRepository() = default;

    // Completes when the database is open; fails with the opening error,
    // which every later database operation repeats.
    virtual QCoro::Task<void> init() = 0;
    // Removes legacy built-in tags and seeds the seven colour tags once.
    virtual QCoro::Task<void> initBuiltInTags() = 0;

    // ---- Books
    virtual QCoro::Task<QList<Book>> getAllBooks() = 0;
    virtual QCoro::Task<std::optional<Book>> getBookById(qint64 id) = 0;
    virtual QCoro::Task<std::optional<Book>> getBookByFingerprint(QString fingerprint) = 0;
    virtual QCoro::Task<void> saveBook(Book &book) = 0;
    virtual QCoro::Task<void> deleteBook(qint64 id) = 0;
    virtual QCoro::Task<void> clearAllBooks() = 0;
    virtual QCoro::Task<void> updateBookTags(Book book, TagList tags) = 0;

    // ---- Notes
    virtual QCoro::Task<QList<Note>> getAllNotes() = 0;
    // Every note as getAllNotes orders it, with its book, times, kind and
    // tags but no body or texts: what a list of book groups needs, read
    // without the bodies' cost.
    virtual QCoro::Task<QList<Note>> getNoteHeads() = 0;
    virtual QCoro::Task<void> saveNote(Note &note) = 0;
    virtual QCoro::Task<void> deleteNote(qint64 id) = 0;
    virtual QCoro::Task<void> clearAllNotes() = 0;
    virtual QCoro::Task<void> updateNoteTags(Note note, TagList tags) = 0;

    // ---- Tags
    virtual QCoro::Task<TagList> getAllTags() = 0;
    virtual QCoro::Task<Tag> getOrCreateTag(QString name,
                                            std::optional<QString> category = std::nullopt)
        = 0;

    // ---- Chat history
    virtual QCoro::Task<QList<ChatMessageRecord>> loadChatHistory(int limit) = 0;
    virtual QCoro::Task<void> saveChatMessages(QList<ChatMessageRecord> records) = 0;
    virtual QCoro::Task<void> clearChatHistory() = 0;

    // ---- Watched folders and scan records
    virtual QCoro::Task<QList<ScanWatchFolder>> getAllScanFolders() = 0;
    virtual QCoro::Task<QList<ScanWatchFolder>> getEnabledScanFolders() = 0;
    virtual QCoro::Task<void> saveScanFolder(ScanWatchFolder &folder) = 0;
    virtual QCoro::Task<void> deleteScanFolder(qint64 id) = 0;
    virtual QCoro::Task<void> updateScanFolderLastScanned(qint64 folderId, Timestamp time) = 0;
    virtual QCoro::Task<std::optional<ScanImportRecord>>
    getScanRecordByFingerprint(QString fingerprint) = 0;
    virtual QCoro::Task<void> saveScanImportRecord(ScanImportRecord &record) = 0;

    // ---- Reading annotations (JSON file)
    virtual QCoro::Task<QList<ReadingAnnotation>> getAnnotationsByBook(qint64 bookId) = 0;
    virtual QCoro::Task<void> saveReadingAnnotation(ReadingAnnotation &annotation) = 0;
    virtual QCoro::Task<void> deleteReadingAnnotation(qint64 id) = 0;

    // ---- Image recognition pages (JSON file)
    virtual QCoro::Task<std::optional<ImageOcrPage>> getImageOcrPage(qint64 bookId,
                                                                     qint64 pageIndex)
        = 0;
    virtual QCoro::Task<QList<ImageOcrPage>> getImageOcrPagesByBook(qint64 bookId) = 0;
    virtual QCoro::Task<void> saveImageOcrPage(ImageOcrPage &page) = 0;
    virtual QCoro::Task<void> saveImageOcrPages(QList<ImageOcrPage> &pages) = 0;
    virtual QCoro::Task<void> deleteImageOcrPagesByBook(qint64 bookId) = 0;

    // ---- Learner memory (JSON file)
    virtual QCoro::Task<std::optional<PemmoUserMemory>> getPemmoUserMemory() = 0;
    virtual QCoro::Task<void> savePemmoUserMemory(PemmoUserMemory memory) = 0;
    virtual QCoro::Task<void> clearPemmoUserMemory() = 0;

    // ---- Full-data backup (repositories/full_backup.h)
    // Writes the backup archive into the sync folder under HOME (the
    // temporary folder when that cannot be had), readable by its owner
    // only, and returns its path; a password, even an empty one, encrypts it.
    virtual QCoro::Task<QString> exportData(std::optional<QString> password) = 0;
    // Restores a backup archive, all or nothing. A failure whose text
    // contains "BACKUP_LOCKED" needs a password, "INVALID_PASSWORD" a
    // different one.
    virtual QCoro::Task<void> importData(QString filePath, std::optional<QString> password) = 0;
};
