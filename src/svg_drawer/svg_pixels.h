#pragma once

// What the SVG drawing helper (brindova-svg) answers on its standard output:
// this header, then `height` rows of `stride` bytes each, the picture as
// cairo draws it (ARGB32, premultiplied, in the machine's own byte order:
// QImage::Format_ARGB32_Premultiplied). Nothing follows. The program and the
// helper are built together and run on one machine, so the header is written
// and read as it lies in memory. Plain C++: the helper links no Qt.

#include <cstddef>
#include <cstdint>

namespace SvgPixels {

// Changes with any change of the answer's form.
constexpr char kMagic[8] = {'B', 'R', 'S', 'V', 'G', 'P', 'X', '1'};

struct Header
{
    char magic[8];
    std::uint32_t width;
    std::uint32_t height;
    // Bytes of one row: width * 4, rows written without padding.
    std::uint32_t stride;
    std::uint32_t reserved;
};
static_assert(sizeof(Header) == 24);

// The helper reads at most this much of a page; the program never prepares
// a larger one.
constexpr std::size_t kMaxSvgBytes = 80u * 1024 * 1024;
// Nor draws it larger than this on either side.
constexpr int kMaxSide = 4096;

} // namespace SvgPixels
