/*
 * Lays out one page of a chapter, already cut into items by the layout engine, and paints it on a
 * rounded card. setInputs() stores the page and runs relayout(), which walks the items from top to
 * bottom, builds their text blocks, sets child widgets for the pictures and hands the texts to the
 * selection. paintEvent() and the mouse handlers then work from the placements kept in m_items, so
 * a change of inputs or size has to pass through relayout() before it shows. The card is put
 * together from a small cached picture, stretched along its straight middle.
 */
#include "screens/readers/v3/v3_page_view.h"

#include "epub_v3/layout/inline_pictures.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "theme/ui/active_theme.h"

#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>

namespace {

// Space between the view's edge and the card. cardRect() and contentWidthFor() both subtract it,
// so the two have to go on using the same constant.
constexpr double kOuterHorizontal = 20;
constexpr double kOuterVertical = 18;
constexpr double kCardTop = 18;
constexpr double kCardBottom = 24;
// The page margins from here on shape the drawn boxes. The widths passed on as engineWidth are
// worked out from PageLayoutEngine's own constants, so a change here moves options.width but not
// engineWidth.
constexpr double kPageListMarkerWidth = 24;
constexpr double kPageQuoteMarginH = 14;
constexpr double kPageQuoteMarginV = 12;
constexpr double kPageCellMargin = 8;
constexpr double kPageDebugMarginH = 8;
constexpr double kPageDebugMarginV = 6;

// Radii are per side, not per corner: the top and bottom corner of one side are alike. shadowX is
// read only by paintCard(); cardPath() ignores it, which is why the grown shadow outlines are
// built with 0 there.
struct CardShape
{
    double leftRadius;
    double rightRadius;
    double shadowX;
};

// In a spread the larger radius goes to the outer edge and the shadow leans outwards, so the two
// pages mirror each other: 22/12 with -2 on the left, 12/22 with 2 on the right.
CardShape cardShape(V3PageSide side)
{
    switch (side) {
    case V3PageSide::left:
        return {22, 12, -2};
    case V3PageSide::right:
        return {12, 22, 2};
    case V3PageSide::single:
        break;
    }
    return {20, 20, 0};
}

// Runs clockwise from the end of the top left corner. Qt counts angles anticlockwise from three
// o'clock, hence the negative sweeps, and each arc takes the full box of its circle: a radius of
// 12 needs a box 24 wide. The two radii together must fit the width, and twice either one the
// height, or the outline crosses itself.
QPainterPath cardPath(const QRectF &rect, const CardShape &shape)
{
    const double l = shape.leftRadius;
    const double r = shape.rightRadius;
    QPainterPath path;
    path.moveTo(rect.left() + l, rect.top());
    path.lineTo(rect.right() - r, rect.top());
    path.arcTo(QRectF(rect.right() - 2 * r, rect.top(), 2 * r, 2 * r), 90, -90);
    path.lineTo(rect.right(), rect.bottom() - r);
    path.arcTo(QRectF(rect.right() - 2 * r, rect.bottom() - 2 * r, 2 * r, 2 * r), 0, -90);
    path.lineTo(rect.left() + l, rect.bottom());
    path.arcTo(QRectF(rect.left(), rect.bottom() - 2 * l, 2 * l, 2 * l), 270, -90);
    path.lineTo(rect.left(), rect.top() + l);
    path.arcTo(QRectF(rect.left(), rect.top(), 2 * l, 2 * l), 180, -90);
    path.closeSubpath();
    return path;
}

// The smallest card width and height whose straight middle no rounded
// corner or shadow corner reaches, with room to spare.
constexpr double kPatchCardSpan = 96;

// What a small card picture depends on; the picture of any larger card of
// the same side, colour and margins is made from it.
struct PatchKey
{
    // In device pixels, while card below is in logical units; ratio ties the two together.
    // Whatever changes the painted pixels has to be a field here, since equality of keys alone
    // decides whether a picture is used again.
    QSize deviceSize;
    qreal ratio = 0;
    QRectF card;
    V3PageSide side = V3PageSide::single;
    QRgb background = 0;
    bool operator==(const PatchKey &) const = default;
};

struct CardPatch
{
    PatchKey key;
    QImage image;
};

// A page card painted at a small size: the antialiased shadow fills cost
// about their area, and a page-sized picture of them is page-sized memory
// to fill and keep.
QImage cardPatch(const PatchKey &key)
{
    // A few sizes, sides and themes are in use at a time (the two pages of
    // a spread, the page turn's renderer).
    static std::vector<CardPatch> cache;
    // The list is kept with the latest used first: a hit on C in A, B, C leaves C, A, B. So the
    // entry dropped from the end is the one unused for longest. Nothing locks the list, so calls
    // belong on one thread.
    for (auto it = cache.begin(); it != cache.end(); ++it) {
        if (it->key == key) {
            std::rotate(cache.begin(), it, it + 1);
            return cache.front().image;
        }
    }
    // drawCard() reads this format back: only with the opaque one does it fill the card's middle
    // as a flat colour.
    const bool opaque = qAlpha(key.background) == 255;
    QImage image(key.deviceSize,
                 opaque ? QImage::Format_RGB32 : QImage::Format_ARGB32_Premultiplied);
    // Has to be set before the painter opens, so that paintCard() can work in logical units as it
    // would on the widget.
    image.setDevicePixelRatio(key.ratio);
    // A translucent background is blended over what is there, so the pixels must start out clear.
    // An opaque one covers them all.
    image.fill(Qt::transparent);
    {
        // The inner scope ends the painter before the image is shared with the cache.
        QPainter painter(&image);
        painter.setRenderHint(QPainter::Antialiasing);
        V3PageView::paintCard(painter, QRectF(QPointF(0, 0), QSizeF(key.deviceSize) / key.ratio),
                              key.card, key.side, QColor::fromRgba(key.background));
    }
    // Looked up and inserted by value: the QImage copies share their pixels, so the cached entry
    // and the returned one cost one buffer.
    cache.insert(cache.begin(), {key, image});
    if (cache.size() > 6)
        cache.pop_back();
    return image;
}

bool sameRange(const std::optional<ChapterRange> &a, const std::optional<ChapterRange> &b)
{
    // The first test settles the case of one range being absent, so b is dereferenced only when
    // both are there. Two absent ranges are the same.
    return a.has_value() == b.has_value() && (!a || (a->start == b->start && a->end == b->end));
}

// Whether a page view given `b` would draw what it draws for `a`. The screen
// hands the same page over again (the window settling, the viewport synced);
// its lists are shared copies then, and anything not plainly the same
// counts as a change.
bool sameInputs(const V3PageViewInputs &a, const V3PageViewInputs &b)
{
    // isSharedWith() compares storage, not contents: an equal list built anew counts as a change,
    // which costs a layout but never shows a stale page. Links are also compared by value. A new
    // input that affects the drawing must be added here, or setInputs() will drop changes to it.
    return a.page.chapterIndex == b.page.chapterIndex && a.page.pageIndex == b.page.pageIndex
        && a.page.startOffset == b.page.startOffset && a.page.endOffset == b.page.endOffset
        && a.page.items.isSharedWith(b.page.items) && a.debugLayout == b.debugLayout
        && a.parsedEpub == b.parsedEpub && a.styles == b.styles
        && a.backgroundColor == b.backgroundColor && a.textColor == b.textColor
        && a.fontSize == b.fontSize && a.lineHeight == b.lineHeight && a.pageWidth == b.pageWidth
        && a.side == b.side && a.annotationRanges.isSharedWith(b.annotationRanges)
        && (a.linkRanges.isSharedWith(b.linkRanges) || a.linkRanges == b.linkRanges)
        && sameRange(a.ttsHighlightRange, b.ttsHighlightRange)
        && sameRange(a.searchHighlightRange, b.searchHighlightRange);
}

} // namespace

