/*
 * Builds a backup archive in memory and writes it to disk, and opens one again for a restore.
 * write() encrypts each entry before it is compressed, claims an unused name in tempDir, commits
 * the bytes there and then tries a second copy in the sync folder, whose failure goes unreported.
 * open() runs the other way: it finds the document entry, tests the password against the check
 * entry when there is one, then decrypts and parses the document. The archived files are not read
 * by open(); the caller gets the zip reader and, for an encrypted backup, the key to decrypt them
 * with.
 */
#include "repositories/backup_archive.h"

#include "repositories/backup_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

namespace BackupArchive {

namespace {

QByteArray readWholeFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    QByteArray bytes = file.readAll();
    // readAll() returns whatever it got and signals no failure itself, so without this test a
    // half-read file would be archived as if it were whole.
    if (file.error() != QFileDevice::NoError)
        throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return bytes;
}

// The archive's name in tempDir, claimed there as an empty file: the
// stamped name, or with "_1", "_2", … when a backup of that second is there
// already (in tempDir or in the sync folder), so no backup is ever replaced.
QString claimArchivePath(const QString &tempDir, const QDateTime &modified)
{
    const QString name = archiveFileName(modified);
    // The extension is four characters long, so the counter can go in front of it: "…05.vbk"
    // becomes "…05_1.vbk".
    const QString base = name.chopped(4);
    const QString ext = name.right(4);
    const QString sync = syncFolder();
    const QDir folder(tempDir);
    for (int n = 0; n < 100000; ++n) {
        const QString candidate
            = n == 0 ? name : base + QLatin1Char('_') + QString::number(n) + ext;
        if (!sync.isEmpty() && QFileInfo::exists(QDir(sync).filePath(candidate)))
            continue;
        QFile file(folder.filePath(candidate));
        // NewOnly makes the existence test and the creation one step, so two exports running at
        // once cannot claim the same name.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly))
            return file.fileName();
        // A failed open has two meanings. If the file exists, the name is taken and the next
        // number is tried; if not, the folder refuses new files and other names would fare no
        // better.
        if (!file.exists())
            throw StorageError(
                QStringLiteral("Cannot create %1: %2").arg(file.fileName(), file.errorString()));
    }
    throw StorageError(QStringLiteral("No free file name for %1 in %2").arg(name, tempDir));
}

// Best effort; never replaces a file there.
void copyToSyncFolder(const QString &archivePath, const QByteArray &bytes)
{
    const QString folder = syncFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    const QString target = QDir(folder).filePath(QFileInfo(archivePath).fileName());
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::NewOnly))
        return;
    // A partial copy would pass for a backup under a valid name, so it is removed.
    if (out.write(bytes) != bytes.size() || !out.flush()) {
        out.close();
        out.remove();
    }
}

} // namespace

QString archiveFileName(const QDateTime &localTime)
{
    return QStringLiteral("Brindova-备份-") + localTime.toString(QStringLiteral("yyyyMMddHHmmss"))
        + QStringLiteral(".vbk");
}

QString syncFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    if (home.isEmpty())
        return {};
    return QDir(home).filePath(QStringLiteral("Brindova Sync/brindova/backups"));
}

