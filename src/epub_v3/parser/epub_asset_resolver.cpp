/*
 * Turns a reference from a book into a manifest record and fetches the bytes of the file it names.
 * A load looks in the byte cache first, then for a cached archive, and opens the book's file only
 * when both miss. The load functions store the bytes they read, while readBytesSync() and
 * readFileSync() store only the archive. The mutex is held for single cache accesses, not while a
 * file is opened or an entry inflated, so two threads may open the same book at once; the archive
 * stored last stays cached.
 */
#include "epub_v3/parser/epub_asset_resolver.h"

#include "epub_v3/parser/epub_xml.h"
#include "epub_v3/parser/manifest_index.h"
#include "utils/owned_wait.h"

#include <QHash>
#include <QMutex>
#include <QMutexLocker>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>

#include <algorithm>
#include <atomic>

namespace {

// The mutex guards the two hashes. The counter is atomic and is changed without it.
struct Caches
{
    QMutex mutex;
    QHash<QString, std::shared_ptr<EpubArchive>> archives; // by EPUB file path
    QHash<QString, QByteArray> bytes; // by file path + "::" + full path
    std::atomic<int> archiveReads {0};
};

// A function-local static is created on first use, and C++ makes that creation thread-safe.
Caches &caches()
{
    static Caches instance;
    return instance;
}

// clearBook() finds a book's entries by the part up to and including "::", so the separator must
// stay the same in both places.
QString bytesKey(const QString &filePath, const QString &fullPath)
{
    return filePath + QStringLiteral("::") + fullPath;
}

// Counts attempts: the counter goes up before the file is opened, so a failed open is included.
std::shared_ptr<EpubArchive> openArchive(const QString &filePath)
{
    caches().archiveReads.fetch_add(1);
    return EpubArchive::fromFile(filePath);
}

// Carries the result from the worker to the waiting coroutine. Either `archive` is set or it is
// null and `error` holds the text. It is held by shared pointer, so the worker can still write to
// it after the coroutine has gone.
struct OpenOutcome
{
    std::shared_ptr<EpubArchive> archive;
    QString error;
};

} // namespace

// The reference as written goes first, so a file whose name really contains "%20" is found before
// the decoded form is tried.
const EpubAssetRef *EpubAssetResolver::findRecord(const ParsedEpub &book, const QString &href)
{
    if (const EpubAssetRef *record = findRecordAsWritten(book, href))
        return record;
    // A reference written as a URL ("../Images/a%20b.jpg") names the file
    // "a b.jpg", which is how the manifest records it.
    const QString decoded = EpubXml::percentDecoded(href);
    return decoded != href ? findRecordAsWritten(book, decoded) : nullptr;
}

// Runs from the strictest match to the loosest and stops at the first hit. scanRecordAsWritten()
// applies the same order without the index, so a change to the rules has to be made in both.
const EpubAssetRef *EpubAssetResolver::findRecordAsWritten(const ParsedEpub &book,
                                                           const QString &href)
{
    if (const EpubAssetRef *byId = book.manifestItem(href))
        return byId;
    const ManifestIndex *index = book.currentIndex();
    if (!index)
        return scanRecordAsWritten(book, href);
    // A bare suffix match would let "1.xhtml" pick "ch11.xhtml"; exact and
    // "/"-boundary matches come first, the plain suffix only as a last resort.
    if (const EpubAssetRef *exact = index->recordAt(index->withPath(href)))
        return exact;
    if (const EpubAssetRef *below = index->recordAt(index->endingWith(QLatin1Char('/') + href)))
        return below;
    if (const EpubAssetRef *ending = index->recordAt(index->endingWith(href)))
        return ending;
    const QString stripped = withoutParentSteps(href);
    // Nothing was removed, so the same text has been tried above already.
    if (stripped == href)
        return nullptr;
    const qsizetype exact = index->withPath(stripped);
    const qsizetype below = index->endingWith(QLatin1Char('/') + stripped);
    // The first of the two in the manifest's order.
    return index->recordAt(exact < 0 ? below : below < 0 ? exact : std::min(exact, below));
}

// Only leading steps go: "../../Images/a.jpg" becomes "Images/a.jpg", while "a/../b" is unchanged.
// Callers compare the result with href to see whether there was anything to strip.
QString EpubAssetResolver::withoutParentSteps(const QString &href)
{
    QStringView stripped(href);
    while (stripped.startsWith(QLatin1String("../")))
        stripped = stripped.sliced(3);
    return stripped.size() == href.size() ? href : stripped.toString();
}

