/*
 * Opens ZIP archives through libzip, looks entries up by normalised path and returns their content
 * decompressed under a size cap. Both factories build a libzip source and pass it to openSource(),
 * which fills the name index before the archive is handed out; lookups then take no lock, because
 * the index does not change afterwards. Reads do share the libzip handle and take m_mutex for it.
 * An entry's position in the archive is the link between the two halves: findFile() yields it and
 * the read methods take it. Failures to open or read surface as EpubError.
 */
#include "epub_v3/parser/epub_archive.h"

#include <QFile>
#include <QMutexLocker>
#include <QScopeGuard>

#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>

// The text is kept twice: converted to a std::string for what(), and as the QString that message()
// returns without converting back.
EpubError::EpubError(const QString &message)
    : std::runtime_error(message.toStdString())
    , m_message(message)
{
}

namespace ArchivePath {

namespace {

// Whether normalize() would return the path as it is: no empty, "." or ".."
// segment and no trailing "/". Most names in a book are, and a big book's
// thousands of lookups then need no splitting and joining.
bool isNormalized(QStringView path)
{
    if (path.isEmpty())
        return false;
    // A leading "/" is skipped here, since it would otherwise show up as an empty first segment
    // and make every absolute path look unnormalised.
    qsizetype start = path.startsWith(QLatin1Char('/')) ? 1 : 0;
    if (start == path.size())
        return true; // "/"
    for (;;) {
        qsizetype end = path.indexOf(QLatin1Char('/'), start);
        if (end < 0)
            end = path.size();
        const QStringView segment = path.sliced(start, end - start);
        // A trailing "/" ends up here too: for "a/" the second round starts at 2, the path's size,
        // and yields an empty segment.
        if (segment.isEmpty() || segment == QLatin1String(".") || segment == QLatin1String(".."))
            return false;
        if (end == path.size())
            return true;
        start = end + 1;
    }
}

} // namespace

// Builds the result as a stack of segments, where ".." pops the one before it. "a/./b/../c"
// becomes "a/c". Normalising a second time changes nothing, so names and lookups that went through
// here can be compared as plain strings.
QString normalize(const QString &path)
{
    if (isNormalized(path))
        return path;
    const bool absolute = path.startsWith(QLatin1Char('/'));
    QStringList out;
    const QStringList segments = path.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString &segment : segments) {
        if (segment == QLatin1String("."))
            continue;
        if (segment == QLatin1String("..")) {
            // A ".." only cancels a real segment. In a relative path with nothing left to cancel
            // it is kept, so "a/../../b" gives "../b"; the check on the last segment stops a
            // second ".." from removing a kept one, so "../../b" stays as it is.
            if (!out.isEmpty() && out.last() != QLatin1String("..")) {
                out.removeLast();
                continue;
            }
            if (absolute)
                continue; // nothing above the root
        }
        out << segment;
    }
    const QString joined = out.join(QLatin1Char('/'));
    if (absolute)
        return QLatin1Char('/') + joined;
    // Reached for an empty path as well, so normalize("") is "." and not an empty string.
    return joined.isEmpty() ? QStringLiteral(".") : joined;
}

QString dirname(const QString &path)
{
    QString p = path;
    // Trailing slashes go first, so "a/b/" has the directory "a", as "a/b" has. The size check
    // keeps the root "/" from being emptied.
    while (p.size() > 1 && p.endsWith(QLatin1Char('/')))
        p.chop(1);
    const qsizetype slash = p.lastIndexOf(QLatin1Char('/'));
    if (slash < 0)
        return QStringLiteral(".");
    // The only slash left of the name is the root itself: "/a" gives "/", where left(0) would give
    // an empty string.
    if (slash == 0)
        return QStringLiteral("/");
    return p.left(slash);
}

