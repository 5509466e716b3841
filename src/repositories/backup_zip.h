#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QString>

#include <list>
#include <optional>

struct zip;
struct zip_source;

// In-memory ZIP writing for the backup archive: every entry is a regular file,
// DEFLATE-compressed, with a UTF-8 name and the given modification time.
// Adding a name that is already present replaces that entry in its position.
// Errors throw BackupError.
class BackupZipWriter
{
public:
    explicit BackupZipWriter(const QDateTime &modified);
    ~BackupZipWriter();
    BackupZipWriter(const BackupZipWriter &) = delete;
    BackupZipWriter &operator=(const BackupZipWriter &) = delete;

    void addFile(const QString &name, const QByteArray &data);
    int entryCount() const;

    // The encoded archive; the writer is spent afterwards. An encoder that
    // yields nothing fails with "Failed to encode zip".
    QByteArray finish();

private:
    zip_source *m_target = nullptr;
    zip *m_zip = nullptr;
    qint64 m_modified = 0;
    // libzip reads entry data only when the archive is closed.
    std::list<QByteArray> m_data;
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

private:
    zip *m_zip = nullptr;
    QList<Entry> m_entries;
};
