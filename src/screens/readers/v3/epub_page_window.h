#pragma once

#include "epub_v3/layout/chapter_page_store.h"
#include "epub_v3/layout/layout_page.h"

#include <QList>
#include <QObject>
#include <QSet>
#include <QSizeF>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>
#include <utility>

// A chapter and an offset in its layout text, and how many of the pictures
// standing at that offset come before the place (ReadingPlaces).
struct ChapterPosition
{
    int chapterIndex = 0;
    int charOffset = 0;
    std::optional<int> picture = std::nullopt;
    // How far down a tall picture (ReadingPosition::depth).
    std::optional<int> depth = std::nullopt;
    // Its page stands on the right of a spread (EpubPageWindow::spreadOffset).
    bool rightOfSpread = false;
};

// The window of laid-out pages of the EPUB reading screen: the pages of some
// chapters, in chapter order, for one page size and type setting. It starts
// with the chapter of the reading position, grows as the reader nears a
// chapter edge, jumps or preloads, and is rebuilt from scratch when the page
// size, font size, line height or reading mode changes. A global page index is
// a position in pages().
//
// Lives on the UI thread; pagination runs on the store's worker threads.
class EpubPageWindow : public QObject
{
    Q_OBJECT
public:
    static constexpr int kPageBudget = 100;
    static constexpr int kPreloadDelayMs = 220;
    static constexpr int kLastPageOffset = 1 << 30; // selects a chapter's last page

    explicit EpubPageWindow(QObject *parent = nullptr);
    ~EpubPageWindow() override;

    // --- inputs ---
    // `pending`: chapters still being normalised; a layout that needs one
    // waits until provideChapters() brings it.
    void setChapters(QList<std::optional<NormalizedChapter>> chapters, QSet<int> pending = {});
    void provideChapters(const QList<std::pair<int, std::optional<NormalizedChapter>>> &chapters);
    // A chapter read again in another form (a picture page that could not be
    // shown, as the document it falls back on): everything is laid out anew,
    // on the same place.
    void replaceChapter(int index, std::optional<NormalizedChapter> chapter);
    bool isChapterPending(int index) const { return m_pending.contains(index); }
    void setReaderMode(const QString &mode); // "paginated" or "scrolled"
    void setTypeSettings(double fontSize, double lineHeight);
    // Ignored within 1 px of the current size.
    void handleViewportChanged(const QSizeF &pageSize);
    // Opening position for the first rebuild (none laid out yet).
    void setInitialPositionResolver(std::function<ChapterPosition()> resolver);
    // Tests lay out on the calling thread with their own engine.
    void setLayoutEngine(const PageLayoutEngine *engine, ChapterPageStore::Execution execution);
    // Blocks rebuilds (the book is still loading).
    void setLoading(bool loading);

    // --- state ---
    const QList<LayoutPage> &pages() const { return m_pages; }
    const QList<int> &loadedChapterIndexes() const { return m_loadedChapterIndexes; }
    int currentPageIndex() const { return m_currentPageIndex; }
    int currentChapterIndex() const { return m_currentChapterIndex; }
    int currentCharOffset() const { return m_currentCharOffset; }
    // How a spread pairs the window's pages (ReadingProgress::displayIndexFor):
    // 0 pairs pages 2d and 2d + 1, 1 pages 2d - 1 and 2d. A layout sets it
    // so that the page of the place it opens begins its spread; chapters
    // that come in before the pages shown keep it in step, so that pages
    // once paired stay paired whichever chapters the window holds (a spread
    // left is the spread found on reopening).
    int spreadOffset() const { return m_spreadOffset; }
    // The pictures at the current offset that come before the place, when
    // the place counts them (ReadingPlaces).
    std::optional<int> currentPicture() const { return m_currentPicture; }
    // How far down the picture it names the place lies, when it lies inside
    // a tall one (scrolled: ReadingPosition::depth).
    std::optional<int> currentDepth() const { return m_currentDepth; }
    void setCurrentPosition(int pageIndex, int chapterIndex, int charOffset,
                            std::optional<int> picture = std::nullopt,
                            std::optional<int> depth = std::nullopt);
    // The page at a global index becomes the place: the place that opens it
    // again. False for an index outside the window.
    bool setCurrentPage(int globalPageIndex);
    bool isRebuilding() const { return m_rebuilding; }
    // Whether the chapters around the page shown are still to come in after
    // a layout (they follow it by kPreloadDelayMs, then load).
    bool isPreloading() const { return m_preloadTimer.isActive() || m_preloadsRunning > 0; }
    std::optional<QSizeF> viewportSize() const { return m_viewportSize; }
    std::optional<QString> layoutSignature() const { return m_layoutSignature; }
    ChapterPageStore *pageStore() const { return m_store.get(); }
    int currentChapterPageCount() const;
    const QString &readerMode() const { return m_readerMode; }
    int rebuildCount() const { return m_rebuildCount; }

