#include "screens/readers/v3/page_text_selection.h"

#include "screens/readers/v3/page_text_block.h"

#include <QPainter>
#include <QStringList>

#include <algorithm>
#include <utility>

void PageTextSelection::setTexts(QList<SelectableText> texts)
{
    m_texts = std::move(texts);
    const auto fits = [this](const std::optional<Point> &point) {
        return point && point->text >= 0 && point->text < m_texts.size()
            && m_texts.at(point->text).block
            && point->offset <= m_texts.at(point->text).block->text().size();
    };
    if (!fits(m_anchor) || !fits(m_focus))
        clear();
}

bool PageTextSelection::isOverText(const QPointF &point) const
{
    for (const SelectableText &text : m_texts) {
        if (text.block && text.block->isOverText(point - text.origin))
            return true;
    }
    return false;
}

std::optional<PageTextSelection::Point> PageTextSelection::pointAt(const QPointF &point) const
{
    if (m_texts.isEmpty())
        return std::nullopt;
    // The text whose lines hold the point's height, nearest sideways (table
    // cells stand side by side).
    std::optional<int> best;
    double bestDistance = 0;
    for (int i = 0; i < m_texts.size(); ++i) {
        const SelectableText &text = m_texts.at(i);
        if (!text.block || text.block->isEmpty())
            continue;
        const double top = text.origin.y();
        const double bottom = top + text.block->height();
        if (point.y() < top || point.y() >= bottom)
            continue;
        const double distance = point.x() < text.origin.x() ? text.origin.x() - point.x() : 0;
        if (!best || distance < bestDistance) {
            best = i;
            bestDistance = distance;
        }
    }
    if (best) {
        const SelectableText &text = m_texts.at(*best);
        return Point {*best, text.block->cursorAt(point - text.origin)};
    }
    for (int i = 0; i < m_texts.size(); ++i) {
        const SelectableText &text = m_texts.at(i);
        if (text.block && !text.block->isEmpty() && point.y() < text.origin.y())
            return Point {i, 0};
    }
    for (int i = int(m_texts.size()) - 1; i >= 0; --i) {
        const SelectableText &text = m_texts.at(i);
        if (text.block && !text.block->isEmpty())
            return Point {i, int(text.block->text().size())};
    }
    return std::nullopt;
}

void PageTextSelection::begin(const QPointF &point)
{
    m_anchor = pointAt(point);
    m_focus = m_anchor;
}

void PageTextSelection::extendTo(const QPointF &point)
{
    if (!m_anchor)
        return;
    if (const auto focus = pointAt(point))
        m_focus = focus;
}

bool PageTextSelection::selectWordAt(const QPointF &point)
{
    for (int i = 0; i < m_texts.size(); ++i) {
        const SelectableText &text = m_texts.at(i);
        if (!text.block || !text.block->isOverText(point - text.origin))
            continue;
        const int at = text.block->cursorAt(point - text.origin);
        // The cursor sits between characters; take the one under the pointer.
        const auto [start, end] = text.block->wordAt(at);
        const auto [before, beforeEnd]
            = at > 0 ? text.block->wordAt(at - 1) : std::pair {start, end};
        const bool useBefore = at > 0 && beforeEnd == at && !text.block->text().at(at - 1).isSpace()
            && (at >= text.block->text().size() || text.block->text().at(at).isSpace());
        select(Point {i, useBefore ? before : start}, Point {i, useBefore ? beforeEnd : end});
        return hasSelection();
    }
    return false;
}

void PageTextSelection::select(Point anchor, Point focus)
{
    m_anchor = anchor;
    m_focus = focus;
}

void PageTextSelection::clear()
{
    m_anchor.reset();
    m_focus.reset();
}

bool PageTextSelection::hasSelection() const
{
    return m_anchor && m_focus && !(*m_anchor == *m_focus);
}

std::optional<std::pair<int, int>> PageTextSelection::rangeIn(int index) const
{
    if (!hasSelection() || index < 0 || index >= m_texts.size() || !m_texts.at(index).block)
        return std::nullopt;
    const Point from = std::min(*m_anchor, *m_focus);
    const Point to = std::max(*m_anchor, *m_focus);
    if (index < from.text || index > to.text)
        return std::nullopt;
    const int length = int(m_texts.at(index).block->text().size());
    const int start = index == from.text ? from.offset : 0;
    const int end = index == to.text ? to.offset : length;
    if (start >= end)
        return std::nullopt;
    return std::pair {start, end};
}

QString PageTextSelection::selectedText() const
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
    if (!hasSelection())
        return known;
    const Point from = std::min(*m_anchor, *m_focus);
    const Point to = std::max(*m_anchor, *m_focus);
    const SelectableText &first = m_texts.at(from.text);
    const SelectableText &last = m_texts.at(to.text);
    if (first.isTextItem)
        known.start = PageTextPoint {first.itemIndex, from.offset};
    if (last.isTextItem)
        known.end = PageTextPoint {last.itemIndex, to.offset};
    return known;
}

std::pair<std::optional<int>, std::optional<int>> PageTextSelection::chapterOffsets() const
{
    if (!hasSelection())
        return {};
    const Point from = std::min(*m_anchor, *m_focus);
    const Point to = std::max(*m_anchor, *m_focus);
    std::pair<std::optional<int>, std::optional<int>> offsets;
    if (m_texts.at(from.text).isTextItem)
        offsets.first = m_texts.at(from.text).startOffset + from.offset;
    if (m_texts.at(to.text).isTextItem)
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
        for (const QRectF &rect : m_texts.at(i).block->rangeRects(range->first, range->second))
            bounds = bounds.united(rect.translated(m_texts.at(i).origin));
    }
    return bounds;
}

void PageTextSelection::paintText(QPainter &painter, int index, const QColor &color) const
{
    const SelectableText &text = m_texts.at(index);
    if (!text.block)
        return;
    const auto range = rangeIn(index);
    if (!range)
        text.block->draw(painter, text.origin);
    else
        text.block->drawSelected(painter, text.origin, range->first, range->second, color);
}