V3PageView::V3PageView(const AppLocalizations &l10n, QWidget *parent)
    : V3TextSurfaceView(l10n, parent)
{
}

V3PageView::~V3PageView() = default;

// Left and right are what the layout reads. Both pages of a spread give up 42 in all, wider on the
// outer side, so their columns come out equally wide; a single page gives up 44.
QMarginsF V3PageView::itemInsets(V3PageSide side)
{
    switch (side) {
    case V3PageSide::left:
        return {24, 0, 18, 0};
    case V3PageSide::right:
        return {18, 0, 24, 0};
    case V3PageSide::single:
        break;
    }
    return {22, 0, 22, 0};
}

// Gives the same column width that relayout() finds for an uncapped page, so text measured for it
// fits the card: a single page in a view 800 wide gets 800 - 40 - 44 = 716. No lower bound is
// applied here, whereas relayout() keeps its own value at 1 or more.
double V3PageView::contentWidthFor(double viewWidth, V3PageSide side)
{
    const QMarginsF insets = itemInsets(side);
    return viewWidth - 2 * kOuterHorizontal - insets.left() - insets.right();
}

// m_laidOutSize is empty until the first layout, so the first call goes through even if the inputs
// equal the default ones. An unchanged page returns early and keeps m_pageDrawn as it was;
// otherwise that flag stays false until paintEvent() has run for the new page.
void V3PageView::setInputs(V3PageViewInputs inputs)
{
    // Shaping a page's text again costs milliseconds; the same page stays.
    if (m_laidOutSize && sameInputs(inputs, m_inputs))
        return;
    m_inputs = std::move(inputs);
    m_pageDrawn = false;
    relayout();
    update();
}

// A repaint alone would not do: the text blocks get their paint context when they are built, so
// they are built again.
void V3PageView::setColorScheme(const ColorScheme &scheme)
{
    m_scheme = scheme;
    relayout();
    update();
}

// Kept as well as passed on, because takeImage in relayout() gives the stored handler to each
// block it hands out.
void V3PageView::setAskAboutImageHandler(AskAboutImageHandler handler)
{
    m_onAskAboutImage = std::move(handler);
    // item.image is null for items that are not pictures, and becomes null by itself if the widget
    // is deleted.
    for (const PlacedItem &item : m_items) {
        if (item.image)
            item.image->setAskAboutImageHandler(m_onAskAboutImage);
    }
}

// The card in the view's logical coordinates. relayout() and paintEvent() each ask for it, so it
// has to depend only on the size and the inputs, or contents and card would drift apart.
QRectF V3PageView::cardRect() const
{
    const QMarginsF insets = itemInsets(m_inputs.side);
    QRectF card = QRectF(rect()).adjusted(kOuterHorizontal, kOuterVertical, -kOuterHorizontal,
                                          -kOuterVertical);
    // A pageWidth of 0 means no cap: the card takes the whole space inside the outer margins.
    if (m_inputs.pageWidth > 0) {
        // A page narrower than the space offered (the width is capped) sits centred.
        const double wanted = m_inputs.pageWidth + insets.left() + insets.right();
        // In a view 800 wide the card has 760. A single page 600 wide wants 600 + 44 = 644, so 58
        // is taken off each side. A page wanting more than there is leaves the card as it is, and
        // the column is then narrower than pageWidth.
        if (wanted < card.width())
            card.adjust((card.width() - wanted) / 2, 0, -(card.width() - wanted) / 2, 0);
    }
    return card;
}