// Each rule gets its own pass over the manifest, so a strict match late in it beats a loose one
// early on. For "1.xhtml", with "OEBPS/ch11.xhtml" listed before "OEBPS/1.xhtml", the second pass
// picks the latter; one combined loop would stop at the former. The returned pointer points into
// book.manifest and is valid only while that stays unchanged.
const EpubAssetRef *EpubAssetResolver::scanRecordAsWritten(const ParsedEpub &book,
                                                           const QString &href)
{
    // A manifest changed after it was read: looked through record by record.
    for (const EpubAssetRef &record : book.manifest) {
        if (record.fullPath == href)
            return &record;
    }
    const QString boundary = QLatin1Char('/') + href;
    for (const EpubAssetRef &record : book.manifest) {
        if (record.fullPath.endsWith(boundary))
            return &record;
    }
    for (const EpubAssetRef &record : book.manifest) {
        if (record.fullPath.endsWith(href))
            return &record;
    }
    const QString stripped = withoutParentSteps(href);
    if (stripped == href)
        return nullptr;
    const QString tail = QLatin1Char('/') + stripped;
    for (const EpubAssetRef &record : book.manifest) {
        if (record.fullPath.endsWith(tail) || record.fullPath == stripped)
            return &record;
    }
    return nullptr;
}

// Returns a copy made under the lock, as an iterator would not survive another thread's insert.
// QByteArray shares its data, so the copy is cheap.
std::optional<QByteArray> EpubAssetResolver::cachedBytes(const QString &key)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    const auto it = c.bytes.constFind(key);
    if (it == c.bytes.constEnd())
        return std::nullopt;
    return *it;
}

// Null when the book is not cached. The returned pointer keeps the archive alive even if
// clearBook() drops it meanwhile.
std::shared_ptr<EpubArchive> EpubAssetResolver::cachedArchive(const QString &filePath)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    return c.archives.value(filePath);
}

void EpubAssetResolver::storeArchive(const QString &filePath,
                                     const std::shared_ptr<EpubArchive> &archive)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    c.archives.insert(filePath, archive);
}

// The entry is read before the mutex is taken, so inflating a large one does not block other users
// of the caches. A missing file is not remembered, and a read that throws stores nothing.
std::optional<QByteArray> EpubAssetResolver::readAndStore(const EpubArchive &archive,
                                                          const QString &key,
                                                          const QString &fullPath)
{
    std::optional<QByteArray> bytes = archive.readFile(fullPath);
    if (!bytes)
        return std::nullopt;
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    c.bytes.insert(key, *bytes);
    return bytes;
}

std::shared_ptr<EpubArchive> EpubAssetResolver::archiveFor(const QString &filePath)
{
    std::shared_ptr<EpubArchive> archive = cachedArchive(filePath);
    if (!archive) {
        // A failed open throws before anything is stored, so the next call tries the file again.
        archive = openArchive(filePath);
        storeArchive(filePath, archive);
    }
    return archive;
}

std::optional<QByteArray> EpubAssetResolver::loadBytesSync(const ParsedEpub &book,
                                                           const QString &href)
{
    const EpubAssetRef *record = findRecord(book, href);
    if (!record)
        return std::nullopt;
    const QString key = bytesKey(book.filePath, record->fullPath);
    // Checked before the archive, so bytes already loaded need no open file.
    if (std::optional<QByteArray> hit = cachedBytes(key))
        return hit;
    std::shared_ptr<EpubArchive> archive = cachedArchive(book.filePath);
    if (!archive) {
        archive = openArchive(book.filePath);
        storeArchive(book.filePath, archive);
    }
    return readAndStore(*archive, key, record->fullPath);
}

std::optional<QByteArray> EpubAssetResolver::readBytesSync(const ParsedEpub &book,
                                                           const QString &href)
{
    const EpubAssetRef *record = findRecord(book, href);
    if (!record)
        return std::nullopt;
    return readFileSync(book, record->fullPath);
}

std::optional<QByteArray> EpubAssetResolver::readFileSync(const ParsedEpub &book,
                                                          const QString &fullPath)
{
    if (std::optional<QByteArray> hit = cachedBytes(bytesKey(book.filePath, fullPath)))
        return hit;
    // The temporary shared pointer lives until readFile() has returned, so the archive cannot
    // vanish during the read.
    return archiveFor(book.filePath)->readFile(fullPath);
}

