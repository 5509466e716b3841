/*
 * Wraps libzip to build an archive in memory and to read one from disk, turning its errors into
 * BackupError. The writer takes any number of addFile() calls and then one finish(), which does
 * the real compressing and patches the name flags; after a successful finish() both methods throw.
 * The reader lists the entries once when it opens the file, and find() and read() work from that
 * list. Both classes own raw libzip handles, which their destructors release.
 */
#include "repositories/backup_zip.h"

#include "repositories/backup_error.h"

#include <QFile>
#include <QLocale>
#include <QtEndian>

#include <zip.h>

namespace {

QString libzipError(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

// zip_open() reports only a number, which needs a temporary error object to become text. The text
// is copied to a QString before zip_error_fini() frees what it may point to.
QString libzipError(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = libzipError(&error);
    zip_error_fini(&error);
    return text;
}

// Neither this nor le32() checks bounds; the caller must know that the bytes are there.
quint16 le16(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<quint16>(bytes.constData() + at);
}

quint32 le32(const QByteArray &bytes, qsizetype at)
{
    return qFromLittleEndian<quint32>(bytes.constData() + at);
}

void setUtf8Flag(QByteArray &bytes, qsizetype flagsAt)
{
    qToLittleEndian<quint16>(le16(bytes, flagsAt) | 0x0800, bytes.data() + flagsAt);
}

// libzip flags only names that are not plain ASCII as UTF-8; backup archives
// carry the flag on every entry. The flags are outside the CRC, so setting the
// bit in each central and local header changes nothing else. An archive that
// needs ZIP64 fields is left as libzip wrote it.
void markAllNamesUtf8(QByteArray &zip)
{
    // The search runs backwards because the end record is the last one in a ZIP file. Its fixed
    // part is 22 bytes, with the entry count at offset 10 and the start of the central directory
    // at 16.
    const qsizetype end = zip.lastIndexOf(QByteArrayView("PK\x05\x06", 4));
    if (end < 0 || end + 22 > zip.size())
        return;
    const quint16 count = le16(zip, end + 10);
    const quint32 directory = le32(zip, end + 16);
    if (count == 0xFFFF || directory == 0xFFFFFFFF)
        return;
    qsizetype at = directory;
    for (int i = 0; i < count; ++i) {
        // Each step must land on a central header signature that fits in the buffer. If not, the
        // walk stops and the remaining headers keep their flags.
        if (at + 46 > zip.size() || le32(zip, at) != 0x02014b50)
            return;
        setUtf8Flag(zip, at + 8);
        const quint32 local = le32(zip, at + 42);
        if (local != 0xFFFFFFFF && qsizetype(local) + 30 <= zip.size()
            && le32(zip, local) == 0x04034b50)
            setUtf8Flag(zip, local + 6);
        // A central header is 46 fixed bytes followed by name, extra field and comment, whose
        // lengths are at 28, 30 and 32. With a 9-byte name and nothing else, the next header is 55
        // bytes on.
        at += 46 + le16(zip, at + 28) + le16(zip, at + 30) + le16(zip, at + 32);
    }
}

QString sizeText(quint64 bytes)
{
    // Values above INT64_MAX are capped, since the cast would otherwise turn them negative.
    return QLocale::c().formattedDataSize(static_cast<qint64>(std::min<quint64>(bytes, INT64_MAX)));
}

} // namespace

BackupZipWriter::BackupZipWriter(const QDateTime &modified)
    : m_modified(modified.toSecsSinceEpoch())
{
    zip_error_t error;
    zip_error_init(&error);
    m_target = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!m_target) {
        const QString reason = libzipError(&error);
        zip_error_fini(&error);
        throw BackupError(QStringLiteral("Failed to encode zip: ") + reason);
    }
    // Keep the buffer past zip_close, which is where the encoded bytes land.
    zip_source_keep(m_target);
    // The opened archive takes over one reference to the source; the one kept above stays with
    // m_target until finish() or the destructor releases it.
    m_zip = zip_open_from_source(m_target, ZIP_TRUNCATE, &error);
    if (!m_zip) {
        const QString reason = libzipError(&error);
        zip_error_fini(&error);
        zip_source_free(m_target);
        m_target = nullptr;
        throw BackupError(QStringLiteral("Failed to encode zip: ") + reason);
    }
    zip_error_fini(&error);
}

BackupZipWriter::~BackupZipWriter()
{
    // m_zip is still set only when finish() was not called or failed; discarding drops the pending
    // entries without encoding them.
    if (m_zip)
        zip_discard(m_zip);
    if (m_target)
        zip_source_free(m_target);
}

