#pragma once

#include "models/book.h"

#include <QAbstractListModel>
#include <QList>

// The shelf's visible books (already filtered and sorted) for the grid and
// the list. Delegates read the Book through BookRole.
class BookListModel : public QAbstractListModel
{
    Q_OBJECT
public:
    enum Roles { BookRole = Qt::UserRole + 1 };

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role) const override;

    void setBooks(QList<Book> books);
    const QList<Book> &books() const { return m_books; }
    const Book *bookAt(int row) const;
    // Rows whose cover is this stored path are repainted (a cover arrived).
    void coverChanged(const QString &storedPath);

private:
    QList<Book> m_books;
};

Q_DECLARE_METATYPE(const Book *)
