/*
 * Resolves stored names to absolute paths and brings new files into the library, covers and
 * temporary folders. A new file first gets its name from claimFreeFile, which leaves an empty
 * placeholder; the content is then written, copied or renamed onto it, and the placeholder is
 * removed when that fails. The Sync functions do the work, and the Task functions pass them to
 * runInBackground. Parallel writers share no variables here and are kept apart by the exclusive
 * creation of the file.
 */
#include "utils/storage_helper.h"

#include "utils/app_error.h"
#include "utils/app_paths.h"
#include "utils/background.h"
#include "utils/special_file.h"
#include "utils/text_utils.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <unistd.h>

namespace {

// mkpath also succeeds for a folder that already exists, so this can run before each use.
QString ensureFolder(const QString &path)
{
    if (!QDir().mkpath(path))
        throw StorageError(QStringLiteral("Cannot create the folder %1").arg(path));
    return path;
}

// Splits a file name the way stored names are built: the extension starts at
// the last dot, unless that dot is the first character (".hidden").
std::pair<QString, QString> splitExtension(const QString &fileName)
{
    // "a.tar.gz" splits into "a.tar" and ".gz". A name without a dot gives -1 and keeps an empty
    // extension.
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot <= 0)
        return {fileName, QString()};
    return {fileName.left(dot), fileName.mid(dot)};
}

void syncToDisk(QFile &file)
{
    // The order matters: flush hands Qt's buffer to the system, and fsync then forces the system's
    // copy to the disk. Without the flush, buffered bytes would miss the fsync.
    if (!file.flush() || ::fsync(file.handle()) != 0)
        throw StorageError(
            QStringLiteral("Cannot flush %1 to disk: %2").arg(file.fileName(), file.errorString()));
}

void writeAll(QFile &file, const QByteArray &bytes)
{
    // A short write counts as a failure too, not only the -1 of an error.
    if (file.write(bytes) != bytes.size())
        throw StorageError(
            QStringLiteral("Cannot write %1: %2").arg(file.fileName(), file.errorString()));
}

// Writes bytes into a freshly claimed file, flushed to disk. The claimed file
// is removed again when anything fails, so no half-written file is left.
QString writeClaimed(const QString &dir, const QString &base, const QString &ext,
                     const QByteArray &bytes)
{
    const QString target = StorageHelper::claimFreeFile(dir, base, ext);
    QFile file(target);
    try {
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            throw StorageError(
                QStringLiteral("Cannot open %1: %2").arg(target, file.errorString()));
        writeAll(file, bytes);
        syncToDisk(file);
        file.close();
    } catch (...) {
        file.close();
        QFile::remove(target);
        throw;
    }
    return target;
}

// Overwrites target, which the callers have already claimed. On a throw the partial target stays
// behind, so the caller has to remove it.
void copyContents(const QString &source, const QString &target)
{
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly))
        throw StorageError(QStringLiteral("Cannot read %1: %2").arg(source, in.errorString()));
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate))
        throw StorageError(QStringLiteral("Cannot open %1: %2").arg(target, out.errorString()));
    // Blocks of 1 MiB keep memory use independent of the size of the file.
    constexpr qint64 chunk = 1 << 20;
    while (!in.atEnd()) {
        const QByteArray block = in.read(chunk);
        // An empty block alone does not prove a failure, so the error state is asked as well.
        if (block.isEmpty() && in.error() != QFileDevice::NoError)
            throw StorageError(QStringLiteral("Cannot read %1: %2").arg(source, in.errorString()));
        writeAll(out, block);
    }
    // Must come before the return: moveFileToLibrarySync deletes its source once this function is
    // done.
    syncToDisk(out);
}

// The slash is among the characters sanitizeFileName replaces, so a title cannot lead out of the
// library folder.
QString libraryFileBase(const QString &title)
{
    QString name = StorageHelper::sanitizeFileName(title);
    if (name.isEmpty())
        name = QStringLiteral("publication");
    return StorageHelper::stamp() + QLatin1Char('_') + name;
}

} // namespace

QString StorageHelper::getDocumentsPath()
{
    return ensureFolder(AppPaths::documentsDir());
}

QString StorageHelper::getLibraryPath()
{
    return ensureFolder(QDir(AppPaths::documentsDir()).filePath(libraryFolderName));
}

QString StorageHelper::getCoversPath()
{
    return ensureFolder(QDir(AppPaths::documentsDir()).filePath(coversFolderName));
}

QString StorageHelper::getAbsolutePath(const QString &stored)
{
    if (stored.startsWith(QLatin1Char('/')))
        return stored;
    // "covers/a.png" resolves under the documents folder without creating the covers folder. Other
    // relative names go through getLibraryPath, which may create the library folder and can throw.
    if (stored.startsWith(coversFolderName + QLatin1Char('/')))
        return QDir(AppPaths::documentsDir()).filePath(stored);
    return QDir(getLibraryPath()).filePath(stored);
}

QString StorageHelper::sanitizeFileName(const QString &name)
{
    QString cleaned = name;
    // Replaces one for one, so "a/b: c" becomes "a_b_ c". A name of nothing but white space ends
    // up empty, and callers put a default in its place.
    for (QChar &c : cleaned) {
        switch (c.unicode()) {
        case u'\\':
        case u'/':
        case u':':
        case u'*':
        case u'?':
        case u'"':
        case u'<':
        case u'>':
        case u'|':
            c = QLatin1Char('_');
            break;
        default:
            break;
        }
    }
    return TextUtils::collapseWhiteSpace(cleaned);
}

