#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class QIODevice;
struct zip;

// Writes a backup archive entry by entry straight into a device, so that
// neither an entry nor the archive is ever held whole in memory. Every entry
// is a regular file, DEFLATE-compressed, with its CRC-32, the UTF-8 name flag
// and the given modification time; sizes and CRC are written back into the
// local header once an entry is done, so the device must be seekable (a
// QSaveFile or a QBuffer). Archives past 4 GiB or 65,535 entries get the
// ZIP64 records. Names must be unique. Errors throw BackupError ("Failed to
// encode zip: ...") or StorageError (the device refused a write).
class BackupZipStreamWriter
{
public:
    BackupZipStreamWriter(QIODevice &out, const QDateTime &modified);
    ~BackupZipStreamWriter();
    BackupZipStreamWriter(const BackupZipStreamWriter &) = delete;
    BackupZipStreamWriter &operator=(const BackupZipStreamWriter &) = delete;

    // What an entry holds, for how hard to try compressing it. Base64 text
    // of ciphertext has no repeats to find, but its 64 letters still pack
    // into three quarters of the size by their codes alone, at a fraction of
    // the cost of looking for repeats.
    enum class Content { Any, Base64Text };

    // sizeHint is the byte count the caller means to write; an entry that may
    // pass 4 GiB needs room for ZIP64 sizes in its local header.
    void beginEntry(const QString &name, quint64 sizeHint = 0, Content content = Content::Any);
    void write(QByteArrayView data);
    void endEntry();
    // Writes the central directory; the writer is spent afterwards.
    void finish();

    int entryCount() const;

private:
    struct State;
    std::unique_ptr<State> m_state;
};

// A whole archive built in memory from named byte arrays. Adding a name that
// is already present replaces that entry in its position.
class BackupZipWriter
{
public:
    explicit BackupZipWriter(const QDateTime &modified);

    void addFile(const QString &name, const QByteArray &data);
    int entryCount() const { return static_cast<int>(m_entries.size()); }

    // The encoded archive. An encoder that yields nothing fails with "Failed
    // to encode zip".
    QByteArray finish();

private:
    QDateTime m_modified;
    QList<std::pair<QString, QByteArray>> m_entries;
};

// Reading an archive from a file. Entry sizes are capped: an archive comes
// from outside, and a tiny entry may claim, or inflate to, gigabytes.
class BackupZipReader
{
public:
    struct Entry
    {
        QString name;
        quint64 index = 0;
        quint64 declaredSize = 0;
    };

    // Throws BackupError with libzip's reason when the file is missing, not a
    // ZIP archive, or truncated.
    explicit BackupZipReader(const QString &path);
    ~BackupZipReader();
    BackupZipReader(const BackupZipReader &) = delete;
    BackupZipReader &operator=(const BackupZipReader &) = delete;

    const QList<Entry> &entries() const { return m_entries; }
    std::optional<Entry> find(const QString &name) const;

    // The whole entry. Refuses one whose declared or real size exceeds
    // maxSize, and throws when the data is damaged.
    QByteArray read(const Entry &entry, quint64 maxSize) const;
    // The same in slices of at most 1 MiB, handed to consume as they are
    // inflated, so that a large entry is never held whole.
    void readSlices(const Entry &entry, quint64 maxSize,
                    const std::function<void(QByteArrayView)> &consume) const;

private:
    zip *m_zip = nullptr;
    QList<Entry> m_entries;
};
