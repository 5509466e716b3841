#pragma once

#include <QSizeF>
#include <QString>

// Derives the page content size from the reading area. `pageCount` is the
// number of pages of the current chapter (0 when none is laid out yet), `mode`
// the reader mode text ("paginated" or "scrolled"). The page count does not
// change the answer: a chapter of one page in a wide window takes one half
// of a spread like any other page, so the page width (and with it the line
// length) does not jump from chapter to chapter.
class ReaderLayoutPolicy
{
public:
    static constexpr double kPageInset = 84; // margins around the page content
    static constexpr double kSpreadGutter = 28; // between two pages of a spread
    static constexpr double kMinPageSide = 220;
    static constexpr double kMaxPageWidth = 1600;
    static constexpr double kMaxPageHeight = 2400;
    static constexpr double kMaxSpreadPageWidth = 900;

    static QSizeF computePageViewport(int pageCount, const QString &mode,
                                      const QSizeF &availableSize);

    // Two pages side by side: paginated mode and a landscape reading area.
    static bool shouldUseSpread(int pageCount, const QString &mode, const QSizeF &availableSize);
};
