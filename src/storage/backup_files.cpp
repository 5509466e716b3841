/*
 * Plans which library files go into a backup and under what names, and brings the files of an
 * archive back into the library. planExport() gathers the paths of the books, drops those without
 * a file on disk and makes the entry names unique. restore() goes through the entries under
 * files/, inflating and decrypting them slice by slice, so that no file need be in memory whole.
 * It leaves files that were already in the library untouched and records the ones it adds, which
 * lets a failure remove exactly those.
 */
#include "storage/backup_files.h"

#include "storage/backup_error.h"
#include "storage/backup_zip.h"
#include "utils/storage_helper.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSet>
#include <QStorageInfo>

#include <cstring>

#include <functional>

namespace BackupFiles {

namespace {

const QString kFilesPrefix = QStringLiteral("files/");

// The extension keeps its dot: archive.tar.gz gives archive.tar and .gz. A name whose only dot
// comes first, such as .hidden, has no extension, so a number added to the stem goes at its end.
std::pair<QString, QString> splitExtension(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {fileName, QString()};
    return {fileName.left(dot), fileName.mid(dot)};
}

// An entry's plain bytes, handed on slice by slice as they are inflated and
// decrypted. A slice that does not decrypt fails with "INVALID_PASSWORD".
using EntrySlices = std::function<void(const std::function<void(QByteArrayView)> &)>;

EntrySlices entrySlices(const BackupZipReader &archive, const BackupZipReader::Entry &entry,
                        const std::optional<BackupCrypto::Key> &key, quint64 maxEntrySize)
{
    // Each call reads the entry from its beginning with a new Decryptor, so the same EntrySlices
    // can serve a comparison and then a write. The archive and the key are captured by reference
    // and must outlive it; the entry is copied.
    return [&archive, entry, &key, maxEntrySize](const auto &consume) {
        if (!key) {
            archive.readSlices(entry, maxEntrySize, consume);
            return;
        }
        BackupCrypto::Decryptor decryptor(*key);
        archive.readSlices(entry, maxEntrySize, [&](QByteArrayView slice) {
            const std::optional<QByteArray> plain = decryptor.update(slice);
            if (!plain)
                throw BackupError(BackupError::kInvalidPassword);
            consume(*plain);
        });
        // The decryptor may hold back bytes until the end, and finish() yields them or reports
        // that the data does not fit the key. Without this step the tail of the file could be
        // lost.
        const std::optional<QByteArray> last = decryptor.finish();
        if (!last)
            throw BackupError(BackupError::kInvalidPassword);
        consume(*last);
    };
}

// Thrown to stop a comparison at the first difference.
struct ContentsDiffer
{
};

// Compares as the entry unpacks and stops at the first difference. A file that cannot be opened
// counts as different. Only ContentsDiffer is caught, so a wrong password or a damaged archive
// still ends the restore.
bool sameContents(const QString &path, const EntrySlices &slices)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    QByteArray stored;
    try {
        slices([&](QByteArrayView slice) {
            stored.resize(slice.size());
            // A stored file that is too short shows up as a short read.
            if (file.read(stored.data(), slice.size()) != slice.size() || slice != stored)
                throw ContentsDiffer();
        });
    } catch (const ContentsDiffer &) {
        return false;
    }
    // Catches a stored file that is longer: with 10 bytes on disk and 8 in the entry, every slice
    // matches but the file is not at its end.
    return file.atEnd();
}

// Compares against a block of 65536 zeros; a slice of 100000 bytes takes two rounds, of 65536 and
// 34464.
bool allZero(QByteArrayView bytes)
{
    static const QByteArray zeros(1 << 16, '\0');
    for (qsizetype at = 0; at < bytes.size(); at += zeros.size()) {
        const qsizetype n = std::min(zeros.size(), bytes.size() - at);
        if (std::memcmp(bytes.data() + at, zeros.constData(), static_cast<size_t>(n)) != 0)
            return false;
    }
    return true;
}

// Runs of zeros become holes, so a sparse file (a disk image, a preallocated
// file) comes back as small on disk as it went.
void writeSlices(const QString &path, const EntrySlices &slices)
{
    QFile file(path);
    auto failed = [&] {
        return StorageError(QStringLiteral("Cannot write %1: %2").arg(path, file.errorString()));
    };
    // Truncate matters when a later entry overwrites an earlier one: the old bytes would otherwise
    // remain past a shorter end and show through in skipped runs.
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw failed();
    qint64 size = 0;
    slices([&](QByteArrayView slice) {
        // Short runs of zeros are simply written. For longer ones only the position moves, and the
        // gap reads back as zeros.
        if (slice.size() >= 4096 && allZero(slice)) {
            if (!file.seek(size + slice.size()))
                throw failed();
        } else if (file.write(slice.data(), slice.size()) != slice.size()) {
            throw failed();
        }
        size += slice.size();
    });
    // Seeking alone does not lengthen a file. With 8192 bytes of data and then 65536 zeros the
    // file is still 8192 long here, and resize() brings it to 73728.
    if (file.size() != size && !file.resize(size))
        throw failed();
    // Writes are buffered, so a full disk may show only now; closing the file would not report it.
    if (!file.flush())
        throw failed();
}

// What an entry may unpack to: no more than the caller allows, nor than the
// library's disk has room for. An entry whose own size does not fit is
// refused before anything of it is written.
quint64 entryLimit(const BackupZipReader::Entry &entry, const QString &libraryPath,
                   quint64 maxEntrySize)
{
    QStorageInfo disk(libraryPath);
    disk.refresh();
    // When the free space cannot be told, only the caller's limit holds.
    if (!disk.isValid() || disk.bytesAvailable() < 0)
        return maxEntrySize;
    const auto room = static_cast<quint64>(disk.bytesAvailable());
    // The message about disk space is for entries the caller's limit would allow. With a limit of
    // 500 and 200 free, a declared size of 300 is refused here, while 600 goes on with a limit of
    // 200.
    if (entry.declaredSize > room && entry.declaredSize <= maxEntrySize)
        throw StorageError(
            QStringLiteral("Not enough disk space to restore \"%1\": it needs %2, %3 are free")
                .arg(entry.name,
                     QLocale::c().formattedDataSize(
                         static_cast<qint64>(std::min<quint64>(entry.declaredSize, INT64_MAX))),
                     QLocale::c().formattedDataSize(static_cast<qint64>(room))));
    // The cap still goes to the reader, since the declared size is only what the archive says of
    // itself.
    return std::min(maxEntrySize, room);
}

} // namespace

