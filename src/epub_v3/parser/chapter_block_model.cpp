/*
 * Turns a chapter's blocks into text, picture positions, pieces to lay out and link ranges. The
 * layout text is the common measure: blockLayoutText gives each block's share, chapterLayoutText
 * joins the shares without separators, and boundaries, links and picture offsets count in it.
 * Whatever walks the blocks must therefore skip, trim and join just as blockLayoutText does, or
 * later offsets drift. The plain text is separate: it has separators for reading and its positions
 * don't match. Picture sizes are worked out from the style lengths and the file's own size, and
 * decide whether a picture stands in a line or as a block.
 */
#include "epub_v3/parser/chapter_block_model.h"

#include <QStringList>

#include <algorithm>
#include <cmath>

// Compares everything but the text, links included, so two runs that look alike but lead to
// different targets differ in style.
bool TextRun::hasSameStyle(const TextRun &other) const
{
    return bold == other.bold && italic == other.italic && underline == other.underline
        && colorHex == other.colorHex && backgroundColorHex == other.backgroundColorHex
        && fontScale == other.fontScale && isSuperscript == other.isSuperscript
        && isSubscript == other.isSubscript && href == other.href;
}

bool TextRun::operator==(const TextRun &other) const
{
    return text == other.text && hasSameStyle(other);
}

QString runsText(const RunList &runs)
{
    QString out;
    for (const TextRun &run : runs)
        out += run.text;
    return out;
}

ContentBlock::~ContentBlock() = default;

// The space after the picture is added only to a description that exists, so a picture without one
// adds nothing to the text.
QString PictureAt::shownText() const
{
    if (!image || image->alt.isEmpty())
        return QString();
    return spaceAfter ? image->alt + u' ' : image->alt;
}

// Two pictures are equal at the same offset when they share the image object or name the same
// source; other differences, such as in size, don't count. A missing image equals only another
// missing one.
bool PictureAt::operator==(const PictureAt &other) const
{
    return offset == other.offset
        && (image == other.image || (image && other.image && image->src == other.image->src));
}

// A table keeps its pictures in its cells, where blockPictures doesn't look, so they are gathered
// here row by row. An image block gives an empty list: its own picture is not counted.
QList<std::shared_ptr<const ImageBlock>> allBlockPictures(const ContentBlock &block)
{
    QList<std::shared_ptr<const ImageBlock>> out;
    if (const auto *table = blockAs<SimpleTable>(block)) {
        for (const TableRowBlock &row : table->rows) {
            for (const TableCellBlock &cell : row.cells) {
                for (const PictureAt &picture : cell.pictures)
                    out.append(picture.image);
            }
        }
        return out;
    }
    for (const PictureAt &picture : blockPictures(block))
        out.append(picture.image);
    return out;
}

// The image is shared and constant, so the mark goes on a copy and other holders keep theirs
// unmarked.
std::shared_ptr<const ImageBlock> besideThePrevious(const ImageBlock &image)
{
    auto copy = std::make_shared<ImageBlock>(image);
    copy->besidePrevious = true;
    return copy;
}

QList<std::shared_ptr<const ImageBlock>>
sideBySide(const QList<std::shared_ptr<const ImageBlock>> &pictures)
{
    QList<std::shared_ptr<const ImageBlock>> out = pictures;
    // Starts at the second picture, as the first has none before it. Both neighbours must be
    // small, so a large picture or a null entry breaks the row.
    for (qsizetype i = 1; i < out.size(); ++i) {
        if (out.at(i - 1) && out.at(i) && !out.at(i)->besidePrevious
            && isInlinePicture(*out.at(i - 1)) && isInlinePicture(*out.at(i)))
            out[i] = besideThePrevious(*out.at(i));
    }
    return out;
}

ContentBlockPtr DividerBlock::shared()
{
    static const ContentBlockPtr instance = std::make_shared<const DividerBlock>();
    return instance;
}

bool isTrimmableSpace(QChar c)
{
    // QChar::isSpace is exactly the Unicode White_Space property; U+FEFF is a
    // stray byte-order mark that books leave at paragraph starts.
    return c.isSpace() || c.unicode() == 0xFEFF;
}

