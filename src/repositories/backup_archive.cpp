#include "repositories/backup_archive.h"

#include "repositories/backup_error.h"

#include <QDir>
#include <QFile>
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
    if (file.error() != QFileDevice::NoError)
        throw StorageError(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return bytes;
}

void copyToSyncFolder(const QString &archivePath)
{
    const QString folder = syncFolder();
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    const QString target = QDir(folder).filePath(QFileInfo(archivePath).fileName());
    QFile::remove(target);
    QFile::copy(archivePath, target);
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
    std::optional<BackupCrypto::Key> key;
    if (password)
        key = BackupCrypto::deriveKey(*password);

    BackupZipWriter zip(modified);
    const QString json = JsonValue(document).toJsonText();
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
    const QString path = QDir(tempDir).filePath(archiveFileName(modified));
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly) || out.write(encoded) != encoded.size() || !out.commit())
        throw StorageError(QStringLiteral("Cannot write %1: %2").arg(path, out.errorString()));

    copyToSyncFolder(path);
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

    if (const auto checkEntry = zip.find(kCheckEntry)) {
        if (!key)
            throw BackupError(BackupError::kLocked);
        std::optional<QString> marker;
        try {
            const QByteArray check = zip.read(*checkEntry, limits.maxCheckSize);
            marker = BackupCrypto::decryptString(QString::fromUtf8(check), *key);
        } catch (const BackupError &) {
        }
        if (!marker || *marker != QLatin1String(BackupCrypto::kPasswordMarker))
            throw BackupError(BackupError::kInvalidPassword);
    }

    const QByteArray dataBytes = zip.read(*dataEntry, limits.maxDocumentSize);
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
    std::optional<JsonValue> parsed = JsonValue::parse(QStringView(text));
    if (!parsed || !parsed->isObject())
        throw BackupError(failure);
    opened.document = parsed->toObject();

    const bool encrypted = opened.document.value(u"isEncrypted").toBool(false);
    if (encrypted && !key)
        throw BackupError(BackupError::kLocked);
    if (encrypted)
        opened.fileKey = key;
    return opened;
}

} // namespace BackupArchive
