/*
 * Checks the two placement functions by value: one centres a wanted size on a screen, the other
 * brings a remembered rectangle back onto one. Each data function fills the rows for the test of
 * the same base name, and the expected rectangles leave out the frame, so they lie inside the
 * screen by its margins.
 */
#include "utils/window_placement.h"

#include <QtTest/QtTest>

class TestWindowPlacement : public QObject
{
    Q_OBJECT

private slots:
    void firstWindowFitsTheScreen_data()
    {
        QTest::addColumn<QRect>("area");
        QTest::addColumn<QRect>("geometry");
        // Room for the frame: 8 at the sides and the bottom, 32 for the title.
        QTest::newRow("large screen: 1200 x 800, centred")
            << QRect(0, 0, 1920, 1050) << QRect(360, 137, 1200, 800);
        QTest::newRow("laptop screen: as high as it can")
            << QRect(0, 0, 1366, 738) << QRect(83, 32, 1200, 698);
        QTest::newRow("small screen: whole width and height")
            << QRect(0, 28, 1024, 572) << QRect(8, 60, 1008, 532);
        QTest::newRow("second screen to the right")
            << QRect(1920, 0, 1280, 1024) << QRect(1960, 124, 1200, 800);
    }
    void firstWindowFitsTheScreen()
    {
        QFETCH(QRect, area);
        QTEST(WindowPlacement::firstGeometry(QSize(1200, 800), area), "geometry");
        QVERIFY(area.contains(WindowPlacement::firstGeometry(QSize(1200, 800), area)));
    }

    void storedGeometryComesBackOnScreen_data()
    {
        QTest::addColumn<QRect>("stored");
        QTest::addColumn<QList<QRect>>("areas");
        QTest::addColumn<QRect>("placed");
        const QRect left(0, 0, 1920, 1050);
        const QRect right(1920, 0, 1280, 1024);
        QTest::newRow("on its screen: unchanged")
            << QRect(100, 100, 900, 700) << QList<QRect> {left} << QRect(100, 100, 900, 700);
        QTest::newRow("on the second screen: unchanged")
            << QRect(2000, 50, 900, 700) << QList<QRect> {left, right} << QRect(2000, 50, 900, 700);
        // The right edge may reach 1920 - 8 = 1912, so x becomes 1912 - 900 = 1012.
        QTest::newRow("second screen gone: onto the first")
            << QRect(2000, 50, 900, 700) << QList<QRect> {left} << QRect(1012, 50, 900, 700);
        // With no overlap anywhere the first screen in the list is taken, and each coordinate goes
        // to its nearest limit.
        QTest::newRow("far off every screen: onto the first")
            << QRect(-5000, 4000, 900, 700) << QList<QRect> {left, right}
            << QRect(8, 342, 900, 700);
        QTest::newRow("hanging over the bottom edge: moved up")
            << QRect(300, 600, 900, 700) << QList<QRect> {left} << QRect(300, 342, 900, 700);
        QTest::newRow("from a larger screen: shrunk to fit")
            << QRect(0, 0, 2500, 1400) << QList<QRect> {right} << QRect(1928, 32, 1264, 984);
        // 120 of the 900 columns lie on the left screen and 780 on the right one.
        QTest::newRow("mostly on the second screen: stays there")
            << QRect(1800, 100, 900, 700) << QList<QRect> {left, right}
            << QRect(1928, 100, 900, 700);
    }
    void storedGeometryComesBackOnScreen()
    {
        QFETCH(QRect, stored);
        QFETCH(QList<QRect>, areas);
        QTEST(WindowPlacement::keepOnScreens(stored, areas), "placed");
    }
};

QTEST_GUILESS_MAIN(TestWindowPlacement)
#include "tst_window_placement.moc"
