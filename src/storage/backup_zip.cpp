/*
 * Writes ZIP archives by hand on top of zlib and reads them back through libzip. An entry goes
 * through beginEntry, write and endEntry in that order: a local header with placeholder sizes goes
 * out first, the data follows as DEFLATE output, and then the writer seeks back to fill in CRC and
 * sizes. The first 16 KiB are held back to choose the compression level, and each completed entry
 * leaves a record from which finish builds the central directory. The in-memory writer collects
 * named byte arrays and runs them through the stream writer over a buffer. The reader lists the
 * entries when it opens an archive and inflates one on request, counting the bytes against the
 * caller's limit.
 */
#include "storage/backup_zip.h"

#include "storage/backup_error.h"

#include <QBuffer>
#include <QFile>
#include <QFileDevice>
#include <QLocale>
#include <QSet>
#include <QtEndian>

#include <zip.h>
#include <zlib.h>

#include <vector>

namespace {

QString libzipError(zip_error_t *error)
{
    return QString::fromUtf8(zip_error_strerror(error));
}

QString libzipError(int code)
{
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // The text belongs to the error object, so it is copied into a QString before zip_error_fini
    // releases it.
    const QString text = libzipError(&error);
    zip_error_fini(&error);
    return text;
}

QString sizeText(quint64 bytes)
{
    // formattedDataSize takes a signed count, so larger values are clamped rather than turning
    // negative. The C locale keeps the text the same under any user setting.
    return QLocale::c().formattedDataSize(static_cast<qint64>(std::min<quint64>(bytes, INT64_MAX)));
}

} // namespace

// ------------------------------------------------------------------ writing

namespace {

constexpr quint32 kLocalHeader = 0x04034b50;
constexpr quint32 kCentralHeader = 0x02014b50;
constexpr quint32 kEndOfDirectory = 0x06054b50;
constexpr quint32 kZip64EndOfDirectory = 0x06064b50;
constexpr quint32 kZip64Locator = 0x07064b50;
constexpr quint16 kZip64ExtraId = 0x0001;
constexpr quint16 kUtf8NameFlag = 0x0800;
constexpr quint16 kDeflate = 8;
constexpr quint16 kVersionDeflate = 20;
constexpr quint16 kVersionZip64 = 45;
// The high byte of "version made by" names the host system, 3 for Unix; finish ORs the version
// into the low byte.
constexpr quint16 kMadeByUnix = 3 << 8;
// The upper half of the external attributes holds the Unix mode, here a regular file with
// rw-r--r--.
constexpr quint32 kRegularFile = 0100644u << 16;
// In a 32-bit or 16-bit field the highest value is itself the mark for "see the ZIP64 record".
// That is why the limits below are tested with >= and not with >.
constexpr quint64 kMax32 = 0xFFFFFFFFu;
constexpr quint64 kMax16 = 0xFFFFu;

// Deflating the first bytes of an entry tells whether the rest is worth
// compressing: book files are mostly compressed already and encrypted ones
// look random, and for those DEFLATE's stored blocks cost a copy where
// compressing costs seconds per hundred megabytes.
constexpr qsizetype kProbeSize = 16 * 1024;
constexpr size_t kOutputChunk = 256 * 1024;
// EVP and zlib count in 32 bits.
constexpr qsizetype kInputSlice = 1 << 30;

// Builds a header field by field; the calls chain in on-disk order. Values are cut to the field's
// width without a check, so a caller must clamp whatever may not fit.
class LittleEndian
{
public:
    LittleEndian &u16(quint64 v) { return put<quint16>(v); }
    LittleEndian &u32(quint64 v) { return put<quint32>(v); }
    LittleEndian &u64(quint64 v) { return put<quint64>(v); }
    LittleEndian &bytes(const QByteArray &v)
    {
        m_bytes += v;
        return *this;
    }
    const QByteArray &data() const { return m_bytes; }

private:
    template<typename T> LittleEndian &put(quint64 v)
    {
        char raw[sizeof(T)];
        qToLittleEndian<T>(static_cast<T>(v), raw);
        m_bytes.append(raw, sizeof(T));
        return *this;
    }
    QByteArray m_bytes;
};

// MS-DOS date and time of a local time, clamped to the years they can hold.
std::pair<quint16, quint16> dosDateTime(const QDateTime &modified)
{
    QDateTime local = modified.toLocalTime();
    if (!local.isValid() || local.date().year() < 1980)
        local = QDateTime(QDate(1980, 1, 1), QTime(0, 0));
    else if (local.date().year() > 2107)
        local = QDateTime(QDate(2107, 12, 31), QTime(23, 59, 58));
    const QDate d = local.date();
    const QTime t = local.time();
    // Time comes first in the pair, date second. Seconds are stored halved, so odd ones lose one:
    // 13:45:31 gives 13 << 11 | 45 << 5 | 15 = 28079, and 2024-05-17 gives 44 << 9 | 5 << 5 | 17 =
    // 22705.
    return {static_cast<quint16>((t.hour() << 11) | (t.minute() << 5) | (t.second() / 2)),
            static_cast<quint16>(((d.year() - 1980) << 9) | (d.month() << 5) | d.day())};
}

} // namespace

