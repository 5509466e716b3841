/*
 * Builds and restyles highlight records, and works out which stretch of a chapter's layout text
 * each stored highlight covers. A reset sorts the highlights by the chapter their start names;
 * locateChapter() then parses the location strings of one chapter into offsets, and rangesIn()
 * cuts those to a page or chapter. The order matters: a highlight whose chapter has not been
 * located yields no piece. Lists run parallel to the annotations, so one index serves them all
 * until the next reset.
 */
#include "screens/readers/v3/epub_annotation_ranges.h"

#include <algorithm>

namespace EpubAnnotations {

ReadingAnnotation buildRecord(const Book &book, const QString &text,
                              const ReadingSelectionCfiRange &cfiRange, double progress,
                              const ReaderAnnotationStyleDraft &style, Timestamp now)
{
    ReadingAnnotation record;
    record.id = -1;
    record.bookId = book.id;
    record.bookTitle = book.title;
    record.format = QStringLiteral("epub");
    record.textQuote = text;
    record.sourceStartCfi = cfiRange.startCfi;
    record.sourceEndCfi = cfiRange.endCfi;
    // The combined form joins both ends with a bar, as in "start|end"; the two ends are also kept
    // apart, and locate() reads only those.
    record.sourceCfiRange = cfiRange.startCfi + QLatin1Char('|') + cfiRange.endCfi;
    record.sourceProgress = progress;
    record.comment.reset();
    // The same `now` goes into both times, so a new record has equal creation and update times; a
    // later restyle moves only the update time.
    applyStyle(record, style, now);
    record.createdAt = now;
    return record;
}

void applyStyle(ReadingAnnotation &annotation, const ReaderAnnotationStyleDraft &style,
                Timestamp now)
{
    annotation.annotationType = style.annotationType;
    annotation.colorValue = style.colorValue;
    annotation.lineStyle = style.lineStyle;
    annotation.lineWeight = style.lineWeight;
    annotation.fillStyle = style.fillStyle;
    annotation.opacity = style.opacity;
    annotation.updatedAt = now;
}

ReaderAnnotationStyleDraft draftOf(const ReadingAnnotation &annotation)
{
    return {annotation.annotationType, annotation.colorValue, annotation.lineStyle,
            annotation.lineWeight,     annotation.fillStyle,  annotation.opacity};
}

// Parses both ends and accepts them only within one chapter. The offsets are passed on unchecked,
// even if equal or reversed; rangesIn() drops such pairs.
std::optional<Located> locate(const ReadingAnnotation &annotation, const ParsedEpub &book,
                              const EpubCfiCodec::IndexForChapter &indexForChapter)
{
    if (!annotation.sourceStartCfi || !annotation.sourceEndCfi)
        return std::nullopt;
    try {
        const ReadingPosition start
            = EpubCfiCodec::parse(*annotation.sourceStartCfi, book, indexForChapter);
        const ReadingPosition end
            = EpubCfiCodec::parse(*annotation.sourceEndCfi, book, indexForChapter);
        if (start.chapterIndex != end.chapterIndex)
            return std::nullopt;
        return Located {start.chapterIndex, start.charOffset, end.charOffset};
    } catch (const std::exception &) {
        // A changed book: the highlight stays stored and is not painted.
        return std::nullopt;
    }
}

// Sorts without parsing offsets. Three highlights naming chapter 2, nothing and chapter 2 give
// m_chapterOf {2, -1, 2} and m_byChapter {2: [0, 2]}. Without a book, all get -1 and none can be
// located. The book is kept as a bare pointer and must outlive its use here.
void LocatedAnnotations::reset(const QList<ReadingAnnotation> &annotations, const ParsedEpub *book)
{
    m_annotations = annotations;
    m_book = book;
    m_chapterOf.clear();
    m_chapterOf.reserve(annotations.size());
    m_byChapter.clear();
    const int count = book ? int(book->chapters.size()) : 0;
    for (qsizetype i = 0; i < annotations.size(); ++i) {
        const ReadingAnnotation &annotation = annotations.at(i);
        const std::optional<int> chapter = book && annotation.sourceStartCfi
            ? EpubCfiCodec::chapterOf(*annotation.sourceStartCfi, count)
            : std::nullopt;
        m_chapterOf.append(chapter.value_or(-1));
        if (chapter)
            m_byChapter[*chapter].append(i);
    }
    forgetPlaces();
}

void LocatedAnnotations::reset(const QList<ReadingAnnotation> &annotations, const ParsedEpub *book,
                               const EpubCfiCodec::IndexForChapter &indexForChapter)
{
    reset(annotations, book);
    // Iterating is fine here because locateChapter() changes the places and versions but not
    // m_byChapter. The chapters are noted with version 0, so a later call with 0 does nothing.
    for (auto it = m_byChapter.cbegin(); it != m_byChapter.cend(); ++it)
        locateChapter(it.key(), 0, indexForChapter);
}

void LocatedAnnotations::locateChapter(int chapter, int version,
                                       const EpubCfiCodec::IndexForChapter &indexForChapter)
{
    if (!m_book || chapter < 0)
        return;
    if (const auto done = m_locatedChapters.constFind(chapter);
        done != m_locatedChapters.constEnd() && *done == version)
        return;
    // Noted before the work and whatever its result: a highlight that fails to parse is not tried
    // again until the version changes or the places are forgotten.
    m_locatedChapters.insert(chapter, version);
    const QList<qsizetype> &entries = inChapter(chapter);
    noteExamined(entries.size());
    for (const qsizetype i : entries) {
        m_located[i] = locate(m_annotations.at(i), *m_book, indexForChapter);
        ++m_locatedCount;
    }
}

void LocatedAnnotations::forgetPlaces()
{
    m_locatedChapters.clear();
    // One empty place per annotation, so indexes from m_byChapter fit at once. The work counters
    // are not set back.
    m_located = QList<std::optional<Located>>(m_annotations.size());
}

const QList<qsizetype> &LocatedAnnotations::inChapter(int chapter) const
{
    // A shared empty list lets the method return a reference even for a chapter without
    // highlights.
    static const QList<qsizetype> none;
    const auto found = m_byChapter.constFind(chapter);
    return found != m_byChapter.constEnd() ? *found : none;
}

QList<PageAnnotationRange> rangesIn(const LocatedAnnotations &located, int chapterIndex, int from,
                                    int to)
{
    QList<PageAnnotationRange> ranges;
    const QList<ReadingAnnotation> &annotations = located.annotations();
    const QList<qsizetype> &entries = located.inChapter(chapterIndex);
    located.noteExamined(entries.size());
    for (const qsizetype i : entries) {
        const std::optional<Located> &place = located.located().at(i);
        if (!place || place->chapterIndex != chapterIndex)
            continue;
        // Clamping needs from <= to. A highlight at 180-230 gives 180-200 on a page of 100-200 and
        // 200-230 on the next of 200-300. One at 30-80 is clamped to 100-100 on the first page and
        // dropped.
        const int start = std::clamp(place->start, from, to);
        const int end = std::clamp(place->end, from, to);
        if (start >= end)
            continue;
        const ReadingAnnotation &annotation = annotations.at(i);
        PageAnnotationRange range;
        // The piece carries the whole record beside its cut offsets, so it still tells which
        // highlight it belongs to.
        range.annotation = annotation;
        range.start = start;
        range.end = end;
        range.annotationType = annotation.annotationType;
        range.colorValue = quint32(annotation.colorValue);
        range.lineStyle = annotation.lineStyle;
        range.opacity = annotation.opacity;
        ranges.append(range);
    }
    return ranges;
}

} // namespace EpubAnnotations
