/*
 * Creates the tables and indexes of the database and brings an older file up to the current
 * schema. migrate() reads the version number kept in the file, refuses one above currentVersion,
 * and runs the steps the file has not had yet. Each step goes through runStep(), which executes an
 * array of statements and records the new number. A file already at version 1 does not run
 * version1 again, so a change to the tables needs a further step and not an edit of that array.
 * AUTOINCREMENT keeps the id of a deleted row from being given to a new one. The ON DELETE CASCADE
 * links work only while foreign keys are switched on for the connection.
 */
#include "storage/sqlite_schema.h"

#include "utils/app_error.h"

#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>

namespace SqliteSchema {

namespace {

// The six collections keep the field names of their records. Times are
// microseconds since the epoch; lists of texts are JSON array text; the
// to-many "tags" links live in link tables.
const char *const version1[] = {
    R"(CREATE TABLE Book (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        title TEXT NOT NULL DEFAULT '',
        author TEXT NOT NULL DEFAULT '',
        format TEXT NOT NULL DEFAULT 'txt',
        filePath TEXT NOT NULL DEFAULT '',
        filePaths TEXT NOT NULL DEFAULT '[]',
        coverPath TEXT,
        progress REAL NOT NULL DEFAULT 0,
        epubCfi TEXT,
        currentPage INTEGER NOT NULL DEFAULT 0,
        totalPages INTEGER NOT NULL DEFAULT 0,
        lastReadAt INTEGER NOT NULL DEFAULT 0,
        createdAt INTEGER NOT NULL DEFAULT 0,
        importSourceType TEXT NOT NULL DEFAULT 'manual',
        sourceFingerprint TEXT,
        sourceOriginalPath TEXT,
        importedAt INTEGER))",
    "CREATE INDEX Book_title ON Book(title)",

    R"(CREATE TABLE Note (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        bookId INTEGER NOT NULL DEFAULT 0,
        bookTitle TEXT NOT NULL DEFAULT '',
        title TEXT NOT NULL DEFAULT '',
        documentType TEXT NOT NULL DEFAULT 'note',
        templateId TEXT NOT NULL DEFAULT '',
        metadataJson TEXT NOT NULL DEFAULT '{}',
        sectionTreeJson TEXT NOT NULL DEFAULT '[]',
        bodyJson TEXT NOT NULL DEFAULT '',
        plainText TEXT NOT NULL DEFAULT '',
        summary TEXT NOT NULL DEFAULT '',
        sourceProgress REAL,
        sourceCfi TEXT,
        sourceType TEXT NOT NULL DEFAULT 'free',
        createdAt INTEGER NOT NULL DEFAULT 0,
        updatedAt INTEGER NOT NULL DEFAULT 0))",
    "CREATE INDEX Note_bookId ON Note(bookId)",
    "CREATE INDEX Note_createdAt ON Note(createdAt)",

    R"(CREATE TABLE Tag (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        name TEXT NOT NULL,
        category TEXT NOT NULL DEFAULT '未分组',
        colorCode INTEGER NOT NULL DEFAULT 4288585374,
        createdAt INTEGER NOT NULL DEFAULT 0))",
    // Text comparisons are binary, so names that differ in case are two tags.
    "CREATE UNIQUE INDEX Tag_name ON Tag(name)",
    "CREATE INDEX Tag_category ON Tag(category)",

    R"(CREATE TABLE ScanWatchFolder (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        displayName TEXT NOT NULL DEFAULT '',
        platformUri TEXT NOT NULL DEFAULT '',
        isEnabled INTEGER NOT NULL DEFAULT 1,
        lastScannedAt INTEGER,
        createdAt INTEGER NOT NULL DEFAULT 0))",

    R"(CREATE TABLE ScanImportRecord (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        sourceFingerprint TEXT NOT NULL,
        sourceFileName TEXT NOT NULL DEFAULT '',
        sourceExt TEXT NOT NULL DEFAULT '',
        bookId INTEGER,
        importStatus TEXT NOT NULL DEFAULT 'success',
        failReason TEXT,
        lastSeenAt INTEGER NOT NULL DEFAULT 0,
        createdAt INTEGER NOT NULL DEFAULT 0))",
    "CREATE UNIQUE INDEX ScanImportRecord_sourceFingerprint ON ScanImportRecord(sourceFingerprint)",

    R"(CREATE TABLE ChatMessageRecord (
        id INTEGER PRIMARY KEY AUTOINCREMENT,
        createdAt INTEGER NOT NULL DEFAULT 0,
        role TEXT NOT NULL DEFAULT '',
        content TEXT NOT NULL DEFAULT '',
        messageType TEXT NOT NULL DEFAULT '',
        reasoningContent TEXT NOT NULL DEFAULT '',
        llmRequestId TEXT,
        modelName TEXT,
        promptTokens INTEGER,
        completionTokens INTEGER,
        totalTokens INTEGER,
        finishReason TEXT,
        llmSource TEXT,
        backendSessionId INTEGER))",
    "CREATE INDEX ChatMessageRecord_createdAt ON ChatMessageRecord(createdAt)",

    R"(CREATE TABLE Book_tags (
        bookId INTEGER NOT NULL REFERENCES Book(id) ON DELETE CASCADE,
        tagId INTEGER NOT NULL REFERENCES Tag(id) ON DELETE CASCADE,
        PRIMARY KEY (bookId, tagId)) WITHOUT ROWID)",
    "CREATE INDEX Book_tags_tagId ON Book_tags(tagId)",
    R"(CREATE TABLE Note_tags (
        noteId INTEGER NOT NULL REFERENCES Note(id) ON DELETE CASCADE,
        tagId INTEGER NOT NULL REFERENCES Tag(id) ON DELETE CASCADE,
        PRIMARY KEY (noteId, tagId)) WITHOUT ROWID)",
    "CREATE INDEX Note_tags_tagId ON Note_tags(tagId)",
};

