#pragma once

#include "epub_v3/parser/compact_optional.h"

#include <QList>
#include <QSizeF>
#include <QString>

#include <memory>
#include <optional>

// The form in which one parsed chapter travels from the XHTML parser to the
// layout engine, read-aloud and search. Every record is an immutable value:
// blocks are handed around as shared pointers to const, so copying a chapter
// never copies its text.
//
// Two derived texts exist per block:
//  - the plain text (blockPlainText): a readable rendering with line breaks
//    between list items, quote children and table rows, used for the chapter
//    plain text (progress weights, read-aloud);
//  - the layout text (blockLayoutText): the text the page layout engine lays
//    out. Every chapter offset (pages, link ranges, selections, search hits,
//    reading positions) counts UTF-16 code units of the chapter layout text,
//    the block layout texts concatenated with no separator. The parser
//    guarantees that no block's layout text starts or ends with white space.

// A piece of text in one style. Only `text` and `href` are read by consumers;
// the style fields record the source formatting and decide which neighbouring
// runs the parser joins.
//
// Every run of the book stays in memory while it is open; the fields most
// runs leave unset take the compact forms (see compact_optional.h).
struct TextRun
{
    QString text;
    CompactOptional<QString> colorHex;
    CompactOptional<QString> backgroundColorHex;
    CompactOptional<double> fontScale;
    CompactOptional<QString> href;
    bool bold = false;
    bool italic = false;
    bool underline = false;
    bool isSuperscript = false;
    bool isSubscript = false;

    // Every field but `text` equal (two absent values are equal).
    bool hasSameStyle(const TextRun &other) const;
    bool operator==(const TextRun &other) const;
};

using RunList = QList<TextRun>;

// The runs' texts concatenated.
QString runsText(const RunList &runs);

enum class BlockKind {
    TextParagraph,
    Heading,
    Image,
    List,
    BlockQuote,
    Table,
    Divider,
};

// Base of the closed family of seven block kinds; switch on kind() and use
// blockAs<T>() to reach the fields.
class ContentBlock
{
public:
    virtual ~ContentBlock();
    BlockKind kind() const { return m_kind; }

protected:
    explicit ContentBlock(BlockKind kind)
        : m_kind(kind)
    {
    }
    ContentBlock(const ContentBlock &) = default;
    ContentBlock &operator=(const ContentBlock &) = default;

private:
    BlockKind m_kind;
};

using ContentBlockPtr = std::shared_ptr<const ContentBlock>;
using BlockList = QList<ContentBlockPtr>;

struct ImageBlock;

// A length a book gives a picture: CSS pixels, em (of the text's font size)
// or a percentage of the width of the column the picture stands in.
struct CssLength
{
    enum class Unit { Px, Em, Percent };
    double value = 0;
    Unit unit = Unit::Px;
    bool operator==(const CssLength &other) const = default;
};

// A picture standing among the text of a paragraph or heading. It takes no
// character of the layout text: it stands before the character at `offset`
// (the block's layout text length for a picture after the last word), so the
// offsets of the text around it are those the text has without it.
struct PictureAt
{
    int offset = 0;
    std::shared_ptr<const ImageBlock> image;
    // A list item's picture at the end of that item's text. The items'
    // texts follow each other without a separator, so its offset is also
    // where the next item begins: this tells the two apart.
    bool endsItem = false;
    // White space stood on both sides of it in the book ("before <img/>
    // after"): the text keeps one space, before it, and what the picture
    // stands for is read with a space after it.
    bool spaceAfter = false;
    // What the picture stands for among the text as it is read (copied,
    // quoted): its alternative text, with the space after it when there
    // was one; empty for a picture that stands for no text.
    QString shownText() const;
    // A line break stands between the picture and the one before it (where
    // there is no text for it to be seen in, it still parts them).
    bool afterBreak = false;
    // Same place, same picture.
    bool operator==(const PictureAt &other) const;
    // The same picture at another offset (counted from another start).
    PictureAt at(int newOffset) const
    {
        PictureAt moved = *this;
        moved.offset = newOffset;
        return moved;
    }
};

// A paragraph, any element read as a paragraph, or a bare text node. The
// most numerous block of a book: what most paragraphs leave unset takes the
// compact forms.
struct TextParagraph final : ContentBlock
{
    static constexpr BlockKind Kind = BlockKind::TextParagraph;
    TextParagraph()
        : ContentBlock(Kind)
    {
    }

    RunList runs; // never empty in parser output
    CompactOptional<QString> anchorId;
    CompactOptional<QString> textAlign; // raw "text-align" value, trimmed
    CompactOptional<double> textIndentEm;
    CompactOptional<double> leftIndentEm;
    CompactOptional<double> rightIndentEm;
    CompactList<PictureAt> pictures; // in offset order
};