// Two calls within one millisecond return the same text; uniqueness comes from claimFreeFile, not
// from here.
QString StorageHelper::stamp()
{
    return QString::number(QDateTime::currentMSecsSinceEpoch());
}

QString StorageHelper::claimFreeFile(const QString &dir, const QString &base, const QString &ext)
{
    ensureFolder(dir);
    const QDir folder(dir);
    // Tries "x.epub", then "x_1.epub", "x_2.epub" and so on; the upper bound ends the search with
    // an error.
    for (int n = 0; n < 100000; ++n) {
        const QString name
            = n == 0 ? base + ext : base + QLatin1Char('_') + QString::number(n) + ext;
        const QString candidate = folder.filePath(name);
        QFile file(candidate);
        // NewOnly makes the test for existence and the creation one step. Checking first and
        // opening afterwards would let two threads take the same name.
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            file.close();
            return candidate;
        }
        // Nothing exists under the name, so it was not taken: the folder itself refuses new files,
        // for example for lack of permission, and further numbers would not help. An existing
        // entry just moves on to the next number.
        if (!QFileInfo::exists(candidate))
            throw StorageError(
                QStringLiteral("Cannot create %1: %2").arg(candidate, file.errorString()));
    }
    throw StorageError(QStringLiteral("No free file name for %1%2 in %3").arg(base, ext, dir));
}

QString StorageHelper::copyToSandboxSync(const QString &path)
{
    const QFileInfo source(path);
    // A folder is handed back unchanged as well, just like a missing path.
    if (!source.exists() || source.isDir())
        return path;
    // A named pipe would hold the copy until something writes to it.
    if (const std::optional<SpecialFile::Refusal> refusal = SpecialFile::refusalFor(path))
        throw StorageError(refusal->english, refusal->chinese);
    // "Book.pdf" becomes stamp + "_Book" + ".pdf", so a number added by claimFreeFile lands before
    // the extension.
    const auto [base, ext] = splitExtension(source.fileName());
    const QString target = claimFreeFile(getLibraryPath(), stamp() + QLatin1Char('_') + base, ext);
    try {
        copyContents(path, target);
    } catch (...) {
        QFile::remove(target);
        throw;
    }
    // Only the bare name is returned, the form that getAbsolutePath looks up in the library
    // folder.
    return QFileInfo(target).fileName();
}

QString StorageHelper::writeBytesToLibrarySync(const QByteArray &bytes, const QString &title)
{
    return QFileInfo(writeClaimed(getLibraryPath(), libraryFileBase(title), QStringLiteral(".epub"),
                                  bytes))
        .fileName();
}

QString StorageHelper::moveFileToLibrarySync(const QString &path, const QString &title)
{
    // Claiming before the rename is what protects existing books, since rename would silently
    // replace whatever has the target name.
    const QString target
        = claimFreeFile(getLibraryPath(), libraryFileBase(title), QStringLiteral(".epub"));
    // rename(2) replaces the empty placeholder that holds the name for us.
    if (std::rename(QFile::encodeName(path).constData(), QFile::encodeName(target).constData())
        == 0)
        return QFileInfo(target).fileName();
    // Reached when the rename fails, as it does between two file systems. The placeholder still
    // holds the name and is now filled by copying; if that fails too, it is removed and the source
    // stays untouched.
    try {
        copyContents(path, target);
    } catch (...) {
        QFile::remove(target);
        throw;
    }
    // The copy is complete and flushed by now. The result of the removal is not checked, so a
    // source that cannot be deleted does not fail the move.
    if (QFileInfo::exists(path))
        QFile::remove(path);
    return QFileInfo(target).fileName();
}

QString StorageHelper::writeBytesToCoversSync(const QByteArray &bytes, const QString &fileName)
{
    QString name = sanitizeFileName(fileName);
    if (name.isEmpty())
        name = QStringLiteral("cover_") + stamp() + QStringLiteral(".png");
    // Splitting after sanitising lets a taken "a.png" become "a_1.png".
    const auto [base, ext] = splitExtension(name);
    const QString written = writeClaimed(getCoversPath(), base, ext, bytes);
    // Built from the path really written, because claimFreeFile may have added a number to the
    // requested name.
    return coversFolderName + QLatin1Char('/') + QFileInfo(written).fileName();
}

QString StorageHelper::saveScreenCropSync(const QByteArray &pngBytes)
{
    // Returns the full path, as getAbsolutePath would look for a bare name in the library folder.
    return writeClaimed(AppPaths::temporaryDir(), QStringLiteral("crop_") + stamp(),
                        QStringLiteral(".png"), pngBytes);
}

// Plain functions, not coroutines: see utils/background.h.
QCoro::Task<QString> StorageHelper::copyToSandbox(QString path)
{
    // The lambda captures by value, so the work keeps its own path after this function has
    // returned and its parameter is gone.
    return runInBackground([path] { return copyToSandboxSync(path); });
}

QCoro::Task<QString> StorageHelper::writeBytesToLibrary(QByteArray bytes, QString title)
{
    return runInBackground([bytes, title] { return writeBytesToLibrarySync(bytes, title); });
}

QCoro::Task<QString> StorageHelper::moveFileToLibrary(QString path, QString title)
{
    return runInBackground([path, title] { return moveFileToLibrarySync(path, title); });
}

QCoro::Task<QString> StorageHelper::writeBytesToCovers(QByteArray bytes, QString fileName)
{
    return runInBackground([bytes, fileName] { return writeBytesToCoversSync(bytes, fileName); });
}

QCoro::Task<QString> StorageHelper::saveScreenCrop(QByteArray pngBytes)
{
    return runInBackground([pngBytes] { return saveScreenCropSync(pngBytes); });
}
