/*
 * Sizes pictures that stand in text lines or table cells, reserves their room and finds where they
 * are drawn. For lines, sizes go through rooms(), which sorts them by offset; spacings() turns
 * those rooms into letter spacing to set on the layout before layOutLines() breaks it, and
 * placedRects() reads the finished lines back into rectangles. The same rooms must serve every
 * step, since breaking and placing both ask isLeading() which pictures a line start makes room
 * for. For cells, shown() settles each picture's size and groups() stacks those outside the lines
 * in rows, matched by index.
 */
#include "epub_v3/layout/inline_pictures.h"

#include "epub_v3/layout/text_measurer.h"

#include <QFontMetricsF>
#include <QTextBoundaryFinder>
#include <QTextLayout>

#include <algorithm>

namespace InlinePictures {

namespace {

// The size of the placeholder of a missing picture of no given size.
QSizeF placeholderSize(const ImageBlock &image, double fontSize, double linePitch, double lineWidth)
{
    const double height = std::max(std::min(fontSize, linePitch * 0.9), 1.0);
    // Never below `height`, even in a line narrower than two characters: the clamp below needs its
    // upper bound no smaller than its lower one. With font size 16, pitch 24 and a line of 300,
    // the height is 16 and the widest box min(268, 192) = 192.
    const double widest
        = std::max(std::min(lineWidth - 2 * fontSize, kPlaceholderMostEm * fontSize), height);
    double width = height;
    if (!image.alt.isEmpty()) {
        // No more of it than the widest box shows is measured.
        const QString shown = image.alt.left(qsizetype(4 * kPlaceholderMostEm));
        width = QFontMetricsF(placeholderFont(height)).horizontalAdvance(shown)
            + 2 * placeholderPadding(height);
    }
    return QSizeF(std::clamp(width, height, widest), height);
}

} // namespace

QFont placeholderFont(double height)
{
    return QtTextMeasurer::font(std::max(height * 0.7, 1.0));
}

double placeholderPadding(double height)
{
    return height * 0.25;
}

QSizeF size(const ImageBlock &image, double fontSize, double linePitch, double lineWidth)
{
    if (missingPictureIsSmall(image))
        return placeholderSize(image, fontSize, linePitch, lineWidth);
    QSizeF shown;
    if (const std::optional<QSizeF> known = pictureShownSize(image, fontSize, lineWidth)) {
        shown = *known;
    } else {
        // Only a width given: square; nothing at all: a character's box.
        ImageBlock square = image;
        square.height = square.width;
        shown = pictureShownSize(square, fontSize, lineWidth).value_or(QSizeF(fontSize, fontSize));
    }
    double width = shown.width();
    double height = shown.height();
    // The height limit comes first and the width limit can only shrink the result further, so
    // proportions hold through both. A 40 by 30 picture at pitch 20 becomes 24 by 18; with only 18
    // of width left it ends as 18 by 13.5.
    const double room = std::max(linePitch * 0.9, 1.0);
    if (height > room) {
        width *= room / height;
        height = room;
    }
    const double widest = std::max(lineWidth - 2 * fontSize, 1.0);
    if (width > widest) {
        height *= widest / width;
        width = widest;
    }
    return QSizeF(std::max(width, 1.0), std::max(height, 1.0));
}

QList<Room> rooms(const QString &text, const QList<std::pair<int, QSizeF>> &pictures,
                  double fontSize)
{
    QList<Room> out;
    const int length = int(text.size());
    for (const auto &[offset, size] : pictures) {
        const int at = std::clamp(offset, 0, length);
        // A picture between a space and a word keeps a little room from the
        // word, as the space before keeps it from the word before.
        const bool spaceBefore = at == 0 || text.at(at - 1).isSpace();
        // Only a space before and a word after earn the gap: at font size 16, "a |b" gives 4,
        // while "a| b" gives 0 because the text's own space already separates them.
        const bool wordAfter = at < length && !text.at(at).isSpace();
        out.append(Room {at, size.width(), spaceBefore && wordAfter ? fontSize * 0.25 : 0});
    }
    // Stable, so pictures sharing an offset keep their given order from left to right. Anything
    // matched to the rooms by index, such as the heights for placedRects(), has to follow this
    // sorted order.
    std::stable_sort(out.begin(), out.end(),
                     [](const Room &a, const Room &b) { return a.offset < b.offset; });
    return out;
}

QList<Spacing> spacings(const QString &text, const QList<Room> &rooms)
{
    QList<Spacing> out;
    if (rooms.isEmpty())
        return out;
    QTextBoundaryFinder clusters(QTextBoundaryFinder::Grapheme, text);
    for (const Room &room : rooms) {
        // A room at offset 0 has no character before it to carry the spacing; leadingRoom() makes
        // it at the start of the first line instead.
        if (room.offset <= 0 || room.offset > text.size())
            continue;
        // The start of the character that ends at the picture.
        clusters.setPosition(room.offset);
        int start = room.offset - 1;
        if (const qsizetype previous = clusters.toPreviousBoundary(); previous >= 0)
            start = int(previous);
        // Keeps the range at least one code unit long and inside the text, whatever the boundary
        // search returned.
        start = std::clamp(start, 0, room.offset - 1);
        // Two ranges set on the same character would not add up, so they become one. Pictures 10
        // and 12 wide without gaps, both at offset 5 after a plain letter, give the single spacing
        // {4, 1, 22}. Comparing with the last entry alone is enough because the rooms are in
        // offset order.
        if (!out.isEmpty() && out.constLast().start + out.constLast().length > start) {
            // Several pictures after one character: their rooms add up.
            out.last().width += room.width + room.gap;
            continue;
        }
        out.append(Spacing {start, room.offset - start, room.width + room.gap});
    }
    return out;
}

QList<Room> withFirstLineIndent(QList<Room> rooms, double indent)
{
    // Offset 0 at the front keeps the list sorted, and leadingRoom() counts it for the first line
    // even when no picture stands there. Every other room moves up one index. The indent should
    // not also be passed to layOutLines() as `firstIndent`, or it is taken off the first line
    // twice.
    if (indent > 0)
        rooms.prepend(Room {0, indent, 0});
    return rooms;
}

bool isLeading(const QString &text, const Room &room, int lineStart)
{
    if (room.offset != lineStart)
        return false;
    // After a character that is not white space, the room was already added as that character's
    // spacing in the line before, so counting it here would make it twice.
    return room.offset == 0 || text.at(room.offset - 1).isSpace();
}

namespace {

// The rooms at `offset`: [first, last) of `rooms`.
std::pair<qsizetype, qsizetype> roomsAt(const QList<Room> &rooms, int offset)
{
    // Two binary searches, valid only on rooms in offset order; `first` equals `last` when no room
    // has this offset.
    const auto first = std::lower_bound(rooms.cbegin(), rooms.cend(), offset,
                                        [](const Room &room, int at) { return room.offset < at; });
    const auto last = std::upper_bound(first, rooms.cend(), offset,
                                       [](int at, const Room &room) { return at < room.offset; });
    return {first - rooms.cbegin(), last - rooms.cbegin()};
}

bool inOffsetOrder(const QList<Room> &rooms)
{
    return std::is_sorted(rooms.cbegin(), rooms.cend(),
                          [](const Room &a, const Room &b) { return a.offset < b.offset; });
}

// The first of the layout's lines (their starts never go back) for which
// `before` is false, or lineCount() when there is none.
template<typename Before> int firstLineNotBefore(const QTextLayout &layout, Before before)
{
    // Lines below `low` satisfy `before` and those from `high` on do not, so `before` must hold
    // for a leading run of lines and for none after it.
    int low = 0;
    int high = layout.lineCount();
    while (low < high) {
        const int middle = low + (high - low) / 2;
        if (before(layout.lineAt(middle)))
            low = middle + 1;
        else
            high = middle;
    }
    return low;
}

// The line holding the character at `position`, as
// QTextLayout::lineForTextPosition finds it (which walks every line).
QTextLine lineForTextPosition(const QTextLayout &layout, int position)
{
    const int count = layout.lineCount();
    // Line ends are exclusive, so the search below would find no line for the position just past
    // the text; it belongs to the last one.
    if (count > 0 && position == layout.text().size())
        return layout.lineAt(count - 1);
    const int l = firstLineNotBefore(layout, [position](const QTextLine &line) {
        return line.textStart() + line.textLength() <= position;
    });
    return l < count ? layout.lineAt(l) : QTextLine();
}

} // namespace

double leadingRoom(const QString &text, const QList<Room> &rooms, int lineStart)
{
    const auto [first, last] = roomsAt(rooms, lineStart);
    double total = 0;
    // Testing the first room settles the whole group, as all of them share one offset.
    if (first == last || !isLeading(text, rooms.at(first), lineStart))
        return total;
    for (qsizetype i = first; i < last; ++i)
        total += rooms.at(i).width + rooms.at(i).gap;
    return total;
}

int layOutLines(QTextLayout &layout, const QString &text, const QList<Room> &rooms, double width,
                double firstIndent, double pitch, const QList<int> &columns)
{
    Q_ASSERT(inOffsetOrder(rooms));
    int count = 0;
    layout.beginLayout();
    for (;;) {
        // With `columns`, layout stops once they are used up, even if text remains; placedRects()
        // allows for such text without a line.
        if (!columns.isEmpty() && count >= columns.size())
            break;
        QTextLine line = layout.createLine();
        if (!line.isValid())
            break;
        // The indent can only be known once createLine() has fixed where the line starts, and must
        // be known before its width is set, since the width decides where the next line begins.
        const double indent
            = (count == 0 ? firstIndent : 0) + leadingRoom(text, rooms, line.textStart());
        if (columns.isEmpty())
            line.setLineWidth(std::max(width - indent, 1.0));
        else
            line.setNumColumns(columns.at(count), std::max(width - indent, 1.0));
        line.setPosition(QPointF(indent, count * pitch + (pitch - line.height()) / 2));
        ++count;
    }
    layout.endLayout();
    return count;
}

QList<QRectF> placedRects(const QTextLayout &layout, const QString &text, const QList<Room> &rooms,
                          const QList<double> &heights, double pitch)
{
    Q_ASSERT(inOffsetOrder(rooms));
    QList<QRectF> rects(rooms.size());
    // The pictures at one offset stand in one line, side by side: each
    // group is placed from its last picture back.
    for (qsizetype first = 0, last = 0; first < rooms.size(); first = last) {
        const int offset = rooms.at(first).offset;
        last = first + 1;
        while (last < rooms.size() && rooms.at(last).offset == offset)
            ++last;
        // The line the pictures stand in: the one that starts at them when
        // they lead that line, else the one of the character before them.
        QTextLine line;
        // Passing the room's own offset leaves just the test for white space or the text's start
        // before it; whether a line really starts there is looked up next.
        if (offset >= 0 && offset <= text.size() && isLeading(text, rooms.at(first), offset)) {
            const int l = firstLineNotBefore(layout, [offset](const QTextLine &candidate) {
                return candidate.textStart() < offset;
            });
            if (l < layout.lineCount() && layout.lineAt(l).textStart() == offset)
                line = layout.lineAt(l);
        }
        // Where the last picture of the group ends: leading pictures stand
        // left of the line's text; the others end where the next
        // character's cursor stands.
        double right = 0;
        if (line.isValid()) {
            right = line.cursorToX(line.textStart());
        } else {
            line = lineForTextPosition(layout, std::max(offset - 1, 0));
            // The character before the picture may lie past the last laid-out line; the picture
            // then goes with that last line.
            if (!line.isValid() && layout.lineCount() > 0)
                line = layout.lineAt(layout.lineCount() - 1);
            if (!line.isValid())
                continue; // no line: empty rects
            right = line.cursorToX(offset);
        }
        // Going backwards from the common right edge undoes the summed room. Leading pictures 10
        // and 20 wide without gaps, with text starting at 30, get 10 to 30 for the second and 0 to
        // 10 for the first.
        for (qsizetype i = last - 1; i >= first; --i) {
            const Room &room = rooms.at(i);
            const double height = i < heights.size() ? heights.at(i) : pitch;
            const double top = line.lineNumber() * pitch + (pitch - height) / 2;
            rects[i] = QRectF(right - room.gap - room.width, top, room.width, height);
            right -= room.width + room.gap;
        }
    }
    return rects;
}

} // namespace InlinePictures

