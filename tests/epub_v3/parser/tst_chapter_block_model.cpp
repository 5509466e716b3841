/*
 * Checks the texts drawn from chapter blocks and how blocks store their optional fields. The plain
 * text puts separators between blocks, cells and items and includes a picture's alt text, while
 * the layout text is more compact and is what link ranges are offsets into. A change to the layout
 * text's separators or trimming therefore moves the ranges too. The later tests cover style
 * comparison, unset fields, independent copies and the size of the types in memory.
 */
#include "epub_v3/parser/chapter_block_model.h"

#include <QtTest/QtTest>

namespace {

// A run with an href is also underlined, so it differs in style from a plain run in two fields.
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
        // The image without alt text and the divider add neither text nor a separator of their
        // own, so one blank line remains between the paragraphs. The layout text joins blocks with
        // nothing at all.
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
        // Cells are joined with " | " even when empty, so three empty cells leave two separators,
        // and the row is kept. Plain text keeps the spaces around "a"; layout text trims them and
        // drops the separators.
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
        // The item holding just a line feed trims to nothing. The two parts of the second item are
        // joined with a space here but with a line feed in the plain text, and items follow one
        // another directly.
        QCOMPARE(blockLayoutText(*list), QStringLiteral("x yz"));

        auto quote = std::make_shared<BlockQuoteBlock>();
        quote->children = {paragraph({run(QStringLiteral("q1"), QStringLiteral("#q"))}),
                           image(QStringLiteral("pic")), paragraph({run(QStringLiteral("q2"))})};
        QCOMPARE(blockPlainText(*quote), QStringLiteral("q1\npic\nq2"));
        // The alt text "pic" is in the plain text only, so a picture does not shift layout
        // offsets.
        QCOMPARE(blockLayoutText(*quote), QStringLiteral("q1\nq2"));

        const BlockList blocks {paragraph({run(QStringLiteral("ab")),
                                           run(QStringLiteral("cd"), QStringLiteral("c.xhtml"))}),
                                quote, list,
                                paragraph({run(QStringLiteral("e"), QStringLiteral("#e"))})};
        // The blocks take 0–4, 4–9, 9–13 and 13–14 of the layout text. The link "#q" inside the
        // quote gets no range, but the quote's five characters still count: "x" starts at 4 + 5 =
        // 9, and "z" at 12, after "x y".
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
        // The texts differ, and that does not count as a difference in style.
        QVERIFY(a.hasSameStyle(b));
        b.colorHex = QStringLiteral("#abc");
        QVERIFY(!a.hasSameStyle(b));
        // U+FEFF is not a space to QChar, so QString::trimmed() would stop at it; trimText() has
        // to remove it as well.
        QCOMPARE(trimText(QStringLiteral("\u3000\uFEFF a \u00A0\n")), QStringLiteral("a"));
    }

    // The fields most paragraphs and runs leave unset are kept out of line
    // (or, for a number, as NaN); they must read exactly as the optionals
    // and lists they stand for, and a copy must carry its own values.
    void rareFieldsReadAsOptionals()
    {
        TextRun plain = run(QStringLiteral("a"));
        QVERIFY(!plain.colorHex && !plain.backgroundColorHex && !plain.fontScale && !plain.href);
        QCOMPARE(plain.href.value_or(QStringLiteral("none")), QStringLiteral("none"));
        // An unset field must convert to an empty optional, not to one holding an empty string.
        QCOMPARE(std::optional<QString>(plain.href), std::nullopt);

        // Set to an empty text or to zero is set, not none.
        TextRun set = plain;
        // Even a null QString counts as a value, so whether the field is set cannot be judged from
        // the string being null or empty.
        set.href = QString();
        set.fontScale = 0.0;
        QVERIFY(set.href && set.href->isEmpty() && set.href == QString());
        QVERIFY(set.fontScale && *set.fontScale == 0.0 && set.fontScale == 0.0);
        QVERIFY(!set.hasSameStyle(plain));
        // Clearing works through an empty optional as well as through nullopt, and the run then
        // matches one whose fields were not set.
        set.href = std::optional<QString>();
        set.fontScale = std::nullopt;
        QVERIFY(set.hasSameStyle(plain));
        // No number is read as NaN, so NaN is none.
        set.fontScale = std::nan("");
        QVERIFY(!set.fontScale && set.fontScale.value_or(1.5) == 1.5);
        set.fontScale = 1.4;
        QCOMPARE(std::optional<double>(set.fontScale), std::optional<double>(1.4));
        QVERIFY(set.fontScale != std::optional<double>(1.5));

        auto image = std::make_shared<ImageBlock>();
        image->src = QStringLiteral("icon.png");
        TextParagraph original;
        original.runs = {run(QStringLiteral("x"), QStringLiteral("#n"))};
        original.anchorId = QStringLiteral("p1");
        original.textAlign = std::optional<QString>(QStringLiteral("center"));
        original.leftIndentEm = 2.0;
        original.pictures = QList<PictureAt> {{1, image}};
        TextParagraph copy = original;
        // The copy is changed in different ways: by assigning, writing through the pointer,
        // resetting, appending and editing a run. If it shared storage with the original, one of
        // these would show up in the checks on the original below.
        copy.anchorId = QStringLiteral("p2");
        *copy.textAlign = QStringLiteral("right");
        copy.leftIndentEm.reset();
        copy.pictures.append({0, image});
        copy.runs[0].href = QStringLiteral("#m");
        QCOMPARE(blockAnchorId(original), std::optional<QString>(QStringLiteral("p1")));
        QCOMPARE(blockAnchorId(copy), std::optional<QString>(QStringLiteral("p2")));
        QVERIFY(original.textAlign == QStringLiteral("center") && copy.textAlign == u"right");
        QCOMPARE(original.leftIndentEm.value_or(0), 2.0);
        QVERIFY(!copy.leftIndentEm);
        QCOMPARE(blockPictures(original), (QList<PictureAt> {{1, image}}));
        QCOMPARE(blockPictures(copy).size(), 2);
        QCOMPARE(*original.runs.at(0).href, QStringLiteral("#n"));

        // Emptied, a list is as one never set.
        TextParagraph moved = std::move(copy);
        // Both pictures, the one copied and the one appended, come along with the move.
        QCOMPARE(moved.pictures.size(), 2);
        moved.pictures = QList<PictureAt>();
        QVERIFY(moved.pictures.isEmpty() && moved.pictures == TextParagraph().pictures);
        QVERIFY(blockPictures(moved).isEmpty());
        // With no pictures left to divide it, the paragraph is a single piece again.
        QCOMPARE(blockPieces(moved).size(), 1);
    }

    // What every paragraph and run of an open book costs, whatever it
    // holds: a field added to either is paid for hundreds of thousands of
    // times in a book of short paragraphs.
    void paragraphsAndRunsStaySmall()
    {
        // Turns the size into the failure message, so that a failing check shows the actual number
        // of bytes.
        const auto size = [](std::size_t bytes) {
            return QByteArray::number(qulonglong(bytes));
        };
        // These are upper limits: a field that fits into existing padding passes, as does a type
        // that shrinks.
        QVERIFY2(sizeof(TextRun) <= 64, size(sizeof(TextRun)).constData());
        QVERIFY2(sizeof(TextParagraph) <= 88, size(sizeof(TextParagraph)).constData());
        QVERIFY2(sizeof(HeadingBlock) <= 64, size(sizeof(HeadingBlock)).constData());
    }
};

QTEST_GUILESS_MAIN(TestChapterBlockModel)
#include "tst_chapter_block_model.moc"