QString trimText(const QString &text)
{
    qsizetype start = 0;
    qsizetype end = text.size();
    while (start < end && isTrimmableSpace(text.at(start)))
        ++start;
    while (end > start && isTrimmableSpace(text.at(end - 1)))
        --end;
    // With nothing to trim the string is returned as it is, which shares its data instead of
    // copying it.
    if (start == 0 && end == text.size())
        return text;
    return text.mid(start, end - start);
}

std::optional<QString> blockAnchorId(const ContentBlock &block)
{
    switch (block.kind()) {
    case BlockKind::TextParagraph:
        return static_cast<const TextParagraph &>(block).anchorId;
    case BlockKind::Heading:
        return static_cast<const HeadingBlock &>(block).anchorId;
    case BlockKind::Image:
        return static_cast<const ImageBlock &>(block).anchorId;
    case BlockKind::List:
        return static_cast<const ListBlock &>(block).anchorId;
    case BlockKind::BlockQuote:
        return static_cast<const BlockQuoteBlock &>(block).anchorId;
    case BlockKind::Table:
        return static_cast<const SimpleTable &>(block).anchorId;
    case BlockKind::Divider:
        break;
    }
    return std::nullopt;
}

// Joins the parts with separators for reading: line breaks between items, paragraphs and rows, " |
// " between cells. These are not in blockLayoutText, so a position found here can't be used there.
// Quotes call this again for each child and so take in nested blocks of any kind.
QString blockPlainText(const ContentBlock &block)
{
    switch (block.kind()) {
    case BlockKind::TextParagraph:
        return runsText(static_cast<const TextParagraph &>(block).runs);
    case BlockKind::Heading:
        return runsText(static_cast<const HeadingBlock &>(block).runs);
    case BlockKind::Image:
        return static_cast<const ImageBlock &>(block).alt;
    case BlockKind::List: {
        QStringList items;
        for (const ListItem &item : static_cast<const ListBlock &>(block).items) {
            QStringList paragraphs;
            for (const RunList &paragraph : item)
                paragraphs << runsText(paragraph);
            items << paragraphs.join(QLatin1Char('\n'));
        }
        return items.join(QLatin1Char('\n'));
    }
    case BlockKind::BlockQuote: {
        QStringList parts;
        for (const ContentBlockPtr &child : static_cast<const BlockQuoteBlock &>(block).children)
            parts << blockPlainText(*child);
        return parts.join(QLatin1Char('\n'));
    }
    case BlockKind::Table: {
        QStringList rows;
        for (const TableRowBlock &row : static_cast<const SimpleTable &>(block).rows) {
            QStringList cells;
            for (const TableCellBlock &cell : row.cells)
                cells << runsText(cell.runs);
            rows << cells.join(QStringLiteral(" | "));
        }
        return rows.join(QLatin1Char('\n'));
    }
    case BlockKind::Divider:
        break;
    }
    return QString();
}

// Offsets count in the block's layout text. Paragraphs, headings and lists hold them ready; for a
// quote they are worked out from its children. Tables, images and dividers give an empty list.
QList<PictureAt> blockPictures(const ContentBlock &block)
{
    if (const auto *paragraph = blockAs<TextParagraph>(block))
        return paragraph->pictures;
    if (const auto *heading = blockAs<HeadingBlock>(block))
        return heading->pictures;
    if (const auto *list = blockAs<ListBlock>(block))
        return list->pictures;
    const auto *quote = blockAs<BlockQuoteBlock>(block);
    if (!quote)
        return {};
    // The quote's text is its paragraphs joined by line breaks, trimmed.
    QString joined;
    QList<PictureAt> found;
    bool firstParagraph = true;
    for (const ContentBlockPtr &child : quote->children) {
        if (const auto *paragraph = blockAs<TextParagraph>(*child)) {
            if (!firstParagraph)
                joined += QLatin1Char('\n');
            firstParagraph = false;
            // The joining line break is already in `joined`, so a picture at 1 in "cd" after "ab"
            // lands at 3 + 1 = 4.
            for (const PictureAt &picture : paragraph->pictures)
                found.append(PictureAt {int(joined.size()) + picture.offset, picture.image});
            joined += runsText(paragraph->runs);
        } else if (child->kind() == BlockKind::Image) {
            // A picture between paragraphs goes past the line break the next paragraph will add:
            // after "ab" it gets 3, the start of the next one. If none follows, the clamp below
            // brings it back to 2.
            found.append(PictureAt {int(joined.size()) + (firstParagraph ? 0 : 1),
                                    std::static_pointer_cast<const ImageBlock>(child)});
        }
    }
    int lead = 0;
    while (lead < joined.size() && isTrimmableSpace(joined.at(lead)))
        ++lead;
    const int length = int(trimText(joined).size());
    // The leading space is trimmed from the layout text, so offsets move back by it. In "  ab "
    // the lead is 2 and the length 2: offset 3 becomes 1, and 5 becomes 3 and is clamped to 2.
    for (PictureAt &picture : found)
        picture.offset = std::clamp(picture.offset - lead, 0, length);
    return found;
}

