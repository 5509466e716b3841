/*
 * Turns pointer positions over a set of laid-out texts into a selection, and tells what that
 * selection covers for painting, copying and locating it in the chapter. The pointer calls store
 * two marks, an anchor and a focus; questions about the selection put them in reading order first,
 * so a backwards drag gives the same answers as a forward one. Painting, copying and measuring
 * then cut that span to one text at a time through rangeIn(). The blocks are borrowed, so they
 * must stay alive until setTexts() replaces them.
 */
#include "screens/readers/v3/page_text_selection.h"

#include "screens/readers/v3/page_text_block.h"

#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <utility>

// The new list goes in before the marks are tested, so they are measured against the new blocks
// and the old ones are not touched. A mark fits by index and length alone: one on the character
// from 4 to 5 needs a text of at least 5 code units. If either end fails, both go, since one mark
// alone selects nothing.
void PageTextSelection::setTexts(QList<SelectableText> texts)
{
    m_texts = std::move(texts);
    const auto fits = [this](const std::optional<Mark> &mark) {
        return mark && mark->at.text >= 0 && mark->at.text < m_texts.size()
            && m_texts.at(mark->at.text).block
            && mark->characterEnd.value_or(mark->at.offset)
            <= m_texts.at(mark->at.text).block->text().size();
    };
    if (!fits(m_anchor) || !fits(m_focus))
        clear();
}

bool PageTextSelection::isOverText(const QPointF &point) const
{
    for (const SelectableText &text : m_texts) {
        // Blocks measure from their own top left corner, hence the subtraction of the origin.
        if (text.block && text.block->isOverText(point - text.origin))
            return true;
    }
    return false;
}

std::optional<PageTextSelection::Point> PageTextSelection::pointAt(const QPointF &point) const
{
    if (const auto mark = markAt(point))
        return mark->at;
    return std::nullopt;
}

