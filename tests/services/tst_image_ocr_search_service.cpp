/*
 * Checks the search through recognised page texts: which pages count, in what order matches come,
 * and where each match and its snippet begin and end. The pages are built in memory by ocrPage and
 * passed straight to the search, so no storage or recognition is involved.
 */
#include "services/image_ocr_search_service.h"

#include <QTest>

namespace {

// Pages count as succeeded unless a test says otherwise, because other pages are not searched.
ImageOcrPage ocrPage(qint64 index, const QString &text,
                     const QString &status = QStringLiteral("succeeded"))
{
    ImageOcrPage page;
    page.pageIndex = index;
    page.text = text;
    page.status = status;
    return page;
}

} // namespace

class TestImageOcrSearchService : public QObject
{
    Q_OBJECT

private slots:
    void pagesInOrderOnlySucceeded()
    {
        // The pages are out of order on purpose; results must follow the page index. Page 2
        // contains the word but failed, and page 3 has no text.
        const QList<ImageOcrPage> pages = {
            ocrPage(4, QStringLiteral("The Whale")),
            ocrPage(0, QStringLiteral("whale and WHALE")),
            ocrPage(2, QStringLiteral("whale"), QStringLiteral("failed")),
            ocrPage(3, QString()),
        };
        // The query has outer blanks and a capital, so it matches only if it is trimmed and
        // compared without case.
        const QList<EpubSearchResult> results
            = ImageOcrSearchService::search(pages, QStringLiteral("  Whale "));
        QCOMPARE(results.size(), 3);
        QCOMPARE(results[0].chapterIndex, 0);
        QCOMPARE(results[0].start, 0);
        QCOMPARE(results[1].chapterIndex, 0);
        // In "whale and WHALE" the second word starts after 5 + 1 + 3 + 1 = 10 characters and ends
        // before 15.
        QCOMPARE(results[1].start, 10);
        QCOMPARE(results[1].end, 15);
        // Titles count pages from 1, so index 0 becomes page 1.
        QCOMPARE(results[0].chapterTitle, QStringLiteral("第 1 页"));
        QCOMPARE(results[2].chapterIndex, 4);
        QCOMPARE(results[2].chapterTitle, QStringLiteral("第 5 页"));
    }

    void overlappingAndBlank()
    {
        const QList<ImageOcrPage> pages = {ocrPage(1, QStringLiteral("aaaa"))};
        const QList<EpubSearchResult> results
            = ImageOcrSearchService::search(pages, QStringLiteral("aa"));
        // After a match the search moves on by one character, so "aa" is found in "aaaa" at 0, 1
        // and 2.
        QCOMPARE(results.size(), 3);
        for (int i = 0; i < 3; ++i)
            QCOMPARE(results[i].start, i);
        // A query of blanks is empty once trimmed and must match nothing.
        QVERIFY(ImageOcrSearchService::search(pages, QStringLiteral("   ")).isEmpty());
        QVERIFY(ImageOcrSearchService::search({}, QStringLiteral("a")).isEmpty());
    }

    void snippetsCutAtTheEdges()
    {
        const QString text = QString(50, u'x') + QStringLiteral("Needle") + QString(10, u'y');
        const QList<EpubSearchResult> results
            = ImageOcrSearchService::search({ocrPage(0, text)}, QStringLiteral("needle"));
        QCOMPARE(results.size(), 1);
        const EpubSearchResult &r = results[0];
        // Of the 50 characters before the match 30 are kept; the ten after it fit whole.
        QCOMPARE(r.snippet, QString(30, u'x') + QStringLiteral("Needle") + QString(10, u'y'));
        // Match positions count from the start of the snippet, not of the page: 30 to 30 + 6 = 36.
        QCOMPARE(r.snippetMatchStart, 30);
        QCOMPARE(r.snippetMatchEnd, 36);
        const QList<EpubSearchResult> early = ImageOcrSearchService::search(
            {ocrPage(0, QStringLiteral("ab Needle"))}, QStringLiteral("NEEDLE"));
        QCOMPARE(early[0].snippet, QStringLiteral("ab Needle"));
        // Only three characters stand before this match, so the snippet starts at the start of the
        // page.
        QCOMPARE(early[0].snippetMatchStart, 3);
    }
};

QTEST_GUILESS_MAIN(TestImageOcrSearchService)
#include "tst_image_ocr_search_service.moc"
