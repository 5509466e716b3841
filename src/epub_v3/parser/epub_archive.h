#pragma once

#include <QByteArray>
#include <QHash>
#include <QMutex>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <stdexcept>

struct zip;
struct zip_source;

// The error every EPUB reading step fails with; message() is the text a user
// may see ("EPUB container.xml not found", the archive reader's or the XML
// parser's description, ...).
class EpubError : public std::runtime_error
{
public:
    explicit EpubError(const QString &message);
    QString message() const { return m_message; }

private:
    QString m_message;
};

// The outcome of an asynchronous EPUB operation: a value or the error text.
// Asynchronous APIs return this instead of throwing, because an exception
// leaving a coroutine is not safe with the compiler this project targets
// (GCC 12 may destroy the coroutine's locals twice).
template<typename T> struct EpubResult
{
    std::optional<T> value;
    QString error;

    bool ok() const { return value.has_value(); }
    static EpubResult success(T v) { return EpubResult {std::move(v), QString()}; }
    static EpubResult failure(const QString &message) { return EpubResult {std::nullopt, message}; }
};

// POSIX path helpers for names inside an archive. Nothing here touches the
// file system or percent-decodes anything.
namespace ArchivePath {
// Empty and "." segments dropped, "x/.." pairs removed, "/" runs collapsed;
// "." for an empty result.
QString normalize(const QString &path);
// Directory part: "a/b" for "a/b/c", "." for "c".
QString dirname(const QString &path);
// dir joined with path (an absolute path stays as it is), normalised.
QString join(const QString &dir, const QString &path);
// The relative path that leads from directory `from` to `path`.
QString relative(const QString &path, const QString &from);
} // namespace ArchivePath

// A ZIP archive (libzip), read from memory or from its file. Entries are
// decompressed when read, each capped at maxEntryBytes() so a hostile archive
// cannot exhaust memory.
// One archive may be shared by threads: the archive reader is used under a
// mutex, but deflated entries are only copied out under it and inflated
// after, so chapters read on several threads inflate in parallel.
class EpubArchive
{
public:
    static constexpr qint64 kDefaultMaxEntryBytes = qint64(256) * 1024 * 1024;

    // Opens `bytes` as a ZIP archive; throws EpubError with the archive
    // reader's message when it is not one.
    static std::shared_ptr<EpubArchive> fromBytes(QByteArray bytes);
    // Reads entries from the file when they are asked for (the file stays
    // open while the archive lives); throws EpubError with the file system's
    // message when it cannot be read.
    static std::shared_ptr<EpubArchive> fromFile(const QString &filePath);

    ~EpubArchive();
    EpubArchive(const EpubArchive &) = delete;
    EpubArchive &operator=(const EpubArchive &) = delete;

    // Entry names as stored, in the archive's order.
    QStringList entryNames() const { return m_names; }

    // The first file entry (not a directory), in archive order, whose
    // normalised name equals the normalised `path`.
    std::optional<int> findFile(const QString &path) const;

    // The decompressed content of entry `index`. Throws EpubError when the
    // data is damaged or larger than maxEntryBytes().
    QByteArray readEntry(int index) const;

    // The first `maxBytes` (or fewer) of entry `index`'s content, decompressed
    // no further: a preview of a large entry costs what it shows. Its
    // checksum, which covers the whole entry, is not checked. Throws
    // EpubError when the data is damaged.
    QByteArray readEntryStart(int index, qint64 maxBytes) const;

    // Throws the EpubError readEntry() gives an entry that declares more than
    // maxEntryBytes(), without reading it.
    void checkDeclaredSize(int index) const;

    // findFile + readEntry; none when there is no such file.
    std::optional<QByteArray> readFile(const QString &path) const;

    // Process-wide cap on one entry's decompressed size.
    static qint64 maxEntryBytes();
    static void setMaxEntryBytes(qint64 bytes);

private:
    EpubArchive() = default;
    // Opens the archive on `source` (taken over) and indexes its entries.
    void openSource(zip_source *source);

    QByteArray m_bytes; // fromBytes: libzip reads this buffer; it must outlive m_zip
    zip *m_zip = nullptr;
    QStringList m_names;
    QStringList m_normalizedNames;
    QList<bool> m_isDirectory;
    QHash<QString, int> m_fileByName; // normalised name -> first file entry
    mutable QMutex m_mutex;
};
