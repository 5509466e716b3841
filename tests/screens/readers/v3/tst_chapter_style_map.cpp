// The styles of a chapter's runs, kept once each: a chapter whose every word
// has a colour (or a link) of its own is mapped in about one comparison a
// run, not one for each style kept before it.

#include "screens/readers/v3/page_text_runs.h"

#include <QtTest/QtTest>

#include <memory>

class TestChapterStyleMap : public QObject
{
    Q_OBJECT

private slots:
    void manyStylesAreMappedOnceEach_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<int>("paragraphs");
        QTest::newRow("colours, one paragraph") << u"colour"_qs << 1;
        QTest::newRow("colours, a paragraph each") << u"colour"_qs << 20000;
        QTest::newRow("backgrounds") << u"background"_qs << 1;
        QTest::newRow("links") << u"link"_qs << 1;
    }

    void manyStylesAreMappedOnceEach()
    {
        QFETCH(QString, kind);
        QFETCH(int, paragraphs);
        const int runs = 20000;
        BlockList blocks;
        std::shared_ptr<TextParagraph> paragraph;
        for (int i = 0; i < runs; ++i) {
            if (!paragraph || i % (runs / paragraphs) == 0) {
                paragraph = std::make_shared<TextParagraph>();
                blocks.append(paragraph);
            }
            TextRun run;
            run.text = QStringLiteral("w%1 ").arg(i);
            const QString colour = QStringLiteral("#%1").arg(i, 6, 16, QLatin1Char('0'));
            if (kind == u"colour")
                run.colorHex = colour;
            else if (kind == u"background")
                run.backgroundColorHex = colour;
            else
                run.href = QStringLiteral("#note-%1").arg(i);
            // Every other word bold too: styles alike but for one field.
            run.bold = i % 2;
            paragraph->runs.append(run);
        }
        const ChapterStyleMap map = ChapterStyleMap::build(blocks);
        QVERIFY2(map.stylesCompared() <= 3 * runs,
                 qPrintable(QStringLiteral("%1 comparisons for %2 runs")
                                .arg(map.stylesCompared())
                                .arg(runs)));
        // Each word keeps its own style.
        const QList<StyleSpan> spans = map.spansIn(0, map.layoutTextLength());
        QVERIFY(spans.size() >= runs);
        for (int i : {0, 1, 777, runs - 1}) {
            const QString word = QStringLiteral("w%1 ").arg(i);
            const auto found = std::find_if(spans.cbegin(), spans.cend(), [&](const StyleSpan &s) {
                return s.style.bold == bool(i % 2)
                    && (kind == u"colour"
                            ? s.style.colorHex
                                  == QStringLiteral("#%1").arg(i, 6, 16, QLatin1Char('0'))
                        : kind == u"background"
                            ? s.style.backgroundColorHex
                                  == QStringLiteral("#%1").arg(i, 6, 16, QLatin1Char('0'))
                            : s.style.href == QStringLiteral("#note-%1").arg(i));
            });
            QVERIFY2(found != spans.cend(), qPrintable(word));
        }
    }
};

QTEST_MAIN(TestChapterStyleMap)
#include "tst_chapter_style_map.moc"
