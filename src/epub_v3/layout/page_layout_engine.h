#pragma once

#include "epub_v3/layout/layout_page.h"
#include "epub_v3/layout/text_measurer.h"
#include "epub_v3/parser/chapter_block_model.h"

#include <optional>

// Turns the blocks of one chapter into pages of a given content size for given
// type settings. It is the one place where page breaks are decided. The engine
// holds no state besides the measurer it was given: one call lays out one whole
// chapter, and calls for different chapters may run on different threads.
class PageLayoutEngine
{
public:
    // Spacing the reading screen draws between items; the engine's estimates.
    static constexpr double kParagraphGap = 14;
    static constexpr double kHeadingGap = 16;
    static constexpr double kHeadingScale = 1.3;
    static constexpr double kHeadingLineHeight = 1.4;
    static constexpr double kImageGap = 16;
    static constexpr double kTextReserveAfterImage = 72;
    static constexpr double kDividerHeight = 20;
    static constexpr double kDividerSpace = 44;
    static constexpr double kDividerGap = 24; // what a divider consumes beyond its height
    static constexpr double kQuoteWidthReduction = 28;
    static constexpr double kQuoteGap = 16;
    static constexpr double kListWidthReduction = 24;
    static constexpr double kListItemExtra = 8;
    static constexpr double kListGap = 16;
    static constexpr double kTableWidthMargin = 16;
    static constexpr double kTableCellInset = 16;
    static constexpr double kTableMinColumnWidth = 72;
    static constexpr double kTableMinRowHeight = 28;
    static constexpr double kTableMinHeight = 44;
    static constexpr double kTableGap = 16;
    // A paragraph with fewer non-white-space characters than this is moved
    // whole to the next page rather than split.
    static constexpr int kShortParagraphChars = 49;

    explicit PageLayoutEngine(const TextMeasurer &measurer = QtTextMeasurer::instance());

    // The engine every chapter page store uses by default (QTextLayout).
    static const PageLayoutEngine &defaultEngine();

    // Lays out a whole chapter. `lineHeight` is a multiple of `fontSize`;
    // `pageHeight` and `pageWidth` are the content area of one page. Returns
    // the pages in order, none when nothing was placed. Throws
    // std::invalid_argument only when a table meets a page narrower than the
    // minimum column width.
    ChapterPages paginate(const BlockList &blocks, int chapterIndex, double fontSize,
                          double lineHeight, double pageHeight, double pageWidth) const;

    const TextMeasurer &measurer() const { return *m_measurer; }

    // How far a paragraph's text is set in from its column's edges (its
    // left and right margins, a definition's indent, `em` of the font size)
    // and how far further its first line starts (text-indent). Each takes at
    // most its own bound, and together they leave the text at least
    // kLeastTextEm wide, the whole `column` when it is narrower: however far
    // a book sets its text in, it keeps a width to be read in. The engine
    // measures a paragraph's lines at the width these leave, and every
    // reading view draws them so.
    struct Indents
    {
        double left = 0;
        double right = 0;
        double firstLine = 0;
    };
    static Indents indents(std::optional<double> leftEm, std::optional<double> rightEm,
                           std::optional<double> firstLineEm, double fontSize, double column);
    static constexpr double kMostSideIndent = 72;
    static constexpr double kMostFirstLineIndent = 96;
    static constexpr double kLeastTextEm = 8;

    // How a table's inner width is shared among the cells of its rows of
    // `columns` cells (`rows`: the cell texts of those rows). Every column
    // gets at least the minimum column width and, room allowing, its longest
    // word; what is left goes to the columns with more text, so a column of
    // short labels stays narrow beside one of long notes. The widths, in
    // pixels, each at least the minimum column width.
    // `pictureWidths`, per row (when given) per cell: the width of the
    // widest picture the cell shows, which its column takes like a word.
    static QList<double> tableColumnWidths(const QList<QStringList> &rows, qsizetype columns,
                                           double innerWidth, double fontSize,
                                           const TextMeasurer &measurer,
                                           const QList<QList<double>> &pictureWidths = {});
    // The width of the widest of a cell's pictures at a table's inner width.
    static double widestCellPicture(const QList<PictureAt> &pictures, double innerWidth,
                                    double fontSize);

private:
    const TextMeasurer *m_measurer;
};
