#pragma once

#include <QList>
#include <QMargins>
#include <QRect>
#include <QSize>

// Where the main window goes on the screens there are. Geometries are the
// window's inside (without the frame); areas are the screens' available
// geometries (without panels and docks).
namespace WindowPlacement {

// Room kept for the frame the window manager draws around the window.
inline constexpr QMargins kFrameAllowance {8, 32, 8, 8};

// The size of a window that has none stored: `wanted`, shrunk to fit the
// area with its frame.
QSize fitSize(QSize wanted, const QRect &area);

// `wanted` centred in the area, with fitSize's size.
QRect firstGeometry(QSize wanted, const QRect &area);

// A stored geometry brought onto the screens of now: it stays on the area
// it overlaps most (the first area when it overlaps none, as when its screen
// is gone), shrunk to fit that area and moved inside it with room for the
// frame. A geometry that lies inside an area already is returned unchanged.
QRect keepOnScreens(const QRect &geometry, const QList<QRect> &areas);

} // namespace WindowPlacement
