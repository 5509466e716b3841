#pragma once

#include "epub_v3/cfi/epub_cfi_codec.h"
#include "epub_v3/parser/chapter_block_model.h"
#include "epub_v3/parser/epub_archive.h"
#include "epub_v3/parser/epub_package.h"
#include "epub_v3/progress/reading_progress.h"
#include "models/book.h"
#include "models/reading_annotation.h"
#include "screens/readers/v3/epub_page_window.h"
#include "screens/readers/v3/page_text_runs.h"
#include "screens/readers/v3/v3_page_view.h"

#include <QFuture>
#include <QSet>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

class AppBar;
class AppContainer;
class EpubReaderTools;
class EpubReaderTopActions;
class QLabel;
class QStackedWidget;
class ReaderKeyboard;
class ReaderStatusLine;
class SelectionHostController;
class V3PagedViewport;
class V3ScrolledViewport;
struct ScrolledChapterViewInputs;

// The screen on which EPUB books are read. It parses the package, normalises
// every chapter into blocks and keeps a window of laid-out pages around the
// reading position (EpubPageWindow), drawn by V3PageView cards in a
// V3PagedViewport. Pushed by the reader router; pops itself on back.
class EpubV3ReaderScreen : public QWidget
{
    Q_OBJECT
public:
    struct Arguments
    {
        Book book;
        std::optional<double> jumpToProgress;
        // When set (even empty) it is used instead of book.epubCfi.
        std::optional<QString> jumpToCfi;
        // Stored path of the EPUB to open instead of book.filePath.
        std::optional<QString> bookFilePathOverride;
    };

    // What the reading body shows, tested in this order.
    enum class BodyState { loadingPrefs, parsing, error, pages, generating, empty };

    EpubV3ReaderScreen(AppContainer &container, Arguments arguments, QWidget *parent = nullptr);
    ~EpubV3ReaderScreen() override;

    BodyState bodyState() const;
    QString bodyText() const; // the message shown, or empty
    // Length of each chapter's layout text, in spine order (known once the
    // book is parsed).
    const QList<int> &chapterTextLengths() const { return m_chapterTextLengths; }
    // Every chapter of the book is normalised. The first page shows as soon
    // as the chapter of the reading position is; until all are, the text
    // lengths are empty, the progress shows as loading and a place is stored
    // with an estimated progress (and again once all are in).
    bool allChaptersReady() const { return m_allChaptersReady; }
    // Returns once every chapter is normalised, or the load failed; false
    // when the screen is going, and the caller must then return at once
    // without touching it.
    QCoro::Task<bool> waitForAllChapters();
    const Book &book() const { return m_args.book; }
    EpubPageWindow &pageWindow() { return *m_window; }
    V3PagedViewport *viewport() const { return m_viewport; }
    std::shared_ptr<const ParsedEpub> parsedEpub() const { return m_parsedEpub; }
    const QList<std::optional<NormalizedChapter>> &chapters() const { return m_chapters; }
    std::optional<QString> loadError() const { return m_loadError; }
    std::optional<QString> firstReadableCfi() const { return m_firstReadableCfi; }
    const QList<std::optional<ChapterTextIndex>> &textIndexes() const { return m_textIndexes; }
    // Moves whenever a chapter (with its text index) comes in or is replaced:
    // the chapters after the opening one arrive in the background, and a
    // picture page may be read as its fallback later. Whatever was worked
    // out from the chapters under another count is stale.
    int chaptersVersion() const { return m_chaptersVersion; }
    // The chapters version `chapter` came in (or was replaced) at; 0 while it
    // is not in. Work done on one chapter stays good while this holds.
    int chapterVersion(int chapter) const
    {
        return chapter >= 0 && chapter < m_chapterVersions.size() ? m_chapterVersions.at(chapter)
                                                                  : 0;
    }
    const QList<ReadingAnnotation> &annotations() const { return m_annotations; }
    // Replaces the book's highlights in memory (after a save or delete) and
    // repaints the pages; annotationsChanged follows.
    void setAnnotations(QList<ReadingAnnotation> annotations);
    double fontSize() const { return m_fontSize; }
    double lineHeight() const { return m_lineHeight; }
    const QString &readerMode() const { return m_readerMode; }
    bool debugLayout() const { return m_debugLayout; }
    bool isDevMode() const { return m_isDevMode; }
    QString resolvedFilePath() const { return m_resolvedFilePath; }

