#pragma once

#include <QByteArray>
#include <QSizeF>
#include <QString>

#include <optional>

struct ParsedEpub;

// The size a picture of a book has of its own, read from the start of its
// file without drawing it: a raster's pixels from its header, an SVG's from
// its root element (its width and height when both are absolute lengths,
// else its viewBox). Thread-safe.
namespace PictureNaturalSize {

// How much of a file's start is read first; a JPEG whose size stands behind a
// larger block of camera data is read again up to kMaxHeaderBytes.
constexpr qsizetype kHeaderBytes = 64 * 1024;
constexpr qsizetype kMaxHeaderBytes = 1024 * 1024;

// The size the bytes (a file's start, or all of it) tell, in pixels; none
// when they tell none: an unknown format, a header cut short, or an SVG with
// neither absolute lengths nor a viewBox.
std::optional<QSizeF> fromBytes(const QByteArray &bytes);

// The SVG root element's size (see above); none for anything else.
std::optional<QSizeF> svgSize(const QByteArray &bytes);

// The size of the book's picture `src` (a reference as a chapter writes it,
// found as the reading views find it), read from the start of its file in
// the archive; none when it is not in the book or tells no size.
std::optional<QSizeF> ofBookPicture(const ParsedEpub &book, const QString &src);

} // namespace PictureNaturalSize