namespace {

// With a font of 16 and a column of 600, 1.5 em gives 24 pixels and 50 percent gives 300. Zero,
// negative and non-finite results count as not stated.
std::optional<double> resolvedLength(const std::optional<CssLength> &length, double fontSize,
                                     double columnWidth)
{
    if (!length)
        return std::nullopt;
    double pixels = length->value;
    switch (length->unit) {
    case CssLength::Unit::Px:
        break;
    case CssLength::Unit::Em:
        pixels *= fontSize;
        break;
    case CssLength::Unit::Percent:
        pixels *= columnWidth / 100;
        break;
    }
    if (!std::isfinite(pixels) || pixels <= 0)
        return std::nullopt;
    return pixels;
}

} // namespace

// Fills in the missing side from the ratio, then shrinks both sides by one factor so the
// proportions hold. An 800 × 600 file at 50 percent of a 600 column gets a width of 300 and from
// it a height of 225. No value means the size can't be known from what the image holds.
std::optional<QSizeF> pictureShownSize(const ImageBlock &image, double fontSize, double columnWidth)
{
    std::optional<double> width = resolvedLength(image.width, fontSize, columnWidth);
    // A percentage height is one of a column whose height is the text's own:
    // it says nothing.
    std::optional<double> height = image.height && image.height->unit != CssLength::Unit::Percent
        ? resolvedLength(image.height, fontSize, columnWidth)
        : std::nullopt;
    const bool ownSize
        = image.naturalSize && image.naturalSize->width() > 0 && image.naturalSize->height() > 0;
    std::optional<double> ratio; // width by height
    // The file's own ratio comes first; stated sides give one only when the file's size is
    // unknown.
    if (ownSize)
        ratio = image.naturalSize->width() / image.naturalSize->height();
    else if (width && height)
        ratio = *width / *height;
    if (!width && !height && ownSize) {
        width = image.naturalSize->width();
        height = image.naturalSize->height();
    }
    if (width && !height && ratio)
        height = *width / *ratio;
    // A width alone, with no ratio to derive the height from, is not enough for a size.
    if (!height)
        return std::nullopt;
    // A height alone without a ratio makes the picture a square.
    if (!width)
        width = ratio ? *height * ratio.value() : *height;
    // Starts at 1 and only goes down, so limits shrink a picture but don't enlarge it. A 1200 ×
    // 300 picture in a 600 column gets 0.5 and shows as 600 × 150.
    double scale = 1.0;
    if (const std::optional<double> most = resolvedLength(image.maxWidth, fontSize, columnWidth))
        scale = std::min(scale, *most / *width);
    if (image.maxHeight && image.maxHeight->unit != CssLength::Unit::Percent) {
        if (const std::optional<double> most
            = resolvedLength(image.maxHeight, fontSize, columnWidth))
            scale = std::min(scale, *most / *height);
    }
    // A column width of zero or less sets no limit here.
    if (columnWidth > 0 && *width * scale > columnWidth)
        scale = columnWidth / *width;
    const QSizeF shown(*width * scale, *height * scale);
    // Sizes no picture has (a header or a sheet out of all measure) say nothing.
    if (!std::isfinite(shown.width()) || !std::isfinite(shown.height()) || shown.height() <= 0)
        return std::nullopt;
    return shown;
}

