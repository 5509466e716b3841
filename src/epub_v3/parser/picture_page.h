#pragma once

#include "svg_drawer/svg_limits.h"

#include <QByteArray>
#include <QList>
#include <QSize>
#include <QString>

#include <atomic>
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

// What an SVG page may ask of the renderer. A page beyond any of these is
// refused: it is not prepared, and so never drawn. Those the drawing helper
// keeps too come from the header both read (svg_drawer/svg_limits.h).
// Bytes of the document itself, pictures it carries as data: URIs included.
constexpr qsizetype kMaxSvgBytes = qsizetype(SvgLimits::kMaxPageBytes);
// Elements nested inside one another, the root counting 1.
constexpr int kMaxNestingDepth = SvgLimits::kMaxNestingDepth;
// Bytes of its markup: the document without the data: pictures it carries,
// with what splitting its characters placed one by one adds.
constexpr qsizetype kMaxSvgMarkupBytes = 8 * 1024 * 1024;
// Elements drawn, each <use> (and each reference to a clip path, mask,
// marker, filter or pattern) counting the elements it draws again, multiplied out
// through references to references; a filter primitive, which works on
// every pixel it covers, counts as kFilterPrimitiveWeight elements; a text
// whose characters are placed one by one counts a span for each, as it is
// drawn. Counted before anything of the page is made.
constexpr qint64 kMaxDrawnElements = 60000;
constexpr qint64 kFilterPrimitiveWeight = 500;
// Bytes of the pictures of the book it shows (handed over beside it, or
// carried in it as data: addresses, which are handed over beside it too),
// and the pixels they decode to.
constexpr qint64 kMaxPictureBytes = qint64(SvgLimits::kMaxPictureBytes);
constexpr qint64 kMaxPicturePixels = 64LL * 1024 * 1024;
// What a picture handed over costs however small it is: a file written
// beside the page, read and decoded by the renderer, each with a surface of
// its own. It counts at least this much against kMaxPictureBytes, which so
// bounds the pictures one page may hand over (768 of them).
constexpr qint64 kMinPictureCost = 64 * 1024;
constexpr qint64 pictureCost(qint64 bytes)
{
    return bytes > kMinPictureCost ? bytes : kMinPictureCost;
}
// The entities its document type declares: svg_entities.h.

// A picture of the book an SVG page shows: its file as the renderer reads it
// (a PNG or a JPEG, "png" or "jpg" its ending, or an SVG made ready as a page
// of its own that names no picture, "svg"), and its size in pixels (an
// invalid size when it is not known).
struct Picture
{
    QByteArray bytes;
    QSize size;
    QString suffix = QStringLiteral("png");
    // A picture of the book that is not drawn (its bytes then empty), and
    // why: of a kind the renderer does not draw (an SVG, say), larger than
    // any page may show, or damaged (of a kind drawn, but not readable).
    enum class Refusal { None, KindNotDrawn, TooLarge, Damaged };
    Refusal refusal = Refusal::None;
};

// A picture handed to the renderer beside its page, under the name the
// page's <image> elements give it.
struct PictureFile
{
    QString name;
    QByteArray bytes;
};

// An SVG made ready for the renderer, which reads nothing but its bytes and
// the pictures beside it.
struct PreparedSvg
{
    QByteArray bytes;
    // The pictures of the book it shows, each once, however often it names
    // it: its <image> elements name them by these files' names.
    QList<PictureFile> pictures;
    // <image> references that are not pictures of the book it could show
    // (missing, unreadable, another file or address, beyond the bounds for
    // pictures): left out.
    int missingPictures = 0;
    // Of those, the ones that are in the book (or carried in the page): too
    // large alone, past the bounds for pictures with those before them (too
    // many together), of a kind not drawn, or damaged.
    int picturesTooLarge = 0;
    int picturesTooMany = 0;
    int picturesOfKindNotDrawn = 0;
    int picturesDamaged = 0;
    // Why it was not prepared (preparedSvg() gave none), when it came back
    // as it was: see PageRefusal.
    enum class PageRefusal {
        None,
        Unreadable, // no well-formed SVG document
        BeyondBounds, // asks more of the renderer than the bounds above allow
        NotWanted, // no longer wanted while it was made ready
    };
    PageRefusal refusal = PageRefusal::None;
    // Nothing in it draws (only titles, descriptions, metadata, styles and
    // definitions): an empty page by design.
    bool blank = false;
    // preparedForDrawing(): the size in pixels it is drawn at, which its
    // root now names as its own.
    QSize pixels;
};

// No SVG is drawn larger than this on either side.
constexpr int kMaxDrawnSide = SvgLimits::kMaxSide;

// `svg` with text that has no font size drawn at 16 units, as browsers do
// (the root element gets font-size 16 when neither it nor its style sets
// one); every text or tspan whose characters are placed one by one (an x or
// y list, as print layouts write) split into one tspan per character (a
// letter and its combining marks stay together) at its place; the entities
// its document type declares expanded and the document type dropped (an
// external entity is never read: its references are left out); and, given
// `bookPicture`, every picture its <image> elements name inside the book
// (resolved against the folder of `svgFullPath`) handed over beside it
// (`pictures`), as `bookPicture` gives it for the picture's archive path
// (none when it cannot be shown), its <image> elements naming that file. A
// picture named more than once is handed over once. The bytes come
// back unchanged when nothing needed changing. None when `svg` is not a
// well-formed SVG document or is beyond the bounds above; `error` then says
// why. The document type is always dropped: nothing it declares (entities
// aside, expanded above) reaches the renderer, attribute defaults included.
// A filter's <feImage> naming a picture of the book is handled as an <image>
// is (one naming an element of the page is left as it is). Once the page
// is no longer wanted (`stop` set), nothing more of it is made, its
// pictures are no longer read, and none is returned. Given `readPicture`, a
// picture the page carries as a data: address (but an SVG, which stays where
// it is) is read with it from its bytes and handed over beside the page as a
// picture of the book is, within the same bounds. `refusal` (when given)
// says why none is returned.
using PageRefusal = PreparedSvg::PageRefusal;
std::optional<PreparedSvg>
preparedSvg(const QByteArray &svg, const QString &svgFullPath,
            const std::function<std::optional<Picture>(const QString &path)> &bookPicture = {},
            QString *error = nullptr, const std::atomic_bool *stop = nullptr,
            const std::function<std::optional<Picture>(const QByteArray &bytes)> &readPicture = {},
            PageRefusal *refusal = nullptr);

// preparedSvg() of a page whose pictures are `pictures` (beside it, as
// preparedSvg() hands them over; its <image> elements naming anything else
// but a data: URI are left out), made to be drawn `width` pixels wide (its own width when <= 0), keeping its proportions and
// at most kMaxDrawnSide on either side: its root's width and height become
// that size in pixels (`pixels`), with the view box it had or a browser
// would give it, so that drawn at its own size it is the page fitted to that
// size. Its own size is its width and height when both are absolute lengths,
// else its view box, else 300 × 150.
// Once no longer wanted (`stop` set), nothing more of it is made.
std::optional<PreparedSvg> preparedForDrawing(const QByteArray &svg, int width,
                                              QString *error = nullptr,
                                              const QList<PictureFile> &pictures = {},
                                              const std::atomic_bool *stop = nullptr,
                                              PageRefusal *refusal = nullptr);

// The chapter document standing for a picture page: an XHTML body holding one
// <img> whose src is `src` (an archive path or a reference the asset
// resolver finds).
QByteArray document(const QString &src);

} // namespace PicturePage