struct BackupZipStreamWriter::State
{
    // What the central directory needs to know about an entry. It is filled from beginEntry to
    // endEntry and joins records only when the entry is complete.
    struct Record
    {
        QByteArray name;
        quint32 crc = 0;
        quint64 compressed = 0;
        quint64 uncompressed = 0;
        // Device position of the local header, needed by endEntry to write back the sizes and by
        // finish for the directory.
        quint64 offset = 0;
        // Whether the local header has room for 64-bit sizes. This is fixed in beginEntry, because
        // the header cannot grow once data follows it.
        bool zip64Local = false;
    };

    explicit State(QIODevice &device)
        : out(device)
    {
    }
    ~State()
    {
        // Both compressors are set up on first use, so only those that were started are ended.
        if (zlibReady)
            deflateEnd(&zs);
        if (probeReady)
            deflateEnd(&probeZs);
    }

    QIODevice &out;
    quint16 dosTime = 0;
    quint16 dosDate = 0;
    std::vector<Record> records;
    // UTF-8 names of the completed entries, for refusing duplicates.
    QSet<QByteArray> names;
    bool finished = false;

    bool inEntry = false;
    Record current;
    BackupZipStreamWriter::Content content = BackupZipStreamWriter::Content::Any;
    QByteArray probe; // the entry's first bytes, until the level is chosen
    // False while the entry's bytes still gather in probe, true once startDeflate has chosen a
    // level.
    bool deflating = false;
    // One compressor, reset for each entry: setting one up costs more than
    // compressing a small file.
    bool zlibReady = false;
    z_stream zs {};
    bool probeReady = false;
    z_stream probeZs {};
    // Shared by the trial run and the real compression. The trial is over before real output is
    // produced, so they do not overwrite each other.
    QByteArray output = QByteArray(static_cast<qsizetype>(kOutputChunk), Qt::Uninitialized);

    [[noreturn]] void writeFailed() const
    {
        // A device that is not a file, such as a QBuffer, gives null here and gets a general name
        // in the message.
        const auto *file = qobject_cast<const QFileDevice *>(&out);
        throw StorageError(QStringLiteral("Cannot write %1: %2")
                               .arg(file ? file->fileName() : QStringLiteral("the backup archive"),
                                    out.errorString()));
    }

    void put(const QByteArray &bytes)
    {
        // A short write counts as a failure too, since the recorded offsets rely on every byte
        // having arrived.
        if (out.write(bytes) != bytes.size())
            writeFailed();
    }

    void seek(quint64 at)
    {
        if (!out.seek(static_cast<qint64>(at)))
            writeFailed();
    }