QString join(const QString &dir, const QString &path)
{
    // An empty dir has to be caught here: putting "/" between it and "a" would turn the relative
    // "a" into the absolute "/a".
    if (path.startsWith(QLatin1Char('/')) || dir.isEmpty())
        return normalize(path);
    return normalize(dir + QLatin1Char('/') + path);
}

// Drops the leading segments both paths share, climbs out of what remains of `from` and descends
// into what remains of `path`. From "a/d" to "a/b/c.html" one segment is shared, so one ".." is
// followed by "b/c.html", giving "../b/c.html". Equal paths give ".".
QString relative(const QString &path, const QString &from)
{
    const QString target = normalize(path);
    const QString base = normalize(from);
    if (base == QLatin1String("."))
        return target;
    // "." stands for no segments at all; splitting it would yield a segment named "." that counts
    // as a directory.
    auto segmentsOf = [](const QString &p) {
        return p == QLatin1String(".") ? QStringList()
                                       : p.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    };
    const QStringList t = segmentsOf(target);
    const QStringList b = segmentsOf(base);
    qsizetype common = 0;
    while (common < t.size() && common < b.size() && t.at(common) == b.at(common))
        ++common;
    QStringList out;
    for (qsizetype i = common; i < b.size(); ++i)
        out << QStringLiteral("..");
    for (qsizetype i = common; i < t.size(); ++i)
        out << t.at(i);
    return out.isEmpty() ? QStringLiteral(".") : out.join(QLatin1Char('/'));
}

} // namespace ArchivePath

namespace {

// Atomic because it may be set while other threads are reading entries.
std::atomic<qint64> g_maxEntryBytes {EpubArchive::kDefaultMaxEntryBytes};

// Copies the text into a QString, so the result stays valid after the zip_error_t is finalised.
// Callers must therefore call this before zip_error_fini().
QString zipErrorText(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

struct ZipFileCloser
{
    void operator()(zip_file_t *file) const { zip_fclose(file); }
};

// Whole MiB, rounded down: 1.5 MiB is shown as "1 MiB" and anything smaller than one as "0 MiB".
QString sizeText(qint64 bytes)
{
    return QString::number(bytes / (1024 * 1024)) + QStringLiteral(" MiB");
}

QString entryTooLarge(const QString &name, qint64 cap)
{
    return QStringLiteral("EPUB entry too large: %1 expands beyond %2").arg(name, sizeText(cap));
}

// Inflates a raw deflate stream (as stored in a ZIP entry) and checks it
// against the CRC of the entry's header, as the archive reader does when it
// inflates itself. `cap` bounds the output whatever the header declares.
QByteArray inflateEntry(const QByteArray &compressed, const zip_stat_t &stat, const QString &name,
                        qint64 cap)
{
    z_stream stream {};
    // Negative window bits tell zlib to expect raw deflate data without a zlib header or trailer,
    // which is what a ZIP entry holds. No checksum is verified by inflate() in this mode, hence
    // the CRC comparison at the end.
    if (inflateInit2(&stream, -MAX_WBITS) != Z_OK)
        throw EpubError(QStringLiteral("Zlib error"));
    // Set up only after inflateInit2() succeeded; from here on each throw and the normal return
    // release zlib's state through it.
    const auto end = qScopeGuard([&stream] { inflateEnd(&stream); });
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(compressed.constData()));
    stream.avail_in = uInt(compressed.size());

    QByteArray out;
    // The declared size is a hint for the buffer only; a lie costs a regrowth.
    out.resize(qsizetype(std::min<zip_uint64_t>(stat.size, zip_uint64_t(cap))) + 1);
    qsizetype produced = 0;
    for (;;) {
        // Buffer full without the end of the stream: the declared size was too small. The size
        // doubles but stops at cap + 1. The one byte beyond the content, here and in the first
        // size, lets an entry of exactly the cap finish, while a longer one shows itself by
        // filling that byte.
        if (produced == out.size()) {
            if (out.size() > cap)
                throw EpubError(entryTooLarge(name, cap));
            out.resize(qsizetype(std::min<qint64>(qint64(out.size()) * 2, cap + 1)));
        }
        // zlib counts the space in a uInt, so one call is offered at most 1 GiB; a larger buffer
        // is filled over several rounds.
        const qsizetype room = std::min<qsizetype>(out.size() - produced, 1 << 30);
        stream.next_out = reinterpret_cast<Bytef *>(out.data() + produced);
        stream.avail_out = uInt(room);
        const int status = inflate(&stream, Z_NO_FLUSH);
        produced += room - qsizetype(stream.avail_out);
        if (produced > cap)
            throw EpubError(entryTooLarge(name, cap));
        if (status == Z_STREAM_END)
            break;
        // There is always room for output at this point, so no progress with no input left means
        // the data stops before the stream's end marker.
        if (status == Z_BUF_ERROR && stream.avail_in == 0)
            throw EpubError(QStringLiteral("Premature end of file"));
        if (status != Z_OK && status != Z_BUF_ERROR)
            throw EpubError(QStringLiteral("Zlib error"));
    }
    out.truncate(produced);
    // Computed after truncate(), so that the unused tail of the buffer is not part of the
    // checksum.
    if (crc32(0, reinterpret_cast<const Bytef *>(out.constData()), uInt(out.size())) != stat.crc)
        throw EpubError(QStringLiteral("CRC error"));
    return out;
}

} // namespace

