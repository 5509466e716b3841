#pragma once

#include "storage/data_repository.h"

#include <QString>
#include <QThreadPool>

#include <memory>

// The one DataRepository: SQLite for the six collections (SqliteStore) and
// the three JSON files (JsonFileStores).
//
// Threads: all storage work runs on one private worker thread that owns the
// database connection; jobs run there one after another in the order they
// were issued, so the JSON files are never written concurrently either. The
// tasks complete on the thread that awaits them (the UI thread).
//
// Opening starts when the repository is created. When it fails, init() and
// every later database operation fail with the same error; the JSON-file
// operations do not need the database and keep working.
class SqliteRepository final : public DataRepository
{
public:
    explicit SqliteRepository(const QString &documentsDir);
    ~SqliteRepository() override;
    SqliteRepository(const SqliteRepository &) = delete;
    SqliteRepository &operator=(const SqliteRepository &) = delete;

    QString databaseFilePath() const;

    QCoro::Task<void> init() override;
    QCoro::Task<void> initBuiltInTags() override;

    QCoro::Task<QList<Book>> getAllBooks() override;
    QCoro::Task<std::optional<Book>> getBookById(qint64 id) override;
    QCoro::Task<std::optional<Book>> getBookByFingerprint(QString fingerprint) override;
    QCoro::Task<void> saveBook(Book &book) override;
    QCoro::Task<void> deleteBook(qint64 id) override;
    QCoro::Task<void> clearAllBooks() override;
    QCoro::Task<void> updateBookTags(Book book, TagList tags) override;

    QCoro::Task<QList<Note>> getAllNotes() override;
    QCoro::Task<QList<Note>> getNoteHeads() override;
    QCoro::Task<void> saveNote(Note &note) override;
    QCoro::Task<void> deleteNote(qint64 id) override;
    QCoro::Task<void> clearAllNotes() override;
    QCoro::Task<void> updateNoteTags(Note note, TagList tags) override;

    QCoro::Task<TagList> getAllTags() override;
    QCoro::Task<Tag> getOrCreateTag(QString name,
                                    std::optional<QString> category = std::nullopt) override;

    QCoro::Task<QList<ChatMessageRecord>> loadChatHistory(int limit) override;
    QCoro::Task<void> saveChatMessages(QList<ChatMessageRecord> records) override;
    QCoro::Task<void> clearChatHistory() override;

    QCoro::Task<QList<ScanWatchFolder>> getAllScanFolders() override;
    QCoro::Task<QList<ScanWatchFolder>> getEnabledScanFolders() override;
    QCoro::Task<void> saveScanFolder(ScanWatchFolder &folder) override;
    QCoro::Task<void> deleteScanFolder(qint64 id) override;
    QCoro::Task<void> updateScanFolderLastScanned(qint64 folderId, Timestamp time) override;
    QCoro::Task<std::optional<ScanImportRecord>>
    getScanRecordByFingerprint(QString fingerprint) override;
    QCoro::Task<void> saveScanImportRecord(ScanImportRecord &record) override;
    // Store by the fingerprint index (replace the record with the same
    // fingerprint, else insert); the backup restore uses it.
    QCoro::Task<void> saveScanImportRecordByFingerprint(ScanImportRecord &record);

    QCoro::Task<QList<ReadingAnnotation>> getAnnotationsByBook(qint64 bookId) override;
    QCoro::Task<void> saveReadingAnnotation(ReadingAnnotation &annotation) override;
    QCoro::Task<void> deleteReadingAnnotation(qint64 id) override;

    QCoro::Task<std::optional<ImageOcrPage>> getImageOcrPage(qint64 bookId,
                                                             qint64 pageIndex) override;
    QCoro::Task<QList<ImageOcrPage>> getImageOcrPagesByBook(qint64 bookId) override;
    QCoro::Task<void> saveImageOcrPage(ImageOcrPage &page) override;
    QCoro::Task<void> saveImageOcrPages(QList<ImageOcrPage> &pages) override;
    QCoro::Task<void> deleteImageOcrPagesByBook(qint64 bookId) override;

    QCoro::Task<std::optional<PemmoUserMemory>> getPemmoUserMemory() override;
    QCoro::Task<void> savePemmoUserMemory(PemmoUserMemory memory) override;
    QCoro::Task<void> clearPemmoUserMemory() override;

    QCoro::Task<QString> exportData(std::optional<QString> password) override;
    QCoro::Task<void> importData(QString filePath, std::optional<QString> password) override;

    struct State;

private:
    QString m_documentsDir;
    std::shared_ptr<State> m_state;
    std::unique_ptr<QThreadPool> m_worker;
};