    // Seams for the features that paint over pages (highlights, search,
    // read-aloud): each returns the ranges of one page, by global index.
    using PageRangesProvider = std::function<QList<PageAnnotationRange>(int globalPageIndex)>;
    using ChapterRangeProvider = std::function<std::optional<ChapterRange>(int chapterIndex)>;
    void setAnnotationRangesProvider(PageRangesProvider provider);
    // The scrolled chapter view's highlights (the whole chapter at once).
    using ChapterRangesProvider = std::function<QList<PageAnnotationRange>(int chapterIndex)>;
    void setChapterAnnotationRangesProvider(ChapterRangesProvider provider);
    void setSearchHighlightProvider(ChapterRangeProvider provider);
    void setSpeechHighlightProvider(ChapterRangeProvider provider);

    // The inputs of the page view for a global page index.
    V3PageViewInputs pageInputs(int globalPageIndex, V3PageSide side) const;
    // The opening position: the jump location string, else the stored one,
    // else the jump or stored progress mapped over the chapters' text lengths.
    ChapterPosition resolveInitialReadingPosition() const;

    // Reading position and progress (epub_v3_reader_progress.cpp). Until
    // every chapter is in, the lengths of those still loading are estimated.
    double currentProgress() const;
    ProgressSaveScheduler &progressSaver() { return *m_progressSaver; }

    // Paging (epub_v3_reader_paging.cpp). One page, or one spread, forward or
    // back; at the window's ends into the neighbouring chapter.
    QCoro::Task<void> goToNextPage();
    QCoro::Task<void> goToPreviousPage();
    // The physical (curl) turn: the viewport turns when it can, else the two
    // moves above do.
    QCoro::Task<void> triggerLibraryPageTurn(bool backward);
    // The viewport now shows a page (in a spread, the left one).
    void handlePageChanged(int globalPageIndex);
    // Brings a page of the window on screen (search results, read-aloud).
    void moveReaderToPageIndex(int globalPageIndex);
    // The first or last page of the current chapter, or of the book.
    QCoro::Task<void> goToChapterEdge(bool end);
    QCoro::Task<void> goToBookEdge(bool end);
    // A tap in the paginated body at a position inside it: the left 30 % of
    // the window turns back, the right 30 % forward, the middle shows or hides
    // the bars; a shown selection is only cleared.
    void handlePaginatedTap(const QPointF &positionInBody);
    bool isPaginatedSpread() const;
    int currentDisplayIndex() const;
    bool usePhysicalPageTurn() const;
    const QString &pageTurnAnimation() const { return m_pageTurnAnimation; }
    // "off", "standard" or "physical"; takes effect with the next turn.
    void setPageTurnAnimation(const QString &animation);