// Failures surface as exceptions so that runStep() can leave its loop and roll back. The query is
// local, so its statement is finished before the next one starts.
void exec(QSqlDatabase &db, const QString &sql)
{
    QSqlQuery query(db);
    if (!query.exec(sql))
        throw DatabaseError(
            QStringLiteral("Cannot upgrade the database: %1").arg(query.lastError().text()));
}

// SQLite answers 0 for a file that never had a version set, so a new database counts as version 0.
int userVersion(QSqlDatabase &db)
{
    QSqlQuery query(db);
    if (!query.exec(QStringLiteral("PRAGMA user_version")) || !query.next())
        throw DatabaseError(
            QStringLiteral("Cannot read the database version: %1").arg(query.lastError().text()));
    return query.value(0).toInt();
}

// The array is taken by reference, so N is deduced and the loop covers each statement without a
// separate count.
template<size_t N> void runStep(QSqlDatabase &db, const char *const (&statements)[N], int toVersion)
{
    // Stands before the try block: if BEGIN fails, no transaction exists that could be rolled
    // back.
    exec(db, QStringLiteral("BEGIN IMMEDIATE"));
    try {
        for (const char *statement : statements)
            exec(db, QString::fromUtf8(statement));
        // PRAGMA takes no bound parameters; the number is ours.
        exec(db, QStringLiteral("PRAGMA user_version = %1").arg(toVersion));
        // The version number lives in the database file and is covered by the transaction, so
        // tables and number take effect together or not at all.
        exec(db, QStringLiteral("COMMIT"));
    } catch (...) {
        // Run without the throwing exec(), so that a failing ROLLBACK cannot take the place of the
        // error being passed on.
        QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
        throw;
    }
}

} // namespace

void migrate(QSqlDatabase &db)
{
    const int version = userVersion(db);
    if (version > currentVersion)
        throw DatabaseError(QStringLiteral("The database was written by a newer version of the "
                                           "program (schema %1, this program knows %2)")
                                .arg(version)
                                .arg(currentVersion));
    // A new file has version 0 and gets version1, ending at 1; a file at 1 passes through
    // untouched. The version is read once and not updated between steps, so steps must stand in
    // ascending order: a file at 0 has to take them all in one call.
    if (version < 1)
        runStep(db, version1, 1);
    // Later versions add a step here: if (version < 2) runStep(db, version2, 2);
}

} // namespace SqliteSchema
