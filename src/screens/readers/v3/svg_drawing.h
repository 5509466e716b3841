#pragma once

#include "epub_v3/parser/picture_page.h"

#include <QByteArray>
#include <QImage>
#include <QList>
#include <QSize>
#include <QString>

#include <atomic>
#include <memory>

// SVG pages and pictures are drawn with librsvg by a helper of ours,
// brindova-svg (src/svg_drawer/, installed beside the program), in a process
// of its own that this program bounds and can end: what a page costs to draw
// cannot be known before it is drawn, and the library cannot be stopped once
// it draws. A helper is kept ready and draws page after page; each page is
// written, with the pictures of the book it names, into a folder of that
// drawing alone (readable by this user only, removed after), which is all
// the helper may read: it hands back the picture's pixels as cairo drew them
// (svg_drawer/svg_pixels.h), read straight into a QImage. Each page is
// bounded in the CPU time the helper spends on it (measured here), the
// helper's address space and its time; a helper that runs over, misbehaves
// or whose page is no longer wanted is ended with everything it started (it
// has a process group of its own) and another takes its place. Helpers end
// when the program quits and die with it however it ends. The program itself
// maps neither librsvg nor its text stack.
namespace SvgDrawing {

// Set when whoever asked for the drawing has gone.
using Cancelled = std::shared_ptr<const std::atomic_bool>;

struct Limits
{
    // CPU time the helper spends on one page (all its threads), in seconds.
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

// Why the helper could not draw at all.
enum class HelperProblem {
    None,
    Missing, // no brindova-svg beside the program
    NotExecutable, // there, but not a program this user may run
    NotStarted, // it could not be started
    NoFolder, // there is no folder of this user's to hand it pages in
};

// Why a page was not drawn.
enum class Failure {
    None,
    Failed, // the page, or the helper, failed by itself
    TookTooLong, // past its bound on CPU time, or on time
    TooLarge, // past its bound on memory
    Stopped, // the helper was ended from outside, or ended on a signal
    NotWanted, // no longer wanted, or the program is quitting
    PicturesDamaged, // a picture it shows could not be read by the helper
};

struct Result
{
    QImage image; // premultiplied ARGB32; null on failure
    QString error;
    Failure failure = Failure::None;
    // Ended by its bound on time or memory rather than failing by itself.
    bool outOfBounds = false;
    HelperProblem helper = HelperProblem::None;
};

// Draws `svg` at its own size, which must be `pixels` (the root's width and
// height in pixels, as PicturePage::preparedForDrawing() sets them), with
// `pictures` beside it (the files its <image> elements name). Blocking, and
// safe on any thread; returns at once (with an error) when the drawing is
// cancelled or the program stops drawing.
Result draw(const QByteArray &svg, QSize pixels,
            const QList<PicturePage::PictureFile> &pictures = {},
            const Cancelled &cancelled = {});

// The program is quitting: every drawing running ends now, the helpers kept
// ready too, and none starts again. Returns at once; the drawings end
// within a few milliseconds.
void stopAll();

// The process ids of the helpers kept ready, drawing nothing.
QList<qint64> readyHelpers();
// The helpers kept ready end (the books whose pages they drew have
// closed); the next page starts one again.
void endReadyHelpers();

// The helper's path: brindova-svg beside the program's executable (the
// build puts it beside the tests' and the benchmarks' too).
QString drawerPath();
// Tests stand a program of their own in for the helper, to answer what the
// helper never does; an empty path puts the helper back. The helpers kept
// ready end.
void setDrawerStandIn(const QString &path);

} // namespace SvgDrawing
