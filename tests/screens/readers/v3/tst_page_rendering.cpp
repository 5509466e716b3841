/*
 * Checks how a page of a book is turned into text, glyphs and pixels, and how its pictures are
 * decoded. Small builders make blocks or view inputs; a page view lays those out when they are set
 * and paints them into an image without having to be on screen. Many checks then compare images
 * pixel by pixel, either with the same page unmarked or with a new view given the same inputs,
 * which shows whether anything kept between paints has gone stale. The later tests hand raster and
 * SVG bytes to the decoder, and finally to the full-screen viewer, and look at sizes, colours and
 * refusals.
 */
#include "epub_v3/layout/text_measurer.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/page_text_block.h"
#include "screens/readers/v3/page_text_runs.h"
#include "screens/readers/v3/v3_page_view.h"
#include "screens/readers/v3/v3_image_block.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "support/pixel_counts.h"
#include "support/test_wait.h"
#include "theme/ui/active_theme.h"

#include <QBuffer>
#include <QImageReader>
#include <QtTest/QtTest>

using namespace Qt::StringLiterals;

namespace {

TextRun run(const QString &text, bool bold = false)
{
    TextRun r;
    r.text = text;
    r.bold = bold;
    return r;
}

std::shared_ptr<TextParagraph> paragraph(RunList runs)
{
    auto p = std::make_shared<TextParagraph>();
    p->runs = std::move(runs);
    return p;
}

PageAnnotationRange annotation(int id, int start, int end,
                               const QString &type = QStringLiteral("highlight"))
{
    // The range counts characters of the chapter and ends before `end`. The id sits in the nested
    // annotation, while segments and hits in the tests below refer to an annotation by its index
    // in the list.
    PageAnnotationRange range;
    range.annotation.id = id;
    range.start = start;
    range.end = end;
    range.annotationType = type;
    return range;
}

// One page holding one paragraph of `text` from offset 0.
V3PageViewInputs pageInputs(const QString &text)
{
    // Every call builds a new page, even for the same text. samePageHandedAgainIsKept() relies on
    // that for its rebuilt page.
    LayoutTextItem item;
    item.text = text;
    item.startOffset = 0;
    item.endOffset = int(text.size());
    item.height = 200;
    V3PageViewInputs inputs;
    inputs.page.items = {item};
    inputs.page.endOffset = item.endOffset;
    return inputs;
}

QImage rendered(V3PageView &view)
{
    // One image pixel per unit of the view, so rectangles the view reports can be used as pixel
    // positions directly.
    QImage image(view.size(), QImage::Format_ARGB32_Premultiplied);
    // A new QImage holds undefined memory. Filling it gives pixels the view does not paint a fixed
    // value, without which two renderings could not be compared.
    image.fill(Qt::transparent);
    view.render(&image);
    return image;
}

// One page holding one item of each kind that draws text other than a
// paragraph, each shown from chapter offset `first`: a quote, a list, and a
// table whose second row is a tall row's part going on from an earlier page
// (its cells start at offsets apart) under the repeated header row.
V3PageViewInputs blockInputs(const QString &kind)
{
    V3PageViewInputs inputs;
    if (kind == u"quote") {
        LayoutQuoteItem quote;
        quote.text = QStringLiteral("The harbour keeps its own hours and the boats come in.");
        quote.startOffset = 100;
        // The text has 54 characters, so the quote runs from 100 to 154.
        quote.endOffset = quote.startOffset + int(quote.text.size());
        quote.height = 80;
        inputs.page.items = {quote};
    } else if (kind == u"list") {
        LayoutListItem list;
        list.items = {QStringLiteral("Rope and tar."), QStringLiteral("The harbour lamp.")};
        list.startOffset = 100;
        // Items follow each other with nothing between them: 13 and 17 characters put the second
        // item at 113 and the end at 130.
        list.endOffset = list.startOffset + int(list.items.join(QString()).size());
        list.height = 80;
        inputs.page.items = {list};
    } else {
        LayoutTableItem table;
        table.rows
            = {{QStringLiteral("Term"), QStringLiteral("Note")},
               {QStringLiteral("under way"), QStringLiteral("the harbour keeps its own hours")}};
        table.repeatedHeaderRows = 1;
        // The header cells take 40 to 44 and 44 to 48, before the page's start. In the second row
        // the cells begin at 100 and 300, so their offsets do not simply run on; the last one has
        // 31 characters and ends at 331, the table's end.
        table.cellStarts = {{40, 44}, {100, 300}};
        table.startOffset = 100;
        table.endOffset = 331;
        table.height = 120;
        inputs.page.items = {table};
    }
    inputs.page.startOffset = 100;
    // Read through the base part that the item kinds share, so one line serves quote, list and
    // table.
    inputs.page.endOffset = layoutItemBase(inputs.page.items.first()).endOffset;
    return inputs;
}

// The chapter range of `word` in the texts a view draws, and the rectangles
// its glyphs take in the view.
std::pair<ChapterRange, QList<QRectF>> wordIn(const V3PageView &view, const QString &word)
{
    // Collects the item's texts and their chapter offsets in the order in which the view lists its
    // own texts, so that index i means the same text in both. It needs a view whose inputs are
    // already set, because the glyph rectangles come from the laid-out blocks.
    const V3PageViewInputs &inputs = view.inputs();
    const LayoutItem &item = inputs.page.items.first();
    QStringList texts;
    QList<int> starts;
    if (const auto *quote = std::get_if<LayoutQuoteItem>(&item)) {
        texts = {quote->text};
        starts = {quote->startOffset};
    } else if (const auto *list = std::get_if<LayoutListItem>(&item)) {
        texts = list->items;
        starts = listItemStartOffsets(list->startOffset, list->items);
    } else if (const auto *table = std::get_if<LayoutTableItem>(&item)) {
        // Row by row, the header row included. The offsets come from cellStarts and are not added
        // up from lengths, since a row continued from an earlier page has cells that start far
        // apart.
        for (int r = 0; r < table->rows.size(); ++r) {
            texts += table->rows.at(r);
            starts += table->cellStarts.at(r);
        }
    }
    const QList<SelectableText> &shown = view.textSelection().texts();
    for (int i = 0; i < texts.size() && i < shown.size(); ++i) {
        // The index counts within this one text; adding the text's start makes it a chapter
        // offset. "harbour" is not in the first list item and stands at 4 in the second, which
        // starts at 113, so its range is 117 to 124. The search is case-sensitive and the first
        // text with the word wins.
        const int at = int(texts.at(i).indexOf(word));
        if (at < 0)
            continue;
        QList<QRectF> rects;
        // Rectangles are relative to their block, one or more per word if it breaks over a line,
        // and become view positions by adding the block's origin.
        for (const QRectF &rect : shown.at(i).block->rangeRects(at, at + int(word.size())))
            rects.append(rect.translated(shown.at(i).origin));
        return {ChapterRange {starts.at(i) + at, starts.at(i) + at + int(word.size())}, rects};
    }
    // No text has the word: the range and the list are both empty, and the caller checks the list
    // before it uses either.
    return {};
}

QByteArray png(int width, int height)
{
    // A plain opaque colour, since the tests that use it care about the dimensions and the file
    // format and not about what the picture shows.
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, "PNG");
    return bytes;
}

QByteArray encoded(const QImage &image, const char *format)
{
    // Keeps the image's own pixel format, so a picture with transparency stays transparent when
    // the format can store it, as PNG can.
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Where `image` has ink (alpha over half): the bounding box, or a null rect.
QRect inkBox(const QImage &image, const QRect &within = QRect())
{
    // Converted first so that each pixel of a scan line is one QRgb value, whatever format came
    // in.
    const QImage argb = image.convertToFormat(QImage::Format_ARGB32);
    // A null rectangle means the whole image. Any other is clipped to it, and one that lies
    // outside leaves an empty area for which the loops do not run.
    const QRect area = within.isNull() ? argb.rect() : within & argb.rect();
    QRect box;
    // Up to and including bottom() and right(), which in a QRect are the last row and column
    // inside it.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        const auto *line = reinterpret_cast<const QRgb *>(argb.constScanLine(y));
        for (int x = area.left(); x <= area.right(); ++x) {
            if (qAlpha(line[x]) > 128)
                box |= QRect(x, y, 1, 1);
        }
    }
    return box;
}

QByteArray svg400x100(const QString &body)
{
    // The view box equals the size, so an SVG unit is one pixel when decoded 400 wide and two when
    // decoded 800 wide. The markup uses single quotes, and the bodies passed in do the same.
    return (QStringLiteral("<svg xmlns='http://www.w3.org/2000/svg' "
                           "xmlns:xlink='http://www.w3.org/1999/xlink' width='400' height='100' "
                           "viewBox='0 0 400 100'>")
            + body + QStringLiteral("</svg>"))
        .toUtf8();
}

} // namespace

