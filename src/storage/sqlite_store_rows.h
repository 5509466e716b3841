#pragma once

// Row mapping shared by the store's source files: the column lists of each
// table and the record <-> row conversions. Internal to SqliteStore.

#include "models/book.h"
#include "models/chat_message_record.h"
#include "models/note.h"
#include "models/scan_records.h"
#include "models/tag.h"
#include "storage/sqlite_query.h"

#include <QSqlDatabase>
#include <QStringList>
#include <QVariantList>

namespace SqliteRows {

extern const QStringList bookColumns;
extern const QStringList noteColumns;
extern const QStringList tagColumns;
extern const QStringList chatColumns;
extern const QStringList folderColumns;
extern const QStringList scanColumns;

// "id, col1, col2, ..." for a SELECT.
QString selectList(const QStringList &columns);

// Inserts a new row (id below 1) or replaces the row with that id (ON
// CONFLICT on the key only: a clash on a unique index still fails). Returns
// the row's id.
qint64 upsert(QSqlDatabase &db, const QString &table, const QStringList &columns,
              const QVariantList &values, qint64 id);

QVariantList bookValues(const Book &book);
Book readBook(const SqlQuery &q); // columns as selectList(bookColumns)
QVariantList noteValues(const Note &note);
Note readNote(const SqlQuery &q, int offset = 0);
QVariantList tagValues(const Tag &tag);
Tag readTag(const SqlQuery &q, int offset = 0);
QVariantList chatValues(const ChatMessageRecord &record);
ChatMessageRecord readChat(const SqlQuery &q);
QVariantList folderValues(const ScanWatchFolder &folder);
ScanWatchFolder readFolder(const SqlQuery &q);
QVariantList scanValues(const ScanImportRecord &record);
ScanImportRecord readScan(const SqlQuery &q);

} // namespace SqliteRows
