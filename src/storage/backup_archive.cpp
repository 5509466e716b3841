/*
 * Writes a backup as a zip archive and reads its document back, in slices rather than as one
 * block. write() claims a fresh file name, then streams the document, an encrypted password marker
 * when there is a password, and the files. open() goes the other way: it tests the password
 * against the marker, scans the document once and works out whether the files need a key. The
 * Opened it returns carries the reader, key and limits that readDocument() needs for further
 * passes.
 */
#include "storage/backup_archive.h"

#include "storage/backup_error.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSaveFile>
#include <QStringDecoder>

#include <algorithm>
#include <utility>

namespace BackupArchive {

namespace {

// 1 << 20 is 1,048,576 bytes, used both as the threshold of SliceBuffer and as the size of one
// read from a file.
constexpr qint64 kReadChunk = 1 << 20;

// Collects small pieces into slices worth a pass through the cipher and the
// compressor.
class SliceBuffer
{
public:
    explicit SliceBuffer(std::function<void(QByteArrayView)> flushTo)
        : m_flushTo(std::move(flushTo))
    {
    }
    // Flushing first keeps the bytes in order. With 700,000 bytes held, a piece of 400,000 would
    // pass the limit, so the 700,000 go out and the piece starts a new buffer. A piece of at least
    // kReadChunk goes straight through without a copy; the buffer is always empty by then.
    void append(QByteArrayView bytes)
    {
        if (m_buffer.size() + bytes.size() > kReadChunk)
            flush();
        if (bytes.size() >= kReadChunk)
            m_flushTo(bytes);
        else
            m_buffer.append(bytes);
    }
    // Has to be called after the last append(): nothing sends the remainder when the buffer is
    // destroyed.
    void flush()
    {
        if (!m_buffer.isEmpty())
            m_flushTo(m_buffer);
        m_buffer.clear();
    }

private:
    std::function<void(QByteArrayView)> m_flushTo;
    QByteArray m_buffer;
};

void writeDocumentEntry(BackupZipStreamWriter &zip, const DocumentWriter &document,
                        const std::optional<BackupCrypto::Key> &key)
{
    zip.beginEntry(kDataEntry, 0,
                   key ? BackupZipStreamWriter::Content::Base64Text
                       : BackupZipStreamWriter::Content::Any);
    if (!key) {
        SliceBuffer slices([&zip](QByteArrayView slice) { zip.write(slice); });
        document([&slices](QByteArrayView piece) { slices.append(piece); });
        slices.flush();
    } else {
        // The entry holds Base64 text of IV and ciphertext.
        BackupCrypto::Encryptor encryptor(*key);
        BackupCrypto::Base64Encoder base64;
        SliceBuffer slices(
            [&](QByteArrayView slice) { zip.write(base64.update(encryptor.update(slice))); });
        document([&slices](QByteArrayView piece) { slices.append(piece); });
        // The order matters from here on: the buffered rest must be encrypted before the cipher is
        // finished, and the cipher's last bytes must be encoded before the Base64 text is
        // finished.
        slices.flush();
        zip.write(base64.update(encryptor.finish()));
        zip.write(base64.finish());
    }
    zip.endEntry();
}

// Unlike the document, a file is stored as bare ciphertext without Base64, and each file gets an
// Encryptor of its own. `chunk` is the caller's scratch buffer, reused from file to file; its size
// sets how much is read at a time, so it must not be empty.
void writeFileEntry(BackupZipStreamWriter &zip, const BackupFiles::ExportFile &file,
                    const std::optional<BackupCrypto::Key> &key, QByteArray &chunk)
{
    QFile in(file.absolutePath);
    if (!in.open(QIODevice::ReadOnly))
        throw StorageError(
            QStringLiteral("Cannot read %1: %2").arg(file.absolutePath, in.errorString()));
    // Taken before the first read, because beginEntry() is told the size ahead of the content;
    // with a key that is the size of the ciphertext.
    const auto size = static_cast<quint64>(in.size());
    std::optional<BackupCrypto::Encryptor> encryptor;
    if (key)
        encryptor.emplace(*key);
    zip.beginEntry(kFilesPrefix + file.entryName,
                   key ? BackupCrypto::Encryptor::encryptedSize(size) : size);
    for (;;) {
        const qint64 got = in.read(chunk.data(), chunk.size());
        // A negative count is a read error and must not pass for the end of the file, which is 0;
        // otherwise a truncated file would end up in the backup.
        if (got < 0)
            throw StorageError(
                QStringLiteral("Cannot read %1: %2").arg(file.absolutePath, in.errorString()));
        if (got == 0)
            break;
        const QByteArrayView bytes(chunk.constData(), got);
        if (encryptor)
            zip.write(encryptor->update(bytes));
        else
            zip.write(bytes);
    }
    if (encryptor)
        zip.write(encryptor->finish());
    zip.endEntry();
}

// The folder the archive is written to: the sync folder when there is a
// HOME and the folder can be made, else fallbackDir (the only place left).
QString archiveFolder(const QString &fallbackDir)
{
    // A sync folder that cannot be made is no error, the fallback is used instead. Only when that
    // fails as well does the backup stop.
    const QString sync = syncFolder();
    if (!sync.isEmpty() && QDir().mkpath(sync))
        return sync;
    if (!QDir().mkpath(fallbackDir))
        throw StorageError(QStringLiteral("Cannot create the folder %1").arg(fallbackDir));
    return fallbackDir;
}

// The archive's name in folder, claimed there as an empty file that only
// its owner may read (the archive may hold every book unencrypted, and
// QSaveFile keeps the mode of the file it replaces): the stamped name, or
// with "_1", "_2", … when a backup of that second is there already, so no
// backup is ever replaced.
QString claimArchivePath(const QString &folderPath, const QDateTime &modified)
{
    const QString name = archiveFileName(modified);
    // Both cuts rely on archiveFileName() ending in a four-character extension, ".vbk". The third
    // backup of one second therefore ends in "_2.vbk".
    const QString base = name.chopped(4);
    const QString ext = name.right(4);
    const QDir folder(folderPath);
    for (int n = 0; n < 100000; ++n) {
        const QString candidate
            = n == 0 ? name : base + QLatin1Char('_') + QString::number(n) + ext;
        QFile file(folder.filePath(candidate));
        // NewOnly makes the test for an existing file and its creation a single step, so two
        // programs writing backups at once cannot claim the same name.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                      QFileDevice::ReadOwner | QFileDevice::WriteOwner))
            return file.fileName();
        // If the file is there, the name was merely taken and the next number is tried. If it is
        // not, the folder itself refuses new files and further names would fail alike.
        if (!file.exists())
            throw StorageError(
                QStringLiteral("Cannot create %1: %2").arg(file.fileName(), file.errorString()));
    }
    throw StorageError(QStringLiteral("No free file name for %1 in %2").arg(name, folderPath));
}

} // namespace

QString archiveFileName(const QDateTime &localTime)
{
    // Every field of the stamp has a fixed width, so names sort by time.
    return QStringLiteral("Brindova-备份-") + localTime.toString(QStringLiteral("yyyyMMddHHmmss"))
        + QStringLiteral(".vbk");
}

QString syncFolder()
{
    const QString home = qEnvironmentVariable("HOME");
    // An empty result makes archiveFolder() use its fallback.
    if (home.isEmpty())
        return {};
    return QDir(home).filePath(QStringLiteral("Brindova Sync/brindova/backups"));
}

QString write(const DocumentWriter &document, const BackupFiles::ExportPlan &files,
              const std::optional<QString> &password, const QDateTime &modified,
              const QString &fallbackDir)
{
    std::optional<BackupCrypto::Key> key;
    // Derived before a name is claimed, so an exception here leaves no empty file behind.
    if (password)
        key = BackupCrypto::deriveKey(*password);

    const QString path = claimArchivePath(archiveFolder(fallbackDir), modified);
    try {
        // Replaces only the empty file claimed above, and only once the
        // archive is complete.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly))
            throw StorageError(QStringLiteral("Cannot write %1: %2").arg(path, out.errorString()));
        BackupZipStreamWriter zip(out, modified);
        writeDocumentEntry(zip, document, key);
        if (key) {
            // Holds a known marker encrypted with the key. open() decrypts and compares it, which
            // exposes a wrong password before the document is touched.
            zip.beginEntry(kCheckEntry, 0, BackupZipStreamWriter::Content::Base64Text);
            zip.write(
                BackupCrypto::encryptString(QLatin1String(BackupCrypto::kPasswordMarker), *key)
                    .toLatin1());
            zip.endEntry();
        }
        QByteArray chunk(kReadChunk, Qt::Uninitialized);
        for (const BackupFiles::ExportFile &file : files.files)
            writeFileEntry(zip, file, key, chunk);
        // Has to precede commit(), which puts the finished archive in place of the empty claimed
        // file.
        zip.finish();
        if (!out.commit())
            throw StorageError(QStringLiteral("Cannot write %1: %2").arg(path, out.errorString()));
    } catch (...) {
        // The QSaveFile is already destroyed when this runs, and its uncommitted data with it.
        // What remains is the claimed file, which would otherwise look like a backup and keep its
        // name occupied.
        QFile::remove(path);
        throw;
    }
    return path;
}

QString write(const JsonObject &document, const BackupFiles::ExportPlan &files,
              const std::optional<QString> &password, const QDateTime &modified,
              const QString &fallbackDir)
{
    const QByteArray json = JsonValue(document).toJsonText().toUtf8();
    // The whole text goes to the sink as one piece, so from kReadChunk bytes on it skips the slice
    // buffer's copy.
    return write([&json](const DocumentSink &sink) { sink(json); }, files, password, modified,
                 fallbackDir);
}

namespace {

// Whether a data.json that is not Base64 text is at least UTF-8: the bytes
// are looked at whole only on this path, which ends the restore anyway.
bool isValidUtf8(const BackupZipReader &zip, const BackupZipReader::Entry &entry, quint64 maxSize)
{
    const QByteArray bytes = zip.read(entry, maxSize);
    QStringDecoder utf8(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    (void)utf8.decode(bytes);
    return !utf8.hasError();
}

// Handlers may already have received members when this throws, so what they collected counts only
// after a normal return. Exceptions other than SyntaxError, such as those of the zip reader or a
// handler, pass through unchanged.
void streamDocument(const BackupZipReader &zip, const BackupZipReader::Entry &entry,
                    const std::optional<BackupCrypto::Key> &key, const Limits &limits,
                    const DocumentHandlers &handlers)
{
    using Scanner = BackupDocumentScanner;
    // Text that does not parse is put down to the password: with a key it is taken to be the wrong
    // one, without a key the document is taken to be encrypted.
    const QString failure = key ? BackupError::kInvalidPassword : BackupError::kLocked;
    // Decrypted text may hold malformed UTF-8, which is replaced; the entry
    // itself must be valid.
    Scanner scanner(handlers, key ? Scanner::Utf8::Lenient : Scanner::Utf8::Strict);
    try {
        if (!key) {
            zip.readSlices(entry, limits.maxDocumentSize,
                           [&scanner](QByteArrayView slice) { scanner.feed(slice); });
        } else {
            // The entry holds Base64 text of IV and ciphertext.
            BackupCrypto::Base64Decoder base64;
            BackupCrypto::Decryptor decryptor(*key);
            // A failed decryption is turned into the scanner's own error, so that one catch below
            // covers bad Base64, bad ciphertext and bad JSON alike.
            auto plain = [&scanner](const std::optional<QByteArray> &bytes) {
                if (!bytes)
                    throw Scanner::SyntaxError();
                scanner.feed(*bytes);
            };
            zip.readSlices(entry, limits.maxDocumentSize, [&](QByteArrayView slice) {
                // Base64 text is ASCII; anything else is looked at below.
                if (!std::all_of(slice.begin(), slice.end(),
                                 [](char c) { return static_cast<uchar>(c) < 0x80; }))
                    throw Scanner::SyntaxError();
                const std::optional<QByteArray> bytes = base64.update(slice);
                if (!bytes)
                    throw Scanner::SyntaxError();
                plain(decryptor.update(*bytes));
            });
            // The decoder may still hold bytes that did not fill a group. They must go through the
            // decryptor before it is finished, and the scanner is finished last.
            const std::optional<QByteArray> tail = base64.finish();
            if (!tail)
                throw Scanner::SyntaxError();
            plain(decryptor.update(*tail));
            plain(decryptor.finish());
        }
        scanner.finish();
    } catch (const Scanner::SyntaxError &) {
        if (key && !isValidUtf8(zip, entry, limits.maxDocumentSize))
            throw BackupError(QStringLiteral("Invalid backup: data.json is not valid UTF-8"));
        throw BackupError(failure);
    }
}

} // namespace

Opened open(const QString &path, const std::optional<QString> &password, const Limits &limits,
            const DocumentHandlers &firstPass)
{
    Opened opened;
    opened.limits = limits;
    opened.zip = std::make_unique<BackupZipReader>(path);
    const BackupZipReader &zip = *opened.zip;

    const std::optional<BackupZipReader::Entry> dataEntry = zip.find(kDataEntry);
    if (!dataEntry)
        throw BackupError(BackupError::kDataJsonMissing);
    opened.dataEntry = *dataEntry;

    if (password)
        opened.key = BackupCrypto::deriveKey(*password);
    const std::optional<BackupCrypto::Key> &key = opened.key;

    if (const auto checkEntry = zip.find(kCheckEntry)) {
        // A check entry is written only with a password, so its presence alone shows that one is
        // needed.
        if (!key)
            throw BackupError(BackupError::kLocked);
        // Stays empty when the entry cannot be read or decrypted; the swallowed BackupError then
        // ends as an invalid password, just like a marker that differs.
        std::optional<QString> marker;
        try {
            const QByteArray check = zip.read(*checkEntry, limits.maxCheckSize);
            marker = BackupCrypto::decryptString(QString::fromUtf8(check), *key);
        } catch (const BackupError &) {
        }
        if (!marker || *marker != QLatin1String(BackupCrypto::kPasswordMarker))
            throw BackupError(BackupError::kInvalidPassword);
    }

    bool encrypted = false;
    DocumentHandlers handlers = firstPass;
    // The flag is read before `value` is moved on to the caller's handler. The caller's `member`
    // also gets "isEncrypted" when its own `wanted` would have turned it down.
    handlers.member = [&encrypted, &firstPass](const QString &name, JsonValue &&value) {
        if (name == QLatin1String("isEncrypted"))
            encrypted = value.toBool(false);
        if (firstPass.member)
            firstPass.member(name, std::move(value));
    };
    // A caller without a `wanted` filter gets every member. "isEncrypted" is always asked for,
    // since the checks after the scan depend on it.
    handlers.wanted = [&firstPass](const QString &name) {
        return name == QLatin1String("isEncrypted") || !firstPass.wanted || firstPass.wanted(name);
    };
    streamDocument(zip, opened.dataEntry, key, limits, handlers);

    // Catches a document that is itself readable but says the backup is encrypted, in an archive
    // without a check entry.
    if (encrypted && !key)
        throw BackupError(BackupError::kLocked);
    // The files' key follows the document's flag and not the password: without the flag fileKey
    // stays empty even though a key was derived.
    if (encrypted)
        opened.fileKey = key;
    return opened;
}

// Needs an Opened that came from open(), since the reader is used without a null check. Each call
// unpacks and, with a key, decrypts the entry again from its start, so it can be repeated with
// different handlers.
void readDocument(const Opened &opened, const DocumentHandlers &handlers)
{
    streamDocument(*opened.zip, opened.dataEntry, opened.key, opened.limits, handlers);
}

} // namespace BackupArchive
