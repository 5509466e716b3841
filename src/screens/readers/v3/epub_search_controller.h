#pragma once

#include "epub_v3/parser/epub_package.h"
#include "models/image_ocr_page.h"
#include "providers/epub_search_provider.h"
#include "screens/readers/v3/page_text_runs.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

class AppContainer;
class BottomSheet;
class EpubSearchNavBar;
class EpubSearchSheet;
class EpubV3ReaderScreen;

// In-book search of the EPUB reading screen: the search sheet, the hit shown
// on the page, and the navigation bar that steps through the hits. Image
// books are searched in the text recognised on their pages. The state lives
// as long as the screen, so every opened book starts empty.
class EpubSearchController : public QObject
{
    Q_OBJECT
public:
    EpubSearchController(EpubV3ReaderScreen &screen, AppContainer &container);

    EpubSearchNotifier &notifier() { return *m_notifier; }
    EpubSearchNavBar *navBar() const { return m_navBar; }
    EpubSearchSheet *sheet() const;
    // The open sheet, or null.
    BottomSheet *openSheet() const { return m_sheet; }

    // Opens the search sheet (nothing while the book is loading).
    QCoro::Task<void> openSearchSheet();
    // Moves the reader to a hit.
    QCoro::Task<void> jumpToSearchResult(EpubSearchResult result);
    // One hit on (or back); the first (or last) hit when none is active.
    void step(bool forward);
    // Closes the navigation bar; true when it was shown.
    bool closeNavigation();

    // For image books: the spine chapter compiled from the picture at this
    // position of the book's file list ("page_0003.xhtml" for the third),
    // or -1 when that picture made no page.
    static int imagePageChapterIndex(const ParsedEpub &book, qint64 ocrPageIndex);
    // Spine index -> chapter layout text, and spine index -> title ("" when
    // it has none), for the parsed chapters of the book.
    QMap<int, QString> buildSearchChapterTexts() const;
    QMap<int, QString> buildSearchChapterTitles() const;
    // Spine index -> where its blocks meet in the layout text.
    QMap<int, QList<int>> buildSearchChapterBoundaries() const;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void placeNavBar();
    void handleStateChanged(const EpubSearchState &previous);
    void chooseResult(int index);
    std::optional<ChapterRange> highlightForChapter(int chapterIndex) const;

    EpubV3ReaderScreen &m_screen;
    AppContainer &m_container;
    EpubSearchNotifier *m_notifier;
    EpubSearchNavBar *m_navBar;
    QPointer<QWidget> m_body;
    QPointer<BottomSheet> m_sheet;
    bool m_isImageBook = false;
    QList<ImageOcrPage> m_ocrPages;
    // Built when the sheet opens, again once a chapter was read anew (a
    // picture page read as its fallback).
    const ParsedEpub *m_textsFor = nullptr;
    int m_textsVersion = -1;
    QMap<int, QString> m_chapterTexts;
    QMap<int, QList<int>> m_chapterBoundaries;
    QMap<int, QString> m_chapterTitles;
};
