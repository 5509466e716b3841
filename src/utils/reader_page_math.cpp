/*
 * Turns page numbers and image indexes into a reading progress from 0 to 1 and back, and builds
 * the lists and labels shown for them. PDF pages count from 1 and images from 0, so the two halves
 * clamp to different ranges. Results depend on the arguments alone; no state is kept.
 */
#include "utils/reader_page_math.h"

#include <algorithm>
#include <cmath>

namespace PdfPageMath {

int initialPage(qint64 storedPage, std::optional<double> jumpToProgress)
{
    if (jumpToProgress)
        return -1;
    return storedPage > 0 ? static_cast<int>(storedPage) : 1;
}

int pageForProgress(int pageCount, double fraction)
{
    if (pageCount < 1)
        return 1;
    // A fraction that is not finite counts as 0, since NaN would pass through the clamp. Clamping
    // happens on the double because casting one outside the int range is undefined.
    const double raw = std::ceil(pageCount * (std::isfinite(fraction) ? fraction : 0.0));
    return static_cast<int>(std::clamp(raw, 1.0, static_cast<double>(pageCount)));
}

std::optional<double> progressForPage(int currentPage, int totalPages)
{
    if (totalPages < 1)
        return std::nullopt;
    if (currentPage < totalPages)
        return static_cast<double>(currentPage) / totalPages;
    return 1.0;
}

QList<int> pageListEntries(int totalPages)
{
    QList<int> entries;
    if (totalPages < 1)
        return entries;
    // Rounds up, so 45 pages give step 3: 1, 4, ... 43, and then 45 from the check below.
    const int step = std::clamp((totalPages + 19) / 20, 1, totalPages);
    for (int page = 1; page <= totalPages; page += step)
        entries.append(page);
    if (entries.last() != totalPages)
        entries.append(totalPages);
    return entries;
}

QString pageIndicator(int currentPage, int totalPages)
{
    if (totalPages < 1)
        return {};
    return QStringLiteral("%1 / %2").arg(currentPage).arg(totalPages);
}

} // namespace PdfPageMath

namespace ImagePageMath {

int indexForProgress(int count, double fraction)
{
    if (count < 1)
        return 0;
    // With 4 images, 0.5 gives index 2, which progressForIndex turns back into 0.5; 1.0 gives 4
    // and is clamped to 3.
    const double raw = std::ceil(count * (std::isfinite(fraction) ? fraction : 0.0));
    return static_cast<int>(std::clamp(raw, 0.0, static_cast<double>(count - 1)));
}

double progressForIndex(int index, int count)
{
    if (count < 1)
        return 0.0;
    return static_cast<double>(index) / count;
}

QString title(const QString &bookTitle, int index, int count)
{
    if (count < 2)
        return bookTitle;
    return QStringLiteral("%1 - %2/%3")
        .arg(bookTitle, QString::number(index + 1), QString::number(count));
}

QStringList sourcePaths(const QStringList &filePaths, const QString &filePath)
{
    if (!filePaths.isEmpty())
        return filePaths;
    return {filePath};
}

QStringList appendedFilePaths(const QStringList &filePaths, const QString &filePath,
                              const QStringList &newNames)
{
    QStringList result = filePaths;
    if (result.isEmpty() && !filePath.isEmpty())
        result.append(filePath);
    result.append(newNames);
    return result;
}

} // namespace ImagePageMath