QString write(const JsonObject &document, const BackupFiles::ExportPlan &files,
              const std::optional<QString> &password, const QDateTime &modified,
              const QString &tempDir)
{
    // Only an absent password leaves the backup plain; a present but empty one still derives a
    // key.
    std::optional<BackupCrypto::Key> key;
    if (password)
        key = BackupCrypto::deriveKey(*password);

    BackupZipWriter zip(modified);
    const QString json = JsonValue(document).toJsonText();
    // The encrypted document is Base64 and therefore ASCII, so toLatin1() loses nothing. The files
    // below are stored as raw IV and ciphertext instead.
    zip.addFile(kDataEntry,
                key ? BackupCrypto::encryptString(json, *key).toLatin1() : json.toUtf8());
    if (key)
        zip.addFile(kCheckEntry,
                    BackupCrypto::encryptString(QLatin1String(BackupCrypto::kPasswordMarker), *key)
                        .toLatin1());
    for (const BackupFiles::ExportFile &file : files.files) {
        const QByteArray bytes = readWholeFile(file.absolutePath);
        zip.addFile(kFilesPrefix + file.entryName,
                    key ? BackupCrypto::encryptBytes(bytes, *key) : bytes);
    }
    const QByteArray encoded = zip.finish();

    if (!QDir().mkpath(tempDir))
        throw StorageError(QStringLiteral("Cannot create the folder %1").arg(tempDir));
    // The name is claimed only after everything is read and encoded, so a failure up to here
    // leaves no empty file behind.
    const QString path = claimArchivePath(tempDir, modified);
    // Replaces only the empty file claimed above.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(encoded) != encoded.size() || !out.commit()) {
        const QString reason = out.errorString();
        // The claimed file is still empty at this point; left in place it would look like a backup
        // and block its name.
        QFile::remove(path);
        throw StorageError(QStringLiteral("Cannot write %1: %2").arg(path, reason));
    }

    copyToSyncFolder(path, encoded);
    return path;
}

Opened open(const QString &path, const std::optional<QString> &password, const Limits &limits)
{
    Opened opened;
    opened.zip = std::make_unique<BackupZipReader>(path);
    const BackupZipReader &zip = *opened.zip;

    const std::optional<BackupZipReader::Entry> dataEntry = zip.find(kDataEntry);
    if (!dataEntry)
        throw BackupError(BackupError::kDataJsonMissing);

    std::optional<BackupCrypto::Key> key;
    if (password)
        key = BackupCrypto::deriveKey(*password);

    // An archive without a check entry goes on to the document, whose own decryption and parsing
    // then have to show up a wrong password.
    if (const auto checkEntry = zip.find(kCheckEntry)) {
        if (!key)
            throw BackupError(BackupError::kLocked);
        std::optional<QString> marker;
        // A check entry that is damaged or too large ends up like one that does not decrypt:
        // marker stays empty and the password is reported as wrong.
        try {
            const QByteArray check = zip.read(*checkEntry, limits.maxCheckSize);
            marker = BackupCrypto::decryptString(QString::fromUtf8(check), *key);
        } catch (const BackupError &) {
        }
        if (!marker || *marker != QLatin1String(BackupCrypto::kPasswordMarker))
            throw BackupError(BackupError::kInvalidPassword);
    }

    const QByteArray dataBytes = zip.read(*dataEntry, limits.maxDocumentSize);
    // Stateless makes a sequence cut off at the end of the data count as an error instead of being
    // held back for a next call.
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    QString text = utf8.decode(dataBytes);
    if (utf8.hasError())
        throw BackupError(QStringLiteral("Invalid backup: data.json is not valid UTF-8"));

    const QString failure = key ? BackupError::kInvalidPassword : BackupError::kLocked;
    if (key) {
        std::optional<QString> plain = BackupCrypto::decryptString(text, *key);
        if (!plain)
            throw BackupError(failure);
        text = std::move(*plain);
    }
    // A wrong key can still yield valid padding by chance, so text that is not a JSON object is
    // reported with the same code as a failed decryption. Without a key, such text is taken for an
    // encrypted document.
    std::optional<JsonValue> parsed = JsonValue::parse(QStringView(text));
    if (!parsed || !parsed->isObject())
        throw BackupError(failure);
    opened.document = parsed->toObject();

    // The files' key is handed out only when the document itself says "isEncrypted". write() does
    // not set that field, so its caller must put it in the document of a backup with a password.
    const bool encrypted = opened.document.value(u"isEncrypted").toBool(false);
    if (encrypted && !key)
        throw BackupError(BackupError::kLocked);
    if (encrypted)
        opened.fileKey = key;
    return opened;
}

} // namespace BackupArchive
