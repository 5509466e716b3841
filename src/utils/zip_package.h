#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>
#include <vector>

#include "utils/app_error.h"

struct zip;
struct zip_source;

// A libzip failure with the library's own message.
class ZipPackageError : public AppError
{
public:
    using AppError::AppError;
};

// Writes a ZIP archive entry by entry, either into memory or into a file.
//
// Entries are written in the order they are added. Data handed over as bytes
// is kept alive by the writer until close(); file entries are streamed from
// disk when the archive is closed, so a book of any length never sits in
// memory as a whole. Not thread-safe; one writer per thread.
class ZipPackageWriter
{
public:
    enum class Compression { Stored, Deflated };

    // An archive assembled in memory; close() returns its bytes.
    ZipPackageWriter();
    // An archive written to `path` (replaced if it exists) when closed.
    explicit ZipPackageWriter(const QString &path);
    ~ZipPackageWriter();
    ZipPackageWriter(const ZipPackageWriter &) = delete;
    ZipPackageWriter &operator=(const ZipPackageWriter &) = delete;

    void addBytes(const QString &name, const QByteArray &bytes, Compression compression);
    void addFile(const QString &name, const QString &sourcePath, Compression compression);

    // Finishes the archive. For an in-memory archive returns its bytes, for a
    // file archive an empty array.
    QByteArray close();

private:
    void addSource(const QString &name, zip_source *source, Compression compression);
    [[noreturn]] void fail(const QString &context);

    zip *m_archive = nullptr;
    zip_source *m_memory = nullptr; // kept for reading the finished in-memory archive
    std::vector<QByteArray> m_pinned;
};

// Reads entries of a ZIP archive held in memory. Each entry is capped at
// maxEntryBytes(), declared and inflated, so a crafted archive cannot make it
// allocate gigabytes.
class ZipPackageReader
{
public:
    static constexpr qint64 kDefaultMaxEntryBytes = qint64(256) * 1024 * 1024;

    // Throws ZipPackageError when the bytes are not a readable ZIP archive.
    explicit ZipPackageReader(const QByteArray &bytes);
    ~ZipPackageReader();
    ZipPackageReader(const ZipPackageReader &) = delete;
    ZipPackageReader &operator=(const ZipPackageReader &) = delete;

    // Names of all entries in archive order (directories included).
    QStringList entryNames() const;
    bool contains(const QString &name) const;
    // The entry's decompressed bytes; none when there is no such entry.
    // Throws ZipPackageError on a corrupt entry or one larger than
    // maxEntryBytes().
    std::optional<QByteArray> read(const QString &name) const;

    // Process-wide cap on one entry's decompressed size.
    static qint64 maxEntryBytes();
    static void setMaxEntryBytes(qint64 bytes);

private:
    QByteArray m_bytes;
    zip *m_archive = nullptr;
};
