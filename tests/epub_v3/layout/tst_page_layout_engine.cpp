#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "layout_test_support.h"
#include "support/epub_fixture.h"

#include <QtTest/QtTest>

#include <stdexcept>

Q_DECLARE_METATYPE(BlockList)

using namespace layout_test;

// Metrics: 10 px per character, body lines 10 × 2 = 20 px, heading lines
// 13 × 1.4 = 18.2 px. A page width of 101 lays lines out at 100 px (10
// characters, two four-letter words); 301 gives 30 characters (six words of
// four or five words of five letters).
namespace {

constexpr double kFont = 10;
constexpr double kLine = 2;

ChapterPages layout(const BlockList &blocks, double pageHeight, double pageWidth = 101)
{
    static const FixedTextMeasurer measurer;
    const PageLayoutEngine engine(measurer);
    return engine.paginate(blocks, 3, kFont, kLine, pageHeight, pageWidth);
}

QList<int> lineCounts(const ChapterPages &pages)
{
    QList<int> out;
    for (const LayoutPage &page : pages) {
        for (const LayoutItem &item : page.items) {
            if (const auto *text = std::get_if<LayoutTextItem>(&item))
                out.append(text->lineCount);
        }
    }
    return out;
}

// Index of the page holding the first item made from block text `text`.
int pageOfText(const ChapterPages &pages, const QString &prefix)
{
    for (const LayoutPage &page : pages) {
        for (const LayoutItem &item : page.items) {
            if (layoutItemText(item).startsWith(prefix))
                return page.pageIndex;
        }
    }
    return -1;
}

// Every item shows exactly the layout text between its offsets, and what lies
// between items (and pages) is white space only.
void verifyAgainstLayoutText(const ChapterPages &pages, const BlockList &blocks)
{
    const QString text = chapterLayoutText(blocks);
    int previousEnd = 0;
    for (const LayoutPage &page : pages) {
        // A page starts at its first text (white space aside), which lies
        // after the text of the page before: its start is the place stored
        // for it.
        const int firstItem = layoutItemBase(page.items.first()).startOffset;
        QVERIFY(page.startOffset >= previousEnd);
        QVERIFY(page.startOffset <= firstItem);
        QVERIFY(trimText(text.mid(page.startOffset, firstItem - page.startOffset)).isEmpty());
        for (const LayoutItem &item : page.items) {
            const LayoutItemBase &base = layoutItemBase(item);
            QVERIFY(base.startOffset >= previousEnd);
            QCOMPARE(layoutItemText(item),
                     text.mid(base.startOffset, base.endOffset - base.startOffset));
            QVERIFY(trimText(text.mid(previousEnd, base.startOffset - previousEnd)).isEmpty());
            previousEnd = base.endOffset;
        }
    }
    QVERIFY(trimText(text.mid(previousEnd)).isEmpty());
}

} // namespace

class TestPageLayoutEngine : public QObject
{
    Q_OBJECT

private slots:
    // A picture is laid out at the size the book gives it, else at its own:
    // narrowed to the page's width, fitted into its height, never enlarged;
    // one of unknown size keeps the slot it always had. A chapter of one
    // picture is a page of it only when the picture is not small.
    void picturesAreLaidOutAtTheirSize_data()
    {
        QTest::addColumn<QString>("given"); // width, height, max-width ("-" for none)
        QTest::addColumn<QSizeF>("own"); // empty: unknown
        QTest::addColumn<bool>("alone"); // the chapter's only block
        QTest::addColumn<double>("height");
        QTest::addColumn<bool>("fullPage");

        QTest::newRow("unknown: the slot")
            << QStringLiteral("- - -") << QSizeF() << false << 260.0 << false;
        QTest::newRow("a checkbox")
            << QStringLiteral("- - -") << QSizeF(12, 13) << false << 13.0 << false;
        QTest::newRow("a large photo")
            << QStringLiteral("- - -") << QSizeF(1600, 1200) << false << 225.75 << false;
        QTest::newRow("a tall strip")
            << QStringLiteral("- - -") << QSizeF(100, 2000) << false << 400.0 << false;
        QTest::newRow("half the page")
            << QStringLiteral("50% - -") << QSizeF(800, 400) << false << 75.25 << false;
        QTest::newRow("two em") << QStringLiteral("2em - -") << QSizeF(64, 64) << false << 20.0
                                << false;
        QTest::newRow("given larger than its own")
            << QStringLiteral("200px 100px -") << QSizeF(20, 10) << false << 100.0 << false;
        QTest::newRow("height alone, unknown")
            << QStringLiteral("- 30px -") << QSizeF() << false << 30.0 << false;
        QTest::newRow("max-width")
            << QStringLiteral("- - 50px") << QSizeF(200, 100) << false << 25.0 << false;
        QTest::newRow("a small picture alone")
            << QStringLiteral("- - -") << QSizeF(100, 80) << true << 80.0 << false;
        QTest::newRow("a large picture alone")
            << QStringLiteral("- - -") << QSizeF(600, 800) << true << 400.0 << true;
        QTest::newRow("unknown alone")
            << QStringLiteral("- - -") << QSizeF() << true << 400.0 << true;
    }