// Takes book and href by value, because the coroutine can be suspended after the caller's own
// objects are gone. The result has two levels: success holding none means there is no such
// resource, failure means that opening or reading went wrong.
QCoro::Task<EpubResult<std::optional<QByteArray>>>
EpubAssetResolver::tryLoadBytes(ParsedEpub book, QString href, QObject *owner)
{
    using Result = EpubResult<std::optional<QByteArray>>;
    const EpubAssetRef *record = findRecord(book, href);
    if (!record)
        co_return Result::success(std::nullopt);
    const QString fullPath = record->fullPath;
    const QString key = bytesKey(book.filePath, fullPath);
    if (std::optional<QByteArray> hit = cachedBytes(key))
        co_return Result::success(std::move(hit));

    std::shared_ptr<EpubArchive> archive = cachedArchive(book.filePath);
    if (!archive) {
        // Reading and indexing the file happens on a worker; nothing in this
        // coroutine throws (see EpubResult) but its owner going.
        auto outcome = std::make_shared<OpenOutcome>();
        // The worker gets its own copy of the path, since it may still be running when the
        // coroutine and its book have been destroyed.
        const QString filePath = book.filePath;
        // A named future: GCC 12 destroys temporaries inside a co_await
        // operand twice.
        QFuture<void> work = QtConcurrent::run([filePath, outcome] {
            // Errors are turned into text on the worker; otherwise they would travel through the
            // future and be thrown again at the co_await.
            try {
                outcome->archive = openArchive(filePath);
            } catch (const EpubError &error) {
                // EpubError must be caught before its base std::exception; its message() gives the
                // original QString without a conversion from what().
                outcome->error = error.message();
            } catch (const std::exception &error) {
                outcome->error = QString::fromLocal8Bit(error.what());
            }
        });
        if (owner) {
            // The wait yields true when the work has finished and false when the owner went first.
            // The worker itself is not stopped by that.
            OwnedWait::Finished<void> opened(owner, work);
            const bool wentOn = co_await opened;
            if (!wentOn)
                throw OwnedWait::OwnerGone();
        } else {
            co_await work;
        }
        if (!outcome->archive)
            co_return Result::failure(outcome->error);
        archive = outcome->archive;
        // Stored by the coroutine and not by the worker, so an archive whose owner has gone in the
        // meantime is not cached.
        storeArchive(book.filePath, archive);
    }
    // Reading and inflating the entry happens here in the coroutine; only the opening was moved to
    // a worker.
    co_return readAndStoreCaught(*archive, key, fullPath);
}

// Keeps the exceptions of readAndStore() from leaving the coroutine that calls it, turning them
// into the result's error text.
EpubResult<std::optional<QByteArray>>
EpubAssetResolver::readAndStoreCaught(const EpubArchive &archive, const QString &key,
                                      const QString &fullPath)
{
    try {
        return EpubResult<std::optional<QByteArray>>::success(readAndStore(archive, key, fullPath));
    } catch (const EpubError &error) {
        return EpubResult<std::optional<QByteArray>>::failure(error.message());
    } catch (const std::exception &error) {
        return EpubResult<std::optional<QByteArray>>::failure(QString::fromLocal8Bit(error.what()));
    }
}

QCoro::Task<std::optional<QByteArray>> EpubAssetResolver::loadBytes(ParsedEpub book, QString href,
                                                                    QObject *owner)
{
    // The task and its result are named objects, in keeping with the rule about co_await operands
    // in tryLoadBytes().
    QCoro::Task<EpubResult<std::optional<QByteArray>>> attempt = tryLoadBytes(book, href, owner);
    EpubResult<std::optional<QByteArray>> result = co_await attempt;
    // A missing resource passes this check, because its result does have a value, namely an empty
    // optional; only a real failure throws.
    if (!result.ok())
        throw EpubError(result.error);
    co_return std::move(*result.value);
}

// Both removals happen under one lock, so no other thread sees the archive gone but its bytes
// still there. An archive in use elsewhere stays open until its last user lets go.
void EpubAssetResolver::clearBook(const QString &filePath)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    c.archives.remove(filePath);
    // With the separator included, clearing "/b/a.epub" leaves the entries of "/b/a.epub2" alone.
    const QString prefix = filePath + QStringLiteral("::");
    for (auto it = c.bytes.begin(); it != c.bytes.end();) {
        if (it.key().startsWith(prefix))
            it = c.bytes.erase(it);
        else
            ++it;
    }
}

// Counts for the whole process and all books; clearBook() does not reset it, so compare two
// readings.
int EpubAssetResolver::archiveReadCount()
{
    return caches().archiveReads.load();
}

bool EpubAssetResolver::hasCachedArchive(const QString &filePath)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    return c.archives.contains(filePath);
}

bool EpubAssetResolver::hasCachedBytes(const QString &filePath, const QString &fullPath)
{
    Caches &c = caches();
    QMutexLocker locker(&c.mutex);
    return c.bytes.contains(bytesKey(filePath, fullPath));
}