// The slots are independent: each builds its own views, viewports or bytes. Page views are mostly
// resized and rendered without being shown; the tests about hiding, about screen painting and
// about the viewer show a real window, because they depend on the events that brings.
class TestPageRendering : public QObject
{
    Q_OBJECT

private slots:
    void blockLayoutTexts()
    {
        // Quote: direct paragraphs joined by "\n", trimmed; other children add nothing.
        auto quote = std::make_shared<BlockQuoteBlock>();
        auto image = std::make_shared<ImageBlock>();
        // The runs of a paragraph are joined before trimming, so the space between "me" and
        // "Ishmael." stays while those at the outer ends go. The image between the paragraphs does
        // not add a line break of its own.
        quote->children
            = {paragraph({run(QStringLiteral("  Call me")), run(QStringLiteral(" Ishmael."))}),
               image, paragraph({run(QStringLiteral("Some years ago  "))})};
        QCOMPARE(layoutBlockText(*quote), QStringLiteral("Call me Ishmael.\nSome years ago"));

        // List: paragraphs of an item joined by " ", blank items left out, no separators.
        auto list = std::make_shared<ListBlock>();
        // Nested as items, then paragraphs, then runs. "one" and "two" are two paragraphs of the
        // same item and get a space; "three" is another item and follows directly.
        list->items = {{{run(QStringLiteral("one"))}, {run(QStringLiteral("two"))}},
                       {{run(QStringLiteral("   "))}},
                       {{run(QStringLiteral("three"))}}};
        QCOMPARE(layoutBlockText(*list), QStringLiteral("one twothree"));

        // Table: trimmed cells, row by row, nothing between.
        auto table = std::make_shared<SimpleTable>();
        // Each cell is trimmed by itself, giving "A", "B", nothing and "cd". A cell without text
        // takes up no offset.
        table->rows
            = {TableRowBlock {{TableCellBlock {{run(QStringLiteral(" A "))}},
                               TableCellBlock {{run(QStringLiteral("B"))}}},
                              true},
               TableRowBlock {{TableCellBlock {{}}, TableCellBlock {{run(QStringLiteral("cd "))}}},
                              false}};
        QCOMPARE(layoutBlockText(*table), QStringLiteral("ABcd"));

        QCOMPARE(layoutBlockText(*image), QString());
        QCOMPARE(layoutBlockText(*DividerBlock::shared()), QString());
        // A paragraph keeps its outer spaces, unlike a quote or a cell. Character offsets count
        // them, so trimming here would shift everything after it.
        auto text = paragraph({run(QStringLiteral(" untrimmed "))});
        QCOMPARE(layoutBlockText(*text), QStringLiteral(" untrimmed "));
    }

    void styleSpansFollowLayoutOffsets()
    {
        auto heading = std::make_shared<HeadingBlock>();
        heading->runs = {run(QStringLiteral("Title"))};
        auto quote = std::make_shared<BlockQuoteBlock>();
        // The leading space is trimmed from the quote, so a style span has to be moved back by it:
        // "x bold" starts at 5 and the bold part at 7, not at 8.
        quote->children
            = {paragraph({run(QStringLiteral(" x ")), run(QStringLiteral("bold"), true)})};
        auto list = std::make_shared<ListBlock>();
        list->items = {{{run(QStringLiteral(" "))}},
                       {{run(QStringLiteral("a")), run(QStringLiteral("B"), true)}}};
        auto table = std::make_shared<SimpleTable>();
        table->rows = {TableRowBlock {{TableCellBlock {{run(QStringLiteral(" c"))}},
                                       TableCellBlock {{run(QStringLiteral("D "), true)}}},
                                      false}};
        const BlockList blocks {heading, quote, list, table};
        const QString layout = chapterLayoutText(blocks);
        // Title takes 0 to 5, the quote 5 to 11, the list 11 to 13 and the table 13 to 15. The
        // blank list item and the trimmed spaces count for nothing.
        QCOMPARE(layout, QStringLiteral("Titlex boldaBcD"));

        const ChapterStyleMap map = ChapterStyleMap::build(blocks);
        // The style map and the layout text are built separately from the same blocks. Their
        // lengths must agree, or styles would slide onto neighbouring characters.
        QCOMPARE(map.layoutTextLength(), int(layout.size()));
        QString bold;
        // The bar after each span keeps two bold spans from passing as one. The expected ones are
        // 7 to 11, 12 to 13 and 14 to 15.
        for (const StyleSpan &span : map.spansIn(0, int(layout.size()))) {
            if (span.style.bold)
                bold += layout.mid(span.start, span.end - span.start) + QLatin1Char('|');
        }
        QCOMPARE(bold, QStringLiteral("bold|B|D|"));
        // Clipping to a window.
        const QList<StyleSpan> inside = map.spansIn(7, 9);
        QCOMPARE(inside.size(), 1);
        QCOMPARE(inside.first().start, 7);
        QCOMPARE(inside.first().end, 9);
    }

    void chunkOffsets()
    {
        // Cells are counted row by row: "ab" at 0, "c" at 2, "defg" at 3 and "h" at 7.
        const QList<QStringList> rows {{QStringLiteral("ab"), QStringLiteral("c")},
                                       {QStringLiteral("defg"), QStringLiteral("h")}};
        QCOMPARE(tableCellStartOffset(rows, 0, 0), 0);
        QCOMPARE(tableCellStartOffset(rows, 0, 1), 2);
        QCOMPARE(tableCellStartOffset(rows, 1, 0), 3);
        QCOMPARE(tableCellStartOffset(rows, 1, 1), 7);
        // Each start is the one before plus the length of that item: 100, then 103, then 105. An
        // empty item still gets a start, so the result has one entry for each item.
        QCOMPARE(
            listItemStartOffsets(100, {QStringLiteral("abc"), QStringLiteral("de"), QString()}),
            (QList<int> {100, 103, 105}));
    }

    void runSplitting()
    {
        // Offsets 100 to 120 are the text. The first range covers it all, the second ends where it
        // starts and the third starts where it ends, so just the first can mark anything.
        const QList<PageAnnotationRange> annotations {
            annotation(1, 100, 120), annotation(2, 90, 100),
            annotation(3, 120, 130, QStringLiteral("underline"))};
        // Cuts the text at 105 and 110, which makes the segments 0 to 5, 5 to 10 and 10 to 20
        // counted from the text's start.
        const QList<LinkRange> links {{105, 110, QStringLiteral("#n1")}};
        RunSplitInput input;
        input.startOffset = 100;
        input.length = 20;
        input.annotations = &annotations;
        input.links = &links;
        const QList<RunSegment> segments = splitAnnotatedRuns(input);
        // Highlights ending at S or starting at E do not touch the text.
        QCOMPARE(segments.size(), 3);
        QCOMPARE(segments.at(0).start, 0);
        QCOMPARE(segments.at(0).end, 5);
        // The value is the position in the list of annotations, so 0 stands for the annotation
        // whose id is 1.
        QCOMPARE(segments.at(0).annotations, QList<int> {0});
        QCOMPARE(segments.at(1).link, 0);
        QCOMPARE(segments.at(1).annotations, QList<int> {0});
        QCOMPARE(segments.at(2).start, 10);
        // -1 stands for a segment with no link; 0 is the first link in the list.
        QCOMPARE(segments.at(2).link, -1);

        // Search and spoken ranges take part in chunks only when they overlap.
        RunSplitInput chunk;
        chunk.startOffset = 50;
        chunk.length = 10;
        // The chunk covers 50 to 60, so a search range of 10 to 20 does not reach it and must
        // neither mark nor split it.
        chunk.search = ChapterRange {10, 20};
        QCOMPARE(splitAnnotatedRuns(chunk).size(), 1);
        QVERIFY(!splitAnnotatedRuns(chunk).first().search);
        // Both ranges stick out of the chunk and are cut to it: speech leaves 50 to 52 and search
        // 55 to 60. The segments are then 0 to 2 spoken, 2 to 5 plain and 5 to 10 found.
        chunk.search = ChapterRange {55, 70};
        chunk.speech = ChapterRange {40, 52};
        const QList<RunSegment> active = splitAnnotatedRuns(chunk);
        QCOMPARE(active.size(), 3);
        QVERIFY(active.at(0).speech && !active.at(0).search);
        QVERIFY(!active.at(1).speech && !active.at(1).search);
        QVERIFY(active.at(2).search);

        RunSplitInput empty;
        // An input left at its defaults still yields one segment and not an empty list.
        QCOMPARE(splitAnnotatedRuns(empty).size(), 1);
    }

    void alignment_data()
    {
        QTest::addColumn<QString>("word");
        QTest::addColumn<int>("alignment");
        // The spaces around the word and, in the justify row, its capitals must not matter. A word
        // without a mapping of its own, such as "end", falls back to left.
        QTest::newRow("center") << QStringLiteral(" Center ") << int(Qt::AlignHCenter);
        QTest::newRow("right") << QStringLiteral("right") << int(Qt::AlignRight);
        QTest::newRow("justify") << QStringLiteral("JUSTIFY") << int(Qt::AlignJustify);
        QTest::newRow("end") << QStringLiteral("end") << int(Qt::AlignLeft);
        QTest::newRow("none") << QString() << int(Qt::AlignLeft);
    }