// Tests the raw value because resolvedLength treats zero as not stated, and pictureShownSize would
// then fall back on the picture's own size. One zero side or limit is enough, in whatever unit.
bool pictureTakesNoRoom(const ImageBlock &image)
{
    const auto zero = [](const std::optional<CssLength> &length) {
        return length && length->value == 0;
    };
    return zero(image.width) || zero(image.height) || zero(image.maxWidth) || zero(image.maxHeight);
}

bool missingPictureIsSmall(const ImageBlock &image)
{
    return image.missing && !image.width && !image.height;
}

// Judged with a fixed font of 16 and a column too wide to limit anything, not with the reader's
// settings. So the same picture stays in the line, or out of it, at every font size and window
// width, and blockPieces cuts the text the same way.
bool isInlinePicture(const ImageBlock &image)
{
    if (missingPictureIsSmall(image))
        return true;
    // Sized as a share of the column, a picture is laid out as a block.
    if (image.width && image.width->unit == CssLength::Unit::Percent)
        return false;
    constexpr double kBodyFont = 16;
    constexpr double kWide = 1e9;
    if (const std::optional<QSizeF> size = pictureShownSize(image, kBodyFont, kWide))
        return size->height() <= kInlinePictureMaxPx && size->width() <= 4 * kInlinePictureMaxPx;
    // Without a known height the width alone decides, against the narrower limit; with no width
    // either the picture is not inline.
    const std::optional<double> width = resolvedLength(image.width, kBodyFont, kWide);
    return width && *width <= kInlinePictureMaxPx;
}

namespace {
// Declared ahead for blockPieces, which must measure items with the very function that
// blockLayoutText joins them with.
QString listItemText(const ListItem &item);

// Whether the text from `from` to `to` holds a line break.
bool breaksLine(const QString &text, int from, int to)
{
    // `to` is held at or after `from`, so a reversed or outlying range counts as empty and holds
    // no break.
    from = std::clamp(from, 0, int(text.size()));
    to = std::clamp(to, from, int(text.size()));
    for (int i = from; i < to; ++i) {
        const char16_t c = text.at(i).unicode();
        if (c == u'\n' || c == 0x2028 || c == 0x2029)
            return true;
    }
    return false;
}
} // namespace

// Cuts the block's layout text at each picture that stands as a block: a large one at 3 in
// "abcdef" gives the text 0 to 3, the picture, then 3 to 6. Small pictures wait in `inLine` until
// the text around them is closed and go into that piece. Pieces come in text order, and their
// ranges are positions in blockLayoutText.
QList<BlockPiece> blockPieces(const ContentBlock &block)
{
    const QString text = blockLayoutText(block);
    const int length = int(text.size());
    QList<BlockPiece> pieces;
    QList<PictureAt> inLine;
    const bool inLines
        = block.kind() == BlockKind::TextParagraph || block.kind() == BlockKind::Heading;
    const bool wholeItems = block.kind() == BlockKind::List;
    const auto addText = [&](int start, int end) {
        start = std::clamp(start, 0, length);
        end = std::clamp(end, start, length);
        // White space at a cut is left out of the piece by moving its ends, so positions still
        // count in the untrimmed text. A list keeps it, so that its ranges cover the items whole.
        while (!wholeItems && start < end && isTrimmableSpace(text.at(start)))
            ++start;
        while (!wholeItems && end > start && isTrimmableSpace(text.at(end - 1)))
            --end;
        if (start < end) {
            BlockPiece piece {start, end, nullptr, {}};
            for (const PictureAt &picture : std::as_const(inLine)) {
                // one standing in the white space at an edge goes to that edge
                piece.inlinePictures.append(picture.at(std::clamp(picture.offset, start, end)));
            }
            pieces.append(piece);
        } else {
            // no text to stand in: they stand as blocks, side by side
            // unless a line break parts them
            for (qsizetype i = 0; i < inLine.size(); ++i) {
                std::shared_ptr<const ImageBlock> image = inLine.at(i).image;
                // `besidePrevious` is set only in paragraphs and headings, between two small
                // pictures without a line break between them; one that has it already needs no
                // copy.
                if (inLines && i > 0 && !image->besidePrevious
                    && isInlinePicture(*inLine.at(i - 1).image) && isInlinePicture(*image)
                    && !inLine.at(i).afterBreak
                    && !breaksLine(text, inLine.at(i - 1).offset, inLine.at(i).offset))
                    image = besideThePrevious(*image);
                pieces.append(BlockPiece {start, start, image, {}});
            }
        }
        // Emptied after both branches, or the next piece would show the same pictures again.
        inLine.clear();
    };
    // In a list a small picture stands in the lines of the item it is in
    // (one at an item's end before the next item stands after it).
    QList<std::pair<int, int>> items;
    if (const auto *list = blockAs<ListBlock>(block)) {
        int at = 0;
        for (const ListItem &item : list->items) {
            // Blank items are passed over as in blockLayoutText, so `at` keeps step with the text.
            const int itemLength = int(listItemText(item).size());
            if (trimText(listItemText(item)).isEmpty())
                continue;
            items.append({at, at + itemLength});
            at += itemLength;
        }
    }
    // With items "one" and "two" the ranges are 0 to 3 and 3 to 6. Offset 3 belongs to the second
    // item, and only the last item takes in its own end, 6.
    const auto inAnItem = [&](int offset) {
        for (qsizetype i = 0; i < items.size(); ++i) {
            if (items.at(i).first <= offset
                && (offset < items.at(i).second
                    || (i + 1 == items.size() && offset == items.at(i).second)))
                return true;
        }
        return false;
    };
    int from = 0;
    for (const PictureAt &picture : blockPictures(block)) {
        if (!picture.image)
            continue;
        // The lower bound is the last cut, so an offset that lies before it moves up to it and
        // pieces don't overlap.
        const int at = std::clamp(picture.offset, from, length);
        if ((inLines || inAnItem(at)) && isInlinePicture(*picture.image)) {
            inLine.append(picture.at(at));
            continue;
        }
        // The text before the picture is closed first, which also puts the small pictures waiting
        // in it ahead of this one.
        addText(from, at);
        pieces.append(BlockPiece {at, at, picture.image, {}});
        from = at;
    }
    // Closes the text after the last cut. It is needed even when none is left, because small
    // pictures may still be waiting.
    addText(from, length);
    return pieces;
}

