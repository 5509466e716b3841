#pragma once

#include "epub_v3/layout/layout_page.h"

#include <QList>
#include <QString>

#include <optional>

// One text of a page: its text, where it lies in the chapter layout text and
// where in the page text. `itemIndex` is the item's place in the page's item
// list and `part` the text's place in the item (a list's item, a table's cell
// counted row by row), which is how the page view names it.
struct LayoutTextSlice
{
    QString text;
    int chapterStart = 0;
    int chapterEnd = 0;
    int pageStart = 0;
    int pageEnd = 0;
    int itemIndex = -1;
    int part = 0;

    friend bool operator==(const LayoutTextSlice &, const LayoutTextSlice &) = default;
};

// A matched selection in chapter layout-text offsets; `end` is exclusive.
struct SelectionRange
{
    int chapterIndex = 0;
    int start = 0;
    int end = 0;

    friend bool operator==(const SelectionRange &, const SelectionRange &) = default;
};

// A place in the page as the page view knows it: an item of the page (its
// index in the page's item list), a position in the text and which of the
// item's texts it is (a list's item, a table's cell counted row by row with
// repeated header rows included; 0 for paragraphs, headings and quotes).
struct PageTextPoint
{
    int itemIndex = 0;
    int offset = 0;
    int part = 0;
};

// Where the page view saw the selection. Either point may be unknown.
struct KnownSelectionPoints
{
    std::optional<PageTextPoint> start;
    std::optional<PageTextPoint> end; // exclusive
};

// The searchable text of one laid-out page, used to turn the text of a
// selection back into chapter offsets. Built for one match and dropped.
class LayoutRangeMap
{
public:
    LayoutRangeMap(int chapterIndex, QList<LayoutTextSlice> slices);

    // Every text of the page in reading order: paragraphs, headings, quotes,
    // list items and table cells (repeated header rows have no offsets and
    // are left out).
    static LayoutRangeMap fromPage(const LayoutPage &page);

    int chapterIndex() const { return m_chapterIndex; }
    const QList<LayoutTextSlice> &slices() const { return m_slices; }
    const QString &pageText() const { return m_pageText; }

    // Maps a selection to chapter offsets. When the page view reports where
    // the selection starts and ends, those positions decide; with only the
    // start known, the occurrence of the text nearest to it is taken;
    // with neither, the first occurrence on the page. The text is matched
    // exactly first, then with white space runs treated as one space.
    std::optional<SelectionRange> findSelection(const QString &selectedText,
                                                const KnownSelectionPoints &known = {}) const;

private:
    struct NormalizedText
    {
        QString text;
        QList<int> offsets; // chapter offset of every character; empty for a selection
    };

    static NormalizedText normalizeText(const QString &text);
    NormalizedText normalizeSlices() const;
    const LayoutTextSlice *sliceFor(const PageTextPoint &point) const;
    std::optional<int> pagePosition(const PageTextPoint &point) const;
    std::optional<SelectionRange> mapPageRange(int pageStart, int pageEnd) const;
    std::optional<SelectionRange> mapKnownRange(const PageTextPoint &start,
                                                const PageTextPoint &end) const;

    int m_chapterIndex;
    QList<LayoutTextSlice> m_slices;
    QString m_pageText;
};
