/*
 * Turns text selected on a page back into a range of chapter offsets. fromPage() cuts the page's
 * items into slices, and the constructor joins their texts into one page text, so a slice knows
 * its place on both scales. findSelection() tries the reported end points first, then an exact
 * search in the page text, then a search with white space collapsed. The first two convert through
 * mapPageRange(); the last reads chapter offsets from a list kept beside the normalized text. Page
 * positions and chapter offsets are different scales and must not be mixed.
 */
#include "epub_v3/selection/layout_range_map.h"

#include <cstdlib>
#include <limits>
#include <utility>

namespace {

bool isWhite(QChar c)
{
    // U+FEFF is not a separator, but it is trimmed and collapsed like one.
    return c.isSpace() || c.unicode() == 0xFEFF;
}

QString trimWhite(const QString &text)
{
    qsizetype begin = 0;
    qsizetype end = text.size();
    while (begin < end && isWhite(text[begin]))
        ++begin;
    while (end > begin && isWhite(text[end - 1]))
        --end;
    return text.mid(begin, end - begin);
}

// Every position of `needle` in `haystack`, overlapping ones included.
QList<qsizetype> occurrences(const QString &haystack, const QString &needle)
{
    QList<qsizetype> found;
    // The needle must not be empty, as an empty one would match at every position; findSelection()
    // rejects empty texts before both of its calls.
    for (qsizetype at = haystack.indexOf(needle); at >= 0; at = haystack.indexOf(needle, at + 1))
        found.append(at);
    return found;
}

// The candidate whose key lies nearest to `target`; the earlier one on a tie.
template<typename Key> qsizetype nearest(const QList<qsizetype> &candidates, int target, Key key)
{
    // Needs at least one candidate; both calls come after a check for an empty list.
    qsizetype best = candidates.constFirst();
    qint64 bestDistance = std::numeric_limits<qint64>::max();
    for (const qsizetype candidate : candidates) {
        const qint64 distance = std::llabs(qint64(key(candidate)) - target);
        if (distance < bestDistance) {
            best = candidate;
            bestDistance = distance;
        }
    }
    return best;
}

} // namespace

// Page positions in the incoming slices are overwritten here. Empty slices are dropped, so the
// stored ones cover the page text without gaps: "abc" and "de" get 0 to 3 and 3 to 5. A point in
// an empty text therefore finds no slice later.
LayoutRangeMap::LayoutRangeMap(int chapterIndex, QList<LayoutTextSlice> slices)
    : m_chapterIndex(chapterIndex)
{
    for (LayoutTextSlice &slice : slices) {
        if (slice.text.isEmpty())
            continue;
        slice.pageStart = int(m_pageText.size());
        m_pageText += slice.text;
        slice.pageEnd = int(m_pageText.size());
        m_slices.append(std::move(slice));
    }
}

LayoutRangeMap LayoutRangeMap::fromPage(const LayoutPage &page)
{
    QList<LayoutTextSlice> slices;
    const auto add = [&slices](const QString &text, int start, int item, int part) {
        // The two zeros are the page positions, which the constructor fills in.
        slices.append({text, start, start + int(text.size()), 0, 0, item, part});
    };
    for (qsizetype i = 0; i < page.items.size(); ++i) {
        const LayoutItem &item = page.items[i];
        if (const auto *text = std::get_if<LayoutTextItem>(&item)) {
            if (!text->text.isEmpty())
                slices.append({text->text, text->startOffset, text->endOffset, 0, 0, int(i)});
        } else if (const auto *quote = std::get_if<LayoutQuoteItem>(&item)) {
            add(quote->text, quote->startOffset, int(i), 0);
        } else if (const auto *list = std::get_if<LayoutListItem>(&item)) {
            // The items follow each other in the layout text.
            int start = list->startOffset;
            for (int k = 0; k < list->items.size(); ++k) {
                // With a list starting at 100 and a first item of 4 characters, the second item
                // starts at 104.
                add(list->items.at(k), start, int(i), k);
                start += int(list->items.at(k).size());
            }
        } else if (const auto *table = std::get_if<LayoutTableItem>(&item)) {
            // Cells follow each other row by row after the repeated header
            // rows, unless the item says where each begins.
            int part = 0;
            int start = table->startOffset;
            for (int r = 0; r < table->rows.size(); ++r) {
                const QStringList &row = table->rows.at(r);
                // The list of starts may be shorter than the table or than a row; a cell it does
                // not cover takes the running count in `start`.
                const QList<int> starts
                    = r < table->cellStarts.size() ? table->cellStarts.at(r) : QList<int>();
                for (int c = 0; c < row.size(); ++c, ++part) {
                    // A skipped header cell still uses up a part number, because the page view
                    // counts it, but it does not advance `start`. With one repeated header row of
                    // two cells, the first body cell is part 2 and, without a start of its own,
                    // begins at the table's startOffset.
                    if (r < table->repeatedHeaderRows)
                        continue;
                    add(row.at(c), c < starts.size() ? starts.at(c) : start, int(i), part);
                    start += int(row.at(c).size());
                }
            }
        }
    }
    return LayoutRangeMap(page.chapterIndex, std::move(slices));
}