    void alignment()
    {
        QFETCH(QString, word);
        QFETCH(int, alignment);
        // A null string in the row stands for a book that gives no alignment at all, which is
        // passed on as an empty optional.
        const std::optional<QString> value
            = word.isNull() ? std::nullopt : std::optional<QString>(word);
        QCOMPARE(int(mapTextAlign(value)), alignment);
    }

    void tapsAndPressesFollowThePaintedGlyphs_data()
    {
        QTest::addColumn<QString>("align");
        QTest::addColumn<QString>("text");
        // This text has no spaces, so justifying it has to spread the characters themselves, while
        // the English text can take the extra room at its spaces. Glyph positions move in
        // different ways in the two cases.
        const QString chinese
            = u"石头笑答道：“我师何太痴耶！若云无朝代可考，今我师竟假借汉唐等年纪添缀，"
              u"又有何难？但我想，历来野史，皆蹈一辙，莫如我这不借此套者。"_s;
        const QString english = u"They frequently climb up the masts to see whether they can see "
                                u"a whale, for the first discoverer has a ducat for his pains."_s;
        QTest::newRow("justified Chinese") << u"justify"_s << chinese;
        QTest::newRow("justified English") << u"justify"_s << english;
        QTest::newRow("centred") << u"center"_s << english;
        QTest::newRow("set right") << u"right"_s << chinese;
    }

    void tapsAndPressesFollowThePaintedGlyphs()
    {
        // A highlight over the whole paragraph: every glyph takes a tap and
        // starts a selection, wherever alignment or justification put it,
        // and the blank beside a line's glyphs does neither.
        QFETCH(QString, align);
        QFETCH(QString, text);
        V3PageView view(lookupAppLocalizations(u"en"));
        view.resize(420, 360);
        V3PageViewInputs inputs = pageInputs(text);
        // std::get throws if the item is of another kind; pageInputs() makes a text item, so it
        // holds here.
        std::get<LayoutTextItem>(inputs.page.items[0]).textAlign = align;
        inputs.annotationRanges = {annotation(1, 0, int(text.size()))};
        view.setInputs(inputs);
        const SelectableText &shown = view.textSelection().texts().first();
        // A single line would prove nothing for justified text, whose last line is not stretched.
        QVERIFY(shown.block->lineCount() > 1);
        for (int k = 0; k < text.size(); ++k) {
            // A space has no glyph to tap, and at a line end it may have no room of its own.
            if (text.at(k).isSpace())
                continue;
            const QRectF box = shown.block->rangeRects(k, k + 1).first().translated(shown.origin);
            // Close to the left and the right edge of the box. At 0.9 the nearest gap between
            // characters is the one after the glyph, yet the tap must still count for this one.
            for (const double at : {0.1, 0.9}) {
                const QPointF point(box.left() + box.width() * at, box.center().y());
                QVERIFY2(view.isOverText(point), qPrintable(text.mid(k, 1)));
                const std::optional<TextHit> hit = view.hitAt(point);
                // The index in the list of ranges handed in; there is one, so it must be 0.
                QVERIFY2(hit && hit->annotation == 0, qPrintable(text.mid(k, 1)));
            }
        }
        // The blank the short last line leaves at its side.
        const QRectF last = shown.block->rangeRects(int(text.size()) - 1, int(text.size()))
                                .first()
                                .translated(shown.origin);
        // Text set right leaves its blank at the left end of the line, so the point is 2 inside
        // the block's left edge. In the other cases it is 6 past the last glyph.
        const QPointF blank = align == u"right" ? QPointF(shown.origin.x() + 2, last.center().y())
                                                : QPointF(last.right() + 6, last.center().y());
        QVERIFY(!view.isOverText(blank));
        QVERIFY(!view.hitAt(blank));
    }

    // A point in a table cell is the cell's text's, in every column: on a
    // glyph it is that glyph, beside the glyphs or below a short cell's
    // lines it is a place in that cell, never in the first column's text
    // that happens to stand at the same height.
    void pointsInATableCellGoToItsText()
    {
        V3PageView view(lookupAppLocalizations(u"en"));
        view.resize(560, 420);
        LayoutTableItem table;
        table.rows = {{u"Harbour"_s, u"a sheltered place where ships stay"_s, u"港口"_s},
                      {u"Lantern words carried along the deck at night"_s, u"light"_s,
                       u"夜里照亮甲板的灯"_s}};
        table.startOffset = 0;
        // Cells are joined without separators, so the table ends at the sum of their lengths.
        table.endOffset = int(table.rows.at(0).join(QString()).size()
                              + table.rows.at(1).join(QString()).size());
        table.height = 160;
        V3PageViewInputs inputs;
        inputs.page.items = {table};
        inputs.page.endOffset = table.endOffset;
        view.setInputs(inputs);
        const QList<SelectableText> &texts = view.textSelection().texts();
        // Two rows of three cells, listed row by row: i % 3 is the column and i below 3 is the
        // first row. The cell edges below are worked out from that order.
        QCOMPARE(texts.size(), 6);
        const QRectF item = view.itemRects().first();
        for (int i = 0; i < texts.size(); ++i) {
            const SelectableText &text = texts.at(i);
            const QString label = text.block->text();
            // The cell: from its text's margin to the next cell's, and down
            // to the next row.
            const double left = text.origin.x() - 8;
            // A cell reaches to where the next column's text starts, less the 8 of margin; the
            // last column has no neighbour and ends with the item. The bottom is found in the same
            // way from the row below.
            const double right = i % 3 < 2 ? texts.at(i + 1).origin.x() - 8 : item.right();
            const double bottom = i < 3 ? texts.at(3).origin.y() - 8 : item.bottom();
            for (int k = 0; k < label.size(); ++k) {
                if (label.at(k).isSpace())
                    continue;
                const QRectF box = text.block->rangeRects(k, k + 1).first().translated(text.origin);
                // The middle of a glyph must give both the right cell and exactly that character's
                // offset. A lookup by height alone would return the first column for the others.
                const auto at = view.textSelection().pointAt(box.center());
                QVERIFY2(at && at->text == i && at->offset == k,
                         qPrintable(label + u" at "_s + QString::number(k)));
                QVERIFY(view.isOverText(box.center()));
            }
            // The last character's rectangle gives the height of the cell's last line, so the
            // point beside it is level with text of this cell even when other cells have more
            // lines.
            const QList<QRectF> lines
                = text.block->rangeRects(int(label.size()) - 1, int(label.size()));
            const QPointF beside(right - 3, lines.first().translated(text.origin).center().y());
            const auto besideAt = view.textSelection().pointAt(beside);
            QVERIFY2(besideAt && besideAt->text == i, qPrintable(label));
            // Near the bottom left corner of the cell, under its last line. It must resolve to the
            // end of the cell's text: for a cell of two characters that is offset 2.
            const QPointF below(left + 3, bottom - 2);
            const auto belowAt = view.textSelection().pointAt(below);
            QVERIFY2(belowAt && belowAt->text == i && belowAt->offset == label.size(),
                     qPrintable(label));
        }
    }

