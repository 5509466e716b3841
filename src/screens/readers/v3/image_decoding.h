#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <qcoro/qcorotask.h>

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
};

// `targetWidth` <= 0 decodes at full size (the viewer); a raster is never
// scaled up. QImageReader's allocation limit stays in force, so a hostile
// header cannot make it reserve gigabytes. Thread-safe.
Decoded decode(const QByteArray &bytes, bool isSvg, int targetWidth);

// decode() on the thread pool.
QCoro::Task<Decoded> decodeInBackground(QByteArray bytes, bool isSvg, int targetWidth);

} // namespace ImageDecoding