    // Whether the fastest level shrinks the sample by at least 5 %.
    bool worthCompressing(QByteArrayView sample)
    {
        // Too little data to judge by, and too little to cost much time.
        if (sample.size() < 1024)
            return true;
        if (!probeReady) {
            probeZs = z_stream {};
            // Negative window bits give raw DEFLATE without zlib's header and trailer, which is
            // the form ZIP stores. If the trial cannot start, the entry is simply compressed as
            // usual.
            if (deflateInit2(&probeZs, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
                return true;
            probeReady = true;
        } else if (deflateReset(&probeZs) != Z_OK) {
            return true;
        }
        // With deflateBound's worth of room, a single Z_FINISH call can complete the sample, so no
        // output loop is needed.
        const auto bound
            = static_cast<qsizetype>(deflateBound(&probeZs, static_cast<uLong>(sample.size())));
        if (output.size() < bound)
            output.resize(bound);
        probeZs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(sample.data()));
        probeZs.avail_in = static_cast<uInt>(sample.size());
        probeZs.next_out = reinterpret_cast<Bytef *>(output.data());
        probeZs.avail_out = static_cast<uInt>(output.size());
        const int result = deflate(&probeZs, Z_FINISH);
        // Integer form of "below 95 %": a 16,384-byte sample passes at 15,564 bytes (311,280 <
        // 311,296) and fails at 15,565. An unfinished run counts as worth compressing.
        return result != Z_STREAM_END
            || probeZs.total_out * 20 < static_cast<uLong>(sample.size()) * 19;
    }

    // Chooses level and strategy for the open entry, then sends the held-back probe bytes through
    // the compressor. Even without compression the output is a DEFLATE stream of stored blocks, so
    // the method already written in the local header stays right.
    void startDeflate()
    {
        int level = Z_DEFAULT_COMPRESSION;
        int strategy = Z_DEFAULT_STRATEGY;
        if (content == BackupZipStreamWriter::Content::Base64Text)
            strategy = Z_HUFFMAN_ONLY;
        else if (!worthCompressing(probe))
            level = Z_NO_COMPRESSION;
        if (!zlibReady) {
            zs = z_stream {};
            if (deflateInit2(&zs, level, Z_DEFLATED, -15, 8, strategy) != Z_OK)
                throw BackupError(QStringLiteral("Failed to encode zip: zlib cannot start"));
            zlibReady = true;
        } else if (deflateReset(&zs) != Z_OK || deflateParams(&zs, level, strategy) != Z_OK) {
            throw BackupError(QStringLiteral("Failed to encode zip: zlib cannot start"));
        }
        deflating = true;
        // Takes the bytes out of probe while keeping them alive for the call below.
        const QByteArray first = std::exchange(probe, QByteArray());
        deflateInput(first, Z_NO_FLUSH);
    }

    // Compresses data and writes the output straight to the device, adding it to the entry's
    // compressed size. The outer loop runs once even for empty data, which is how endEntry gets
    // Z_FINISH through without input.
    void deflateInput(QByteArrayView data, int flush)
    {
        qsizetype offset = 0;
        do {
            const qsizetype slice = std::min(kInputSlice, data.size() - offset);
            const bool last = offset + slice == data.size();
            zs.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(data.data() + offset));
            zs.avail_in = static_cast<uInt>(slice);
            // Only the last slice carries the caller's flush; Z_FINISH on an earlier one would end
            // the stream too soon. For example, 2.5 GiB go in as slices of 1, 1 and 0.5 GiB.
            const int mode = last ? flush : Z_NO_FLUSH;
            int result = Z_OK;
            do {
                zs.next_out = reinterpret_cast<Bytef *>(output.data());
                zs.avail_out = static_cast<uInt>(output.size());
                result = deflate(&zs, mode);
                // Z_BUF_ERROR is let through: it only says that no progress was possible, as when
                // the previous call filled the buffer exactly and nothing was left.
                if (result == Z_STREAM_ERROR)
                    throw BackupError(QStringLiteral("Failed to encode zip: zlib failed"));
                const qsizetype produced = output.size() - static_cast<qsizetype>(zs.avail_out);
                if (produced > 0) {
                    if (out.write(output.constData(), produced) != produced)
                        writeFailed();
                    current.compressed += static_cast<quint64>(produced);
                }
            } while (zs.avail_out == 0 || (mode == Z_FINISH && result != Z_STREAM_END));
            offset += slice;
        } while (offset < data.size());
    }
};

