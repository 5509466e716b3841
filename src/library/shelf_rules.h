#pragma once

#include "models/book.h"

#include <QDateTime>
#include <QString>
#include <QStringList>

#include <optional>

// The shelf's small rules that need no widgets: relative dates, the sizes of a
// placeholder cover, which books count as image collections, renaming and how
// many books a pick of files adds.
namespace ShelfRules {

// "今天 HH:MM", "昨天 HH:MM" or "M月D日 HH:MM" (Chinese in both languages). The
// whole days between `time` and `now` are cut toward zero, so 23:59 ago is
// still day 0; day 0 on another calendar day counts as yesterday.
QString formatDate(const QDateTime &time, const QDateTime &now);
QString formatDate(const Timestamp &time);

// Sizes of a placeholder cover drawn into a box of height h (120 when the
// height is unknown). Bottoms are distances from the box's lower edge.
struct PlaceholderCoverMetrics
{
    double glyphSize;
    double titleSize;
    double titleBottom;
    double iconSize;
    double iconBottom;
};
PlaceholderCoverMetrics placeholderCoverMetrics(double height);

// A gallery, or an EPUB compiled from images (every further path a PNG or
// JPEG file, and at least one).
bool isImageCollectionBook(const Book &book);

// The new title a rename stores: the trimmed text, or none when it is empty
// or the same as the stored title (nothing is saved then).
std::optional<QString> renamedTitle(const QString &storedTitle, const QString &typed);

// The extension of a picked file: the text after the last ".", lower-cased
// (a name without a dot gives the whole name).
QString pickedExtension(const QString &path);
bool isBookExtension(const QString &lowerExtension); // txt, epub, pdf, docx
bool isImageExtension(const QString &lowerExtension); // png, jpg, jpeg

// One book per TXT, EPUB, PDF or DOCX file, plus one for all images together.
int countPlannedBookAdditions(const QStringList &files);

// A progress fraction as a log line writes it: shortest round-trip decimal,
// whole numbers with ".0" (0.0, 0.35, 1.0).
QString progressLogText(double progress);

} // namespace ShelfRules