    // --- operations ---
    static QString buildLayoutSignature(const QSizeF &pageSize, double fontSize, double lineHeight);
    // Asks for a rebuild when the signature (or the mode) changed. A request
    // during a rebuild is remembered: the rebuild runs again when it ends.
    void scheduleViewportRebuild();
    // A new pagination with the settings as they are, unless one is running
    // or about to.
    void requestRebuild();
    QCoro::Task<void> rebuildPages();
    // `targetPicture` counts the pictures at the target offset before the
    // place (ReadingPlaces), as for findGlobalPageIndexForCharOffset().
    QCoro::Task<int> ensureChapterLoaded(int chapterIndex, bool activateChapter = false,
                                         bool preloadAdjacent = false,
                                         std::optional<int> targetCharOffsetInChapter = std::nullopt,
                                         std::optional<int> targetPicture = std::nullopt);
    QList<LayoutPage> composeLoadedPages(const QList<int> &chapterIndexes) const;
    // The chapters of `sortedIndexes` that follow on from `anchor` without a
    // gap, `anchor` included (empty when it is not among them). Turning pages
    // walks the window, so it may only hold neighbouring chapters.
    static QList<int> unbrokenRunAround(const QList<int> &sortedIndexes, int anchor);
    void schedulePreloadAroundChapter(int chapterIndex);
    QCoro::Task<void> preloadAroundChapter(int chapterIndex);
    QCoro::Task<void> maybeLoadAdjacentChapterForIndex(int globalPageIndex);

    static int globalPageIndexFor(int chapterIndex, int pageIndexInChapter,
                                  const QList<LayoutPage> &pages);
    // Page ends are exclusive: an offset at a boundary is the next page's
    // start (stored places are page starts), not the end of the earlier one.
    static bool pageHoldsOffset(const LayoutPage &page, int charOffset);
    static int findBestPageIndexForPosition(const QList<LayoutPage> &chapterPages, int charOffset,
                                            std::optional<int> picture = std::nullopt);
    int findGlobalPageIndexForCharOffset(int chapterIndex, int charOffset,
                                         std::optional<int> picture = std::nullopt) const;

signals:
    // pages(), the loaded chapters or the current position changed.
    void windowChanged();
    void rebuildingChanged(bool rebuilding);
    // Show the current position again without animation (pages were
    // inserted before it, or a rebuild finished).
    void viewportSyncRequested();
    // A preload around the page shown has ended, whether it brought
    // chapters in or found nothing to do: isPreloading() may have turned
    // false.
    void preloadEnded();

private:
    void setRebuilding(bool value);
    // The current page moved from `from` to `to` in a window composed anew:
    // the spreads keep their pairs.
    void keepPairs(int from, int to);
    QCoro::Task<void> runQueuedRebuild();
    std::unique_ptr<ChapterPageStore> makeStore(const QSizeF &size) const;

    QList<std::optional<NormalizedChapter>> m_chapters;
    QSet<int> m_pending;
    QString m_readerMode = QStringLiteral("paginated");
    double m_fontSize = 17;
    double m_lineHeight = 1.75;
    std::optional<QSizeF> m_viewportSize;
    std::function<ChapterPosition()> m_initialPosition;
    const PageLayoutEngine *m_engine = nullptr;
    ChapterPageStore::Execution m_execution = ChapterPageStore::Execution::WorkerThreads;
    bool m_loading = false;

    QList<LayoutPage> m_pages;
    QList<int> m_loadedChapterIndexes;
    int m_currentPageIndex = 0;
    int m_currentChapterIndex = 0;
    int m_currentCharOffset = 0;
    std::optional<int> m_currentPicture;
    std::optional<int> m_currentDepth;
    int m_spreadOffset = 0;
    std::unique_ptr<ChapterPageStore> m_store;
    std::optional<QString> m_layoutSignature;
    QString m_layoutMode; // the mode of the last finished rebuild
    bool m_rebuilding = false;
    bool m_rebuildPending = false;
    bool m_rebuildQueued = false;
    int m_rebuildGeneration = 0;
    int m_rebuildCount = 0;
    // Counts replaced chapters; the last rebuild laid out this version.
    int m_chaptersVersion = 0;
    int m_layoutChaptersVersion = 0;
    QTimer m_preloadTimer;
    int m_preloadChapter = 0;
    int m_preloadsRunning = 0;
};
