#pragma once

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Page and progress arithmetic of the PDF and image readers, kept free of
// widgets so it can be checked on its own.
namespace PdfPageMath {

// The page to open at: -1 while a jump to a progress is pending, else the
// stored page when above 0, else 1.
int initialPage(qint64 storedPage, std::optional<double> jumpToProgress);

// ceil(pageCount * fraction) clamped to 1..pageCount (1 for an empty document).
int pageForProgress(int pageCount, double fraction);

// currentPage / totalPages, 1.0 on the last page and beyond; none while the
// document has no pages.
std::optional<double> progressForPage(int currentPage, int totalPages);

// The entries of the page list: every step-th page from 1, step =
// ceil(total / 20) clamped to 1..total, and the last page always.
QList<int> pageListEntries(int totalPages);

// "7 / 45"; empty while the document has no pages.
QString pageIndicator(int currentPage, int totalPages);

} // namespace PdfPageMath

namespace ImagePageMath {

// ceil(count * fraction) clamped to 0..count - 1 (0 for an empty book).
int indexForProgress(int count, double fraction);

// index / count: the first image is 0, the last of n is (n - 1) / n.
double progressForIndex(int index, int count);

// The title alone below 2 images, else title + " - " + (index + 1) + "/" + count.
QString title(const QString &bookTitle, int index, int count);

// The stored image list after appending: the current list followed by the
// new names. A book that lists no further files shows its main file as its
// only image, so that file goes first; otherwise it would drop out of the
// book at the next opening.
QStringList appendedFilePaths(const QStringList &filePaths, const QString &filePath,
                              const QStringList &newNames);

// The stored paths a book's images are read from, in order.
QStringList sourcePaths(const QStringList &filePaths, const QString &filePath);

} // namespace ImagePageMath
