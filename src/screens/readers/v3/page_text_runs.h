#pragma once

#include "epub_v3/parser/chapter_block_model.h"
#include "models/reading_annotation.h"

#include <QList>
#include <QMultiHash>
#include <QStringList>

#include <optional>

// Offsets in this file count UTF-16 code units of the chapter layout text;
// every end is exclusive.

// A highlight or underline cut to one page or chapter (made by the highlight
// feature; painted here).
struct PageAnnotationRange
{
    ReadingAnnotation annotation;
    int start = 0;
    int end = 0;
    QString annotationType; // "highlight"; anything else underlines
    quint32 colorValue = 0xFFFFEB3B; // ARGB
    QString lineStyle; // "dashed"; anything else is solid
    double opacity = 0.35;
};

// The active search hit or the passage being read aloud.
struct ChapterRange
{
    int start = 0;
    int end = 0;
};

// The source style of one stretch of the chapter layout text.
struct StyleSpan
{
    int start = 0;
    int end = 0;
    TextRun style; // text unused
};

// Where each run of a chapter's blocks lands in the chapter layout text, so
// that page items (which carry only plain text and offsets) can be drawn in
// their source styles.
class ChapterStyleMap
{
public:
    ChapterStyleMap() = default;
    static ChapterStyleMap build(const BlockList &blocks);

    // Spans overlapping [start, end), clipped to it, in text order.
    QList<StyleSpan> spansIn(int start, int end) const;
    int layoutTextLength() const { return m_length; }
    // How many times a run's style was compared with a kept one while the
    // map was built: about once a run, however many styles there are.
    qsizetype stylesCompared() const { return m_stylesCompared; }

private:
    // A map is kept for every chapter of an open book, and a chapter holds
    // few distinct styles: each span names its style in m_styles rather than
    // carrying a whole run of its own.
    struct Span
    {
        int start = 0;
        int end = 0;
        int style = 0; // index into m_styles
    };
    // The kept styles by a hash of the style, while the map is built: a
    // chapter may give each of 100,000 words a colour of its own.
    using StyleIndex = QMultiHash<size_t, int>;
    void append(int start, int end, const TextRun &run, StyleIndex &index);

    QList<Span> m_spans; // ascending, non-overlapping
    QList<TextRun> m_styles; // distinct styles, texts empty
    int m_length = 0;
    qsizetype m_stylesCompared = 0;
};

// The text chapter offsets count for one block (the engine's own rule).
QString layoutBlockText(const ContentBlock &block);

// Start offset of a table cell in its chunk: the lengths of every cell ahead of
// it, row by row and left to right.
int tableCellStartOffset(const QList<QStringList> &rows, int rowIndex, int cellIndex);

// Start offsets of the items of a list chunk.
QList<int> listItemStartOffsets(int chunkStart, const QStringList &items);

// One piece of a text between two cut points, local offsets [start, end).
struct RunSegment
{
    int start = 0;
    int end = 0;
    QList<int> annotations; // indexes of overlapping annotation ranges, list order
    int link = -1; // first overlapping link, or -1
    bool search = false;
    bool speech = false;
};

struct RunSplitInput
{
    int startOffset = 0; // chapter offset of the text's first character
    int length = 0;
    const QList<PageAnnotationRange> *annotations = nullptr;
    const QList<LinkRange> *links = nullptr;
    std::optional<ChapterRange> search;
    std::optional<ChapterRange> speech;
    // Paragraph and heading chunks take the search hit and spoken passage
    // only when they overlap the chunk; flow text always lets them cut.
    bool cutAlways = false;
};

// Cuts a text at every edge of the ranges that touch it. A text touched by
// nothing is one segment; an empty text gives one empty segment.
QList<RunSegment> splitAnnotatedRuns(const RunSplitInput &input);
