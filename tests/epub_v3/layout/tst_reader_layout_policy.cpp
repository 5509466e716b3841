/*
 * Checks which windows get two pages side by side and how large a page is. In the rows a spread
 * needs paginated mode and a window wider than high, whatever the page count. The page is the
 * window less 84 each way, held between 220 and 1600 wide and 220 and 2400 high; a spread then
 * halves the width after taking off 28.
 */
#include "epub_v3/layout/reader_layout_policy.h"

#include <QtTest/QtTest>

class TestReaderLayoutPolicy : public QObject
{
    Q_OBJECT

private slots:
    void viewport_data()
    {
        QTest::addColumn<QSizeF>("available");
        QTest::addColumn<QString>("mode");
        QTest::addColumn<int>("pageCount");
        QTest::addColumn<bool>("spread");
        QTest::addColumn<QSizeF>("page");

        const QString paginated = QStringLiteral("paginated");
        const QString scrolled = QStringLiteral("scrolled");
        // (916 − 28) / 2 = 444 beside each other, 700 − 84 = 616 high.
        QTest::newRow("landscape, paginated, several pages: spread")
            << QSizeF(1000, 700) << paginated << 3 << true << QSizeF(444, 616);
        QTest::newRow("landscape, scrolled")
            << QSizeF(1000, 700) << scrolled << 3 << false << QSizeF(916, 616);
        // A chapter of one page keeps the spread's page width: lines do not
        // grow to the whole window's width on it.
        QTest::newRow("one page only")
            << QSizeF(1000, 700) << paginated << 1 << true << QSizeF(444, 616);
        QTest::newRow("nothing laid out yet")
            << QSizeF(1000, 700) << paginated << 0 << true << QSizeF(444, 616);
        QTest::newRow("portrait") << QSizeF(700, 900) << paginated << 5 << false
                                  << QSizeF(616, 816);
        QTest::newRow("square is not landscape")
            << QSizeF(900, 900) << paginated << 5 << false << QSizeF(816, 816);
        // 200 − 84 = 116 is raised to 220, so the page may be larger than the window.
        QTest::newRow("tiny window: lower bounds")
            << QSizeF(200, 200) << paginated << 5 << false << QSizeF(220, 220);
        QTest::newRow("huge window: upper bounds")
            << QSizeF(3000, 2800) << scrolled << 5 << false << QSizeF(1600, 2400);
        // The width is limited before it is split: 2916 becomes 1600, and (1600 − 28) / 2 = 786.
        QTest::newRow("spread of a huge window")
            << QSizeF(3000, 1000) << paginated << 5 << true << QSizeF(786, 916);
        // The lower bound applies again after the split: (316 − 28) / 2 = 144 becomes 220, and 300
        // − 84 = 216 becomes 220. The window is still a spread.
        QTest::newRow("spread of a narrow landscape window")
            << QSizeF(400, 300) << paginated << 5 << true << QSizeF(220, 220);
    }
    void viewport()
    {
        QFETCH(QSizeF, available);
        QFETCH(QString, mode);
        QFETCH(int, pageCount);
        QFETCH(bool, spread);
        QFETCH(QSizeF, page);
        // Both calls get the same arguments, since the page width depends on the same choice of
        // spread.
        QCOMPARE(ReaderLayoutPolicy::shouldUseSpread(pageCount, mode, available), spread);
        QCOMPARE(ReaderLayoutPolicy::computePageViewport(pageCount, mode, available), page);
    }
};

QTEST_GUILESS_MAIN(TestReaderLayoutPolicy)
#include "tst_reader_layout_policy.moc"
