/*
 * Ties chapter-wide character offsets to the styles and marks that text is drawn with. One half
 * walks a chapter's blocks once, laying their runs over the same offsets the layout text uses, and
 * stores them as spans pointing into a shared list of distinct styles; a text block later asks for
 * the spans that fall in its own stretch. The other half cuts such a stretch wherever an
 * annotation, link, search hit or spoken passage begins or ends. Styles and marks meet only by
 * offset, so text lengths counted here must match the laid-out text exactly, separators and
 * trimmed spaces included.
 */
#include "screens/readers/v3/page_text_runs.h"

#include <algorithm>

namespace {

// Lays the runs end to end from `base` and passes on the part of each inside [clipStart, clipEnd).
// `base` may lie before `clipStart`, which is how trimmed leading space is dropped: a run of 4
// characters at base 10 with clipStart 12 is reported as 12 to 14. Position still advances by the
// full run, so later runs stay in place.
template<typename Append>
void appendRuns(Append &&append, const RunList &runs, int base, int clipStart, int clipEnd)
{
    int position = base;
    for (const TextRun &run : runs) {
        const int start = std::max(position, clipStart);
        const int end = std::min(position + int(run.text.size()), clipEnd);
        if (end > start)
            append(start, end, run);
        position += int(run.text.size());
    }
}

int leadingSpace(const QString &text)
{
    int count = 0;
    while (count < text.size() && isTrimmableSpace(text.at(count)))
        ++count;
    return count;
}

// Half-open ranges: 0 to 5 and 5 to 8 only touch and do not overlap.
bool overlaps(int aStart, int aEnd, int bStart, int bEnd)
{
    return aStart < bEnd && bStart < aEnd;
}

// Alike for runs of the same style (TextRun::hasSameStyle).
size_t styleHash(const TextRun &run)
{
    // An absent value hashes like an empty or zero one. Different styles may therefore share a
    // hash, which is why a match still has to be confirmed with hasSameStyle.
    return qHashMulti(0, run.bold, run.italic, run.underline, run.isSuperscript, run.isSubscript,
                      run.colorHex.value_or(QString()), run.backgroundColorHex.value_or(QString()),
                      run.href.value_or(QString()), run.fontScale.value_or(0.0));
}

} // namespace

QString layoutBlockText(const ContentBlock &block)
{
    return blockLayoutText(block);
}

void ChapterStyleMap::append(int start, int end, const TextRun &run, StyleIndex &index)
{
    // The last style is the likeliest match, then those of the same hash.
    int style = int(m_styles.size()) - 1;
    ++m_stylesCompared;
    // The test for a negative index comes first: with no styles stored yet, there is no last one
    // to read.
    if (style < 0 || !m_styles.at(style).hasSameStyle(run)) {
        const size_t key = styleHash(run);
        style = -1;
        for (auto it = index.constFind(key); it != index.cend() && it.key() == key; ++it) {
            ++m_stylesCompared;
            if (m_styles.at(*it).hasSameStyle(run)) {
                style = *it;
                break;
            }
        }
        if (style < 0) {
            // The stored style drops the run's text, since it stands for every run that looks
            // alike.
            TextRun bare = run;
            bare.text = QString();
            style = int(m_styles.size());
            m_styles.append(bare);
            index.insert(key, style);
        }
    }
    // Spans have to be appended in ascending order without overlaps, as spansIn searches them by
    // halving.
    m_spans.append({start, end, style});
}