    void styledTextKeepsTheEngineHeight_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("indent");
        QTest::newRow("narrow, indented") << 180.0 << 34.0;
        QTest::newRow("wide") << 540.0 << 0.0;
    }

    // Bold, larger and superscript runs are wider than the plain text the
    // engine measured: the drawn text must still fit its line count.
    void styledTextKeepsTheEngineHeight()
    {
        QFETCH(double, width);
        QFETCH(double, indent);
        const QString text = QStringLiteral(
            "It was the best of times, it was the worst of times, it was the age of wisdom, it was "
            "the age of foolishness, it was the epoch of belief, it was the epoch of incredulity.");
        auto p = std::make_shared<TextParagraph>();
        // The four runs take 0 to 20, 20 to 80, 80 to 90 and the rest, and put together they are
        // the measured text again. A gap or an overlap would make the style offsets point at other
        // characters.
        TextRun big = run(text.mid(20, 60), true);
        big.fontScale = 1.4;
        TextRun sup = run(text.mid(80, 10));
        sup.isSuperscript = true;
        p->runs = {run(text.left(20), true), big, sup, run(text.mid(90))};
        const ChapterStyleMap map = ChapterStyleMap::build({p});
        TextPaintContext context;
        context.styles = &map;
        PageTextBlock::Options options;
        options.fontSize = 17;
        options.lineHeight = 1.75;
        options.width = width;
        options.engineWidth = width - 1 + 0; // as the engine: page width - 1
        options.firstLineIndent = indent;
        PageTextBlock block;
        block.build(text, 0, options, context);
        // Measures the plain text with none of the styles, as this is the height the page was
        // divided by. The block may use less of it but not more, or it would run into what follows
        // on the page.
        const TextMeasurement measured
            = QtTextMeasurer::instance().measure(text, options.engineWidth, 17, 1.75);
        QVERIFY(block.lineCount() <= measured.lines.size());
        // The small allowance is for rounding in the sums of line heights.
        QVERIFY(block.height() <= measured.height + 0.01);
    }

    // A small picture's room follows the character before it: all of that
    // character, whether it is written with two code units (an emoji, a
    // character of CJK Extension B, which books draw beside pictures of
    // characters) or as a letter and its accent. The character is drawn
    // as it is without the picture, and the picture stands after it.
    void characterBeforeAPictureIsDrawnWhole_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("at"); // where the picture stands
        // Positions count UTF-16 code units: two letters and an emoji of two units give 4, one
        // character and a two-unit one give 3, and "cafe" with its combining accent gives 5.
        QTest::newRow("emoji") << QStringLiteral("ab\U0001F600") << 4;
        QTest::newRow("emoji, words after") << QStringLiteral("ab\U0001F600 and more") << 4;
        QTest::newRow("Extension B") << QStringLiteral("第\U00020000字") << 3;
        QTest::newRow("letter and accent") << QStringLiteral("cafe\u0301 noir") << 5;
    }

    void characterBeforeAPictureIsDrawnWhole()
    {
        QFETCH(QString, text);
        QFETCH(int, at);
        PageTextBlock::Options options;
        options.fontSize = 17;
        options.lineHeight = 1.75;
        options.width = 400;
        options.engineWidth = 399;
        // The same text without a picture is the reference, for how the character looks and for
        // where it ends.
        PageTextBlock plain;
        plain.build(text, 0, options, TextPaintContext());
        options.inlineObjects = {{at, QSizeF(20, 20)}};
        PageTextBlock withPicture;
        withPicture.build(text, 0, options, TextPaintContext());
        QCOMPARE(withPicture.lineCount(), 1);
        const auto drawn = [](const PageTextBlock &block) {
            // Both blocks are drawn on white at the same origin, so equal pixel positions can be
            // compared directly.
            QImage image(420, int(std::ceil(block.height())), QImage::Format_ARGB32);
            image.fill(Qt::white);
            QPainter painter(&image);
            block.draw(painter, QPointF(0, 0));
            return image;
        };
        // Up to the picture both are drawn alike.
        const double before = plain.rangeRects(0, at).first().right();
        const QImage a = drawn(plain);
        const QImage b = drawn(withPicture);
        int differing = 0;
        for (int y = 0; y < a.height(); ++y) {
            // Stops a pixel or so short of that edge, where smoothing could blend in whatever
            // stands next to the character.
            for (int x = 0; x < int(before) - 1; ++x)
                differing += a.pixel(x, y) != b.pixel(x, y) ? 1 : 0;
        }
        QCOMPARE(differing, 0);
        // The picture stands after the character, and the text after it
        // moves on by the picture's width.
        const QRectF picture = withPicture.inlineObjectRects().first();
        QVERIFY2(std::abs(picture.left() - before) < 1,
                 qPrintable(QStringLiteral("%1 after %2").arg(picture.left()).arg(before)));
        // The first rectangle over the whole text grows by the 20 of the picture. The tolerance of
        // 1 leaves room for fractions of a pixel.
        QVERIFY(std::abs(withPicture.rangeRects(0, int(text.size())).first().width()
                         - plain.rangeRects(0, int(text.size())).first().width() - 20)
                < 1);
    }

    // Stepping through hits moves the active one over the text: where it
    // lies must not change where the lines break or how wide the words are,
    // and on a dark page (light text) the hit stays readable: its letters
    // are drawn dark on the pale field.
    void activeSearchHitKeepsTheTextMetrics_data()
    {
        QTest::addColumn<int>("start");
        QTest::addColumn<int>("end");
        QTest::newRow("a word") << 12 << 17;
        QTest::newRow("a phrase over a line end") << 30 << 95;
        QTest::newRow("most of the paragraph") << 4 << 150;
    }
    void activeSearchHitKeepsTheTextMetrics()
    {
        QFETCH(int, start);
        QFETCH(int, end);
        const QString text = QStringLiteral(
            "It was the best of times, it was the worst of times, it was the age of wisdom, it was "
            "the age of foolishness, it was the epoch of belief, it was the epoch of incredulity.");
        PageTextBlock::Options options;
        options.fontSize = 17;
        options.lineHeight = 1.75;
        options.width = 260;
        options.engineWidth = 259;
        TextPaintContext context;
        // Light text, so that the letters on the hit have to change colour to be drawn dark; with
        // dark text the check of the pixels would show nothing.
        context.textColor = QColor(0xE6, 0xE1, 0xE5); // a dark theme's text
        PageTextBlock plain;
        plain.build(text, 0, options, context);
        // The search range is the one difference between the two builds, so any change in the
        // lines or widths comes from it.
        context.search = ChapterRange {start, end};
        PageTextBlock hit;
        hit.build(text, 0, options, context);
        QCOMPARE(hit.lineCount(), plain.lineCount());
        QCOMPARE(hit.rangeRects(0, int(text.size())), plain.rangeRects(0, int(text.size())));
        // The ends of the lines could agree while words inside them had moved. Measuring from the
        // start to every seventh character also catches a shift in the middle.
        for (int i = 0; i <= text.size(); i += 7)
            QCOMPARE(hit.rangeRects(0, i), plain.rangeRects(0, i));

        QImage image(300, int(std::ceil(hit.height())) + 4, QImage::Format_ARGB32);
        image.fill(QColor(0x1C, 0x1B, 0x1F));
        {
            // The painter goes out of scope before the pixels are read, so it is finished with the
            // image by then.
            QPainter painter(&image);
            hit.draw(painter, QPointF(0, 0));
        }
        // Just the first line of the hit is looked at, as a hit over a line end has further
        // rectangles.
        const QRectF first = hit.rangeRects(start, end).first();
        int dark = 0;
        int pale = 0;
        // Kept a pixel inside the hit's edges, so colours blended at its border are not counted.
        for (int y = int(first.top()) + 1; y < int(first.bottom()) - 1; ++y) {
            for (int x = int(first.left()) + 1; x < int(first.right()) - 1; ++x) {
                const int lightness = QColor(image.pixel(x, y)).lightness();
                dark += lightness < 90 ? 1 : 0;
                pale += lightness > 200 ? 1 : 0;
            }
        }
        QVERIFY2(pale > 0 && dark > 20,
                 qPrintable(QStringLiteral("dark %1, pale %2").arg(dark).arg(pale)));
    }

    void pageRepaintsEachChangeOfItsHighlights()
    {
        // Shaped text and the card are kept between paints; a change of the
        // highlights must still show on the next paint, and removing them
        // must give back the plain page.
        const QString text = QStringLiteral("Call me Ishmael. Some years ago, never mind how long "
                                            "precisely, having little or no money in my purse.");
        V3PageView view(lookupAppLocalizations(u"en"));
        view.resize(420, 320);
        V3PageViewInputs inputs = pageInputs(text);
        view.setInputs(inputs);
        // The first paint fills what the view keeps between paints, so the changes below are
        // tested against a view that already has something to reuse.
        const QImage plain = rendered(view);

        PageAnnotationRange marker = annotation(1, 8, 40);
        marker.colorValue = 0xFFFFEB3B;
        QList<QPair<const char *, QList<PageAnnotationRange>>> steps;
        // The list takes a copy of the marker as it is now. Later changes to the same variable
        // make the next steps and leave this one as it was.
        steps.append({"added", {marker}});
        marker.colorValue = 0xFF2196F3;
        steps.append({"recoloured", {marker}});
        marker.annotationType = QStringLiteral("underline");
        marker.lineStyle = QStringLiteral("solid");
        steps.append({"turned into an underline", {marker}});
        marker.lineStyle = QStringLiteral("dashed");
        steps.append({"dashed", {marker}});
        steps.append({"a second one added", {marker, annotation(2, 60, 80)}});

        QImage previous = plain;
        for (const auto &[name, ranges] : std::as_const(steps)) {
            inputs.annotationRanges = ranges;
            view.setInputs(inputs);
            const QImage now = rendered(view);
            // Compared with the step before and not with the plain page: a view still showing the
            // old colour would also differ from the plain page and go unnoticed.
            if (now == previous)
                QFAIL(qPrintable(
                    QStringLiteral("no change painted when %1").arg(QLatin1String(name))));
            previous = now;
        }
        inputs.annotationRanges.clear();
        view.setInputs(inputs);
        // Pixel for pixel the page from the start, so no trace of a removed highlight may stay
        // behind.
        QCOMPARE(rendered(view), plain);
    }

    void searchHitAndSpokenPassageInEveryKindOfText_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("range");
        QTest::addColumn<QString>("word");
        // Two kinds of range with four places each give eight rows. The table appears twice, for
        // the cell at offset 100 and for the one that starts at 300.
        for (const QString &range : {QStringLiteral("search"), QStringLiteral("speech")}) {
            QTest::addRow("%s in a quote", qPrintable(range))
                << u"quote"_s << range << u"harbour"_s;
            QTest::addRow("%s in a list item", qPrintable(range))
                << u"list"_s << range << u"harbour"_s;
            QTest::addRow("%s in a table cell", qPrintable(range))
                << u"table"_s << range << u"under"_s;
            QTest::addRow("%s in a cell going on from a page before", qPrintable(range))
                << u"table"_s << range << u"harbour"_s;
        }
    }

    void searchHitAndSpokenPassageInEveryKindOfText()
    {
        // Marked where it is, and nowhere else: not in the repeated header
        // above a table's part, whose offsets belong to an earlier page.
        QFETCH(QString, kind);
        QFETCH(QString, range);
        QFETCH(QString, word);
        V3PageView view(lookupAppLocalizations(u"en"));
        view.resize(480, 360);
        V3PageViewInputs inputs = blockInputs(kind);
        view.setInputs(inputs);
        const QImage plain = rendered(view);
        // The glyph rectangles are taken before anything is marked. They remain valid afterwards
        // because marking a range must not move the text.
        const auto [hit, glyphs] = wordIn(view, word);
        QVERIFY(!glyphs.isEmpty());
        if (range == u"search")
            inputs.searchHighlightRange = hit;
        else
            inputs.ttsHighlightRange = hit;
        view.setInputs(inputs);
        const QImage marked = rendered(view);
        int inside = 0;
        for (int y = 0; y < plain.height(); ++y) {
            for (int x = 0; x < plain.width(); ++x) {
                if (plain.pixel(x, y) == marked.pixel(x, y))
                    continue;
                // The centre of the pixel. With the rectangles widened by 1 on each side, smoothed
                // edges of the tint still count as part of the word.
                const QPointF at(x + 0.5, y + 0.5);
                const bool onHit
                    = std::any_of(glyphs.cbegin(), glyphs.cend(), [&at](const QRectF &r) {
                          return r.adjusted(-1, -1, 1, 1).contains(at);
                      });
                // A changed pixel away from the word means that something else was marked too, and
                // the message says where.
                QVERIFY2(onHit, qPrintable(QStringLiteral("changed at %1,%2").arg(x).arg(y)));
                ++inside;
            }
        }
        // The whole word is tinted, not a few pixels of it.
        double area = 0;
        for (const QRectF &rect : glyphs)
            area += rect.width() * rect.height();
        // More than half of the word's area has to change, so a mark of just a few pixels or a
        // thin line under the word would not be enough.
        QVERIFY2(inside > area / 2, qPrintable(QStringLiteral("%1 of %2").arg(inside).arg(area)));

        // The header repeated above the part keeps no hit of its own.
        if (kind == u"table") {
            // These are exactly the offsets of the repeated header cells. The header is drawn on
            // this page, but its text belongs to an earlier one, so even a range that fits it must
            // leave it unmarked.
            inputs.searchHighlightRange = ChapterRange {40, 48};
            inputs.ttsHighlightRange = ChapterRange {40, 48};
            view.setInputs(inputs);
            inputs.searchHighlightRange.reset();
            inputs.ttsHighlightRange.reset();
            V3PageView unmarked(lookupAppLocalizations(u"en"));
            unmarked.resize(480, 360);
            unmarked.setInputs(inputs);
            // Compared with a second view that was never given a range, so marks left over from
            // the steps above would show as well.
            QCOMPARE(rendered(view), rendered(unmarked));
        }
    }

    void cardFollowsSizeSideAndBackground_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("side");
        QTest::addColumn<QColor>("background");
        QTest::newRow("same") << QSize(420, 320) << int(V3PageSide::single) << QColor(Qt::white);
        QTest::newRow("resized") << QSize(380, 360) << int(V3PageSide::single) << QColor(Qt::white);
        QTest::newRow("left side") << QSize(420, 320) << int(V3PageSide::left) << QColor(Qt::white);
        QTest::newRow("dark background")
            << QSize(420, 320) << int(V3PageSide::single) << QColor(30, 30, 34);
    }

    void cardFollowsSizeSideAndBackground()
    {
        // A view painted once and then changed paints as a new view would.
        QFETCH(QSize, size);
        QFETCH(int, side);
        QFETCH(QColor, background);
        const QString text = QStringLiteral("Whenever I find myself growing grim about the mouth.");
        V3PageView view(lookupAppLocalizations(u"en"));
        view.resize(420, 320);
        view.setInputs(pageInputs(text));
        // The image is thrown away; painting is the point, as it makes the view build the card it
        // may keep for the next paint.
        rendered(view);

        V3PageViewInputs changed = pageInputs(text);
        changed.side = V3PageSide(side);
        changed.backgroundColor = background;
        // Size and inputs change without a paint in between, so the next paint has to notice both
        // at once.
        view.resize(size);
        view.setInputs(changed);
        V3PageView fresh(lookupAppLocalizations(u"en"));
        fresh.resize(size);
        fresh.setInputs(changed);
        const QImage image = rendered(view);
        QCOMPARE(image, rendered(fresh));
        // This corner pixel lies outside the card and shows whether the background itself
        // followed, independently of the other view.
        QCOMPARE(image.pixelColor(1, 1), background);
    }

    void cardStretchedFromASmallOneLooksPaintedWhole_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<QRectF>("card");
        QTest::addColumn<int>("side");
        QTest::addColumn<QColor>("background");
        const QColor paper(Qt::white);
        // In most rows the card leaves 20 at the sides and 18 above and below, so a view of 700 ×
        // 900 has a card of 660 × 864.
        QTest::newRow("single page") << QSize(700, 900) << 1.0 << QRectF(20, 18, 660, 864)
                                     << int(V3PageSide::single) << paper;
        QTest::newRow("left page")
            << QSize(700, 900) << 1.0 << QRectF(20, 18, 660, 864) << int(V3PageSide::left) << paper;
        QTest::newRow("right page, dark") << QSize(701, 640) << 1.0 << QRectF(20, 18, 661, 604)
                                          << int(V3PageSide::right) << QColor(30, 30, 34);
        // The card is 619 wide in a view of 900, which leaves 140.5 on each side. Its vertical
        // edges fall in the middle of a pixel and have to be smoothed in the same way by both
        // routines.
        QTest::newRow("narrow page centred on half a pixel")
            << QSize(900, 500) << 1.0 << QRectF(140.5, 18, 619, 464) << int(V3PageSide::single)
            << QColor(250, 244, 230);
        QTest::newRow("double density")
            << QSize(420, 320) << 2.0 << QRectF(20, 18, 380, 284) << int(V3PageSide::left) << paper;
        // At this density 421 × 333 units are 526.25 × 416.25 pixels, rounded to 526 × 416, so
        // units and pixels rarely line up.
        QTest::newRow("fractional density") << QSize(421, 333) << 1.25 << QRectF(20.5, 18, 380, 297)
                                            << int(V3PageSide::right) << paper;
        QTest::newRow("card too small to stretch")
            << QSize(130, 120) << 1.0 << QRectF(20, 18, 90, 84) << int(V3PageSide::single) << paper;
        QTest::newRow("see-through background")
            << QSize(500, 400) << 1.0 << QRectF(20, 18, 460, 364) << int(V3PageSide::single)
            << QColor(255, 255, 255, 128);
    }

    void cardStretchedFromASmallOneLooksPaintedWhole()
    {
        QFETCH(QSize, size);
        QFETCH(double, ratio);
        QFETCH(QRectF, card);
        QFETCH(int, side);
        QFETCH(QColor, background);
        // Allocated in device pixels, while the ratio set next makes the painter work in view
        // units. Both images are made alike, which the pixel comparison needs.
        QImage made((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        made.setDevicePixelRatio(ratio);
        made.fill(Qt::transparent);
        {
            QPainter painter(&made);
            painter.setRenderHint(QPainter::Antialiasing);
            // The card drawn by way of a small one that is stretched. paintCard() below paints the
            // same card in full and serves as the reference.
            V3PageView::drawCard(painter, size, card, V3PageSide(side), background);
        }
        QImage whole((QSizeF(size) * ratio).toSize(), QImage::Format_ARGB32_Premultiplied);
        whole.setDevicePixelRatio(ratio);
        whole.fill(Qt::transparent);
        {
            QPainter painter(&whole);
            painter.setRenderHint(QPainter::Antialiasing);
            V3PageView::paintCard(painter, QRectF(QPointF(0, 0), QSizeF(size)), card,
                                  V3PageSide(side), background);
        }
        int worst = 0;
        QPoint worstAt;
        for (int y = 0; y < whole.height(); ++y) {
            const auto *a = reinterpret_cast<const QRgb *>(made.constScanLine(y));
            const auto *b = reinterpret_cast<const QRgb *>(whole.constScanLine(y));
            for (int x = 0; x < whole.width(); ++x) {
                // The largest difference over red, green, blue and alpha, so an error in one
                // channel cannot be averaged away by the others.
                const int difference = std::max(
                    {std::abs(qRed(a[x]) - qRed(b[x])), std::abs(qGreen(a[x]) - qGreen(b[x])),
                     std::abs(qBlue(a[x]) - qBlue(b[x])), std::abs(qAlpha(a[x]) - qAlpha(b[x]))});
                // Strictly greater, so of several equally bad pixels the first one found is
                // reported.
                if (difference > worst) {
                    worst = difference;
                    worstAt = QPoint(x, y);
                }
            }
        }
        // A difference of 1 in a channel is accepted as rounding; anything more is a visible
        // departure.
        if (worst > 1)
            QFAIL(qPrintable(
                QStringLiteral("off by %1 at %2,%3").arg(worst).arg(worstAt.x()).arg(worstAt.y())));
    }

    void samePageHandedAgainIsKept_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("kept");
        QTest::newRow("nothing") << QString() << true;
        // The page has the same contents as before but was built anew, and it still counts as a
        // different page. Equal text alone does not make the view keep its drawing.
        QTest::newRow("the page rebuilt") << QStringLiteral("rebuilt") << false;
        QTest::newRow("a highlight") << QStringLiteral("highlight") << false;
        QTest::newRow("the search hit") << QStringLiteral("search") << false;
        QTest::newRow("the spoken passage") << QStringLiteral("speech") << false;
        QTest::newRow("the side") << QStringLiteral("side") << false;
        QTest::newRow("the font size") << QStringLiteral("font") << false;
        QTest::newRow("the text colour") << QStringLiteral("colour") << false;
    }

    void samePageHandedAgainIsKept()
    {
        // The screen hands the shown page over again as the window settles;
        // that keeps the drawn page, anything else lays it out anew.
        QFETCH(QString, change);
        QFETCH(bool, kept);
        const QString text
            = QStringLiteral("Call me Ishmael. Some years ago, never mind how long.");
        V3PageView view(lookupAppLocalizations(u"en"));
        view.resize(420, 320);
        const V3PageViewInputs first = pageInputs(text);
        view.setInputs(first);
        const QImage drawn = rendered(view);
        // Precondition for the rows below: the view counts as drawn before the inputs are handed
        // over again.
        QVERIFY(view.isPageDrawn());

        // Starts as a copy of the first inputs, so the row without a change hands over the same
        // page and every other row differs in one respect.
        V3PageViewInputs again = first;
        if (change == u"rebuilt")
            again.page = pageInputs(text).page;
        else if (change == u"highlight")
            again.annotationRanges = {annotation(1, 0, 4)};
        else if (change == u"search")
            again.searchHighlightRange = ChapterRange {5, 12};
        else if (change == u"speech")
            again.ttsHighlightRange = ChapterRange {0, 4};
        else if (change == u"side")
            again.side = V3PageSide::left;
        else if (change == u"font")
            again.fontSize = 19;
        else if (change == u"colour")
            again.textColor = Qt::darkBlue;
        view.setInputs(again);
        // Asked before the next paint. A view that laid the page out anew has not painted it yet
        // and reports false.
        QCOMPARE(view.isPageDrawn(), kept);
        V3PageView fresh(lookupAppLocalizations(u"en"));
        fresh.resize(420, 320);
        fresh.setInputs(again);
        // Kept or laid out anew, the result must look like that of a view that never showed
        // anything else.
        QCOMPARE(rendered(view), rendered(fresh));
        if (change.isEmpty())
            QCOMPARE(rendered(view), drawn);
    }

    void pageSetWhileHiddenFollowsItsNewSize()
    {
        // A hidden view resized gets its resize event only when shown; what
        // it shows is laid out for the size it has then.
        const QString text = QStringLiteral("Call me Ishmael. Some years ago, never mind how long "
                                            "precisely, having little or no money in my purse.");
        QWidget window;
        window.resize(900, 600);
        // Owned by the window, which deletes it as its child.
        auto *view = new V3PageView(lookupAppLocalizations(u"en"), &window);
        view->setGeometry(0, 0, 420, 320);
        window.show();
        // The window must really be on screen, or hiding and showing the child would not bring the
        // events this test is about.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        view->setInputs(pageInputs(text));
        view->hide();
        // The size changes while the view is hidden and the inputs arrive before its resize event
        // does, so the layout cannot count on that event having come first.
        view->setGeometry(0, 0, 260, 500);
        view->setInputs(pageInputs(text));
        view->show();
        V3PageView fresh(lookupAppLocalizations(u"en"));
        fresh.resize(260, 500);
        fresh.setInputs(pageInputs(text));
        QCOMPARE(view->itemRects(), fresh.itemRects());
        view->hide();
        // This time no inputs follow the new size. The layout has to be redone from the resize
        // that is delivered when the view is shown.
        view->setGeometry(0, 0, 420, 320);
        view->show();
        V3PageView wider(lookupAppLocalizations(u"en"));
        wider.resize(420, 320);
        wider.setInputs(pageInputs(text));
        QCOMPARE(view->itemRects(), wider.itemRects());
    }

    void viewportTellsWhenItsPagesAreDrawn_data()
    {
        QTest::addColumn<bool>("spread");
        QTest::newRow("single page") << false;
        QTest::newRow("spread") << true;
    }

    void viewportTellsWhenItsPagesAreDrawn()
    {
        // The rest of a big book waits for the first page to be drawn: new
        // pages count as drawn only once painted (on screen or into a grab),
        // and a hidden viewport, which paints nothing, never holds it back.
        QFETCH(bool, spread);
        V3PagedViewport viewport(lookupAppLocalizations(u"en"));
        // The text depends on the page number, so each jump really brings different pages that
        // have to be painted.
        viewport.setInputsProvider([](int page, V3PageSide side) {
            V3PageViewInputs inputs = pageInputs(QStringLiteral("Page %1 of the book.").arg(page));
            inputs.side = side;
            return inputs;
        });
        viewport.resize(900, 600);
        // Six pages make three spreads, so display index 2 exists in both rows.
        viewport.setPageCount(6);
        viewport.setSpread(spread);
        viewport.refresh();
        // Not shown yet and therefore counted as drawn, although nothing has been painted.
        QVERIFY(viewport.arePagesDrawn());

        viewport.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewport));
        QTRY_VERIFY(viewport.arePagesDrawn());

        viewport.jumpToDisplayIndex(1);
        // Checked straight after the jump, before the event loop has had a chance to paint. The
        // wait in the next line lets it run.
        QVERIFY(!viewport.arePagesDrawn());
        QTRY_VERIFY(viewport.arePagesDrawn());

        viewport.jumpToDisplayIndex(2);
        QVERIFY(!viewport.arePagesDrawn());
        // grab() paints within the call, so the pages count as drawn without going back to the
        // event loop.
        viewport.grab();
        QVERIFY(viewport.arePagesDrawn());

        viewport.hide();
        viewport.jumpToDisplayIndex(0);
        // The jump still changes the pages, but a hidden viewport gets no paint event. Whoever
        // waited for one would wait until it was shown again.
        QVERIFY(viewport.arePagesDrawn());
    }

    void svgDetection_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("src");
        QTest::addColumn<bool>("svg");
        // The name decides by itself, in capitals too, even though the bytes start like a PNG.
        QTest::newRow("upper-case extension, any bytes")
            << QByteArray("\x89PNG") << QStringLiteral("a/B.SVG") << true;
        QTest::newRow("svgz") << QByteArray("\x1f\x8b") << QStringLiteral("x.svgz") << true;
        // Here the bytes decide against the name: an XML prolog, in whatever case, marks the
        // picture as SVG although it is called .png.
        QTest::newRow("xml prolog in a raster name")
            << QByteArray("<?XML version='1.0'?><x/>") << QStringLiteral("p.png") << true;
        QTest::newRow("svg tag") << QByteArray("   <svg xmlns='http://www.w3.org/2000/svg'/>")
                                 << QStringLiteral("img") << true;
        // The search for the tag stops after 160 bytes. With 170 spaces in front it is not found,
        // whereas the few spaces in the row above do no harm.
        QTest::newRow("tag beyond 160 bytes")
            << QByteArray(170, ' ') + "<svg/>" << QStringLiteral("img") << false;
        QTest::newRow("png") << png(2, 2) << QStringLiteral("p.png") << false;
    }

    void svgDetection()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, src);
        QFETCH(bool, svg);
        QCOMPARE(ImageDecoding::looksLikeSvg(bytes, src), svg);
    }

    void decodeWidths_data()
    {
        QTest::addColumn<double>("width");
        QTest::addColumn<double>("ratio");
        QTest::addColumn<int>("expected");
        // Width times ratio, rounded and kept between 256 and 2048: 200 is raised to 256, 3000 is
        // lowered to 2048 and 450.6 becomes 451.
        QTest::newRow("lower bound") << 100.0 << 2.0 << 256;
        QTest::newRow("upper bound") << 1500.0 << 2.0 << 2048;
        QTest::newRow("as shown") << 400.0 << 1.0 << 400;
        QTest::newRow("rounded") << 300.4 << 1.5 << 451;
    }

    void decodeWidths()
    {
        QFETCH(double, width);
        QFETCH(double, ratio);
        QFETCH(int, expected);
        QCOMPARE(ImageDecoding::decodeWidth(width, ratio), expected);
    }

    void decoding()
    {
        const ImageDecoding::Decoded scaled = ImageDecoding::decode(png(1000, 500), false, 300);
        // The height follows the width: 1000 × 500 brought down to a width of 300 gives 150.
        QCOMPARE(scaled.image.size(), QSize(300, 150));
        // Never scaled up; full size for the viewer.
        QCOMPARE(ImageDecoding::decode(png(120, 60), false, 400).image.size(), QSize(120, 60));
        // A width of 0 asks for the picture at its own size.
        QCOMPARE(ImageDecoding::decode(png(1000, 500), false, 0).image.size(), QSize(1000, 500));

        const QByteArray svg = "<svg xmlns='http://www.w3.org/2000/svg' width='100' height='50'>"
                               "<rect width='100' height='50' fill='red'/></svg>";
        const ImageDecoding::Decoded vector = ImageDecoding::decode(svg, true, 400);
        // Unlike a raster picture, a vector one is scaled up, as it loses nothing by it: 100 × 50
        // becomes 400 × 200. The pixel checked next is its centre.
        QCOMPARE(vector.image.size(), QSize(400, 200));
        QCOMPARE(QColor(vector.image.pixel(200, 100)), QColor(Qt::red));

        // A vector picture of extreme proportions stays within bounds.
        const QByteArray tall = "<svg xmlns='http://www.w3.org/2000/svg' width='10' "
                                "height='100000'><rect width='10' height='100000'/></svg>";
        // At a width of 2048 the height would be 2048 × 10000, over 20 million pixels. The picture
        // is made smaller as a whole so that the height stays within the limit.
        const ImageDecoding::Decoded capped = ImageDecoding::decode(tall, true, 2048);
        QVERIFY(!capped.image.isNull());
        QVERIFY(capped.image.height() <= ImageDecoding::kMaxSvgSide);
        // One that draws nothing although it has something to draw (here a
        // picture it cannot carry) fails rather than give a blank page; one
        // with nothing to draw by design is a blank page.
        QVERIFY(ImageDecoding::decode(svg400x100(QStringLiteral("<image width='400' height='100' "
                                                                "href='missing.png'/>")),
                                      true, 400)
                    .image.isNull());
        // A description is not something to draw, so the empty result is intended. It comes back
        // as an image with the blank flag set, which tells it from a failure.
        const ImageDecoding::Decoded blank = ImageDecoding::decode(
            svg400x100(QStringLiteral("<desc>Une page blanche.</desc>")), true, 400);
        QVERIFY2(!blank.image.isNull() && blank.blank, qPrintable(blank.error));

        // A failure shows as a null image together with a message, and callers have to test for
        // the null image.
        const ImageDecoding::Decoded broken = ImageDecoding::decode("not an image", false, 300);
        QVERIFY(broken.image.isNull());
        QVERIFY(!broken.error.isEmpty());
        QVERIFY(ImageDecoding::decode("<svg", true, 300).image.isNull());
    }

    void svgTextIsDrawnAtItsSize_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("width");
        QTest::addColumn<double>("fontPixels");
        QTest::newRow("no font size: 16 units")
            << QStringLiteral("<text x='10' y='70'>HHHH</text>") << 400 << 16.0;
        // The same markup at twice the width: 16 units become 32 pixels, so the default size has
        // to scale with the drawing.
        QTest::newRow("no font size, drawn twice as large")
            << QStringLiteral("<text x='10' y='70'>HHHH</text>") << 800 << 32.0;
        QTest::newRow("font-size 40")
            << QStringLiteral("<text x='10' y='80' font-size='40'>HHHH</text>") << 400 << 40.0;
        // The size is not given on the text itself but comes from the group around it.
        QTest::newRow("font size in a style")
            << QStringLiteral("<g style='font-size:24px'><text x='10' y='80'>HHHH</text></g>")
            << 400 << 24.0;
    }

    // Text is drawn at the size the SVG gives it, 16 units when it gives
    // none: the capital H stands about 0.7 of that high.
    void svgTextIsDrawnAtItsSize()
    {
        QFETCH(QString, text);
        QFETCH(int, width);
        QFETCH(double, fontPixels);
        const ImageDecoding::Decoded decoded = ImageDecoding::decode(svg400x100(text), true, width);
        QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
        QCOMPARE(decoded.image.width(), width);
        // Just capital H is drawn, which has no part below the baseline, so the height of the ink
        // is the height of the capital.
        const QRect ink = inkBox(decoded.image);
        const double capHeight = ink.height() / fontPixels;
        // Dividing by the font size makes one range fit all rows. For 16 pixels it admits a height
        // of 10, 11 or 12, so a default size that was clearly off would fail.
        QVERIFY2(capHeight > 0.62 && capHeight < 0.8,
                 qPrintable(QStringLiteral("capital H %1 px high for a %2 px font")
                                .arg(ink.height())
                                .arg(fontPixels)));
    }

    void placedCharactersAreDrawnAtTheirPlaces_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("tspan, places apart by commas")
            << QStringLiteral("<text y='60'><tspan x='20,120,220,320'>HHHH</tspan></text>");
        QTest::newRow("text, places apart by spaces")
            << QStringLiteral("<text x='20 120 220 320' y='60'>HHHH</text>");
        QTest::newRow("x and y lists, white space around the text")
            << QStringLiteral("<text><tspan x='20, 120, 220, 320' y='60 60 60 60'>\n   HHHH\n  "
                              "</tspan></text>");
        // Three places for four characters: the last one has none of its own and follows the third
        // at the normal distance.
        QTest::newRow("more characters than places run on")
            << QStringLiteral("<text y='60'><tspan x='20 120 220'>HHHH</tspan></text>");
    }

    // Text placed character by character, as print layouts write it, is
    // drawn, each character at its place.
    void placedCharactersAreDrawnAtTheirPlaces()
    {
        QFETCH(QString, text);
        const ImageDecoding::Decoded decoded = ImageDecoding::decode(svg400x100(text), true, 400);
        QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
        const QImage &image = decoded.image;
        // True for the row whose list of places ends at 220; in the others 320 comes last, so the
        // closing quote does not follow 220.
        const bool runsOn = text.contains(QLatin1String("220'"));
        for (const int place : {20, 120, 220}) {
            // Looks from 2 before the place to 19 after it, the full height of the picture. The
            // ink must also begin within 4 of the place, so a letter that merely reaches in from
            // the side does not pass.
            const QRect glyph = inkBox(image, QRect(place - 2, 0, 22, 100));
            QVERIFY2(!glyph.isNull() && glyph.left() <= place + 4,
                     qPrintable(QStringLiteral("no H at %1").arg(place)));
            if (place < 220 || !runsOn)
                QVERIFY2(inkBox(image, QRect(place + 30, 0, 60, 100)).isNull(),
                         qPrintable(QStringLiteral("ink after the H at %1").arg(place)));
        }
        // The fourth H: at its own place, or right after the third.
        const int fourth = runsOn ? 232 : 320;
        QVERIFY2(!inkBox(image, QRect(fourth, 0, 16, 100)).isNull(),
                 qPrintable(QStringLiteral("no fourth H at %1").arg(fourth)));
    }

    // The renderer reads nothing but the bytes it is given: a picture named
    // by a path or a file: address is not read from the disk.
    void svgReadsNoOtherFile()
    {
        QTemporaryDir folder;
        QImage red(40, 40, QImage::Format_RGB32);
        red.fill(Qt::red);
        const QString path = folder.filePath(QStringLiteral("red.png"));
        // The file has to exist: if it did not, the absence of red below would say nothing about
        // whether it was read.
        QVERIFY(red.save(path));
        // The blue square shows that the SVG itself was drawn. The red file is named twice, once
        // as a bare path with xlink:href and once as a file: address with href, so both spellings
        // are covered.
        const QString body = QStringLiteral(
                                 "<rect x='380' y='80' width='20' height='20' fill='blue'/>"
                                 "<image x='0' y='0' width='100' height='100' xlink:href='%1'/>"
                                 "<image x='100' y='0' width='100' height='100' href='%2'/>")
                                 .arg(path, QUrl::fromLocalFile(path).toString());
        const ImageDecoding::Decoded decoded = ImageDecoding::decode(svg400x100(body), true, 400);
        QVERIFY2(!decoded.image.isNull(), qPrintable(decoded.error));
        // No red at all, while the blue in the next line shows that the picture was not simply
        // left empty.
        QCOMPARE(pixelsNear(decoded.image, Qt::red), 0);
        QVERIFY(pixelsNear(decoded.image, Qt::blue) > 0);
    }

    // The pictures an SVG names are asked for as archive paths next to it;
    // addresses and other files are left out and counted.
    void preparedSvgCarriesTheBooksPictures()
    {
        // Records every path asked for, in order, so the test can also see what was not asked for.
        QStringList asked;
        const QByteArray bytes = encoded(QImage(2, 2, QImage::Format_RGB32), "PNG");
        // Stands in for the book's archive: it knows every picture but one and gives the same
        // small PNG for each.
        const auto book
            = [&asked, &bytes](const QString &archivePath) -> std::optional<PicturePage::Picture> {
            asked.append(archivePath);
            if (archivePath == QLatin1String("OPS/Images/missing.png"))
                return std::nullopt;
            return PicturePage::Picture {bytes, QSize(2, 2)};
        };
        const QByteArray svg
            = "<svg xmlns='http://www.w3.org/2000/svg' xmlns:xlink='http://www.w3.org/1999/xlink'>"
              "<clipPath id='c'><rect width='5' height='5'/></clipPath>"
              "<image clip-path='url(#c)' xlink:href='scan.jpg'/>"
              "<image href='../pics/a.png' xlink:href='b.png'/>"
              "<image xlink:href='scan.jpg#frag'/>"
              "<image xlink:href='missing.png'/>"
              "<image xlink:href='file:///etc/hosts'/><image href='https://example.invalid/x.png'/>"
              "<image href='data:image/png;base64,AAAA'/></svg>";
        const std::optional<PicturePage::PreparedSvg> prepared
            = PicturePage::preparedSvg(svg, QStringLiteral("OPS/Images/page.svg"), book);
        QVERIFY(prepared);
        // Paths are resolved against the SVG's folder, so ../pics/a.png becomes OPS/pics/a.png.
        // The name with #frag leads to a picture already fetched and is not asked for again, and
        // neither are file:, https: or data: addresses.
        QCOMPARE(asked, (QStringList {"OPS/Images/scan.jpg", "OPS/pics/a.png",
                                      "OPS/Images/missing.png"}));
        // The picture the book does not have, the file: address and the https: address.
        QCOMPARE(prepared->missingPictures, 3);
        // The scan is carried in two places and a.png in one, and the data: picture makes four.
        // The second address on the image that names a.png is gone, as a leftover would be counted
        // here too.
        QCOMPARE(prepared->bytes.count("href="), 4); // three carried, one inline already
        QCOMPARE(prepared->pictures.size(), 2); // scan.jpg (named twice) and a.png
        QVERIFY(!prepared->bytes.contains("file:"));
        QVERIFY(!prepared->bytes.contains("https:"));
        QVERIFY(!prepared->bytes.contains("b.png"));
        // The page check reads an image's href first, as the chapter parser
        // and the renderer do.
        QCOMPARE(PicturePage::framedPicture("<svg xmlns='http://www.w3.org/2000/svg' "
                                            "xmlns:xlink='http://www.w3.org/1999/xlink'><image "
                                            "href='a.png' xlink:href='b.png'/></svg>",
                                            QStringLiteral("OPS/p.svg")),
                 std::optional<QString>(QStringLiteral("OPS/a.png")));
        // Nothing to change: the same bytes.
        const QByteArray plain = "<svg xmlns='http://www.w3.org/2000/svg' font-size='12'>"
                                 "<text x='1' y='50'>Hi</text></svg>";
        // The bytes are compared and not the meaning: an SVG without pictures and with a font size
        // must not be written out anew.
        QCOMPARE(PicturePage::preparedSvg(plain, QStringLiteral("p.svg"), book)->bytes, plain);
        QVERIFY(!PicturePage::preparedSvg("<svg", QStringLiteral("p.svg"), book));
    }

    void viewerShowsTransparencyOnThePageColour_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("isSvg");
        QTest::newRow("SVG with dark text")
            << QByteArray("<svg xmlns='http://www.w3.org/2000/svg' width='300' height='400'>"
                          "<text x='10' y='40' fill='#202020'>Dark text</text></svg>")
            << true;
        QImage png(300, 400, QImage::Format_ARGB32);
        // Cleared first, since the painter covers just a small rectangle and the rest has to be
        // truly transparent.
        png.fill(Qt::transparent);
        QPainter painter(&png);
        painter.fillRect(QRect(10, 10, 60, 30), QColor(0x20, 0x20, 0x20));
        // Ended explicitly, because the picture is encoded in the next statement while the painter
        // is still in scope.
        painter.end();
        QTest::newRow("PNG with transparency") << encoded(png, "PNG") << false;
    }

    // The viewer lays a picture with transparency on the page colour, so
    // dark text on it stays readable; the rest of the screen stays black.
    void viewerShowsTransparencyOnThePageColour()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, isSvg);
        // Set before the page colour is read and before the viewer is made, so both go by the same
        // theme.
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::warmScholarly));
        const QColor page = ActiveTheme::scheme().surface;
        // The page colour has to be light to tell it from the black around the picture and from
        // the dark text on it.
        QVERIFY(page.lightness() > 160);
        FullScreenImageViewer viewer(lookupAppLocalizations(u"en"), bytes, isSvg);
        viewer.resize(600, 800);
        viewer.show();
        QVERIFY(QTest::qWaitForWindowExposed(&viewer));
        // The window can be on screen before the picture is ready, so the grab has to wait for it.
        QTRY_VERIFY(viewer.hasImage());
        const QImage shot = viewer.grab().toImage().convertToFormat(QImage::Format_RGB32);
        // The middle of the picture is transparent.
        const QColor middle = shot.pixelColor(shot.width() / 2, 56 + (shot.height() - 56) / 2);
        // The point is the middle of the area below the top 56 units. The text and the dark
        // rectangle stand near the picture's top left corner, so nothing but the laid-in colour
        // shows there. A difference of 2 per channel is tolerated.
        QVERIFY2(std::abs(middle.red() - page.red()) <= 2
                     && std::abs(middle.green() - page.green()) <= 2
                     && std::abs(middle.blue() - page.blue()) <= 2,
                 qPrintable(middle.name() + QStringLiteral(" instead of ") + page.name()));
        // The dark content must be there as well: an empty area in the page colour would pass the
        // check above.
        QVERIFY(pixelsNear(shot, QColor(0x20, 0x20, 0x20), 40) > 50);
        // A spot near the bottom left corner, beside the picture, where the screen itself shows.
        QCOMPARE(shot.pixelColor(2, shot.height() - 3), QColor(Qt::black));
    }

    void hostileHeaderIsRefused()
    {
        // A PNG header claiming 60000 × 60000 pixels: the reader's allocation
        // limit refuses it instead of reserving gigabytes.
        QByteArray bytes = png(4, 4);
        // PNG stores its numbers with the highest byte first: 60000 is written as 00 00 EA 60.
        const auto putBigEndian = [&bytes](int at, quint32 value) {
            for (int i = 0; i < 4; ++i)
                bytes[at + i] = char((value >> (24 - 8 * i)) & 0xff);
        };
        // In a PNG the header chunk's width stands at byte 16 and its height at byte 20, after the
        // signature, the chunk's length and its type.
        putBigEndian(16, 60000);
        putBigEndian(20, 60000);
        // A valid chunk checksum, so only the size can stop the decoder.
        quint32 crc = 0xffffffffu;
        // The checksum covers the chunk's type and data, bytes 12 to 28, and not its length. It is
        // stored right after them, at 29.
        for (int i = 12; i < 29; ++i) {
            crc ^= quint8(bytes.at(i));
            // One step per bit, as CRC-32 prescribes: the mask is all ones when the lowest bit is
            // set and zero otherwise, so the polynomial is applied just when it should be.
            for (int k = 0; k < 8; ++k)
                crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
        }
        putBigEndian(29, crc ^ 0xffffffffu);
        QBuffer probe(&bytes);
        QImageReader reader(&probe);
        // Confirms that the altered header is read as valid and reports the huge size. Otherwise
        // the refusal below could come from a damaged file and not from the limit.
        QCOMPARE(reader.size(), QSize(60000, 60000));
        // Full size is asked for, so the picture would have to be held whole: 3.6 billion pixels,
        // over 14 gigabytes at four bytes each.
        const ImageDecoding::Decoded result = ImageDecoding::decode(bytes, false, 0);
        QVERIFY(result.image.isNull());
    }
};

// Widgets need a QApplication, which this main function creates before the first slot runs.
QTEST_MAIN(TestPageRendering)
#include "tst_page_rendering.moc"
