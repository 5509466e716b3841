/*
 * Shows a whole chapter as one tall column of text with pictures as child widgets.
 * chapterBlockEntries() first cuts the chapter into entries that carry chapter-wide text offsets;
 * setInputs() stores them and, once a width is known, lays them out again. layOutColumn() turns
 * them into m_blocks, one placed block per entry in the same order, and positions the picture
 * views kept in m_images and m_inlineImages. Painting, hit testing and the line lookups read
 * m_blocks and do no layout of their own. The selection holds pointers into m_blocks, so it is
 * handed the new texts at the end of each layout.
 */
#include "screens/readers/v3/scrolled_chapter_view.h"

#include "epub_v3/layout/inline_pictures.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/layout/text_measurer.h"
#include "theme/ui/active_theme.h"

#include <QHash>
#include <QMouseEvent>
#include <QPaintEvent>
#include <QPainter>
#include <QPainterPath>
#include <QTimer>

#include <algorithm>

namespace {

constexpr double kTitleFontSize = 14;
constexpr double kTitleLineHeight = 20.0 / 14.0;
constexpr double kListMarkerWidth = 24;
constexpr double kListMarkerFontSize = 16;
constexpr double kListRowGap = 8;
constexpr double kQuoteMarginH = 14;
constexpr double kQuoteMarginV = 12;
constexpr double kCellMargin = 12;
constexpr double kDividerHeight = 16;
// Added only with debugLayout, and added inside the block: text becomes 16 narrower there, so its
// lines can break elsewhere than in the normal layout.
constexpr double kDebugMarginH = 8;
constexpr double kDebugMarginV = 6;
// The title is not chapter text: its runs must never meet a chapter range.
constexpr int kOutsideChapter = -1000000;

// The space below a block, added to the running y after its height. layOutColumn() takes the last
// block's inset off again, so the two places must use the same value.
double bottomInset(BlockKind kind)
{
    switch (kind) {
    case BlockKind::Divider:
        return 12;
    case BlockKind::Heading:
        return 16;
    default:
        return 14;
    }
}

QString trimmed(const QString &text)
{
    return text.trimmed();
}

// The runs of [start, end) of a run list's joined text.
RunList sliceRuns(const RunList &runs, int start, int end)
{
    RunList out;
    int at = 0;
    for (const TextRun &run : runs) {
        const int runEnd = at + int(run.text.size());
        // The part of this run inside the asked range, still in joined-text offsets. With runs
        // "abc" and "defg" and the range [2, 5), the first gives "c" (2 to 3) and the second "de"
        // (3 to 5); a run outside the range has from >= to and is dropped.
        const int from = std::max(start, at);
        const int to = std::min(end, runEnd);
        if (from < to) {
            TextRun piece = run;
            piece.text = run.text.mid(from - at, to - from);
            out.append(piece);
        }
        at = runEnd;
    }
    return out;
}

// The small pictures in a piece's lines, counted from the piece's start.
QList<PictureAt> localPictures(const BlockPiece &piece)
{
    QList<PictureAt> out;
    // Offsets are moved from the whole block's text to the piece's own: in a piece starting at 10,
    // a picture at 14 lands at 4.
    for (const PictureAt &picture : piece.inlinePictures)
        out.append(picture.at(picture.offset - piece.start));
    return out;
}

// One piece of a block cut at its pictures, as a block of its own: the
// picture, or the stretch of text (the first piece keeps the block's anchor
// and first-line indent).
ContentBlockPtr textBlockPiece(const ContentBlock &block, const BlockPiece &piece, bool first)
{
    // A picture piece is handed on as the shared block itself, not copied.
    if (piece.image)
        return piece.image;
    if (const auto *paragraph = blockAs<TextParagraph>(block)) {
        // The chapter's block is shared, so the cut is made in a copy and the original keeps its
        // full runs.
        auto copy = std::make_shared<TextParagraph>(*paragraph);
        copy->runs = sliceRuns(paragraph->runs, piece.start, piece.end);
        copy->pictures = localPictures(piece);
        if (!first) {
            copy->anchorId.reset();
            // A piece below a picture continues the paragraph; with the indent left in, it would
            // look like the start of a new one.
            copy->textIndentEm.reset();
        }
        return copy;
    }
    if (const auto *quote = blockAs<BlockQuoteBlock>(block)) {
        // a part of a quote between pictures: its text, drawn as a quote
        auto part = std::make_shared<TextParagraph>();
        TextRun run;
        // Piece offsets count in blockLayoutText(), so the cut has to be made in that same string
        // and not in the children's own runs.
        run.text = blockLayoutText(*quote).mid(piece.start, piece.end - piece.start);
        part->runs.append(run);
        auto copy = std::make_shared<BlockQuoteBlock>();
        copy->children.append(part);
        if (first)
            copy->anchorId = quote->anchorId;
        return copy;
    }
    if (const auto *list = blockAs<ListBlock>(block)) {
        // the items of a list between pictures, counted on; an item cut at
        // its picture goes on, without a marker, below it
        auto copy = std::make_shared<ListBlock>(*list);
        copy->items.clear();
        // the small pictures in its items' lines, counted in its own text
        copy->pictures = localPictures(piece);
        copy->firstItemContinues = false;
        if (!first)
            copy->anchorId.reset();
        // `at` is the offset in the list's text and `shown` the number of non-blank items passed.
        // Both grow for items outside the piece too, since offsets and numbering count from the
        // start of the list.
        int at = 0;
        int shown = 0;
        for (const ListItem &item : list->items) {
            // An item's paragraphs are joined by one space, as layOutColumn() joins them. Joining
            // differently in one place would shift the offsets of everything after a two-paragraph
            // item.
            RunList joined;
            for (const RunList &runs : item) {
                if (!joined.isEmpty()) {
                    TextRun space;
                    space.text = QStringLiteral(" ");
                    joined.append(space);
                }
                joined += runs;
            }
            const QString text = runsText(joined);
            // A blank item takes up neither an offset nor a number.
            if (trimText(text).isEmpty())
                continue;
            const int itemStart = at;
            const int itemEnd = at + int(text.size());
            const int from = std::max(itemStart, piece.start);
            const int to = std::min(itemEnd, piece.end);
            if (from < to) {
                if (copy->items.isEmpty()) {
                    // Take a list numbered from 1 with items of 5, 6 and 4 characters, and the
                    // piece [8, 15). Item 2 spans 5 to 11, so the copy starts at number 2, and
                    // because 8 > 5 it is marked as continuing. Its characters 3 to 6 are kept,
                    // then the whole of item 3.
                    copy->firstNumber = list->firstNumber + shown;
                    copy->firstItemContinues = from > itemStart;
                }
                // An uncut item keeps its separate paragraphs; a cut one becomes a single
                // paragraph made from the joined runs.
                if (from == itemStart && to == itemEnd)
                    copy->items.append(item);
                else
                    copy->items.append(
                        ListItem {sliceRuns(joined, from - itemStart, to - itemStart)});
            }
            at = itemEnd;
            ++shown;
        }
        return copy;
    }
    const auto *heading = blockAs<HeadingBlock>(block);
    auto copy = std::make_shared<HeadingBlock>(*heading);
    copy->runs = sliceRuns(heading->runs, piece.start, piece.end);
    copy->pictures = localPictures(piece);
    if (!first)
        copy->anchorId.reset();
    return copy;
}

} // namespace

