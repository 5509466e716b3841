/*
 * Computes the numbers for two page-turn effects in functions that share no state. For the curl,
 * cornerPathPoint turns a progress value into a corner position, and curlFor turns that position
 * into a fold and cuts the page along it. progressForPoint goes the other way, from a dragged
 * point back to progress. standardTransform stands apart and serves the flat effect.
 */
#include "epub_v3/turn/page_turn_geometry.h"

#include <QtMath>

#include <algorithm>
#include <cmath>

namespace PageTurnGeometry {

StandardTransform standardTransform(double x)
{
    x = std::clamp(x, -1.0, 1.0);
    const double a = std::abs(x);
    // v falls as a grows. At x = 0.5 both are 0.5, which gives translateX 38, scale 0.94 and
    // contentOpacity 0.79.
    const double v = std::clamp(1 - a, 0.0, 1.0);
    StandardTransform t;
    t.translateX = 76 * x;
    t.scale = 0.88 + 0.12 * v;
    t.shadowOpacity = 0.14 + 0.16 * a;
    t.shadowOffset = QPointF(-18 * x, 16);
    t.contentOpacity = 0.58 + 0.42 * v;
    t.gradientOpacity = 0.05 + 0.16 * a;
    t.gradientFromLeft = x > 0;
    return t;
}

static double dot(const QPointF &a, const QPointF &b)
{
    return a.x() * b.x() + a.y() * b.y();
}

QPolygonF clipHalfPlane(const QPolygonF &polygon, const QPointF &origin, const QPointF &normal)
{
    QPolygonF out;
    const int n = int(polygon.size());
    for (int i = 0; i < n; ++i) {
        const QPointF a = polygon.at(i);
        const QPointF b = polygon.at((i + 1) % n);
        const double da = dot(a - origin, normal);
        const double db = dot(b - origin, normal);
        if (da <= 0)
            out << a;
        // Only strictly opposite signs add a crossing point, so a vertex lying on the line is not
        // added twice. With da = -1 and db = 3, t is 0.25.
        if ((da < 0 && db > 0) || (da > 0 && db < 0)) {
            const double t = da / (da - db);
            out << a + (b - a) * t;
        }
    }
    return out;
}

// The normal must have length 1; otherwise the mirrored point lands at the wrong distance.
QPointF reflect(const QPointF &point, const QPointF &origin, const QPointF &normal)
{
    return point - 2 * dot(point - origin, normal) * normal;
}

QPointF cornerPathPoint(const QRectF &page, double t)
{
    t = std::clamp(t, 0.0, 1.0);
    const double x = page.right() - 2 * page.width() * t;
    // The sine is 0 at both ends and 1 at t = 0.5, where the corner is 22% of the page height
    // above the bottom.
    const double y = page.bottom() - 0.22 * page.height() * std::sin(M_PI * t);
    return {x, y};
}

Curl curlFor(const QRectF &page, const QPointF &cornerPoint)
{
    Curl curl;
    curl.corner = page.bottomRight();
    curl.point = cornerPoint;
    const QPointF delta = curl.corner - cornerPoint;
    const double length = std::hypot(delta.x(), delta.y());
    const QPolygonF rect(QVector<QPointF> {page.topLeft(), page.topRight(), page.bottomRight(),
                                           page.bottomLeft()});
    // A corner that has hardly moved gives no usable fold direction, and dividing by a zero length
    // would break the normal.
    if (length < 0.5) {
        curl.frontVisible = rect;
        return curl;
    }
    curl.flat = false;
    curl.foldNormal = delta / length;
    curl.foldPoint = (curl.corner + cornerPoint) / 2;
    curl.frontVisible = clipHalfPlane(rect, curl.foldPoint, curl.foldNormal);
    curl.lifted = clipHalfPlane(rect, curl.foldPoint, -curl.foldNormal);
    for (const QPointF &p : std::as_const(curl.lifted))
        curl.back << reflect(p, curl.foldPoint, curl.foldNormal);
    return curl;
}

double progressForPoint(const QRectF &page, const QPointF &point)
{
    if (page.width() <= 0)
        return 0;
    // Inverts the x of cornerPathPoint and ignores y: half the turn is reached at the left edge.
    return std::clamp((page.right() - point.x()) / (2 * page.width()), 0.0, 1.0);
}

} // namespace PageTurnGeometry
