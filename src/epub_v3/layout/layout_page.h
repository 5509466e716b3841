#pragma once

#include "epub_v3/parser/chapter_block_model.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>
#include <variant>

// Fields every laid-out item has. Offsets count UTF-16 code units of the
// chapter layout text; `endOffset` is exclusive and equals `startOffset` for
// items without text. Only the first item made from a block carries its anchor.
struct LayoutItemBase
{
    double height = 0; // estimated, without the gap that follows the item
    int startOffset = 0;
    int endOffset = 0;
    std::optional<QString> anchorId;
};

// One page's share of a paragraph or heading.
struct LayoutTextItem : LayoutItemBase
{
    QString text;
    int lineCount = 0;
    bool isHeading = false;
    std::optional<QString> textAlign;
    std::optional<double> textIndentEm;
    std::optional<double> leftIndentEm;
    std::optional<double> rightIndentEm;
    // Small pictures drawn in its lines, each before the character at its
    // offset (chapter layout-text offsets, within the item's range).
    QList<PictureAt> pictures;
};

struct LayoutImageItem : LayoutItemBase
{
    QString src;
    QString alt;
    bool fullPage = false;
    // The width the book gives the picture, fitted as its height is; 0 when
    // it gives none. The item spans the column: this is what a placeholder
    // standing for it takes.
    double width = 0;
    // A small picture standing in a row of them (pictureStandsInRow), left to
    // right as words in a line: `rowX` from the column's left edge, 0 for
    // the first of a row, which starts below what comes before and is
    // `rowPitch` high (the picture, `width` by `height`, centred in it);
    // -1 for a picture that stands on its own.
    double rowX = -1;
    double rowPitch = 0;
    // The last picture of its paragraph's rows: a paragraph's gap below it.
    bool endsRun = false;
};

struct LayoutDividerItem : LayoutItemBase
{
};

// One page's share of a list: one text per list item.
struct LayoutListItem : LayoutItemBase
{
    bool ordered = false;
    QStringList items;
    // The number of the first of `items` in its whole list (blank items not
    // counted): a list going on from the page before keeps counting.
    int firstNumber = 1;
    // The first of `items` goes on with an item begun above it (a picture
    // of the item stands between): it shows no marker.
    bool continuesItem = false;
    // Small pictures drawn in the items' lines, each before the character
    // at its chapter offset, in the item whose text holds it (the last
    // item also one at its end).
    QList<PictureAt> pictures;
};

// A picture of a table cell as laid out: at its place in the cell's text
// (a chapter offset), the size it is drawn at, and whether it stands in the
// cell's lines or on a row of pictures above (before the text) or below it
// (CellPictures).
struct CellPicture
{
    PictureAt picture;
    QSizeF size;
    bool inLine = false;
};

struct LayoutQuoteItem : LayoutItemBase
{
    QString text;
};

// One page's share of a table (repeated header rows included), as cell texts.
struct LayoutTableItem : LayoutItemBase
{
    QList<QStringList> rows;
    // How many of `rows` are the table's header rows repeated at the top of a
    // continuation; their characters are not part of the item's offsets.
    int repeatedHeaderRows = 0;
    // Per row: where each cell's text begins in the chapter layout text.
    // A row too tall for one page goes on over the next, each page showing
    // a part of every cell, so the cells of a row need not follow each other
    // in the layout text. Empty when not given: the cells then follow the
    // item's start offset row by row.
    QList<QList<int>> cellStarts;
    // Per row: the share of the table's width each cell takes (summing to
    // 1), from the columns' content. Empty when not given: equal shares.
    QList<QList<double>> columnWidths;
    // Per row, per cell: the pictures drawn in it. Empty when none.
    QList<QList<QList<CellPicture>>> cellPictures;
};

using LayoutItem = std::variant<LayoutTextItem, LayoutImageItem, LayoutDividerItem, LayoutListItem,
                                LayoutQuoteItem, LayoutTableItem>;

inline const LayoutItemBase &layoutItemBase(const LayoutItem &item)
{
    return std::visit([](const auto &value) -> const LayoutItemBase & { return value; }, item);
}

// The text an item shows in reading order, as the pagination counted it:
// text and quote items their text, lists their item texts, tables their cell
// texts row by row, images and dividers nothing. Repeated table header rows
// are not part of it.
QString layoutItemText(const LayoutItem &item);

// One page of one chapter. Pages are values: the store hands out shared,
// never-modified lists of them.
struct LayoutPage
{
    int chapterIndex = 0;
    int pageIndex = 0;
    QList<LayoutItem> items; // top to bottom; never empty
    int startOffset = 0;
    int endOffset = 0;
};

using ChapterPages = QList<LayoutPage>;