    void picturesAreLaidOutAtTheirSize()
    {
        QFETCH(QString, given);
        QFETCH(QSizeF, own);
        QFETCH(bool, alone);
        QFETCH(double, height);
        QFETCH(bool, fullPage);
        auto picture = std::make_shared<ImageBlock>();
        picture->src = QStringLiteral("p.png");
        const QStringList parts = given.split(QLatin1Char(' '));
        const auto length = [](const QString &text) -> std::optional<CssLength> {
            if (text == QLatin1String("-"))
                return std::nullopt;
            if (text.endsWith(QLatin1Char('%')))
                return CssLength {text.chopped(1).toDouble(), CssLength::Unit::Percent};
            if (text.endsWith(QLatin1String("em")))
                return CssLength {text.chopped(2).toDouble(), CssLength::Unit::Em};
            return CssLength {text.chopped(2).toDouble(), CssLength::Unit::Px};
        };
        picture->width = length(parts.at(0));
        picture->height = length(parts.at(1));
        picture->maxWidth = length(parts.at(2));
        if (!own.isEmpty())
            picture->naturalSize = own;
        const BlockList blocks
            = alone ? BlockList {picture} : BlockList {para(words(3)), picture, para(words(3))};
        const ChapterPages pages = layout(blocks, 400, 301);
        const LayoutImageItem *item = nullptr;
        for (const LayoutPage &page : pages) {
            for (const LayoutItem &placed : page.items) {
                if (const auto *image = std::get_if<LayoutImageItem>(&placed))
                    item = image;
            }
        }
        QVERIFY(item);
        QCOMPARE(item->height, height);
        QCOMPARE(item->fullPage, fullPage);
    }
    // Pictures among a paragraph's text stand as their own items between the
    // pieces of its text, in reading order; the text keeps the offsets it has
    // without them, and every picture of the chapter is on some page.
    void picturesAmongTextAreLaidOutAtTheirPlace_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QStringList>("sequence");