ChapterStyleMap ChapterStyleMap::build(const BlockList &blocks)
{
    ChapterStyleMap map;
    StyleIndex index;
    const auto add = [&map, &index](int start, int end, const TextRun &run) {
        map.append(start, end, run, index);
    };
    int offset = 0;
    for (const ContentBlockPtr &block : blocks) {
        if (!block)
            continue;
        // Taken for blocks of every kind, even those that add no spans, so that the blocks after
        // them keep their right offsets.
        const int length = int(blockLayoutText(*block).size());
        if (const auto *paragraph = blockAs<TextParagraph>(block)) {
            appendRuns(add, paragraph->runs, offset, offset, offset + length);
        } else if (const auto *heading = blockAs<HeadingBlock>(block)) {
            appendRuns(add, heading->runs, offset, offset, offset + length);
        } else if (const auto *quote = blockAs<BlockQuoteBlock>(block)) {
            // Direct paragraphs joined by "\n", then trimmed: shift by the
            // leading white space that the trim removed.
            QStringList parts;
            for (const ContentBlockPtr &child : quote->children) {
                if (const auto *p = blockAs<TextParagraph>(child))
                    parts.append(runsText(p->runs));
            }
            // For paragraphs "  ab" and "cd" the joined text trims to "ab\ncd". The lead is 2, so
            // the first run starts at offset - 2 and is clipped to offset; the second starts at
            // offset - 2 + 4 + 1 = offset + 3, where "c" stands.
            const int lead = leadingSpace(parts.join(QLatin1Char('\n')));
            int position = offset - lead;
            for (const ContentBlockPtr &child : quote->children) {
                if (const auto *p = blockAs<TextParagraph>(child)) {
                    appendRuns(add, p->runs, position, offset, offset + length);
                    position += int(runsText(p->runs).size()) + 1;
                }
            }
        } else if (const auto *list = blockAs<ListBlock>(block)) {
            int position = offset;
            for (const ListItem &item : list->items) {
                QStringList paragraphs;
                for (const RunList &runs : item)
                    paragraphs.append(runsText(runs));
                const QString text = paragraphs.join(QLatin1Char(' '));
                // A blank item takes up no offsets at all, so position must not move for it.
                if (trimText(text).isEmpty())
                    continue;
                int inner = position;
                for (const RunList &runs : item) {
                    appendRuns(add, runs, inner, position, position + int(text.size()));
                    // The extra 1 is the space that joins an item's paragraphs; between items
                    // nothing is added.
                    inner += int(runsText(runs).size()) + 1;
                }
                position += int(text.size());
            }
        } else if (const auto *table = blockAs<SimpleTable>(block)) {
            int position = offset;
            for (const TableRowBlock &row : table->rows) {
                for (const TableCellBlock &cell : row.cells) {
                    const QString raw = runsText(cell.runs);
                    const int cellLength = int(trimText(raw).size());
                    // Starting early by the leading space puts the first kept character at
                    // `position`, and the clip cuts off the trailing space. A blank cell has
                    // length 0 and adds no span.
                    appendRuns(add, cell.runs, position - leadingSpace(raw), position,
                               position + cellLength);
                    position += cellLength;
                }
            }
        }
        offset += length;
    }
    map.m_length = offset;
    map.m_spans.squeeze();
    map.m_styles.squeeze();
    return map;
}

QList<StyleSpan> ChapterStyleMap::spansIn(int start, int end) const
{
    QList<StyleSpan> result;
    // Finds the first span ending after `start`. With spans 0-4, 4-9 and 9-12, asking for 4 to 10
    // skips the first and gives 4-9 and 9-10.
    auto it = std::lower_bound(m_spans.cbegin(), m_spans.cend(), start,
                               [](const Span &span, int value) { return span.end <= value; });
    for (; it != m_spans.cend() && it->start < end; ++it) {
        const int clippedStart = std::max(it->start, start);
        const int clippedEnd = std::min(it->end, end);
        if (clippedEnd > clippedStart)
            result.append({clippedStart, clippedEnd, m_styles.at(it->style)});
    }
    return result;
}

// Counts cells row by row with no separator between them. A cell that does not exist gives the
// total length of all cells.
int tableCellStartOffset(const QList<QStringList> &rows, int rowIndex, int cellIndex)
{
    int offset = 0;
    for (int r = 0; r < rows.size(); ++r) {
        for (int c = 0; c < rows.at(r).size(); ++c) {
            if (r == rowIndex && c == cellIndex)
                return offset;
            offset += int(rows.at(r).at(c).size());
        }
    }
    return offset;
}

