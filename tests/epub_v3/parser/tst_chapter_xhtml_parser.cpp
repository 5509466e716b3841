/*
 * Feeds small XHTML chapters, given in full or written into a temporary EPUB, through the chapter
 * parser and compares what comes out with hand-written expectations. Block structure is compared
 * as text: parseBody makes the chapter, describe turns its blocks into one line, and a data row
 * holds the line expected. Picture sizes go the same way through describeSize, with a StyledBook
 * where sheets are linked or costs are measured. The layout text is checked beside the blocks
 * because link ranges and picture offsets count into it. The cost cases read the memory or time of
 * the whole process, so they run only when named on the command line.
 */
#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/chapter_inline_reader.h"
#include "epub_v3/parser/chapter_resources.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "epub_v3/parser/picture_style_sheet.h"
#include "support/epub_fixture.h"
#include "support/styled_book.h"

#include <QBuffer>
#include <QImage>
#include <QtTest/QtTest>

#include <numeric>
#include <thread>
#include <vector>

namespace {

// Wraps the markup in a full XHTML document and parses it without book resources, so linked sheets
// and picture files play no part here. No malformed mode is passed, so markup that is not
// well-formed throws instead of being repaired; rows using this helper must be valid XML. The href
// given here is the one blocks() expects back.
NormalizedChapter parseBody(const QString &body, const QString &head = QString())
{
    return ChapterXhtmlParser::parse(QStringLiteral("c1.xhtml"),
                                     EpubFixture::xhtml(body, head).toUtf8());
}

// The bar makes the borders between runs visible, so a row checks where a style changes as well as
// the text: "Hello |world" shows that the space belongs to the first run. Text that came out as
// one run has no bar.
QString describeRuns(const RunList &runs)
{
    QStringList parts;
    for (const TextRun &run : runs)
        parts << run.text;
    return parts.join(QLatin1Char('|'));
}

// The pictures among a block's text: {offset:src;...}.
QString describePictures(const QList<PictureAt> &pictures)
{
    // Without pictures nothing is added, not even empty braces, so rows about plain text need not
    // mention pictures at all.
    if (pictures.isEmpty())
        return QString();
    QStringList parts;
    for (const PictureAt &picture : pictures)
        parts << QStringLiteral("%1:%2").arg(picture.offset).arg(picture.image->src);
    return QStringLiteral("{%1}").arg(parts.join(QLatin1Char(';')));
}

// A compact picture of a block list: P[...] paragraph, H[...] heading,
// I[src;alt] image, L+/L-[item;item] ordered/unordered list (paragraphs of an
// item joined by "/"), Q{...} quote, T or Th (header) [cells|..;row], D divider.
QString describe(const BlockList &blocks)
{
    // Calls itself for the children of a quote, so quotes nest in the output as they do in the
    // blocks. Blocks are parted by a single space and each starts with its own letter. Anchors,
    // alignment, indents and run styles are left out, so they have cases of their own that read
    // the fields directly.
    QStringList out;
    for (const ContentBlockPtr &block : blocks) {
        switch (block->kind()) {
        case BlockKind::TextParagraph:
            out << QStringLiteral("P[%1]%2").arg(
                describeRuns(blockAs<TextParagraph>(block)->runs),
                describePictures(blockAs<TextParagraph>(block)->pictures));
            break;
        case BlockKind::Heading:
            out << QStringLiteral("H[%1]%2").arg(
                describeRuns(blockAs<HeadingBlock>(block)->runs),
                describePictures(blockAs<HeadingBlock>(block)->pictures));
            break;
        case BlockKind::Image: {
            const auto *image = blockAs<ImageBlock>(block);
            out << QStringLiteral("I[%1;%2]").arg(image->src, image->alt);
            break;
        }
        case BlockKind::List: {
            // A list's pictures are not held per item in this output: they come from blockPictures
            // for the whole list, with offsets into the text of all items run together. In L-[One
            // a;Two;Three]{4:l1.png;5:l2.png} offset 5 is the end of "One a", which is five
            // characters long.
            const auto *list = blockAs<ListBlock>(block);
            QStringList items;
            for (const ListItem &item : list->items) {
                QStringList paragraphs;
                for (const RunList &paragraph : item)
                    paragraphs << describeRuns(paragraph);
                items << paragraphs.join(QLatin1Char('/'));
            }
            out << QStringLiteral("L%1[%2]%3")
                       .arg(list->ordered ? QLatin1Char('+') : QLatin1Char('-'))
                       .arg(items.join(QLatin1Char(';')), describePictures(blockPictures(*block)));
            break;
        }
        case BlockKind::BlockQuote:
            // Pictures of a quote show twice on purpose: once with the child that holds them,
            // counted in that child's text, and once after the closing brace, counted in the text
            // of the whole quote. The two offsets differ as soon as a paragraph stands before the
            // picture's own.
            out << QStringLiteral("Q{%1}%2").arg(
                describe(blockAs<BlockQuoteBlock>(block)->children),
                describePictures(blockPictures(*block)));
            break;
        case BlockKind::Table: {
            const auto *table = blockAs<SimpleTable>(block);
            QStringList rows;
            for (const TableRowBlock &row : table->rows) {
                QStringList cells;
                // Cells use runsText, which joins the runs without a mark, because the bar already
                // parts the cells of a row here. A style change inside a cell therefore does not
                // show in a table's description.
                for (const TableCellBlock &cell : row.cells)
                    cells << runsText(cell.runs) + describePictures(cell.pictures);
                rows << cells.join(QLatin1Char('|'));
            }
            out << QStringLiteral("T%1[%2]").arg(table->hasHeader ? QStringLiteral("h") : QString(),
                                                 rows.join(QLatin1Char(';')));
            break;
        }
        case BlockKind::Divider:
            out << QStringLiteral("D");
            break;
        }
    }
    return out.join(QLatin1Char(' '));
}

const TextRun &onlyRun(const NormalizedChapter &chapter)
{
    // Stands in when the chapter is not exactly one paragraph of one run. It is static because the
    // function returns a reference, which must not point at a local. Its text is empty, so a
    // caller comparing the text with "x" fails cleanly instead of reading a run that is not there.
    static const TextRun empty;
    if (chapter.blocks.size() != 1)
        return empty;
    const auto *paragraph = blockAs<TextParagraph>(chapter.blocks.first());
    if (!paragraph || paragraph->runs.size() != 1)
        return empty;
    // The reference points into the chapter passed in, so the caller must keep that chapter alive
    // and unchanged while using the run.
    return paragraph->runs.first();
}

// Makes the bytes of a real picture file in memory, so that the parser has a true PNG or JPEG
// header to read a size from. The format is the name QImage::save takes, such as "PNG" or "JPG".
QByteArray encodedPicture(const QSize &size, const char *format)
{
    QImage image(size, QImage::Format_RGB32);
    // A new QImage holds uninitialised pixels; filling it gives the encoder defined data. The
    // colour plays no part in the checks.
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    image.save(&buffer, format);
    return bytes;
}

// Reads one figure of this process from the Linux status file, in KiB. The field is passed with
// its colon, so "VmRSS:" cuts a line such as "VmRSS:   12345 kB" down to "12345 kB" and the first
// word, 12345, is returned. Gives -1 where the file cannot be opened or lacks the field, which the
// callers catch by requiring a baseline above zero.
qint64 statusKiB(const char *field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(qsizetype(qstrlen(field))).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

// The peak resident size starts again from the current one.
bool resetPeak()
{
    // Writing 5 to this Linux file sets VmHWM back to the present resident size. Without it the
    // peak would still include the building of the test book, which can take more memory than the
    // parse being measured.
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

} // namespace

// Qt Test runs each private slot as a case. A slot whose name ends in _data only fills the table
// for the slot of the same name without the ending, which then runs once for each row; the column
// names there must match the QFETCH names. The cases share no fields, so each one builds its own
// chapter or book.
class TestChapterXhtmlParser : public QObject
{
    Q_OBJECT

private slots:
    // Rows for blocks(), each a body and the line describe() should give for it.
    void blocks_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");

        QTest::newRow("paragraph and headings")
            << QStringLiteral("<h1>One</h1><h3>Three</h3><p>Text</p>")
            << QStringLiteral("H[One] H[Three] P[Text]");
        // Text standing right in the body becomes a paragraph of its own. White space is collapsed
        // and the edges trimmed, so "  loose\n text  " reads "loose text".
        QTest::newRow("bare text node")
            << QStringLiteral("  loose\n text  <p>p</p>") << QStringLiteral("P[loose text] P[p]");
        // The src is trimmed and the alt collapsed, so " A \n b " becomes "A b". The line breaks
        // around the picture in the figure and the paragraph holding only a comment give no blocks
        // of their own.
        QTest::newRow("image in body, div, figure, section")
            << QStringLiteral(
                   "<img src=\" a.png \" alt=\" A \n b \"/><div><img src=\"b.png\"/></div>"
                   "<figure>\n <img src=\"c.png\"/>\n</figure><section><p><!-- x --></p><img "
                   "src=\"d.png\"/></section>")
            << QStringLiteral("I[a.png;A b] I[b.png;] I[c.png;] I[d.png;]");
        QTest::newRow("svg image")
            << QStringLiteral("<svg xmlns:xlink=\"http://www.w3.org/1999/xlink\">"
                              "<image xlink:href=\"../Images/s.jpg\"/></svg>")
            << QStringLiteral("I[../Images/s.jpg;]");
        // The href is used only where there is no src attribute. A src of blanks counts as present
        // but names nothing, so the second picture is dropped in spite of its href, and only h.png
        // comes out.
        QTest::newRow("image reference rules")
            << QStringLiteral("<img/><img src=\"  \" href=\"x.png\"/><img href=\"h.png\"/><p>t</p>")
            << QStringLiteral("I[h.png;] P[t]");
        // A container with a picture and text keeps both.
        QTest::newRow("div with image and paragraphs")
            << QStringLiteral("<div>\n<img src=\"a.png\"/>\n<p>First</p>\n<p>Second</p>\n</div>")
            << QStringLiteral("I[a.png;] P[First] P[Second]");
        // The caption is not tied to the picture: it follows as an ordinary paragraph.
        QTest::newRow("figure with caption") << QStringLiteral(
            "<figure><img src=\"a.png\"/><figcaption>Caption</figcaption></figure>")
                                             << QStringLiteral("I[a.png;] P[Caption]");
        QTest::newRow("nested container with image and text")
            << QStringLiteral(
                   "<section><div><img src=\"a.png\"/><p>Cap</p></div><p>After</p></section>")
            << QStringLiteral("I[a.png;] P[Cap] P[After]");
        QTest::newRow("svg picture with a caption") << QStringLiteral(
            "<div><svg xmlns:xlink=\"http://www.w3.org/1999/xlink\"><image xlink:href=\"s.jpg\"/>"
            "</svg><p>Caption</p></div>") << QStringLiteral("I[s.jpg;] P[Caption]");
        // The lines of a drawing's text, a tspan placed on each: each its own
        // line (one placed only sideways stands after a space); the text of
        // one tspan that is not placed runs on.
        QTest::newRow("svg text lines placed by tspans")
            << QStringLiteral(
                   "<div><svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 600 800\">"
                   "<text font-size=\"30\"><tspan x=\"40\" y=\"100\">Jean-Bernard Pouy</tspan>"
                   "<tspan x=\"40\" y=\"140\">Joe G. Pinelli</tspan>"
                   "<tspan x=\"40\" dy=\"200\">SOUS LE <tspan>VENT"
                   "</tspan></tspan><tspan x=\"300\">Roman</tspan></text></svg></div>")
            << QStringLiteral("P[Jean-Bernard Pouy\nJoe G. Pinelli\nSOUS LE VENT Roman]");
        // A piece placed on the line the text stands on runs on along it
        // (after a space when placed apart, at once when its characters are
        // placed one by one); only a piece moved to another line starts one.
        QTest::newRow("svg text pieces on one line")
            << QStringLiteral(
                   "<div><svg xmlns=\"http://www.w3.org/2000/svg\"><text><tspan y=\"0\">Caz "
                   "roman</tspan><tspan x=\"48.754,53.1,57.9\" y=\"0\">, éditions 6 pieds sous "
                   "terre, 2001.</tspan></text></svg></div><div><svg xmlns=\"http://www.w3.org/2000/svg\">"
                   "<text x=\"10\" y=\"50\">A<tspan x=\"80\" "
                   "y=\"50\">B</tspan><tspan dy=\"0\">C</tspan><tspan y=\"90\">D</tspan>"
                   "</text></svg></div>")
            << QStringLiteral("P[Caz roman, éditions 6 pieds sous terre, 2001.] P[A BC\nD]");
        // Containers are cut into their children at every depth.
        QTest::newRow("nested containers keep their blocks")
            << QStringLiteral("<section><div>\n  <p>a</p>\n  <p>b</p>\n</div></section>")
            << QStringLiteral("P[a] P[b]");
        // Headings are found at whatever depth they stand, and the section elements around them
        // leave no trace in the output. The paragraph inside the hgroup stays a paragraph and does
        // not join the heading.
        QTest::newRow("headings deep inside containers")
            << QStringLiteral("<section><header>\n<h1><span>Chapter 1.</span></h1></header>"
                              "<article><hgroup><h2>Title</h2><p>Sub</p></hgroup>"
                              "<aside><div><p>Note</p></div></aside><main><div><div><h3>Deep</h3>"
                              "<p>Text</p></div></div></main><footer><p>End</p></footer>"
                              "</article></section>")
            << QStringLiteral("H[Chapter 1.] H[Title] P[Sub] P[Note] H[Deep] P[Text] P[End]");
        // The innermost div, which holds only inline content, is what becomes a paragraph. The two
        // verse lines therefore stay two blocks although no p element marks them.
        QTest::newRow("verse lines in nested divs")
            << QStringLiteral("<div class=\"poem\"><div class=\"stanza\"><div>One <em>line</em>,"
                              "</div>\n<div>another</div></div></div>")
            << QStringLiteral("P[One |line|,] P[another]");
        // Loose inline content is gathered until a block element comes, then starts again after
        // it. "Before" and the emphasised word make one paragraph of two runs, and the text after
        // the inner paragraph makes another, with its line break kept.
        QTest::newRow("text between blocks of a container")
            << QStringLiteral("<section><div>Before <em>it</em><p>para</p>after<br/>"
                              "more</div></section>")
            << QStringLiteral("P[Before |it] P[para] P[after\nmore]");
        // The spans carry no style, so their text and the space between them join into a single
        // run, "a b", while the emphasised word stays a run of its own.
        QTest::newRow("container of inline content is one paragraph")
            << QStringLiteral("<div>Hello <em>world</em>!</div><section><div><span>a</span> "
                              "<span>b</span></div></section>")
            << QStringLiteral("P[Hello |world|!] P[a b]");
        // A hidden container inside another one is left out with its whole content. The row
        // "hidden elements" has a hidden div standing right in the body, whose paragraph is
        // expected to be kept.
        QTest::newRow("hidden nested container")
            << QStringLiteral("<section><div style=\"display:none\"><p>gone</p></div>"
                              "<p>kept</p></section>")
            << QStringLiteral("P[kept]");
        // The same kinds of block come out differently inside a quote: the list outside stays a
        // list, while in the quote the heading and each list item become paragraphs, even with a
        // div in between.
        QTest::newRow("list and quote inside nested containers")
            << QStringLiteral("<section><div><ol><li>one</li></ol><blockquote><div><h4>T</h4>"
                              "<p>q</p><ul><li>i1</li><li>i2</li></ul></div></blockquote>"
                              "</div></section>")
            << QStringLiteral("L+[one] Q{P[T] P[q] P[i1] P[i2]}");
        QTest::newRow("list and heading right inside a quote")
            << QStringLiteral("<blockquote><h4>T</h4><p>q</p><ol><li>i1</li><li>i2</li></ol>"
                              "</blockquote>")
            << QStringLiteral("Q{P[T] P[q] P[i1] P[i2]}");
        // In a quote a table row is flattened to one paragraph with its cells parted by a space,
        // so "a" and "b" read "a b".
        QTest::newRow("table inside a container in a quote")
            << QStringLiteral("<blockquote><div><table><tr><td>a</td><td>b</td></tr></table>"
                              "</div></blockquote>")
            << QStringLiteral("Q{P[a b]}");
        // The item of white space alone is dropped, so the numbered list has two items. The nav
        // element is treated as a container, and its list comes out as a block.
        QTest::newRow("lists") << QStringLiteral(
            "<ol><li>one</li><li> </li><li>two</li></ol><ul><li>x</li></ul>"
            "<nav><ol><li>in nav</li></ol></nav>")
                               << QStringLiteral("L+[one;two] L-[x] L-[in nav]");
        // A nested list makes no list of its own. Its items' text runs on in the outer item with
        // nothing put between, hence "Outerinnermore".
        QTest::newRow("nested list joins the item")
            << QStringLiteral("<ul><li>Outer<ul><li>inner</li><li>more</li></ul></li></ul>")
            << QStringLiteral("L-[Outerinnermore]");
        // With no text in its items a list has nothing to show as a list, so its pictures become
        // image blocks instead.
        QTest::newRow("list item of images only")
            << QStringLiteral("<ul><li><img src=\"a.png\"/></li></ul><p>t</p>")
            << QStringLiteral("I[a.png;] P[t]");
        // White space between the blocks of a quote gives nothing, and a divider stays a divider
        // there, unlike headings, lists and tables.
        QTest::newRow("quote") << QStringLiteral(
            "<blockquote>\n<p>q1</p>\n<hr/><p>q2</p></blockquote>")
                               << QStringLiteral("Q{P[q1] D P[q2]}");
        QTest::newRow("divider") << QStringLiteral("<p>a</p><hr/><p>b</p>")
                                 << QStringLiteral("P[a] D P[b]");
        // Empty cells are kept, since dropping them would move the cells after them to another
        // column. The second row has one empty cell, which shows as nothing after the semicolon.
        QTest::newRow("table without header")
            << QStringLiteral("<table><tr><td> a </td><td>b</td></tr><tr><td/></tr></table>")
            << QStringLiteral("T[a|b;]");
        // A row without cells is dropped, where a row with an empty cell is kept. The header row
        // stays the first of the rows, and the "h" after T says that it is one.
        QTest::newRow("table with header row") << QStringLiteral(
            "<table><thead><tr><th>h1</th><td>h2</td></tr></thead><tbody><tr><td>1</td>"
            "<td>2</td></tr><tr></tr></tbody></table>")
                                               << QStringLiteral("Th[h1|h2;1|2]");
        // A caption stands before its table as a paragraph, so its text comes first in the layout
        // text too.
        QTest::newRow("table caption")
            << QStringLiteral("<section><div><table><caption>Cap</caption><tr><td>x</td></tr>"
                              "</table></div></section>")
            << QStringLiteral("P[Cap] T[x]");
        // A cell outside a row is not picked up, and a table left with no rows gives no block.
        QTest::newRow("table without rows")
            << QStringLiteral("<table><td>lost</td></table><p>p</p>") << QStringLiteral("P[p]");
        // The inner table's text is read twice: as part of the outer cell, which gives "xin", and
        // as a row of its own, "in". The layout text contains both, so a change here would move
        // the offsets behind such a table.
        QTest::newRow("nested table") << QStringLiteral(
            "<table><tr><td>x<table><tr><td>in</td></tr></table></td></tr></table>")
                                      << QStringLiteral("T[xin;in]");
        // The property name and the value of display are compared without regard to case. A hidden
        // span vanishes from the middle of its paragraph, and "a" and "b" join without a space
        // because none stood between them.
        QTest::newRow("hidden elements") << QStringLiteral(
            "<div style=\"display: none\"><p>kept</p></div><p style=\"DISPLAY:None\">gone</p>"
            "<h2 style=\"display:none\">gone</h2><ul style=\"display:none\"><li>x</li></ul>"
            "<p>a<span style=\"display:none\">hidden</span>b</p>")
                                         << QStringLiteral("P[kept] P[ab]");
        QTest::newRow("ignored elements")
            << QStringLiteral("<style>p{}</style><script>x()</script><p>t</p>")
            << QStringLiteral("P[t]");
        // local names: prefixes dropped; dispatch ignores case, inner lookups do not
        QTest::newRow("prefixed and upper-case names") << QStringLiteral(
            "<x:h2 xmlns:x=\"http://www.w3.org/1999/xhtml\">X</x:h2><IMG src=\"u.png\"/>"
            "<UL><li>kept</li><LI>dropped</LI></UL><x:table xmlns:x=\"urn:x\"><x:tr><x:td>c</x:td>"
            "</x:tr></x:table>") << QStringLiteral("H[X] I[u.png;] L-[kept] T[c]");
        // Each term and each definition is a block of its own, at any depth.
        QTest::newRow("definition list")
            << QStringLiteral("<dl>\n<dt>Term</dt>\n<dd>Its <em>meaning</em>.</dd>\n"
                              "<dt>Other</dt><dt>Alias</dt><dd><p>One.</p><p>Two.</p></dd></dl>"
                              "<section><div><dl><dt>Deep</dt><dd>inside</dd></dl></div></section>")
            << QStringLiteral("P[Term] P[Its |meaning|.] P[Other] P[Alias] P[One.] P[Two.] "
                              "P[Deep] P[inside]");
        // White space is collapsed in a pre element as well, so its two spaces become one.
        QTest::newRow("other elements read as paragraphs")
            << QStringLiteral("<pre>code  here</pre><span>s</span>")
            << QStringLiteral("P[code here] P[s]");
    }

    // Every picture a chapter holds comes out at its place: alone as an image
    // block, among text as a picture of that paragraph or heading, which
    // keeps exactly the text it has without it.
    void pictures_data()
    {
        // Rows for pictures(). The third column is the text that offsets are counted in; a picture
        // adds no character to it, so the column reads as if the pictures were not there.
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");
        QTest::addColumn<QString>("layoutText");

        // A paragraph with nothing but a picture and blanks turns into an image block and leaves
        // no empty paragraph behind. The layout text runs straight from "Before" to "After", as
        // blocks are joined with nothing between.
        QTest::newRow("paragraph holding a picture alone")
            << QStringLiteral("<p>Before</p><p class=\"img\"> <img src=\"a.png\" alt=\"A\"/> </p>"
                              "<p>After</p>")
            << QStringLiteral("P[Before] I[a.png;A] P[After]") << QStringLiteral("BeforeAfter");
        // The offset is the number of characters before the picture in the finished text: "One "
        // is four. Of the two spaces around the picture only the first is kept, as it would be if
        // the picture were not there.
        QTest::newRow("picture inside a paragraph's text")
            << QStringLiteral("<p>One <img src=\"a.png\"/> two <em>three</em></p>")
            << QStringLiteral("P[One two |three]{4:a.png}") << QStringLiteral("One two three");
        // Offsets are settled after trimming. The space behind the first picture goes, so the text
        // is "xy" and the pictures stand at 0 before x, at 1 between the letters and at 2, the
        // end.
        QTest::newRow("picture glued to a word, and at both ends")
            << QStringLiteral("<p><img src=\"s.png\"/> x<img src=\"m.png\"/>y "
                              "<span><img src=\"e.png\"/></span> </p>")
            << QStringLiteral("P[xy]{0:s.png;1:m.png;2:e.png}") << QStringLiteral("xy");
        QTest::newRow("figure with a caption")
            << QStringLiteral("<figure><p><img src=\"f.png\"/></p><figcaption>Cap</figcaption>"
                              "</figure>")
            << QStringLiteral("I[f.png;] P[Cap]") << QStringLiteral("Cap");
        // A div with the class "fig" behaves as a figure element does; the block order comes from
        // the order of the markup.
        QTest::newRow("figure div with paragraph and caption div")
            << QStringLiteral("<div class=\"fig\"><p><img src=\"g.png\" alt=\"G\"/></p>"
                              "<div class=\"caption\">Figure 1</div></div><p>Text</p>")
            << QStringLiteral("I[g.png;G] P[Figure 1] P[Text]") << QStringLiteral("Figure 1Text");
        // Each picture becomes a block of its own, whether it has a paragraph to itself or shares
        // a div with another. No text is left, so the layout text is empty.
        QTest::newRow("several pictures in one container")
            << QStringLiteral("<div><p><img src=\"1.jpg\"/></p><p><img src=\"2.jpg\"/></p>"
                              "<div><img src=\"3.jpg\"/><img src=\"4.jpg\"/></div></div>")
            << QStringLiteral("I[1.jpg;] I[2.jpg;] I[3.jpg;] I[4.jpg;]") << QString();
        // The hidden third picture is left out altogether, so it takes no place among the pages.
        QTest::newRow("comic pages side by side in one div")
            << QStringLiteral("<div><img src=\"1.jpg\"/><img src=\"2.jpg\"/>"
                              "<img src=\"3.jpg\" style=\"display:none\"/></div>")
            << QStringLiteral("I[1.jpg;] I[2.jpg;]") << QString();
        // A heading that holds only a picture becomes an image block and is no heading any more;
        // its alt text is kept. In the second heading the picture stands at 5, after "Part ".
        QTest::newRow("heading that is a picture")
            << QStringLiteral("<h1 id=\"t\"><img src=\"title.png\" alt=\"Title\"/></h1>"
                              "<h2>Part <img src=\"orn.png\"/>one</h2>")
            << QStringLiteral("I[title.png;Title] H[Part one]{5:orn.png}")
            << QStringLiteral("Part one");
        // Table pictures belong to their cell and count in the cell's own text. "Sun " is trimmed
        // to "Sun", so the picture after it stands at 3. The first cell has no text, and its
        // picture stands at 0.
        QTest::newRow("pictures in table cells stand in their cells")
            << QStringLiteral("<table><tr><td><img src=\"p1.png\"/></td><td>Sun "
                              "<img src=\"p2.png\"/></td></tr></table><p>t</p>")
            << QStringLiteral("T[{0:p1.png}|Sun{3:p2.png}] P[t]") << QStringLiteral("Sunt");
        // The object's own data file is not used: the picture inside it, meant for readers that
        // cannot show the object, is taken in its place.
        QTest::newRow("fallback pictures of an object")
            << QStringLiteral("<object data=\"m.svg\" type=\"image/svg+xml\">"
                              "<img src=\"m.png\" alt=\"Map\"/></object>"
                              "<div><object data=\"n.svg\"><img src=\"n.png\"/></object>"
                              "<p>Cap</p></div>")
            << QStringLiteral("I[m.png;Map] I[n.png;] P[Cap]") << QStringLiteral("Cap");
        // A quote counts its pictures in its own text: its paragraphs joined
        // by line breaks.
        QTest::newRow("pictures in a quote")
            << QStringLiteral("<blockquote><p>Said <img src=\"q.png\"/> she.</p>"
                              "<p><img src=\"r.png\"/></p><p>End</p></blockquote>")
            << QStringLiteral("Q{P[Said she.]{5:q.png} I[r.png;] P[End]}{5:q.png;10:r.png}")
            << QStringLiteral("Said she.\nEnd");
        // The picture is a block before the paragraph, but in the quote's own text it shares
        // offset 0 with the first letter of "Text".
        QTest::newRow("picture right inside a quote, before its text")
            << QStringLiteral("<blockquote><img src=\"d.png\"/>Text</blockquote>")
            << QStringLiteral("Q{I[d.png;] P[Text]}{0:d.png}") << QStringLiteral("Text");
        // A list item's pictures stand after it: at the end of its text.
        QTest::newRow("pictures in list items")
            << QStringLiteral("<ul><li>One <img src=\"l1.png\"/> a</li>"
                              "<li><p><img src=\"l2.png\"/></p><p>Two</p></li><li>Three</li></ul>")
            << QStringLiteral("L-[One a;Two;Three]{4:l1.png;5:l2.png}")
            << QStringLiteral("One aTwoThree");
        // An item holding only a picture gives no list item. Its picture goes to the end of the
        // text before it, which is 5, the length of "First", and the list keeps the two items with
        // text.
        QTest::newRow("list item holding a picture alone")
            << QStringLiteral("<ol><li>First</li><li><img src=\"x.png\"/></li><li>Third</li></ol>")
            << QStringLiteral("L+[First;Third]{5:x.png}") << QStringLiteral("FirstThird");
        // The paragraph inside the second item makes no difference: with no text in any item, both
        // pictures come out as blocks.
        QTest::newRow("list of pictures alone")
            << QStringLiteral("<ul><li><img src=\"a.png\"/></li><li><p><img src=\"b.png\"/>"
                              "</p></li></ul>")
            << QStringLiteral("I[a.png;] I[b.png;]") << QString();
        // The items become paragraphs of the quote and the picture follows them all as a block.
        // Its place in the quote's text is 9: four letters, a line break and four more letters.
        QTest::newRow("list with a picture inside a quote")
            << QStringLiteral("<blockquote><ul><li>Item <img src=\"y.png\"/></li><li>Next</li>"
                              "</ul></blockquote>")
            << QStringLiteral("Q{P[Item] P[Next] I[y.png;]}{9:y.png}")
            << QStringLiteral("Item\nNext");
    }

    // Checks the block list and the layout text of the same parse, so a picture cannot be put in
    // the right place at the cost of shifting the text that offsets point into.
    void pictures()
    {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        QFETCH(QString, layoutText);
        const NormalizedChapter chapter = parseBody(body);
        QCOMPARE(describe(chapter.blocks), expected);
        QCOMPARE(chapterLayoutText(chapter.blocks), layoutText);
    }

    // The size a book gives a picture, from its attributes, its style
    // sheets and its own style, as CSS weighs them; only what sizes
    // pictures is read of a sheet.
    void pictureSizesFollowTheBook_data()
    {
        // Rows for pictureSizesFollowTheBook(). The expected text gives width, height, max-width
        // and max-height in that order, with a dash where the book gives none, and "no picture"
        // where the size hides the picture.
        QTest::addColumn<QString>("css");
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("expected");

        // Many rows share this picture. It has a class and an id, so one element can be met by
        // element, class and id selectors and the row needs only its own sheet.
        const QString plate
            = QStringLiteral("<p><img class=\"plate\" id=\"c\" src=\"a.png\"/></p>");
        // A plain number and a number with px mean the same in an HTML attribute.
        QTest::newRow("attributes") << QString()
                                    << QStringLiteral("<p><img src=\"a.png\" width=\"12\" "
                                                      "height=\"13px\"/></p>")
                                    << QStringLiteral("12px 13px - -");
        QTest::newRow("attribute percentage")
            << QString() << QStringLiteral("<p><img src=\"a.png\" width=\"50%\"/></p>")
            << QStringLiteral("50% - - -");
        // Absolute units are turned into pixels at 96 to the inch, so 9pt is 9 / 72 * 96 = 12px.
        // An em depends on the font and is kept as it is.
        QTest::newRow("own style in em and pt")
            << QString()
            << QStringLiteral("<p><img src=\"a.png\" style=\"width: 2em; height: 9pt\"/></p>")
            << QStringLiteral("2em 12px - -");
        QTest::newRow("sheet by element")
            << QStringLiteral("img { width: 120px }") << plate << QStringLiteral("120px - - -");
        // The weaker rule is written last on purpose: if order alone decided, the result would be
        // 100px.
        QTest::newRow("class beats element")
            << QStringLiteral(".plate { width: 120px } img { width: 100px }") << plate
            << QStringLiteral("120px - - -");
        // Again the loser stands last. An element and a class together still weigh less than one
        // id.
        QTest::newRow("id beats class")
            << QStringLiteral("#c { width: 90px } img.plate { width: 120px }") << plate
            << QStringLiteral("90px - - -");
        QTest::newRow("later rule of one weight")
            << QStringLiteral("img.plate { width: 120px } img.plate { width: 80px }") << plate
            << QStringLiteral("80px - - -");
        QTest::newRow("own style beats the sheet")
            << QStringLiteral("img.plate { width: 120px }")
            << QStringLiteral("<p><img class=\"plate\" style=\"width:60px\" src=\"a.png\"/></p>")
            << QStringLiteral("60px - - -");
        // The blank between the exclamation mark and the word is allowed in CSS, so the parser
        // must not look for "!important" as one piece.
        QTest::newRow("important beats own style")
            << QStringLiteral("img.plate { width: 120px ! important }")
            << QStringLiteral("<p><img class=\"plate\" style=\"width:60px\" src=\"a.png\"/></p>")
            << QStringLiteral("120px - - -");
        // Each property is decided for itself. The sheet replaces the width, and the height, of
        // which the sheet says nothing, still comes from the attribute.
        QTest::newRow("sheet beats attribute")
            << QStringLiteral("img { width: 120px }")
            << QStringLiteral("<p><img src=\"a.png\" width=\"300\" height=\"200\"/></p>")
            << QStringLiteral("120px 200px - -");
        // The value auto is a declaration like another: it beats the attributes and then leaves no
        // size, which differs from a sheet that says nothing.
        QTest::newRow("auto clears attribute")
            << QStringLiteral("img { width: auto; height: auto; max-width: 100% }")
            << QStringLiteral("<p><img src=\"a.png\" width=\"300\" height=\"200\"/></p>")
            << QStringLiteral("- - 100% -");
        // The class "figure" is the second name in its attribute, and the div is not the picture's
        // parent but stands further up; both must be found.
        QTest::newRow("descendant") << QStringLiteral("div.figure img { width: 150px }")
                                    << QStringLiteral("<div class=\"x figure\"><p><img "
                                                      "src=\"a.png\"/></p></div>")
                                    << QStringLiteral("150px - - -");
        QTest::newRow("descendant elsewhere")
            << QStringLiteral("div.figure img { width: 150px }")
            << QStringLiteral("<div class=\"other\"><p><img src=\"a.png\"/></p></div>")
            << QStringLiteral("- - - -");
        // The picture's parent is the paragraph, so a rule asking for a direct child of a div does
        // not apply, though the div is an ancestor.
        QTest::newRow("child of") << QStringLiteral("div > img { width: 40px }")
                                  << QStringLiteral("<div><p><img src=\"a.png\"/></p></div>")
                                  << QStringLiteral("- - - -");
        QTest::newRow("screens") << QStringLiteral("@media screen { img { width: 30px } }") << plate
                                 << QStringLiteral("30px - - -");
        // One medium of the list is enough. The word "only", the mixed case and the extra blanks
        // must not hide the name of the medium.
        QTest::newRow("only screens, among other media")
            << QStringLiteral("@media print, ONLY   Screen { img { width: 31px } }") << plate
            << QStringLiteral("31px - - -");
        // Blocks for other media, and for screens under a further condition, are passed over with
        // their nested braces. The font-face rule after them must not upset the reading either.
        QTest::newRow("other media")
            << QStringLiteral("@media amzn-kf8 { img { width: 30px } } @media print { img { "
                              "width: 31px } } @media screen and (min-width: 9px) { img { "
                              "width: 32px } } @font-face { src: url(a.ttf) }")
            << plate << QStringLiteral("- - - -");
        // A selector with a part that is not understood must be dropped as a whole. Were only the
        // odd part left out, img:first-child would turn into img and size every picture.
        QTest::newRow("selectors not read")
            << QStringLiteral("img:first-child, img[src], p + img, svg|img, img::after { width: "
                              "5px }")
            << plate << QStringLiteral("- - - -");
        // Braces inside a comment or a string do not open or close a block. Counted as real ones,
        // the brace in the url would end the rule before its width was read.
        QTest::newRow("comments and strings")
            << QStringLiteral("/* img { width: 1px } */ img { background: url(\"a}b.png\"); "
                              "width: 10px } .x { content: '{' }")
            << plate << QStringLiteral("10px - - -");
        // Values that cannot be used are treated as not written: a calc() expression, a negative
        // length and a unit that does not exist.
        QTest::newRow("no size") << QStringLiteral("img { width: calc(10px + 1em); height: -4px; "
                                                   "max-width: 3furlongs }")
                                 << plate << QStringLiteral("- - - -");
        // A percentage is a share of the container, so shares multiply on the way up: 50% of 50%
        // is 25% of the column. The paragraph in between has no width and changes nothing.
        QTest::newRow("share of a container")
            << QStringLiteral("div.half { width: 50% } img { width: 50% }")
            << QStringLiteral("<div class=\"half\"><p><img src=\"a.png\"/></p></div>")
            << QStringLiteral("25% - - -");
        // Once a container has a fixed width the share becomes a fixed length too: 50% of 400px is
        // 200px.
        QTest::newRow("share of a container in pixels")
            << QStringLiteral("div.box { width: 400px } img { width: 50% }")
            << QStringLiteral("<div class=\"box\"><p><img src=\"a.png\"/></p></div>")
            << QStringLiteral("200px - - -");
        // The size comes from the svg element's 300 by 200 and not from the 600 by 400 of the
        // image inside, whose numbers count in the drawing's own units.
        QTest::newRow("picture of an SVG takes the SVG's size")
            << QString()
            << QStringLiteral("<div><svg xmlns=\"http://www.w3.org/2000/svg\" "
                              "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"300\" "
                              "height=\"200\"><image width=\"600\" height=\"400\" "
                              "xlink:href=\"x.png\"/></svg></div>")
            << QStringLiteral("300px 200px - -");
        // A viewBox gives only proportions, and the image's 6 by 4 are not pixels, so the picture
        // takes the full width and leaves the height open.
        QTest::newRow("picture of an SVG without a size fills the column")
            << QString()
            << QStringLiteral("<div><svg xmlns=\"http://www.w3.org/2000/svg\" "
                              "xmlns:xlink=\"http://www.w3.org/1999/xlink\" viewBox=\"0 0 6 4\">"
                              "<image width=\"6\" height=\"4\" xlink:href=\"x.png\"/></svg></div>")
            << QStringLiteral("100% - - -");
        // An SVG's width and height are lengths with units, not HTML pixels.
        const QString svgFrame = QStringLiteral(
            "<div><svg xmlns=\"http://www.w3.org/2000/svg\" "
            "xmlns:xlink=\"http://www.w3.org/1999/xlink\" %1><image width=\"6\" height=\"4\" "
            "xlink:href=\"x.png\"/></svg></div>");
        // An inch is 96 pixels: 5 * 96 = 480 and 3 * 96 = 288.
        QTest::newRow("SVG sized in inches")
            << QString() << svgFrame.arg(QStringLiteral("width=\"5in\" height=\"3in\""))
            << QStringLiteral("480px 288px - -");
        // Both sides are one inch, written as 2.54 centimetres and as 72 points, so both give 96
        // pixels.
        QTest::newRow("SVG sized in centimetres and points")
            << QString() << svgFrame.arg(QStringLiteral("width=\"2.54cm\" height=\"72pt\""))
            << QStringLiteral("96px 96px - -");
        // 25.4 millimetres are one inch, or 96 pixels. A pica is a sixth of an inch, 16 pixels, so
        // three of them are 48.
        QTest::newRow("SVG sized in millimetres and picas")
            << QString() << svgFrame.arg(QStringLiteral("width=\"25.4mm\" height=\"3pc\""))
            << QStringLiteral("96px 48px - -");
        QTest::newRow("SVG sized in em and percent")
            << QString() << svgFrame.arg(QStringLiteral("width=\"50%\" height=\"2em\""))
            << QStringLiteral("50% 2em - -");
        QTest::newRow("SVG sized in plain numbers and px")
            << QString() << svgFrame.arg(QStringLiteral("width=\"30\" height=\"20px\""))
            << QStringLiteral("30px 20px - -");
        // A size of nothing hides the picture; it does not show it at its own size.
        QTest::newRow("zero width of a sheet")
            << QStringLiteral("img.plate { width: 0 }") << plate << QStringLiteral("no picture");
        // Nought with a unit is still nought, and one side is enough to hide the picture.
        QTest::newRow("zero height of the own style")
            << QString()
            << QStringLiteral("<p><img src=\"a.png\" style=\"height: 0px\"/></p>")
            << QStringLiteral("no picture");
        // The paragraph keeps its text; only the picture among it goes.
        QTest::newRow("zero attributes")
            << QString()
            << QStringLiteral("<p>Text <img src=\"a.png\" width=\"0\" height=\"0\"/></p>")
            << QStringLiteral("no picture");
        QTest::newRow("zero SVG width")
            << QString() << svgFrame.arg(QStringLiteral("width=\"0\" height=\"3in\""))
            << QStringLiteral("no picture");
        // A largest width of nothing hides a picture as well, even when it is written as a
        // percentage.
        QTest::newRow("zero max-width")
            << QStringLiteral("img { max-width: 0% }") << plate << QStringLiteral("no picture");
        // Hiding is decided by the winning value alone. A losing zero must not be acted on as soon
        // as it is read.
        QTest::newRow("a stronger size undoes zero")
            << QStringLiteral("img { width: 0 } img.plate { width: 10px }") << plate
            << QStringLiteral("10px - - -");
        // The own style's auto replaces the sheet's zero, and the picture is back without a size
        // given.
        QTest::newRow("auto undoes zero")
            << QStringLiteral("img { width: 0 }")
            << QStringLiteral("<p><img src=\"a.png\" style=\"width: auto\"/></p>")
            << QStringLiteral("- - - -");
        QTest::newRow("picture in a table cell")
            << QStringLiteral("td img { height: 1em }")
            << QStringLiteral("<table><tr><td>Dry <img src=\"a.png\"/></td></tr></table>")
            << QStringLiteral("- 1em - -");
        // What was found above an element is remembered on the way up: a
        // walk that failed below is not taken as failing higher up.
        QTest::newRow("descendants found past a walk that failed")
            << QStringLiteral("div.a span.x img { width: 34px } div.b span.x img { height: 5px }")
            << QStringLiteral("<div class=\"a\"><span class=\"x\"><div><span class=\"x\"><div "
                              "class=\"c\"><img src=\"a.png\"/></div></span></div></span></div>")
            << QStringLiteral("34px - - -");
        // A class written again in a compound weighs again, as in CSS.
        QTest::newRow("class written twice")
            << QStringLiteral(".plate.plate { width: 70px } img.plate { width: 120px }") << plate
            << QStringLiteral("70px - - -");
        // The sheet has no spaces around its child signs or braces, while the one blank in "p
        // img#c" still means a descendant.
        QTest::newRow("combinators without spaces")
            << QStringLiteral("div>p>img.plate{width:33px}p img#c{height:4px}")
            << QStringLiteral("<div><p><img class=\"plate\" id=\"c\" src=\"a.png\"/></p></div>")
            << QStringLiteral("33px 4px - -");
        // A compound naming more classes and ids than any book needs is not
        // read, however few distinct names it holds.
        const QString parts = QStringLiteral(".plate").repeated(PictureStyles::kMaxCompoundParts);
        // Both sides of the limit are tried in one row. The first selector has exactly as many
        // classes as are read and sets the width; the second adds an id, passes the limit and is
        // skipped, so the height stays open. Each %1 in the sheet is filled by the single arg
        // call.
        QTest::newRow("compound of as many parts as read")
            << QStringLiteral("img%1 { width: 5px } img%1#c { height: 6px }").arg(parts) << plate
            << QStringLiteral("5px - - -");
    }

    void pictureSizesFollowTheBook()
    {
        QFETCH(QString, css);
        QFETCH(QString, body);
        QFETCH(QString, expected);
        // The sheet is escaped because it stands inside an XML document: a selector or string may
        // hold signs such as > and quotation marks, which the XML parser turns back before the
        // sheet is read. With no css given there is no style element at all.
        const QString head = css.isEmpty() ? QString()
                                           : QStringLiteral("<style type=\"text/css\">")
                + css.toHtmlEscaped() + QStringLiteral("</style>");
        const NormalizedChapter chapter = ChapterXhtmlParser::parse(
            QStringLiteral("c.xhtml"), EpubFixture::xhtml(body, head).toUtf8());
        QCOMPARE(describeSize(chapter.blocks), expected);
    }

    // With the book at hand, the parser reads the style sheets a chapter
    // links (relative to the chapter) and each picture's own size from its
    // file: a PNG's and a JPEG's pixels, an SVG's root size or viewBox.
    void picturesOwnSizesAndLinkedSheets_data()
    {
        // Rows for picturesOwnSizesAndLinkedSheets(). The same linked sheet applies to every row,
        // so the given part is 120px throughout and only the size read from the file changes.
        QTest::addColumn<QString>("src");
        QTest::addColumn<QString>("expected"); // own size, then the size given

        QTest::newRow("png") << QStringLiteral("../images/box.png")
                             << QStringLiteral("12x13 120px - - -");
        QTest::newRow("jpeg") << QStringLiteral("../images/photo.jpg")
                              << QStringLiteral("1600x1200 120px - - -");
        // The width is written as 1in and the height as 48px, which gives 96 by 48 pixels.
        QTest::newRow("svg sized")
            << QStringLiteral("../images/sized.svg") << QStringLiteral("96x48 120px - - -");
        // The file's width is 100%, which is no size of its own, so the size is taken from the
        // viewBox. Its numbers are parted by a comma and by blanks, and both must be read.
        QTest::newRow("svg with a viewBox only")
            << QStringLiteral("../images/boxed.svg") << QStringLiteral("300x150 120px - - -");
        // The missing side follows from the viewBox: 60 wide at a proportion of 300 to 150 makes
        // 30 high.
        QTest::newRow("svg with one absolute side")
            << QStringLiteral("../images/half.svg") << QStringLiteral("60x30 120px - - -");
        // A picture named but not in the book still gets a place and the size the sheet gives;
        // only its own size stays unknown.
        QTest::newRow("missing") << QStringLiteral("../images/none.png")
                                 << QStringLiteral("unknown 120px - - -");
    }

    void picturesOwnSizesAndLinkedSheets()
    {
        QFETCH(QString, src);
        QFETCH(QString, expected);
        // The directory is removed when this goes out of scope, so it has to live as long as the
        // book file is read.
        const QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("book.epub"));
        const QString manifest = QStringLiteral(
            "<item id=\"c\" href=\"text/c.xhtml\" media-type=\"application/xhtml+xml\"/>"
            "<item id=\"css\" href=\"styles/book.css\" media-type=\"text/css\"/>"
            "<item id=\"a\" href=\"images/box.png\" media-type=\"image/png\"/>"
            "<item id=\"b\" href=\"images/photo.jpg\" media-type=\"image/jpeg\"/>"
            "<item id=\"s1\" href=\"images/sized.svg\" media-type=\"image/svg+xml\"/>"
            "<item id=\"s2\" href=\"images/boxed.svg\" media-type=\"image/svg+xml\"/>"
            "<item id=\"s3\" href=\"images/half.svg\" media-type=\"image/svg+xml\"/>");
        EpubFixture book = EpubFixture::package(
            QStringLiteral("OEBPS/content.opf"),
            EpubFixture::opf(QStringLiteral("<dc:title>Sizes</dc:title>"), manifest,
                             QStringLiteral("<itemref idref=\"c\"/>")));
        // The chapter lies in OEBPS/text, and both the sheet and the pictures are named with
        // "../". They are found only if names are resolved against the chapter's own folder.
        const QString chapterText = EpubFixture::xhtml(
            QStringLiteral("<p>Text <img class=\"plate\" src=\"%1\"/></p>").arg(src),
            QStringLiteral(
                "<link rel=\"stylesheet\" type=\"text/css\" href=\"../styles/book.css\"/>"));
        book.add(QStringLiteral("OEBPS/text/c.xhtml"), chapterText);
        book.add(QStringLiteral("OEBPS/styles/book.css"),
                 QStringLiteral("img.plate { width: 120px }"));
        book.add(QStringLiteral("OEBPS/images/box.png"), encodedPicture(QSize(12, 13), "PNG"));
        book.add(QStringLiteral("OEBPS/images/photo.jpg"),
                 encodedPicture(QSize(1600, 1200), "JPG"));
        book.add(QStringLiteral("OEBPS/images/sized.svg"),
                 QStringLiteral("<?xml version=\"1.0\"?><svg xmlns=\"http://www.w3.org/2000/svg\" "
                                "width=\"1in\" height=\"48px\"/>"));
        book.add(QStringLiteral("OEBPS/images/boxed.svg"),
                 QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100%\" "
                                "viewBox=\"0,0 300 150\"/>"));
        book.add(QStringLiteral("OEBPS/images/half.svg"),
                 QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"60\" "
                                "viewBox=\"0 0 300 150\"/>"));
        QVERIFY(book.write(path));
        // The parsed book is held by a shared pointer because BookResources is built from one.
        // Parsing comes after the write, since the archive is opened from the file on disk.
        const auto parsed = std::make_shared<const ParsedEpub>(
            EpubParser::parseArchive(*EpubArchive::fromFile(path), path, QStringLiteral("Sizes")));
        const auto resources = std::make_shared<const BookResources>(parsed);
        // Pairs what the whole book shares with the path of this one chapter, which relative names
        // start from. The path is taken from the parsed spine and not written out again here.
        const ChapterResources chapterResources {resources, parsed->chapters.first().fullPath};
        const NormalizedChapter chapter
            = ChapterXhtmlParser::parse(QStringLiteral("text/c.xhtml"), chapterText.toUtf8(),
                                        EpubXml::Malformed::Refuse, &chapterResources);
        // The size of the list is checked before first() is used, as first() on an empty list is
        // not allowed. The same holds for the pictures below.
        QCOMPARE(chapter.blocks.size(), 1);
        const QList<PictureAt> pictures = blockPictures(*chapter.blocks.first());
        QCOMPARE(pictures.size(), 1);
        const std::optional<QSizeF> own = pictures.first().image->naturalSize;
        const QString ownText = own ? QStringLiteral("%1x%2").arg(own->width()).arg(own->height())
                                    : QStringLiteral("unknown");
        QCOMPARE(ownText + QLatin1Char(' ') + describeSize(chapter.blocks), expected);
        EpubAssetResolver::clearBook(path);
    }

    // A sheet is read once for the whole book, and once for a chapter
    // however often it links it; where a chapter names one again, its
    // rules count where it is named last, as they would in a browser.
    void styleSheetsAreReadOncePerBookAndChapter()
    {
        // Five hundred rules that do not decide the width. The picture has the class c7, so one of
        // them does match, but .c7 weighs less than img.plate and its 7px loses.
        QString filler;
        for (int i = 0; i < 500; ++i)
            filler += QStringLiteral(".c%1 { width: %1px }\n").arg(i);
        const QString picture = QStringLiteral("<p><img class=\"plate c7\" src=\"a.png\"/></p>");
        // Names one sheet fifty times, then another, then the first again. The last mention
        // counts, so book.css stands after other.css and its 120px wins, while the height of 9px
        // comes from other.css, the only sheet to give one.
        const QByteArray first = EpubFixture::xhtml(
            picture, links(QStringLiteral("../styles/book.css"), 50)
                + links(QStringLiteral("../styles/other.css"), 1)
                + links(QStringLiteral("../styles/book.css"), 1)).toUtf8();
        // The name with "#x" behind it is the same file. It must not be counted or read as a third
        // sheet.
        const QByteArray second = EpubFixture::xhtml(
            picture, links(QStringLiteral("../styles/other.css"), 1)
                + links(QStringLiteral("../styles/book.css#x"), 30)).toUtf8();
        // Here other.css is named last, so its rule of equal weight gives 80px. With the same two
        // sheets as the other chapters, only the order differs.
        const QByteArray third = EpubFixture::xhtml(
            picture, links(QStringLiteral("../styles/book.css"), 1)
                + links(QStringLiteral("../styles/other.css"), 20)).toUtf8();
        const QHash<QString, QByteArray> sheets {
            {QStringLiteral("book.css"),
             (filler + QStringLiteral("img.plate { width: 120px }")).toUtf8()},
            {QStringLiteral("other.css"), QByteArray("img.plate { width: 80px; height: 9px }")}};
        StyledBook book;
        QVERIFY(book.write({first, second, third}, sheets));
        QCOMPARE(describeSize(book.parse(0).blocks), QStringLiteral("120px 9px - -"));
        QCOMPARE(describeSize(book.parse(1).blocks), QStringLiteral("120px 9px - -"));
        QCOMPARE(describeSize(book.parse(2).blocks), QStringLiteral("80px 9px - -"));
        // Three chapters with more than a hundred links between them, and each of the two files
        // was read once.
        QCOMPARE(book.resources->sheetsRead(), 2);
        for (int i = 0; i < 3; ++i) {
            const PictureStyles::ChapterStyles styles = book.styles(i);
            QCOMPARE(styles.sheetCount(), 2);
            // 500 filler rules, the one rule after them and the one rule of the other sheet make
            // 502. A sheet counted for every link would give far more.
            QCOMPARE(styles.ruleCount(), 502);
        }
        // Asking for the styles of the three chapters again used what the book keeps and read
        // nothing anew.
        QCOMPARE(book.resources->sheetsRead(), 2);

        // Chapters parsed side by side, as the reading screen parses them,
        // read each sheet once too.
        StyledBook again;
        // A second book starts with nothing read, so the chapters running side by side really do
        // compete for the first reading of each sheet.
        QVERIFY(again.write({first, second, third, first, second, third}, sheets));
        std::vector<std::thread> threads;
        // Sized before the threads start. Each thread writes only its own element, so the results
        // need no lock, and the vector must not grow meanwhile. The checks wait until every thread
        // is joined.
        std::vector<QString> sizes(6);
        for (int i = 0; i < 6; ++i) {
            threads.emplace_back(
                [&again, &sizes, i] { sizes[size_t(i)] = describeSize(again.parse(i).blocks); });
        }
        for (std::thread &thread : threads)
            thread.join();
        QCOMPARE(again.resources->sheetsRead(), 2);
        // The three chapters were written twice in the same order, so the indexes 2 and 5 are the
        // one that names other.css last.
        for (int i = 0; i < 6; ++i)
            QCOMPARE(sizes.at(size_t(i)), i % 3 == 2 ? QStringLiteral("80px 9px - -")
                                                     : QStringLiteral("120px 9px - -"));
    }

    // What a chapter's sheets hold in all is bounded: the style text it
    // reads (a style element repeated is read once) and the rules it keeps.
    // The sheets up to the first that would pass a bound are used.
    void chapterStylesAreBounded()
    {
        // Style elements of a mebibyte each, mostly comment, and a picture
        // each of them sizes.
        const QString comment
            = QStringLiteral("/*") + QString(1024 * 1024, QLatin1Char('x')) + QStringLiteral("*/");
        // The eight style elements differ in their rule, so none can be taken as a repeat of
        // another. Each sizes its own picture to its own number, which shows afterwards exactly
        // which sheets were used.
        QString head;
        QString body;
        for (int i = 1; i <= 8; ++i) {
            head += QStringLiteral("<style>%1 img.p%2 { width: %2px }</style>").arg(comment).arg(i);
            body += QStringLiteral("<img class=\"p%1\" src=\"a.png\"/>").arg(i);
        }
        auto doc = std::make_unique<pugi::xml_document>();
        EpubXml::load(*doc, EpubFixture::xhtml(body, head).toUtf8(), QStringLiteral("c"));
        head.clear();
        // The null resources mean there is no book to take linked sheets from; only the style
        // elements in the document are read.
        PictureStyles::ChapterStyles styles = PictureStyles::chapterStyles(*doc, nullptr);
        // Works out how many sheets fit from the limit itself, so the case follows if the limit is
        // changed. Each sheet is the comment and a rule of 22 characters; the 30 leaves a little
        // room above that.
        const int fit = int(PictureStyles::kMaxChapterStyleChars / (comment.size() + 30));
        // If all eight fitted, the limit would never be reached and the checks below would prove
        // nothing.
        QVERIFY(fit < 8);
        QCOMPARE(styles.sheetCount(), fit);
        QVERIFY(styles.textSize() <= PictureStyles::kMaxChapterStyleChars);
        QStringList widths;
        for (const pugi::xpath_node &img : doc->select_nodes("//*[local-name()='img']")) {
            const PictureStyles::Declared declared = styles.declaredFor(img.node());
            const std::optional<PictureStyles::Value> &width
                = declared.value(PictureStyles::Property::Width);
            widths << (width ? QString::number(width->length->value) : QStringLiteral("-"));
        }
        // The sheets are used in order up to the first that does not fit, so the first pictures
        // have widths 1, 2 and so on, and the rest have none.
        QStringList expected;
        for (int i = 1; i <= 8; ++i)
            expected << (i <= fit ? QString::number(i) : QStringLiteral("-"));
        QCOMPARE(widths, expected);

        // The same style element twenty times: one sheet.
        const QString same = QStringLiteral("<style>/* %1 */ img { width: 3px }</style>")
                                 .arg(QString(1000, QLatin1Char('y')));
        doc = std::make_unique<pugi::xml_document>();
        EpubXml::load(*doc, EpubFixture::xhtml(QString(), same.repeated(20)).toUtf8(),
                      QStringLiteral("c"));
        styles = PictureStyles::chapterStyles(*doc, nullptr);
        QCOMPARE(styles.sheetCount(), 1);
        // Only the text between the tags is counted, and only once for twenty copies. The tags
        // <style> and </style> take 7 and 8 characters, together 15.
        QCOMPARE(styles.textSize(), same.size() - 15);

        // A list of more selectors than a chapter keeps rules: the first
        // ones are kept, and no later sheet.
        const QString many = QStringLiteral("<style>")
            + QStringLiteral("b,").repeated(PictureStyles::kMaxChapterRules + 1000)
            + QStringLiteral("img { width: 4px }</style><style>img { height: 4px }</style>");
        // The img selector stands behind more than the allowed number of others, so the list is
        // cut before it. The second style element is small, but it comes after the limit was
        // reached and is not used.
        doc = std::make_unique<pugi::xml_document>();
        EpubXml::load(*doc, EpubFixture::xhtml(QString(), many).toUtf8(), QStringLiteral("c"));
        styles = PictureStyles::chapterStyles(*doc, nullptr);
        QCOMPARE(styles.ruleCount(), PictureStyles::kMaxChapterRules);
        QCOMPARE(styles.sheetCount(), 1);
    }

    // A picture meets only the rules that could match it: those of its id,
    // its classes and its name, and those for any element, which still
    // weigh as CSS weighs them.
    void picturesMeetOnlyTheirRules()
    {
        // Each turn adds three rules, for a class, an id and an element name, so 2000 turns give
        // 6000. With the two rules added after the loop that makes the 6002 checked below.
        QString css;
        for (int i = 0; i < 2000; ++i)
            css += QStringLiteral(".c%1 { width: %1px } #i%1 { height: %1px } span%1 { width: 1px }\n")
                       .arg(i);
        css += QStringLiteral("* { max-width: 90% } p > .c5 { max-height: 7px }");
        pugi::xml_document doc;
        const QString head = QStringLiteral("<style>") + css + QStringLiteral("</style>");
        // The class attribute has a doubled blank and the name c5 twice. The repeated name is
        // read, but its rules must not be tried a second time.
        const QString body = QStringLiteral("<p><img class=\"c5  c6 c5\" id=\"i9\" src=\"a.png\"/></p>");
        EpubXml::load(doc, EpubFixture::xhtml(body, head).toUtf8(), QStringLiteral("c"));
        const PictureStyles::ChapterStyles styles = PictureStyles::chapterStyles(doc, nullptr);
        QCOMPARE(styles.ruleCount(), 6002);
        // Searches the tree from the top for the first element whose local name is img, so a
        // prefix would not matter.
        const pugi::xml_node img = doc.find_node([](const pugi::xml_node &node) {
            return EpubXml::localName(node) == QLatin1String("img");
        });
        QVERIFY(img);
        const PictureStyles::Declared declared = styles.declaredFor(img);
        // the rules of its id, of its two classes (one with a parent) and
        // of any element: six compounds tried, four lists looked up, and
        // the three class names read
        QCOMPARE(styles.matchSteps(), 6 + 4 + 3);
        // The rules for c5 and c6 weigh the same, so the later one in the sheet gives 6px. The
        // order of the names in the class attribute has no say in it.
        QCOMPARE(declared.value(PictureStyles::Property::Width)->length->value, 6.0);
        QCOMPARE(declared.value(PictureStyles::Property::Height)->length->value, 9.0);
        QCOMPARE(declared.value(PictureStyles::Property::MaxWidth)->length->value, 90.0);
        // The only rule here that also needs a parent: the picture has the class c5 and stands
        // right in a paragraph.
        QCOMPARE(declared.value(PictureStyles::Property::MaxHeight)->length->value, 7.0);
    }

    // An element's class names are read once each, in linear time, up to a
    // bound, every one read counted in the chapter's matching work; a
    // chapter without rules reads none (before: 64,000 names took seconds).
    void manyClassesAreReadOnceWithinABound()
    {
        // The names c0 to c31999 written twice over, 64,000 in all and far longer than is read of
        // one element. The same text is used for the picture and for its paragraph.
        QString classes;
        for (int i = 0; i < 64000; ++i)
            classes += QStringLiteral("c%1 ").arg(i % 32000);
        const QString body
            = QStringLiteral("<p class=\"%1\"><img class=\"%1\" src=\"a.png\"/></p>").arg(classes);
        // Looks the picture up anew after each load, because loading a document again destroys its
        // old nodes and a node kept from before would dangle.
        const auto picture = [](const pugi::xml_document &doc) {
            return doc.find_node([](const pugi::xml_node &node) {
                return EpubXml::localName(node) == QLatin1String("img");
            });
        };
        pugi::xml_document doc;
        EpubXml::load(doc, EpubFixture::xhtml(body).toUtf8(), QStringLiteral("c"));
        const PictureStyles::ChapterStyles none = PictureStyles::chapterStyles(doc, nullptr);
        QVERIFY(picture(doc));
        QVERIFY(!none.declaredFor(picture(doc)).value(PictureStyles::Property::Width));
        // With no rules there is nothing a class could match, so the names are not even split.
        QCOMPARE(none.matchSteps(), 0);

        // The first three rules use names near the start of the attribute, and one of them needs
        // the paragraph's names as well. The last rule uses c31999, which stands far behind the
        // part that is read.
        const QString head = QStringLiteral(
            "<style>.c1 { width: 5px } img.c2.c2 { height: 6px } p.c3 img.c4 { max-height: 8px } "
            ".c31999 { max-width: 7px }</style>");
        EpubXml::load(doc, EpubFixture::xhtml(body, head).toUtf8(), QStringLiteral("c"));
        const PictureStyles::ChapterStyles styles = PictureStyles::chapterStyles(doc, nullptr);
        const PictureStyles::Declared declared = styles.declaredFor(picture(doc));
        QCOMPARE(declared.value(PictureStyles::Property::Width)->length->value, 5.0);
        QCOMPARE(declared.value(PictureStyles::Property::Height)->length->value, 6.0);
        QCOMPARE(declared.value(PictureStyles::Property::MaxHeight)->length->value, 8.0);
        // A name past the bound is not the element's.
        QVERIFY(!declared.value(PictureStyles::Property::MaxWidth));
        // The names of the picture and of its paragraph, each list of the
        // picture's names looked up, and a few compounds.
        QVERIFY2(styles.matchSteps() < 3 * PictureStyles::kMaxElementClassChars / 2,
                 qPrintable(QString::number(styles.matchSteps())));

        // A name the bound cuts in two is no name.
        const QString cut = QStringLiteral("x").repeated(PictureStyles::kMaxElementClassChars - 4)
            + QStringLiteral(" abcdef");
        // The long name and the blank after it take all but three characters of what is read, so
        // reading stops after "abc" of "abcdef". That piece looks just like the class in the
        // sheet, yet it must not match.
        EpubXml::load(
            doc,
            EpubFixture::xhtml(QStringLiteral("<p><img class=\"%1\" src=\"a.png\"/></p>").arg(cut),
                               QStringLiteral("<style>.abc { width: 1px }</style>"))
                .toUtf8(),
            QStringLiteral("c"));
        const PictureStyles::ChapterStyles cutStyles = PictureStyles::chapterStyles(doc, nullptr);
        QVERIFY(!cutStyles.declaredFor(picture(doc)).value(PictureStyles::Property::Width));
    }

    // What sheets hold once read is bounded by the memory it takes, in one
    // sheet, in one chapter's sheets and in what the book keeps of the
    // sheets it has read; the first rules of a sheet cut are used.
    void sheetsAreBoundedByWhatTheyHold()
    {
        // A list of selectors of 32 distinct classes each, holding more
        // than a chapter may (about 3 KB of memory each, from 130 bytes).
        QByteArray css;
        // Every class but the first, so that each selector together with its own k class has
        // exactly the largest number of parts that is still read. One more would make the selector
        // too long and it would be skipped, not held.
        QByteArray tail;
        for (int c = 1; c < PictureStyles::kMaxCompoundParts; ++c)
            tail += ".a" + QByteArray::number(c);
        for (int i = 0; i < 8000; ++i)
            css += "img.k" + QByteArray::number(i) + tail + ",\n";
        // Closes the long list. All the selectors before it share this one block, so each of them
        // gives a width of 9px.
        css += "p { width: 9px }";
        const std::shared_ptr<const PictureStyles::StyleSheet> sheet
            = PictureStyles::StyleSheet::parse(QString::fromLatin1(css));
        QVERIFY(sheet->isCut());
        // Each selector of the list counts as a rule, so fewer than 8000 shows that the list was
        // really cut.
        QVERIFY(sheet->ruleCount() < 8000);
        QVERIFY(sheet->heldBytes() <= PictureStyles::kMaxChapterHeldBytes);
        // The lower limit guards against a count that is much too high, which would cut sheets
        // long before they hold what they may.
        QVERIFY(sheet->heldBytes() > PictureStyles::kMaxChapterHeldBytes / 2);

        // Two chapters, each linking a copy of its own.
        QString classes = QStringLiteral("k0");
        // Gives the picture every class of the first selector, img.k0.a1 and so on. The first
        // rules survive the cut, so the picture is sized even though most of the sheet is not
        // kept.
        for (int c = 1; c < PictureStyles::kMaxCompoundParts; ++c)
            classes += QStringLiteral(" a%1").arg(c);
        QList<QByteArray> chapters;
        QHash<QString, QByteArray> sheets;
        for (int i = 0; i < 2; ++i) {
            // Each chapter links a file of its own name. The contents are equal, but the book has
            // two sheets to keep, which puts its own limit to work.
            chapters << EpubFixture::xhtml(
                            QStringLiteral("<p><img class=\"%1\" src=\"a.png\"/></p>").arg(classes),
                            links(QStringLiteral("../styles/s%1.css").arg(i), 1))
                            .toUtf8();
            sheets.insert(QStringLiteral("s%1.css").arg(i), css);
        }
        StyledBook book;
        QVERIFY(book.write(chapters, sheets));
        for (int i = 0; i < 2; ++i) {
            QCOMPARE(describeSize(book.parse(i).blocks), QStringLiteral("9px - - -"));
            QVERIFY(book.styles(i).heldBytes() <= PictureStyles::kMaxChapterHeldBytes);
        }
        // At least one full sheet must be kept. Without this check a book that kept nothing would
        // pass the upper limit too.
        QVERIFY(book.resources->keptBytes() >= sheet->heldBytes());
        QVERIFY(book.resources->keptBytes() <= BookResources::kMaxKeptBytes);
    }

    // Reading a chapter whose sheets are as large as a book may make them,
    // linked again and again, or written into the chapter, takes little
    // memory and time in the build users run (before: 2 GB and 22 s; 30 s
    // for a thousand pictures; 527 MB for style elements).
    void hostileStyleSheetsCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        // The macro is set when the build uses the address sanitizer.
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        // The resident size belongs to the whole process, so memory freed by earlier cases would
        // be used again and hide what this one needs. Naming the case on the command line is what
        // runs it.
        if (!QCoreApplication::arguments().contains(QStringLiteral("hostileStyleSheetsCostLittle")))
            QSKIP("measured where it is named, in a process of its own: the other cases leave "
                  "their own memory behind");
        // A sheet of 180,000 rules, as large as a sheet may be, linked a
        // hundred times from a chapter of a thousand pictures, each in
        // containers sized in percent.
        QByteArray css;
        // Widths run from 10% to 99% and start again. The first three classes are therefore 10%,
        // 11% and 12%, from which the size of the first picture follows.
        for (int i = 0; i < 180000; ++i)
            css += ".c" + QByteArray::number(i) + "{width:" + QByteArray::number(i % 90 + 10)
                + "%}\n";
        // A larger sheet would run into the size limit, and the case would measure something else.
        QVERIFY(css.size() <= PictureStyles::kMaxSheetBytes);
        QString pictures;
        // Every picture uses three classes of its own, so no two of them share a container or an
        // answer already found.
        for (int i = 0; i < 1000; ++i)
            pictures += QStringLiteral("<div class=\"c%1\"><div class=\"c%2\"><p><img class=\"c%3\" "
                                       "src=\"a.png\"/></p></div></div>")
                            .arg(i * 3)
                            .arg(i * 3 + 1)
                            .arg(i * 3 + 2);
        const QByteArray linked
            = EpubFixture::xhtml(pictures, links(QStringLiteral("../styles/big.css"), 100)).toUtf8();
        // Twenty style elements of a megabyte, each a sheet of its own.
        QString head;
        // The number of the element is part of each class name, so the twenty sheets differ and
        // none is skipped as a repeat. The names match nothing in the chapter; only the cost of
        // holding them counts.
        for (int i = 0; i < 20; ++i) {
            QString sheet;
            while (sheet.size() < 1024 * 1024)
                sheet += QStringLiteral(".s%1x%2{height:1px}").arg(i).arg(sheet.size());
            head += QStringLiteral("<style>") + sheet + QStringLiteral("</style>");
        }
        const QByteArray written = EpubFixture::xhtml(pictures, head).toUtf8();
        StyledBook book;
        QVERIFY(book.write({linked, written}, {{QStringLiteral("big.css"), css}}));
        // Gives back the test's own copy of the sheet before the baseline is taken, so that it
        // does not blur the figure.
        css.clear();

        const qint64 baseline = statusKiB("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        QElapsedTimer clock;
        clock.start();
        const NormalizedChapter first = book.parse(0);
        const qint64 firstMs = clock.restart();
        // The peak is taken against the resident size just before the parse, so it shows what
        // parsing added and not the size of the test program.
        const qint64 firstPeak = statusKiB("VmHWM:") - baseline;
        const NormalizedChapter second = book.parse(1);
        const qint64 secondMs = clock.elapsed();
        // The peak was not reset between the chapters and the first one is still held, so this
        // figure covers both. That is why only this one is checked against the limit.
        const qint64 peak = statusKiB("VmHWM:") - baseline;
        qInfo("linked sheet: %lld ms, peak +%lld MB; style elements: %lld ms, peak +%lld MB",
              firstMs, firstPeak / 1024, secondMs, peak / 1024);
        // A hundred links led to one reading. Style elements are not counted here, as the second
        // chapter added nothing to the number.
        QCOMPARE(book.resources->sheetsRead(), 1);
        QCOMPARE(first.blocks.size(), 1000);
        QCOMPARE(second.blocks.size(), 1000);
        // The first picture: 12% of 11% of 10% of the column.
        QCOMPARE(describeSize({first.blocks.first()}), QStringLiteral("0.132% - - -"));
        // The sheet's rules are held once, the style elements' up to the
        // chapter's bound.
        QVERIFY2(peak < 256 * 1024, qPrintable(QString::number(peak / 1024)));
        // A generous bound: each took about a second.
        QVERIFY2(firstMs < 15000 && secondMs < 15000,
                 qPrintable(QStringLiteral("%1 ms, %2 ms").arg(firstMs).arg(secondMs)));
    }

    // A book of thirty chapters, each linking a sheet of its own as large as
    // a sheet may be, of one selector naming one class two million times,
    // and of chapters linking other sheets as costly as a few bytes can make
    // them, takes little memory in the build users run (before: 3.7 GB; 31 MB
    // now).
    void manyChaptersOfHostileSheetsCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("manyChaptersOfHostileSheetsCostLittle")))
            QSKIP("measured where it is named, in a process of its own: the other cases leave "
                  "their own memory behind");
        // Repeats a unit between a beginning and an end until the sheet is as large as is allowed.
        // The division rounds down, so the result can fall short by less than one unit but never
        // passes the limit.
        const auto sheetOf = [](const QByteArray &head, const QByteArray &unit,
                                const QByteArray &end) -> QByteArray {
            const qsizetype count
                = (PictureStyles::kMaxSheetBytes - head.size() - end.size()) / unit.size();
            return head + unit.repeated(count) + end;
        };
        QByteArray distinct; // a selector of 32 distinct classes
        for (int c = 0; c < PictureStyles::kMaxCompoundParts; ++c)
            distinct += ".a" + QByteArray::number(c);
        // Each of the other sheets sizes the picture first.
        const QByteArray sizing = "img{width:2px}";
        const QList<QByteArray> others {
            // selectors of 32 classes, in one list
            sheetOf(sizing, "img" + distinct + ",", "p{height:1px}"),
            // thousands of selectors of one letter, in one list
            sheetOf(sizing, "b,", "p{height:1px}"),
            // a long class name again and again
            sheetOf(sizing, "." + QByteArray(1000, 'x') + ",", "p{height:1px}"),
            // one declaration block of a million declarations
            sheetOf("img{", "width:2px;", "}"),
            // tests of attributes and :not()
            sheetOf(sizing, "img[a]:not(.b),", "p{height:1px}"),
            // rules of ten compounds of a class each
            sheetOf(sizing, "a.b a.b a.b a.b a.b a.b a.b a.b a.b img.b{height:3px}\n", ""),
        };
        // One compound of the class ".a" written over and over. The name is always the same, so
        // counting distinct names would not show how large the selector is.
        const QByteArray oneClass = sheetOf("img", ".a", "{width:1px}");
        // The space left after "img" and the block divides evenly by the two characters of ".a",
        // so this sheet fills the limit to the last byte.
        QCOMPARE(oneClass.size(), PictureStyles::kMaxSheetBytes);
        QList<QByteArray> chapters;
        QHash<QString, QByteArray> sheets;
        // The classes let the picture meet parts of the costly selectors without matching one in
        // full: it has only three of the 32 distinct classes, and there is no ancestor for "a.b".
        const QString picture
            = QStringLiteral("<p><img class=\"a b a0 a1 a2\" src=\"a.png\"/></p>");
        // The first thirty chapters link copies of the one-class sheet under different names, so
        // each is read for itself. The chapters after them get the other sheets in order.
        for (int i = 0; i < 30 + others.size(); ++i) {
            const QString name = QStringLiteral("s%1.css").arg(i);
            chapters << EpubFixture::xhtml(picture, links(QStringLiteral("../styles/") + name, 1))
                            .toUtf8();
            sheets.insert(name, i < 30 ? oneClass : others.at(i - 30));
        }
        StyledBook book;
        QVERIFY(book.write(chapters, sheets));
        sheets.clear();

        const qint64 baseline = statusKiB("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        QElapsedTimer clock;
        clock.start();
        // Every chapter parsed and kept, as the reading screen keeps them.
        QList<NormalizedChapter> parsed;
        // The parsed chapters stay in the list until the end, so what they hold counts in both
        // figures below.
        for (int i = 0; i < chapters.size(); ++i)
            parsed << book.parse(i);
        const qint64 ms = clock.elapsed();
        const qint64 peak = statusKiB("VmHWM:") - baseline;
        // Read after the last chapter is done: what remains in use, in contrast to the peak, which
        // also has the text of the sheet being read.
        const qint64 held = statusKiB("VmRSS:") - baseline;
        qInfo("%lld chapters: %lld ms, peak +%lld MB, +%lld MB held, sheets kept %lld KB",
              qlonglong(chapters.size()), ms, peak / 1024, held / 1024,
              qlonglong(book.resources->keptBytes() / 1024));
        // The book keeps at most 32 MiB of sheets, a chapter's sheets hold
        // at most 16 MiB, and the text of one sheet is read at a time.
        QVERIFY2(peak < 128 * 1024, qPrintable(QString::number(peak / 1024)));
        // Every chapter names a file of its own, so there are as many readings as chapters. This
        // shows that the large sheets were opened and not turned away by their size.
        QCOMPARE(book.resources->sheetsRead(), chapters.size());
        QVERIFY(book.resources->keptBytes() <= BookResources::kMaxKeptBytes);
        // The selector of two million classes is not read; the other sheets
        // size the picture.
        QStringList sizes;
        for (const NormalizedChapter &chapter : parsed)
            sizes << describeSize(chapter.blocks);
        QStringList expected(30, QStringLiteral("- - - -"));
        // The costly parts of these sheets either match nothing here or repeat the width of 2px,
        // so a height in the result would mean that a selector matched wrongly.
        for (qsizetype i = 0; i < others.size(); ++i)
            expected << QStringLiteral("2px - - -");
        QCOMPARE(sizes, expected);
    }

    // Rules of long chains of compounds against pictures as deep as a
    // chapter may nest them are matched in time linear in the depth (before:
    // about 75 ms each rule and picture, 30 s for this chapter of 30 KB).
    void deepChainsOfCompoundsCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("time is measured in the build users run");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("deepChainsOfCompoundsCostLittle")))
            QSKIP("a cost in time, measured where it is named");
        // Rules whose first compound no element matches, and the last one
        // that sizes the picture.
        QString css;
        // Each rule has twelve compounds: one for an element that does not exist, ten divs and the
        // img. With 990 divs above the picture there is a vast number of ways to place the ten,
        // and all of them fail only at the last step, the element at the far left.
        for (int i = 0; i < 400; ++i)
            css += QStringLiteral("b%1 div div div div div div div div div div img{width:1px}\n")
                       .arg(i);
        // The same chain with a beginning that does exist. It proves that the matching stays
        // correct and does not merely give up early on long chains.
        css += QStringLiteral("body div div div div div div div div div div img{height:2px}");
        const QString body = QStringLiteral("<div>").repeated(990)
            + QStringLiteral("<p><img src=\"a.png\"/></p>")
            + QStringLiteral("</div>").repeated(990);
        StyledBook book;
        QVERIFY(book.write(
            {EpubFixture::xhtml(body, QStringLiteral("<style>") + css + QStringLiteral("</style>"))
                 .toUtf8()},
            {}));
        // The clock starts after the book is written, so only the parsing is timed.
        QElapsedTimer clock;
        clock.start();
        const NormalizedChapter chapter = book.parse(0);
        const qint64 ms = clock.elapsed();
        qInfo("400 rules of 12 compounds, a picture 990 deep: %lld ms", ms);
        QCOMPARE(describeSize(chapter.blocks), QStringLiteral("- 2px - -"));
        // A generous bound: it takes a few tens of milliseconds.
        QVERIFY2(ms < 5000, qPrintable(QString::number(ms)));
    }

    // A picture under containers as deep as a chapter may nest them, each
    // naming as many classes as are read of an element, takes little memory
    // to match: what matching remembers of the elements is bounded (before:
    // +88 MB for this chapter of 4 MB).
    void deepContainersOfManyClassesCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("deepContainersOfManyClassesCostLittle")))
            QSKIP("measured where it is named, in a process of its own: the other cases leave "
                  "their own memory behind");
        QString names;
        // Numbers in base 36 give short names and so as many as possible in the space read. The 16
        // characters left over make room for the name added to each container below.
        for (int i = 0; names.size() < PictureStyles::kMaxElementClassChars - 16; ++i)
            names += QString::number(i, 36) + QLatin1Char(' ');
        QString body;
        // The extra class makes every attribute differ from the others, so one container's names
        // cannot stand for another's. The chained arg calls work because the names hold only
        // letters and digits and no percent sign.
        for (int d = 0; d < 990; ++d)
            body += QStringLiteral("<div class=\"%1 d%2\">").arg(names).arg(d);
        body += QStringLiteral("<p><img src=\"a.png\"/></p>")
            + QStringLiteral("</div>").repeated(990);
        StyledBook book;
        // No element is called x, so the first rule is looked for in all the containers up to the
        // root. The second needs no walk and gives the picture its height.
        QVERIFY(book.write({EpubFixture::xhtml(body,
                                               QStringLiteral("<style>x img { width: 1px } "
                                                              "img { height: 2px }</style>"))
                                .toUtf8()},
                           {}));
        body.clear();
        const qint64 baseline = statusKiB("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        const NormalizedChapter chapter = book.parse(0);
        const qint64 peak = statusKiB("VmHWM:") - baseline;
        qInfo("a picture under 990 containers of 4 KB of classes each: peak +%lld MB, %s",
              peak / 1024, qPrintable(describeSize(chapter.blocks)));
        // However many containers there are, the chapter is one paragraph with a picture alone,
        // which makes a single image block.
        QCOMPARE(chapter.blocks.size(), 1);
        QVERIFY2(peak < 40 * 1024, qPrintable(QString::number(peak / 1024)));
    }

    // Many pictures in containers, each naming a class, take little memory
    // to match: what is remembered of an element naming a class is about as
    // much as its markup (before: about 1.5 KB each, +80 MB for this
    // chapter of 1 MB).
    void manyElementsOfAClassCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("manyElementsOfAClassCostLittle")))
            QSKIP("measured where it is named, in a process of its own: the other cases leave "
                  "their own memory behind");
        // Three elements naming the class for each picture, 45,000 in all. Their markup is short,
        // so anything remembered for each element soon outweighs it.
        const QString body
            = QStringLiteral(
                  "<div class=\"a\"><p class=\"a\"><img class=\"a\" src=\"a.png\"/></p></div>")
                  .repeated(15000);
        StyledBook book;
        QVERIFY(book.write(
            {EpubFixture::xhtml(body,
                                QStringLiteral("<style>.a .a .a { width: 1px } "
                                               "div.a p.a img.a { height: 2px }</style>"))
                 .toUtf8()},
            {}));
        const qint64 baseline = statusKiB("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        const NormalizedChapter chapter = book.parse(0);
        const qint64 peak = statusKiB("VmHWM:") - baseline;
        qInfo("15,000 pictures in containers naming a class: peak +%lld MB", peak / 1024);
        // Each picture stands alone in its paragraph and becomes a block, so the number shows that
        // none was lost.
        QCOMPARE(chapter.blocks.size(), 15000);
        // Width and height come from two rules that both need the two containers above the
        // picture. The first and the last picture are checked, so a limit on what is remembered
        // must not change the answer late in the chapter.
        QCOMPARE(describeSize({chapter.blocks.first()}), QStringLiteral("1px 2px - -"));
        QCOMPARE(describeSize({chapter.blocks.last()}), QStringLiteral("1px 2px - -"));
        QVERIFY2(peak < 48 * 1024, qPrintable(QString::number(peak / 1024)));
    }

    // A chapter of tens of thousands of style elements of a rule each takes
    // little memory: a sheet counts its index, which takes kilobytes however
    // little it holds (before: +138 MB for this chapter of 2 MB).
    void manyStyleElementsCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("memory is measured in the build users run: the sanitizers' allocator holds freed "
              "memory back");