// Walks the blocks with a running sum of their layout text lengths, so each entry knows its range
// in the chapter's text. Blocks of 100 and 50 characters become [0, 100) and [100, 150). A
// negative index or a missing chapter gives an empty list.
QList<ChapterBlockEntry> chapterBlockEntries(int chapterIndex,
                                             const std::optional<NormalizedChapter> &chapter)
{
    QList<ChapterBlockEntry> entries;
    if (chapterIndex < 0 || !chapter)
        return entries;
    int sum = 0;
    for (int i = 0; i < chapter->blocks.size(); ++i) {
        const ContentBlockPtr &block = chapter->blocks.at(i);
        const int length = block ? int(blockLayoutText(*block).size()) : 0;
        const QString key = QStringLiteral("chapter-%1-block-%2").arg(chapterIndex).arg(i);
        // A null block still gets an entry, of length 0, so that its index and key stay taken and
        // those of later blocks do not shift.
        if (!block || blockPictures(*block).isEmpty()) {
            entries.append({i, block, sum, sum + length, key});
        } else {
            // A block with pictures among its text shows as its pieces, each
            // picture between two; the text keeps its offsets.
            QList<BlockPiece> pieces = blockPieces(*block);
            if (block->kind() == BlockKind::List) {
                // A part of an item below its picture starts at its words.
                const QString text = blockLayoutText(*block);
                // Only the start moves. The skipped spaces belong to no entry, while the words
                // after them keep their chapter offsets, because the piece's start also goes into
                // the entry's startOffset below.
                for (BlockPiece &piece : pieces) {
                    while (!piece.image && piece.start < piece.end
                           && isTrimmableSpace(text.at(piece.start)))
                        ++piece.start;
                }
            }
            for (qsizetype k = 0; k < pieces.size(); ++k) {
                const BlockPiece &piece = pieces.at(k);
                // The first piece keeps the plain block key and later ones get a suffix:
                // chapter-2-block-5, then chapter-2-block-5-1. Keys therefore stay distinct within
                // a block.
                const QString pieceKey = k == 0 ? key : key + QStringLiteral("-%1").arg(k);
                entries.append({i, textBlockPiece(*block, piece, k == 0), sum + piece.start,
                                sum + piece.end, pieceKey});
            }
        }
        // Grows by the whole block's length, whatever its pieces cover, so trimmed spaces cannot
        // shift the blocks after it.
        sum += length;
    }
    // A second pass, because whether a picture stands in a row depends on the entry after it,
    // which has to exist first. The last entry is asked with a null neighbour.
    for (qsizetype e = 0; e < entries.size(); ++e)
        entries[e].inRow
            = pictureStandsInRow(entries.at(e).block.get(),
                                 e + 1 < entries.size() ? entries.at(e + 1).block.get() : nullptr);
    return entries;
}

