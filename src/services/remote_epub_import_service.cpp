/*
 * Carries a catalog card through a fixed chain: fingerprint lookup, download to a temporary file,
 * content lookup, EPUB build, save. Either lookup can end the chain early with the stored book,
 * marked as a duplicate. The fingerprint is both the key of the first lookup and a field of the
 * saved book, which is how a later import of the same card finds it. Errors after the download are
 * held until that stage's files are removed, then rethrown. The service holds only references, so
 * the repository and the client must outlive a running call.
 */
#include "services/remote_epub_import_service.h"

#include "services/book_import_service.h"
#include "services/existing_book_finder.h"
#include "services/remote_epub_catalog_client.h"
#include "storage/data_repository.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"

#include <QFile>

#include <exception>

namespace {

const QString kSourceType = QStringLiteral("remote_catalog");

// Files of an unsaved book that the import put into the library folders.
void removeImportedFiles(const Book &book)
{
    // Only relative paths are resolved and deleted; one starting with "/" is left alone, and an
    // empty one never reaches the resolver.
    if (!book.filePath.isEmpty() && !book.filePath.startsWith(QLatin1Char('/')))
        QFile::remove(StorageHelper::getAbsolutePath(book.filePath));
    if (book.coverPath && !book.coverPath->isEmpty()
        && !book.coverPath->startsWith(QLatin1Char('/')))
        QFile::remove(StorageHelper::getAbsolutePath(*book.coverPath));
}

} // namespace

RemoteEpubImportService::RemoteEpubImportService(DataRepository &repository,
                                                 RemoteEpubCatalogClient &client)
    : m_repository(repository)
    , m_client(client)
{
}

QString RemoteEpubImportService::fingerprintFor(const RemoteEpubBookCard &card)
{
    // Presence decides, not value: id "42" with order 0 gives "tessary:42:0", even if a filename
    // is set. Changing this precedence or the prefix would stop stored books from matching, so
    // their cards would be downloaded again.
    QString version;
    if (card.order)
        version = QString::number(*card.order);
    else if (card.filename)
        version = *card.filename;
    else if (card.chapterCount)
        version = QString::number(*card.chapterCount);
    else
        version = QStringLiteral("v1");
    return QStringLiteral("tessary:") + card.id + QLatin1Char(':') + version;
}

QCoro::Task<RemoteEpubImportResult>
RemoteEpubImportService::downloadAndImport(RemoteEpubBookCard card, QString fileName)
{
    const QString fingerprint = fingerprintFor(card);
    auto lookup = m_repository.getBookByFingerprint(fingerprint);
    std::optional<Book> existing = co_await lookup;
    if (existing) {
        Logger::log(QStringLiteral("[RemoteEpub][Import] Duplicate hit: %1 -> bookId=%2")
                        .arg(card.id, QString::number(existing->id)));
        co_return RemoteEpubImportResult {std::move(*existing), true};
    }

    auto download = m_client.downloadEpubToTemp(card.title, fileName);
    const QString tempPath = co_await download;
    const QString address = m_client.downloadUrlFor(card.title);

    // The same bytes may be on the shelf already, from another source or
    // another catalog version: that book is the one to open.
    std::optional<Book> onShelf;
    // Held instead of thrown on, so that a failed lookup and a hit share one removal of the
    // temporary file. It is null again for the next stage, as a set one is rethrown below.
    std::exception_ptr failure;
    try {
        auto looking = ExistingBookFinder::find(m_repository, tempPath);
        onShelf = (co_await looking).book;
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure || onShelf) {
        QFile::remove(tempPath);
        if (failure)
            std::rethrow_exception(failure);
        Logger::log(QStringLiteral("[RemoteEpub][Import] Already on the shelf: %1 -> bookId=%2")
                        .arg(card.id, QString::number(onShelf->id)));
        co_return RemoteEpubImportResult {std::move(*onShelf), true};
    }

    Book book;
    try {
        BookImportOptions options;
        options.author = card.author.value_or(QStringLiteral("未知"));
        options.importSourceType = kSourceType;
        options.sourceFingerprint = fingerprint;
        options.sourceOriginalPath = address;
        auto building = BookImportService::buildImportedBook(QStringLiteral("epub"), tempPath,
                                                             card.title, std::move(options));
        book = co_await building;
    } catch (...) {
        failure = std::current_exception();
    }
    // The library holds its own copy now (or nothing came of it): the
    // download itself is no longer needed.
    QFile::remove(tempPath);
    if (failure)
        std::rethrow_exception(failure);

    // The next lookup depends on this field, so it must equal the fingerprint searched for above,
    // whatever the build returned.
    if (!book.sourceFingerprint || book.sourceFingerprint->isEmpty()
        || *book.sourceFingerprint != fingerprint)
        book.sourceFingerprint = fingerprint;
    book.sourceOriginalPath = address;
    if (book.importSourceType.isEmpty())
        book.importSourceType = kSourceType;

    try {
        auto saving = m_repository.saveBook(book);
        co_await saving;
    } catch (...) {
        failure = std::current_exception();
    }
    // The temporary file is already gone here; what remains are the copies named by the unsaved
    // book's paths.
    if (failure) {
        removeImportedFiles(book);
        std::rethrow_exception(failure);
    }
    Logger::log(QStringLiteral("[RemoteEpub][Import] Imported %1 as bookId=%2")
                    .arg(card.id, QString::number(book.id)));
    co_return RemoteEpubImportResult {std::move(book), false};
}
