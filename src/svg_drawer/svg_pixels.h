#pragma once

// How the program and its SVG drawing helper (brindova-svg) talk. The helper
// draws page after page: for each it reads one request line on its standard
// input,
//     WIDTH HEIGHT PATH\n
// PATH the page's file in a folder of that drawing alone (the pictures the
// page names lie beside it), and answers on its standard output with this
// header, then `height` rows of `stride` bytes each, the picture as cairo
// draws it (ARGB32, premultiplied, in the machine's own byte order:
// QImage::Format_ARGB32_Premultiplied). Then it waits for the next request.
// A page it cannot draw it says why on its standard error, and ends with a
// status other than 0 (kPictureUnreadableStatus when a picture beside it
// cannot be read: a page is drawn whole or not at all); at the end of its input it ends with 0. The program
// and the helper are built together and run on one machine, so the header
// is written and read as it lies in memory. Plain C++: the helper links no
// Qt.

#include "svg_drawer/svg_limits.h"

#include <cstddef>
#include <cstdint>

namespace SvgPixels {

// Changes with any change of the answer's form.
constexpr char kMagic[8] = {'B', 'R', 'S', 'V', 'G', 'P', 'X', '2'};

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

// The status the helper ends with when a picture beside the page cannot be
// read (the library would leave it out and draw the rest).
constexpr int kPictureUnreadableStatus = 3;

// The longest request line, its newline included.
constexpr std::size_t kMaxRequestBytes = 4096;

} // namespace SvgPixels
