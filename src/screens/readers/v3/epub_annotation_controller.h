#pragma once

#include "screens/readers/v3/epub_annotation_ranges.h"
#include "screens/readers/v3/epub_selection_resolver.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include "screens/readers/v3/epub_annotation_tap_sheet.h"

#include <qcoro/qcorotask.h>

class AppContainer;
class EpubAnnotationTapSheet;
class EpubSelectionController;
class EpubV3ReaderScreen;

// The highlights of the EPUB reading screen: creating one from a selection
// with a style from the style sheet, the ranges each page and the scrolled
// chapter paint, and the sheet a tapped highlight opens (restyle, add a
// note, delete). Stored through the repository.
class EpubAnnotationController : public QObject
{
    Q_OBJECT
public:
    EpubAnnotationController(EpubV3ReaderScreen &screen, AppContainer &container,
                             EpubSelectionController &selection);

    QCoro::Task<void> createAnnotation(QString text, EpubSelection::Origin origin);
    QList<PageAnnotationRange> annotationRangesForPage(int globalPageIndex);
    QList<PageAnnotationRange> annotationRangesForChapter(int chapterIndex);
    void invalidateAnnotationRangeCache();
    int cachedPageCount() const { return int(m_rangeCache.size()); }
    // Highlights located, and looked at to cut pieces, since the screen
    // opened (tests).
    qint64 highlightsLocated() const { return m_located.locatedCount(); }
    qint64 highlightsExamined() const { return m_located.examinedCount(); }

    QCoro::Task<void> handleAnnotationTap(ReadingAnnotation annotation);
    QCoro::Task<void> editAnnotationStyle(ReadingAnnotation annotation);
    QCoro::Task<void> deleteAnnotation(ReadingAnnotation annotation);
    // The sheet of the last tap, while it is open (tests).
    EpubAnnotationTapSheet *tapSheet() const { return m_tapSheet; }

signals:
    // "Add Note" on a highlight's sheet.
    void appendNoteRequested(const ReadingAnnotation &annotation);

private:
    // The highlights with those of `chapter` located; drops what was worked
    // out before the list or the chapters changed.
    const EpubAnnotations::LocatedAnnotations &locatedIn(int chapter);
    void notice(const QString &english, const QString &chinese);

    EpubV3ReaderScreen &m_screen;
    AppContainer &m_container;
    EpubSelectionController &m_selection;
    EpubAnnotations::LocatedAnnotations m_located;
    const void *m_locatedFor = nullptr; // the parsed book the cache was made with
    bool m_locatedDirty = true;
    struct CachedRanges
    {
        int version = 0; // the page's chapter's version they were cut with
        QList<PageAnnotationRange> ranges;
    };
    QHash<int, CachedRanges> m_rangeCache;
    QPointer<EpubAnnotationTapSheet> m_tapSheet;
};