void BackupZipWriter::addFile(const QString &name, const QByteArray &data)
{
    if (!m_zip)
        throw BackupError(QStringLiteral("Failed to encode zip"));
    // libzip gets a pointer to these bytes, not a copy, so m_data holds them until the archive is
    // closed. A std::list never moves its elements, which keeps the reference below valid too.
    m_data.push_back(data);
    const QByteArray &kept = m_data.back();
    zip_source_t *source
        = zip_source_buffer(m_zip, kept.constData(), static_cast<zip_uint64_t>(kept.size()), 0);
    if (!source)
        throw BackupError(QStringLiteral("Failed to encode zip: ")
                          + QString::fromUtf8(zip_strerror(m_zip)));
    const QByteArray utf8Name = name.toUtf8();
    const zip_int64_t index
        = zip_file_add(m_zip, utf8Name.constData(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
        // libzip owns the source once zip_file_add() succeeds; after a failure it is still ours to
        // free.
        zip_source_free(source);
        throw BackupError(QStringLiteral("Failed to encode zip: ")
                          + QString::fromUtf8(zip_strerror(m_zip)));
    }
    const auto entry = static_cast<zip_uint64_t>(index);
    if (zip_set_file_compression(m_zip, entry, ZIP_CM_DEFLATE, 0) != 0
        || zip_file_set_mtime(m_zip, entry, static_cast<time_t>(m_modified), 0) != 0)
        throw BackupError(QStringLiteral("Failed to encode zip: ")
                          + QString::fromUtf8(zip_strerror(m_zip)));
}

// An overwritten name counts once, and a finished writer reports 0.
int BackupZipWriter::entryCount() const
{
    return m_zip ? static_cast<int>(zip_get_num_entries(m_zip, 0)) : 0;
}

QByteArray BackupZipWriter::finish()
{
    if (!m_zip || !m_target)
        throw BackupError(QStringLiteral("Failed to encode zip"));
    // The entry data is read and compressed inside this call. If it fails, the archive stays open
    // and the destructor discards it.
    if (zip_close(m_zip) != 0) {
        const QString reason = QString::fromUtf8(zip_strerror(m_zip));
        throw BackupError(QStringLiteral("Failed to encode zip: ") + reason);
    }
    // A successful close has already freed the handle, so it is cleared to keep the destructor
    // from discarding it again. Only now may the entry data go.
    m_zip = nullptr;
    m_data.clear();

    QByteArray bytes;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_source_stat(m_target, &stat) == 0 && (stat.valid & ZIP_STAT_SIZE) && stat.size > 0
        && zip_source_open(m_target) == 0) {
        bytes.resize(static_cast<qsizetype>(stat.size));
        const zip_int64_t read = zip_source_read(m_target, bytes.data(), stat.size);
        zip_source_close(m_target);
        // A short read is turned into an empty result, which is reported as a failure below
        // instead of returning a cut-off archive.
        if (read != static_cast<zip_int64_t>(stat.size))
            bytes.clear();
    }
    zip_source_free(m_target);
    m_target = nullptr;
    if (bytes.isEmpty())
        throw BackupError(QStringLiteral("Failed to encode zip"));
    markAllNamesUtf8(bytes);
    return bytes;
}

BackupZipReader::BackupZipReader(const QString &path)
{
    int code = 0;
    const QByteArray localPath = QFile::encodeName(path);
    // ZIP_CHECKCONS makes libzip compare the headers with each other while opening, so an
    // inconsistent archive is refused before any entry is read.
    m_zip = zip_open(localPath.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!m_zip)
        throw BackupError(QStringLiteral("Cannot open backup archive: ") + libzipError(code));

    const zip_int64_t count = zip_get_num_entries(m_zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // Unreadable entries are skipped, so a position in m_entries may differ from the index in
        // the archive; that is why Entry stores its own index.
        if (zip_stat_index(m_zip, static_cast<zip_uint64_t>(i), 0, &stat) != 0
            || !(stat.valid & ZIP_STAT_NAME))
            continue;
        Entry entry;
        entry.name = QString::fromUtf8(stat.name);
        entry.index = static_cast<quint64>(i);
        // A missing size becomes 0 and passes the first limit in read(); the running count there
        // still applies.
        entry.declaredSize = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        m_entries.append(entry);
    }
}

BackupZipReader::~BackupZipReader()
{
    if (m_zip)
        zip_discard(m_zip);
}

// Names must match exactly, and of several entries with the same name the first one wins.
std::optional<BackupZipReader::Entry> BackupZipReader::find(const QString &name) const
{
    for (const Entry &entry : m_entries) {
        if (entry.name == name)
            return entry;
    }
    return std::nullopt;
}

QByteArray BackupZipReader::read(const Entry &entry, quint64 maxSize) const
{
    auto tooLarge = [&](quint64 size) {
        return BackupError(QStringLiteral("Invalid backup: the entry \"%1\" unpacks to %2, "
                                          "more than the %3 a backup entry may hold")
                               .arg(entry.name, sizeText(size), sizeText(maxSize)));
    };
    if (entry.declaredSize > maxSize)
        throw tooLarge(entry.declaredSize);

    struct FileClose
    {
        void operator()(zip_file_t *file) const { zip_fclose(file); }
    };
    std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(m_zip, entry.index, 0));
    if (!file)
        throw BackupError(QStringLiteral("Invalid backup: cannot read \"%1\": %2")
                              .arg(entry.name, QString::fromUtf8(zip_strerror(m_zip))));

    QByteArray data;
    // The declared size is only a claim, so at most 64 MiB is reserved on its word; an entry
    // declaring 1 GiB grows past that only as real data arrives.
    data.reserve(static_cast<qsizetype>(std::min<quint64>(entry.declaredSize, 64ULL << 20)));
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t got = zip_fread(file.get(), buffer, sizeof buffer);
        if (got < 0)
            throw BackupError(
                QStringLiteral("Invalid backup: \"%1\" is damaged: %2")
                    .arg(entry.name, QString::fromUtf8(zip_file_strerror(file.get()))));
        if (got == 0)
            break;
        // The limit is tested before appending, so data never exceeds maxSize. With a limit of
        // 100,000, a first piece of 65,536 bytes is kept and a second one of that size is refused
        // at 131,072.
        if (static_cast<quint64>(data.size()) + static_cast<quint64>(got) > maxSize)
            throw tooLarge(static_cast<quint64>(data.size()) + static_cast<quint64>(got));
        data.append(buffer, static_cast<qsizetype>(got));
    }
    return data;
}