// The context points into m_inputs instead of copying the styles and ranges, so one made before
// the inputs were replaced must not be used after. setInputs() keeps to this by running relayout()
// right away. Paragraphs and list items ask for links; quotes and table cells do not.
TextPaintContext V3PageView::paintContext(bool withLinks) const
{
    TextPaintContext context
        = textContext(m_inputs.styles.get(), &m_inputs.annotationRanges, m_inputs.textColor);
    context.links = withLinks ? &m_inputs.linkRanges : nullptr;
    context.background = m_inputs.backgroundColor;
    // Any text of the page may hold the search hit or the spoken passage:
    // a table cell, a quote or a list item as well as a paragraph.
    context.search = m_inputs.searchHighlightRange;
    context.speech = m_inputs.ttsHighlightRange;
    return context;
}

// y is the running top edge: each kind of item is placed at it and then moves it down by its own
// height and the engine's gap. The gaps come from PageLayoutEngine so that the items fill the page
// as they did when it was paginated; a gap made up here could push the last item off the card.
void V3PageView::relayout()
{
    // Noted for setInputs() and resizeEvent(), which compare against it to skip a needless layout.
    m_laidOutSize = size();
    // The selection was given pointers to the blocks destroyed here. It gets new ones from
    // setTexts() at the end, so nothing in between may read text through it.
    m_items.clear();
    const QRectF card = cardRect();
    const QMarginsF insets = itemInsets(m_inputs.side);
    const double innerTop = card.top() + kCardTop;
    const double contentLeft = card.left() + insets.left();
    // The room on the card, kept at 1 or more so that a tiny view does not yield a negative width.
    const double contentWidth = std::max(card.width() - insets.left() - insets.right(), 1.0);
    // The width the engine paginated for. It equals contentWidth when the card was narrowed to the
    // page, and exceeds it when the view is too small. Below, options.width is derived from
    // contentWidth and options.engineWidth from this.
    const double pageWidth = m_inputs.pageWidth > 0 ? m_inputs.pageWidth : contentWidth;
    const double fontSize = m_inputs.fontSize;
    const double lineHeight = m_inputs.lineHeight;
    double y = innerTop;

    // Picture widgets from the last layout are handed out again in order before new ones are made.
    // Those still in this list at the end belong to no item and are removed.
    QList<QPointer<V3ImageBlock>> unused = m_imagePool;
    m_imagePool.clear();
    const auto takeImage = [&](const LayoutImageItem &image) {
        V3ImageBlock *block = nullptr;
        // Entries whose widget has been deleted meanwhile read as null and are skipped.
        while (!unused.isEmpty() && !block)
            block = unused.takeFirst().data();
        if (block) {
            block->setSource(image, m_inputs.parsedEpub);
        } else {
            // The view is the parent and so owns the block; the pool and the items hold only
            // guarded pointers to it.
            block
                = new V3ImageBlock(*m_l10n, image, m_inputs.parsedEpub, image.height, false, this);
        }
        block->setAskAboutImageHandler(m_onAskAboutImage);
        // A child added to a view already on screen starts hidden, and a reused block may have
        // been hidden for having no height. Callers that want it hidden must say so after this.
        block->show();
        m_imagePool.append(block);
        return block;
    };

    double rowTop = y; // of the row of small pictures being placed
    for (qsizetype index = 0; index < m_inputs.page.items.size(); ++index) {
        const LayoutItem &variant = m_inputs.page.items.at(index);
        PlacedItem placed;
        if (const auto *text = std::get_if<LayoutTextItem>(&variant)) {
            placed.kind = PlacedItem::Kind::text;
            // The debug outline needs room around the text, so with it on the text is narrower and
            // the item taller than on the normal page.
            const double debugH = m_inputs.debugLayout ? kPageDebugMarginH : 0;
            const double debugV = m_inputs.debugLayout ? kPageDebugMarginV : 0;
            // Set in as the engine measured it, in the page's column.
            const PageLayoutEngine::Indents indents
                = PageLayoutEngine::indents(text->leftIndentEm, text->rightIndentEm,
                                            text->textIndentEm, fontSize, pageWidth - 1);
            const double left = indents.left;
            const double right = indents.right;
            PageTextBlock::Options options;
            // A heading takes its size and line height from the engine's constants and gets no
            // first line indent.
            if (text->isHeading) {
                // Headings are set in the size the engine measured them in.
                options.fontSize = fontSize * PageLayoutEngine::kHeadingScale;
                options.lineHeight = PageLayoutEngine::kHeadingLineHeight;
                options.bold = true;
            } else {
                options.fontSize = fontSize;
                options.lineHeight = lineHeight;
                options.firstLineIndent = indents.firstLine;
            }
            options.alignment = mapTextAlign(text->textAlign);
            options.width = contentWidth - left - right - 2 * debugH;
            // The engine measured the lines as they are drawn: less the indents.
            options.engineWidth = std::max(pageWidth - 1 - left - right, 1.0);
            // Pictures within lines are passed as objects at offsets counted from the block's own
            // start: one at 1215 in a text starting at 1200 sits at 15. Each object's text goes
            // into a second list at the same index, so the two must grow together.
            for (const PictureAt &picture : text->pictures) {
                options.inlineObjects.append(
                    {picture.offset - text->startOffset,
                     InlinePictures::size(*picture.image, options.fontSize,
                                          options.fontSize * options.lineHeight,
                                          options.engineWidth)});
                options.inlineObjectTexts.append(picture.shownText());
            }
            PlacedText placedText;
            placedText.block.build(text->text, text->startOffset, options, paintContext(true));
            placedText.origin = QPointF(contentLeft + debugH + left, y + debugV);
            // Known only once build() has broken the lines.
            const QList<QRectF> pictureRects = placedText.block.inlineObjectRects();
            // The k-th rectangle belongs to the k-th picture. Both lengths are checked, as the
            // block may give back fewer rectangles than it was given objects.
            for (qsizetype k = 0; k < pictureRects.size() && k < text->pictures.size(); ++k) {
                V3ImageBlock *block = takeImage(inlinePictureItem(text->pictures.at(k)));
                // Widgets stand on whole pixels, so the box is rounded outwards: 10.3 to 30.3
                // becomes 10 to 31, and no edge of the picture is cut.
                block->setGeometry(
                    pictureRects.at(k).translated(placedText.origin).toAlignedRect());
                placed.inlineImages.append(block);
            }
            placedText.startOffset = text->startOffset;
            // Read before the block is moved into placed.texts below.
            const double height = placedText.block.height() + 2 * debugV;
            placed.outline = QRectF(contentLeft, y, contentWidth, height);
            placed.rect = placed.outline;
            placed.texts.push_back(std::move(placedText));
            y += height
                + (text->isHeading ? PageLayoutEngine::kHeadingGap
                                   : PageLayoutEngine::kParagraphGap);
        } else if (const auto *quote = std::get_if<LayoutQuoteItem>(&variant)) {
            placed.kind = PlacedItem::Kind::quote;
            PageTextBlock::Options options;
            options.fontSize = fontSize;
            options.lineHeight = lineHeight;
            options.italic = true;
            // The drawn width leaves out the box's margins on both sides, while engineWidth uses
            // the reduction the engine applied when it measured the quote.
            options.width = contentWidth - 2 * kPageQuoteMarginH;
            options.engineWidth = pageWidth - PageLayoutEngine::kQuoteWidthReduction;
            PlacedText placedText;
            placedText.block.build(quote->text, quote->startOffset, options,
                                   inBox(paintContext(false)));
            placedText.origin = QPointF(contentLeft + kPageQuoteMarginH, y + kPageQuoteMarginV);
            placed.rect = QRectF(contentLeft, y, contentWidth,
                                 placedText.block.height() + 2 * kPageQuoteMarginV);
            placedText.startOffset = quote->startOffset;
            // The whole box counts as the quote's text, so a point in its margin still belongs to
            // it.
            placedText.area = placed.rect;
            placed.texts.push_back(std::move(placedText));
            y += placed.rect.height() + PageLayoutEngine::kQuoteGap;
        } else if (const auto *list = std::get_if<LayoutListItem>(&variant)) {
            placed.kind = PlacedItem::Kind::list;
            // The start of each item in the chapter's offsets, counted on from the list's own
            // start. Highlights, pictures and selection in an item all rest on these.
            const QList<int> starts = listItemStartOffsets(list->startOffset, list->items);
            const double top = y;
            for (int i = 0; i < list->items.size(); ++i) {
                PageTextBlock::Options options;
                options.fontSize = fontSize;
                options.lineHeight = lineHeight;
                options.width = contentWidth - kPageListMarkerWidth;
                options.engineWidth = pageWidth - PageLayoutEngine::kListWidthReduction;
                // The small pictures in the item's lines.
                const int end = starts.at(i) + int(list->items.at(i).size());
                // The pictures that fall in this item, in the order their objects are added. The
                // rectangles below are matched to this list by index, not to list->pictures, which
                // covers the whole list.
                QList<PictureAt> inLine;
                for (const PictureAt &picture : list->pictures) {
                    if (InlinePictures::standsInItem(picture, starts.at(i), end,
                                                     i + 1 == list->items.size())) {
                        inLine.append(picture);
                        options.inlineObjects.append(
                            {picture.offset - starts.at(i),
                             InlinePictures::size(*picture.image, fontSize, fontSize * lineHeight,
                                                  options.engineWidth)});
                        options.inlineObjectTexts.append(picture.shownText());
                    }
                }
                PlacedText placedText;
                placedText.block.build(list->items.at(i), starts.at(i), options,
                                       paintContext(true));
                placedText.origin = QPointF(contentLeft + kPageListMarkerWidth, y);
                placedText.startOffset = starts.at(i);
                const QList<QRectF> pictureRects = placedText.block.inlineObjectRects();
                for (qsizetype k = 0; k < pictureRects.size() && k < inLine.size(); ++k) {
                    V3ImageBlock *block = takeImage(inlinePictureItem(inLine.at(k)));
                    block->setGeometry(
                        pictureRects.at(k).translated(placedText.origin).toAlignedRect());
                    placed.inlineImages.append(block);
                }
                // An empty item still takes one line, so its marker has room: at size 18 and line
                // height 1.5 that is 27.
                const double rowHeight = std::max(placedText.block.height(), fontSize * lineHeight);
                // A part of an item that goes on below its picture has no marker.
                const bool continues = i == 0 && list->continuesItem;
                // A continued item gets an empty marker but still counts: with firstNumber 3 the
                // rows read "", "4.", "5.". So firstNumber is the number of the item being
                // continued.
                placed.markers.append(
                    {QRectF(contentLeft, y, kPageListMarkerWidth, fontSize * lineHeight),
                     continues           ? QString()
                         : list->ordered ? QString::number(list->firstNumber + i) + QLatin1Char('.')
                                         : QStringLiteral("•")});
                placed.texts.push_back(std::move(placedText));
                // Added after the last item too, so it is part of the list's rectangle, and the
                // list gap comes on top.
                y += rowHeight + PageLayoutEngine::kListItemExtra;
            }
            placed.rect = QRectF(contentLeft, top, contentWidth, y - top);
            y += PageLayoutEngine::kListGap;
        } else if (const auto *table = std::get_if<LayoutTableItem>(&variant)) {
            placed.kind = PlacedItem::Kind::table;
            const double top = y;
            const double cellFont = fontSize - 1;
            const double engineInner = pageWidth - PageLayoutEngine::kTableWidthMargin;
            for (int r = 0; r < table->rows.size(); ++r) {
                const QStringList &row = table->rows.at(r);
                // A row without cells is treated as one empty column, which avoids dividing by
                // zero and still gives the row a box of the minimum height.
                const int columns = std::max<int>(int(row.size()), 1);
                // Each cell's share of the width, as the engine measured it.
                QList<double> shares
                    = r < table->columnWidths.size() ? table->columnWidths.at(r) : QList<double>();
                // Shares that do not match the row's cells are replaced by equal ones: 0.25 each
                // for four columns.
                if (shares.size() != columns)
                    shares = QList<double>(columns, 1.0 / columns);
                // Where a cell has no stored start, it is worked out from the table's. Text of
                // repeated header rows is taken off, as it is no part of this piece's range: if
                // the header counts for 20 and the table starts at 500, the first body cell starts
                // at 500 and not 520.
                const QList<int> starts
                    = r < table->cellStarts.size() ? table->cellStarts.at(r) : QList<int>();
                double rowHeight = PageLayoutEngine::kTableMinRowHeight;
                double x = contentLeft;
                // placed.texts runs on over all rows, so this marks where the row's own texts
                // begin when the cells are matched to them below.
                const size_t firstText = placed.texts.size();
                // The cells are collected without height first: the row's height is known only
                // when its tallest cell has been built.
                QList<QRectF> cells;
                for (int c = 0; c < columns; ++c) {
                    const double columnWidth = contentWidth * shares.at(c);
                    if (c < row.size()) {
                        PageTextBlock::Options options;
                        options.fontSize = cellFont;
                        options.lineHeight = lineHeight;
                        options.width = columnWidth - 2 * kPageCellMargin;
                        // Follows the engine's order: the share of the inner width, raised to the
                        // minimum column width, and only then less the cell inset.
                        options.engineWidth = std::max(engineInner * shares.at(c),
                                                       PageLayoutEngine::kTableMinColumnWidth)
                            - PageLayoutEngine::kTableCellInset;
                        PlacedText placedText;
                        // Repeated header rows are drawn without offsets, so
                        // highlights never land on them twice.
                        int start = c < starts.size()
                            ? starts.at(c)
                            : table->startOffset + tableCellStartOffset(table->rows, r, c)
                                - (r < table->repeatedHeaderRows
                                       ? 0
                                       : tableCellStartOffset(table->rows,
                                                              table->repeatedHeaderRows, 0));
                        // The cell's pictures: in its lines, or on rows
                        // above and below its text, as the engine laid them.
                        const QList<CellPicture> pictures
                            = r < table->cellPictures.size() && c < table->cellPictures.at(r).size()
                            ? table->cellPictures.at(r).at(c)
                            : QList<CellPicture>();
                        // local and shown run parallel to pictures, with offsets counted from the
                        // cell's start. The positions in groups.at use the same index, so no
                        // picture may be left out of either.
                        QList<PictureAt> local;
                        QList<CellPictures::Shown> shown;
                        for (const CellPicture &picture : pictures) {
                            local.append({picture.picture.offset - start, picture.picture.image});
                            shown.append({picture.size, picture.inLine});
                            // Only pictures in the lines become objects of the text block; the
                            // others stand outside it and take their place from groups.
                            if (picture.inLine) {
                                options.inlineObjects.append(
                                    {picture.picture.offset - start, picture.size});
                                options.inlineObjectTexts.append(picture.picture.shownText());
                            }
                        }
                        const CellPictures::Groups groups
                            = CellPictures::groups(row.at(c), local, shown, options.engineWidth);
                        // Must come after the picture offsets above, which are counted from the
                        // real start. The negative value then puts the text outside the chapter's
                        // offsets, and the check for startOffset >= 0 at the end of relayout()
                        // tells the selection so.
                        if (r < table->repeatedHeaderRows)
                            start = -1000000;
                        placedText.block.build(row.at(c), start, options, paintContext(false));
                        // The text moves down by the height of the picture rows standing above it.
                        placedText.origin = QPointF(x + kPageCellMargin,
                                                    y + kPageCellMargin + groups.aboveHeight);
                        placedText.startOffset = start;
                        const QList<QRectF> inLines = placedText.block.inlineObjectRects();
                        // Counts only the pictures in lines, since inLines has no entries for the
                        // rest. With pictures in line, on a row and in line again, the rectangles
                        // 0 and 1 go to the pictures 0 and 2.
                        qsizetype line = 0;
                        for (qsizetype k = 0; k < pictures.size(); ++k) {
                            const CellPicture &picture = pictures.at(k);
                            QRectF box;
                            if (picture.inLine) {
                                if (line >= inLines.size())
                                    continue;
                                box = inLines.at(line++).translated(placedText.origin);
                            } else {
                                // A picture stands above when the groups have room there and it
                                // comes at or before the start of the text, or when the cell has
                                // no text at all. Otherwise its row begins where the text ends.
                                const bool above = groups.aboveHeight > 0
                                    && (trimText(row.at(c)).isEmpty() || local.at(k).offset <= 0);
                                const double top = above
                                    ? y + kPageCellMargin
                                    : placedText.origin.y() + placedText.block.height();
                                box = QRectF(QPointF(x + kPageCellMargin, top) + groups.at.at(k),
                                             picture.size);
                            }
                            LayoutImageItem item = inlinePictureItem(picture.picture);
                            V3ImageBlock *block = takeImage(item);
                            block->setGeometry(box.toAlignedRect());
                            placed.inlineImages.append(block);
                        }
                        // The tallest cell sets the row: pictures of 30 above, text of 24, nothing
                        // below and margins of 8 at both ends make 70.
                        rowHeight = std::max(rowHeight,
                                             groups.aboveHeight + placedText.block.height()
                                                 + groups.belowHeight + 2 * kPageCellMargin);
                        placed.texts.push_back(std::move(placedText));
                    }
                    cells.append(QRectF(x, y, columnWidth, 0));
                    x += columnWidth;
                }
                // Second pass, now that the height is settled: each cell of the row gets the same
                // one, so short cells are filled down to the row's edge.
                for (qsizetype c = 0; c < cells.size(); ++c) {
                    QRectF cell = cells.at(c);
                    cell.setHeight(rowHeight);
                    placed.cells.append(cell);
                    // A point anywhere in a cell is its text's.
                    if (firstText + size_t(c) < placed.texts.size())
                        placed.texts[firstText + size_t(c)].area = cell;
                }
                y += rowHeight;
            }
            placed.rect = QRectF(contentLeft, top, contentWidth, y - top);
            y += PageLayoutEngine::kTableGap;
        } else if (std::holds_alternative<LayoutDividerItem>(variant)) {
            placed.kind = PlacedItem::Kind::divider;
            // The line's own height goes only into its rectangle. The space it takes on the page
            // is the engine's fixed kDividerSpace, whatever that height is.
            const double height = layoutItemBase(variant).height;
            placed.rect = QRectF(contentLeft, y + 12, contentWidth, height);
            y += PageLayoutEngine::kDividerSpace;
        } else if (const auto *image = std::get_if<LayoutImageItem>(&variant);
                   image && image->rowX >= 0) {
            // A small picture in a row of them, as a word in a line.
            placed.kind = PlacedItem::Kind::image;
            // rowX tells a picture in a row from a block picture, which has it negative; this
            // branch must stay ahead of the one that takes any picture. At 0 a new row begins: its
            // top is kept and y moves past the whole row at once, so the pictures that follow in
            // it use rowTop and leave y alone.
            if (image->rowX == 0) {
                rowTop = y;
                y += image->rowPitch;
            }
            // Centred in the row's height: a picture 30 high in a pitch of 40 starts 5 below
            // rowTop.
            placed.rect
                = QRectF(contentLeft + image->rowX, rowTop + (image->rowPitch - image->height) / 2,
                         image->width, image->height);
            placed.image = takeImage(*image);
            // on whole pixels, at its own size
            placed.image->setGeometry(
                QRect(placed.rect.topLeft().toPoint(), placed.rect.size().toSize()));
            placed.image->setVisible(true);
            // below the paragraph's last row, the gap the pages left for it
            const LayoutImageItem *following = index + 1 < m_inputs.page.items.size()
                ? std::get_if<LayoutImageItem>(&m_inputs.page.items.at(index + 1))
                : nullptr;
            // The gap comes once, after the last picture of the run: where the run is marked as
            // ended, the page ends, or the next item is not a picture in a row.
            if (image->endsRun || !following || following->rowX < 0)
                y += PageLayoutEngine::kParagraphGap;
        } else if (const auto *image = std::get_if<LayoutImageItem>(&variant)) {
            placed.kind = PlacedItem::Kind::image;
            // Block pictures span the card from edge to edge, not just the text column. A full
            // page one starts at the top of the content whatever y has reached.
            if (image->fullPage)
                placed.rect = QRectF(card.left(), innerTop, card.width(), image->height);
            else
                placed.rect = QRectF(card.left(), y, card.width(), image->height);
            placed.image = takeImage(*image);
            placed.image->setGeometry(placed.rect.toAlignedRect());
            // Has to follow takeImage, which shows the block it hands out.
            placed.image->setVisible(image->height > 0);
            // One of no size (the book gives it none) takes no gap either.
            y = placed.rect.bottom()
                + (image->fullPage || image->height <= 0 ? 0 : PageLayoutEngine::kImageGap);
        } else {
            // Other kinds draw nothing here but keep the height the engine gave them, so the items
            // after them stay in place.
            const double height = layoutItemBase(variant).height;
            placed.rect = QRectF(contentLeft, y, contentWidth, height);
            y += height;
        }
        // One entry is added for each item of the page, also for those without contents, so the
        // indexes in m_items and in the page's list agree.
        m_items.push_back(std::move(placed));
    }
    // A picture of the page before must not show over this one until it is
    // deleted.
    for (const QPointer<V3ImageBlock> &leftover : std::as_const(unused)) {
        if (leftover) {
            leftover->hide();
            leftover->deleteLater();
        }
    }

    // The selection stays while the same page is shown (its highlights or
    // the bars changed); another page drops it.
    QList<SelectableText> texts;
    // Pointers to the blocks are taken only now that m_items has stopped growing, as moving its
    // entries could leave them pointing nowhere. They hold until the next layout. The order, by
    // item and then by text, is the one paintEvent() counts in.
    for (int i = 0; i < int(m_items.size()); ++i) {
        const std::vector<PlacedText> &placed = m_items[i].texts;
        for (int k = 0; k < int(placed.size()); ++k) {
            const PlacedText &text = placed.at(size_t(k));
            // Repeated table headers stand outside the chapter's offsets.
            texts.append({&text.block, text.origin, i, text.startOffset,
                          m_items[i].kind == PlacedItem::Kind::text, k, text.startOffset >= 0,
                          text.area});
        }
    }
    // The start offset stands for the page, not its index: a page that gets another number but
    // begins at the same place keeps its selection.
    const QPair<int, int> page {m_inputs.page.chapterIndex, m_inputs.page.startOffset};
    // Read before anything is cleared, so that a selection lost to a page change or to the new
    // texts is reported, and a page without one stays quiet.
    const bool had = m_selection.hasSelection();
    if (page != m_selectionPage)
        m_selection.clear();
    m_selectionPage = page;
    m_selection.setTexts(std::move(texts));
    if (had && !m_selection.hasSelection())
        reportSelection();
}

