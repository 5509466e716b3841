/*
 * Fits window rectangles onto the available screen areas: inside() first takes the frame's room
 * off an area, and sizes and positions are then bounded by what is left.
 */
#include "utils/window_placement.h"

#include <algorithm>

namespace WindowPlacement {

namespace {

// A 1920x1080 area leaves 1904x1040.
QRect inside(const QRect &area)
{
    return area.marginsRemoved(kFrameAllowance);
}

qint64 overlap(const QRect &a, const QRect &b)
{
    const QRect common = a.intersected(b);
    return common.isEmpty() ? 0 : qint64(common.width()) * common.height();
}

} // namespace

QSize fitSize(QSize wanted, const QRect &area)
{
    // An area smaller than the frame allowance would give a zero or negative size, hence the floor
    // of 1x1.
    return wanted.boundedTo(inside(area).size()).expandedTo(QSize(1, 1));
}

QRect firstGeometry(QSize wanted, const QRect &area)
{
    QRect geometry(QPoint(0, 0), fitSize(wanted, area));
    geometry.moveCenter(inside(area).center());
    return geometry;
}

QRect keepOnScreens(const QRect &geometry, const QList<QRect> &areas)
{
    if (areas.isEmpty() || geometry.isEmpty())
        return geometry;
    const auto best
        = std::max_element(areas.cbegin(), areas.cend(), [&](const QRect &a, const QRect &b) {
              return overlap(geometry, a) < overlap(geometry, b);
          });
    const QRect &screen = overlap(geometry, *best) > 0 ? *best : areas.first();
    if (screen.contains(geometry))
        return geometry;
    const QRect area = inside(screen);
    QRect placed(geometry.topLeft(), geometry.size().boundedTo(area.size()));
    // right() is left + width - 1, hence the + 1: in an area from 8 to 1911, a window 800 wide
    // starts at 1112 at most.
    placed.moveLeft(std::clamp(placed.left(), area.left(), area.right() - placed.width() + 1));
    placed.moveTop(std::clamp(placed.top(), area.top(), area.bottom() - placed.height() + 1));
    return placed;
}

} // namespace WindowPlacement
