#pragma once

// The parts of an SVG page's preparation (picture_page.cpp) that stand on
// their own: what the page asks of the renderer, its text placed character
// by character, and its size for drawing.

#include "epub_v3/parser/epub_xml.h"

#include <QSize>

#include <optional>

namespace PicturePage::Parts {

// The elements the renderer draws for the document under `root`, every
// reference multiplied out (see kMaxDrawnElements); none when references go
// round in a circle. Counting stops a little past `limit`.
std::optional<qint64> drawnElements(const pugi::xml_node &root, qint64 limit);

// How deeply the elements under `root` nest, `root` itself counting 1 (a
// document counts its root element as 1); counting stops past `limit`.
int nestingDepth(const pugi::xml_node &root, int limit);

// The characters of `element` placed one by one, by x, y, dx, dy or rotate
// lists, as the spans the renderer draws for them (none when fewer than two
// are placed), counted no further than a little past `limit`, and the most
// bytes of markup they take once split. Those placed by x or y lists are
// what splitPlacedCharacters() makes. Reads the lists and the text without
// making anything per character.
struct PlacedCharacters
{
    qint64 spans = 0;
    qint64 bytes = 0;
};
PlacedCharacters placedCharacters(const pugi::xml_node &element, qint64 limit);

// A text or tspan whose characters are placed one by one, holding only text,
// becomes one tspan per placed character (the characters after the last
// place run on in the last one). Returns whether it was split. What it
// makes is within placedCharacters(): a page bounds that before it splits.
bool splitPlacedCharacters(pugi::xml_node element);

// The root made to be drawn `width` pixels wide at its own size; returns
// that size.
QSize sizeForDrawing(pugi::xml_node root, int width);

} // namespace PicturePage::Parts
