/*
 * Stores and loads chat messages, watched folders and scan records. Reads check that the store is
 * open, run one select over a shared column list and turn each row into a record. Writes open a
 * WriteTransaction, go through a put function or a direct statement, and commit; an exception
 * before the commit rolls everything back. Ids reach the caller's records only after the commit,
 * so a failed write leaves those records as they were.
 */
#include "storage/sqlite_store.h"

#include "storage/sqlite_store_rows.h"

#include <algorithm>

using namespace SqliteRows;

// ------------------------------------------------------------- chat history

qint64 SqliteStore::putChatMessage(const ChatMessageRecord &record)
{
    return upsert(m_db, QStringLiteral("ChatMessageRecord"), chatColumns, chatValues(record),
                  record.id);
}

QList<ChatMessageRecord> SqliteStore::loadChatHistory(int limit)
{
    ensureOpen();
    QList<ChatMessageRecord> records;
    // SQLite reads a negative LIMIT as no limit, so without this check -1 would load the whole
    // table.
    if (limit <= 0)
        return records;
    SqlQuery q(
        m_db,
        QStringLiteral("SELECT %1 FROM ChatMessageRecord ORDER BY createdAt DESC, id DESC LIMIT ?")
            .arg(selectList(chatColumns)));
    // With messages created at 1, 2 and 3 and a limit of 2, the query yields 3, 2 and the reversal
    // below returns 2, 3. Sorting ascending in SQL would pick 1, 2 instead.
    q.bind(limit).exec();
    while (q.next())
        records.append(readChat(q));
    std::reverse(records.begin(), records.end());
    return records;
}

void SqliteStore::saveChatMessages(QList<ChatMessageRecord> &records)
{
    if (records.isEmpty())
        return;
    WriteTransaction tx(*this);
    // New ids wait here until the commit succeeds.
    QList<qint64> ids;
    ids.reserve(records.size());
    for (const ChatMessageRecord &record : std::as_const(records))
        ids.append(putChatMessage(record));
    // The cap is enforced inside the same transaction as the insert.
    const qint64 total = count(QStringLiteral("ChatMessageRecord"));
    // With 195 messages stored and 10 added, the total is 205 and the 5 oldest go. Age means
    // createdAt, then id, the exact reverse of the order in loadChatHistory, so a message saved
    // with an old time can be trimmed at once.
    if (total > chatHistoryCap) {
        SqlQuery(m_db,
                 QStringLiteral("DELETE FROM ChatMessageRecord WHERE id IN (SELECT id FROM "
                                "ChatMessageRecord ORDER BY createdAt ASC, id ASC LIMIT ?)"))
            .bind(total - chatHistoryCap)
            .exec();
    }
    tx.commit();
    for (qsizetype i = 0; i < records.size(); ++i)
        records[i].id = ids[i];
}

void SqliteStore::clearChatHistory()
{
    WriteTransaction tx(*this);
    SqlQuery(m_db, QStringLiteral("DELETE FROM ChatMessageRecord")).exec();
    tx.commit();
}

// --------------------------------------------------------- watched folders

qint64 SqliteStore::putScanFolder(const ScanWatchFolder &folder)
{
    return upsert(m_db, QStringLiteral("ScanWatchFolder"), folderColumns, folderValues(folder),
                  folder.id);
}

QList<ScanWatchFolder> SqliteStore::getAllScanFolders()
{
    ensureOpen();
    SqlQuery q(m_db,
               QStringLiteral("SELECT %1 FROM ScanWatchFolder ORDER BY id")
                   .arg(selectList(folderColumns)));
    q.exec();
    QList<ScanWatchFolder> folders;
    while (q.next())
        folders.append(readFolder(q));
    return folders;
}

QList<ScanWatchFolder> SqliteStore::getEnabledScanFolders()
{
    ensureOpen();
    SqlQuery q(m_db,
               QStringLiteral("SELECT %1 FROM ScanWatchFolder WHERE isEnabled = ? ORDER BY id")
                   .arg(selectList(folderColumns)));
    // Matches the 1 that folderValues writes for an enabled folder.
    q.bind(1).exec();
    QList<ScanWatchFolder> folders;
    while (q.next())
        folders.append(readFolder(q));
    return folders;
}

void SqliteStore::saveScanFolder(ScanWatchFolder &folder)
{
    WriteTransaction tx(*this);
    const qint64 id = putScanFolder(folder);
    tx.commit();
    folder.id = id;
}

void SqliteStore::deleteScanFolder(qint64 id)
{
    WriteTransaction tx(*this);
    // An unknown id matches no row and still commits without an error.
    SqlQuery(m_db, QStringLiteral("DELETE FROM ScanWatchFolder WHERE id = ?")).bind(id).exec();
    tx.commit();
}

void SqliteStore::updateScanFolderLastScanned(qint64 folderId, const Timestamp &time)
{
    WriteTransaction tx(*this);
    // A folder deleted in the meantime matches no row: nothing is stored.
    SqlQuery(m_db, QStringLiteral("UPDATE ScanWatchFolder SET lastScannedAt = ? WHERE id = ?"))
        .bind(SqlQuery::of(time))
        .bind(folderId)
        .exec();
    tx.commit();
}

// ------------------------------------------------------------- scan records

qint64 SqliteStore::putScanImportRecord(const ScanImportRecord &record)
{
    return upsert(m_db, QStringLiteral("ScanImportRecord"), scanColumns, scanValues(record),
                  record.id);
}

std::optional<ScanImportRecord> SqliteStore::getScanRecordByFingerprint(const QString &fingerprint)
{
    ensureOpen();
    SqlQuery q(m_db,
               QStringLiteral("SELECT %1 FROM ScanImportRecord WHERE sourceFingerprint = ? LIMIT 1")
                   .arg(selectList(scanColumns)));
    q.bind(fingerprint).exec();
    if (!q.next())
        return std::nullopt;
    return readScan(q);
}

void SqliteStore::saveScanImportRecord(ScanImportRecord &record)
{
    WriteTransaction tx(*this);
    // Conflicts are resolved on the id alone: a fingerprint already held by another row fails on
    // its unique index and throws.
    const qint64 id = putScanImportRecord(record);
    tx.commit();
    record.id = id;
}

void SqliteStore::saveScanImportRecordByFingerprint(ScanImportRecord &record)
{
    WriteTransaction tx(*this);
    ScanImportRecord stored = record;
    // The lookup sits inside the write transaction, so no other connection can add the fingerprint
    // between this select and the upsert.
    SqlQuery q(m_db, QStringLiteral("SELECT id FROM ScanImportRecord WHERE sourceFingerprint = ?"));
    q.bind(record.sourceFingerprint).exec();
    // The id that came with the record is ignored. If it says 7 but the fingerprint is stored in
    // row 3, row 3 is updated and the record ends up with id 3; with no match a new id is
    // assigned.
    stored.id = q.next() ? q.integer(0) : RecordId::autoIncrement;
    const qint64 id = putScanImportRecord(stored);
    tx.commit();
    record.id = id;
}
