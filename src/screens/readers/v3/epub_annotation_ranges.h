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

// Located highlights, by record id; parsing two location strings per
// highlight once per change of the list, not once per page.
class LocatedAnnotations
{
public:
    void reset(const QList<ReadingAnnotation> &annotations, const ParsedEpub *book,
               const EpubCfiCodec::IndexForChapter &indexForChapter);
    const QList<ReadingAnnotation> &annotations() const { return m_annotations; }
    const QList<std::optional<Located>> &located() const { return m_located; }

private:
    QList<ReadingAnnotation> m_annotations;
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
