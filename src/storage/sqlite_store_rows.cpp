/*
 * Translates between records and table rows. Each table has a column list, a function giving a
 * record's values and one rebuilding the record from a row, and all three are tied together only
 * by position. selectList puts the id in front, so the column at position i of a list is read at
 * index i + 1. upsert builds its statement from the same list and binds the values in that order.
 */
#include "storage/sqlite_store_rows.h"

#include "utils/json_value.h"

namespace SqliteRows {

// Adding, removing or moving a column means changing bookValues and readBook in step, since
// nothing checks the match. For example, title is at position 0 here and read at index 1,
// importedAt is at position 15 and read at index 16.
const QStringList bookColumns = {
    QStringLiteral("title"),
    QStringLiteral("author"),
    QStringLiteral("format"),
    QStringLiteral("filePath"),
    QStringLiteral("filePaths"),
    QStringLiteral("coverPath"),
    QStringLiteral("progress"),
    QStringLiteral("epubCfi"),
    QStringLiteral("currentPage"),
    QStringLiteral("totalPages"),
    QStringLiteral("lastReadAt"),
    QStringLiteral("createdAt"),
    QStringLiteral("importSourceType"),
    QStringLiteral("sourceFingerprint"),
    QStringLiteral("sourceOriginalPath"),
    QStringLiteral("importedAt"),
};

// The order is shared with noteValues and readNote, and also with any select that is handed to
// readNotesDirectly.
const QStringList noteColumns = {
    QStringLiteral("bookId"),          QStringLiteral("bookTitle"),
    QStringLiteral("title"),           QStringLiteral("documentType"),
    QStringLiteral("templateId"),      QStringLiteral("metadataJson"),
    QStringLiteral("sectionTreeJson"), QStringLiteral("bodyJson"),
    QStringLiteral("plainText"),       QStringLiteral("summary"),
    QStringLiteral("sourceProgress"),  QStringLiteral("sourceCfi"),
    QStringLiteral("sourceType"),      QStringLiteral("createdAt"),
    QStringLiteral("updatedAt"),
};

const QStringList tagColumns = {
    QStringLiteral("name"),
    QStringLiteral("category"),
    QStringLiteral("colorCode"),
    QStringLiteral("createdAt"),
};

const QStringList chatColumns = {
    QStringLiteral("createdAt"),        QStringLiteral("role"),
    QStringLiteral("content"),          QStringLiteral("messageType"),
    QStringLiteral("reasoningContent"), QStringLiteral("llmRequestId"),
    QStringLiteral("modelName"),        QStringLiteral("promptTokens"),
    QStringLiteral("completionTokens"), QStringLiteral("totalTokens"),
    QStringLiteral("finishReason"),     QStringLiteral("llmSource"),
    QStringLiteral("backendSessionId"),
};

const QStringList folderColumns = {
    QStringLiteral("displayName"),   QStringLiteral("platformUri"), QStringLiteral("isEnabled"),
    QStringLiteral("lastScannedAt"), QStringLiteral("createdAt"),
};

const QStringList scanColumns = {
    QStringLiteral("sourceFingerprint"), QStringLiteral("sourceFileName"),
    QStringLiteral("sourceExt"),         QStringLiteral("bookId"),
    QStringLiteral("importStatus"),      QStringLiteral("failReason"),
    QStringLiteral("lastSeenAt"),        QStringLiteral("createdAt"),
};

// The names carry no table prefix, so in a join with another table that has an id column this list
// would be ambiguous.
QString selectList(const QStringList &columns)
{
    return QStringLiteral("id, ") + columns.join(QStringLiteral(", "));
}

// Inserts a row, or updates the row that already has this id, and returns the id. values must hold
// one entry per column, in the same order. Table and column names go into the SQL text itself, so
// they must be fixed names from the code; only values are bound.
qint64 upsert(QSqlDatabase &db, const QString &table, const QStringList &columns,
              const QVariantList &values, qint64 id)
{
    QStringList updates;
    updates.reserve(columns.size());
    // In SQLite's upsert, excluded stands for the row that the insert tried to write.
    for (const QString &column : columns)
        updates << column + QStringLiteral(" = excluded.") + column;
    // The five folder columns give one placeholder for the id plus five repeated ones, six in all.
    // An existing row is changed in place, not deleted and inserted again as INSERT OR REPLACE
    // would do, so rows that refer to its id keep their link. Only a clash on the id leads to the
    // update; a clash on another unique index remains an error.
    const QString sql
        = QStringLiteral("INSERT INTO %1 (id, %2) VALUES (?%3) ON CONFLICT(id) DO UPDATE SET %4")
              .arg(table, columns.join(QStringLiteral(", ")),
                   QStringLiteral(", ?").repeated(columns.size()),
                   updates.join(QStringLiteral(", ")));
    SqlQuery query(db, sql);
    // A null id makes SQLite choose one. A stored id that is absent from the table is inserted
    // under that same id.
    query.bind(RecordId::isStored(id) ? QVariant(id) : SqlQuery::nullInteger());
    for (const QVariant &value : values)
        query.bind(value);
    query.exec();
    // SQLite does not change the last insert id when the update branch runs, so a known id is
    // returned directly.
    return RecordId::isStored(id) ? id : query.lastInsertId().toLongLong();
}

namespace {

// Packs a list into one text column as a JSON array; decodeList is the reverse.
QString encodeList(const QStringList &list)
{
    return JsonValue::fromStringList(list).toJsonText();
}

// Text that does not parse as JSON gives an empty list, not an error, so one bad column does not
// stop the book from loading.
QStringList decodeList(const QString &text)
{
    QStringList list;
    const std::optional<JsonValue> parsed = JsonValue::parse(QStringView(text));
    if (parsed) {
        for (const JsonValue &element : parsed->arrayRef())
            list << element.toDisplayText();
    }
    return list;
}

} // namespace

// Follows the order of bookColumns. The id is left out because upsert binds it first, and tags are
// left out because putBookTags stores them separately.
QVariantList bookValues(const Book &b)
{
    return {SqlQuery::of(b.title),
            SqlQuery::of(b.author),
            SqlQuery::of(b.format),
            SqlQuery::of(b.filePath),
            encodeList(b.filePaths),
            SqlQuery::of(b.coverPath),
            b.progress,
            SqlQuery::of(b.epubCfi),
            b.currentPage,
            b.totalPages,
            SqlQuery::of(b.lastReadAt),
            SqlQuery::of(b.createdAt),
            SqlQuery::of(b.importSourceType),
            SqlQuery::of(b.sourceFingerprint),
            SqlQuery::of(b.sourceOriginalPath),
            SqlQuery::of(b.importedAt)};
}

// Expects a row selected with selectList(bookColumns). Tags stay empty here; loadBookTags fills
// them in. The opt readers serve the fields that may be unset, such as coverPath and importedAt.
Book readBook(const SqlQuery &q)
{
    Book b;
    b.id = q.integer(0);
    b.title = q.text(1);
    b.author = q.text(2);
    b.format = q.text(3);
    b.filePath = q.text(4);
    b.filePaths = decodeList(q.text(5));
    b.coverPath = q.optText(6);
    b.progress = q.real(7);
    b.epubCfi = q.optText(8);
    b.currentPage = q.integer(9);
    b.totalPages = q.integer(10);
    b.lastReadAt = q.time(11);
    b.createdAt = q.time(12);
    b.importSourceType = q.text(13);
    b.sourceFingerprint = q.optText(14);
    b.sourceOriginalPath = q.optText(15);
    b.importedAt = q.optTime(16);
    return b;
}

// Follows the order of noteColumns. The derived texts are written as they stand in the record, so
// they must be refreshed before this call.
QVariantList noteValues(const Note &n)
{
    return {n.bookId,
            SqlQuery::of(n.bookTitle),
            SqlQuery::of(n.title),
            SqlQuery::of(n.documentType),
            SqlQuery::of(n.templateId),
            SqlQuery::of(n.metadataJson),
            SqlQuery::of(n.sectionTreeJson),
            SqlQuery::of(n.bodyJson),
            SqlQuery::of(n.plainText),
            SqlQuery::of(n.summary),
            SqlQuery::of(n.sourceProgress),
            SqlQuery::of(n.sourceCfi),
            SqlQuery::of(n.sourceType),
            SqlQuery::of(n.createdAt),
            SqlQuery::of(n.updatedAt)};
}

// o is the index of the note's id in the row, which lets a select place other columns first. With
// o = 2 the id is read at 2, the title at 5 and updatedAt at 17.
Note readNote(const SqlQuery &q, int o)
{
    Note n;
    n.id = q.integer(o + 0);
    n.bookId = q.integer(o + 1);
    n.bookTitle = q.text(o + 2);
    n.title = q.text(o + 3);
    n.documentType = q.text(o + 4);
    n.templateId = q.text(o + 5);
    n.metadataJson = q.text(o + 6);
    n.sectionTreeJson = q.text(o + 7);
    n.bodyJson = q.text(o + 8);
    n.plainText = q.text(o + 9);
    n.summary = q.text(o + 10);
    // Read as optional so that an unset progress stays distinct from 0.
    n.sourceProgress = q.optReal(o + 11);
    n.sourceCfi = q.optText(o + 12);
    n.sourceType = q.text(o + 13);
    n.createdAt = q.time(o + 14);
    n.updatedAt = q.time(o + 15);
    return n;
}

QVariantList tagValues(const Tag &t)
{
    return {SqlQuery::of(t.name), SqlQuery::of(t.category), t.colorCode, SqlQuery::of(t.createdAt)};
}

// Takes an offset as readNote does: with o = 1 the id is read at 1 and createdAt at 5.
Tag readTag(const SqlQuery &q, int o)
{
    Tag t;
    t.id = q.integer(o + 0);
    t.name = q.text(o + 1);
    t.category = q.text(o + 2);
    t.colorCode = q.integer(o + 3);
    t.createdAt = q.time(o + 4);
    return t;
}

QVariantList chatValues(const ChatMessageRecord &r)
{
    return {SqlQuery::of(r.createdAt),        SqlQuery::of(r.role),
            SqlQuery::of(r.content),          SqlQuery::of(r.messageType),
            SqlQuery::of(r.reasoningContent), SqlQuery::of(r.llmRequestId),
            SqlQuery::of(r.modelName),        SqlQuery::of(r.promptTokens),
            SqlQuery::of(r.completionTokens), SqlQuery::of(r.totalTokens),
            SqlQuery::of(r.finishReason),     SqlQuery::of(r.llmSource),
            SqlQuery::of(r.backendSessionId)};
}

// The three token counts and backendSessionId are read as optional integers, so a missing count is
// not mistaken for zero.
ChatMessageRecord readChat(const SqlQuery &q)
{
    ChatMessageRecord r;
    r.id = q.integer(0);
    r.createdAt = q.time(1);
    r.role = q.text(2);
    r.content = q.text(3);
    r.messageType = q.text(4);
    r.reasoningContent = q.text(5);
    r.llmRequestId = q.optText(6);
    r.modelName = q.optText(7);
    r.promptTokens = q.optInteger(8);
    r.completionTokens = q.optInteger(9);
    r.totalTokens = q.optInteger(10);
    r.finishReason = q.optText(11);
    r.llmSource = q.optText(12);
    r.backendSessionId = q.optInteger(13);
    return r;
}

// The flag is written as exactly 1 or 0, which getEnabledScanFolders relies on when it compares
// with 1.
QVariantList folderValues(const ScanWatchFolder &f)
{
    return {SqlQuery::of(f.displayName), SqlQuery::of(f.platformUri), f.isEnabled ? 1 : 0,
            SqlQuery::of(f.lastScannedAt), SqlQuery::of(f.createdAt)};
}

ScanWatchFolder readFolder(const SqlQuery &q)
{
    ScanWatchFolder f;
    f.id = q.integer(0);
    f.displayName = q.text(1);
    f.platformUri = q.text(2);
    f.isEnabled = q.integer(3) != 0;
    // Optional, because a folder may not have been scanned yet.
    f.lastScannedAt = q.optTime(4);
    f.createdAt = q.time(5);
    return f;
}

// bookId is optional here, unlike in a note, so a scan record can exist without a book.
QVariantList scanValues(const ScanImportRecord &r)
{
    return {SqlQuery::of(r.sourceFingerprint), SqlQuery::of(r.sourceFileName),
            SqlQuery::of(r.sourceExt),         SqlQuery::of(r.bookId),
            SqlQuery::of(r.importStatus),      SqlQuery::of(r.failReason),
            SqlQuery::of(r.lastSeenAt),        SqlQuery::of(r.createdAt)};
}

// Mirrors scanValues, with each index one higher because of the leading id.
ScanImportRecord readScan(const SqlQuery &q)
{
    ScanImportRecord r;
    r.id = q.integer(0);
    r.sourceFingerprint = q.text(1);
    r.sourceFileName = q.text(2);
    r.sourceExt = q.text(3);
    r.bookId = q.optInteger(4);
    r.importStatus = q.text(5);
    r.failReason = q.optText(6);
    r.lastSeenAt = q.time(7);
    r.createdAt = q.time(8);
    return r;
}

} // namespace SqliteRows
