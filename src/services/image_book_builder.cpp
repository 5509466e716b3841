/*
 * Fills in Book records for picture collections. buildImageCollectionBook points a new book at the
 * pictures themselves, while compileBookAsEpub works on its own copy of a book and overwrites
 * format and paths once the compiler has succeeded, so an error leaves no half-converted book
 * behind.
 */
#include "services/image_book_builder.h"

#include "utils/unified_epub_compiler.h"

Book ImageBookBuilder::buildImageCollectionBook(const QStringList &imagePaths,
                                                const QString &title, const QString &author)
{
    const Timestamp now = Timestamp::now();
    Book book;
    book.title = title;
    book.author = author;
    book.format = QStringLiteral("gallery");
    book.filePath = imagePaths.value(0);
    book.filePaths = imagePaths;
    // first() needs a non-empty list, whereas value(0) above gives an empty string for no
    // pictures.
    if (!imagePaths.isEmpty())
        book.coverPath = imagePaths.first();
    book.lastReadAt = now;
    book.createdAt = now;
    return book;
}

QCoro::Task<Book> ImageBookBuilder::compileBookAsEpub(Book book, QStringList imagePaths)
{
    const CompiledPublication compiled
        = co_await UnifiedEpubCompiler::compileImageCollection(imagePaths, book.title, book.author);
    book.format = QStringLiteral("epub");
    book.filePath = compiled.epubPath;
    book.filePaths = compiled.sourceImagePaths;
    if (!compiled.sourceImagePaths.isEmpty())
        book.coverPath = compiled.sourceImagePaths.first();
    co_return book;
}