namespace CellPictures {

QList<Shown> shown(const QString &text, const QList<PictureAt> &pictures, double width,
                   double fontSize, double linePitch, double maxHeight)
{
    QList<Shown> out;
    // Text of white space alone counts as none, so no picture of such a cell stands in a line.
    // groups() makes the same test, and the two must agree.
    const bool hasText = !trimText(text).isEmpty();
    for (const PictureAt &picture : pictures) {
        Shown one;
        // An entry is added even without an image, because groups() pairs the two lists by index.
        if (!picture.image) {
            out.append(one);
            continue;
        }
        if (hasText && isInlinePicture(*picture.image)) {
            one.inLine = true;
            one.size = InlinePictures::size(*picture.image, fontSize, linePitch, width);
            out.append(one);
            continue;
        }
        QSizeF size = pictureShownSize(*picture.image, fontSize, width)
                          .value_or(QSizeF(std::min(width, 120.0), std::min(width, 120.0)));
        // Scales in proportion: 200 by 400 with a limit of 100 becomes 50 by 100. A limit of zero
        // or less means no limit.
        if (size.height() > maxHeight && maxHeight > 0)
            size = QSizeF(size.width() * maxHeight / size.height(), maxHeight);
        one.size = QSizeF(std::max(size.width(), 1.0), std::max(size.height(), 1.0));
        out.append(one);
    }
    return out;
}

Groups groups(const QString &text, const QList<PictureAt> &pictures, const QList<Shown> &shown,
              double width)
{
    Groups out;
    out.at = QList<QPointF>(pictures.size());
    const bool hasText = !trimText(text).isEmpty();
    // Each group is laid out in its own pass from its own origin, so positions are relative to the
    // group and not to the cell.
    for (const bool above : {true, false}) {
        double x = 0;
        double y = 0;
        double rowHeight = 0;
        bool any = false;
        for (qsizetype i = 0; i < pictures.size() && i < shown.size(); ++i) {
            if (shown.at(i).inLine)
                continue;
            // Only pictures at the very start of the text go above it; one in the middle goes
            // below with those at the end.
            const bool before = !hasText || pictures.at(i).offset <= 0;
            if (before != above)
                continue;
            const QSizeF size = shown.at(i).size;
            // A picture too wide for the cell still stays on an empty row, since `x` is 0 there.
            // In a cell 100 wide, a 60 is followed at 64 by a 50, which would reach 114 and so
            // starts a new row.
            if (x > 0 && x + size.width() > width) {
                y += rowHeight + kGap;
                x = 0;
                rowHeight = 0;
            }
            out.at[i] = QPointF(x, y);
            x += size.width() + kGap;
            rowHeight = std::max(rowHeight, size.height());
            any = true;
        }
        if (!any)
            continue;
        // The gap towards the text is part of the group's height, so a caller can stack the
        // heights and the text directly.
        const double height = y + rowHeight + (hasText ? kGap : 0);
        if (above) {
            out.aboveHeight = height;
        } else {
            out.belowHeight = height;
            // below the text: the gap comes first
            for (qsizetype i = 0; i < pictures.size(); ++i) {
                if (i < shown.size() && !shown.at(i).inLine && hasText && pictures.at(i).offset > 0)
                    out.at[i].ry() += kGap;
            }
        }
    }
    return out;
}

} // namespace CellPictures