// What follows the last slash, or the whole text if there is none. The result is empty for a path
// ending in a slash and for the names . and .., and callers skip those.
QString safeBaseName(const QString &path)
{
    const QString base = path.mid(path.lastIndexOf(QLatin1Char('/')) + 1);
    if (base == QLatin1String(".") || base == QLatin1String(".."))
        return {};
    return base;
}

ExportPlan planExport(const QList<Book> &books)
{
    QStringList storedPaths;
    QSet<QString> seen;
    // Keeps each path once, in the order first met. That order decides which of two files with the
    // same name keeps it.
    auto collect = [&](const QString &path) {
        if (!path.isEmpty() && !seen.contains(path)) {
            seen.insert(path);
            storedPaths.append(path);
        }
    };
    for (const Book &book : books) {
        collect(book.filePath);
        for (const QString &path : book.filePaths)
            collect(path);
        if (book.coverPath)
            collect(*book.coverPath);
    }

    ExportPlan plan;
    for (const QString &stored : std::as_const(storedPaths)) {
        const QString base = safeBaseName(stored);
        if (base.isEmpty())
            continue;
        const QString absolute = StorageHelper::getAbsolutePath(stored);
        // A path whose file is gone, or which is a folder, is left out of the plan without an
        // error.
        if (!QFileInfo(absolute).isFile())
            continue;
        plan.files.append({stored, absolute, base});
    }

    // A renamed entry must not take a name that a later file uses as it is.
    QSet<QString> taken;
    // All original names are reserved before any renaming. For a/x.pdf, b/x.pdf and c/x_2.pdf, the
    // second cannot become x_2.pdf and gets x_3.pdf, so the third keeps its name.
    for (const ExportFile &file : std::as_const(plan.files))
        taken.insert(file.entryName);
    QSet<QString> used;
    for (ExportFile &file : plan.files) {
        if (!used.contains(file.entryName)) {
            used.insert(file.entryName);
            continue;
        }
        const auto [stem, ext] = splitExtension(file.entryName);
        QString candidate;
        for (int n = 2;; ++n) {
            candidate = stem + QLatin1Char('_') + QString::number(n) + ext;
            if (!taken.contains(candidate))
                break;
        }
        taken.insert(candidate);
        used.insert(candidate);
        file.entryName = candidate;
        const qsizetype slash = file.storedPath.lastIndexOf(QLatin1Char('/'));
        // Only the last part of the path changes: b/x.pdf maps to b/x_3.pdf. A path without a
        // slash becomes the new name alone, as left(0) is empty.
        plan.renamedPaths.insert(file.storedPath, file.storedPath.left(slash + 1) + candidate);
    }
    return plan;
}