BackupZipStreamWriter::BackupZipStreamWriter(QIODevice &out, const QDateTime &modified)
    : m_state(std::make_unique<State>(out))
{
    std::tie(m_state->dosTime, m_state->dosDate) = dosDateTime(modified);
}

BackupZipStreamWriter::~BackupZipStreamWriter() = default;

void BackupZipStreamWriter::beginEntry(const QString &name, quint64 sizeHint, Content content)
{
    State &s = *m_state;
    if (s.finished || s.inEntry)
        throw BackupError(QStringLiteral("Failed to encode zip: entries must follow each other"));
    const QByteArray utf8 = name.toUtf8();
    // The header stores the name's length in 16 bits, counted in UTF-8 bytes and not in
    // characters.
    if (utf8.isEmpty() || static_cast<quint64>(utf8.size()) > kMax16)
        throw BackupError(QStringLiteral("Failed to encode zip: bad entry name \"%1\"").arg(name));
    if (s.names.contains(utf8))
        throw BackupError(
            QStringLiteral("Failed to encode zip: \"%1\" is in the archive already").arg(name));

    s.current = State::Record {};
    s.current.name = utf8;
    s.current.offset = static_cast<quint64>(s.out.pos());
    s.current.crc = static_cast<quint32>(crc32(0, nullptr, 0));
    // Stored blocks add 5 bytes per 64 KiB; leave that much room below the limit.
    s.current.zip64Local = sizeHint >= kMax32 - (kMax32 >> 8);

    // Fixed part of 30 bytes, then the name. endEntry writes into this layout by offset, so the
    // two must change together. With ZIP64 both sizes hold the 0xFFFFFFFF mark, and the extra
    // field takes 20 bytes: 4 for id and length, 16 for two sizes.
    LittleEndian header;
    header.u32(kLocalHeader)
        .u16(s.current.zip64Local ? kVersionZip64 : kVersionDeflate)
        .u16(kUtf8NameFlag)
        .u16(kDeflate)
        .u16(s.dosTime)
        .u16(s.dosDate)
        .u32(0) // CRC, written back at the end
        .u32(s.current.zip64Local ? kMax32 : 0)
        .u32(s.current.zip64Local ? kMax32 : 0)
        .u16(static_cast<quint64>(utf8.size()))
        .u16(s.current.zip64Local ? 20 : 0)
        .bytes(utf8);
    if (s.current.zip64Local)
        header.u16(kZip64ExtraId).u16(16).u64(0).u64(0);
    s.put(header.data());
    s.inEntry = true;
    s.content = content;
    s.deflating = false;
    s.probe.clear();
}

void BackupZipStreamWriter::write(QByteArrayView data)
{
    State &s = *m_state;
    if (!s.inEntry)
        throw BackupError(QStringLiteral("Failed to encode zip: no entry is open"));
    if (data.isEmpty())
        return;
    s.current.uncompressed += static_cast<quint64>(data.size());
    // The CRC covers the uncompressed bytes and is updated here, before it matters whether they
    // are held back or compressed.
    s.current.crc
        = static_cast<quint32>(crc32_z(s.current.crc, reinterpret_cast<const Bytef *>(data.data()),
                                       static_cast<z_size_t>(data.size())));
    if (s.deflating) {
        s.deflateInput(data, Z_NO_FLUSH);
        return;
    }
    // Fills the probe up to 16 KiB; what is left over goes to the compressor right after it. With
    // 10,000 bytes held and 20,000 arriving, 6,384 complete the probe and 13,616 follow directly,
    // so the order is kept.
    const qsizetype take = std::min(kProbeSize - s.probe.size(), data.size());
    s.probe.append(data.first(take));
    if (s.probe.size() < kProbeSize)
        return;
    s.startDeflate();
    if (take < data.size())
        s.deflateInput(data.sliced(take), Z_NO_FLUSH);
}

