#pragma once

#include "epub_v3/parser/epub_package.h"
#include "epub_v3/parser/picture_page.h"
#include "screens/readers/v3/svg_drawing.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>
#include <optional>

class QPainter;
class QRectF;

// Image bytes from a book turned into pictures, off the UI thread.
namespace ImageDecoding {

constexpr int kMinDecodeWidth = 256;
constexpr int kMaxDecodeWidth = 2048;
// No vector picture is rendered larger than this on either side.
constexpr int kMaxSvgSide = PicturePage::kMaxDrawnSide;

// A ".svg"/".svgz" reference (any case), or "<svg" / "<?xml" within the first
// 160 bytes.
bool looksLikeSvg(const QByteArray &bytes, const QString &src);

// Decode width for a box `logicalWidth` wide: device pixels, 256..2048.
int decodeWidth(double logicalWidth, double devicePixelRatio);

struct Decoded
{
    QImage image; // null on failure
    QString error;
    // The SVG drawing helper could not be used at all (missing, not
    // executable, not started): a fault of the installation, not the page's.
    SvgDrawing::HelperProblem helper = SvgDrawing::HelperProblem::None;
    // Why an SVG was not drawn, and why it was refused before it was
    // handed to the helper.
    SvgDrawing::Failure failure = SvgDrawing::Failure::None;
    PicturePage::PageRefusal refusal = PicturePage::PageRefusal::None;
    // Why a picture (not an SVG) was not decoded: of a kind not read, larger
    // than a page may show (as an SVG page's pictures are), or damaged.
    PicturePage::Picture::Refusal pictureRefusal = PicturePage::Picture::Refusal::None;
    // An SVG with nothing to draw by design: `image` is all transparent and
    // the page stays empty.
    bool blank = false;
};

// Set when whoever asked for the work has gone: work not yet started is
// skipped and gives nothing, an SVG drawing running is ended.
using Cancelled = SvgDrawing::Cancelled;

// `targetWidth` <= 0 decodes at full size (the viewer); a raster is never
// scaled up. QImageReader's allocation limit stays in force, so a hostile
// header cannot make it reserve gigabytes. An SVG is drawn whole in a
// process of its own, bounded in time and memory (SvgDrawing), from these
// bytes and `pictures` alone (PicturePage::preparedForDrawing() first): it
// reads no other file and no address, so the pictures of the book it shows
// must be handed over with it (preparedBookSvg()); one beyond the bounds of
// PicturePage::preparedSvg() is never drawn and fails, one that runs out of
// its time or memory fails, and so does one that draws nothing although it
// has something to draw (its pictures left out, say), while one with nothing
// to draw by design gives a blank picture. Blocking and thread-safe.
Decoded decode(const QByteArray &bytes, bool isSvg, int targetWidth,
               const Cancelled &cancelled = {},
               const QList<PicturePage::PictureFile> &pictures = {});

// decode() on the thread pool, for a coroutine of `owner`: none when the
// owner was destroyed while it waited (the work is not stopped), and the
// coroutine must then return at once without touching it (OwnedWait).
QCoro::Task<std::optional<Decoded>> decodeInBackground(QObject *owner, QByteArray bytes,
                                                       bool isSvg, int targetWidth,
                                                       Cancelled cancelled = {},
                                                       QList<PicturePage::PictureFile> pictures = {});

// The picture as an SVG renderer reads it, with its size: a PNG or JPEG as
// it is, another picture the image reader reads as PNG. Refused as a kind
// not drawn for anything else or an SVG, as too large for a header claiming
// more pixels than a page may show or the image reader allows, as damaged
// when its header cannot be read or it cannot be converted.
std::optional<PicturePage::Picture> pagePicture(const QByteArray &bytes);

// `svg`, the book's resource `src` (an archive path or a reference the asset
// resolver finds), with the pictures of the book it names made ready beside
// it (PicturePage::preparedSvg()), each looked up by its path, and the
// pictures it carries as data: addresses beside it too; as it is, saying why
// (`refusal`), when it is no well-formed SVG, is beyond the bounds of a page
// or no longer wanted (`cancelled`, which ends its preparation and the
// reading of its pictures). Reads the book on the calling thread.
PicturePage::PreparedSvg preparedBookSvg(const ParsedEpub &book, const QString &src,
                                         const QByteArray &svg, const Cancelled &cancelled = {});
// preparedBookSvg() of a book shared with the reading screen: the index of
// its manifest the pictures are looked up in is made once for all its pages
// (manifestIndexesMade() counts those made, for a book alone too).
PicturePage::PreparedSvg preparedBookSvg(const std::shared_ptr<const ParsedEpub> &book,
                                         const QString &src, const QByteArray &svg,
                                         const Cancelled &cancelled = {});
int manifestIndexesMade();

// preparedBookSvg() on the thread pool, for a coroutine of `owner` (none
// when the owner went first, as for decodeInBackground()); a page missing
// pictures of the book is reported to picturesNotShown().
QCoro::Task<std::optional<PicturePage::PreparedSvg>>
preparedBookSvgInBackground(QObject *owner, std::shared_ptr<const ParsedEpub> book, QString src,
                            QByteArray svg, Cancelled cancelled = {});

// The program is quitting: every SVG drawing ends now and none starts again
// (those queued give no picture). Returns once the threads waiting for them
// are free; every wait for one has then been answered.
void stopDrawing();

// A picture of a book that could not be shown as it is (not found, not
// decoded or drawn, blank by design, missing pictures of its own): a picture
// page that has a fallback in the book gives way to it.
class PicturesNotShown : public QObject
{
    Q_OBJECT
public:
    // Any thread; `notShown` comes on the UI thread.
    void report(const QString &bookFilePath, const QString &src);

signals:
    void notShown(const QString &bookFilePath, const QString &src);
};

PicturesNotShown *picturesNotShown();

// The memory of closed books goes back to the system. A book's pictures are
// freed with its screen, but the pictures it decoded and the pages it made
// ready (its pictures written in) leave their memory in the allocator's
// arenas, and work on its pictures may still be running: once no such work
// is left, the freed memory is given back, and the SVG drawing helpers kept
// ready end (their memory is their own).
class ClosedBooks : public QObject
{
    Q_OBJECT
public:
    // Work on a book's pictures, counted while it lasts (any thread).
    class Work
    {
    public:
        Work();
        ~Work();
        Work(const Work &) = delete;
        Work &operator=(const Work &) = delete;
    };

    // The reading screen of the book at `filePath` has closed (UI thread):
    // what the work still running reads of it is dropped when it ends, and
    // the freed memory goes back to the system then (at once when none runs).
    void bookClosed(const QString &filePath);

signals:
    // Freed memory went back to the system after books were closed.
    void memoryGivenBack();

private:
    friend class Work;
    void workEnded();
    void giveBackIfIdle();

    std::atomic<int> m_running {0};
    std::atomic_bool m_pending {false};
    QStringList m_closedFiles;
};

ClosedBooks *closedBooks();

// The backing a picture is drawn on: a light one for a picture with
// transparency in a dark theme, where its dark lines and text would be lost
// on the dark page; none (an invalid colour) otherwise.
QColor transparencyBacking(const QImage &image);

// `image` drawn into `target` on its backing (transparencyBacking()), within
// the painter's clip. For every picture of a book on the page, the viewer
// and inside lines.
void drawPicture(QPainter &painter, const QRectF &target, const QImage &image);

} // namespace ImageDecoding
