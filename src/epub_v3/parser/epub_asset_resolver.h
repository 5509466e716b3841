#pragma once

#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_package.h"

#include <QByteArray>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class QObject;

// Loads chapter and image bytes of an opened book and keeps both the decoded
// archive and the loaded bytes in process-wide caches keyed by the book's file
// path, until clearBook(). A file replaced under the same path is served from
// the cache until then. The caches are guarded by a mutex, so the synchronous
// core may be called from a worker thread as well.
class EpubAssetResolver
{
public:
    // The bytes of the resource `href` refers to (a manifest id, a chapter
    // href or an image src as written in a chapter), or none when it resolves
    // to no manifest record or the record's file is not in the archive. Fails
    // with EpubError when the file cannot be read or is not a ZIP archive, or
    // the entry's data is damaged or too large. Opening the archive runs on a
    // worker thread; with an `owner`, the wait for it ends when the owner
    // goes, and the coroutine unwinds then (OwnedWait::OwnerGone).
    static QCoro::Task<std::optional<QByteArray>> loadBytes(ParsedEpub book, QString href,
                                                            QObject *owner = nullptr);

    // The same, reporting a failure as the result's error instead of
    // throwing.
    static QCoro::Task<EpubResult<std::optional<QByteArray>>>
    tryLoadBytes(ParsedEpub book, QString href, QObject *owner = nullptr);

    // The same on the calling thread; throws EpubError.
    static std::optional<QByteArray> loadBytesSync(const ParsedEpub &book, const QString &href);

    // The same without adding the bytes to the cache (bytes already cached
    // are still used): for resources read once, such as chapters on their
    // way to the parsed form, whose raw bytes would otherwise stay in memory
    // for the whole book.
    static std::optional<QByteArray> readBytesSync(const ParsedEpub &book, const QString &href);

    // readBytesSync() of the archive file at `fullPath` itself (as a
    // manifest record names it), with no lookup in the manifest.
    static std::optional<QByteArray> readFileSync(const ParsedEpub &book, const QString &fullPath);

    // The open archive of the file, read and cached on first use (on the
    // calling thread); throws EpubError.
    static std::shared_ptr<EpubArchive> archiveFor(const QString &filePath);

    // Drops the archive and every byte entry cached for this file path.
    static void clearBook(const QString &filePath);

    // The manifest record `href` resolves to: the id; else the exact full
    // path; else a full path ending in "/" + href; else one ending in href;
    // else, for a reference holding "..", the reference with leading "../"
    // removed, matched on a "/" boundary. A reference with %XX escapes that
    // finds nothing as written is looked up again decoded.
    static const EpubAssetRef *findRecord(const ParsedEpub &book, const QString &href);

    // For tests: how many times an archive was read from disk, and what is
    // cached now.
    static int archiveReadCount();
    static bool hasCachedArchive(const QString &filePath);
    static bool hasCachedBytes(const QString &filePath, const QString &fullPath);

private:
    static const EpubAssetRef *findRecordAsWritten(const ParsedEpub &book, const QString &href);
    static const EpubAssetRef *scanRecordAsWritten(const ParsedEpub &book, const QString &href);
    static QString withoutParentSteps(const QString &href);
    static std::optional<QByteArray> cachedBytes(const QString &key);
    static std::shared_ptr<EpubArchive> cachedArchive(const QString &filePath);
    static void storeArchive(const QString &filePath, const std::shared_ptr<EpubArchive> &archive);
    static std::optional<QByteArray> readAndStore(const EpubArchive &archive, const QString &key,
                                                  const QString &fullPath);
    static EpubResult<std::optional<QByteArray>>
    readAndStoreCaught(const EpubArchive &archive, const QString &key, const QString &fullPath);
};