void BackupZipStreamWriter::endEntry()
{
    State &s = *m_state;
    if (!s.inEntry)
        throw BackupError(QStringLiteral("Failed to encode zip: no entry is open"));
    // An entry shorter than the probe size has sent nothing yet. An empty one passes here too and
    // still gets a valid, empty DEFLATE stream.
    if (!s.deflating)
        s.startDeflate();
    s.deflateInput(QByteArrayView(), Z_FINISH);
    s.deflating = false;
    s.inEntry = false;

    State::Record &entry = s.current;
    // Sizes that reach the 32-bit mark cannot be written into a header made without ZIP64 room.
    if (!entry.zip64Local && (entry.compressed >= kMax32 || entry.uncompressed >= kMax32))
        throw BackupError(QStringLiteral("Failed to encode zip: \"%1\" grew past 4 GiB while "
                                         "it was archived")
                              .arg(QString::fromUtf8(entry.name)));
    const quint64 end = static_cast<quint64>(s.out.pos());
    // The CRC lies 14 bytes into the local header, after the signature (4) and five 16-bit fields
    // (10).
    s.seek(entry.offset + 14);
    if (entry.zip64Local) {
        s.put(LittleEndian().u32(entry.crc).data());
        // Past the fixed 30 bytes, the name and the extra field's id and length. ZIP64 puts the
        // uncompressed size first, whereas the 32-bit fields below start with the compressed one.
        s.seek(entry.offset + 30 + static_cast<quint64>(entry.name.size()) + 4);
        s.put(LittleEndian().u64(entry.uncompressed).u64(entry.compressed).data());
    } else {
        s.put(LittleEndian().u32(entry.crc).u32(entry.compressed).u32(entry.uncompressed).data());
    }
    // Back to the end of the data, or the next header would overwrite this entry.
    s.seek(end);
    // The name has to be copied before the record is moved away in the next step.
    s.names.insert(entry.name);
    s.records.push_back(std::move(entry));
}

