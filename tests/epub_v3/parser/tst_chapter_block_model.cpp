#include "epub_v3/parser/chapter_block_model.h"

#include <QtTest/QtTest>

namespace {

TextRun run(const QString &text, std::optional<QString> href = std::nullopt)
{
    TextRun r;
    r.text = text;
    if (href) {
        r.href = href;
        r.underline = true;
    }
    return r;
}

ContentBlockPtr paragraph(RunList runs)
{
    auto p = std::make_shared<TextParagraph>();
    p->runs = std::move(runs);
    return p;
}

ContentBlockPtr image(const QString &alt)
{
    auto i = std::make_shared<ImageBlock>();
    i->src = QStringLiteral("a.png");
    i->alt = alt;
    return i;
}

} // namespace

class TestChapterBlockModel : public QObject
{
    Q_OBJECT

private slots:
    void plainTextSkipsEmptyBlocks()
    {
        const BlockList blocks {paragraph({run(QStringLiteral("One"))}), image(QString()),
                                DividerBlock::shared(), paragraph({run(QStringLiteral("Two"))})};
        QCOMPARE(chapterPlainText(blocks), QStringLiteral("One\n\nTwo"));
        QCOMPARE(chapterLayoutText(blocks), QStringLiteral("OneTwo"));
        QVERIFY(DividerBlock::shared() == DividerBlock::shared());
        QVERIFY(!blockAnchorId(*DividerBlock::shared()));
    }

    void tableRowOfEmptyCells()
    {
        auto table = std::make_shared<SimpleTable>();
        table->rows
            = {TableRowBlock {{TableCellBlock {}, TableCellBlock {}, TableCellBlock {}}, false},
               TableRowBlock {{TableCellBlock {{run(QStringLiteral(" a "))}},
                               TableCellBlock {{run(QStringLiteral("b"))}}},
                              true}};
        QCOMPARE(blockPlainText(*table), QStringLiteral(" |  | \n a  | b"));
        QCOMPARE(blockLayoutText(*table), QStringLiteral("ab"));
    }

    void listAndQuoteTexts()
    {
        auto list = std::make_shared<ListBlock>();
        list->items = {
            ListItem {{run(QStringLiteral("\n"))}},
            ListItem {{run(QStringLiteral("x"), QStringLiteral("#n"))}, {run(QStringLiteral("y"))}},
            ListItem {{run(QStringLiteral("z"), QStringLiteral("#m"))}}};
        QCOMPARE(blockPlainText(*list), QStringLiteral("\n\nx\ny\nz"));
        QCOMPARE(blockLayoutText(*list), QStringLiteral("x yz"));

        auto quote = std::make_shared<BlockQuoteBlock>();
        quote->children = {paragraph({run(QStringLiteral("q1"), QStringLiteral("#q"))}),
                           image(QStringLiteral("pic")), paragraph({run(QStringLiteral("q2"))})};
        QCOMPARE(blockPlainText(*quote), QStringLiteral("q1\npic\nq2"));
        QCOMPARE(blockLayoutText(*quote), QStringLiteral("q1\nq2"));

        const BlockList blocks {paragraph({run(QStringLiteral("ab")),
                                           run(QStringLiteral("cd"), QStringLiteral("c.xhtml"))}),
                                quote, list,
                                paragraph({run(QStringLiteral("e"), QStringLiteral("#e"))})};
        const QList<LinkRange> expected {{2, 4, QStringLiteral("c.xhtml")},
                                         {9, 10, QStringLiteral("#n")},
                                         {12, 13, QStringLiteral("#m")},
                                         {13, 14, QStringLiteral("#e")}};
        QCOMPARE(computeLinkRanges(blocks), expected);
        const QString layout = chapterLayoutText(blocks);
        QCOMPARE(layout, QStringLiteral("abcdq1\nq2x yze"));
        for (const LinkRange &range : expected)
            QVERIFY(range.end <= layout.size());
    }

    void sameStyle()
    {
        TextRun a = run(QStringLiteral("a"));
        TextRun b = run(QStringLiteral("b"));
        QVERIFY(a.hasSameStyle(b));
        b.colorHex = QStringLiteral("#abc");
        QVERIFY(!a.hasSameStyle(b));
        QCOMPARE(trimText(QStringLiteral("\u3000\uFEFF a \u00A0\n")), QStringLiteral("a"));
    }
};

QTEST_GUILESS_MAIN(TestChapterBlockModel)
#include "tst_chapter_block_model.moc"