// An empty item gets the same start as the item after it.
QList<int> listItemStartOffsets(int chunkStart, const QStringList &items)
{
    QList<int> starts;
    int offset = chunkStart;
    for (const QString &item : items) {
        starts.append(offset);
        offset += int(item.size());
    }
    return starts;
}

// Takes ranges in chapter offsets and returns segments in offsets local to the stretch, in order
// and without gaps from 0 to length.
QList<RunSegment> splitAnnotatedRuns(const RunSplitInput &input)
{
    const int s = input.startOffset;
    const int length = input.length;
    const int e = s + length;
    QList<int> annotations;
    if (input.annotations) {
        for (int i = 0; i < input.annotations->size(); ++i) {
            const PageAnnotationRange &range = input.annotations->at(i);
            if (range.start < e && s < range.end)
                annotations.append(i);
        }
    }
    QList<int> links;
    if (input.links) {
        for (int i = 0; i < input.links->size(); ++i) {
            const LinkRange &link = input.links->at(i);
            if (link.start < e && s < link.end)
                links.append(i);
        }
    }
    const auto active = [&](const std::optional<ChapterRange> &range) {
        if (!range)
            return false;
        // With cutAlways a range lying elsewhere also counts as active; its cuts clamp to 0 or
        // length and vanish as duplicates, so it adds no segment.
        return input.cutAlways || overlaps(range->start, range->end, s, e);
    };
    const bool searchActive = active(input.search);
    const bool speechActive = active(input.speech);

    // Gives one plain segment even for length 0, where the cutting below would yield none;
    // PageTextBlock::build reads a segment without checking that there is one.
    if (length == 0 || (annotations.isEmpty() && links.isEmpty() && !searchActive && !speechActive))
        return {RunSegment{0, length, {}, -1, false, false}};

    // With s = 100 and length 20, an annotation 95-105 and a link 103-110 give cuts 0, 3, 5, 10,
    // 20: annotation alone, both, link alone, then plain text.
    QList<int> cuts{0, length};
    const auto addCuts = [&](int start, int end) {
        cuts.append(std::clamp(start - s, 0, length));
        cuts.append(std::clamp(end - s, 0, length));
    };
    for (int i : std::as_const(annotations))
        addCuts(input.annotations->at(i).start, input.annotations->at(i).end);
    for (int i : std::as_const(links))
        addCuts(input.links->at(i).start, input.links->at(i).end);
    if (searchActive)
        addCuts(input.search->start, input.search->end);
    if (speechActive)
        addCuts(input.speech->start, input.speech->end);
    // Sorting must come first, as std::unique removes only neighbouring duplicates; a cut left
    // twice would make an empty segment.
    std::sort(cuts.begin(), cuts.end());
    cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());

    QList<RunSegment> segments;
    for (int k = 0; k + 1 < cuts.size(); ++k) {
        RunSegment segment;
        segment.start = cuts.at(k);
        segment.end = cuts.at(k + 1);
        const int a = s + segment.start;
        const int b = s + segment.end;
        // No range edge falls inside a segment, so a non-empty range that overlaps it covers it
        // whole. Indices keep the list's order, which decides whose style is applied last and
        // which annotation a tap reports.
        for (int i : std::as_const(annotations)) {
            if (overlaps(input.annotations->at(i).start, input.annotations->at(i).end, a, b))
                segment.annotations.append(i);
        }
        for (int i : std::as_const(links)) {
            if (overlaps(input.links->at(i).start, input.links->at(i).end, a, b)) {
                // A segment holds a single link, so where links overlap the earliest in the list
                // wins.
                segment.link = i;
                break;
            }
        }
        segment.search = searchActive && overlaps(input.search->start, input.search->end, a, b);
        segment.speech = speechActive && overlaps(input.speech->start, input.speech->end, a, b);
        segments.append(segment);
    }
    return segments;
}