// h1 to h6; the level is not kept.
struct HeadingBlock final : ContentBlock
{
    static constexpr BlockKind Kind = BlockKind::Heading;
    HeadingBlock()
        : ContentBlock(Kind)
    {
    }

    RunList runs; // never empty in parser output
    CompactOptional<QString> anchorId;
    CompactOptional<QString> textAlign;
    CompactList<PictureAt> pictures; // in offset order
};

struct ImageBlock final : ContentBlock
{
    static constexpr BlockKind Kind = BlockKind::Image;
    ImageBlock()
        : ContentBlock(Kind)
    {
    }

    // As written in the chapter (trimmed), typically relative to the chapter
    // file; EpubAssetResolver finds the file from it.
    QString src;
    std::optional<QString> anchorId;
    QString alt; // white space collapsed, "" when missing
    // The size the book gives the picture: its width and height attributes,
    // the rules of the book's style sheets that select it, its own style
    // (each stronger than the one before); for a picture inside an SVG,
    // those of the SVG element. None where the book gives none.
    std::optional<CssLength> width;
    std::optional<CssLength> height;
    std::optional<CssLength> maxWidth;
    std::optional<CssLength> maxHeight;
    // The picture's own size in pixels, read from its file (an SVG from its
    // root's width and height, else its viewBox); none when not known.
    std::optional<QSizeF> naturalSize;
    // A small picture (isInlinePicture) that follows another of the same
    // paragraph with no text between them: it stands beside that one, as
    // the words of a line do, where it fits (pictureStandsInRow).
    bool besidePrevious = false;
    // The book does not hold the picture (its address names no file of
    // it): the reading views show a placeholder in its place.
    bool missing = false;
};

// One list item: a non-empty list of paragraphs, each a run list.
using ListItem = QList<RunList>;

struct ListBlock final : ContentBlock
{
    static constexpr BlockKind Kind = BlockKind::List;
    ListBlock()
        : ContentBlock(Kind)
    {
    }

    bool ordered = false; // an ol outside any nav
    QList<ListItem> items; // never empty in parser output
    std::optional<QString> anchorId;
    // Pictures of the items, each at its place in its item's text (offsets
    // in the list's layout text); a picture of an item without text after
    // the item before.
    QList<PictureAt> pictures;
    // The number the first item shows (a list cut at a picture goes on
    // counting after it).
    int firstNumber = 1;
    // The first item goes on with an item begun above it (a list cut at a
    // picture inside an item): it shows no marker.
    bool firstItemContinues = false;
};

struct BlockQuoteBlock final : ContentBlock
{
    static constexpr BlockKind Kind = BlockKind::BlockQuote;
    BlockQuoteBlock()
        : ContentBlock(Kind)
    {
    }

    BlockList children; // never empty in parser output
    std::optional<QString> anchorId;
};

struct TableCellBlock
{
    RunList runs; // may be empty
    // The pictures drawn in the cell, at offsets in its text.
    QList<PictureAt> pictures;
    bool operator==(const TableCellBlock &other) const
    {
        return runs == other.runs && pictures == other.pictures;
    }
};

struct TableRowBlock
{
    QList<TableCellBlock> cells; // never empty in parser output
    bool isHeader = false; // some child element of the row is a th
    bool operator==(const TableRowBlock &other) const
    {
        return cells == other.cells && isHeader == other.isHeader;
    }
};

struct SimpleTable final : ContentBlock
{
    static constexpr BlockKind Kind = BlockKind::Table;
    SimpleTable()
        : ContentBlock(Kind)
    {
    }

    QList<TableRowBlock> rows; // never empty in parser output
    bool hasHeader = false; // the first row's isHeader
    std::optional<QString> anchorId;
};

struct DividerBlock final : ContentBlock
{
    static constexpr BlockKind Kind = BlockKind::Divider;
    DividerBlock()
        : ContentBlock(Kind)
    {
    }

    // Every divider is this one instance.
    static ContentBlockPtr shared();
};

// A span of linked text in chapter-layout-text offsets; end is exclusive.
struct LinkRange
{
    int start = 0;
    int end = 0;
    QString href;
    bool operator==(const LinkRange &other) const
    {
        return start == other.start && end == other.end && href == other.href;
    }
};

struct NormalizedChapter
{
    QString href; // the reference the caller passed to the parser
    BlockList blocks;
    QString plainText;
    QList<LinkRange> linkRanges;
};

template<typename T> const T *blockAs(const ContentBlock &block)
{
    return block.kind() == T::Kind ? static_cast<const T *>(&block) : nullptr;
}

template<typename T> const T *blockAs(const ContentBlockPtr &block)
{
    return block ? blockAs<T>(*block) : nullptr;
}

// The element id a block was made from; none for dividers.
std::optional<QString> blockAnchorId(const ContentBlock &block);

// Plain text of one block: paragraph/heading runs; image alt; list items
// (paragraphs and items joined by "\n"); quote children joined by "\n";
// table cells joined by " | ", rows by "\n"; divider "".
QString blockPlainText(const ContentBlock &block);