        QTest::newRow("paragraph of a picture alone")
            << QStringLiteral("<p>aaaa</p><p><img src=\"a.png\"/></p><p>bbbb</p>")
            << QStringList {QStringLiteral("aaaa"), QStringLiteral("[a.png]"),
                            QStringLiteral("bbbb")};
        QTest::newRow("picture inside a paragraph")
            << QStringLiteral("<p>one two <img src=\"a.png\"/> three four</p>")
            << QStringList {QStringLiteral("one two"), QStringLiteral("[a.png]"),
                            QStringLiteral("three four")};
        QTest::newRow("pictures at both ends of a heading")
            << QStringLiteral("<h1><img src=\"s.png\"/>Title<img src=\"e.png\"/></h1>")
            << QStringList {QStringLiteral("[s.png]"), QStringLiteral("Title"),
                            QStringLiteral("[e.png]")};
        QTest::newRow("figure with a caption")
            << QStringLiteral("<div class=\"fig\"><p><img src=\"f.png\"/></p>"
                              "<div class=\"caption\">Fig one</div></div>")
            << QStringList {QStringLiteral("[f.png]"), QStringLiteral("Fig one")};
        QTest::newRow("comic pages in one div")
            << QStringLiteral("<div><img src=\"1.jpg\"/><img src=\"2.jpg\"/>"
                              "<img src=\"3.jpg\"/></div>")
            << QStringList {QStringLiteral("[1.jpg]"), QStringLiteral("[2.jpg]"),
                            QStringLiteral("[3.jpg]")};
        QTest::newRow("long text around a picture goes over pages")
            << QStringLiteral("<p>aaaa bbbb cccc dddd eeee ffff <img src=\"m.png\"/>gggg hhhh "
                              "iiii jjjj kkkk llll</p>")
            << QStringList {QStringLiteral("aaaa bbbb cccc dddd eeee ffff"),
                            QStringLiteral("[m.png]"),
                            QStringLiteral("gggg hhhh iiii jjjj kkkk llll")};
        QTest::newRow("picture inside a quote")
            << QStringLiteral("<p>aaaa</p><blockquote><p>said one <img src=\"q.png\"/> she "
                              "two</p></blockquote><p>bbbb</p>")
            << QStringList {QStringLiteral("aaaa"), QStringLiteral("Q:said one"),
                            QStringLiteral("[q.png]"), QStringLiteral("Q:she two"),
                            QStringLiteral("bbbb")};
        QTest::newRow("picture standing in a quote")
            << QStringLiteral("<blockquote><img src=\"d.png\"/><p>quoted</p></blockquote>")
            << QStringList {QStringLiteral("[d.png]"), QStringLiteral("Q:quoted")};
        // An SVG sized in inches is a figure, not an icon standing in the line.
        QTest::newRow("figure of an SVG sized in inches")
            << QStringLiteral("<p>one two <svg xmlns=\"http://www.w3.org/2000/svg\" "
                              "xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"5in\" "
                              "height=\"3in\"><image xlink:href=\"s.png\"/></svg> three "
                              "four</p>")
            << QStringList {QStringLiteral("one two"), QStringLiteral("[s.png]"),
                            QStringLiteral("three four")};
        QTest::newRow("picture given no width is not shown")
            << QStringLiteral("<p>aaaa</p><p><img src=\"z.png\" style=\"width: 0\"/></p>"
                              "<p>bbbb <img src=\"y.png\" width=\"0\"/> cccc</p>")
            << QStringList {QStringLiteral("aaaa bbbb cccc")};
        QTest::newRow("pictures in list items")
            << QStringLiteral("<ol><li>one</li><li>two <img src=\"l.png\"/></li>"
                              "<li><img src=\"m.png\"/></li><li>four</li></ol>")
            << QStringList {QStringLiteral("1.one 2.two"), QStringLiteral("[l.png]"),
                            QStringLiteral("[m.png]"), QStringLiteral("3.four")};
    }

    void picturesAmongTextAreLaidOutAtTheirPlace()
    {
        QFETCH(QString, body);
        QFETCH(QStringList, sequence);
        const NormalizedChapter chapter = ChapterXhtmlParser::parse(
            QStringLiteral("c.xhtml"), EpubFixture::xhtml(body).toUtf8());
        const ChapterPages pages = layout(chapter.blocks, 140);
        verifyAgainstLayoutText(pages, chapter.blocks);
        // What the pages show in order, the text pieces of one block joined
        // again across page breaks.
        // A quote's parts show as "Q:" and their text, a list's items as
        // "<number>.<text>".
        QStringList shown;
        std::size_t lastText = 0; // the kind of the last item when it was text
        for (const LayoutPage &page : pages) {
            for (const LayoutItem &item : page.items) {
                QString itemText;
                if (const auto *image = std::get_if<LayoutImageItem>(&item)) {
                    shown << QStringLiteral("[%1]").arg(image->src);
                    lastText = 0;
                    continue;
                }
                if (const auto *text = std::get_if<LayoutTextItem>(&item)) {
                    itemText = text->text;
                } else if (const auto *quote = std::get_if<LayoutQuoteItem>(&item)) {
                    itemText = quote->text;
                } else if (const auto *list = std::get_if<LayoutListItem>(&item)) {
                    QStringList items;
                    for (qsizetype i = 0; i < list->items.size(); ++i)
                        items << QStringLiteral("%1.%2")
                                     .arg(list->firstNumber + i)
                                     .arg(list->items.at(i));
                    itemText = items.join(QLatin1Char(' '));
                } else {
                    continue;
                }
                if (lastText == item.index() + 1) {
                    shown.last() += QLatin1Char(' ') + itemText;
                } else {
                    shown << (std::holds_alternative<LayoutQuoteItem>(item)
                                  ? QStringLiteral("Q:") + itemText
                                  : itemText);
                }
                lastText = item.index() + 1;
            }
        }
        QCOMPARE(shown, sequence);
    }

    // A highlight stored before pictures among text were shown (its two
    // location strings written by that version for the words after the
    // picture) still covers the same words, and the page showing them holds
    // them at the same offsets.
    void highlightStoredBeforeStillCoversItsWords_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("words");
        QTest::addColumn<QString>("startCfi");
        QTest::addColumn<QString>("endCfi");
        QTest::addColumn<int>("pictures");

        QTest::newRow("paragraph")
            << QStringLiteral("<h1>Dawn</h1><p><img src=\"sky.png\"/></p><p>The harbour at dawn "
                              "<img src=\"gull.png\" alt=\"A gull\"/> with boats and the morning "
                              "tide.</p><p>Second paragraph.</p>")
            << QStringLiteral("the morning tide") << QStringLiteral("epubcfi(/6/2[c1]!/6/3:15)")
            << QStringLiteral("epubcfi(/6/2[c1]!/6/3:31)") << 2;
        QTest::newRow("quote") << QStringLiteral(
            "<h1>Dawn</h1><blockquote><p>The harbour at dawn "
            "<img src=\"gull.png\" alt=\"A gull\"/> with boats.</p>"
            "<p><img src=\"sky.png\"/></p><p>And the morning tide.</p>"
            "</blockquote><p>Second paragraph.</p>")
                               << QStringLiteral("the morning tide")
                               << QStringLiteral("epubcfi(/6/2[c1]!/4/6/1:4)")
                               << QStringLiteral("epubcfi(/6/2[c1]!/4/6/1:20)") << 2;
        QTest::newRow("list item")
            << QStringLiteral("<h1>Dawn</h1><ul><li>The harbour at dawn "
                              "<img src=\"gull.png\" alt=\"A gull\"/> with boats.</li>"
                              "<li><img src=\"sky.png\"/></li><li>And the morning tide.</li>"
                              "</ul><p>Second paragraph.</p>")
            << QStringLiteral("the morning tide") << QStringLiteral("epubcfi(/6/2[c1]!/4/6/1:3)")
            << QStringLiteral("epubcfi(/6/2[c1]!/4/6/1:19)") << 2;
    }

    void highlightStoredBeforeStillCoversItsWords()
    {
        QFETCH(QString, body);
        QFETCH(QString, words);
        QFETCH(QString, startCfi);
        QFETCH(QString, endCfi);
        QFETCH(int, pictures);
        const QByteArray bytes = EpubFixture::xhtml(body).toUtf8();
        const ReadingSelectionCfiRange stored {startCfi, endCfi};

        const ChapterTextIndex index = ChapterTextIndexer::build(bytes);
        const NormalizedChapter chapter
            = ChapterXhtmlParser::parse(QStringLiteral("c1.xhtml"), bytes);
        const QString text = chapterLayoutText(chapter.blocks);
        // What this version stores for the same words is what was stored.
        const int at = int(text.indexOf(words));
        QVERIFY(at >= 0);
        const ReadingSelectionCfiRange now = EpubCfiCodec::generateRange(
            QStringList {QStringLiteral("c1")}, index, {0, at, at + int(words.size())});
        QCOMPARE(now.startCfi, stored.startCfi);
        QCOMPARE(now.endCfi, stored.endCfi);
        // And what was stored reads back as those words.
        const auto indexFor = [&](int) {
            return index;
        };
        const ReadingPosition start = EpubCfiCodec::parse(stored.startCfi, 1, indexFor);
        const ReadingPosition end = EpubCfiCodec::parse(stored.endCfi, 1, indexFor);
        QCOMPARE(text.mid(start.charOffset, end.charOffset - start.charOffset), words);

        const ChapterPages pages = layout(chapter.blocks, 400, 301);
        QString shown;
        int images = 0;
        for (const LayoutPage &page : pages) {
            for (const LayoutItem &item : page.items) {
                images += std::holds_alternative<LayoutImageItem>(item) ? 1 : 0;
                const LayoutItemBase &base = layoutItemBase(item);
                if (base.startOffset <= start.charOffset && end.charOffset <= base.endOffset)
                    shown = layoutItemText(item).mid(start.charOffset - base.startOffset,
                                                     end.charOffset - start.charOffset);
            }
        }
        QCOMPARE(images, pictures);
        QCOMPARE(shown, words);
    }

    void nothingToPlace_data()
    {
        QTest::addColumn<BlockList>("blocks");
        QTest::newRow("no blocks") << BlockList {};
        QTest::newRow("white space only")
            << BlockList {para(QStringLiteral("   ")), para(QStringLiteral("\n\t\u00a0"))};
        QTest::newRow("empty quote and list")
            << BlockList {quote({QStringLiteral(" ")}), list({QStringLiteral("  ")})};
    }
    void nothingToPlace()
    {
        QFETCH(BlockList, blocks);
        QVERIFY(layout(blocks, 400).isEmpty());
    }

    void offsetsCountLayoutTextWithoutSeparators()
    {
        const BlockList blocks {para(QStringLiteral("aaaaa")), para(QStringLiteral("   ")),
                                para(QStringLiteral("bbbbb"))};
        const ChapterPages pages = layout(blocks, 400);
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages[0].chapterIndex, 3);
        QCOMPARE(pages[0].items.size(), 2);
        QCOMPARE(layoutItemBase(pages[0].items[0]).startOffset, 0);
        QCOMPARE(layoutItemBase(pages[0].items[0]).endOffset, 5);
        QCOMPARE(layoutItemBase(pages[0].items[1]).startOffset, 5);
        QCOMPARE(layoutItemBase(pages[0].items[1]).endOffset, 10);
        QCOMPARE(pages[0].startOffset, 0);
        QCOMPARE(pages[0].endOffset, 10);
    }

    // Ten 20-pixel lines meet 56 pixels left: 2 lines there, 5 on the next
    // page (the fifth fills it exactly), the last 3 on a third.
    void paragraphChunksFollowTheRemainingHeight()
    {
        const BlockList blocks {divider(), para(words(20), QStringLiteral("p1"))};
        const ChapterPages pages = layout(blocks, 100);
        QCOMPARE(pages.size(), 3);
        QCOMPARE(lineCounts(pages), (QList<int> {2, 5, 3}));
        QVERIFY(std::holds_alternative<LayoutDividerItem>(pages[0].items[0]));
        QCOMPARE(textAt(pages[0], 1).anchorId, std::optional<QString>(QStringLiteral("p1")));
        QCOMPARE(textAt(pages[1], 0).anchorId, std::nullopt);
        QCOMPARE(textAt(pages[0], 1).height, 40.0);
        QCOMPARE(textAt(pages[1], 0).startOffset, 20);
        QCOMPARE(textAt(pages[1], 0).endOffset, 69);
        QCOMPARE(textAt(pages[1], 0).text, words(20).mid(20, 49));
        // A closed page hands its end offset on as the next page's start.
        QCOMPARE(pages[1].startOffset, 19);
        QCOMPARE(pages[1].endOffset, 69);
        QCOMPARE(pages[2].startOffset, 69);
        QCOMPARE(pages[2].endOffset, 99);
        verifyAgainstLayoutText(pages, blocks);
    }

    void orphanAndShortParagraphRules_data()
    {
        QTest::addColumn<BlockList>("blocks");
        QTest::addColumn<double>("pageHeight");
        QTest::addColumn<double>("pageWidth");
        QTest::addColumn<QList<int>>("expectedLines");
        QTest::addColumn<QList<int>>("itemsPerPage");

        // 26 pixels left after a three-line paragraph (74 of 100).
        QTest::newRow("ten lines, one fits: moves to the next page")
            << BlockList {para(words(18)), para(words(60))} << 100.0 << 301.0
            << QList<int> {3, 5, 5} << QList<int> {1, 1, 1};
        QTest::newRow("two long lines, one fits: first line stays")
            << BlockList {para(words(18)), para(words(10, 5))} << 100.0 << 301.0
            << QList<int> {3, 1, 1} << QList<int> {2, 1};
        // A first line taller than the whole page still goes on an empty page.
        QTest::newRow("line taller than the page") << BlockList {para(words(4))} << 15.0 << 101.0
                                                   << QList<int> {1, 1} << QList<int> {1, 1};
        // A short paragraph that does not fit moves whole…
        QTest::newRow("short paragraph moved whole")
            << BlockList {para(words(2)), para(words(4))} << 60.0 << 101.0 << QList<int> {1, 2}
            << QList<int> {1, 1};
        // …unless it is taller than a page: then it is split.
        QTest::newRow("short paragraph taller than a page")
            << BlockList {para(words(2)), para(words(8))} << 60.0 << 101.0 << QList<int> {1, 3, 1}
            << QList<int> {1, 1, 1};
        // 225 letters in nine lines; eight would fit: the widow rule leaves
        // two lines for the next page.
        QTest::newRow("widow") << BlockList {para(words(3)), para(words(45, 5))} << 194.0 << 301.0
                               << QList<int> {1, 7, 2} << QList<int> {2, 1};
        // Ten of eleven lines fit; the widow rule leaves two, but those two
        // ("ab", "cd") are under nine letters: one more line goes with them.
        QTest::newRow("short tail")
            << BlockList {para(words(3)), para(words(45, 5) + QStringLiteral("\nab\ncd"))} << 234.0
            << 301.0 << QList<int> {1, 8, 3} << QList<int> {2, 1};
        // Under 220 letters the same paragraph keeps its lines where they fit.
        QTest::newRow("no rebalancing below 220 letters")
            << BlockList {para(words(3)), para(words(40, 5) + QStringLiteral("\nab\ncd"))} << 214.0
            << 301.0 << QList<int> {1, 9, 1} << QList<int> {2, 1};
        // A paragraph chunk that fills the page exactly (40 + 14 of 54)
        // leaves nothing: the next paragraph starts a new page.
        QTest::newRow("no room left after the gap")
            << BlockList {para(words(4)), para(QStringLiteral("x"))} << 54.0 << 101.0
            << QList<int> {2, 1} << QList<int> {1, 1};
    }
    void orphanAndShortParagraphRules()
    {
        QFETCH(BlockList, blocks);
        QFETCH(double, pageHeight);
        QFETCH(double, pageWidth);
        QFETCH(QList<int>, expectedLines);
        QFETCH(QList<int>, itemsPerPage);
        const ChapterPages pages = layout(blocks, pageHeight, pageWidth);
        QCOMPARE(lineCounts(pages), expectedLines);
        QList<int> counts;
        for (int i = 0; i < pages.size(); ++i) {
            QCOMPARE(pages[i].pageIndex, i);
            counts.append(int(pages[i].items.size()));
        }
        QCOMPARE(counts, itemsPerPage);
        verifyAgainstLayoutText(pages, blocks);
    }

    // A heading chunk consumes its height + 16, a paragraph chunk + 14: with
    // 78.1 pixels a following divider (44) fits only after a one-line
    // paragraph (78.1 − 34 = 44.1 left), not after a heading (43.9 left).
    void headingAndParagraphGaps_data()
    {
        QTest::addColumn<bool>("startWithHeading");
        QTest::addColumn<double>("pageHeight");
        QTest::addColumn<int>("pageCount");
        QTest::newRow("paragraph, 78.1") << false << 78.1 << 1;
        QTest::newRow("heading, 78.1") << true << 78.1 << 2;
        QTest::newRow("heading, 78.25") << true << 78.25 << 1;
    }
    void headingAndParagraphGaps()
    {
        QFETCH(bool, startWithHeading);
        QFETCH(double, pageHeight);
        QFETCH(int, pageCount);
        const QString first = QStringLiteral("aaaa");
        const BlockList blocks {startWithHeading ? heading(first) : para(first), divider()};
        const ChapterPages pages = layout(blocks, pageHeight);
        QCOMPARE(pages.size(), pageCount);
        const auto &firstItem = textAt(pages[0], 0);
        QCOMPARE(firstItem.isHeading, startWithHeading);
        QCOMPARE(firstItem.height, startWithHeading ? 13 * 1.4 : 20.0);
    }

    // A paragraph's lines are as wide as they are drawn: the page width less
    // one, less its side indents (1 em = 10 px here). Six four-letter words
    // take two to a line of 100 px, one to a line of 80.
    void indentedParagraphsAreMeasuredAtTheirWidth_data()
    {
        QTest::addColumn<double>("leftEm");
        QTest::addColumn<double>("rightEm");
        QTest::addColumn<QList<int>>("expectedLines");
        QTest::newRow("none") << 0.0 << 0.0 << QList<int> {3};
        QTest::newRow("left margin") << 2.0 << 0.0 << QList<int> {4, 2};
        QTest::newRow("right margin") << 0.0 << 2.0 << QList<int> {4, 2};
        QTest::newRow("both sides") << 1.0 << 1.0 << QList<int> {4, 2};
        // However far in a paragraph is set, its lines keep 8 em (80 px):
        // one word a line, as a margin of 2 em leaves.
        QTest::newRow("far in") << 20.0 << 0.0 << QList<int> {4, 2};
        QTest::newRow("far in on both sides") << 1000.0 << 1000.0 << QList<int> {4, 2};
    }
    void indentedParagraphsAreMeasuredAtTheirWidth()
    {
        QFETCH(double, leftEm);
        QFETCH(double, rightEm);
        QFETCH(QList<int>, expectedLines);
        auto paragraph = std::make_shared<TextParagraph>();
        paragraph->runs = runs(words(6));
        if (leftEm > 0)
            paragraph->leftIndentEm = leftEm;
        if (rightEm > 0)
            paragraph->rightIndentEm = rightEm;
        paragraph->textIndentEm = 1.5;
        const BlockList blocks {paragraph};
        const ChapterPages pages = layout(blocks, 80);
        QCOMPARE(lineCounts(pages), expectedLines);
        for (const LayoutPage &page : pages) {
            const LayoutTextItem &item = textAt(page, 0);
            QCOMPARE(item.leftIndentEm, leftEm > 0 ? std::optional<double>(leftEm) : std::nullopt);
            // Only the paragraph's first line is set in.
            QCOMPARE(item.textIndentEm,
                     page.pageIndex == 0 ? std::optional<double>(1.5) : std::nullopt);
        }
        verifyAgainstLayoutText(pages, blocks);
    }

    // A line that cannot fit below what a page holds starts the next page
    // rather than hanging past its bottom edge.
    void lineThatDoesNotFitStartsNextPage()
    {
        const BlockList blocks {para(words(4)), heading(QStringLiteral("Title"))};
        const ChapterPages pages = layout(blocks, 70); // 54 used, 16 left
        QCOMPARE(pages.size(), 2);
        QVERIFY(textAt(pages[1], 0).isHeading);
    }

    void keepTogetherWithImage_data()
    {
        QTest::addColumn<int>("fillerLines");
        QTest::addColumn<double>("pageHeight");
        QTest::addColumn<BlockList>("group");
        QTest::addColumn<int>("groupPage");
        // Paragraph of 4 lines + image: 80 + 14 + 120 + 16 = 230.
        QTest::newRow("paragraph, less than half a page left")
            << 10 << 400.0 << BlockList {para(words(8)), image()} << 1;
        QTest::newRow("paragraph, half a page or more left")
            << 8 << 400.0 << BlockList {para(words(8)), image()} << 0;
        // Heading + caption + image: 18.2 + 16 + 20 + 14 + 120 + 16 = 204.2,
        // against 196 left of 390 (more than half: headings ignore that).
        QTest::newRow("heading, caption, image")
            << 9 << 390.0 << BlockList {heading(QStringLiteral("Plate")), para(words(2)), image()}
            << 1;
        QTest::newRow("heading, long paragraph, image: no estimate")
            << 9 << 390.0 << BlockList {heading(QStringLiteral("Plate")), para(words(30)), image()}
            << 0;
        QTest::newRow("heading, image fits")
            << 9 << 390.0 << BlockList {heading(QStringLiteral("Plate")), image()} << 0;
    }
    void keepTogetherWithImage()
    {
        QFETCH(int, fillerLines);
        QFETCH(double, pageHeight);
        QFETCH(BlockList, group);
        QFETCH(int, groupPage);
        // The text after the group keeps its page full, so that compaction
        // cannot pull the group back.
        BlockList blocks {para(QStringList(2 * fillerLines, QStringLiteral("zzzz")).join(u' '))};
        blocks += group;
        blocks += para(words(20));
        const ChapterPages pages = layout(blocks, pageHeight);
        QCOMPARE(textAt(pages[0], 0).lineCount, fillerLines);
        const auto *first = blockAs<TextParagraph>(group.first());
        const QString firstText
            = first ? runsText(first->runs) : runsText(blockAs<HeadingBlock>(group.first())->runs);
        QCOMPARE(pageOfText(pages, firstText.left(4)), groupPage);
    }

    void imageHeights_data()
    {
        QTest::addColumn<double>("pageWidth");
        QTest::addColumn<double>("pageHeight");
        QTest::addColumn<double>("expected");
        QTest::newRow("narrow page: lower bound") << 101.0 << 400.0 << 120.0;
        QTest::newRow("width within bounds") << 200.0 << 400.0 << 200.0;
        QTest::newRow("wide page: 65 percent of the height") << 500.0 << 400.0 << 260.0;
        QTest::newRow("short page: 160 at least") << 500.0 << 100.0 << 160.0;
    }
    void imageHeights()
    {
        QFETCH(double, pageWidth);
        QFETCH(double, pageHeight);
        QFETCH(double, expected);
        const ChapterPages pages = layout({image(), image()}, pageHeight, pageWidth);
        QCOMPARE(std::get<LayoutImageItem>(pages[0].items[0]).height, expected);
        QVERIFY(!std::get<LayoutImageItem>(pages[0].items[0]).fullPage);
    }

    void singleImageChapterIsAFullPage()
    {
        auto block = std::make_shared<ImageBlock>();
        block->src = QStringLiteral("../images/plate.jpg");
        block->alt = QStringLiteral("Plate");
        block->anchorId = QStringLiteral("fig1");
        const ChapterPages pages = layout({block}, 500, 300);
        QCOMPARE(pages.size(), 1);
        QCOMPARE(pages[0].items.size(), 1);
        const auto &item = std::get<LayoutImageItem>(pages[0].items[0]);
        QVERIFY(item.fullPage);
        QCOMPARE(item.height, 500.0);
        QCOMPARE(item.src, QStringLiteral("../images/plate.jpg"));
        QCOMPARE(item.alt, QStringLiteral("Plate"));
        QCOMPARE(item.anchorId, std::optional<QString>(QStringLiteral("fig1")));
    }

    // 200 pixels left (434 − 234); an image of 160 needs 176, and 72 more
    // when text follows it.
    void imageReservesRoomForFollowingText_data()
    {
        QTest::addColumn<bool>("textFollows");
        QTest::addColumn<int>("imagePage");
        QTest::newRow("followed by a paragraph") << true << 1;
        QTest::newRow("followed by an image") << false << 0;
    }
    void imageReservesRoomForFollowingText()
    {
        QFETCH(bool, textFollows);
        QFETCH(int, imagePage);
        const BlockList blocks {para(words(33)), image(QStringLiteral("first.png")),
                                textFollows ? para(QStringLiteral("after")) : image()};
        const ChapterPages pages = layout(blocks, 434, 160);
        QCOMPARE(textAt(pages[0], 0).lineCount, 11);
        for (const LayoutPage &page : pages) {
            for (const LayoutItem &item : page.items) {
                if (const auto *img = std::get_if<LayoutImageItem>(&item);
                    img && img->src == QLatin1String("first.png")) {
                    QCOMPARE(page.pageIndex, imagePage);
                    QCOMPARE(img->height, 160.0);
                    QCOMPARE(img->startOffset, 33 * 5 - 1);
                    QCOMPARE(img->endOffset, img->startOffset);
                }
            }
        }
    }

    void dividerNeedsItsSpace_data()
    {
        QTest::addColumn<double>("pageHeight");
        QTest::addColumn<int>("dividerPage");
        QTest::addColumn<int>("nextPage");
        QTest::newRow("43 left: new page") << 77.0 << 1 << 2;
        QTest::newRow("44 left: stays and leaves 0") << 78.0 << 0 << 1;
    }
    void dividerNeedsItsSpace()
    {
        QFETCH(double, pageHeight);
        QFETCH(int, dividerPage);
        QFETCH(int, nextPage);
        const ChapterPages pages
            = layout({para(words(2)), divider(), para(QStringLiteral("zz"))}, pageHeight);
        for (const LayoutPage &page : pages) {
            for (const LayoutItem &item : page.items) {
                if (std::holds_alternative<LayoutDividerItem>(item)) {
                    QCOMPARE(page.pageIndex, dividerPage);
                    QCOMPARE(layoutItemBase(item).height, 20.0);
                    QCOMPARE(layoutItemBase(item).anchorId, std::nullopt);
                }
            }
        }
        QCOMPARE(pageOfText(pages, QStringLiteral("zz")), nextPage);
    }

    // The quote is laid out 28 pixels narrower (7 characters a line); three
    // lines fit the first page.
    void quoteSplitsAndKeepsCounting()
    {
        const BlockList blocks {
            quote({QStringLiteral("aaaa bbbb cccc"), QStringLiteral("dddd")}, QStringLiteral("q")),
            para(QStringLiteral("tail"))};
        QCOMPARE(chapterLayoutText(blocks), QStringLiteral("aaaa bbbb cccc\nddddtail"));
        const ChapterPages pages = layout(blocks, 60);
        QCOMPARE(pages.size(), 3);
        const auto &first = std::get<LayoutQuoteItem>(pages[0].items[0]);
        const auto &second = std::get<LayoutQuoteItem>(pages[1].items[0]);
        QCOMPARE(first.text, QStringLiteral("aaaa bbbb cccc"));
        QCOMPARE(first.height, 60.0);
        QCOMPARE(first.anchorId, std::optional<QString>(QStringLiteral("q")));
        QCOMPARE(second.text, QStringLiteral("dddd"));
        QCOMPARE(second.anchorId, std::nullopt);
        // The line feed dropped at the break still counts: "dddd" and the
        // paragraph after it keep their true offsets.
        QCOMPARE(first.startOffset, 0);
        QCOMPARE(first.endOffset, 14);
        QCOMPARE(second.startOffset, 15);
        QCOMPARE(second.endOffset, 19);
        QCOMPARE(textAt(pages[2], 0).startOffset, 19);
        // A page closed inside the quote ends with its part of it; the next
        // page starts there.
        QCOMPARE(pages[0].endOffset, 14);
        QCOMPARE(pages[1].startOffset, 14);
        QCOMPARE(pages[1].endOffset, 19);
        QCOMPARE(pages[2].endOffset, 23);
        verifyAgainstLayoutText(pages, blocks);
    }

    void listChunks()
    {
        // 7 characters a line in a list (24 narrower); the first item is four
        // lines (80 + 8), taller than the 60-pixel page.
        const QString tall = QStringLiteral("aaaa bbbb cccc dddd");
        const BlockList blocks {para(words(2)),
                                list({tall, QStringLiteral("  "), QStringLiteral("x")}, true)};
        const ChapterPages pages = layout(blocks, 60);
        QCOMPARE(pages.size(), 3);
        const auto &alone = std::get<LayoutListItem>(pages[1].items[0]);
        QCOMPARE(alone.items, QStringList {tall});
        QCOMPARE(alone.height, 88.0);
        QVERIFY(alone.ordered);
        QCOMPARE(alone.firstNumber, 1);
        const auto &rest = std::get<LayoutListItem>(pages[2].items[0]);
        QCOMPARE(rest.items, QStringList {QStringLiteral("x")});
        QCOMPARE(rest.height, 28.0);
        QCOMPARE(rest.startOffset, 28);
        QCOMPARE(rest.endOffset, 29);
        // The blank item is not counted.
        QCOMPARE(rest.firstNumber, 2);
        // A page closed inside the list ends with its part of it; the next
        // page starts at its own first item.
        QCOMPARE(pages[0].endOffset, 9);
        QCOMPARE(pages[1].startOffset, 9);
        QCOMPARE(pages[1].endOffset, 28);
        QCOMPARE(pages[2].startOffset, 28);
        QCOMPARE(pages[2].endOffset, 29);
        verifyAgainstLayoutText(pages, blocks);
    }

    // A list or quote much longer than a page, after a paragraph: every page
    // it goes on over starts at its own first item or line, after the start
    // of the page before (a place stored on the fifth page of a bibliography
    // must not reopen on its first), and an ordered list counts on.
    void longBlocksStartEachPageAtTheirText_data()
    {
        QTest::addColumn<BlockList>("blocks");
        QTest::addColumn<int>("minimumPages");
        QStringList items;
        for (int i = 1; i <= 40; ++i)
            items.append(QStringLiteral("item %1 %2").arg(i).arg(words(i % 4 + 1)));
        QStringList sentences;
        for (int i = 1; i <= 30; ++i)
            sentences.append(QStringLiteral("Line %1 %2.").arg(i).arg(words(i % 5 + 2)));
        QTest::newRow("ordered list") << BlockList {para(words(6)), list(items, true)} << 8;
        QTest::newRow("bullet list") << BlockList {para(words(6)), list(items, false)} << 8;
        QTest::newRow("quote") << BlockList {para(words(6)), quote(sentences)} << 8;
        QTest::newRow("quote of one paragraph")
            << BlockList {para(words(6)), quote({sentences.join(QLatin1Char(' '))})} << 8;
        QTest::newRow("list after a quote, then text")
            << BlockList {quote(sentences.mid(0, 12)), list(items.mid(0, 20), true), para(words(40))}
            << 8;
    }
    void longBlocksStartEachPageAtTheirText()
    {
        QFETCH(BlockList, blocks);
        QFETCH(int, minimumPages);
        const ChapterPages pages = layout(blocks, 100);
        QVERIFY2(pages.size() >= minimumPages, qPrintable(QString::number(pages.size())));
        for (qsizetype p = 1; p < pages.size(); ++p) {
            QVERIFY2(pages.at(p).startOffset > pages.at(p - 1).startOffset,
                     qPrintable(QStringLiteral("page %1 starts at %2, as the page before")
                                    .arg(p)
                                    .arg(pages.at(p).startOffset)));
        }
        // Numbers go on from page to page.
        int number = 1;
        for (const LayoutPage &page : pages) {
            for (const LayoutItem &item : page.items) {
                if (const auto *chunk = std::get_if<LayoutListItem>(&item)) {
                    QCOMPARE(chunk->firstNumber, number);
                    number += int(chunk->items.size());
                }
            }
        }
        verifyAgainstLayoutText(pages, blocks);
    }

    void listGroupsItemsThatFit()
    {
        const BlockList blocks {
            list({QStringLiteral("one"), QStringLiteral("two"), QStringLiteral("three")})};
        const ChapterPages pages = layout(blocks, 90); // 28 each: two fit with the gap of 16
        QCOMPARE(pages.size(), 2);
        QCOMPARE(std::get<LayoutListItem>(pages[0].items[0]).items,
                 (QStringList {QStringLiteral("one"), QStringLiteral("two")}));
        QCOMPARE(std::get<LayoutListItem>(pages[1].items[0]).items,
                 QStringList {QStringLiteral("three")});
        verifyAgainstLayoutText(pages, blocks);
    }

    // Two short cells a row: each row alone estimates at the 44 minimum; a
    // 150-pixel page takes three rows (3 × 44 + 16 = 148).
    void tableRepeatsHeaderRows()
    {
        QList<QStringList> rows {{QStringLiteral("h1"), QStringLiteral("h2")}};
        for (int i = 1; i <= 6; ++i)
            rows.append({QStringLiteral("a%1").arg(i), QStringLiteral(" b%1 ").arg(i)});
        const BlockList blocks {table(rows, true)};
        const ChapterPages pages = layout(blocks, 150);
        QCOMPARE(pages.size(), 3);
        const auto &first = std::get<LayoutTableItem>(pages[0].items[0]);
        QCOMPARE(first.rows.size(), 3);
        QCOMPARE(first.repeatedHeaderRows, 0);
        QCOMPARE(first.height, 132.0);
        QCOMPARE(first.startOffset, 0);
        QCOMPARE(first.endOffset, 12);
        for (int p = 1; p < 3; ++p) {
            const auto &chunk = std::get<LayoutTableItem>(pages[p].items[0]);
            QCOMPARE(chunk.repeatedHeaderRows, 1);
            QCOMPARE(chunk.rows.first(),
                     (QStringList {QStringLiteral("h1"), QStringLiteral("h2")}));
            QCOMPARE(chunk.rows.size(), 3);
            QCOMPARE(chunk.height, 132.0);
            QCOMPARE(chunk.anchorId, std::nullopt);
            // Header characters are not counted again.
            QCOMPARE(chunk.endOffset - chunk.startOffset, 8);
        }
        QCOMPARE(std::get<LayoutTableItem>(pages[2].items[0]).rows.last(),
                 (QStringList {QStringLiteral("a6"), QStringLiteral("b6")}));
        verifyAgainstLayoutText(pages, blocks);
    }

    // A row taller than a page goes on over the next pages: every word of it
    // is shown once, in order, each cell part where the layout text has it,
    // and no page holds more than fits. A short label column stays narrow
    // beside a column of long text.
    void tallTableRowContinuesOnTheNextPages()
    {
        QStringList words;
        for (int i = 0; i < 120; ++i)
            words << QStringLiteral("w%1").arg(i);
        const QList<QStringList> rows {{QStringLiteral("Label"), QStringLiteral("Note")},
                                       {QStringLiteral("Note"), words.join(u' ')},
                                       {QStringLiteral("End"), QStringLiteral("last row")}};
        const BlockList blocks {para(QStringLiteral("Before the table.")), table(rows, true),
                                para(QStringLiteral("After."))};
        const double pageHeight = 200;
        const ChapterPages pages = layout(blocks, pageHeight, 301);
        QVERIFY(pages.size() >= 4);
        const QString text = chapterLayoutText(blocks);

        QStringList shown;
        int previousEnd = 0;
        for (const LayoutPage &page : pages) {
            // Each page of the table has a range of its own, following on.
            if (page.pageIndex > 0)
                QCOMPARE(page.startOffset, previousEnd);
            QVERIFY(page.endOffset > page.startOffset);
            previousEnd = page.endOffset;
            double used = 0;
            for (const LayoutItem &item : page.items) {
                used += layoutItemBase(item).height;
                const auto *tableItem = std::get_if<LayoutTableItem>(&item);
                if (!tableItem)
                    continue;
                QCOMPARE(tableItem->cellStarts.size(), tableItem->rows.size());
                QCOMPARE(tableItem->columnWidths.size(), tableItem->rows.size());
                for (qsizetype r = 0; r < tableItem->rows.size(); ++r) {
                    const QList<double> &widths = tableItem->columnWidths.at(r);
                    QCOMPARE(widths.size(), 2);
                    // "Label", "Note", "End": the short column takes far less.
                    QVERIFY2(widths.at(0) < 0.35, qPrintable(QString::number(widths.at(0))));
                    QVERIFY(qFuzzyCompare(widths.at(0) + widths.at(1), 1.0));
                    for (qsizetype c = 0; c < tableItem->rows.at(r).size(); ++c) {
                        const QString cell = tableItem->rows.at(r).at(c);
                        const int start = tableItem->cellStarts.at(r).at(c);
                        if (!cell.isEmpty())
                            QCOMPARE(text.mid(start, cell.size()), cell);
                        if (r >= tableItem->repeatedHeaderRows)
                            shown += cell.split(u' ', Qt::SkipEmptyParts);
                    }
                }
            }
            QVERIFY2(used <= pageHeight, qPrintable(QStringLiteral("page %1 holds %2")
                                                        .arg(page.pageIndex)
                                                        .arg(used)));
        }
        QStringList expected {QStringLiteral("Label"), QStringLiteral("Note"),
                              QStringLiteral("Note")};
        expected += words;
        expected << QStringLiteral("End") << QStringLiteral("last") << QStringLiteral("row");
        QCOMPARE(shown, expected);
        QCOMPARE(pageOfText(pages, QStringLiteral("After.")), pages.last().pageIndex);
    }

    void tableEstimateBounds()
    {
        const ChapterPages one
            = layout({table({{QStringLiteral("a"), QStringLiteral("b")}}, false)}, 400);
        QCOMPARE(std::get<LayoutTableItem>(one[0].items[0]).height, 44.0);
        // A narrow column wraps: "aaaa bbbb cccc" in a 72 − 16 = 56 pixel cell is
        // three 18-pixel lines, 54 + 16 = 70.
        const ChapterPages tall
            = layout({table({{QStringLiteral("aaaa bbbb cccc"), QString()}}, false)}, 400);
        QCOMPARE(std::get<LayoutTableItem>(tall[0].items[0]).height, 70.0);
        QVERIFY_THROWS_EXCEPTION(std::invalid_argument,
                                 layout({table({{QStringLiteral("a")}}, false)}, 400, 60));
    }

    void sameInputSamePages()
    {
        const BlockList blocks {heading(QStringLiteral("One")),
                                para(words(80)),
                                image(),
                                quote({words(30)}),
                                list({words(12), words(3)}),
                                divider(),
                                table({{QStringLiteral("a"), QStringLiteral("b")}}, true)};
        const ChapterPages first = layout(blocks, 180, 201);
        const ChapterPages second = layout(blocks, 180, 201);
        QCOMPARE(first.size(), second.size());
        for (int i = 0; i < first.size(); ++i) {
            QCOMPARE(first[i].startOffset, second[i].startOffset);
            QCOMPARE(first[i].endOffset, second[i].endOffset);
            QCOMPARE(first[i].items.size(), second[i].items.size());
            QVERIFY(!first[i].items.isEmpty());
        }
        verifyAgainstLayoutText(first, blocks);
    }
};

QTEST_GUILESS_MAIN(TestPageLayoutEngine)
#include "tst_page_layout_engine.moc"
