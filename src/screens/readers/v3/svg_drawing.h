#pragma once

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

#include <atomic>
#include <memory>

// SVG pages and pictures are drawn with librsvg by a helper of ours,
// brindova-svg (src/svg_drawer/, installed beside the program), in a process
// of its own that this program bounds and can end: what a page costs to draw cannot
// be known before it is drawn, and the library cannot be stopped once it
// draws. The process gets the page on its standard input, reads no file and
// no address (only data: pictures are drawn), and hands back the picture's
// pixels as cairo drew them (svg_drawer/svg_pixels.h), read straight into a
// QImage. It runs under resource limits on its CPU time and its address
// space, is ended when its page is no longer wanted or the program quits,
// and dies with the thread that started it. The program itself maps neither
// librsvg nor its text stack.
namespace SvgDrawing {

// Set when whoever asked for the drawing has gone.
using Cancelled = std::shared_ptr<const std::atomic_bool>;

struct Limits
{
    // CPU time of the drawing process (all its threads), in seconds.
    int cpuSeconds = 4;
    // Its address space: the program, its libraries, the page and every
    // surface it draws on.
    qint64 memoryBytes = 1024LL * 1024 * 1024;
    // A drawing that has not ended after this long (a machine so busy that
    // its CPU time comes slowly, a process that waits for nothing) is ended.
    int wallSeconds = 60;
};

Limits limits();
// Tests draw their hostile pages under a shorter bound.
void setLimits(const Limits &limits);

struct Result
{
    QImage image; // premultiplied ARGB32; null on failure
    QString error;
    // Ended by its bound on time or memory rather than failing by itself.
    bool outOfBounds = false;
};

// Draws `svg` at its own size, which must be `pixels` (the root's width and
// height in pixels, as PicturePage::preparedForDrawing() sets them).
// Blocking, and safe on any thread; returns at once (with an error) when the
// drawing is cancelled or the program stops drawing.
Result draw(const QByteArray &svg, QSize pixels, const Cancelled &cancelled = {});

// The program is quitting: every drawing running ends now, and none starts
// again. Returns at once; the drawings end within a few milliseconds.
void stopAll();

// The helper's path: brindova-svg beside the program's executable (the
// build puts it beside the tests' and the benchmarks' too).
QString drawerPath();
// Tests stand a program of their own in for the helper, to answer what the
// helper never does; an empty path puts the helper back.
void setDrawerStandIn(const QString &path);

} // namespace SvgDrawing
