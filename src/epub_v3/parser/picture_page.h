#pragma once

#include <QByteArray>
#include <QString>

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

// The chapter document standing for a picture page: an XHTML body holding one
// <img> whose src is `src` (an archive path or a reference the asset
// resolver finds).
QByteArray document(const QString &src);

} // namespace PicturePage