// Writes one directory record for each completed entry, then the end records. It refuses to run
// twice or while an entry is open.
void BackupZipStreamWriter::finish()
{
    State &s = *m_state;
    if (s.finished || s.inEntry)
        throw BackupError(QStringLiteral("Failed to encode zip: an entry is still open"));
    const quint64 directoryOffset = static_cast<quint64>(s.out.pos());
    for (const State::Record &entry : s.records) {
        // The ZIP64 extra holds only the values that do not fit, in this fixed order; a reader
        // matches them to the fields marked 0xFFFFFFFF. A 100-byte entry at offset 5 GiB gets the
        // offset alone: 8 bytes of data, 12 with id and length.
        LittleEndian extra;
        if (entry.uncompressed >= kMax32)
            extra.u64(entry.uncompressed);
        if (entry.compressed >= kMax32)
            extra.u64(entry.compressed);
        if (entry.offset >= kMax32)
            extra.u64(entry.offset);
        // An entry whose local header has ZIP64 room keeps version 45 even if its sizes turned out
        // small and need no extra here.
        const bool zip64 = entry.zip64Local || !extra.data().isEmpty();
        const quint16 version = zip64 ? kVersionZip64 : kVersionDeflate;
        LittleEndian record;
        record.u32(kCentralHeader)
            .u16(kMadeByUnix | version)
            .u16(version)
            .u16(kUtf8NameFlag)
            .u16(kDeflate)
            .u16(s.dosTime)
            .u16(s.dosDate)
            .u32(entry.crc)
            .u32(std::min(entry.compressed, kMax32))
            .u32(std::min(entry.uncompressed, kMax32))
            .u16(static_cast<quint64>(entry.name.size()))
            .u16(extra.data().isEmpty() ? 0 : 4 + static_cast<quint64>(extra.data().size()))
            .u16(0) // comment
            .u16(0) // disk
            .u16(0) // internal attributes
            .u32(kRegularFile)
            .u32(std::min(entry.offset, kMax32))
            .bytes(entry.name);
        if (!extra.data().isEmpty())
            record.u16(kZip64ExtraId)
                .u16(static_cast<quint64>(extra.data().size()))
                .bytes(extra.data());
        s.put(record.data());
    }
    // Measured before the end records, so it is both the end of the directory and the place where
    // a ZIP64 end record would start.
    const quint64 directoryEnd = static_cast<quint64>(s.out.pos());
    const quint64 directorySize = directoryEnd - directoryOffset;
    const quint64 count = s.records.size();

    LittleEndian end;
    if (count >= kMax16 || directoryOffset >= kMax32 || directorySize >= kMax32) {
        end.u32(kZip64EndOfDirectory)
            .u64(44)
            .u16(kMadeByUnix | kVersionZip64)
            .u16(kVersionZip64)
            .u32(0)
            .u32(0)
            .u64(count)
            .u64(count)
            .u64(directorySize)
            .u64(directoryOffset);
        // The locator leads a reader from the classic end record back to the ZIP64 one, which lies
        // at directoryEnd. The last value is the number of disks.
        end.u32(kZip64Locator).u32(0).u64(directoryEnd).u32(1);
    }
    // Present in either case. Values too large for it are capped to the mark that sends a reader
    // to the ZIP64 record.
    end.u32(kEndOfDirectory)
        .u16(0)
        .u16(0)
        .u16(std::min(count, kMax16))
        .u16(std::min(count, kMax16))
        .u32(std::min(directorySize, kMax32))
        .u32(std::min(directoryOffset, kMax32))
        .u16(0);
    s.put(end.data());
    s.finished = true;
}

int BackupZipStreamWriter::entryCount() const
{
    return static_cast<int>(m_state->records.size());
}

BackupZipWriter::BackupZipWriter(const QDateTime &modified)
    : m_modified(modified)
{
}

void BackupZipWriter::addFile(const QString &name, const QByteArray &data)
{
    // The binding is a reference, so a repeated name gets its new bytes in place and the stream
    // writer below never meets a duplicate.
    for (auto &[existing, bytes] : m_entries) {
        if (existing == name) {
            bytes = data;
            return;
        }
    }
    m_entries.append({name, data});
}

QByteArray BackupZipWriter::finish()
{
    QBuffer buffer;
    buffer.open(QIODevice::ReadWrite);
    BackupZipStreamWriter zip(buffer, m_modified);
    for (const auto &[name, bytes] : std::as_const(m_entries)) {
        // The size is known exactly here, so the ZIP64 decision does not rest on a guess.
        zip.beginEntry(name, static_cast<quint64>(bytes.size()));
        zip.write(bytes);
        zip.endEntry();
    }
    zip.finish();
    // Reached only when encoding succeeded; after an exception the entries are still there.
    // Calling finish again without adding files gives an archive with no entries.
    m_entries.clear();
    if (buffer.data().isEmpty())
        throw BackupError(QStringLiteral("Failed to encode zip"));
    return buffer.data();
}

