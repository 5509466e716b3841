#pragma once

#include "models/book.h"

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

// Books made from pictures: an image gallery over the stored pictures, and
// its conversion into an EPUB compiled from them. Neither saves the book.
class ImageBookBuilder
{
public:
    // A new gallery: format "gallery", file and cover the first picture, the
    // further file paths all of them (stored names, in page order).
    static Book buildImageCollectionBook(const QStringList &imagePaths, const QString &title,
                                         const QString &author = QStringLiteral("未知"));

    // Compiles the pictures into an EPUB with the book's title and author and
    // returns the book turned into it: format "epub", the new file, the
    // compiled source pictures as further file paths and the first of them
    // as cover. Throws the compiler's error; the book passed in is unchanged.
    static QCoro::Task<Book> compileBookAsEpub(Book book, QStringList imagePaths);
};
