#pragma once

#include "epub_v3/parser/epub_package.h"
#include "epub_v3/parser/picture_page.h"

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QObject>
#include <QSize>
#include <QString>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <memory>

class QPainter;
class QRectF;

// Image bytes from a book turned into pictures, off the UI thread.
namespace ImageDecoding {

constexpr int kMinDecodeWidth = 256;
constexpr int kMaxDecodeWidth = 2048;
// No vector picture is rendered larger than this on either side.
constexpr int kMaxSvgSide = 4096;

// A ".svg"/".svgz" reference (any case), or "<svg" / "<?xml" within the first
// 160 bytes.
bool looksLikeSvg(const QByteArray &bytes, const QString &src);

// Decode width for a box `logicalWidth` wide: device pixels, 256..2048.
int decodeWidth(double logicalWidth, double devicePixelRatio);

struct Decoded
{
    QImage image; // null on failure
    QString error;
    // An SVG with nothing to draw by design: `image` is all transparent and
    // the page stays empty.
    bool blank = false;
};

// `targetWidth` <= 0 decodes at full size (the viewer); a raster is never
// scaled up. QImageReader's allocation limit stays in force, so a hostile
// header cannot make it reserve gigabytes. An SVG is drawn whole by librsvg
// (PicturePage::preparedSvg() first) from these bytes alone: it reads no
// other file and no address, so the pictures it shows must be in it
// (preparedBookSvg()); one beyond the bounds of PicturePage::preparedSvg() is
// never given to it and fails, and so does one that draws nothing although it
// has something to draw (its pictures left out, say), while one with nothing
// to draw by design gives a blank picture. Thread-safe.
Decoded decode(const QByteArray &bytes, bool isSvg, int targetWidth);

// Set when whoever asked for the work has gone: work not yet started is
// skipped and gives nothing.
using Cancelled = std::shared_ptr<const std::atomic_bool>;

// decode() on the thread pool.
QCoro::Task<Decoded> decodeInBackground(QByteArray bytes, bool isSvg, int targetWidth,
                                        Cancelled cancelled = {});

// The picture as a data: URI an SVG renderer can read, with its size: a PNG
// or JPEG as it is, another picture the image reader reads as PNG. None for
// anything else, an SVG, or a header claiming more pixels than the image
// reader allows.
std::optional<PicturePage::Picture> pictureDataUri(const QByteArray &bytes);

// `svg`, the book's resource `src` (an archive path or a reference the asset
// resolver finds), with the pictures of the book it names written into it
// (PicturePage::preparedSvg()); as it is when it is no well-formed SVG.
// Reads the book on the calling thread.
PicturePage::PreparedSvg preparedBookSvg(const ParsedEpub &book, const QString &src,
                                         const QByteArray &svg);

// preparedBookSvg() on the thread pool.
QCoro::Task<PicturePage::PreparedSvg>
preparedBookSvgInBackground(std::shared_ptr<const ParsedEpub> book, QString src, QByteArray svg,
                            Cancelled cancelled = {});

// The memory of closed books goes back to the system. A book's pictures are
// freed with its screen, but the pages it had drawn leave their work memory
// in the allocator's arenas (a few large pages, hundreds of megabytes), and
// work on its pictures may still be running: once no such work is left, the
// freed memory is given back.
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
