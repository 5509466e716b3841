/*
 * Hashes a book's fields in a fixed order; an empty field keeps its separator, and reordering
 * would change the keys.
 */
#include "utils/book_content_key.h"

#include "models/book.h"

#include <QCryptographicHash>

QString BookContentKey::contentKeyFor(const Book &book)
{
    QStringList parts {book.title, book.author, book.format, book.filePath};
    parts += book.filePaths;
    return QString::fromLatin1(
        QCryptographicHash::hash(parts.join(QLatin1Char('|')).toUtf8(), QCryptographicHash::Sha1)
            .toHex());
}
