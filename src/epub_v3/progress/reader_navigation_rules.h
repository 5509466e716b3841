#pragma once

#include "epub_v3/layout/layout_page.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <optional>

// The decisions of the reading screen's frame and navigation, free of
// widgets: where a tap goes, what a page turn does at the window's ends, how
// the scrolled mode finds its block and crosses chapters, and the texts and
// button states of the bars.
namespace ReaderNavigation {

// --- taps ---
enum class TapAction { clearSelection, previousPage, nextPage, toggleChrome };
// Paginated body: the left 30 % of the window turns back, the right 30 %
// forward, the middle toggles the bars; a shown selection is only cleared.
TapAction paginatedTapAction(double x, double windowWidth, bool selectionActive);
// Scrolled body: every tap toggles the bars.
inline TapAction scrolledTapAction() { return TapAction::toggleChrome; }

// --- paginated page turns ---
struct PageStep
{
    enum Kind { none, animateToDisplayIndex, loadNextChapter, loadPreviousChapterAtEnd };
    Kind kind = none;
    int displayIndex = -1; // for animateToDisplayIndex
};
// `spreadOffset`: how the window pairs its pages (ReadingProgress::displayIndexFor).
PageStep nextPageStep(int pageCount, int currentPageIndex, bool spread, bool hasNextChapter,
                      int spreadOffset = 0);
PageStep previousPageStep(int pageCount, int currentPageIndex, bool spread, bool hasPreviousChapter,
                          int spreadOffset = 0);
// The display index to move to for a page of the window, or none when it is
// already shown or out of range.
std::optional<int> displayIndexToShow(int pageCount, int globalPageIndex, int currentDisplayIndex,
                                      bool spread, int spreadOffset = 0);

// --- scrolled mode ---
struct BlockRange
{
    int startOffset = 0;
    int endOffset = 0; // exclusive
};
// The block holding an offset (ends exclusive), else the first starting at or
// after it, else the last; -1 without blocks.
int blockIndexForOffset(const QList<BlockRange> &blocks, int offset);
double readingLine(double topInset, double viewportHeight);
// The block whose top is nearest the reading line (ties keep the earlier);
// tops of blocks not laid out are none. Falls back to the current block.
int nearestBlockToReadingLine(const QList<std::optional<double>> &blockTops, double line,
                              int currentBlockIndex);

// Gathers overscroll at a chapter's ends; a sum beyond 120 px switches the
// chapter, after which 800 ms must pass before the next switch.
class OverscrollTracker
{
public:
    static constexpr double kThreshold = 120;
    static constexpr int kCooldownMs = 800;
    enum class Switch { none, next, previous };

    void addOverscroll(double amount) { m_sum += amount; }
    void scrolled(double delta)
    {
        if (delta != 0)
            m_sum = 0;
    }
    void scrollEnded() { m_sum = 0; }
    double sum() const { return m_sum; }
    // Checks the sum; a switch resets it.
    Switch check(const QDateTime &now, bool transitionInProgress);
    void startCooldown(const QDateTime &now) { m_cooldownUntil = now.addMSecs(kCooldownMs); }
    bool isCoolingDown(const QDateTime &now) const
    {
        return m_cooldownUntil.isValid() && now < m_cooldownUntil;
    }
    void reset()
    {
        m_sum = 0;
        m_cooldownUntil = QDateTime();
    }

private:
    double m_sum = 0;
    QDateTime m_cooldownUntil;
};

// --- texts of the bars ---
// The pages on screen: in a spread both pages of the spread that holds the
// current page, whichever of the two that is ("Pages 3–4"; "Page 9 | Page 1"
// when the right page starts another chapter).
QString pageStatusLabel(const QList<LayoutPage> &pages, int currentPageIndex, bool spread,
                        bool chinese, int spreadOffset = 0);
struct SpineTitle
{
    int index = 0;
    QString title;
};
QString chapterLabel(bool parsed, const QList<LayoutPage> &pages, int currentPageIndex,
                     int currentChapterIndex, const QList<SpineTitle> &spine, bool chinese);
// The status line's text: the chapter and the pages on screen, each page
// under its own chapter when a spread holds two ("Loomings · Page 9 |
// Chapter 4 · Page 1").
QString statusLineText(bool parsed, const QList<LayoutPage> &pages, int currentPageIndex,
                       int currentChapterIndex, bool spread, const QList<SpineTitle> &spine,
                       bool chinese, int spreadOffset = 0);
QString progressText(double progress); // "12.3%"

// --- buttons and bars ---
struct ChromeActions
{
    bool searchEnabled = true;
    bool searchTinted = false;
    bool tocShown = false;
    bool readAloudEnabled = true;
    bool readAloudStops = false; // the stop button instead of listen
    bool settingsEnabled = true;
    bool debugShown = false;
};
ChromeActions chromeActions(bool loading, bool parsed, bool tocEmpty, bool devMode,
                            bool readAloudActive, bool searchQueryEmpty);
struct BottomBars
{
    bool searchBar = false;
    bool readAloudBar = false;
    bool statusLine = false;
    bool any() const { return searchBar || readAloudBar || statusLine; }
};
BottomBars bottomBars(bool searchActive, bool readAloudActive, bool showChrome, bool hasPages);

} // namespace ReaderNavigation