const LayoutTextSlice *LayoutRangeMap::sliceFor(const PageTextPoint &point) const
{
    for (const LayoutTextSlice &slice : m_slices) {
        if (slice.itemIndex == point.itemIndex && slice.part == point.part)
            return &slice;
    }
    return nullptr;
}

std::optional<int> LayoutRangeMap::pagePosition(const PageTextPoint &point) const
{
    const LayoutTextSlice *slice = sliceFor(point);
    // An offset equal to the text's length is accepted, because an exclusive end may stand just
    // behind the last character.
    if (!slice || point.offset < 0 || point.offset > slice->text.size())
        return std::nullopt;
    return slice->pageStart + point.offset;
}

// At a border between slices, the start belongs to the slice holding the character after it and
// the end to the slice holding the character before it. With slices at 0 to 3 and 3 to 5, the
// second starting at chapter offset 20, the page range 3 to 5 maps to 20 to 22. The range must not
// be empty: at 3 to 3 the start would fall in the second slice and the end in the first.
std::optional<SelectionRange> LayoutRangeMap::mapPageRange(int pageStart, int pageEnd) const
{
    const LayoutTextSlice *first = nullptr;
    const LayoutTextSlice *last = nullptr;
    for (const LayoutTextSlice &slice : m_slices) {
        if (!first && slice.pageStart <= pageStart && pageStart < slice.pageEnd)
            first = &slice;
        if (!last && slice.pageStart < pageEnd && pageEnd <= slice.pageEnd)
            last = &slice;
    }
    if (!first || !last)
        return std::nullopt;
    return SelectionRange {m_chapterIndex, first->chapterStart + pageStart - first->pageStart,
                           last->chapterStart + pageEnd - last->pageStart};
}

std::optional<SelectionRange> LayoutRangeMap::mapKnownRange(const PageTextPoint &start,
                                                            const PageTextPoint &end) const
{
    std::optional<int> from = pagePosition(start);
    std::optional<int> to = pagePosition(end);
    if (!from || !to)
        return std::nullopt;
    if (*from > *to)
        std::swap(from, to); // selected backwards
    int begin = *from;
    int finish = *to;
    // The reported text is trimmed, so the range is too.
    while (begin < finish && isWhite(m_pageText[begin]))
        ++begin;
    while (finish > begin && isWhite(m_pageText[finish - 1]))
        --finish;
    // Nothing but white space lies between the points; findSelection() then goes on to the text
    // search.
    if (begin == finish)
        return std::nullopt;
    return mapPageRange(begin, finish);
}

// Follows the same white space rule as normalizeSlices(), so the two must change together or the
// loose search stops matching. " a \n b " becomes "a b". The offsets stay empty.
LayoutRangeMap::NormalizedText LayoutRangeMap::normalizeText(const QString &text)
{
    NormalizedText result;
    result.text.reserve(text.size());
    for (const QChar c : text) {
        if (!isWhite(c))
            result.text += c;
        else if (!result.text.isEmpty() && result.text.back() != u' ')
            result.text += u' ';
    }
    result.text = trimWhite(result.text);
    return result;
}