std::optional<PageTextSelection::Mark> PageTextSelection::markAt(const QPointF &point) const
{
    if (m_texts.isEmpty())
        return std::nullopt;
    // The text whose room holds the point's height, nearest sideways: table
    // cells stand side by side, and a point in a cell is the cell's, however
    // far right of the first column it lies.
    std::optional<int> best;
    double bestDistance = 0;
    for (int i = 0; i < m_texts.size(); ++i) {
        const SelectableText &text = m_texts.at(i);
        if (!text.block || text.block->isEmpty())
            continue;
        const QRectF room = text.area.isEmpty()
            ? QRectF(text.origin, QSizeF(text.block->width(), text.block->height()))
            : text.area;
        // The top edge counts as inside and the bottom edge does not, so a point on the edge
        // shared by two stacked rooms goes to the lower one.
        if (point.y() < room.top() || point.y() >= room.bottom())
            continue;
        const double distance = point.x() < room.left() ? room.left() - point.x()
            : point.x() > room.right()                  ? point.x() - room.right()
                                                        : 0;
        // With rooms from 0 to 100 and from 120 to 200, x = 115 is 15 away from the first and 5
        // from the second, so the second wins. The comparison is strict: at equal distances the
        // earlier text stays.
        if (!best || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    if (best) {
        const SelectableText &text = m_texts.at(*best);
        const QPointF local = point - text.origin;
        // A picture is tried first, then a character, and only then the nearest place between
        // characters. The kind of mark matters later: bounds() reads characterEnd, and
        // picturesAtBounds() reads both that and the picture flag.
        if (const auto picture = text.block->pictureAt(local))
            return Mark {{*best, *picture}, std::nullopt, true};
        if (const auto character = text.block->characterAt(local))
            return Mark {{*best, character->first}, character->second};
        return Mark {{*best, text.block->cursorAt(local)}, std::nullopt};
    }
    for (int i = 0; i < m_texts.size(); ++i) {
        const SelectableText &text = m_texts.at(i);
        if (text.block && !text.block->isEmpty() && point.y() < text.origin.y())
            return Mark {{i, 0}, std::nullopt};
    }
    for (int i = int(m_texts.size()) - 1; i >= 0; --i) {
        const SelectableText &text = m_texts.at(i);
        if (text.block && !text.block->isEmpty())
            return Mark {{i, int(text.block->text().size())}, std::nullopt};
    }
    return std::nullopt;
}

// A press on a character from 4 to 5 already selects it, because both ends share a mark that has a
// characterEnd; a press beside the glyphs selects nothing yet. With no text to hit, both marks
// stay unset and extendTo() does nothing.
void PageTextSelection::begin(const QPointF &point)
{
    m_anchor = markAt(point);
    m_focus = m_anchor;
}

void PageTextSelection::extendTo(const QPointF &point)
{
    if (!m_anchor)
        return;
    if (const auto focus = markAt(point))
        m_focus = focus;
}

bool PageTextSelection::selectWordAt(const QPointF &point)
{
    for (int i = 0; i < m_texts.size(); ++i) {
        const SelectableText &text = m_texts.at(i);
        const auto character
            = text.block ? text.block->characterAt(point - text.origin) : std::nullopt;
        if (!character)
            continue;
        // White space right after a word stands for that word.
        const QString &shown = text.block->text();
        int at = character->first;
        // In "cat dog" a hit on the space at 3 moves to 2, so "cat" is taken. On the second of two
        // spaces the hit stays where it is.
        if (shown.at(at).isSpace() && at > 0 && !shown.at(at - 1).isSpace())
            --at;
        const auto [start, end] = text.block->wordAt(at);
        // Leaves an earlier selection as it was.
        if (start >= end)
            return false;
        // From the word's first character to its last: the pictures
        // standing before and after it are not part of it.
        m_anchor = Mark {{i, start}, start + 1};
        m_focus = Mark {{i, end - 1}, end};
        return hasSelection();
    }
    return false;
}

// Both ends are places between characters, so exactly the code units between them are selected, in
// either order. The points must name texts in the list, as later lookups use their index
// unchecked.
void PageTextSelection::select(Point anchor, Point focus)
{
    m_anchor = Mark {anchor, std::nullopt};
    m_focus = Mark {focus, std::nullopt};
}

void PageTextSelection::clear()
{
    m_anchor.reset();
    m_focus.reset();
}

std::optional<std::pair<PageTextSelection::Point, PageTextSelection::Point>>
PageTextSelection::bounds() const
{
    const auto [firstMark, lastMark] = orderedMarks();
    if (!firstMark || !lastMark)
        return std::nullopt;
    const Mark &first = *firstMark;
    const Mark &last = *lastMark;
    const Point from = first.at;
    // The end is exclusive and takes in the last character whole. A drag from the character at 7
    // back to the one at 2 gives 2 to 8, so both end characters are included. A lone picture or
    // bare place spans no code units and gives no bounds.
    const Point to {last.at.text, last.characterEnd.value_or(last.at.offset)};
    if (!(from < to))
        return std::nullopt;
    return std::pair {from, to};
}

std::pair<const PageTextSelection::Mark *, const PageTextSelection::Mark *>
PageTextSelection::orderedMarks() const
{
    if (!m_anchor || !m_focus)
        return {nullptr, nullptr};
    // A place between characters comes before the picture standing there,
    // and that before the character right after it.
    const auto rank = [](const Mark &mark) {
        return mark.characterEnd ? 2 : mark.picture ? 1 : 0;
    };
    // The rank decides when both marks share an offset. For a place at 4 and the character from 4
    // to 5, the place must come first: the end is then 5, while the other order would end at 4 and
    // select nothing.
    const auto before = [&rank](const Mark &a, const Mark &b) {
        if (a.at == b.at)
            return rank(a) < rank(b);
        return a.at < b.at;
    };
    const bool backwards = before(*m_focus, *m_anchor);
    return backwards ? std::pair {&*m_focus, &*m_anchor} : std::pair {&*m_anchor, &*m_focus};
}

std::pair<bool, bool> PageTextSelection::picturesAtBounds() const
{
    const auto [first, last] = orderedMarks();
    if (!first || !last)
        return {false, false};
    const PageTextBlock *block = m_texts.value(last->at.text).block;
    // No character follows the end of a text, so a place there is taken as lying after a picture
    // that closes the text.
    const bool pastTheEnd = !last->picture && !last->characterEnd && block
        && last->at.offset == int(block->text().size());
    // A place between characters comes before the picture standing there;
    // a character, after it (or before it, at the end).
    return {!first->characterEnd, last->picture || pastTheEnd};
}

bool PageTextSelection::hasSelection() const
{
    return bounds().has_value();
}

std::optional<std::pair<int, int>> PageTextSelection::rangeIn(int index) const
{
    const auto ends = bounds();
    if (!ends || index < 0 || index >= m_texts.size() || !m_texts.at(index).block)
        return std::nullopt;
    const auto &[from, to] = *ends;
    if (index < from.text || index > to.text)
        return std::nullopt;
    const int length = int(m_texts.at(index).block->text().size());
    // For bounds from offset 4 of text 1 to offset 2 of text 3, text 1 gives 4 to its length, text
    // 2 all of itself, and text 3 gives 0 to 2. A text left with nothing returns none, so it adds
    // no blank line to copied text.
    const int start = index == from.text ? from.offset : 0;
    const int end = index == to.text ? to.offset : length;
    if (start >= end)
        return std::nullopt;
    return std::pair {start, end};
}

QString PageTextSelection::selectedText() const
{
    const auto ends = bounds();
    if (!ends)
        return QString();
    const auto [pictureAtStart, pictureAtEnd] = picturesAtBounds();
    QStringList pieces;
    for (int i = 0; i < m_texts.size(); ++i) {
        // The picture flags matter only at the two outer ends; where the selection runs on into
        // another text, pictures at that edge are included.
        if (const auto range = rangeIn(i))
            pieces.append(m_texts.at(i).block->shownText(range->first, range->second,
                                                         i != ends->first.text || pictureAtStart,
                                                         i != ends->second.text || pictureAtEnd));
    }
    return pieces.join(QLatin1Char('\n'));
}

QString PageTextSelection::selectedLayoutText() const
{
    QStringList pieces;
    for (int i = 0; i < m_texts.size(); ++i) {
        if (const auto range = rangeIn(i))
            pieces.append(
                m_texts.at(i).block->text().mid(range->first, range->second - range->first));
    }
    return pieces.join(QLatin1Char('\n'));
}

KnownSelectionPoints PageTextSelection::knownPoints() const
{
    KnownSelectionPoints known;
    const auto ends = bounds();
    if (!ends)
        return known;
    const auto &[from, to] = *ends;
    const SelectableText &first = m_texts.at(from.text);
    const SelectableText &last = m_texts.at(to.text);
    // Each end is filled in on its own, so one may be known while the other is not.
    if (first.located)
        known.start = PageTextPoint {first.itemIndex, from.offset, first.part};
    if (last.located)
        known.end = PageTextPoint {last.itemIndex, to.offset, last.part};
    return known;
}

std::pair<std::optional<int>, std::optional<int>> PageTextSelection::chapterOffsets() const
{
    const auto ends = bounds();
    if (!ends)
        return {};
    const auto &[from, to] = *ends;
    std::pair<std::optional<int>, std::optional<int>> offsets;
    if (m_texts.at(from.text).located)
        offsets.first = m_texts.at(from.text).startOffset + from.offset;
    if (m_texts.at(to.text).located)
        offsets.second = m_texts.at(to.text).startOffset + to.offset;
    return offsets;
}

QRectF PageTextSelection::boundingRect() const
{
    QRectF bounds;
    for (int i = 0; i < m_texts.size(); ++i) {
        const auto range = rangeIn(i);
        if (!range)
            continue;
        // rangeRects() answers in the block's coordinates, so each rectangle is moved by the
        // origin before joining. No selection leaves the rectangle null.
        for (const QRectF &rect : m_texts.at(i).block->rangeRects(range->first, range->second))
            bounds = bounds.united(rect.translated(m_texts.at(i).origin));
    }
    return bounds;
}

void PageTextSelection::paintText(QPainter &painter, int index, const QColor &color) const
{
    // The index must be valid here; only the range lookup below checks it.
    const SelectableText &text = m_texts.at(index);
    if (!text.block)
        return;
    const auto range = rangeIn(index);
    if (!range)
        text.block->draw(painter, text.origin);
    else
        text.block->drawSelected(painter, text.origin, range->first, range->second, color);
}