// In the order of the page's items, one rectangle each.
QList<QRectF> V3PageView::itemRects() const
{
    QList<QRectF> rects;
    for (const PlacedItem &item : m_items)
        rects.append(item.rect);
    return rects;
}

// Pictures that are items of their own. Those inside paragraphs, list items and cells come from
// inlineImageBlocks().
QList<V3ImageBlock *> V3PageView::imageBlocks() const
{
    QList<V3ImageBlock *> blocks;
    for (const PlacedItem &item : m_items) {
        if (item.image)
            blocks.append(item.image.data());
    }
    return blocks;
}

QList<V3ImageBlock *> V3PageView::inlineImageBlocks() const
{
    QList<V3ImageBlock *> blocks;
    for (const PlacedItem &item : m_items) {
        for (const QPointer<V3ImageBlock> &image : item.inlineImages) {
            if (image)
                blocks.append(image.data());
        }
    }
    return blocks;
}

// No update() is needed here: Qt repaints a widget after resizing it.
void V3PageView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    // A view resized while hidden was laid out for its new size already and
    // gets the resize event only when shown.
    if (m_laidOutSize != size())
        relayout();
}

void V3PageView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);

    // Comes first, since it fills the whole view and would cover anything painted before.
    drawCard(painter, size(), cardRect(), m_inputs.side, m_inputs.backgroundColor);

    const QColor quoteFill = boxFill();
    // Index of the item's first text in the flat list given to the selection. After an item with
    // one text, a list of three starts at 1 and the next item at 4. It must move on for each item,
    // drawn or not.
    int textIndex = 0;
    for (const PlacedItem &item : m_items) {
        switch (item.kind) {
        case PlacedItem::Kind::quote:
            paintQuoteBox(painter, item.rect, quoteFill);
            break;
        case PlacedItem::Kind::table:
            paintTableCells(painter, item.cells);
            break;
        case PlacedItem::Kind::divider:
            paintDivider(painter, item.rect);
            break;
        case PlacedItem::Kind::text:
            if (m_inputs.debugLayout)
                paintDebugOutline(painter, item.outline);
            break;
        default:
            break;
        }
        if (!item.markers.isEmpty()) {
            QFont font = QtTextMeasurer::font(m_inputs.fontSize);
            font.setWeight(QFont::DemiBold);
            paintMarkers(painter, item.markers, font, m_inputs.textColor);
        }
        // Follows the item's box, whose fill would otherwise cover it.
        paintSelection(painter, textIndex, int(item.texts.size()));
        textIndex += int(item.texts.size());
    }
    m_pageDrawn = true;
}

