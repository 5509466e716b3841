#pragma once

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Pictures in the reading order. A spine item that is a picture the reader
// draws (JPEG, PNG, GIF, WebP or SVG) is a page of its own showing that
// picture fitted to the page: it is read as a chapter document holding only
// the picture, which the layout engine places on a full page.
namespace PicturePage {

// image/jpeg, image/png, image/gif, image/webp or image/svg+xml, in any case,
// parameters ignored.
bool isPictureType(const QString &mediaType);
bool isSvgType(const QString &mediaType);

// An SVG page that only frames one picture of its own (an <image> and nothing
// else to draw, as scanned books wrap their pages): the archive path of that
// picture, resolved against the folder of `svgFullPath`. None for any other
// SVG, one whose picture is inline (a data: URI), or one that does not parse.
std::optional<QString> framedPicture(const QByteArray &svg, const QString &svgFullPath);

// An SVG made ready for the renderer, which reads nothing but the bytes it
// is given.
struct PreparedSvg
{
    QByteArray bytes;
    // <image> references that are not pictures of the book it could carry
    // (missing, unreadable, another file or address): left out.
    int missingPictures = 0;
};

// `svg` with text that has no font size drawn at 16 units, as browsers do
// (the root element gets font-size 16 when neither it nor its style sets
// one); every text or tspan whose characters are placed one by one (an x or
// y list, as print layouts write) split into one tspan per character at its
// place; and, given `dataUri`, every picture its <image> elements name inside
// the book (resolved against the folder of `svgFullPath`) written into it as
// the data: URI `dataUri` gives for the picture's archive path (none when it
// cannot carry it). The bytes come back unchanged when nothing needed
// changing. None when `svg` is not a well-formed SVG document.
std::optional<PreparedSvg>
preparedSvg(const QByteArray &svg, const QString &svgFullPath,
            const std::function<std::optional<QString>(const QString &path)> &dataUri = {});

// The chapter document standing for a picture page: an XHTML body holding one
// <img> whose src is `src` (an archive path or a reference the asset
// resolver finds).
QByteArray document(const QString &src);

} // namespace PicturePage