qint64 EpubArchive::maxEntryBytes()
{
    return g_maxEntryBytes.load();
}

// Reads already under way keep the cap they started with; the new one applies to later calls.
void EpubArchive::setMaxEntryBytes(qint64 bytes)
{
    g_maxEntryBytes.store(bytes);
}

std::shared_ptr<EpubArchive> EpubArchive::fromFile(const QString &filePath)
{
    // Checked here for the file system's own message on a missing or
    // unreadable file; the archive reader only says "can't open".
    QFile file(filePath);
    // Throws before libzip is involved; the file is opened only as a test and closed again, as
    // libzip opens it by name itself.
    if (!file.open(QIODevice::ReadOnly))
        throw EpubError(file.errorString());
    file.close();

    // Entries are read from the file as they are needed: a big book is not
    // read (and held) whole before its first chapter can be shown.
    zip_error_t error;
    zip_error_init(&error);
    // Start 0 and length -1 cover the whole file.
    zip_source_t *source
        = zip_source_file_create(QFile::encodeName(filePath).constData(), 0, -1, &error);
    if (!source) {
        const QString message = zipErrorText(&error);
        zip_error_fini(&error);
        throw EpubError(message);
    }
    zip_error_fini(&error);
    // The constructor is private, so std::make_shared cannot be used. If openSource() throws, the
    // shared pointer destroys the archive with m_zip still null.
    std::shared_ptr<EpubArchive> archive(new EpubArchive());
    archive->openSource(source);
    return archive;
}

std::shared_ptr<EpubArchive> EpubArchive::fromBytes(QByteArray bytes)
{
    std::shared_ptr<EpubArchive> archive(new EpubArchive());
    archive->m_bytes = std::move(bytes);
    // detach so the buffer libzip reads cannot be shared with a writer
    archive->m_bytes.detach();

    zip_error_t error;
    zip_error_init(&error);
    // The 0 tells libzip not to free the buffer: m_bytes owns it and must not be changed or
    // reallocated while m_zip is open.
    zip_source_t *source = zip_source_buffer_create(
        archive->m_bytes.constData(), zip_uint64_t(archive->m_bytes.size()), 0, &error);
    if (!source) {
        const QString message = zipErrorText(&error);
        zip_error_fini(&error);
        throw EpubError(message);
    }
    zip_error_fini(&error);
    archive->openSource(source);
    return archive;
}

