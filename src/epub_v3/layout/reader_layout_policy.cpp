/*
 * Takes the page inset off the reading area, holds each side within its limits, and halves the
 * width when two pages stand side by side.
 */
#include "epub_v3/layout/reader_layout_policy.h"

#include <algorithm>

QSizeF ReaderLayoutPolicy::computePageViewport(int pageCount, const QString &mode,
                                               const QSizeF &availableSize)
{
    double width = std::clamp(availableSize.width() - kPageInset, kMinPageSide, kMaxPageWidth);
    const double height
        = std::clamp(availableSize.height() - kPageInset, kMinPageSide, kMaxPageHeight);
    // A paginated area of 1200 × 800 gives (1116 - 28) / 2 = 544; a scrolled one keeps 1116.
    if (shouldUseSpread(pageCount, mode, availableSize))
        width = std::clamp((width - kSpreadGutter) / 2, kMinPageSide, kMaxSpreadPageWidth);
    return QSizeF(width, height);
}

bool ReaderLayoutPolicy::shouldUseSpread(int /*pageCount*/, const QString &mode,
                                         const QSizeF &availableSize)
{
    return mode == QLatin1String("paginated") && availableSize.width() > availableSize.height();
}
