/*
 * Checks the pure geometry behind two page turn effects, without drawing anything. The standard
 * turn maps a signed position to shift, scale, opacities and shadow. The curl takes a point on the
 * corner's path, folds the page between the corner and that point, and returns the flat, lifted
 * and mirrored parts as polygons, which the tests compare by area.
 */
#include "epub_v3/turn/page_turn_geometry.h"

#include <QTest>

#include <cmath>

using namespace PageTurnGeometry;

namespace {

// Shoelace formula: the cross products of neighbouring corners add up to twice the area. The
// modulo joins the last corner to the first, and the absolute value makes the winding direction
// irrelevant. The triangle (0,0), (4,0), (0,3) sums to 12 and gives 6; an empty polygon gives 0.
double area(const QPolygonF &polygon)
{
    double sum = 0;
    for (int i = 0; i < polygon.size(); ++i) {
        const QPointF a = polygon.at(i), b = polygon.at((i + 1) % polygon.size());
        sum += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(sum) / 2;
}

bool near(double a, double b)
{
    // An absolute tolerance also works when the expected value is 0, as in the "at rest" row.
    return std::abs(a - b) < 1e-9;
}

} // namespace

class TestPageTurnGeometry : public QObject
{
    Q_OBJECT
private slots:
    void standardTransform_data()
    {
        QTest::addColumn<double>("x");
        QTest::addColumn<double>("translate");
        QTest::addColumn<double>("scale");
        QTest::addColumn<double>("opacity");
        QTest::addColumn<double>("shadow");
        QTest::addColumn<double>("gradient");
        QTest::addColumn<bool>("fromLeft");
        QTest::newRow("at rest") << 0.0 << 0.0 << 1.0 << 1.0 << 0.14 << 0.05 << false;
        // Scale, opacities and shadow depend on the distance from 0, so this row and the next
        // share them; the shift and the gradient's side follow the sign.
        QTest::newRow("half right") << 0.5 << 38.0 << 0.94 << 0.79 << 0.22 << 0.13 << true;
        QTest::newRow("half left") << -0.5 << -38.0 << 0.94 << 0.79 << 0.22 << 0.13 << false;
        // Positions beyond 1 are held at 1: the shift is 76, twice that at 0.5, and not 228.
        QTest::newRow("clamped") << 3.0 << 76.0 << 0.88 << 0.58 << 0.30 << 0.21 << true;
    }
    void standardTransform()
    {
        QFETCH(double, x);
        QFETCH(double, translate);
        QFETCH(double, scale);
        QFETCH(double, opacity);
        QFETCH(double, shadow);
        QFETCH(double, gradient);
        QFETCH(bool, fromLeft);
        const StandardTransform t = PageTurnGeometry::standardTransform(x);
        QVERIFY(near(t.translateX, translate));
        QVERIFY(near(t.scale, scale));
        QVERIFY(near(t.contentOpacity, opacity));
        QVERIFY(near(t.shadowOpacity, shadow));
        QVERIFY(near(t.gradientOpacity, gradient));
        QCOMPARE(t.gradientFromLeft, fromLeft);
        // The shadow moves against the page: at x = 0.5 it is offset by -9. It is clamped as well,
        // so x = 3 gives -18.
        QVERIFY(near(t.shadowOffset.x(), -18 * std::clamp(x, -1.0, 1.0)));
        QCOMPARE(t.shadowOffset.y(), 16.0);
        QCOMPARE(t.shadowBlur, 30.0);
        QCOMPARE(t.shadowSpread, 1.0);
    }

    void curlAtRestIsFlat()
    {
        const QRectF page(0, 0, 400, 600);
        const Curl curl = curlFor(page, cornerPathPoint(page, 0));
        QVERIFY(curl.flat);
        QVERIFY(near(area(curl.frontVisible), 400 * 600));
    }

    void curlSplitsThePageAlongTheFold_data()
    {
        QTest::addColumn<double>("t");
        QTest::newRow("start") << 0.1;
        QTest::newRow("middle") << 0.5;
        QTest::newRow("late") << 0.9;
    }
    void curlSplitsThePageAlongTheFold()
    {
        QFETCH(double, t);
        const QRectF page(0, 0, 400, 600);
        const Curl curl = curlFor(page, cornerPathPoint(page, t));
        QVERIFY(!curl.flat);
        // Flat part and lifted part make the whole page; the back is the
        // lifted part mirrored, so it is as large.
        QVERIFY(std::abs(area(curl.frontVisible) + area(curl.lifted) - 400 * 600) < 1e-6);
        QVERIFY(std::abs(area(curl.back) - area(curl.lifted)) < 1e-6);
        // The corner itself is lifted and lands on the moving point.
        QVERIFY(curl.lifted.containsPoint(page.bottomRight() - QPointF(0.5, 0.5), Qt::OddEvenFill));
        // The fold is the line through foldPoint at right angles to foldNormal; mirroring the
        // corner in it must give the point the curl was made for.
        const QPointF mirrored = reflect(page.bottomRight(), curl.foldPoint, curl.foldNormal);
        QVERIFY(std::hypot(mirrored.x() - curl.point.x(), mirrored.y() - curl.point.y()) < 1e-9);
        // The fold slants: the corner rises in the middle of the turn.
        QVERIFY(curl.point.y() < page.bottom());
    }

    void curlGrowsMonotonically()
    {
        const QRectF page(0, 0, 400, 600);
        double last = 0;
        // Starts above 0, where the page is flat and nothing is lifted, as the first area must
        // already exceed 0.
        for (double t = 0.05; t < 1; t += 0.05) {
            const double lifted = area(curlFor(page, cornerPathPoint(page, t)).lifted);
            QVERIFY(lifted > last);
            last = lifted;
        }
        // At the end of the path no flat part is left.
        QVERIFY(area(curlFor(page, cornerPathPoint(page, 1)).frontVisible) < 1e-6);
        // The left edge is half way through the turn, since the corner goes on past it. A point
        // beyond the right edge gives 0, not a negative progress.
        QCOMPARE(progressForPoint(page, QPointF(0, 300)), 0.5);
        QCOMPARE(progressForPoint(page, QPointF(500, 300)), 0.0);
    }
};

QTEST_GUILESS_MAIN(TestPageTurnGeometry)
#include "tst_page_turn_geometry.moc"
