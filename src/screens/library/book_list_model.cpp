/*
 * Holds the shelf's books and serves them by row: data() hands out a pointer into m_books, so a
 * pointer got through BookRole or bookAt() is valid only until setBooks() replaces the list.
 */
#include "screens/library/book_list_model.h"

#include "utils/cover_palette.h"

int BookListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_books.size());
}

QVariant BookListModel::data(const QModelIndex &index, int role) const
{
    const Book *book = bookAt(index.row());
    if (!book)
        return {};
    switch (role) {
    case BookRole:
        return QVariant::fromValue(book);
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return CoverPalette::titleWithoutExtension(book->title);
    default:
        return {};
    }
}

void BookListModel::setBooks(QList<Book> books)
{
    beginResetModel();
    m_books = std::move(books);
    endResetModel();
}

const Book *BookListModel::bookAt(int row) const
{
    // An invalid index has row -1 and so ends here as null, which data() turns into an empty
    // QVariant.
    return (row >= 0 && row < m_books.size()) ? &m_books[row] : nullptr;
}

void BookListModel::coverChanged(const QString &storedPath)
{
    for (int row = 0; row < m_books.size(); ++row) {
        if (m_books[row].coverPath.value_or(QString()) == storedPath)
            emit dataChanged(index(row), index(row));
    }
}