BackupZipReader::BackupZipReader(const QString &path)
{
    int code = 0;
    const QByteArray localPath = QFile::encodeName(path);
    // ZIP_CHECKCONS makes libzip compare the archive's headers with each other, so an inconsistent
    // archive already fails at opening.
    m_zip = zip_open(localPath.constData(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
    if (!m_zip)
        throw BackupError(QStringLiteral("Cannot open backup archive: ") + libzipError(code));

    const zip_int64_t count = zip_get_num_entries(m_zip, 0);
    for (zip_int64_t i = 0; i < count; ++i) {
        zip_stat_t stat;
        zip_stat_init(&stat);
        // Entries without a readable name are skipped. The archive's own index is stored for that
        // reason: after a skip, the position in m_entries no longer matches it.
        if (zip_stat_index(m_zip, static_cast<zip_uint64_t>(i), 0, &stat) != 0
            || !(stat.valid & ZIP_STAT_NAME))
            continue;
        Entry entry;
        entry.name = QString::fromUtf8(stat.name);
        entry.index = static_cast<quint64>(i);
        // A missing size counts as 0 and so passes the first check in readSlices; the count of
        // inflated bytes there still enforces the limit.
        entry.declaredSize = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
        m_entries.append(entry);
    }
}

BackupZipReader::~BackupZipReader()
{
    // Closes the archive without writing anything back.
    if (m_zip)
        zip_discard(m_zip);
}

std::optional<BackupZipReader::Entry> BackupZipReader::find(const QString &name) const
{
    // If the archive holds a name twice, the first entry is returned.
    for (const Entry &entry : m_entries) {
        if (entry.name == name)
            return entry;
    }
    return std::nullopt;
}

QByteArray BackupZipReader::read(const Entry &entry, quint64 maxSize) const
{
    QByteArray data;
    // The declared size is the archive's claim: room for more than the caller
    // accepts is never made (readSlices refuses such an entry first).
    if (entry.declaredSize <= maxSize)
        data.reserve(static_cast<qsizetype>(std::min<quint64>(entry.declaredSize, 64ULL << 20)));
    readSlices(entry, maxSize, [&data](QByteArrayView slice) { data.append(slice); });
    return data;
}

// Checks the limit twice: against the declared size before anything is opened, and against the
// bytes really inflated. An entry of exactly maxSize is accepted.
void BackupZipReader::readSlices(const Entry &entry, quint64 maxSize,
                                 const std::function<void(QByteArrayView)> &consume) const
{
    auto tooLarge = [&](quint64 size) {
        return BackupError(QStringLiteral("Invalid backup: the entry \"%1\" unpacks to %2, "
                                          "more than the %3 a backup entry may hold")
                               .arg(entry.name, sizeText(size), sizeText(maxSize)));
    };
    if (entry.declaredSize > maxSize)
        throw tooLarge(entry.declaredSize);

    // Closes the entry on every way out, including an exception thrown by consume.
    struct FileClose
    {
        void operator()(zip_file_t *file) const { zip_fclose(file); }
    };
    std::unique_ptr<zip_file_t, FileClose> file(zip_fopen_index(m_zip, entry.index, 0));
    if (!file)
        throw BackupError(QStringLiteral("Invalid backup: cannot read \"%1\": %2")
                              .arg(entry.name, QString::fromUtf8(zip_strerror(m_zip))));

    QByteArray buffer(1 << 20, Qt::Uninitialized);
    quint64 total = 0;
    for (;;) {
        const zip_int64_t got
            = zip_fread(file.get(), buffer.data(), static_cast<zip_uint64_t>(buffer.size()));
        // libzip compares the CRC only when it reaches the end of the data, so slices may have
        // been consumed before damage shows. A caller must be ready to throw away what it has
        // received.
        if (got < 0)
            throw BackupError(
                QStringLiteral("Invalid backup: \"%1\" is damaged: %2")
                    .arg(entry.name, QString::fromUtf8(zip_file_strerror(file.get()))));
        if (got == 0)
            break;
        total += static_cast<quint64>(got);
        // Tested before the slice is handed on, so consume never receives more than maxSize bytes
        // in total.
        if (total > maxSize)
            throw tooLarge(total);
        // The view points into the buffer that the next round overwrites; consume has to copy
        // whatever it wants to keep.
        consume(QByteArrayView(buffer.constData(), static_cast<qsizetype>(got)));
    }
}
