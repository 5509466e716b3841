#pragma once

#include "storage/backup_archive.h"

#include <QString>

#include <optional>

class JsonFileStores;
class SqliteStore;

// The full-data backup over the stores. Synchronous: the repository runs both
// operations on the thread that owns the database connection.
//
// Never logs or keeps the password; only its derived key lives, in wiped
// memory, for the length of one call.
namespace FullBackup {

// Writes "Brindova-备份-<stamp>.vbk" into the sync folder under HOME (into
// fallbackDir when that folder cannot be had), readable by its owner only,
// and returns its path. Changes nothing stored. Throws BackupError
// ("Failed to encode zip"), StorageError (a file that exists but cannot be
// read, the archive cannot be written) or DatabaseError / JsonStoreError.
QString exportData(SqliteStore &store, JsonFileStores &jsonStores,
                   const std::optional<QString> &password, const QString &fallbackDir);

// Restores an archive, all or nothing:
//  1. the archive, the password and every value of the data document are
//     checked before anything is written; the document is read as a stream,
//     keeping all but the notes, which a second reading inside the
//     transaction stores batch by batch, so memory does not grow with them;
//  2. the "files/" entries are written into the library folder (never over
//     an existing file);
//  3. tags, books, notes, watched folders and scan records are stored in one
//     write transaction, the annotations are merged into the annotations
//     file and the learner memory is replaced, just before the commit.
// On any failure the transaction rolls back, both JSON files get their old
// contents back and the files written in step 2 are removed.
//
// Errors: BackupError with "Invalid backup: data.json not found",
// "BACKUP_LOCKED", "INVALID_PASSWORD" or an "Invalid backup: ..." text naming
// the bad value or entry; StorageError, DatabaseError, JsonStoreError.
void importData(SqliteStore &store, JsonFileStores &jsonStores, const QString &archivePath,
                const std::optional<QString> &password, const QString &libraryPath,
                const BackupArchive::Limits &limits = {});

} // namespace FullBackup