// Non-empty block plain texts joined by "\n\n", trimmed.
QString chapterPlainText(const BlockList &blocks);

// Layout text of one block: paragraph/heading runs; a quote's direct
// paragraphs joined by "\n" and trimmed; a list's items (paragraphs joined by
// " ") that are not blank, concatenated; a table's trimmed cells row by row;
// images and dividers none.
QString blockLayoutText(const ContentBlock &block);

// The pictures standing among a block's text, at offsets in its layout
// text: a paragraph's or heading's, a list's (at their places in their
// items), a quote's (its paragraphs' and those standing between them); none
// for other blocks (a table's are in its cells).
QList<PictureAt> blockPictures(const ContentBlock &block);

// The size a picture is shown at, in CSS pixels, in a column `columnWidth`
// wide beside text of `fontSize` pixels (the size em counts): the size the
// book gives it, else its own; a side the book leaves open follows the
// picture's own proportions (else those the book gives). It is then
// narrowed by its max-width and max-height and to the column, keeping its
// proportions, and never made larger. None when the book and the picture
// together tell no height.
std::optional<QSizeF> pictureShownSize(const ImageBlock &image, double fontSize,
                                       double columnWidth);

// A picture the book gives a width or height of zero (a counter's pixel,
// a picture hidden by its size): it takes no room and shows nothing.
bool pictureTakesNoRoom(const ImageBlock &image);

// A picture small enough to stand in a line of text (an icon, a letter drawn
// as a picture, a checkbox): about a line or two of body text high, at most
// kInlinePictureMaxPx (or, its height unknown, as wide), and at most four
// times that wide; a size given as a percentage of the column never is.
// A picture missing from the book that the book gives no width or height
// stands so too, as a small placeholder (missingPictureIsSmall). Others
// stand as blocks.
bool isInlinePicture(const ImageBlock &image);
// The largest such height, in CSS pixels.
inline constexpr double kInlinePictureMaxPx = 32;
// A picture missing from the book with no width or height given: its size
// is not known, and a placeholder a line high stands for it.
bool missingPictureIsSmall(const ImageBlock &image);

// The picture as one standing beside the small picture before it
// (ImageBlock::besidePrevious).
std::shared_ptr<const ImageBlock> besideThePrevious(const ImageBlock &image);

// Pictures of a paragraph with no text between them, in order: each small
// one that follows a small one stands beside it.
QList<std::shared_ptr<const ImageBlock>>
sideBySide(const QList<std::shared_ptr<const ImageBlock>> &pictures);

// Whether a block (a picture) stands in a row of small pictures: beside the
// one before it, or with the one after it (`next`, the following block)
// beside it.
inline bool pictureStandsInRow(const ContentBlock *block, const ContentBlock *next)
{
    const auto *image = block ? blockAs<ImageBlock>(*block) : nullptr;
    const auto *after = next ? blockAs<ImageBlock>(*next) : nullptr;
    return image && (image->besidePrevious || (after && after->besidePrevious));
}

// Every picture of a block: blockPictures(), and for a table those of its
// cells, row by row.
QList<std::shared_ptr<const ImageBlock>> allBlockPictures(const ContentBlock &block);

// A block with pictures among its text, cut at those that stand as blocks
// (in a quote every picture does, in a list all but the small ones inside
// an item's text; a list's pieces keep their
// white space, so its items' texts stay whole across pieces): the pieces in
// reading order, each either a stretch of the
// block's layout text [start, end) with its white space at both ends left out
// (a piece whose stretch is blank is dropped), carrying the in-line pictures
// inside it (offsets in the block's text), or one picture standing as a
// block, at the offset it stands at (start == end). A block without pictures
// is one text piece.
//
// Small pictures of a paragraph or heading with no text to stand in, two or
// more of them, stand side by side (ImageBlock::besidePrevious).
struct BlockPiece
{
    int start = 0;
    int end = 0;
    std::shared_ptr<const ImageBlock> image; // set for a picture
    QList<PictureAt> inlinePictures;
};
QList<BlockPiece> blockPieces(const ContentBlock &block);

// Block layout texts concatenated; every chapter offset counts into this.
QString chapterLayoutText(const BlockList &blocks);

// Where the chapter layout text passes from one piece a reader sees apart to
// the next: between blocks, list items and table cells (rows included). The
// offsets lie strictly inside the text, ascending, each once; text searched
// in the joined layout text must not run across one of them.
QList<int> chapterLayoutBoundaries(const BlockList &blocks);

// The links of a chapter in layout-text offsets, in block and run order. Links
// inside quotes and tables make no ranges but their text advances the offset.
QList<LinkRange> computeLinkRanges(const BlockList &blocks);

// White space as the engine trims it: Unicode White_Space plus U+FEFF.
bool isTrimmableSpace(QChar c);
QString trimText(const QString &text);