// Deletes only what this restore wrote, never a file it found already in place. Clearing the lists
// makes a second call do nothing.
void RestoredFiles::removeWritten()
{
    for (const QString &path : std::as_const(m_written))
        QFile::remove(path);
    m_written.clear();
    m_renamed.clear();
}

RestoredFiles restore(const BackupZipReader &archive, const QString &libraryPath,
                      const std::optional<BackupCrypto::Key> &key, quint64 maxEntrySize)
{
    RestoredFiles result;
    QHash<QString, QString> writtenByName; // archive base name -> path written
    try {
        if (!QDir().mkpath(libraryPath))
            throw StorageError(QStringLiteral("Cannot create the folder %1").arg(libraryPath));
        const QDir library(libraryPath);
        for (const BackupZipReader::Entry &entry : archive.entries()) {
            if (!entry.name.startsWith(kFilesPrefix))
                continue;
            const QString base = safeBaseName(entry.name);
            if (base.isEmpty())
                continue;
            const EntrySlices slices = entrySlices(
                archive, entry, key, entryLimit(entry, libraryPath, maxEntrySize));

            // A later entry of the same base name replaces our own earlier one.
            if (const auto it = writtenByName.constFind(base); it != writtenByName.constEnd()) {
                writeSlices(*it, slices);
                continue;
            }
            // The file may be there already, from the same book restored before.
            const QString target = library.filePath(base);
            // Equal contents mean nothing is written or recorded, so a later removeWritten()
            // leaves this file alone. If they differ, the stored file stays and the entry goes to
            // a free name.
            if (QFileInfo::exists(target) && sameContents(target, slices))
                continue;
            const auto [stem, ext] = splitExtension(base);
            const QString claimed = StorageHelper::claimFreeFile(libraryPath, stem, ext);
            // Recorded before the first byte is written, so that a write that fails halfway is
            // cleaned up too.
            result.m_written.append(claimed);
            writtenByName.insert(base, claimed);
            writeSlices(claimed, slices);
            const QString finalName = QFileInfo(claimed).fileName();
            // Maps the archive's name to the one on disk, so that paths in the restored records
            // can be adjusted.
            if (finalName != base)
                result.m_renamed.insert(base, finalName);
        }
    } catch (...) {
        // The caller gets no result when this throws, so the files have to be removed here.
        result.removeWritten();
        throw;
    }
    return result;
}

} // namespace BackupFiles
