/*
 * Finds the stored book that has the same content as a given file. find fingerprints the file,
 * loads the books and hands both to findIn, which tests candidates with holdsContent. That test
 * goes from cheap to costly: file present, stored fingerprint, size, and only then hashing the
 * library copy.
 */
#include "services/existing_book_finder.h"

#include "storage/data_repository.h"
#include "utils/file_fingerprint.h"
#include "utils/storage_helper.h"

#include <QFileInfo>

namespace {

bool holdsContent(const Book &book, const QString &fingerprint, qint64 size)
{
    if (book.filePath.isEmpty())
        return false;
    const QFileInfo stored(StorageHelper::getAbsolutePath(book.filePath));
    if (!stored.isFile())
        return false;
    if (book.sourceFingerprint && *book.sourceFingerprint == fingerprint)
        return true;
    // A stored copy of the very file (imported before fingerprints were kept).
    if (stored.size() != size)
        return false;
    // An unreadable library file counts as no match, so one bad copy does not end the search
    // through the other books.
    try {
        return FileFingerprint::generateSync(stored.filePath()) == fingerprint;
    } catch (const std::exception &) {
        return false;
    }
}

} // namespace

std::optional<Book> ExistingBookFinder::findIn(const QList<Book> &books, const QString &fingerprint,
                                               qint64 size)
{
    if (fingerprint.isEmpty())
        return std::nullopt;
    std::optional<Book> found;
    for (const Book &book : books) {
        // Tested before holdsContent so that no file is read for a book that could not win; on
        // equal times the earlier one in the list stays.
        if (found && book.lastReadAt <= found->lastReadAt)
            continue;
        if (holdsContent(book, fingerprint, size))
            found = book;
    }
    return found;
}

QCoro::Task<ExistingBookFinder::Lookup> ExistingBookFinder::find(DataRepository &repository,
                                                                 QString path)
{
    Lookup lookup;
    const QFileInfo info(path);
    if (!info.isFile())
        co_return lookup;
    QCoro::Task<QString> fingerprinting = FileFingerprint::generate(path);
    lookup.fingerprint = co_await fingerprinting;
    QCoro::Task<QList<Book>> reading = repository.getAllBooks();
    const QList<Book> books = co_await reading;
    lookup.book = findIn(books, lookup.fingerprint, info.size());
    co_return lookup;
}