#endif
        if (!QCoreApplication::arguments().contains(QStringLiteral("manyStyleElementsCostLittle")))
            QSKIP("measured where it is named, in a process of its own: the other cases leave "
                  "their own memory behind");
        QString head;
        // The number in the comment makes each text unique. Equal style elements would be read
        // once and the case would cost nothing.
        for (int i = 0; i < 60000; ++i)
            head += QStringLiteral("<style>/*%1*/ img { width: 1px }</style>").arg(i);
        StyledBook book;
        QVERIFY(book.write(
            {EpubFixture::xhtml(QStringLiteral("<p><img src=\"a.png\"/></p>"), head).toUtf8()},
            {}));
        head.clear();
        const qint64 baseline = statusKiB("VmRSS:");
        QVERIFY(baseline > 0);
        if (!resetPeak())
            QSKIP("the peak resident size cannot be reset here");
        const NormalizedChapter chapter = book.parse(0);
        const qint64 peak = statusKiB("VmHWM:") - baseline;
        qInfo("60,000 style elements: peak +%lld MB", peak / 1024);
        // Every sheet gives the same width, so the result does not depend on how many of them are
        // used before the limit is reached.
        QCOMPARE(describeSize(chapter.blocks), QStringLiteral("1px - - -"));
        QVERIFY2(peak < 64 * 1024, qPrintable(QString::number(peak / 1024)));
    }

    // Pictures sized in percent, as deep as a chapter may nest them, find
    // what they are a share of in time linear in the chapter: the pictures
    // share their containers (before: about 0.35 ms each picture, 14 s for
    // this chapter of 1.5 MB).
    void deepPicturesInPercentCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("time is measured in the build users run");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("deepPicturesInPercentCostLittle")))
            QSKIP("a cost in time, measured where it is named");
        // One container of 50%, 960 plain ones inside it and then all the pictures side by side in
        // the innermost. The closing tags number 961, for the first container and the 960.
        const QString body = QStringLiteral("<div style=\"width: 50%\">")
            + QStringLiteral("<div>").repeated(960)
            + QStringLiteral("<img style=\"width: 50%\" src=\"a.png\"/>").repeated(40000)
            + QStringLiteral("</div>").repeated(961);
        StyledBook book;
        QVERIFY(book.write({EpubFixture::xhtml(body).toUtf8()}, {}));
        QElapsedTimer clock;
        clock.start();
        const NormalizedChapter chapter = book.parse(0);
        const qint64 ms = clock.elapsed();
        qInfo("40,000 pictures in percent, 961 deep: %lld ms", ms);
        QCOMPARE(chapter.blocks.size(), 40000);
        // Half of a half, found through 960 containers that give no width. The first and the last
        // picture must agree, whether the share was worked out or remembered.
        QCOMPARE(describeSize({chapter.blocks.first()}), QStringLiteral("25% - - -"));
        QCOMPARE(describeSize({chapter.blocks.last()}), QStringLiteral("25% - - -"));
        // A generous bound: it takes a few hundred milliseconds.
        QVERIFY2(ms < 5000, qPrintable(QString::number(ms)));
    }

    // Pictures naming tens of thousands of classes are read in linear time,
    // with a sheet or without one (before: 30 s in all, about 5 s for one of
    // 64,000 names and 7 to 14 s for eight of 32,000; a few milliseconds now).
    void picturesOfManyClassesCostLittle()
    {
#if defined(__SANITIZE_ADDRESS__)
        QSKIP("time is measured in the build users run");
#endif
        if (!QCoreApplication::arguments().contains(
                QStringLiteral("picturesOfManyClassesCostLittle")))
            QSKIP("a cost in time, measured where it is named");
        // Makes the names c0, c1 and so on with a blank after each, all different from one
        // another.
        const auto names = [](int count) {
            QString text;
            for (int i = 0; i < count; ++i)
                text += QStringLiteral("c%1 ").arg(i);
            return text;
        };
        const QString one
            = QStringLiteral("<p><img class=\"%1\" src=\"a.png\"/></p>").arg(names(64000));
        // The one argument fills both places, so the div and its picture name the same 32,000
        // classes. The whole is repeated eight times.
        const QString eight
            = QStringLiteral("<div class=\"%1\"><p><img class=\"%1\" src=\"a.png\"/></p></div>")
                  .arg(names(32000))
                  .repeated(8);
        const QString sheet = QStringLiteral(
            "<style>.c1 { width: 5px } img.c2 { height: 6px } div.c3 img.c4 { max-height: 7px }"
            "</style>");
        StyledBook book;
        // The order matters for the results below: one picture with the sheet, one without, then
        // eight without and eight with it.
        QVERIFY(book.write({EpubFixture::xhtml(one, sheet).toUtf8(),
                            EpubFixture::xhtml(one).toUtf8(), EpubFixture::xhtml(eight).toUtf8(),
                            EpubFixture::xhtml(eight, sheet).toUtf8()},
                           {}));
        QElapsedTimer clock;
        clock.start();
        QStringList sizes;
        QList<qint64> times;
        for (int i = 0; i < 4; ++i) {
            const NormalizedChapter chapter = book.parse(i);
            // restart() gives the time since the last start and begins again, so each entry is the
            // time of one chapter. Describing the sizes of a chapter falls into the time of the
            // next.
            times << clock.restart();
            sizes << describeSize(chapter.blocks);
        }
        qInfo("one picture of 64,000 classes: %lld ms with a sheet, %lld ms without; eight of "
              "32,000: %lld ms without, %lld ms with",
              times.at(0), times.at(1), times.at(2), times.at(3));
        // The max-height rule needs a div with the class c3 around the picture. Only the chapter
        // of eight has such a div; the single picture stands in a plain paragraph.
        QCOMPARE(sizes,
                 (QStringList {QStringLiteral("5px 6px - -"), QStringLiteral("- - - -"),
                               QStringLiteral("- - - -"), QStringLiteral("5px 6px - 7px")}));
        // A generous bound for two slow, busy cores: each took well under a
        // second.
        const qint64 total = std::accumulate(times.cbegin(), times.cend(), qint64(0));
        QVERIFY2(total < 5000, qPrintable(QString::number(total)));
    }

    // What a quote holds is its text, in both reading modes: a list right
    // inside it too, one line an item.
    void quotedListIsPartOfTheQuoteText()
    {
        // The list between the two paragraphs must neither be lost nor become a block beside the
        // quote, or the text of the quote would have a gap.
        const NormalizedChapter chapter = parseBody(QStringLiteral(
            "<blockquote><p>He listed:</p><ul><li>the tide</li><li>the wind</li></ul>"
            "<p>and left.</p></blockquote>"));
        QCOMPARE(chapter.blocks.size(), 1);
        QCOMPARE(blockLayoutText(*chapter.blocks.first()),
                 QStringLiteral("He listed:\nthe tide\nthe wind\nand left."));
    }

    void blocks()
    {
        QFETCH(QString, body);
        QFETCH(QString, expected);
        const NormalizedChapter chapter = parseBody(body);
        QCOMPARE(describe(chapter.blocks), expected);
        // The href is handed through as given and is not resolved or changed.
        QCOMPARE(chapter.href, QStringLiteral("c1.xhtml"));
        // no block's layout text has white space at its edges
        for (const ContentBlockPtr &block : chapter.blocks)
            QCOMPARE(blockLayoutText(*block), trimText(blockLayoutText(*block)));
    }

    // A definition is set indented below its term unless it has a margin of
    // its own; terms are not.
    void definitionsAreIndented()
    {
        // The four definitions try the indent by default, a margin of their own and two paragraphs
        // that both inherit the indent. 8px is 0.5em, as 16 pixels make one em.
        const NormalizedChapter chapter = parseBody(QStringLiteral(
            "<dl><dt>Term</dt><dd>Meaning</dd><dd style=\"margin-left: 8px\">Own</dd>"
            "<dd><p>A</p><p>B</p></dd></dl>"));
        // The term, two definitions and the two paragraphs of the last one; the dl itself gives no
        // block.
        QCOMPARE(chapter.blocks.size(), 5);
        QList<std::optional<double>> indents;
        for (const ContentBlockPtr &block : chapter.blocks)
            indents << blockAs<TextParagraph>(block)->leftIndentEm;
        QCOMPARE(indents, (QList<std::optional<double>> {std::nullopt, 2.0, 0.5, 2.0, 2.0}));
        // Indents are kept beside the text and put no blanks into it.
        QCOMPARE(chapterLayoutText(chapter.blocks), QStringLiteral("TermMeaningOwnAB"));
    }

    // A paragraph is set in on its left by its margin and its padding there
    // together.
    void leftIndentIsMarginAndPadding_data()
    {
        QTest::addColumn<QString>("style");
        // A negative number stands for no indent, since the column holds a plain double and 0 is a
        // value of its own.
        QTest::addColumn<double>("indent"); // in em; < 0: none
        QTest::newRow("none") << QStringLiteral("color: red") << -1.0;
        QTest::newRow("margin") << QStringLiteral("margin-left: 3em") << 3.0;
        QTest::newRow("padding") << QStringLiteral("padding-left: 2em") << 2.0;
        // Both count together in em: 1 for the margin and 8 / 16 = 0.5 for the padding.
        QTest::newRow("both") << QStringLiteral("margin-left: 1em; padding-left: 8px") << 1.5;
        // A padding of nought is still something the book says, so the result is an indent of 0
        // and not a missing one.
        QTest::newRow("padding nought") << QStringLiteral("padding-left: 0") << 0.0;
    }
    void leftIndentIsMarginAndPadding()
    {
        QFETCH(QString, style);
        QFETCH(double, indent);
        const NormalizedChapter chapter
            = parseBody(QStringLiteral("<p style=\"%1\">Set in.</p><p>Not set in.</p>").arg(style));
        QCOMPARE(chapter.blocks.size(), 2);
        const std::optional<double> expected
            = indent < 0 ? std::nullopt : std::optional<double>(indent);
        QCOMPARE(std::optional<double>(blockAs<TextParagraph>(chapter.blocks.at(0))->leftIndentEm),
                 expected);
        // The second paragraph shows that an indent stays with its own element and is not carried
        // on to the next.
        QVERIFY(!blockAs<TextParagraph>(chapter.blocks.at(1))->leftIndentEm);
    }

    // A definition's padding sets it further in than its indent, not less.
    void definitionPaddingAddsToItsIndent_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<double>("indent");
        // The indent of 2em that a definition gets by default and 1em of padding make 3.
        QTest::newRow("its text") << QStringLiteral("<dd style=\"padding-left: 1em\">Set in.</dd>")
                                  << 3.0;
        // Padding of nought adds nothing and does not replace the 2em; only a margin does that.
        QTest::newRow("no padding")
            << QStringLiteral("<dd style=\"padding-left: 0\">Set in.</dd>") << 2.0;
        // The padding stands on the paragraph, the default indent comes from the definition around
        // it, and the two still add up: 2 + 16 / 16 = 3.
        QTest::newRow("a paragraph of it")
            << QStringLiteral("<dd><p style=\"padding-left: 16px\">Set in.</p></dd>") << 3.0;
        // The margin of 0 takes the place of the 2em, which leaves the padding's 1em.
        QTest::newRow("its own margin")
            << QStringLiteral("<dd style=\"margin-left: 0; padding-left: 1em\">Set in.</dd>")
            << 1.0;
        // A margin on the inner paragraph also replaces the default, so this is 1 + 1 and not 4.
        QTest::newRow("a paragraph's own margin")
            << QStringLiteral(
                   "<dd><p style=\"margin-left: 1em; padding-left: 1em\">Set in.</p></dd>")
            << 2.0;
    }
    void definitionPaddingAddsToItsIndent()
    {
        QFETCH(QString, body);
        QFETCH(double, indent);
        const NormalizedChapter chapter
            = parseBody(QStringLiteral("<dl><dt>Term</dt>%1</dl>").arg(body));
        // The term is the first block, so the definition under test is the second.
        QCOMPARE(chapter.blocks.size(), 2);
        QCOMPARE(std::optional<double>(blockAs<TextParagraph>(chapter.blocks.at(1))->leftIndentEm),
                 std::optional<double>(indent));
    }

    void plainAndLayoutText()
    {
        // One chapter with nearly every kind of block, to show the two texts side by side. The
        // picture and the divider add nothing to either of them.
        const NormalizedChapter chapter = parseBody(QStringLiteral(
            "<h1>Title</h1><p>One</p><img src=\"a.png\"/><p>Two</p><hr/>"
            "<ul><li>a</li><li><p>b1</p><p>b2</p></li></ul><blockquote><p>q1</p><p>q2</p></"
            "blockquote>"
            "<table><tr><th>x</th><th>y</th></tr><tr><td></td><td>z</td></tr></table>"));
        // The plain text is made to be read: a blank line between blocks, a line for each list
        // item and a bar between cells. The empty cell leaves its place, so the last row begins
        // with a blank and a bar. The two paragraphs of one item run together as "b1b2".
        QCOMPARE(chapter.plainText,
                 QStringLiteral("Title\n\nOne\n\nTwo\n\na\nb1b2\n\nq1\nq2\n\nx | y\n | z"));
        // The layout text has no separators between blocks, items or cells; the only break is the
        // one between the paragraphs of the quote. Positions in a chapter are counted in this text
        // and not in the plain one.
        QCOMPARE(chapterLayoutText(chapter.blocks), QStringLiteral("TitleOneTwoab1b2q1\nq2xyz"));
    }

    void fallbackAndEmptyChapters()
    {
        // A p holding only a picture that names no file gives nothing; the
        // document text stands in.
        NormalizedChapter chapter = parseBody(QStringLiteral("<p><img alt=\"a\"/></p>"),
                                              QStringLiteral("<title>  Head\n title </title>"));
        // The head's title is part of the document text, with its white space collapsed. It
        // becomes a paragraph, so the chapter is not blank.
        QCOMPARE(describe(chapter.blocks), QStringLiteral("P[Head title]"));
        QCOMPARE(chapter.plainText, QStringLiteral("Head title"));

        // With no text anywhere there is nothing to stand in, and an empty chapter is a valid
        // result and no error.
        chapter = parseBody(QStringLiteral("<!-- only a comment -->"));
        QVERIFY(chapter.blocks.isEmpty());
        QVERIFY(chapter.plainText.isEmpty());
        QVERIFY(chapter.linkRanges.isEmpty());

        // A document without a body is read from its root, and all of its text makes one
        // paragraph.
        chapter = ChapterXhtmlParser::parse(QStringLiteral("x"),
                                            QByteArray("<root>no body <b>here</b></root>"));
        QCOMPARE(describe(chapter.blocks), QStringLiteral("P[no body here]"));
    }

    void anchorsAlignAndIndents()
    {
        const NormalizedChapter chapter = parseBody(QStringLiteral(
            "<p id=\" p1 \" style=\"text-align: center ; text-indent:2em; margin-left: 24px; "
            "margin-right: 5%\">"
            "x<span id=\"inner\">y</span></p><h2 id=\"  \" style=\"text-align:Right\">h</h2>"
            "<img id=\"pic\" src=\"a.png\"/><p style=\"text-indent: 1.5; margin-left: "
            "2rem\">z</p>"));
        const auto *p = blockAs<TextParagraph>(chapter.blocks.at(0));
        QVERIFY(p);
        // Blanks around an id are cut off, since a link to the place would name it without them.
        QCOMPARE(p->anchorId, std::optional<QString>(QStringLiteral("p1")));
        QCOMPARE(p->textAlign, std::optional<QString>(QStringLiteral("center")));
        QCOMPARE(p->textIndentEm, std::optional<double>(2.0));
        // 24 pixels are 1.5em at 16 pixels to the em. The right margin is a percentage, which
        // cannot be told in em, so that indent stays unset.
        QCOMPARE(p->leftIndentEm, std::optional<double>(1.5));
        QCOMPARE(p->rightIndentEm, std::nullopt);
        const auto *h = blockAs<HeadingBlock>(chapter.blocks.at(1));
        QVERIFY(h);
        // An id of blanks is no id: it is left out and not stored as an empty string.
        QCOMPARE(h->anchorId, std::nullopt);
        // The value is trimmed but keeps its upper case, so whoever reads it must compare without
        // regard to case.
        QCOMPARE(h->textAlign, std::optional<QString>(QStringLiteral("Right")));
        QCOMPARE(blockAnchorId(*chapter.blocks.at(2)),
                 std::optional<QString>(QStringLiteral("pic")));
        const auto *last = blockAs<TextParagraph>(chapter.blocks.at(3));
        // A number without a unit is taken as em. A length in rem is not read, which leaves the
        // left indent unset.
        QCOMPARE(last->textIndentEm, std::optional<double>(1.5));
        QCOMPARE(last->leftIndentEm, std::nullopt);
    }

    // A link to a container that is cut into its blocks lands on the first
    // of them; a block with an id of its own keeps it.
    void containerIdsGoToTheirFirstBlock()
    {
        const NormalizedChapter chapter = parseBody(QStringLiteral(
            "<div id=\"top\"><h1>T</h1><p>a</p></div>"
            "<section><div id=\"inner\"><p>b</p><p>c</p></div>"
            "<div id=\"outer\"><p id=\"own\">d</p></div></section>"));
        QCOMPARE(chapter.blocks.size(), 5);
        // The ids go to the first block of their container only, so "a" and "c" have none. The id
        // "outer" does not appear at all, because the one paragraph it could go to has its own.
        const QList<std::optional<QString>> expected {
            QStringLiteral("top"), std::nullopt, QStringLiteral("inner"), std::nullopt,
            QStringLiteral("own")};
        for (int i = 0; i < expected.size(); ++i)
            QCOMPARE(blockAnchorId(*chapter.blocks.at(i)), expected.at(i));
    }

    void whiteSpace_data()
    {
        QTest::addColumn<QString>("paragraph");
        QTest::addColumn<QString>("runs");
        // The space stays with the run it was written in, which decides whether it takes on the
        // emphasis. The next row has the same words with the space on the other side of the tag.
        QTest::newRow("space before an inline element")
            << QStringLiteral("Hello <em>world</em>") << QStringLiteral("Hello |world");
        QTest::newRow("space inside the inline element")
            << QStringLiteral("Hello<em> world</em>") << QStringLiteral("Hello| world");
        // Of several blanks in a row the first one counts, across the borders of elements too. The
        // space before the bold word stays in the plain run, and the one inside at its start goes.
        QTest::newRow("spaces on both sides collapse")
            << QStringLiteral("a <b> b </b> c") << QStringLiteral("a |b |c");
        QTest::newRow("source line breaks and indentation")
            << QStringLiteral("first\n      second\tthird") << QStringLiteral("first second third");
        // Line breaks are not white space to be collapsed: two in a row stay two, and only the
        // blanks beside them go.
        QTest::newRow("br keeps a line break, spaces around it go")
            << QStringLiteral("a <br/>  b<br/><br/>c") << QStringLiteral("a\nb\n\nc");
        // Trimming at the edges goes further than collapsing: it also takes line breaks and the
        // wide ideographic spaces that some books indent with.
        QTest::newRow("edges trimmed, including br and wide spaces")
            << QStringLiteral("\n <br/>\u3000\u3000Indented text <br/> ")
            << QStringLiteral("Indented text");
        // A no-break space is not merged with the ordinary space next to it, so both characters
        // stay and count in the offsets.
        QTest::newRow("no-break space is kept inside")
            << QStringLiteral("a\u00A0 b") << QStringLiteral("a\u00A0 b");
        // Runs that hold only blanks at the edge of a paragraph leave nothing behind, not even an
        // empty run that would show as a bar.
        QTest::newRow("empty inline elements vanish")
            << QStringLiteral("<b> </b>x<i> </i>") << QStringLiteral("x");
        // XML itself knows only a handful of names such as amp, so &nbsp; without a declaration is
        // kept letter by letter, while the number in &#x41; is turned into "A".
        QTest::newRow("undeclared entity stays as written")
            << QStringLiteral("a&nbsp;b &amp; &#x41;") << QStringLiteral("a&nbsp;b & A");
    }

    void whiteSpace()
    {
        QFETCH(QString, paragraph);
        QFETCH(QString, runs);
        const NormalizedChapter chapter = parseBody(QStringLiteral("<p>%1</p>").arg(paragraph));
        QCOMPARE(chapter.blocks.size(), 1);
        QCOMPARE(describeRuns(blockAs<TextParagraph>(chapter.blocks.first())->runs), runs);
    }

    void inlineStyles()
    {
        // bold text with an italic word inside
        NormalizedChapter chapter = parseBody(QStringLiteral("<p><b>bold <i>both</i></b></p>"));
        // Takes a copy of the runs, which stays valid when the chapter is replaced further down.
        auto runs = blockAs<TextParagraph>(chapter.blocks.first())->runs;
        QCOMPARE(runs.size(), 2);
        QVERIFY(runs.at(0).bold && !runs.at(0).italic);
        QVERIFY(runs.at(1).bold && runs.at(1).italic);

        // A piece of markup with a test for the one run it should give. The markup is also the
        // message shown on failure, so it names the case.
        struct Case
        {
            const char *markup;
            std::function<bool(const TextRun &)> check;
        };
        const QList<Case> cases {
            {"<strong>x</strong>",
             [](const TextRun &r) {
                 return r.bold;
             }},
            {"<span style=\"font-weight: 700\">x</span>",
             [](const TextRun &r) {
                 // A weight of 700 is bold. Further down, 600 and the relative "bolder" are not
                 // taken as bold.
                 return r.bold;
             }},
            {"<span style=\"font-weight:BOLD\">x</span>",
             [](const TextRun &r) {
                 return r.bold;
             }},
            {"<span style=\"font-weight:600\">x</span>",
             [](const TextRun &r) {
                 return !r.bold;
             }},
            {"<span style=\"font-weight:bolder\">x</span>",
             [](const TextRun &r) {
                 return !r.bold;
             }},
            {"<em>x</em>",
             [](const TextRun &r) {
                 return r.italic;
             }},
            {"<span style=\"font-style:italic\">x</span>",
             [](const TextRun &r) {
                 return r.italic;
             }},
            {"<span style=\"font-style:oblique\">x</span>",
             [](const TextRun &r) {
                 return !r.italic;
             }},
            {"<u>x</u>",
             [](const TextRun &r) {
                 return r.underline && !r.href;
             }},
            {"<span style=\"text-decoration: Underline overline\">x</span>",
             [](const TextRun &r) {
                 // The wanted word is looked for among several in the value and without regard to
                 // case.
                 return r.underline;
             }},
            {"<sup><span>x</span></sup>",
             [](const TextRun &r) {
                 return r.isSuperscript && !r.isSubscript;
             }},
            {"<sub>x</sub>",
             [](const TextRun &r) {
                 return r.isSubscript;
             }},
            {"<span style=\"color:#ABC\">x</span>",
             [](const TextRun &r) {
                 // The short form is lowered in case but not written out to six digits.
                 return r.colorHex == QStringLiteral("#abc");
             }},
            {"<span style=\"color: rgb(255, 0, 10)\">x</span>",
             [](const TextRun &r) {
                 // Each part becomes two hex digits: 255 is ff, 0 is 00 and 10 is 0a.
                 return r.colorHex == QStringLiteral("#ff000a");
             }},
            {"<span style=\"color:#112233\"><span style=\"color:red\">x</span></span>",
             [](const TextRun &r) {
                 // The name "red" is not a colour that can be read here, so the inner element says
                 // nothing and the outer colour goes on.
                 return r.colorHex == QStringLiteral("#112233");
             }},
            {"<span style=\"background-color:#FFFFFF\">x</span>",
             [](const TextRun &r) {
                 return r.backgroundColorHex == QStringLiteral("#ffffff") && !r.colorHex;
             }},
            {"<span style=\"font-size:20px\">x</span>",
             [](const TextRun &r) {
                 // Sizes in pixels are taken against 16: 20 / 16 = 1.25.
                 return r.fontScale == 1.25;
             }},
            {"<span style=\"font-size:1.5em\"><span style=\"font-size:80%\">x</span></span>",
             [](const TextRun &r) {
                 // The scale of the outer element stands; the inner 80% neither replaces it nor
                 // multiplies with it, which would give 1.2.
                 return r.fontScale == 1.5;
             }},
            {"<a href=\"n.xhtml#f\"><span style=\"color:#000\">x</span></a>",
             [](const TextRun &r) {
                 return r.underline && r.href == QStringLiteral("n.xhtml#f") && r.colorHex;
             }},
            {"<a href=\"outer\"><a href=\"inner\">x</a></a>",
             [](const TextRun &r) {
                 // For links too the outer element decides, so one run has one target.
                 return r.href == QStringLiteral("outer");
             }},
            {"<a href=\"\" xlink:href=\"other\">x</a>",
             [](const TextRun &r) {
                 // An empty href is present and therefore hides the other attribute. Without a
                 // target the run is no link and gets no underline either.
                 return !r.href && !r.underline;
             }},
            {"<a xlink:href=\"svg-link\">x</a>",
             [](const TextRun &r) {
                 return r.href == QStringLiteral("svg-link");
             }},
            {"<a style=\"color:#123\" href=\"l\">x</a>",
             [](const TextRun &r) {
                 // A colour written on the link element itself is left out, while the case above
                 // with a span inside the link keeps its colour.
                 return !r.colorHex;
             }},
        };
        for (const Case &c : cases) {
            chapter
                = parseBody(QStringLiteral("<p xmlns:xlink=\"http://www.w3.org/1999/xlink\">%1</p>")
                                .arg(QString::fromUtf8(c.markup)));
            // The run is a reference into the chapter, which is parsed again for each case, so it
            // has to be fetched anew after every parse. If the markup gives more than one run, the
            // text is empty and the check fails.
            const TextRun &run = onlyRun(chapter);
            QVERIFY2(run.text == QLatin1String("x") && c.check(run), c.markup);
        }
    }

    void styleReaders()
    {
        using namespace ChapterInline;
        QCOMPARE(parseFontScale(QStringLiteral(" 1.5EM ")), std::optional<double>(1.5));
        // 24 pixels against 16 are 1.5. The units rem and pt and the words for sizes are not read
        // and give no value, which differs from a scale of 1.
        QCOMPARE(parseFontScale(QStringLiteral("24px")), std::optional<double>(1.5));
        QCOMPARE(parseFontScale(QStringLiteral("2")), std::optional<double>(2.0));
        QCOMPARE(parseFontScale(QStringLiteral("2rem")), std::nullopt);
        QCOMPARE(parseFontScale(QStringLiteral("12pt")), std::nullopt);
        QCOMPARE(parseFontScale(QStringLiteral("large")), std::nullopt);
        QCOMPARE(parseFontScale(std::nullopt), std::nullopt);
        QCOMPARE(normalizeCssColor(QStringLiteral(" #A1B2C3 ")),
                 std::optional<QString>(QStringLiteral("#a1b2c3")));
        QCOMPARE(normalizeCssColor(QStringLiteral("rgb(1,2,3)")),
                 std::optional<QString>(QStringLiteral("#010203")));
        // A part above 255 is brought down to 255, so 300 gives ff.
        QCOMPARE(normalizeCssColor(QStringLiteral("rgb(300, 0, 0)")),
                 std::optional<QString>(QStringLiteral("#ff0000")));
        for (const char *bad :
             {"red", "rgba(1,2,3,0.5)", "hsl(0,0%,0%)", "#abcd", "#aabbccdd", "rgb(10%,0,0)", ""})
            QVERIFY2(!normalizeCssColor(QString::fromUtf8(bad)), bad);

        pugi::xml_document doc;
        doc.load_string("<p style=\"COLOR : red; background: url(http://x/y.png) ; broken\"/>");
        const pugi::xml_node p = doc.first_child();
        // Property names are found without regard to case and to the blanks around them.
        QCOMPARE(styleValue(p, QStringLiteral("color")),
                 std::optional<QString>(QStringLiteral("red")));
        // Only the first colon parts the name from the value, so the colon in the address belongs
        // to the value.
        QCOMPARE(styleValue(p, QStringLiteral("background")),
                 std::optional<QString>(QStringLiteral("url(http://x/y.png)")));
        // A piece without a colon is skipped and does not spoil the ones before it.
        QCOMPARE(styleValue(p, QStringLiteral("broken")), std::nullopt);
    }

    void ruby()
    {
        const NormalizedChapter chapter = parseBody(QStringLiteral(
            "<p><b><ruby>漢<rp>(</rp><rt> kan\n ji </rt><rp>)</rp>字<rt></rt></ruby></b></p>"
            "<p><sup><a href=\"l\"><ruby>x<rt>y</rt></ruby></a></sup></p>"));
        const RunList runs = blockAs<TextParagraph>(chapter.blocks.at(0))->runs;
        // The brackets are put in by the parser: the second paragraph has no rp elements and gets
        // them too, and here those of the rp elements are not doubled. The line break in the
        // reading is collapsed, and the empty reading after the last character gives no empty
        // brackets.
        QCOMPARE(runsText(runs), QStringLiteral("漢(kan ji)字"));
        QCOMPARE(runs.size(), 1); // same style: joined
        QVERIFY(runs.first().bold);
        const RunList second = blockAs<TextParagraph>(chapter.blocks.at(1))->runs;
        // The reading is a run of its own here, because it loses the raised position and the link
        // that its base has. In the first paragraph both have the same style and so are joined.
        QCOMPARE(describeRuns(second), QStringLiteral("x|(y)"));
        QVERIFY(second.at(0).isSuperscript && second.at(0).href);
        // the annotation drops super/subscript and the link, keeps the rest
        QVERIFY(!second.at(1).isSuperscript && !second.at(1).href && second.at(1).underline);
    }

    void linkRanges()
    {
        const NormalizedChapter chapter = parseBody(
            QStringLiteral("<h1>Head <a href=\"#h\">link</a></h1>" // 0..9, link 5..9
                           "<p>a<a href=\"n\">b<br/>c</a> <a href=\"same\">d</a><span/><a "
                           "href=\"same\">e</a></p>" // 9..
                           "<blockquote><p><a href=\"q\">quoted</a></p><p>more</p></blockquote>"
                           "<table><tr><td><a href=\"t\">cell</a></td><td> two </td></tr></table>"
                           "<ul><li><br/></li><li><a href=\"li\">first</a> "
                           "item</li><li><p>p1</p><p><a href=\"p2\">p2</a></p></li></ul>"
                           "<p><a href=\"end\">end</a></p>"));
        // Every start and end below counts into this text, so it is checked first; a shift in it
        // would make all the ranges look wrong.
        const QString layout = chapterLayoutText(chapter.blocks);
        // the item of two paragraphs reads as one (its inline text is not empty)
        QCOMPARE(layout, QStringLiteral("Head linkab\nc dequoted\nmorecelltwofirst itemp1p2end"));
        // The text of quotes and tables counts, but the links in them are not listed: "quoted" at
        // 16 to 22 and "cell" at 27 to 31 have no entry. "Head link" is 9 long, the paragraph runs
        // to 16, the quote to 27 and the table to 34, where the list begins. Ranges include their
        // start and leave out their end.
        const QList<LinkRange> expected {
            {5, 9, QStringLiteral("#h")},
            {10, 13, QStringLiteral("n")}, // "b\nc", the line break inside
            {14, 16, QStringLiteral("same")}, // two sibling links, one run
            {34, 39, QStringLiteral("li")}, // the item of a line break only adds nothing
            {46, 48, QStringLiteral("p2")},
            {48, 51, QStringLiteral("end")},
        };
        QCOMPARE(chapter.linkRanges, expected);
        const QStringList linked {QStringLiteral("link"), QStringLiteral("b\nc"),
                                  QStringLiteral("de"),   QStringLiteral("first"),
                                  QStringLiteral("p2"),   QStringLiteral("end")};
        // Cuts each range out of the text and compares it with the words linked, which catches a
        // pair of numbers that were both changed by mistake.
        for (qsizetype i = 0; i < expected.size(); ++i)
            QCOMPARE(layout.mid(expected[i].start, expected[i].end - expected[i].start),
                     linked.at(i));
    }

    void malformedDocuments_data()
    {
        // Rows for malformedDocuments(). The message is only a part of the one expected, as the
        // XML parser's own wording may stand around it.
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("message");
        QTest::newRow("unclosed tag") << QByteArray("<html><body><p>x</body></html>")
                                      << QStringLiteral("Malformed XML in c1.xhtml: ");
        QTest::newRow("two roots")
            << QByteArray("<html/><html/>") << QStringLiteral("more than one root element");
        QTest::newRow("text after root")
            << QByteArray("<html/>tail") << QStringLiteral("text outside the root");
        QTest::newRow("empty") << QByteArray() << QStringLiteral("Malformed XML in c1.xhtml");
        QTest::newRow("html, not xml") << QByteArray("<html><body><p>one<p>two</body></html>")
                                       << QStringLiteral("Malformed XML");
        // Well-formed, but nested 5000 deep. It is refused for its depth, before any code that
        // calls itself for each level meets it.
        QTest::newRow("hostile nesting")
            << QByteArray("<a>").repeated(5000) + QByteArray("</a>").repeated(5000)
            << QStringLiteral("nested deeper than");
    }

    void malformedDocuments()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, message);
        // The error must be an EpubError; another type would leave the slot and be reported as a
        // failure of its own. If nothing is thrown, QFAIL ends the case.
        try {
            ChapterXhtmlParser::parse(QStringLiteral("c1.xhtml"), bytes);
            QFAIL("parse did not fail");
        } catch (const EpubError &error) {
            QVERIFY2(error.message().contains(message), qPrintable(error.message()));
        }
    }

    void malformedDocumentsAreRecovered_data()
    {
        // Rows for malformedDocumentsAreRecovered(), several with the same bytes that the strict
        // cases refuse. The second column is the output of describe().
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QString>("blocks");
        // Wraps the markup without passing it through an XML writer, as the faults in it have to
        // reach the parser unchanged.
        const auto body = [](const char *inner) {
            return QByteArray("<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>t</title>"
                              "</head><body>")
                + inner + QByteArray("</body></html>");
        };
        QTest::newRow("end tag closes an unclosed inline element")
            << body("<p>An <em>unclosed tag</p><p>The next paragraph</p>")
            << QStringLiteral("P[An |unclosed tag] P[The next paragraph]");
        QTest::newRow("unclosed paragraph")
            << QByteArray("<html><body><p>x</body></html>") << QStringLiteral("P[x]");
        // A new paragraph closes the one still open, as in HTML. They do not end up one inside the
        // other.
        QTest::newRow("html, not xml") << QByteArray("<html><body><p>one<p>two</body></html>")
                                       << QStringLiteral("P[one] P[two]");
        // Elements that never have content, such as hr, br and img, are closed at once, so the
        // text after them is not taken into them.
        QTest::newRow("elements without end tags")
            << body("<p>before</p><hr><p>after <br>the break</p><img src=\"a.png\" alt=x>")
            << QStringLiteral("P[before] D P[after\nthe break] I[a.png;x]");
        // A sign that starts neither an entity nor a tag stands for itself. Real entities on the
        // same line are still turned into their characters, and &nbsp; stays as written, as it
        // does in the strict mode.
        QTest::newRow("stray ampersand and less-than")
            << body("<p>Fish & chips < 3 &amp; more &#x41;&nbsp;</p>")
            << QStringLiteral("P[Fish & chips < 3 & more A&nbsp;]");
        // The value with the missing quotation mark ends at the end of its tag. Were it to run on
        // to the next mark, it would swallow the text of the paragraph.
        QTest::newRow("unquoted and unclosed attribute values")
            << body("<h2 id=h1 class=x>Title</h2><p title=\"open>Text</p>")
            << QStringLiteral("H[Title] P[Text]");
        // End tags with no matching start are passed over and do not close the paragraph they
        // stand in, so its text goes on after them.
        QTest::newRow("stray end tag")
            << body("<p>one</span></div> two</p><p>three</p>")
            << QStringLiteral("P[one two] P[three]");
        QTest::newRow("text after the root")
            << QByteArray("<html><body><p>in</p></body></html>tail") << QStringLiteral("P[in]");
        // The half-written tag at the end is dropped, and the elements still open are closed where
        // the document ends.
        QTest::newRow("document cut off inside a tag")
            << QByteArray("<html><body><p>Start of the text</p><p>cut <em")
            << QStringLiteral("P[Start of the text] P[cut]");
        // The entity stays as a name although the document declares it. Its value never reaches
        // the text, so declarations cannot swell a chapter.
        QTest::newRow("declared entity is not read")
            << QByteArray("<!DOCTYPE html [<!ENTITY e \"boom\">]><html><body><p>a &e; b</p>"
                          "</body></html>")
            << QStringLiteral("P[a &e; b]");
        // In this mode no bytes at all are a chapter without blocks, while the strict mode throws.
        QTest::newRow("empty") << QByteArray() << QString();
    }

    // A reader asking for what can be read of a chapter that is not
    // well-formed gets its text, before the fault and after it, and the
    // location index reads the same tree.
    void malformedDocumentsAreRecovered()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QString, blocks);
        const NormalizedChapter chapter = ChapterXhtmlParser::parse(
            QStringLiteral("c1.xhtml"), bytes, EpubXml::Malformed::Recover);
        QCOMPARE(describe(chapter.blocks), blocks);
        // Joins the text nodes the indexer found, in its order. Each block's text must be found in
        // them, or a location worked out from the index would not fit what the reader shows.
        QString indexed;
        for (const TextNodeEntry &entry :
             ChapterTextIndexer::build(bytes, EpubXml::Malformed::Recover).entries())
            indexed += entry.text;
        // Both sides are collapsed before the comparison, because the index holds the white space
        // of the source while the blocks have it cleaned already.
        const QString words = EpubXml::collapseWhitespace(indexed);
        for (const ContentBlockPtr &block : chapter.blocks) {
            if (blockAs<ImageBlock>(block))
                continue; // its text is the alt attribute
            const QString text = EpubXml::collapseWhitespace(blockPlainText(*block));
            QVERIFY2(words.contains(text), qPrintable(words + QStringLiteral(" / ") + text));
        }
    }

    // Nesting deep enough to exhaust the stack is cut short, the text kept.
    void hostileNestingIsRecoveredFlat()
    {
        // The same depth that the strict mode refuses. The paragraph after the nest shows that
        // reading goes on in the right place once the depth is passed.
        const QByteArray bytes = QByteArray("<html><body>")
            + QByteArray("<div>").repeated(5000) + QByteArray("<p>deep</p>")
            + QByteArray("</div>").repeated(5000) + QByteArray("<p>after</p></body></html>");
        const NormalizedChapter chapter = ChapterXhtmlParser::parse(
            QStringLiteral("c1.xhtml"), bytes, EpubXml::Malformed::Recover);
        QCOMPARE(chapter.plainText, QStringLiteral("deep\n\nafter"));
    }

    void byteOrderMarkAndDoctype()
    {
        // The byte order mark, the XML declaration and the document type stand before the root in
        // many books. None of them may count as text outside the root or show up in the chapter.
        const QByteArray bytes
            = QByteArray("\xEF\xBB\xBF<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
                         "<!DOCTYPE html PUBLIC \"-//W3C//DTD XHTML 1.1//EN\" "
                         "\"http://www.w3.org/TR/xhtml11/DTD/xhtml11.dtd\">\n"
                         "<html><body><p>text</p></body></html>\n");
        const NormalizedChapter chapter = ChapterXhtmlParser::parse(QStringLiteral("c"), bytes);
        QCOMPARE(chapter.plainText, QStringLiteral("text"));
    }

    void malformedUtf8IsReplaced()
    {
        // The pieces are joined at run time because a hex escape takes every hex digit after it:
        // "\xfeb" in one literal would be read as a single number. The two bytes cannot occur in
        // UTF-8.
        const QByteArray bytes = QByteArray("<html><body><p>a") + QByteArray("\xff\xfe", 2)
            + QByteArray("b</p></body></html>");
        const NormalizedChapter chapter = ChapterXhtmlParser::parse(QStringLiteral("c"), bytes);
        QCOMPARE(chapter.plainText.left(1), QStringLiteral("a"));
        // The bad bytes leave the replacement character U+FFFD in the text, and the parse goes on
        // without an error even in the strict mode.
        QVERIFY(chapter.plainText.contains(QChar(0xFFFD)));
    }
};

// Starts a QCoreApplication and no graphical one, so the tests run without a display; QImage, the
// only GUI class used here, can encode pictures without one. The moc output is included after this
// line because the class with Q_OBJECT is declared in a source file and not in a header.
QTEST_GUILESS_MAIN(TestChapterXhtmlParser)
#include "tst_chapter_xhtml_parser.moc"
