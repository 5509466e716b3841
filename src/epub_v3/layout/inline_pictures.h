#pragma once

#include "epub_v3/parser/chapter_block_model.h"

#include <QFont>
#include <QList>
#include <QRectF>
#include <QSizeF>
#include <QString>

#include <utility>

class QTextLayout;

// Small pictures standing in lines of text, and the pictures of table
// cells. The page layout engine measures the lines with the room the
// pictures take exactly as the reading views draw them, so that a
// paragraph a picture pushes onto one more line gets that line.
namespace InlinePictures {

// The size a picture standing in a line `linePitch` high is drawn at: its
// shown size (a square of the size given when its proportions are not
// known), made smaller to fit nine tenths of the line and to leave two
// characters of a line `lineWidth` wide beside it.
//
// A picture missing from the book with no size given
// (missingPictureIsSmall) is a placeholder as high as a character's box
// (within the line), wide enough for its alt text set in placeholderFont(),
// at most kPlaceholderMostEm em and two characters short of the line; a
// square without alt text.
QSizeF size(const ImageBlock &image, double fontSize, double linePitch, double lineWidth);
inline constexpr double kPlaceholderMostEm = 12;
// The font a placeholder `height` high sets its alt text in, and the room
// it keeps on each side of the text.
QFont placeholderFont(double height);
double placeholderPadding(double height);

// Whether a small picture stands in the lines of the list item (or the part
// of one) from `start` to `end` (offsets counted as the picture's): one that
// ends an item stands at the end of that item's lines, any other at its
// place, one at the very end of the last item shown included.
inline bool standsInItem(const PictureAt &picture, int start, int end, bool lastItem)
{
    const int offset = picture.offset;
    if (picture.endsItem && offset == start && offset < end)
        return false; // it ends the item before
    return offset >= start && (offset < end || (offset == end && (lastItem || picture.endsItem)));
}

// Room a picture takes in a line of `text`: `width` before the character
// at `offset` (0 .. text length), a quarter em more where a space stands
// before it and a word after it, as a space keeps the words apart.
struct Room
{
    int offset = 0;
    double width = 0; // the picture's width
    double gap = 0; // after it
};

// The rooms of pictures of the given sizes at offsets in `text` (in offset
// order; several may share an offset: they stand side by side).
QList<Room> rooms(const QString &text, const QList<std::pair<int, QSizeF>> &pictures,
                  double fontSize);

// How the lines make the room (`rooms`, here and below, in offset order). A picture's room is added after the
// character before it (as letter spacing, so that the line breaks with it);
// a line that starts at a picture whose character before is white space
// (the space ended the line before, where its spacing does not count) or
// that starts the text takes the room at its start instead.
//
// The spacing is set on the whole character (grapheme cluster) that ends
// where the picture stands, [start, start + length): set on a part of one
// (half of a surrogate pair, a letter without its accent) it would split
// the character into pieces drawn apart, or into replacement glyphs.
struct Spacing
{
    int start = 0;
    int length = 1;
    double width = 0;
};
QList<Spacing> spacings(const QString &text, const QList<Room> &rooms);
double leadingRoom(const QString &text, const QList<Room> &rooms, int lineStart);
// The rooms with `indent` more kept at the start of the text's first line
// (a first-line indent): measured so, the first line is as narrow as a
// first line drawn `indent` in.
QList<Room> withFirstLineIndent(QList<Room> rooms, double indent);
bool isLeading(const QString &text, const Room &room, int lineStart);

// Lays out `layout` (whose text is `text` with its letter spacing set) in
// lines `width` wide, the first `firstIndent` in, each `pitch` below the
// one before; with `columns`, each line holds that many characters. Returns
// the number of lines.
int layOutLines(QTextLayout &layout, const QString &text, const QList<Room> &rooms, double width,
                double firstIndent, double pitch, const QList<int> &columns = {});

// Where each room's picture stands in a laid-out layout (whose lines are
// `pitch` apart), its height `heights`, centred in its line.
QList<QRectF> placedRects(const QTextLayout &layout, const QString &text, const QList<Room> &rooms,
                          const QList<double> &heights, double pitch);

} // namespace InlinePictures

// The pictures of a table cell: those small enough stand in the cell's
// lines; the others, and all of a cell without text, stand on rows of
// pictures above the text (those before it) or below it.
namespace CellPictures {

constexpr double kGap = 4;

// How each of a cell's pictures (`pictures`, offsets in the cell's `text`)
// is shown in a cell `width` wide, at most `maxHeight` high: its size, and
// whether it stands in a line.
struct Shown
{
    QSizeF size;
    bool inLine = false;
};
QList<Shown> shown(const QString &text, const QList<PictureAt> &pictures, double width,
                   double fontSize, double linePitch, double maxHeight);

// The rows of pictures above (or below) the text: where each picture not in a
// line stands, from the top left of its group, and the height of each group
// with the gap between it and the text. `above` tells each picture's group.
struct Groups
{
    QList<QPointF> at; // per picture (none for those in lines)
    double aboveHeight = 0;
    double belowHeight = 0;
};
Groups groups(const QString &text, const QList<PictureAt> &pictures, const QList<Shown> &shown,
              double width);

} // namespace CellPictures
