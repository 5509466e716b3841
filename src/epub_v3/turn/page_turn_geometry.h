#pragma once

#include <QPointF>
#include <QPolygonF>
#include <QRectF>

// The numbers behind the page-turn effects, kept apart from painting so that
// they can be checked exactly.
namespace PageTurnGeometry {

// The "standard" effect for an item at x = its display index minus the
// (fractional) current position, clamped to -1..1.
struct StandardTransform
{
    double translateX = 0; // on top of the pager's own scrolling
    double scale = 1; // about the item's centre
    double shadowOpacity = 0.14;
    QPointF shadowOffset;
    double shadowBlur = 30;
    double shadowSpread = 1;
    double contentOpacity = 1;
    double gradientOpacity = 0.05; // black at this, white at 0.7 times it
    bool gradientFromLeft = false; // the black end sits at the left edge
};
StandardTransform standardTransform(double x);

// The page curl. The turning page's corner (bottom right for a forward turn)
// is carried to a point; the fold is the perpendicular bisector between the
// corner and that point. What lies beyond the fold is lifted off the page and
// shows its back, mirrored across the fold.
struct Curl
{
    QPointF corner; // where the corner started
    QPointF point; // where it is now
    QPointF foldPoint; // a point on the fold (the midpoint)
    QPointF foldNormal; // unit vector from the fold towards the corner
    QPolygonF frontVisible; // the part of the page still lying flat
    QPolygonF lifted; // the lifted part in page coordinates (reveals the page below)
    QPolygonF back; // the lifted part mirrored: the back of the page as seen
    bool flat = true; // nothing lifted
};

// The corner's path for a turn progress t in 0..1: from the bottom-right
// corner across to the far left, rising a little in the middle so the fold
// slants like a real sheet.
QPointF cornerPathPoint(const QRectF &page, double t);
Curl curlFor(const QRectF &page, const QPointF &cornerPoint);
// Turn progress of a dragged corner point: 0 at rest, 1 fully turned.
double progressForPoint(const QRectF &page, const QPointF &point);

// Clips a convex polygon to the half plane (X - origin) . normal <= 0.
QPolygonF clipHalfPlane(const QPolygonF &polygon, const QPointF &origin, const QPointF &normal);
QPointF reflect(const QPointF &point, const QPointF &origin, const QPointF &normal);

} // namespace PageTurnGeometry
