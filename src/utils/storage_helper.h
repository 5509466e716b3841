#pragma once

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

// The application's folders and the names stored in records.
//
// Stored paths: a book file (or a page of an image book, or anything copied
// in by copyToSandbox) is its bare file name in the library folder; a cover
// written by writeBytesToCovers is "covers/" + file name under the documents
// folder; a path starting with "/" is absolute. getAbsolutePath resolves all
// three.
//
// Generated names start with a stamp (milliseconds since the epoch). A new
// file never replaces an existing one: when the name is taken, "_1", "_2", ...
// goes before the extension until it is free, and the name is claimed
// atomically (O_EXCL), so two imports in one millisecond keep both files.
//
// The *Sync forms block and may run on any thread; the others do the file
// work on the thread pool. Failures throw StorageError (utils/app_error.h).
class StorageHelper
{
public:
    static inline const QString libraryFolderName = QStringLiteral("brindova_library");
    static inline const QString coversFolderName = QStringLiteral("covers");

    // The documents folder (AppPaths, $BRINDOVA_DATA_DIR in tests).
    static QString getDocumentsPath();
    // Absolute path of the library folder; created when missing.
    static QString getLibraryPath();
    // Absolute path of the covers folder; created when missing.
    static QString getCoversPath();

    // "/..." unchanged; "covers/..." under the documents folder; anything else
    // under the library folder (created when missing).
    static QString getAbsolutePath(const QString &stored);

    // Replaces \ / : * ? " < > | by "_", collapses white space runs to one
    // blank and trims.
    static QString sanitizeFileName(const QString &name);

    // Milliseconds since the epoch, in decimal.
    static QString stamp();

    // Creates an empty file named base + ext in dir, or base + "_N" + ext
    // with the first free N, and returns its absolute path. Never replaces a
    // file. Throws StorageError.
    static QString claimFreeFile(const QString &dir, const QString &base, const QString &ext);

    // Copies an outside file into the library folder as
    // stamp + "_" + name without extension + extension; returns the stored
    // name. When nothing exists at path, copies nothing and returns path.
    // A named pipe, a device or a socket is refused (StorageError).
    static QCoro::Task<QString> copyToSandbox(QString path);
    static QString copyToSandboxSync(const QString &path);

    // Writes the bytes, flushed to disk, as stamp + "_" + sanitised title +
    // ".epub" ("publication" for an empty title); returns the stored name.
    static QCoro::Task<QString> writeBytesToLibrary(QByteArray bytes, QString title);
    static QString writeBytesToLibrarySync(const QByteArray &bytes, const QString &title);

    // Moves a finished EPUB into the library folder under the same name rule:
    // renames, or copies and deletes the source when renaming fails.
    static QCoro::Task<QString> moveFileToLibrary(QString path, QString title);
    static QString moveFileToLibrarySync(const QString &path, const QString &title);

    // Writes the bytes, flushed to disk, into the covers folder under the
    // sanitised name ("cover_" + stamp + ".png" when it is empty); returns
    // "covers/" + the name actually used.
    static QCoro::Task<QString> writeBytesToCovers(QByteArray bytes, QString fileName);
    static QString writeBytesToCoversSync(const QByteArray &bytes, const QString &fileName);

    // Writes PNG bytes to "crop_" + stamp + ".png" in the temporary folder;
    // returns the absolute path.
    static QCoro::Task<QString> saveScreenCrop(QByteArray pngBytes);
    static QString saveScreenCropSync(const QByteArray &pngBytes);
};
