#pragma once

#include "storage/backup_crypto.h"
#include "storage/backup_document_scanner.h"
#include "storage/backup_files.h"
#include "storage/backup_zip.h"
#include "utils/json_value.h"

#include <QDateTime>
#include <QString>

#include <functional>
#include <limits>
#include <memory>
#include <optional>

// The full-data backup file ("Brindova-备份-<yyyyMMddHHmmss>.vbk"): a ZIP with
// "data.json", "check.bin" when a password is set, and one "files/" entry per
// archived file. This layer knows the container and its encryption; the data
// document itself is built and read by BackupDocument.
//
// Everything here is synchronous and touches no stored record, so the
// repository runs it on the thread pool.
namespace BackupArchive {

inline const QString kDataEntry = QStringLiteral("data.json");
inline const QString kCheckEntry = QStringLiteral("check.bin");
inline const QString kFilesPrefix = QStringLiteral("files/");

// Caps for what an archive from outside may unpack to. No real backup comes
// near them; a crafted one (a "zip bomb") is refused with a clear error.
struct Limits
{
    quint64 maxDocumentSize = 1ULL << 30; // data.json
    quint64 maxCheckSize = 4096; // check.bin
    // Each "files/" entry: as large as the library's disk has room for, and
    // no more than this.
    quint64 maxFileSize = std::numeric_limits<quint64>::max();
};

QString archiveFileName(const QDateTime &localTime);

// "Brindova Sync/brindova/backups" under $HOME, or empty without HOME.
QString syncFolder();

// Hands the UTF-8 JSON text of the data document to sink, piece by piece,
// so that a large document never has to exist whole.
using DocumentSink = std::function<void(QByteArrayView)>;
using DocumentWriter = std::function<void(const DocumentSink &sink)>;

// Streams the archive through a QSaveFile straight into syncFolder(), or
// into fallbackDir when there is no HOME or the sync folder cannot be made,
// under archiveFileName(modified), or that name with "_1", "_2", … before
// ".vbk" when a backup of the same second is already there (an existing
// backup is never replaced); returns its path. The file is readable by its
// owner only, and no other copy is left anywhere. Nothing is held whole in
// memory: the document and every file go through compression (and
// encryption, each under a fresh IV, with a password) in slices. A failure
// leaves no file behind.
// Throws BackupError / StorageError.
QString write(const DocumentWriter &document, const BackupFiles::ExportPlan &files,
              const std::optional<QString> &password, const QDateTime &modified,
              const QString &fallbackDir);
QString write(const JsonObject &document, const BackupFiles::ExportPlan &files,
              const std::optional<QString> &password, const QDateTime &modified,
              const QString &fallbackDir);

using DocumentHandlers = BackupDocumentScanner::Handlers;

struct Opened
{
    std::unique_ptr<BackupZipReader> zip;
    BackupZipReader::Entry dataEntry;
    // The key of the password given, if any: "data.json" is read with it.
    std::optional<BackupCrypto::Key> key;
    // Set when the "files/" entries are encrypted.
    std::optional<BackupCrypto::Key> fileKey;
    Limits limits;
};

// Opens an archive and reads its data document once, checking the password
// on the way: "Invalid backup: data.json not found", "BACKUP_LOCKED"
// (encrypted and no password), "INVALID_PASSWORD" (wrong password, or one
// given for a plain archive), or the reason the ZIP or its UTF-8 is broken.
// The document goes through the scanner as it is inflated (and decrypted),
// never whole; firstPass, when given, sees every member of that reading.
Opened open(const QString &path, const std::optional<QString> &password, const Limits &limits = {},
            const DocumentHandlers &firstPass = {});

// Reads the data document of an opened archive again, as open() did.
void readDocument(const Opened &opened, const DocumentHandlers &handlers);

} // namespace BackupArchive
