#pragma once

// Internal to the page layout engine: the state of one chapter's walk and the
// steps that place each block kind. Not for use outside epub_v3/layout.

#include "epub_v3/layout/page_layout_engine.h"

#include <QHash>
#include <QStringList>

#include <optional>

namespace page_layout_detail {

int nonSpaceCount(const QString &text, int from = 0);
QString trimTrailingSpace(const QString &text);
QString trimLeadingSpace(const QString &text);

struct MeasuredLine
{
    QString text; // trailing white space removed
    int start = 0; // in the trimmed paragraph text
    int end = 0; // start + text length
    double height = 0;
};

struct TableLayoutRow
{
    QStringList cells; // each trimmed
    bool isHeader = false;
    // Where each cell's text begins in the chapter layout text, and where
    // the row ends; a row going on from the page before holds what is left
    // of its cells (empty for those already shown whole).
    QList<int> starts;
    int end = 0;
    // Per cell: its pictures (chapter offsets) and how each is shown; a
    // row going on from the page before holds those of what is left.
    QList<QList<CellPicture>> pictures;
};

struct TextBlockStyle
{
    bool isHeading = false;
    double fontSize = 0;
    double lineHeight = 0;
    std::optional<QString> textAlign;
    std::optional<double> textIndentEm;
    std::optional<double> leftIndentEm;
    std::optional<double> rightIndentEm;
    std::optional<QString> anchorId;
};

class ChapterWalk
{
public:
    ChapterWalk(const TextMeasurer &measurer, int chapterIndex, double fontSize, double lineHeight,
                double pageHeight, double pageWidth);

    ChapterPages run(const BlockList &blocks);

    // Steps, public so that the source files of the engine can share them.
    void flushPage();
    bool pageHasItems() const { return !m_items.isEmpty(); }

    void placeParagraph(const TextParagraph &paragraph, const ContentBlock *next,
                        const ContentBlock *afterNext);
    void placeHeading(const HeadingBlock &heading, const ContentBlock *next,
                      const ContentBlock *afterNext);
    void paginateTextBlock(const QString &text, const TextBlockStyle &style);
    // A text block's indents in the page's column (the page width less one).
    PageLayoutEngine::Indents indents(const TextBlockStyle &style) const;
    // The width a text block's lines are drawn in: the page width less one,
    // less its side indents.
    double textWidth(const PageLayoutEngine::Indents &indents) const;
    // The height of a whole paragraph as it is drawn (its indents kept).
    double paragraphHeight(const TextParagraph &paragraph) const;
    // A paragraph or heading with pictures among its text (blockPictures).
    void placeTextWithPictures(const ContentBlock &block, const QString &text, TextBlockStyle style,
                               const ContentBlock *next);
    // Lines of a trimmed text at the page width less one, or at `width`,
    // with room kept for the pictures in its lines.
    QList<MeasuredLine> measureParagraphLines(const QString &trimmed, double fontSize,
                                              double lineHeight,
                                              std::optional<double> width = std::nullopt,
                                              const QList<InlinePictures::Room> &rooms = {}) const;
    int maxFittableLineCount(const QList<MeasuredLine> &lines, int first, double available) const;
    // `tails`: the non-space characters from each line's start to the end.
    int rebalanceTextChunkLines(const QList<MeasuredLine> &lines, const QList<int> &tails,
                                int count, int first, bool pageHadItems, bool isHeading,
                                int compactLength) const;

    // The height a picture of unknown size is given.
    double estimateImageHeight() const;
    // The height an image item is given: the picture's shown size at the
    // page's width (pictureShownSize), no taller than the page; the
    // estimate when its size is not known.
    double pictureHeight(const ImageBlock &image) const;
    // A chapter made of one picture shows it as a page of its own, unless
    // the picture is known to be smaller than half the page both ways.
    bool isPageSized(const ImageBlock &image) const;
    void placeImage(const ImageBlock &image, const ContentBlock *next, bool fullPage);
    // A small picture of a row (pictureStandsInRow): beside the one before
    // when it stands beside it (ImageBlock::besidePrevious) and fits there,
    // else on a row of its own. The rows are lines of body text high; below
    // the last (when `next` does not stand beside it) a paragraph's gap.
    void placeInRow(const ImageBlock &image, const ContentBlock *next);
    void placeDivider();
    void placeQuote(const BlockQuoteBlock &quote);
    // A quote's text (or a part of it between pictures) at m_offset.
    void placeQuoteText(const QString &text, const std::optional<QString> &anchorId);
    void placeList(const ListBlock &list);
    // Items [from, to) of a list's non-blank item texts, at m_offset.
    // `firstNumber` is the number of texts[0]'s item; with `continuesItem`
    // texts[from] goes on with an item begun above (a picture between);
    // `pictures`, per text, the small pictures in its lines.
    void placeListItems(const ListBlock &list, const QStringList &texts,
                        const QList<double> &heights, qsizetype from, qsizetype to, bool firstChunk,
                        int firstNumber = 1, bool continuesItem = false,
                        const QList<QList<PictureAt>> &pictures = {});
    void placeTable(const SimpleTable &table);
    double estimateTableHeight(const QList<TableLayoutRow> &rows) const;
    // The widths of a row's cells (the shape of rows with that many cells).
    QList<double> tableCellWidths(qsizetype cellCount) const;
    double tableRowHeight(const TableLayoutRow &row) const;
    // A cell's pictures shown in a cell of a column `width` wide.
    QList<CellPicture> cellPictures(const QString &text, int start,
                                    const QList<PictureAt> &pictures, double width) const;
    // The rooms of a text's pictures that stand in its lines (offsets in
    // `text`, which starts at chapter offset `start`).
    QList<InlinePictures::Room> inlineRooms(const QString &text, int start,
                                            const QList<CellPicture> &pictures,
                                            double fontSize) const;
    // Shows what fits of a row in `available` height; `rest` gets what goes
    // on to the next page. The height it takes, or none when not a line fits
    // (with `force` the first line of each cell is taken all the same).
    std::optional<double> splitTableRow(const TableLayoutRow &row, double available, bool force,
                                        TableLayoutRow &shown, TableLayoutRow &rest) const;
    std::optional<double> estimateUpcomingImageClusterHeight(const ContentBlock &block,
                                                             const ContentBlock *next,
                                                             const ContentBlock *afterNext) const;

    static ChapterPages compactSparsePages(const ChapterPages &pages, double pageHeight);
    static double pageConsumedHeight(const QList<LayoutItem> &items);

    const TextMeasurer &m_measurer;
    const int m_chapterIndex;
    const double m_fontSize;
    const double m_lineHeight;
    const double m_pageHeight;
    const double m_pageWidth;

    ChapterPages m_pages;
    QList<LayoutItem> m_items;
    double m_remaining = 0;
    int m_pageIndex = 0;
    int m_pageStart = 0;
    int m_pageEnd = 0;
    int m_offset = 0; // running chapter offset
    // In-line pictures of the text being paginated (chapter offsets), handed
    // to the items that hold them.
    QList<PictureAt> m_inlinePictures;
    // Where the next picture of the row being placed would stand.
    double m_rowX = 0;
    // Column widths of the table being placed, by the number of cells a row
    // has (spans are not read, so rows may differ).
    QHash<qsizetype, QList<double>> m_tableWidths;
};

} // namespace page_layout_detail