// On success the handle owns `source`, and zip_discard() releases it. The three lists get one
// element per entry, including directories and unnamed entries, so a position in them equals
// libzip's entry index.
void EpubArchive::openSource(zip_source_t *source)
{
    zip_error_t error;
    zip_error_init(&error);
    m_zip = zip_open_from_source(source, ZIP_RDONLY, &error);
    if (!m_zip) {
        // on failure the source is still ours
        zip_source_free(source);
        const QString message = zipErrorText(&error);
        zip_error_fini(&error);
        throw EpubError(message);
    }
    zip_error_fini(&error);

    const zip_int64_t count = zip_get_num_entries(m_zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        const char *raw = zip_get_name(m_zip, zip_uint64_t(i), ZIP_FL_ENC_GUESS);
        const QString name = raw ? QString::fromUtf8(raw) : QString();
        m_names << name;
        m_normalizedNames << ArchivePath::normalize(name);
        // An entry whose name cannot be had counts as a directory, which keeps it out of the
        // lookup table. This is tested on the stored name, because normalising removes the
        // trailing "/".
        const bool directory = name.isEmpty() || name.endsWith(QLatin1Char('/'));
        m_isDirectory << directory;
        // Books list thousands of entries: looked up by name, not scanned.
        if (!directory && !m_fileByName.contains(m_normalizedNames.constLast()))
            m_fileByName.insert(m_normalizedNames.constLast(), int(i));
    }
}

// Runs before the members are destroyed, so m_bytes still exists while libzip lets go of it. The
// null check covers an archive whose opening failed.
EpubArchive::~EpubArchive()
{
    if (m_zip)
        zip_discard(m_zip);
}

// Takes no lock, since m_fileByName is only written while opening. The path is normalised the same
// way as the keys, so "a/./b" finds the entry "a/b".
std::optional<int> EpubArchive::findFile(const QString &path) const
{
    const auto found = m_fileByName.constFind(ArchivePath::normalize(path));
    if (found == m_fileByName.constEnd())
        return std::nullopt;
    return *found;
}

// Passing is no promise that the content fits: an entry without a known size passes, and a
// declared one can be too small. readEntry() repeats this test inline, because m_mutex is not
// recursive and must not be locked again there.
void EpubArchive::checkDeclaredSize(int index) const
{
    QMutexLocker locker(&m_mutex);
    const qint64 cap = maxEntryBytes();
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(m_zip, zip_uint64_t(index), 0, &stat) != 0)
        throw EpubError(zipErrorText(zip_get_error(m_zip)));
    if ((stat.valid & ZIP_STAT_SIZE) && stat.size > zip_uint64_t(cap)) {
        throw EpubError(QStringLiteral("EPUB entry too large: %1 declares %2 bytes (limit %3)")
                            .arg(m_names.value(index), QString::number(stat.size), sizeText(cap)));
    }
}

