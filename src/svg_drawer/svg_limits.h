#pragma once

// What an SVG page may ask of the drawing helper (brindova-svg): the program
// refuses a page beyond any of these before it hands it over, and the helper
// refuses one beyond them too, so that what the program takes for a page it
// can show is what the helper draws. Plain C++: the helper links no Qt.

#include <cstddef>

namespace SvgLimits {

// Bytes of the page the helper reads: its markup with any picture it
// carries itself as a data: URI (the pictures of the book it names lie
// beside it as files of their own).
constexpr std::size_t kMaxPageBytes = 64u * 1024 * 1024;
// Elements nested inside one another, the root counting 1. The helper's XML
// reader is told to take pages larger than its own default limits (it
// would stop at 10,000,000 bytes of one text or value, and at 256 levels):
// this bound is the one both sides keep.
constexpr int kMaxNestingDepth = 256;
// Bytes of the pictures of the book a page shows, the files beside it and
// those it carries, all together.
constexpr std::size_t kMaxPictureBytes = 48u * 1024 * 1024;
// Pixels on either side of the drawing.
constexpr int kMaxSide = 4096;

} // namespace SvgLimits
