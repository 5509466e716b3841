#pragma once

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/layout/layout_page.h"
#include "models/book.h"
#include "models/reading_annotation.h"
#include "screens/readers/v3/page_text_runs.h"
#include "widgets/reader_annotation_style_sheet.h"

#include <QHash>
#include <QList>

#include <optional>

// Highlights of the EPUB reading screen as plain data: the record a new
// highlight stores, restyling, and the pieces of the stored highlights that
// fall on one page or one chapter.
namespace EpubAnnotations {

// A new highlight of `text` between the two location strings.
ReadingAnnotation buildRecord(const Book &book, const QString &text,
                              const ReadingSelectionCfiRange &cfiRange, double progress,
                              const ReaderAnnotationStyleDraft &style,
                              Timestamp now = Timestamp::now());
// Writes the six style fields and the update time.
void applyStyle(ReadingAnnotation &annotation, const ReaderAnnotationStyleDraft &style,
                Timestamp now = Timestamp::now());
ReaderAnnotationStyleDraft draftOf(const ReadingAnnotation &annotation);

// Where a stored highlight lies: one chapter and offsets in its layout text,
// or none (a location string that no longer parses, or two chapters).
struct Located
{
    int chapterIndex = 0;
    int start = 0;
    int end = 0;
};
std::optional<Located> locate(const ReadingAnnotation &annotation, const ParsedEpub &book,
                              const EpubCfiCodec::IndexForChapter &indexForChapter);

// The stored highlights and where each lies. A highlight is located with
// the text index of the chapter it names, chapter by chapter as they are
// asked for (two location strings parsed once, not once per page): the
// chapters of a book that opens in its middle come in one by one, and no
// highlight is taken as nowhere because its chapter was not in yet.
class LocatedAnnotations
{
public:
    // A new list: nothing located yet.
    void reset(const QList<ReadingAnnotation> &annotations, const ParsedEpub *book);
    // A new list, every chapter located at once.
    void reset(const QList<ReadingAnnotation> &annotations, const ParsedEpub *book,
               const EpubCfiCodec::IndexForChapter &indexForChapter);
    // Locates the highlights that name `chapter` with its text index as of
    // `version` (once per version, until the list changes); the caller has
    // that chapter's text index.
    void locateChapter(int chapter, int version,
                       const EpubCfiCodec::IndexForChapter &indexForChapter);
    // The chapters' text indexes changed: every chapter is located again
    // when next asked for.
    void forgetPlaces();
    const QList<ReadingAnnotation> &annotations() const { return m_annotations; }
    const QList<std::optional<Located>> &located() const { return m_located; }
    // The highlights whose start names `chapter`, as indexes into the lists.
    const QList<qsizetype> &inChapter(int chapter) const;
    // The work done so far: highlights located, and highlights looked at to
    // cut the pieces of a page or chapter (tests count them).
    qint64 locatedCount() const { return m_locatedCount; }
    qint64 examinedCount() const { return m_examinedCount; }
    void noteExamined(qsizetype count) const { m_examinedCount += count; }

private:
    QList<ReadingAnnotation> m_annotations;
    const ParsedEpub *m_book = nullptr;
    QList<int> m_chapterOf; // the chapter each highlight's start names, or -1
    QHash<int, QList<qsizetype>> m_byChapter; // the same, the other way round
    QHash<int, int> m_locatedChapters; // chapter -> the version located with
    QList<std::optional<Located>> m_located; // one per annotation, same order
    qint64 m_locatedCount = 0;
    mutable qint64 m_examinedCount = 0;
};

// The pieces of the highlights (in list order) inside [from, to) of one
// chapter; pieces cut to nothing are left out.
QList<PageAnnotationRange> rangesIn(const LocatedAnnotations &located, int chapterIndex, int from,
                                    int to);
inline QList<PageAnnotationRange> rangesForPage(const LocatedAnnotations &located,
                                                const LayoutPage &page)
{
    return rangesIn(located, page.chapterIndex, page.startOffset, page.endOffset);
}

} // namespace EpubAnnotations