// An index outside the archive fails at zip_stat_index() with libzip's error. The cap is read
// once, so the declared size and the actual output are held to the same limit even if it is
// changed meanwhile.
QByteArray EpubArchive::readEntry(int index) const
{
    const qint64 cap = maxEntryBytes();
    const QString name = m_names.value(index);
    zip_stat_t stat;
    QByteArray compressed;
    {
        QMutexLocker locker(&m_mutex);
        zip_stat_init(&stat);
        if (zip_stat_index(m_zip, zip_uint64_t(index), 0, &stat) != 0)
            throw EpubError(zipErrorText(zip_get_error(m_zip)));
        // The declared size is only a hint (it can lie), so it is checked here
        // and the actual output is capped again while reading.
        if ((stat.valid & ZIP_STAT_SIZE) && stat.size > zip_uint64_t(cap)) {
            throw EpubError(QStringLiteral("EPUB entry too large: %1 declares %2 bytes (limit %3)")
                                .arg(name, QString::number(stat.size), sizeText(cap)));
        }
        constexpr zip_uint64_t kNeeded = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD
            | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
        // The direct route needs each of these fields: the size and CRC for inflateEntry(), the
        // compressed size for the buffer, which must also stay within the cap before it is
        // allocated. Stored, encrypted or otherwise compressed entries are left to libzip to
        // decode.
        const bool plainDeflate = (stat.valid & kNeeded) == kNeeded
            && stat.comp_method == ZIP_CM_DEFLATE && stat.encryption_method == ZIP_EM_NONE
            && stat.comp_size <= zip_uint64_t(cap);
        // With ZIP_FL_COMPRESSED, zip_fread() returns the deflated bytes as they lie in the
        // archive.
        const zip_flags_t flags = plainDeflate ? ZIP_FL_COMPRESSED : 0;
        // Declared after the lock, so it is closed before the mutex is released, also when an
        // exception leaves the block.
        std::unique_ptr<zip_file_t, ZipFileCloser> file(
            zip_fopen_index(m_zip, zip_uint64_t(index), flags));
        if (!file)
            throw EpubError(zipErrorText(zip_get_error(m_zip)));
        if (plainDeflate) {
            // Only the copy of the deflated bytes holds the lock: inflating,
            // the bulk of the work, runs outside it.
            compressed.resize(qsizetype(stat.comp_size));
            qsizetype done = 0;
            // A single zip_fread() may return fewer bytes than asked for, so it is repeated until
            // the buffer is full.
            while (done < compressed.size()) {
                const zip_int64_t n = zip_fread(file.get(), compressed.data() + done,
                                                zip_uint64_t(compressed.size() - done));
                if (n < 0)
                    throw EpubError(zipErrorText(zip_file_get_error(file.get())));
                if (n == 0)
                    throw EpubError(QStringLiteral("Premature end of file"));
                done += qsizetype(n);
            }
        } else {
            QByteArray out;
            // A declared size above the cap has been rejected already, so this reservation is
            // bounded.
            if (stat.valid & ZIP_STAT_SIZE)
                out.reserve(qsizetype(stat.size));
            char buffer[64 * 1024];
            for (;;) {
                const zip_int64_t n = zip_fread(file.get(), buffer, sizeof(buffer));
                if (n < 0)
                    throw EpubError(zipErrorText(zip_file_get_error(file.get())));
                if (n == 0)
                    break;
                // Tested before appending, so `out` never grows beyond the cap, whatever the
                // header declared.
                if (out.size() + n > cap)
                    throw EpubError(entryTooLarge(name, cap));
                out.append(buffer, qsizetype(n));
            }
            return out;
        }
    }
    return inflateEntry(compressed, stat, name, cap);
}

// Unlike readEntry(), it does not reject an entry above the cap; it only returns no more than
// that. Decompression happens inside zip_fread(), so the lock is held for the whole read.
QByteArray EpubArchive::readEntryStart(int index, qint64 maxBytes) const
{
    QMutexLocker locker(&m_mutex);
    std::unique_ptr<zip_file_t, ZipFileCloser> file(zip_fopen_index(m_zip, zip_uint64_t(index), 0));
    if (!file)
        throw EpubError(zipErrorText(zip_get_error(m_zip)));
    QByteArray out(qsizetype(std::min(maxBytes, maxEntryBytes())), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < out.size()) {
        const zip_int64_t n
            = zip_fread(file.get(), out.data() + done, zip_uint64_t(out.size() - done));
        if (n < 0)
            throw EpubError(zipErrorText(zip_file_get_error(file.get())));
        if (n == 0)
            break;
        done += qsizetype(n);
    }
    // A short entry ends the loop early: with maxBytes 4096 and 100 bytes of content, the 3996
    // uninitialised bytes are cut off here.
    out.truncate(done);
    return out;
}

// None means only that no file has this name; an entry that exists but cannot be read throws from
// readEntry().
std::optional<QByteArray> EpubArchive::readFile(const QString &path) const
{
    const std::optional<int> index = findFile(path);
    if (!index)
        return std::nullopt;
    return readEntry(*index);
}
