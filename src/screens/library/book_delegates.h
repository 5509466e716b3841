#pragma once

#include "models/book.h"

#include <QPainter>
#include <QRectF>
#include <QSize>
#include <QStyledItemDelegate>

class AppContainer;
class BookCoverCache;

// The drawn cover of a book without a readable cover image: palette colour
// and glyph from the title, the title and the format icon over it.
void paintPlaceholderCover(QPainter &painter, const QRectF &box, const QString &title,
                           const QString &format);

// Draws a book's cover into a rounded box: the cached image when it is
// there, the placeholder meanwhile and when there is none.
void paintBookCover(QPainter &painter, const QRectF &box, qreal radius, const Book &book,
                    BookCoverCache &covers, qreal devicePixelRatio);

// One grid tile: cover box with the progress along its lower edge, title
// below (two lines at most).
class BookGridDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    BookGridDelegate(BookCoverCache &covers, QObject *parent = nullptr);
    void setCellSize(const QSize &size) { m_cellSize = size; }
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

private:
    BookCoverCache &m_covers;
    QSize m_cellSize{100, 154};
};

// One list card: small cover, title, "last read" line, progress, chevron.
class BookListDelegate : public QStyledItemDelegate
{
    Q_OBJECT
public:
    BookListDelegate(AppContainer &container, BookCoverCache &covers, QObject *parent = nullptr);
    QSize sizeHint(const QStyleOptionViewItem &option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

private:
    int titleHeight(const QString &title, int width) const;

    AppContainer &m_container;
    BookCoverCache &m_covers;
};