// Blocks without text are left out, so that they don't add empty lines between their neighbours.
QString chapterPlainText(const BlockList &blocks)
{
    QStringList parts;
    for (const ContentBlockPtr &block : blocks) {
        const QString text = blockPlainText(*block);
        if (!text.isEmpty())
            parts << text;
    }
    return trimText(parts.join(QStringLiteral("\n\n")));
}

namespace {

// Takes only the quote's direct paragraphs; other children add no text. blockPictures builds the
// same string to place pictures, so a change to the joining or trimming must be made in both.
QString quoteLayoutText(const BlockQuoteBlock &quote)
{
    QStringList parts;
    for (const ContentBlockPtr &child : quote.children) {
        if (const auto *paragraph = blockAs<TextParagraph>(*child))
            parts << runsText(paragraph->runs);
    }
    return trimText(parts.join(QLatin1Char('\n')));
}

// Paragraphs of an item are joined by a space, one character just like the line break in the plain
// text; computeLinkRanges counts on that one character.
QString listItemText(const ListItem &item)
{
    QStringList paragraphs;
    for (const RunList &paragraph : item)
        paragraphs << runsText(paragraph);
    return paragraphs.join(QLatin1Char(' '));
}

// Cells are trimmed one by one and joined with nothing between them; chapterLayoutBoundaries marks
// where each ends.
QString tableRowLayoutText(const TableRowBlock &row)
{
    QString out;
    for (const TableCellBlock &cell : row.cells)
        out += trimText(runsText(cell.runs));
    return out;
}

} // namespace

QString blockLayoutText(const ContentBlock &block)
{
    switch (block.kind()) {
    case BlockKind::TextParagraph:
        return runsText(static_cast<const TextParagraph &>(block).runs);
    case BlockKind::Heading:
        return runsText(static_cast<const HeadingBlock &>(block).runs);
    case BlockKind::BlockQuote:
        return quoteLayoutText(static_cast<const BlockQuoteBlock &>(block));
    case BlockKind::List: {
        QString out;
        for (const ListItem &item : static_cast<const ListBlock &>(block).items) {
            const QString text = listItemText(item);
            // A blank item adds nothing, but one with text keeps its outer white space. The other
            // functions that count through lists repeat this same test.
            if (!trimText(text).isEmpty())
                out += text;
        }
        return out;
    }
    case BlockKind::Table: {
        QString out;
        for (const TableRowBlock &row : static_cast<const SimpleTable &>(block).rows)
            out += tableRowLayoutText(row);
        return out;
    }
    // Pictures and dividers have no length, so the blocks around them meet at the same offset.
    case BlockKind::Image:
    case BlockKind::Divider:
        break;
    }
    return QString();
}