    // The frame: top bar and status line show while the chrome is on.
    bool showChrome() const { return m_showChrome; }
    void setShowChrome(bool show);
    AppBar *appBar() const { return m_appBar; }
    EpubReaderTopActions *topActions() const { return m_topActions; }
    ReaderStatusLine *statusLine() const { return m_statusLine; }
    // The pages on screen (both pages of a spread, whichever holds the place).
    QString pageStatusLabel() const;
    QString currentChapterLabel() const;
    // The status line's text: the chapter and the pages on screen.
    QString statusText() const;
    SelectionHostController &selectionHost() const { return *m_selectionHost; }
    // What other features tell the bars: a non-empty search query tints the
    // search button; read-aloud that is not idle turns listen into stop.
    void setSearchQueryActive(bool active);
    void setReadAloudActive(bool active);

signals:
    void bodyStateChanged();
    // Every chapter is normalised, or the load failed.
    void allChaptersLoaded();
    void linkTapped(const QString &href);
    void annotationTapped(const ReadingAnnotation &annotation);
    // The highlights were loaded or changed.
    void annotationsChanged();
    // The top bar's buttons; the sheets behind them connect here.
    void searchRequested();
    void tocRequested();
    void readAloudRequested();
    void settingsRequested();
    void debugRequested();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;
    void keyPressEvent(QKeyEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    // Gives the shown page or scrolled view the keyboard focus, so arrow
    // keys and Space turn pages without a click first; a text field of the
    // screen that holds the focus keeps it.
    void focusReadingView();
    // Opening the book (epub_v3_reader_loading.cpp).
    QCoro::Task<void> loadPrefs();
    // Starts reading the package on a worker; loadParsedEpub() takes it up.
    void startParsing();
    QCoro::Task<void> loadParsedEpub();
    // Hands the chapters normalised so far to the page window and shows the
    // body; `pending` are still to come.
    void showChapters(const QSet<int> &pending);
    // Whether the opening place is found without every chapter's length.
    bool openingResolves() const;
    // A picture of this book was not shown: a picture page showing it that
    // has a fallback is read as that document instead.
    QCoro::Task<void> pictureNotShown(QString bookFilePath, QString src);
    QCoro::Task<void> loadAnnotations();
    // What the body shows (epub_v3_reader_body.cpp).
    void handleBodyResized(const QSizeF &size);
    void handleDisplayIndexChanged(int displayIndex);
    void syncViewport();
    void updateBody();
    void updateChrome();
    void close();
    // Paging helpers (epub_v3_reader_paging.cpp).
    void connectPaging();
    bool handlePagingKey(QKeyEvent *event);
    bool viewportGoNext();
    bool viewportGoPrevious();
    // Activates a chapter (stepping over chapters without pages by skipStep)
    // and turns to it in the given direction.
    QCoro::Task<void> loadChapterAndShow(int chapterIndex, std::optional<int> charOffset,
                                         bool preload, bool forward, int skipStep);

    AppContainer &m_container;
    Arguments m_args;
    std::unique_ptr<EpubPageWindow> m_window;

    AppBar *m_appBar;
    QStackedWidget *m_body;
    ReaderKeyboard *m_keyboard = nullptr;
    QWidget *m_spinnerPage;
    QLabel *m_messageLabel;
    QWidget *m_errorPage;
    QLabel *m_errorLabel;
    V3PagedViewport *m_viewport;

    bool m_loadingPrefs = true;
    bool m_loading = true;
    bool m_debugLayout = false;
    bool m_debugSelection = false;
    bool m_isDevMode = false;
    QString m_readerMode = QStringLiteral("paginated");
    QString m_pageTurnAnimation = QStringLiteral("standard");
    double m_fontSize = 17;
    double m_lineHeight = 1.75;
    std::optional<QString> m_loadError;
    std::shared_ptr<const ParsedEpub> m_parsedEpub;
    // Kept without their plain text (see m_plainTextLengths).
    QList<std::optional<NormalizedChapter>> m_chapters;
    // Each chapter's plain-text length and the places of its pictures that
    // stand as blocks: the progress weights.
    QList<int> m_plainTextLengths;
    QList<QList<int>> m_pictureOffsets;
    QList<std::shared_ptr<const ChapterStyleMap>> m_styleMaps;
    QList<std::optional<ChapterTextIndex>> m_textIndexes;
    int m_chaptersVersion = 0;
    QList<int> m_chapterVersions;
    std::optional<QString> m_firstReadableCfi;
    QList<int> m_chapterTextLengths;
    int m_totalTextLength = 0;
    bool m_allChaptersReady = false;
    // Tells the background normalisation the screen has gone.
    std::shared_ptr<std::atomic_bool> m_loadCancelled;
    // The picture pages that have a fallback, by the picture they show.
    QHash<QString, QList<int>> m_picturePageFallbacks;
    QList<ReadingAnnotation> m_annotations;
    QString m_resolvedFilePath;
    std::optional<QFuture<EpubResult<ParsedEpub>>> m_parsing;
    std::optional<QSizeF> m_bodySize;

    void storeProgress(const ProgressSaveScheduler::Request &request);
    // Every chapter's weight for the progress; estimated for those still
    // loading.
    ReadingProgress::BookWeights progressWeights() const;
    // The place a location string names: the one it resolves to, or the
    // start of the chapter it names when that chapter holds no text at all.
    // None (with the reason logged) when it names neither.
    std::optional<ChapterPosition> placeOfLocation(const QString &location) const;
    // A place stored before every chapter was in, stored again once they are.
    std::optional<ProgressSaveScheduler::Request> m_deferredSave;
    // The book reopened at its stored place, whose stored progress may be
    // an estimate (it was closed before the rest of it was in): once every
    // chapter is in and the place is laid out, the exact one replaces it.
    bool m_storedProgressToSettle = false;
    void settleStoredProgress();
    ProgressSaveScheduler *m_progressSaver = nullptr;
    SelectionHostController *m_selectionHost = nullptr;
    EpubReaderTopActions *m_topActions = nullptr;
    ReaderStatusLine *m_statusLine = nullptr;
    bool m_showChrome = true;
    bool m_chapterSwitchInFlight = false;
    bool m_searchQueryActive = false;
    bool m_readAloudActive = false;

    PageRangesProvider m_annotationRanges;
    ChapterRangesProvider m_chapterAnnotationRanges;
    ChapterRangeProvider m_searchHighlight;
    ChapterRangeProvider m_speechHighlight;

    // --- scrolled mode (epub_v3_reader_scrolled.cpp) ---
public:
    V3ScrolledViewport *scrolledViewport() const { return m_scrolled; }
    // Switches between "paginated" and "scrolled" and keeps the place.
    void setReaderMode(const QString &mode);
    // Scrolled mode: brings the block holding a chapter offset to the reading
    // line, loading that chapter first when another one is shown.
    // `picture` counts the pictures at the offset before the place.
    QCoro::Task<void> scrollToChapterOffset(int chapterIndex, int charOffset, bool animated = true,
                                            std::optional<int> picture = std::nullopt);
    QCoro::Task<void> doScrolledChapterTransition(bool next);
    // Takes the reading position from the block at the reading line.
    void updateScrolledVisiblePosition();

private:
    void setupScrolledMode();
    void showScrolledBody();
    void refreshScrolledView();
    ScrolledChapterViewInputs scrolledInputs(int chapterIndex) const;
    // False when the screen is going: the caller returns at once.
    QCoro::Task<bool> resetScrolledPositionAfterChapterSwitch(bool toEnd);

    V3ScrolledViewport *m_scrolled = nullptr;
    QString m_scrolledSignature; // what the scrolled view shows now
    // While a chapter is handed to the scrolled view, what stands at its
    // reading line is not yet the reader's place.
    bool m_placingScrolledView = false;
    int m_scrolledRefreshCount = 0;

    // --- reading tools: contents, settings, search (epub_v3_reader_tools.cpp) ---
public:
    EpubReaderTools *tools() const { return m_tools; }
    // New type settings for the open book: the window is laid out again
    // (one coalesced rebuild), keeping the reading place.
    void setTypeSettings(double fontSize, double lineHeight);
    // Draws the pages (or the scrolled chapter) at another line height while
    // the slider moves: no new pagination, nothing stored. setTypeSettings()
    // with the final value lays the book out.
    void previewLineHeight(double lineHeight);
    // A new pagination with the type settings as they are, unless one runs.
    void relayoutPages();
    bool debugSelection() const { return m_debugSelection; }
    // The engine's debug overlays for the open book (stored by the caller).
    void setDebugOverlays(bool layout, bool selection);

private:
    EpubReaderTools *m_tools = nullptr;
    bool m_previewingLineHeight = false;
};