ScrolledChapterView::ScrolledChapterView(const AppLocalizations &l10n, QWidget *parent)
    : V3TextSurfaceView(l10n, parent)
{
    setObjectName(QStringLiteral("scrolledChapterView"));
    // Qt no longer clears the background before painting, so paintEvent() must fill the whole
    // exposed area itself.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

ScrolledChapterView::~ScrolledChapterView() = default;

void ScrolledChapterView::setInputs(ScrolledChapterViewInputs inputs)
{
    // Picture views are kept by entry index. In another chapter or book the same index means
    // another picture, so the views go; for the same chapter they stay and are given their source
    // again during layout.
    const bool otherChapter = inputs.chapterIndex != m_inputs.chapterIndex
                              || inputs.parsedEpub != m_inputs.parsedEpub;
    m_inputs = std::move(inputs);
    if (otherChapter) {
        // deleteLater() leaves a view alive until control is back in the event loop, so a view
        // whose own event led to these inputs is not destroyed while still running. The null check
        // covers views that are already gone.
        for (auto &[index, image] : m_images) {
            if (image)
                image->deleteLater();
        }
        m_images.clear();
        for (auto &[key, image] : m_inlineImages) {
            if (image)
                image->deleteLater();
        }
        m_inlineImages.clear();
    }
    // Before the first layoutForWidth() there is no width to lay out for; the inputs are then just
    // kept, and that first call lays them out.
    if (m_layoutWidth > 0)
        layoutForWidth(m_layoutWidth);
    update();
}

void ScrolledChapterView::setColorScheme(const ColorScheme &scheme)
{
    // Takes effect with the next inputs (the read-aloud colour is laid into
    // the text); the background repaints at once.
    m_scheme = scheme;
    update();
}

void ScrolledChapterView::setAskAboutImageHandler(AskAboutImageHandler handler)
{
    m_onAskAboutImage = std::move(handler);
    for (auto &[index, image] : m_images) {
        if (image)
            image->setAskAboutImageHandler(m_onAskAboutImage);
    }
}

// The context holds pointers into m_inputs, so it is good only until the next setInputs().
// layOutColumn() makes a fresh one for each layout.
TextPaintContext ScrolledChapterView::paintContext() const
{
    TextPaintContext context
        = textContext(m_inputs.styles.get(), &m_inputs.annotationRanges, m_inputs.textColor);
    context.links = &m_inputs.linkRanges;
    context.search = m_inputs.searchHighlightRange;
    context.speech = m_inputs.ttsHighlightRange;
    context.cutAlways = true;
    return context;
}

QSizeF ScrolledChapterView::withinScrolledReach(QSizeF shown) const
{
    // A strip drawn to be scrolled (a comic's, a scroll's) stands at its
    // full height, several windows tall. One of proportions no such strip
    // has (60,000 pixels high and one wide, at the column's width) would
    // make a column taller than a window can be and show nothing but a
    // hair: it is fitted into the page, narrower, as on the pages.
    const double page = m_inputs.pageHeight > 0
        ? std::max(kImagePlaceholderHeight, m_inputs.pageHeight - kMarginTop - kMarginBottom)
        : kPictureHeightWithoutPage;
    // Two ways to stay unchanged: the picture fits the page height anyway, or its height is at
    // most kTallestStrip times its width.
    if (shown.height() <= page || shown.height() <= kTallestStrip * shown.width())
        return shown;
    // With 700 of page height, a picture of 600 by 60,000 that is over the ratio becomes 7 by 700.
    return shown.scaled(QSizeF(shown.width(), page), Qt::KeepAspectRatio);
}

// Returns the entry's own picture view, reusing the one from the last layout or making it.
// `givenWidth` is the width the caller has settled, or 0 when the decoded picture is to decide.
// The caller must still set the geometry, which is left as it was.
V3ImageBlock *ScrolledChapterView::imageFor(int entryIndex, const ChapterBlockEntry &entry,
                                            double givenWidth)
{
    const auto *image = blockAs<ImageBlock>(entry.block);
    LayoutImageItem item;
    item.src = image ? image->src : QString();
    item.alt = image ? image->alt : QString();
    item.fullPage = false;
    item.height = 240;
    item.width = givenWidth;
    item.startOffset = entry.startOffset;
    item.endOffset = entry.endOffset;
    item.anchorId = image ? image->anchorId : std::nullopt;
    // operator[] adds an empty slot for a new entry. A slot whose widget has been destroyed reads
    // as null as well, so both cases end in a new view below.
    QPointer<V3ImageBlock> &slot = m_images[entryIndex];
    if (slot) {
        slot->setSource(item, m_inputs.parsedEpub);
        return slot;
    }
    slot = new V3ImageBlock(*m_l10n, item, m_inputs.parsedEpub, 240, true, this);
    slot->setAskAboutImageHandler(m_onAskAboutImage);
    // The picture's own proportions decide its height once it is decoded.
    connect(slot, &V3ImageBlock::decoded, this, [this] {
        // Several pictures decoded close together lead to one relayout: the first sets the flag,
        // and the others return until the timer has fired.
        if (m_relayoutQueued)
            return;
        m_relayoutQueued = true;
        // Sent from the event loop, so the request cannot arrive in the middle of layOutColumn()
        // even if a view reports while it is being given its source. With `this` as context, the
        // timer dies with the view. The flag is cleared before the signal, so decodes during the
        // relayout can queue another.
        QTimer::singleShot(0, this, [this] {
            m_relayoutQueued = false;
            emit relayoutRequested();
        });
    });
    slot->show();
    return slot;
}

// Views for pictures in text lines and table cells, kept by entry and by running index within it.
// Unlike imageFor() it does not listen for decoding: the caller has already reserved the picture's
// room in the text, so a decoded picture asks for no relayout.
V3ImageBlock *ScrolledChapterView::smallPicture(int entryIndex, int index, const PictureAt &picture)
{
    const LayoutImageItem item = inlinePictureItem(picture);
    QPointer<V3ImageBlock> &slot = m_inlineImages[{entryIndex, index}];
    if (slot) {
        slot->setSource(item, m_inputs.parsedEpub);
    } else {
        slot = new V3ImageBlock(*m_l10n, item, m_inputs.parsedEpub, item.height, false, this);
        slot->setAskAboutImageHandler(m_onAskAboutImage);
        slot->show();
    }
    return slot;
}

// Call after the text is built and its origin set: the rectangles come from the finished lines and
// are relative to the text. Picture k goes into rectangle k, so the pictures must be in the order
// in which their objects were added to the options. toAlignedRect() rounds outwards to whole
// pixels: 10.3 to 20.6 becomes 10 to 21.
void ScrolledChapterView::placeInlinePictures(int entryIndex, const QList<PictureAt> &pictures,
                                              const PlacedText &text)
{
    const QList<QRectF> rects = text.block.inlineObjectRects();
    for (qsizetype k = 0; k < pictures.size() && k < rects.size(); ++k)
        smallPicture(entryIndex, int(k), pictures.at(k))
            ->setGeometry(rects.at(k).translated(text.origin).toAlignedRect());
}

QList<V3ImageBlock *> ScrolledChapterView::inlineImageBlocks() const
{
    QList<V3ImageBlock *> images;
    for (const auto &[key, image] : m_inlineImages) {
        if (image)
            images.append(image.data());
    }
    return images;
}

void ScrolledChapterView::layoutForWidth(int width)
{
    m_layoutWidth = width;
    // The first pass uses full-size pictures and returns the sum of their heights. A column within
    // the limit, or one without pictures to shrink, is finished here.
    const double pictures = layOutColumn(1);
    if (m_contentHeight <= kTallestColumn || pictures <= 0)
        return;
    // Too tall a column for a window to hold (a window is at most about 16.7
    // million pixels high: beyond, nothing is drawn, and the height no
    // longer fits its type): its pictures are made smaller alike, keeping
    // their proportions, so that it fits. Its text keeps its size.
    const double rest = m_contentHeight - pictures;
    // If the limit were 1000, with 400 of text and 1200 of pictures, the room would be 600 and the
    // scale 0.5. The floor of an eighth of the limit keeps the scale above zero even when the text
    // alone uses up the limit.
    const double room = std::max(kTallestColumn - rest, kTallestColumn / 8);
    // Runs the whole layout again, since everything below a shrunk picture moves up. The cap at
    // 1.0 means pictures are never enlarged here.
    layOutColumn(std::min(room / pictures, 1.0));
}

// Places the title and then the entries from top to bottom, with y as the top of the next block.
// Afterwards it drops picture views no longer needed, sets m_contentHeight and gives the texts to
// the selection. Returns the summed heights of the pictures that pictureScale applies to, taken
// before scaling, so that layoutForWidth() can work out the scale.
double ScrolledChapterView::layOutColumn(double pictureScale)
{
    const int width = m_layoutWidth;
    double pictureHeights = 0;
    // The selection still points at the texts destroyed here, so it must not be asked about their
    // geometry until setTexts() below has replaced them.
    m_blocks.clear();
    const double fontSize = m_inputs.fontSize;
    const double lineHeight = m_inputs.lineHeight;
    const double columnLeft = kMarginH;
    // Keeps a usable column when the widget is hardly wider than its margins; without the floor
    // the width could become negative.
    const double columnWidth = std::max(width - 2 * kMarginH, 40.0);
    const TextPaintContext context = paintContext();
    double y = kMarginTop;

    {
        PageTextBlock::Options options;
        options.fontSize = kTitleFontSize;
        options.lineHeight = kTitleLineHeight;
        options.bold = true;
        options.width = columnWidth;
        options.keepEngineHeight = false;
        // The title gets a context with a colour alone, so the chapter's links, search match and
        // read-aloud highlight are not laid into it.
        TextPaintContext titleContext;
        titleContext.textColor = ActiveTheme::withAlpha(m_inputs.textColor, 0.75);
        m_title.build(m_inputs.title, kOutsideChapter, options, titleContext);
        m_titleRect = QRectF(columnLeft, y, columnWidth, m_title.height());
        y += m_title.height() + kTitleGap;
    }

    // Common options for chapter text. `pitch` is a multiple of the font size, not pixels, and the
    // width is kept at 1 or more because indents and margins can use up a narrow column.
    const auto flowOptions = [&](double size, double pitch, double textWidth) {
        PageTextBlock::Options options;
        options.fontSize = size;
        options.lineHeight = pitch;
        options.width = std::max(textWidth, 1.0);
        options.keepEngineHeight = false;
        return options;
    };

    // The row of small pictures being placed: its top, and where the next
    // picture of it would stand.
    double rowTop = y;
    double rowX = 0;
    // Whether the picture of entry `e` stands beside the one before it.
    const auto beside = [this](int e) {
        // `e` may be one past the last entry, as in the call with e + 1 below; that counts as not
        // beside.
        const auto *image = e < m_inputs.entries.size()
            ? blockAs<ImageBlock>(m_inputs.entries.at(e).block)
            : nullptr;
        return image && image->besidePrevious && e > 0 && m_inputs.entries.at(e - 1).inRow;
    };
    for (int e = 0; e < m_inputs.entries.size(); ++e) {
        const ChapterBlockEntry &entry = m_inputs.entries.at(e);
        PlacedBlock placed;
        if (const auto *small = blockAs<ImageBlock>(entry.block); small && entry.inRow) {
            // Side by side, as words in lines of body text.
            const double pitch = fontSize * lineHeight;
            const QSizeF size = InlinePictures::size(*small, fontSize, pitch, columnWidth);
            // A row starts at a picture that is not beside the previous one or no longer fits.
            // With font size 16, lines of 24 and a column of 100, three neighbours 40 wide stand
            // at 0 and 44, and the third, which would end at 128, starts a new row 24 lower. y
            // moves once per row, while rowTop stays for the pictures that follow.
            if (!beside(e) || rowX + size.width() > columnWidth) {
                rowTop = y;
                rowX = 0;
                y += pitch;
            }
            placed.kind = BlockKind::Image;
            // The pictures of a row share this full-width rectangle. They still get a placed block
            // each, because lineAt() and lineRectOf() use the entry index as the index into
            // m_blocks.
            placed.rect = QRectF(columnLeft, rowTop, columnWidth, pitch);
            V3ImageBlock *image = imageFor(e, entry, size.width());
            // on whole pixels, at its own size
            image->setGeometry(
                QRect(QPointF(columnLeft + rowX, rowTop + (pitch - size.height()) / 2).toPoint(),
                      size.toSize()));
            image->setVisible(true);
            rowX += size.width() + fontSize * 0.25;
            // The space below comes once, after the last picture of the run; until then the next
            // row follows directly.
            if (!beside(e + 1))
                y += bottomInset(BlockKind::Image);
            m_blocks.push_back(std::move(placed));
            // Leaves before the height count below, so pictures in rows keep their size when a
            // tall column is shrunk.
            continue;
        }
        placed.kind = entry.block ? entry.block->kind() : BlockKind::TextParagraph;
        PageLayoutEngine::Indents indents;
        if (const auto *paragraph = blockAs<TextParagraph>(entry.block))
            indents = PageLayoutEngine::indents(paragraph->leftIndentEm, paragraph->rightIndentEm,
                                                paragraph->textIndentEm, fontSize, columnWidth);
        const double left = indents.left;
        const double right = indents.right;
        const double debugH = m_inputs.debugLayout ? kDebugMarginH : 0;
        const double debugV = m_inputs.debugLayout ? kDebugMarginV : 0;
        const double x = columnLeft + left + debugH;
        // Indents and debug margins both come off the width; the floor of 1 covers indents wider
        // than the column.
        const double innerWidth = std::max(columnWidth - left - right - 2 * debugH, 1.0);
        const double top = y + debugV;
        double height = 0;

        if (const auto *paragraph = blockAs<TextParagraph>(entry.block)) {
            PageTextBlock::Options options = flowOptions(fontSize, lineHeight, innerWidth);
            options.alignment = mapTextAlign(paragraph->textAlign);
            options.firstLineIndent = indents.firstLine;
            PlacedText text;
            for (const PictureAt &picture : paragraph->pictures) {
                // Reserves a gap of the picture's size at its offset. inlineObjects and
                // inlineObjectTexts run in parallel, so whatever is added to one needs its partner
                // in the other.
                options.inlineObjects.append(
                    {picture.offset,
                     InlinePictures::size(*picture.image, fontSize, fontSize * lineHeight,
                                          innerWidth)});
                options.inlineObjectTexts.append(picture.shownText());
            }
            // The start offset ties the local text to the chapter, in whose offsets the context's
            // link, search and speech ranges are given.
            text.block.build(blockLayoutText(*paragraph), entry.startOffset, options, context);
            text.origin = QPointF(x, top);
            text.startOffset = entry.startOffset;
            height = text.block.height();
            // Comes after build() and the origin, which it reads, and before the text is moved
            // into `placed`.
            placeInlinePictures(e, paragraph->pictures, text);
            placed.texts.push_back(std::move(text));
        } else if (const auto *heading = blockAs<HeadingBlock>(entry.block)) {
            // Headings have a fixed size whatever font size the reader chose, so their pictures
            // are measured against the heading's size too.
            PageTextBlock::Options options = flowOptions(kHeadingFontSize, kHeadingLineHeight, innerWidth);
            options.alignment = mapTextAlign(heading->textAlign);
            options.bold = true;
            PlacedText text;
            for (const PictureAt &picture : heading->pictures) {
                options.inlineObjects.append(
                    {picture.offset,
                     InlinePictures::size(*picture.image, kHeadingFontSize,
                                          kHeadingFontSize * kHeadingLineHeight, innerWidth)});
                options.inlineObjectTexts.append(picture.shownText());
            }
            text.block.build(blockLayoutText(*heading), entry.startOffset, options, context);
            text.origin = QPointF(x, top);
            text.startOffset = entry.startOffset;
            height = text.block.height();
            placeInlinePictures(e, heading->pictures, text);
            placed.texts.push_back(std::move(text));
        } else if (const auto *quote = blockAs<BlockQuoteBlock>(entry.block)) {
            PageTextBlock::Options options =
                flowOptions(fontSize, lineHeight, innerWidth - 2 * kQuoteMarginH);
            options.italic = true;
            PlacedText text;
            text.block.build(blockLayoutText(*quote), entry.startOffset, options,
                             inBox(context));
            // The text sits 14 in and 12 down from the box's corner: text 48 high makes a box of
            // 72.
            text.origin = QPointF(x + kQuoteMarginH, top + kQuoteMarginV);
            height = text.block.height() + 2 * kQuoteMarginV;
            text.startOffset = entry.startOffset;
            // The whole box counts as the text's area, so a point in its margins still belongs to
            // the quote.
            text.area = QRectF(x, top, innerWidth, height);
            placed.texts.push_back(std::move(text));
        } else if (const auto *list = blockAs<ListBlock>(entry.block)) {
            int offset = entry.startOffset;
            // Starts one below, because the number goes up before an item is used, and only for
            // items that are not blank.
            int number = list->firstNumber - 1;
            int listPictureIndex = 0;
            // The list's own row position; it hides the picture row's rowTop of the outer scope.
            double rowTop = top;
            const double firstLine = fontSize * lineHeight;
            for (const ListItem &item : list->items) {
                QStringList paragraphs;
                for (const RunList &runs : item)
                    paragraphs.append(runsText(runs));
                const QString itemText = paragraphs.join(QLatin1Char(' '));
                // Blank items are not part of the list's layout text either.
                if (trimmed(itemText).isEmpty())
                    continue;
                ++number;
                // The small pictures in its lines.
                const int local = offset - entry.startOffset;
                // Two ways of counting meet here: text offsets run through the chapter, picture
                // offsets from the start of this block. If the entry starts at 100 and an item of
                // 8 characters at 112, its local range is 12 to 20, and a picture at 15 gets its
                // gap at character 3 of the item.
                const int localEnd = local + int(itemText.size());
                PageTextBlock::Options options
                    = flowOptions(fontSize, lineHeight, innerWidth - kListMarkerWidth);
                QList<PictureAt> inLine;
                for (const PictureAt &picture : list->pictures) {
                    if (InlinePictures::standsInItem(picture, local, localEnd,
                                                     &item == &list->items.last())) {
                        inLine.append(picture);
                        options.inlineObjects.append(
                            {picture.offset - local,
                             InlinePictures::size(*picture.image, fontSize, fontSize * lineHeight,
                                                  options.width)});
                        options.inlineObjectTexts.append(picture.shownText());
                    }
                }
                PlacedText text;
                text.block.build(itemText, offset, options, context);
                text.origin = QPointF(x + kListMarkerWidth, rowTop);
                text.startOffset = offset;
                const QList<QRectF> rects = text.block.inlineObjectRects();
                // listPictureIndex runs on from item to item; starting again at 0 would make two
                // items fight over the same view.
                for (qsizetype k = 0; k < rects.size() && k < inLine.size(); ++k)
                    smallPicture(
                        e, listPictureIndex++,
                        inLine.at(k).at(entry.startOffset + inLine.at(k).offset))
                        ->setGeometry(rects.at(k).translated(text.origin).toAlignedRect());
                // At least one line high, so that the marker beside the text has its room.
                const double rowHeight = std::max(text.block.height(), firstLine);
                // A part of an item that goes on below its picture has no marker.
                const bool continues = list->firstItemContinues && number == list->firstNumber;
                // A continued item keeps the marker column, just empty, so its text stays in line
                // with the part above the picture.
                placed.markers.append({QRectF(x, rowTop, kListMarkerWidth, firstLine),
                                       continues ? QString()
                                           : list->ordered
                                           ? QString::number(number) + QLatin1Char('.')
                                           : QStringLiteral("•")});
                placed.texts.push_back(std::move(text));
                rowTop += rowHeight + kListRowGap;
                offset += int(itemText.size());
            }
            // The gap after the last item is included, which puts the next block 8 + 14 = 22 below
            // that item when there are no debug margins.
            height = rowTop - top;
        } else if (const auto *table = blockAs<SimpleTable>(entry.block)) {
            int offset = entry.startOffset;
            double rowTop = top;
            // Columns take their widths from their content, as on the pages.
            QHash<int, QList<QStringList>> shapes;
            QHash<int, QList<QList<double>>> pictureWidths;
            // Rows are grouped by their number of cells, and each group gets column widths of its
            // own. Rows of 3, 3 and 1 cells make two groups, so the single cell does not disturb
            // the three columns. A row without cells counts as one column.
            for (const TableRowBlock &row : table->rows) {
                QStringList texts;
                QList<double> widest;
                for (const TableCellBlock &cell : row.cells) {
                    texts.append(trimmed(runsText(cell.runs)));
                    widest.append(PageLayoutEngine::widestCellPicture(cell.pictures, innerWidth,
                                                                      fontSize - 1));
                }
                shapes[std::max<int>(int(row.cells.size()), 1)].append(texts);
                pictureWidths[std::max<int>(int(row.cells.size()), 1)].append(widest);
            }
            QHash<int, QList<double>> widthsByShape;
            for (auto it = shapes.cbegin(); it != shapes.cend(); ++it) {
                QList<double> widths = PageLayoutEngine::tableColumnWidths(
                    it.value(), it.key(), innerWidth, fontSize - 1, QtTextMeasurer::instance(),
                    pictureWidths.value(it.key()));
                double sum = 0;
                for (double width : std::as_const(widths))
                    sum += width;
                // Stretches or shrinks the columns in proportion so that together they fill the
                // table: 50, 100 and 50 in a width of 400 become 100, 200 and 100.
                for (double &width : widths)
                    width = innerWidth * width / sum;
                widthsByShape.insert(it.key(), widths);
            }
            int cellPictureIndex = 0;
            for (const TableRowBlock &row : table->rows) {
                const int columns = std::max<int>(int(row.cells.size()), 1);
                const QList<double> widths = widthsByShape.value(columns);
                // The least height, for a row with no cells or with empty ones.
                double rowHeight = 2 * kCellMargin;
                // Held back until the row's height is known, since a cell's area reaches down the
                // full height of the row.
                std::vector<PlacedText> cellTexts;
                double cellLeft = x;
                for (int c = 0; c < row.cells.size(); ++c) {
                    const TableCellBlock &cell = row.cells.at(c);
                    const QString cellText = trimmed(runsText(cell.runs));
                    const double cellWidth = widths.at(c) - 2 * kCellMargin;
                    PageTextBlock::Options options
                        = flowOptions(fontSize - 1, lineHeight, cellWidth);
                    options.bold = row.isHeader;
                    // The cell's pictures: in its lines, or on rows above
                    // and below its text.
                    const QList<CellPictures::Shown> shown = CellPictures::shown(
                        cellText, cell.pictures, cellWidth, fontSize - 1,
                        (fontSize - 1) * lineHeight,
                        m_inputs.pageHeight > 0 ? m_inputs.pageHeight * 0.8 : 0);
                    const CellPictures::Groups groups
                        = CellPictures::groups(cellText, cell.pictures, shown, cellWidth);
                    for (qsizetype k = 0; k < cell.pictures.size() && k < shown.size(); ++k) {
                        if (shown.at(k).inLine) {
                            options.inlineObjects.append(
                                {cell.pictures.at(k).offset, shown.at(k).size});
                            options.inlineObjectTexts.append(cell.pictures.at(k).shownText());
                        }
                    }
                    PlacedText text;
                    // A header row is drawn in a filled box.
                    text.block.build(cellText, offset, options,
                                     row.isHeader ? inBox(context) : context);
                    // The text moves down by the height of the picture rows above it.
                    text.origin = QPointF(cellLeft + kCellMargin,
                                          rowTop + kCellMargin + groups.aboveHeight);
                    text.startOffset = offset;
                    const QList<QRectF> inLines = text.block.inlineObjectRects();
                    // Counts only pictures standing in lines, because the text has rectangles for
                    // those alone, while k counts all pictures of the cell. If the first of three
                    // stands above the text and the others in its lines, k = 1 takes rectangle 0
                    // and k = 2 takes rectangle 1.
                    qsizetype line = 0;
                    for (qsizetype k = 0; k < cell.pictures.size() && k < shown.size(); ++k) {
                        QRectF box;
                        if (shown.at(k).inLine) {
                            if (line >= inLines.size())
                                continue;
                            box = inLines.at(line++).translated(text.origin);
                        } else {
                            // A picture at the very start of the text, or in a cell without text,
                            // goes to the group above; the others go below the text. groups.at is
                            // the place within that group.
                            const bool above
                                = cellText.isEmpty() || cell.pictures.at(k).offset <= 0;
                            const double boxTop = above ? rowTop + kCellMargin
                                                        : text.origin.y() + text.block.height();
                            box = QRectF(QPointF(cellLeft + kCellMargin, boxTop) + groups.at.at(k),
                                         shown.at(k).size);
                        }
                        // The offset is made chapter-wide, as for the pictures in lists.
                        const PictureAt placedPicture {offset + cell.pictures.at(k).offset,
                                                       cell.pictures.at(k).image};
                        smallPicture(e, cellPictureIndex++, placedPicture)
                            ->setGeometry(box.toAlignedRect());
                    }
                    // The tallest cell decides the height of the row.
                    rowHeight = std::max(rowHeight,
                                         groups.aboveHeight + text.block.height()
                                             + groups.belowHeight + 2 * kCellMargin);
                    cellTexts.push_back(std::move(text));
                    // The trimmed cell texts follow each other without a separator: after a cell
                    // of 5 characters at 100, the next one starts at 105.
                    offset += int(cellText.size());
                    cellLeft += widths.at(c);
                }
                cellLeft = x;
                // Runs over the columns and not the cells, so a row without cells still gets one
                // outlined box; the size check below is for that case.
                for (int c = 0; c < columns; ++c) {
                    const QRectF cell(cellLeft, rowTop, widths.value(c, innerWidth), rowHeight);
                    placed.cells.append(cell);
                    // A point anywhere in a cell is its text's.
                    if (c < int(cellTexts.size()))
                        cellTexts[size_t(c)].area = cell;
                    cellLeft += widths.value(c, innerWidth);
                }
                if (row.isHeader)
                    placed.headerRows.append(QRectF(x, rowTop, innerWidth, rowHeight));
                for (PlacedText &text : cellTexts)
                    placed.texts.push_back(std::move(text));
                rowTop += rowHeight;
            }
            height = rowTop - top;
        } else if (blockAs<DividerBlock>(entry.block)) {
            height = kDividerHeight;
        } else if (const auto *imageBlock = blockAs<ImageBlock>(entry.block)) {
            // The size the book asks for, if it asks for one. Without it imageFor() gets a width
            // of 0, and the decoded picture decides the height.
            std::optional<QSizeF> given = pictureShownSize(*imageBlock, fontSize, innerWidth);
            if (given)
                given = withinScrolledReach(*given);
            V3ImageBlock *image = imageFor(e, entry, given ? given->width() : 0);
            // Stands until the picture is decoded, unless a size is already given; the view's
            // decoded signal then asks for a new layout.
            height = kImagePlaceholderHeight;
            const QImage &picture = image->decodedImage();
            const bool pictureOnly = m_inputs.entries.size() == 1 && m_inputs.pageHeight > 0;
            // The order matters: a picture meant to take no room comes before everything else, and
            // fitting a single picture to the page comes before the book's size and the picture's
            // own.
            if (pictureTakesNoRoom(*imageBlock)) {
                height = 0; // the book gives it no size: no room either
            } else if (!picture.isNull() && picture.width() > 0 && pictureOnly) {
                // A chapter that is one picture is a page: the picture is
                // fitted into what the page shows below the title, as the
                // paginated layout fits it to the page.
                const QSizeF room(innerWidth, std::max(m_inputs.pageHeight - top - kMarginBottom,
                                                       kImagePlaceholderHeight));
                // deviceIndependentSize() takes the pixel ratio out, so the height is in widget
                // units. A picture of 1000 by 2000 in a room of 400 by 600 is scaled by 0.3 and
                // becomes 600 high.
                height = std::max(1.0, picture.deviceIndependentSize()
                                           .scaled(room, Qt::KeepAspectRatio)
                                           .height());
            } else if (given) {
                // The size the book gives it, else its own, narrowed to the
                // column (as on the pages).
                height = std::max(1.0, given->height());
            } else if (!picture.isNull() && picture.width() > 0) {
                // Fitted to the column, never drawn larger than it is.
                const QSizeF natural = picture.deviceIndependentSize();
                // In a column 400 wide, a picture of 800 by 600 becomes 300 high, while one of 200
                // by 100 keeps its 100.
                const double shownWidth = std::min(innerWidth, natural.width());
                height = std::max(
                    1.0, withinScrolledReach(QSizeF(shownWidth,
                                                    shownWidth * natural.height() / natural.width()))
                             .height());
            }
            // Summed before scaling, so the figure does not depend on pictureScale. A single
            // picture fitted to the page is left out of both the sum and the scaling, since the
            // page has already bounded it.
            if (height > 0 && !pictureOnly) {
                pictureHeights += height;
                height = std::max(1.0, height * pictureScale);
            }
            image->setGeometry(QRectF(x, top, innerWidth, height).toAlignedRect());
            image->setVisible(height > 0);
        }

        // Covers the debug margins as well, so the content rectangle can be found again from it
        // while painting.
        placed.rect = QRectF(columnLeft + left, y, columnWidth - left - right, height + 2 * debugV);
        // A picture of no size takes no room, nor the space after it.
        if (placed.kind != BlockKind::Image || height > 0)
            y += placed.rect.height() + bottomInset(placed.kind);
        m_blocks.push_back(std::move(placed));
    }
    // Small pictures in lines of entries that are gone or have fewer. The
    // views are ordered by entry: each entry's pictures are counted once.
    int countedEntry = -1;
    qsizetype pictures = 0;
    // erase() hands back the next position, so the iterator moves on only in the branch that keeps
    // the view.
    for (auto it = m_inlineImages.begin(); it != m_inlineImages.end();) {
        const int entry = it->first.first;
        if (entry != countedEntry) {
            countedEntry = entry;
            pictures = entry < m_inputs.entries.size() && m_inputs.entries.at(entry).block
                ? allBlockPictures(*m_inputs.entries.at(entry).block).size()
                : 0;
            // Goes up once per entry that has views, not once per view, which shows whether the
            // list is being rebuilt needlessly.
            ++m_pictureListsBuilt;
        }
        // Indexes start at 0: if an entry goes from three pictures to one, the views 1 and 2 are
        // removed.
        if (it->first.second >= pictures) {
            if (it->second)
                it->second->deleteLater();
            it = m_inlineImages.erase(it);
        } else {
            ++it;
        }
    }
    // Images of entries that are gone.
    for (auto it = m_images.begin(); it != m_images.end();) {
        if (it->first >= m_inputs.entries.size() || !blockAs<ImageBlock>(m_inputs.entries.at(it->first).block)) {
            if (it->second)
                it->second->deleteLater();
            it = m_images.erase(it);
        } else {
            ++it;
        }
    }
    // The last block's inset is replaced by the bottom margin: if y is 500 after a paragraph, the
    // column ends at 486 plus kMarginBottom. Without blocks there is no inset to take off.
    m_contentHeight = y - (m_blocks.empty() ? 0 : bottomInset(m_blocks.back().kind)) + kMarginBottom;

    // A new width or new highlights keep the selection; another chapter drops it.
    QList<SelectableText> texts;
    for (int i = 0; i < int(m_blocks.size()); ++i) {
        PlacedBlock &block = m_blocks[i];
        // The texts of all blocks go into one flat list. firstText remembers where this block's
        // stretch begins, so paintEvent() can ask for just that part.
        block.firstText = int(texts.size());
        const bool flowText
            = block.kind == BlockKind::TextParagraph || block.kind == BlockKind::Heading;
        for (int k = 0; k < int(block.texts.size()); ++k) {
            const PlacedText &text = block.texts.at(size_t(k));
            // A pointer into m_blocks: from here on neither m_blocks nor a block's texts may grow
            // or move until the next layout.
            texts.append({&text.block, text.origin, i, text.startOffset,
                          flowText && block.texts.size() == 1, k, true, text.area});
        }
    }
    // Read before the selection is cleared or given new texts, so that losing it is reported,
    // while a layout that had none to lose stays silent.
    const bool had = m_selection.hasSelection();
    // The selected offsets mean other words in another chapter, so they are dropped before the new
    // texts arrive.
    if (m_selectionChapter != m_inputs.chapterIndex)
        m_selection.clear();
    m_selectionChapter = m_inputs.chapterIndex;
    m_selection.setTexts(std::move(texts));
    if (had && !m_selection.hasSelection())
        reportSelection();
    return pictureHeights;
}

// One rectangle per entry, in entry order; small pictures in the same row give the same rectangle
// more than once.
QList<QRectF> ScrolledChapterView::blockRects() const
{
    QList<QRectF> rects;
    rects.reserve(qsizetype(m_blocks.size()));
    for (const PlacedBlock &block : m_blocks)
        rects.append(block.rect);
    return rects;
}

// Finds the text line at height y of an entry and returns its range in chapter offsets, end
// exclusive. A y above the text counts as its first line; a y below the last text, or an entry
// without text, gives nothing.
std::optional<std::pair<int, int>> ScrolledChapterView::lineAt(int entryIndex, double y) const
{
    if (entryIndex < 0 || entryIndex >= int(m_blocks.size()))
        return std::nullopt;
    for (const PlacedText &text : m_blocks.at(size_t(entryIndex)).texts) {
        const PageTextBlock &block = text.block;
        if (block.isEmpty() || y >= text.origin.y() + block.height())
            continue;
        // Left of a line is its first character, whatever its alignment or
        // indent; the line ends where the one below it starts.
        const int start = block.cursorAt(QPointF(-1, std::max(y - text.origin.y(), 0.0)));
        // For the last line, which has none below it, the end of the text stands.
        int end = int(block.text().size());
        const QList<QRectF> rects = block.rangeRects(start, start + 1);
        // Looks half a line below the bottom of this one, well inside the next: for a line from 20
        // to 44 it asks at 56.
        if (!rects.isEmpty() && rects.first().bottom() < block.height())
            end = block.cursorAt(QPointF(-1, rects.first().bottom() + rects.first().height() / 2));
        // Holds at least one character, so a caller never gets an empty range.
        return std::pair {text.startOffset + start, text.startOffset + std::max(end, start + 1)};
    }
    return std::nullopt;
}

// Asks for the one character at the chapter offset and returns its rectangle in the view's
// coordinates. The end of a text is not part of it, so an offset there matches only if another
// text of the entry starts at that point.
std::optional<QRectF> ScrolledChapterView::lineRectOf(int entryIndex, int offset) const
{
    if (entryIndex < 0 || entryIndex >= int(m_blocks.size()))
        return std::nullopt;
    for (const PlacedText &text : m_blocks.at(size_t(entryIndex)).texts) {
        const int local = offset - text.startOffset;
        if (local < 0 || local >= int(text.block.text().size()))
            continue;
        const QList<QRectF> rects = text.block.rangeRects(local, local + 1);
        if (!rects.isEmpty())
            return rects.first().translated(text.origin);
    }
    return std::nullopt;
}

QList<V3ImageBlock *> ScrolledChapterView::imageBlocks() const
{
    QList<V3ImageBlock *> images;
    for (const auto &[index, image] : m_images) {
        if (image)
            images.append(image.data());
    }
    return images;
}

void ScrolledChapterView::paintEvent(QPaintEvent *event)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QRectF exposed = event->rect();
    // Needed on every paint, because the widget is declared opaque and Qt clears nothing
    // beforehand.
    painter.fillRect(exposed, m_scheme.surface);
    if (m_titleRect.intersects(exposed))
        m_title.draw(painter, m_titleRect.topLeft());

    const QColor fill = boxFill();
    const QFont markerFont = [] {
        QFont font = QtTextMeasurer::font(kListMarkerFontSize);
        font.setWeight(QFont::DemiBold);
        return font;
    }();
    for (const PlacedBlock &block : m_blocks) {
        // Two pixels of slack, so strokes on a block's edge are repainted when only the edge is
        // exposed.
        const QRectF area = block.rect.adjusted(-2, -2, 2, 2);
        if (area.bottom() < exposed.top())
            continue;
        // Blocks run from top to bottom, so nothing after the first one below the exposed area can
        // show.
        if (area.top() > exposed.bottom())
            break;
        // Undoes the debug margins that layout added, giving back the box in which the content was
        // placed.
        const QRectF inner = m_inputs.debugLayout
                                 ? block.rect.adjusted(kDebugMarginH, kDebugMarginV, -kDebugMarginH, -kDebugMarginV)
                                 : block.rect;
        switch (block.kind) {
        case BlockKind::BlockQuote:
            paintQuoteBox(painter, inner, fill);
            break;
        case BlockKind::Table:
            for (const QRectF &row : block.headerRows)
                painter.fillRect(row, fill);
            paintTableCells(painter, block.cells);
            break;
        case BlockKind::Divider:
            paintDivider(painter, inner);
            break;
        default:
            break;
        }
        paintMarkers(painter, block.markers, markerFont, m_inputs.textColor);
        // Uses the block's stretch of the flat text list made in layOutColumn(). Picture entries
        // have no texts; their views are child widgets that paint themselves.
        paintSelection(painter, block.firstText, int(block.texts.size()));
        if (m_inputs.debugLayout)
            paintDebugOutline(painter, block.rect);
    }
}

// Uses the order of the blocks to stop early, with a pixel of slack above and below. The first
// block that yields a hit wins, and a point between blocks gives none.
std::optional<TextHit> ScrolledChapterView::hitAt(const QPointF &point) const
{
    for (const PlacedBlock &block : m_blocks) {
        if (point.y() < block.rect.top() - 1)
            break;
        if (point.y() > block.rect.bottom() + 1)
            continue;
        if (auto hit = hitIn(block.texts, point))
            return hit;
    }
    return std::nullopt;
}

// True only if there is something at the point and reportTap() accepts it, so the caller can treat
// other taps as its own.
bool ScrolledChapterView::activateAt(const QPointF &point)
{
    const std::optional<TextHit> hit = hitAt(point);
    return hit && reportTap(*hit, m_inputs.annotationRanges);
}

void ScrolledChapterView::mouseMoveEvent(QMouseEvent *event)
{
    // While the left button is held, as in dragging a selection, the cursor stays as it is and no
    // hit test is made.
    if (!(event->buttons() & Qt::LeftButton))
        setCursor(hitAt(event->position()) ? Qt::PointingHandCursor : Qt::ArrowCursor);
    QWidget::mouseMoveEvent(event);
}
