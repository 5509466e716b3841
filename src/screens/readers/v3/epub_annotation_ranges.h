#pragma once

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/layout/layout_page.h"
#include "models/book.h"
#include "models/reading_annotation.h"
#include "screens/readers/v3/page_text_runs.h"
#include "widgets/reader_annotation_style_sheet.h"

#include <QHash>
#include <QList>
#include <QSet>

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
    // Locates the highlights that name `chapter` (once until the list or
    // the chapters change); the caller has that chapter's text index.
    void locateChapter(int chapter, const EpubCfiCodec::IndexForChapter &indexForChapter);
    // The chapters' text indexes changed: every chapter is located again
    // when next asked for.
    void forgetPlaces();
    const QList<ReadingAnnotation> &annotations() const { return m_annotations; }
    const QList<std::optional<Located>> &located() const { return m_located; }

private:
    QList<ReadingAnnotation> m_annotations;
    const ParsedEpub *m_book = nullptr;
    QList<int> m_chapterOf; // the chapter each highlight's start names, or -1
    QSet<int> m_locatedChapters;
    QList<std::optional<Located>> m_located; // one per annotation, same order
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
