#pragma once

#include "models/book.h"
#include "models/chat_message_record.h"
#include "models/note.h"
#include "models/scan_records.h"
#include "models/tag.h"

#include <QList>
#include <QSqlDatabase>
#include <QString>

#include <optional>

// The object database over SQLite, synchronous. One instance owns one
// connection and must be used only on the thread that opened it
// (SqliteRepository keeps it on its own worker thread).
//
// Every write runs in one write transaction (BEGIN IMMEDIATE ... COMMIT) and
// is rolled back whole on any error; a duplicate on a unique index (tag name,
// scan fingerprint) fails and changes nothing. Every value is a bound
// parameter. Failures throw DatabaseError.
class SqliteStore
{
public:
    static inline const QString databaseFileName = QStringLiteral("default.sqlite");
    static constexpr int chatHistoryCap = 200;
    static inline const QString colorsCategory = QStringLiteral("colors");

    SqliteStore() = default;
    ~SqliteStore();
    SqliteStore(const SqliteStore &) = delete;
    SqliteStore &operator=(const SqliteStore &) = delete;

    // Opens (creating when missing) the database file in the folder, in WAL
    // mode with foreign keys on, and brings the schema up to date. Throws.
    void open(const QString &documentsDir);
    bool isOpen() const { return m_db.isValid() && m_db.isOpen(); }
    void close();
    QString filePath() const { return m_filePath; }

    // ---- Books
    QList<Book> getAllBooks(); // newest created first, tags loaded, progress normalised
    std::optional<Book> getBookById(qint64 id); // tags loaded, progress normalised
    std::optional<Book> getBookByFingerprint(const QString &fingerprint); // as stored, no tags
    void saveBook(Book &book); // normalises progress on the record, assigns the id
    void deleteBook(qint64 id); // and the first scan record of that book
    void clearAllBooks();
    void updateBookTags(const Book &book, const TagList &tags);

    // ---- Notes
    QList<Note> getAllNotes(); // newest created first, tags loaded, derived texts refreshed
    QList<Note> getNoteHeads(); // the same order, without bodies and texts
    void saveNote(Note &note); // refreshes derived texts on the record, assigns the id
    void deleteNote(qint64 id);
    void clearAllNotes();
    void updateNoteTags(const Note &note, const TagList &tags);

    // ---- Tags
    TagList getAllTags(); // id order
    Tag getOrCreateTag(const QString &name, const std::optional<QString> &category);
    struct BuiltInTagsResult
    {
        int migrated = 0; // legacy built-in tags removed
        int seeded = 0; // colour tags created
    };
    BuiltInTagsResult initBuiltInTags();

    // ---- Chat history
    QList<ChatMessageRecord> loadChatHistory(int limit); // newest `limit`, oldest first
    // Stores all (ids are assigned to the given list) and trims to the cap.
    void saveChatMessages(QList<ChatMessageRecord> &records);
    void clearChatHistory();

    // ---- Watched folders and scan records
    QList<ScanWatchFolder> getAllScanFolders();
    QList<ScanWatchFolder> getEnabledScanFolders();
    void saveScanFolder(ScanWatchFolder &folder);
    void deleteScanFolder(qint64 id);
    void updateScanFolderLastScanned(qint64 folderId, const Timestamp &time);
    std::optional<ScanImportRecord> getScanRecordByFingerprint(const QString &fingerprint);
    void saveScanImportRecord(ScanImportRecord &record);
    // Store by the fingerprint index: replaces the record with the same
    // fingerprint (taking its id) or inserts. Used by the backup restore.
    void saveScanImportRecordByFingerprint(ScanImportRecord &record);

    // ---- Building blocks for composite writes (the backup restore). The
    // put* functions must run inside a WriteTransaction.
    class WriteTransaction
    {
    public:
        explicit WriteTransaction(SqliteStore &store);
        ~WriteTransaction(); // rolls back unless committed
        void commit();
        WriteTransaction(const WriteTransaction &) = delete;
        WriteTransaction &operator=(const WriteTransaction &) = delete;

    private:
        SqliteStore &m_store;
        bool m_done = false;
    };
    qint64 putBook(const Book &book);
    qint64 putNote(const Note &note);
    qint64 putTag(const Tag &tag);
    qint64 putChatMessage(const ChatMessageRecord &record);
    qint64 putScanFolder(const ScanWatchFolder &folder);
    qint64 putScanImportRecord(const ScanImportRecord &record);
    void putBookTags(qint64 bookId, const TagList &tags);
    void putNoteTags(qint64 noteId, const TagList &tags);
    // Bulk inserts of new records with their tag links, for restoring many
    // at once: one prepared statement per table serves every row. The ids
    // of the records are ignored; returns the new ids in order. tags[i]
    // belongs to records[i] and names stored tags. Inside a WriteTransaction.
    QList<qint64> insertBooks(const QList<Book> &books, const QList<TagList> &tags);
    QList<qint64> insertNotes(const QList<Note> &notes, const QList<TagList> &tags);
    qint64 count(const QString &table);

    // Fill in the tag links of records read by other means (by id).
    void loadBookTags(QList<Book> &books, std::optional<qint64> onlyBookId);
    void loadNoteTags(QList<Note> &notes);
    // Runs a select of the note columns (as readNote) on the connection's own
    // SQLite handle; false when the driver offers none.
    bool readNotesDirectly(const QString &sql, QList<Note> &notes);

    QSqlDatabase &database() { return m_db; }

private:
    void ensureOpen() const;
    void replaceLinks(const QString &linkTable, const QString &ownerColumn,
                      const QString &ownerTable, qint64 ownerId, const TagList &tags);

    QSqlDatabase m_db;
    QString m_connectionName;
    QString m_filePath;
};
