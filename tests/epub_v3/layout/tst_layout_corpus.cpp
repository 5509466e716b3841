// Every chapter of every sample book, laid out with the real text layout:
// the page items show the chapter layout text in order, each item exactly the
// characters between its offsets, with nothing but white space left out at
// breaks, and the pages' offset ranges follow each other, each page starting
// at its first text (a page inside a long list or quote included).

#include "epub_v3/layout/page_layout_engine.h"
#include "epub_v3/layout/reader_layout_policy.h"
#include "epub_v3/parser/chapter_xhtml_parser.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/parser/epub_parser.h"
#include "support/test_env.h"

#include <QtTest/QtTest>

#include <algorithm>

namespace {

// Returns an empty text when the chapter's pages are consistent, else what is wrong.
QString checkChapter(const ChapterPages &pages, const QString &text, int chapterIndex)
{
    int itemEnd = 0;
    int pageEnd = 0;
    for (int p = 0; p < pages.size(); ++p) {
        const LayoutPage &page = pages.at(p);
        const QString where = QStringLiteral("page %1: ").arg(p);
        if (page.pageIndex != p || page.chapterIndex != chapterIndex)
            return where + QStringLiteral("wrong index");
        if (page.items.isEmpty())
            return where + QStringLiteral("no items");
        if (page.startOffset > page.endOffset)
            return where
                + QStringLiteral("start %1 after end %2").arg(page.startOffset).arg(page.endOffset);
        if (page.startOffset < pageEnd
            || !trimText(text.mid(pageEnd, page.startOffset - pageEnd)).isEmpty())
            return where
                + QStringLiteral("range %1..%2 does not follow %3")
                      .arg(page.startOffset)
                      .arg(page.endOffset)
                      .arg(pageEnd);
        // The place stored for a page is its start: a page starting before
        // its first text (where the page before starts, say) would reopen on
        // an earlier one.
        const auto showsText = [](const LayoutPage &shown) {
            return std::any_of(shown.items.cbegin(), shown.items.cend(), [](const LayoutItem &item) {
                return layoutItemBase(item).endOffset > layoutItemBase(item).startOffset;
            });
        };
        if (p > 0 && page.startOffset == pages.at(p - 1).startOffset && showsText(pages.at(p - 1)))
            return where + QStringLiteral("starts at %1, as the page before").arg(page.startOffset);
        for (const LayoutItem &item : page.items) {
            const LayoutItemBase &base = layoutItemBase(item);
            if (base.endOffset == base.startOffset)
                continue;
            if (!trimText(text.mid(page.startOffset, base.startOffset - page.startOffset)).isEmpty())
                return where
                    + QStringLiteral("starts at %1, its first text at %2 (the page before starts at %3)")
                          .arg(page.startOffset)
                          .arg(base.startOffset)
                          .arg(p > 0 ? pages.at(p - 1).startOffset : 0);
            break;
        }
        pageEnd = page.endOffset;
        for (const LayoutItem &item : page.items) {
            const LayoutItemBase &base = layoutItemBase(item);
            if (base.startOffset < itemEnd || base.endOffset < base.startOffset)
                return where
                    + QStringLiteral("item %1..%2 out of order after %3")
                          .arg(base.startOffset)
                          .arg(base.endOffset)
                          .arg(itemEnd);
            const QString skipped = text.mid(itemEnd, base.startOffset - itemEnd);
            if (!trimText(skipped).isEmpty())
                return where
                    + QStringLiteral("text left out before item at %1: \"%2\"")
                          .arg(base.startOffset)
                          .arg(skipped.left(60));
            // A table row taller than a page shows a part of each cell on
            // every page: each part must be the layout text at its own start.
            const auto *table = std::get_if<LayoutTableItem>(&item);
            if (table && !table->cellStarts.isEmpty()) {
                for (qsizetype r = table->repeatedHeaderRows; r < table->rows.size(); ++r) {
                    for (qsizetype c = 0; c < table->rows.at(r).size(); ++c) {
                        const QString &cell = table->rows.at(r).at(c);
                        const int start = table->cellStarts.at(r).at(c);
                        if (text.mid(start, cell.size()) != cell)
                            return where
                                + QStringLiteral("table cell at %1 shows \"%2\", layout text \"%3\"")
                                      .arg(start)
                                      .arg(cell.left(60), text.mid(start, cell.size()).left(60));
                    }
                }
                itemEnd = base.endOffset;
                continue;
            }
            const QString expected = text.mid(base.startOffset, base.endOffset - base.startOffset);
            if (layoutItemText(item) != expected)
                return where
                    + QStringLiteral("item at %1 shows \"%2\", layout text \"%3\"")
                          .arg(base.startOffset)
                          .arg(layoutItemText(item).left(60), expected.left(60));
            itemEnd = base.endOffset;
        }
    }
    if (!trimText(text.mid(itemEnd)).isEmpty())
        return QStringLiteral("text after the last item at %1 not placed").arg(itemEnd);
    return QString();
}

} // namespace

class TestLayoutCorpus : public QObject
{
    Q_OBJECT

private slots:
    void everyChapterMatchesItsLayoutText_data()
    {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QSizeF>("window");
        QTest::addColumn<double>("fontSize");
        QTest::addColumn<double>("lineHeight");
        const QStringList books = TestPaths::corpusBooks();
        if (books.isEmpty())
            QTest::newRow("no corpus") << QString() << QSizeF() << 0.0 << 0.0;
        for (const QString &path : books) {
            const QString name = QFileInfo(path).completeBaseName();
            QTest::addRow("%s, 700x900", qPrintable(name))
                << path << QSizeF(700, 900) << 17.0 << 1.75;
            // A small page in large type splits far more blocks.
            QTest::addRow("%s, 320x420", qPrintable(name))
                << path << QSizeF(320, 420) << 22.0 << 1.5;
        }
    }
    void everyChapterMatchesItsLayoutText()
    {
        BRINDOVA_REQUIRE_CORPUS();
        QFETCH(QString, path);
        QFETCH(QSizeF, window);
        QFETCH(double, fontSize);
        QFETCH(double, lineHeight);
        const ParsedEpub book = EpubParser::parseSync(QStringLiteral("corpus"), path, QString());
        const QSizeF page
            = ReaderLayoutPolicy::computePageViewport(0, QStringLiteral("paginated"), window);
        for (const SpineChapter &spine : book.chapters) {
            const std::optional<QByteArray> bytes
                = EpubAssetResolver::loadBytesSync(book, spine.href);
            if (!bytes)
                continue;
            const NormalizedChapter chapter = ChapterXhtmlParser::parse(spine.href, *bytes);
            const ChapterPages pages = PageLayoutEngine::defaultEngine().paginate(
                chapter.blocks, spine.index, fontSize, lineHeight, page.height(), page.width());
            const QString problem
                = checkChapter(pages, chapterLayoutText(chapter.blocks), spine.index);
            QVERIFY2(problem.isEmpty(),
                     qPrintable(QStringLiteral("%1: %2").arg(spine.href, problem)));
        }
        EpubAssetResolver::clearBook(path);
    }
};

QTEST_MAIN(TestLayoutCorpus)
#include "tst_layout_corpus.moc"