// Works on any painter in logical units: cardPatch() uses it for the small picture. It paints from
// the back forwards: surroundings, shadow, card, edge.
void V3PageView::paintCard(QPainter &painter, const QRectF &view, const QRectF &card,
                           V3PageSide side, const QColor &background)
{
    painter.fillRect(view, background);
    const CardShape shape = cardShape(side);
    // A soft shadow: a few widening, fading copies of the card's outline.
    for (int i = 6; i >= 1; --i) {
        // From the widest copy to the narrowest. At i = 6 the spread is 18, so the outline and its
        // radii both grow by 9 and the curves stay concentric; at i = 1 they grow by 1.5.
        const double spread = i * 3.0;
        // The alpha is cut to a whole number, giving 1, 2, 3, 5, 6 and 7 from the widest copy to
        // the narrowest. The copies overlap, so the shadow darkens towards the card.
        QColor shadow(0, 0, 0, int(255 * 0.06 / 6 * (7 - i) / 2));
        painter.fillPath(
            cardPath(card.translated(shape.shadowX, 10)
                         .adjusted(-spread / 2, -spread / 2, spread / 2, spread / 2),
                     {shape.leftRadius + spread / 2, shape.rightRadius + spread / 2, 0}),
            shadow);
    }
    const QPainterPath path = cardPath(card, shape);
    // Card and surroundings have the same colour, so only the shadow and the faint line around it
    // set the card apart.
    painter.fillPath(path, background);
    painter.setPen(QPen(QColor(0, 0, 0, 10), 1));
    painter.drawPath(path);
}