// A block starts at the summed lengths of the blocks before it, since nothing is put between them.
QString chapterLayoutText(const BlockList &blocks)
{
    QString out;
    for (const ContentBlockPtr &block : blocks)
        out += blockLayoutText(*block);
    return out;
}

// Marks the places where text meets without a separator: a paragraph "abc" and the items "de" and
// "f" end at 3, 5 and 6, and the result is 3 and 5.
QList<int> chapterLayoutBoundaries(const BlockList &blocks)
{
    // The end of every piece; the last one (the text's end) is dropped below.
    QList<int> ends;
    int offset = 0;
    const auto close = [&](int length) {
        // An empty piece would repeat the previous end; skipping it keeps the offsets strictly
        // rising.
        if (length <= 0)
            return;
        offset += length;
        ends.append(offset);
    };
    for (const ContentBlockPtr &block : blocks) {
        switch (block->kind()) {
        case BlockKind::List:
            for (const ListItem &item : static_cast<const ListBlock &>(*block).items) {
                const QString text = listItemText(item);
                if (!trimText(text).isEmpty())
                    close(int(text.size()));
            }
            break;
        case BlockKind::Table:
            for (const TableRowBlock &row : static_cast<const SimpleTable &>(*block).rows) {
                for (const TableCellBlock &cell : row.cells)
                    close(int(trimText(runsText(cell.runs)).size()));
            }
            break;
        default:
            // Everything else, a whole quote included, counts as one piece.
            close(int(blockLayoutText(*block).size()));
            break;
        }
    }
    // A chapter without text has no ends, and removing from an empty list is not allowed.
    if (!ends.isEmpty())
        ends.removeLast();
    return ends;
}

namespace {

void addRunRanges(const RunList &runs, int offset, QList<LinkRange> &out)
{
    for (const TextRun &run : runs) {
        const int length = int(run.text.size());
        // A link without text gets no range. Neighbouring runs with the same target stay separate
        // ranges.
        if (run.href && length > 0)
            out.append(LinkRange {offset, offset + length, *run.href});
        offset += length;
    }
}

} // namespace

// Ranges are positions in chapterLayoutText, so `offset` must grow by the layout length of every
// block, whether or not it gives links.
QList<LinkRange> computeLinkRanges(const BlockList &blocks)
{
    QList<LinkRange> ranges;
    int offset = 0;
    for (const ContentBlockPtr &block : blocks) {
        switch (block->kind()) {
        case BlockKind::TextParagraph:
        case BlockKind::Heading: {
            const RunList &runs = block->kind() == BlockKind::Heading
                ? static_cast<const HeadingBlock &>(*block).runs
                : static_cast<const TextParagraph &>(*block).runs;
            addRunRanges(runs, offset, ranges);
            offset += int(runsText(runs).size());
            break;
        }
        case BlockKind::List:
            for (const ListItem &item : static_cast<const ListBlock &>(*block).items) {
                const QString text = listItemText(item);
                if (trimText(text).isEmpty())
                    continue;
                // For paragraphs "ab" and "cd" the item's text is "ab cd", so the runs of the
                // second start at `offset` + 3.
                int position = offset;
                for (qsizetype i = 0; i < item.size(); ++i) {
                    if (i > 0)
                        position += 1; // the joining space
                    addRunRanges(item.at(i), position, ranges);
                    position += int(runsText(item.at(i)).size());
                }
                offset += int(text.size());
            }
            break;
        case BlockKind::BlockQuote:
        case BlockKind::Table:
            // The text of quotes and tables moves the offset on but gives no ranges.
            offset += int(blockLayoutText(*block).size());
            break;
        case BlockKind::Image:
        case BlockKind::Divider:
            break;
        }
    }
    return ranges;
}
