#pragma once

#include "epub_v3/selection/layout_range_map.h"

#include <QList>
#include <QPointF>
#include <QRectF>
#include <QString>

#include <optional>

class PageTextBlock;
class QColor;
class QPainter;

// One text a reading view draws and lets the reader select: the laid-out
// block, where it stands in the view, the page item (or block entry) it
// belongs to, and the chapter offset of its first character.
struct SelectableText
{
    const PageTextBlock *block = nullptr;
    QPointF origin;
    int itemIndex = -1;
    int startOffset = 0;
    // Paragraph and heading chunks.
    bool isTextItem = false;
    // Which text of its item it is (a list's item, a table's cell counted
    // row by row), as the range map names it.
    int part = 0;
    // Whether the range map knows the text and `startOffset` is its own:
    // every text of the chapter, not a repeated table header.
    bool located = false;
    // The room that belongs to the text (its table cell, its quote box):
    // a point in it goes to this text. Empty: the text's own lines.
    QRectF area;
};

// The mouse selection of one reading view (a page, or the scrolled chapter):
// from an anchor to a focus, both a text of the view and an offset in it, in
// the order the texts are read. It knows nothing about widgets; the view
// forwards the pointer and paints through it.
class PageTextSelection
{
public:
    struct Point
    {
        int text = 0;
        int offset = 0;
        friend bool operator==(const Point &, const Point &) = default;
        friend bool operator<(const Point &a, const Point &b)
        {
            return a.text < b.text || (a.text == b.text && a.offset < b.offset);
        }
    };

    // New texts keep the selection only where it still fits them.
    void setTexts(QList<SelectableText> texts);
    const QList<SelectableText> &texts() const { return m_texts; }

    bool isOverText(const QPointF &point) const;
    // The place nearest to a point: inside the text whose room holds the
    // point's height nearest to it sideways (a table cell holding the point
    // is its own text's room), else the start of the first text below it,
    // else the end of the last text.
    std::optional<Point> pointAt(const QPointF &point) const;

    // A drag from a press: the character under the press and the one under
    // the pointer are both selected, in whichever order they come; a point
    // beside the glyphs takes the place between characters nearest to it.
    void begin(const QPointF &point);
    void extendTo(const QPointF &point);
    // Selects the word under the point; false when no text is there.
    bool selectWordAt(const QPointF &point);
    void select(Point anchor, Point focus);
    void clear();

    bool hasSelection() const;
    // The selected text, the pieces of different texts joined by a line
    // break, as the reader sees it: with the text that small pictures among
    // it stand for (PageTextBlock::shownText). What is copied and quoted.
    QString selectedText() const;
    // The same without the pictures' texts: as the chapter's layout text
    // has it, for finding it there.
    QString selectedLayoutText() const;
    // Where on the page the selection starts and ends, for the range map
    // (texts it knows only).
    KnownSelectionPoints knownPoints() const;
    // Chapter offsets of the two ends, where they lie in a text whose start
    // offset is known.
    std::pair<std::optional<int>, std::optional<int>> chapterOffsets() const;
    // The selected part of text `index`, [start, end), or none.
    std::optional<std::pair<int, int>> rangeIn(int index) const;
    QRectF boundingRect() const;
    void paintText(QPainter &painter, int index, const QColor &color) const;

private:
    // One end of a selection: a place between characters, or a character
    // (from `at` to `characterEnd`) that the pointer was over.
    // The pointer over a small picture in a line is a mark of its own: the
    // picture at `at` (between the character before and the one at it).
    struct Mark
    {
        Point at;
        std::optional<int> characterEnd;
        bool picture = false;
    };
    std::optional<Mark> markAt(const QPointF &point) const;
    // The selection as the places it starts and ends at, [from, to): what
    // is painted, copied and located, all from here.
    std::optional<std::pair<Point, Point>> bounds() const;
    // Whether the picture standing at the start and at the end of bounds()
    // belongs to the selection: the selection began on it or before it, or
    // ended on it (or past the end of the text it closes).
    std::pair<bool, bool> picturesAtBounds() const;
    std::pair<const Mark *, const Mark *> orderedMarks() const;

    QList<SelectableText> m_texts;
    std::optional<Mark> m_anchor;
    std::optional<Mark> m_focus;
};
