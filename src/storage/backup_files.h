#pragma once

#include "models/book.h"
#include "storage/backup_crypto.h"

#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

class BackupZipReader;

// The book files, source images and covers that travel in "files/" entries.
namespace BackupFiles {

// One file to archive: where it lies and the base name of its entry.
struct ExportFile
{
    QString storedPath;
    QString absolutePath;
    QString entryName; // without "files/"
};

struct ExportPlan
{
    QList<ExportFile> files;
    // Stored paths whose base name collided with an earlier, different file:
    // the path that data.json names instead, so that a restore finds the
    // entry. Paths not listed are written as stored.
    QHash<QString, QString> renamedPaths;

    QString pathForDocument(const QString &storedPath) const
    {
        return renamedPaths.value(storedPath, storedPath);
    }
};

// Each book's file path, source images and cover, in book order, each stored
// path once; paths with no file behind them are left out. Two different files
// with the same base name would land in one entry, so the later ones get a
// free name ("cover_2.png") and their paths in data.json follow.
ExportPlan planExport(const QList<Book> &books);

// The part of a stored or archived path after the last "/". Names that could
// leave the folder they are joined to ("", ".", "..") give the empty text.
QString safeBaseName(const QString &path);

// The files a restore wrote, so that a failed restore can take them back.
class RestoredFiles
{
public:
    // Final base name in the library folder for a base name named by the
    // backup: differs where an unrelated file of that name was already there.
    QString libraryName(const QString &baseName) const
    {
        return m_renamed.value(baseName, baseName);
    }
    const QStringList &writtenPaths() const { return m_written; }
    // Deletes every file this restore wrote. Never throws.
    void removeWritten();

private:
    friend RestoredFiles restore(const BackupZipReader &, const QString &,
                                 const std::optional<BackupCrypto::Key> &, quint64);
    QStringList m_written;
    QHash<QString, QString> m_renamed;
};

// Writes every "files/" entry into the library folder under its base name.
// Existing files are never replaced: the same bytes are reused, different
// bytes go under a free name. With a key the entries are decrypted (failure:
// "INVALID_PASSWORD"). An entry may unpack to maxEntrySize, and to no more
// than the library's disk has room for (ZIP64 entries past 4 GiB included);
// runs of zeros are written as holes. On any failure the files written so
// far are removed before the error is thrown.
RestoredFiles restore(const BackupZipReader &archive, const QString &libraryPath,
                      const std::optional<BackupCrypto::Key> &key, quint64 maxEntrySize);

} // namespace BackupFiles