// Draws what paintCard() would, in up to nine pieces: the corners are copied as they are, and one
// middle row and column of the small picture are stretched over the part cut out. The cost then
// hardly depends on the page's size.
void V3PageView::drawCard(QPainter &painter, const QSize &size, const QRectF &card, V3PageSide side,
                          const QColor &background)
{
    const qreal ratio = painter.device() ? painter.device()->devicePixelRatioF() : 1.0;
    // From here on the cuts and spans are whole device pixels. At a ratio of 2, a view 800 wide
    // has 1600.
    const QSize full = (QSizeF(size) * ratio).toSize();
    if (full.isEmpty())
        return;
    // Whole device pixels taken out of the card's middle, so the small
    // card's edges fall on the same fractions of a pixel as the large one's.
    const int cutX = std::max(0, int((card.width() - kPatchCardSpan) * ratio));
    const int cutY = std::max(0, int((card.height() - kPatchCardSpan) * ratio));
    const QRectF smallCard = card.adjusted(0, 0, -cutX / ratio, -cutY / ratio);
    const QImage patch = cardPatch({QSize(full.width() - cutX, full.height() - cutY), ratio,
                                    smallCard, side, background.rgba()});

    // The middle column (row) of the small card stands for the cut ones;
    // whole device pixels are copied, stretched only along the card's
    // straight middle.
    const int middleX = std::clamp(int(smallCard.center().x() * ratio), 0, patch.width() - 1);
    const int middleY = std::clamp(int(smallCard.center().y() * ratio), 0, patch.height() - 1);
    // from and length are pixels in the small picture, to and toLength pixels in the view.
    struct Span
    {
        int from, length, to, toLength;
    };
    // The spans have to meet without gap or overlap. In the example: 137 pixels copied to 0, one
    // column stretched over 1328 from 137, and the last 135 copied to 1465, ending at 1600.
    const Span columns[] = {{0, middleX + 1, 0, middleX + 1},
                            {middleX, 1, middleX + 1, cutX},
                            {middleX + 1, patch.width() - middleX - 1, middleX + 1 + cutX,
                             patch.width() - middleX - 1}};
    const Span rows[] = {{0, middleY + 1, 0, middleY + 1},
                         {middleY, 1, middleY + 1, cutY},
                         {middleY + 1, patch.height() - middleY - 1, middleY + 1 + cutY,
                          patch.height() - middleY - 1}};
    painter.save();
    // Smoothing would mix neighbouring pixels into the stretched column and soften the seams
    // between the pieces.
    painter.setRenderHint(QPainter::Antialiasing, false);
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    for (const Span &row : rows) {
        for (const Span &column : columns) {
            // Without a cut the middle span is empty and is left out.
            if (row.toLength <= 0 || column.toLength <= 0)
                continue;
            // The target is in the painter's logical units, while the source rectangle below is in
            // the picture's own pixels; dividing both by the ratio would sample the wrong part.
            const QRectF target(column.to / ratio, row.to / ratio, column.toLength / ratio,
                                row.toLength / ratio);
            // Most of the page is the card's one colour: filled, not scaled.
            if (&row == &rows[1] && &column == &columns[1]
                && patch.format() == QImage::Format_RGB32)
                painter.fillRect(target, QColor::fromRgb(patch.pixel(middleX, middleY)));
            else
                painter.drawImage(target, patch,
                                  QRectF(column.from, row.from, column.length, row.length));
        }
    }
    painter.restore();
}

// The first item in page order whose texts claim the point wins. Quotes and cells claim their
// whole area, set in relayout().
std::optional<TextHit> V3PageView::hitAt(const QPointF &point) const
{
    for (const PlacedItem &item : m_items) {
        if (auto hit = hitIn(item.texts, point))
            return hit;
    }
    return std::nullopt;
}

void V3PageView::mousePressEvent(QMouseEvent *event)
{
    // Kept for mouseReleaseEvent(), which tells a tap from a drag by the distance.
    m_pressPos = event->position();
    emit activated();
    QWidget::mousePressEvent(event);
}

void V3PageView::mouseReleaseEvent(QMouseEvent *event)
{
    // Distance is the sum of both axes: a move of 3 and 3 is still a tap, one of 4 and 3 is a drag
    // and reports nothing.
    if ((event->position() - m_pressPos).manhattanLength() > 6)
        return;
    if (const std::optional<TextHit> hit = hitAt(event->position()))
        reportTap(*hit, m_inputs.annotationRanges);
}

void V3PageView::mouseMoveEvent(QMouseEvent *event)
{
    // Uses the same test as the release, so the hand appears just where a tap would be reported.
    setCursor(hitAt(event->position()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}
