#pragma once

#include "epub_v3/layout/inline_pictures.h"

#include <QFont>
#include <QList>
#include <QString>

// One laid-out line of a measured text. `start` and `end` are positions in the
// measured text; the range may include the line's trailing white space (the
// page layout engine trims it).
struct MeasuredTextLine
{
    int start = 0;
    int end = 0;
    double height = 0;
};

struct TextMeasurement
{
    double height = 0; // total height of the laid-out text
    QList<MeasuredTextLine> lines;
};

// How the page layout engine sees text: a single-style paragraph (font size in
// logical pixels, line height as a multiple of it, nothing else) wrapped at a
// maximum width. Implementations must be stateless and safe to call from
// several threads at once, because whole books are laid out on worker threads.
class TextMeasurer
{
public:
    virtual ~TextMeasurer() = default;

    virtual TextMeasurement measure(const QString &text, double maxWidth, double fontSize,
                                    double lineHeight) const = 0;

    // Only the total height; implementations may skip collecting the lines.
    virtual double measureHeight(const QString &text, double maxWidth, double fontSize,
                                 double lineHeight) const
    {
        return measure(text, maxWidth, fontSize, lineHeight).height;
    }

    // The same with room kept in the lines for small pictures
    // (InlinePictures::Room, offsets in `text`), as the reading views draw
    // them. Measurers that never meet pictures may keep the default, which
    // keeps no room.
    virtual TextMeasurement measureWithRoom(const QString &text, double maxWidth, double fontSize,
                                            double lineHeight,
                                            const QList<InlinePictures::Room> &rooms) const
    {
        Q_UNUSED(rooms);
        return measure(text, maxWidth, fontSize, lineHeight);
    }

    // The width the text takes set on one line (its widest line where it
    // has line breaks): what a table column needs to hold it unbroken. The
    // default finds the narrowest width at which it breaks no further.
    virtual double naturalWidth(const QString &text, double fontSize) const;
};

// The production measurer: QTextLayout with the application's default font at
// the given pixel size. Every line is fontSize × lineHeight high, which is
// also how the reading screen spaces lines when it draws them.
class QtTextMeasurer final : public TextMeasurer
{
public:
    TextMeasurement measure(const QString &text, double maxWidth, double fontSize,
                            double lineHeight) const override;
    double measureHeight(const QString &text, double maxWidth, double fontSize,
                         double lineHeight) const override;
    double naturalWidth(const QString &text, double fontSize) const override;
    TextMeasurement measureWithRoom(const QString &text, double maxWidth, double fontSize,
                                    double lineHeight,
                                    const QList<InlinePictures::Room> &rooms) const override;

    // The shared instance used by the default page layout engine.
    static const QtTextMeasurer &instance();

    // The font text is measured with at a size in logical pixels; whoever
    // draws laid-out items uses the same font (and fontSize × lineHeight per
    // line) so that pages fit.
    static QFont font(double fontSize);
};
