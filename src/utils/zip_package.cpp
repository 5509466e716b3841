/*
 * Wraps libzip for writing and reading ZIP packages, turning its error codes into ZipPackageError.
 * A writer collects entries for a file or for a memory buffer; libzip reads their data and
 * produces the archive only in close(), so sources must last until then. A reader works on bytes
 * it holds itself and unpacks one entry per call, under a size limit shared by all readers.
 */
#include "utils/zip_package.h"

#include <QFile>

#include <zip.h>

#include <atomic>
#include <cstdio>

namespace {

QString zipErrorText(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

// For calls that report a bare code instead of filling a zip_error_t. The text is copied into a
// QString before zip_error_fini, which may free the string it came from.
QString zipErrorText(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    const QString text = zipErrorText(&error);
    zip_error_fini(&error);
    return text;
}

// Atomic because the limit is global, and readers on several threads may load it while it is being
// changed.
std::atomic<qint64> g_maxEntryBytes {ZipPackageReader::kDefaultMaxEntryBytes};

ZipPackageError entryTooLarge(const QString &name, qint64 cap)
{
    return ZipPackageError(name + QStringLiteral(": entry larger than ")
                           + QString::number(cap / (1024 * 1024)) + QStringLiteral(" MiB"));
}

struct ZipFileCloser
{
    void operator()(zip_file_t *file) const
    {
        if (file)
            zip_fclose(file);
    }
};

} // namespace

ZipPackageWriter::ZipPackageWriter()
{
    zip_error_t error;
    zip_error_init(&error);
    m_memory = zip_source_buffer_create(nullptr, 0, 0, &error);
    if (!m_memory) {
        const QString text = zipErrorText(&error);
        zip_error_fini(&error);
        throw ZipPackageError(text);
    }
    // The archive frees its source on close; keep it to read the result.
    zip_source_keep(m_memory);
    m_archive = zip_open_from_source(m_memory, ZIP_TRUNCATE, &error);
    if (!m_archive) {
        const QString text = zipErrorText(&error);
        zip_error_fini(&error);
        zip_source_free(m_memory);
        m_memory = nullptr;
        throw ZipPackageError(text);
    }
    zip_error_fini(&error);
}

// Leaves m_memory unset, which is how close() knows that the result is a file and returns no
// bytes. ZIP_TRUNCATE makes the archive start empty even if the path already holds one.
ZipPackageWriter::ZipPackageWriter(const QString &path)
{
    int code = 0;
    m_archive = zip_open(QFile::encodeName(path).constData(), ZIP_CREATE | ZIP_TRUNCATE, &code);
    if (!m_archive)
        throw ZipPackageError(zipErrorText(code));
}

// After a successful close() both pointers are null and nothing is left to do. Otherwise
// zip_discard drops the entries without writing an archive.
ZipPackageWriter::~ZipPackageWriter()
{
    if (m_archive)
        zip_discard(m_archive);
    if (m_memory)
        zip_source_free(m_memory);
}

// Reads the archive's own error state, so m_archive must still be open. A null source can be
// reported this way too, because libzip records on the archive why it could not create one.
void ZipPackageWriter::fail(const QString &context)
{
    const QString text = context + QStringLiteral(": ") + zipErrorText(zip_get_error(m_archive));
    throw ZipPackageError(text);
}

void ZipPackageWriter::addSource(const QString &name, zip_source *source, Compression compression)
{
    if (!source)
        fail(name);
    const QByteArray encodedName = name.toUtf8();
    // With ZIP_FL_OVERWRITE, adding a name a second time replaces the earlier entry instead of
    // failing.
    const zip_int64_t index = zip_file_add(m_archive, encodedName.constData(), source,
                                           ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    // libzip takes over the source only when the add succeeds; until then it has to be freed here.
    if (index < 0) {
        zip_source_free(source);
        fail(name);
    }
    const zip_int32_t method = compression == Compression::Stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE;
    if (zip_set_file_compression(m_archive, static_cast<zip_uint64_t>(index), method, 0) != 0)
        fail(name);
}

void ZipPackageWriter::addBytes(const QString &name, const QByteArray &bytes,
                                Compression compression)
{
    if (!m_archive)
        throw ZipPackageError(QStringLiteral("archive already closed"));
    // The source only points at the data, which libzip reads in close(). The pinned copy keeps
    // that buffer alive even if the caller drops or changes its own array.
    m_pinned.push_back(bytes);
    const QByteArray &pinned = m_pinned.back();
    addSource(name,
              zip_source_buffer(m_archive, pinned.constData(),
                                static_cast<zip_uint64_t>(pinned.size()), 0),
              compression);
}

void ZipPackageWriter::addFile(const QString &name, const QString &sourcePath,
                               Compression compression)
{
    if (!m_archive)
        throw ZipPackageError(QStringLiteral("archive already closed"));
    // Start 0 and length -1 mean the whole file. Its contents are read in close(), so the file
    // must stay in place until then.
    addSource(name, zip_source_file(m_archive, QFile::encodeName(sourcePath).constData(), 0, -1),
              compression);
}

QByteArray ZipPackageWriter::close()
{
    if (!m_archive)
        throw ZipPackageError(QStringLiteral("archive already closed"));
    // On failure the archive stays open and m_archive stays set, so fail() can read the error and
    // the destructor discards it.
    if (zip_close(m_archive) != 0)
        fail(QStringLiteral("close"));
    // Cleared so that the destructor does not discard a closed archive; the pinned data is no
    // longer needed once it has been written.
    m_archive = nullptr;
    m_pinned.clear();
    if (!m_memory)
        return {};

    QByteArray result;
    if (zip_source_open(m_memory) != 0)
        throw ZipPackageError(zipErrorText(zip_source_error(m_memory)));
    // The size is found by seeking to the end and asking for the position, then going back to the
    // start to read.
    zip_source_seek(m_memory, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(m_memory);
    zip_source_seek(m_memory, 0, SEEK_SET);
    if (size > 0) {
        result.resize(static_cast<qsizetype>(size));
        const zip_int64_t read
            = zip_source_read(m_memory, result.data(), static_cast<zip_uint64_t>(size));
        if (read != size)
            result.clear();
    }
    zip_source_close(m_memory);
    // Gives up the reference kept in the constructor; the null pointer stops the destructor from
    // freeing it again.
    zip_source_free(m_memory);
    m_memory = nullptr;
    return result;
}

ZipPackageReader::ZipPackageReader(const QByteArray &bytes)
    : m_bytes(bytes)
{
    zip_error_t error;
    zip_error_init(&error);
    // The source points into m_bytes without copying, so the member must stay unchanged for as
    // long as the archive is open.
    zip_source_t *source = zip_source_buffer_create(
        m_bytes.constData(), static_cast<zip_uint64_t>(m_bytes.size()), 0, &error);
    if (source)
        m_archive = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!m_archive) {
        const QString text = zipErrorText(&error);
        zip_error_fini(&error);
        // An archive that opened owns its source; after a failed open it is still ours to free.
        if (source)
            zip_source_free(source);
        throw ZipPackageError(text);
    }
    zip_error_fini(&error);
}

ZipPackageReader::~ZipPackageReader()
{
    if (m_archive)
        zip_discard(m_archive);
}

QStringList ZipPackageReader::entryNames() const
{
    QStringList names;
    const zip_int64_t count = zip_get_num_entries(m_archive, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        if (const char *name
            = zip_get_name(m_archive, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS))
            names.append(QString::fromUtf8(name));
    }
    return names;
}

bool ZipPackageReader::contains(const QString &name) const
{
    return zip_name_locate(m_archive, name.toUtf8().constData(), ZIP_FL_ENC_GUESS) >= 0;
}

// An empty optional means only that there is no such entry; one that is too large or cannot be
// unpacked throws.
std::optional<QByteArray> ZipPackageReader::read(const QString &name) const
{
    const zip_int64_t index
        = zip_name_locate(m_archive, name.toUtf8().constData(), ZIP_FL_ENC_GUESS);
    if (index < 0)
        return std::nullopt;
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_archive, static_cast<zip_uint64_t>(index), 0, &stat) != 0)
        throw ZipPackageError(zipErrorText(zip_get_error(m_archive)));
    // The declared size may lie either way: it is checked before reading
    // and the inflated output is capped again while reading.
    const qint64 cap = maxEntryBytes();
    // The cap is loaded once per call, so a change made meanwhile applies to later reads. An entry
    // of exactly `cap` bytes passes.
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > static_cast<zip_uint64_t>(cap))
        throw entryTooLarge(name, cap);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(m_archive, static_cast<zip_uint64_t>(index), 0));
    if (!file)
        throw ZipPackageError(name + QStringLiteral(": ") + zipErrorText(zip_get_error(m_archive)));

    QByteArray bytes;
    if (stat.valid & ZIP_STAT_SIZE)
        bytes.reserve(static_cast<qsizetype>(stat.size));
    char buffer[64 * 1024];
    for (;;) {
        const zip_int64_t n = zip_fread(file.get(), buffer, sizeof buffer);
        if (n < 0)
            throw ZipPackageError(name + QStringLiteral(": ")
                                  + zipErrorText(zip_file_get_error(file.get())));
        if (n == 0)
            break;
        // Tested before appending, so the result never grows past the cap: with a cap of 100 KiB,
        // a first block of 64 KiB is kept and a second full one throws.
        if (bytes.size() + n > cap)
            throw entryTooLarge(name, cap);
        bytes.append(buffer, static_cast<qsizetype>(n));
    }
    return bytes;
}

qint64 ZipPackageReader::maxEntryBytes()
{
    return g_maxEntryBytes.load();
}

// Applies to every reader in the process, including those already open, from their next read() on.
void ZipPackageReader::setMaxEntryBytes(qint64 bytes)
{
    g_maxEntryBytes.store(bytes);
}