// Text and offsets grow and are cut together, so offsets[q] is the chapter offset of text[q].
// Slices "ab " at 10 and "cd" at 20 give "ab cd" with the offsets 10, 11, 12, 20 and 21.
LayoutRangeMap::NormalizedText LayoutRangeMap::normalizeSlices() const
{
    NormalizedText result;
    result.text.reserve(m_pageText.size() + m_slices.size());
    result.offsets.reserve(m_pageText.size() + m_slices.size());
    auto writeSpace = [&result](int offset) {
        // A run of white space keeps the offset of its first character, and none is written at the
        // very start.
        if (!result.text.isEmpty() && result.text.back() != u' ') {
            result.text += u' ';
            result.offsets.append(offset);
        }
    };
    for (qsizetype k = 0; k < m_slices.size(); ++k) {
        const LayoutTextSlice &slice = m_slices[k];
        // Items follow each other without a separator in the page text, but
        // the reader sees a break between them.
        if (k > 0)
            writeSpace(m_slices[k - 1].chapterEnd);
        for (qsizetype i = 0; i < slice.text.size(); ++i) {
            const QChar c = slice.text[i];
            const int offset = slice.chapterStart + int(i);
            if (isWhite(c)) {
                writeSpace(offset);
            } else {
                result.text += c;
                result.offsets.append(offset);
            }
        }
    }
    qsizetype begin = 0;
    qsizetype end = result.text.size();
    while (begin < end && isWhite(result.text[begin]))
        ++begin;
    while (end > begin && isWhite(result.text[end - 1]))
        --end;
    result.text = result.text.mid(begin, end - begin);
    result.offsets = result.offsets.mid(begin, end - begin);
    return result;
}

std::optional<SelectionRange> LayoutRangeMap::findSelection(const QString &selectedText,
                                                            const KnownSelectionPoints &known) const
{
    const QString selection = trimWhite(selectedText);
    if (selection.isEmpty() || m_slices.isEmpty() || m_pageText.isEmpty())
        return std::nullopt;

    // The page view's own positions tell which of several equal phrases was
    // selected; the text search below cannot.
    if (known.start && known.end) {
        if (const auto range = mapKnownRange(*known.start, *known.end))
            return range;
    }
    const std::optional<int> hintPage = known.start ? pagePosition(*known.start) : std::nullopt;

    const QList<qsizetype> exact = occurrences(m_pageText, selection);
    if (!exact.isEmpty()) {
        const qsizetype at = hintPage ? nearest(exact, *hintPage, [](qsizetype p) { return p; })
                                      : exact.constFirst();
        return mapPageRange(int(at), int(at + selection.size()));
    }

    // A selection across two paragraphs typically needs this step: the page text joins them as
    // "abcd", while the selected "ab\ncd" and the normalized slices both become "ab cd".
    const NormalizedText page = normalizeSlices();
    const NormalizedText wanted = normalizeText(selection);
    if (wanted.text.isEmpty())
        return std::nullopt;
    const QList<qsizetype> loose = occurrences(page.text, wanted.text);
    if (loose.isEmpty())
        return std::nullopt;
    qsizetype at = loose.constFirst();
    if (hintPage) {
        const LayoutTextSlice *slice = sliceFor(*known.start);
        // The slice cannot be null here, since hintPage has a value only if pagePosition() found
        // it. The hint is taken in chapter offsets because that is what page.offsets holds.
        const int hintChapter = slice->chapterStart + known.start->offset;
        at = nearest(loose, hintChapter, [&page](qsizetype q) { return page.offsets[q]; });
    }
    const qsizetype length = wanted.text.size();
    // The end is one past the last matched character, not the offset of the next one, which may
    // lie in another slice or not exist. For "ab cd" with the offsets 10, 11, 12, 20 and 21 the
    // range is 10 to 22.
    return SelectionRange {m_chapterIndex, page.offsets[at], page.offsets[at + length - 1] + 1};
}
