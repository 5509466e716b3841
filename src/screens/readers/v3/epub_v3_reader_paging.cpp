// Paging of the EPUB reading screen: page and spread turns inside the loaded
// window, crossing into the neighbouring chapter at its ends, keys, taps and
// the bars that follow the position.

#include "app/app_container.h"
#include "epub_v3/layout/reader_layout_policy.h"
#include "epub_v3/progress/reader_navigation_rules.h"
#include "epub_v3/progress/reading_places.h"
#include "epub_v3/progress/reading_progress.h"
#include "epub_v3/selection/selection_host.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "widgets/app_bar.h"

#include <QKeyEvent>
#include <QPointer>
#include <QScopeGuard>
#include <QStackedWidget>

using namespace ReaderNavigation;

namespace {

// Turns pages and keeps the recorded place in step with what is shown. Swipes, taps and keys end
// in goToNextPage, goToPreviousPage or triggerLibraryPageTurn, which move the viewport within the
// loaded pages or call loadChapterAndShow at a chapter's end. handlePageChanged then updates the
// window and schedules the save. Two kinds of index are in use: global ones into the window's page
// list and display ones counting what the viewport shows at once, with spreadOffset needed to
// convert between them. While m_chapterSwitchInFlight is set, next and previous turns are ignored.
bool isPaginated(const QString &mode)
{
    return mode != QLatin1String("scrolled");
}

} // namespace

void EpubV3ReaderScreen::connectPaging()
{
    connect(m_viewport, &V3PagedViewport::tapped, this, [this](const QPointF &position) {
        // The tap comes in the viewport's own coordinates, while handlePaginatedTap wants them
        // relative to the body.
        handlePaginatedTap(m_viewport->mapTo(m_body, position));
    });
    connect(m_viewport, &V3PagedViewport::turnRequested, this, [this](bool forward) {
        // triggerLibraryPageTurn takes "backward", so the direction is negated here and in the
        // other callers.
        if (usePhysicalPageTurn())
            triggerLibraryPageTurn(!forward);
        else if (forward)
            goToNextPage();
        else
            goToPreviousPage();
    });
}

// Works from the current chapter's page count, the mode and the body size, and is false until a
// body size is known. The viewport's own isSpread tells what is on screen now, so code that starts
// from a display index of the viewport asks that one instead.
bool EpubV3ReaderScreen::isPaginatedSpread() const
{
    return m_bodySize
        && ReaderLayoutPolicy::shouldUseSpread(m_window->currentChapterPageCount(), m_readerMode,
                                               *m_bodySize);
}

int EpubV3ReaderScreen::currentDisplayIndex() const
{
    return ReadingProgress::displayIndexFor(m_window->currentPageIndex(), isPaginatedSpread(),
                                            m_window->spreadOffset());
}

bool EpubV3ReaderScreen::usePhysicalPageTurn() const
{
    return isPaginated(m_readerMode) && m_pageTurnAnimation == QLatin1String("physical");
}

// Call this after the viewport has moved. An index outside the loaded pages is ignored, leaving
// both the current page and the pending save as they were.
void EpubV3ReaderScreen::handlePageChanged(int globalPageIndex)
{
    const QList<LayoutPage> &pages = m_window->pages();
    if (globalPageIndex < 0 || globalPageIndex >= pages.size())
        return;
    // Copied, because pages refers to the window's own list and the page is still read after the
    // window calls below.
    const LayoutPage page = pages.at(globalPageIndex);
    // The current page is set first, since the offset and picture passed to schedule are read back
    // from the window.
    m_window->setCurrentPage(globalPageIndex);
    m_window->maybeLoadAdjacentChapterForIndex(globalPageIndex);
    // A page that came in on the right of a spread is found there again.
    const bool right = isPaginated(m_readerMode) && m_viewport->isSpread()
        && ReadingProgress::spreadLeftPage(globalPageIndex, m_window->spreadOffset())
            != globalPageIndex;
    // Nothing is written here: the scheduler calls storeProgress later, or when the destructor
    // flushes it.
    m_progressSaver->schedule(page.chapterIndex, m_window->currentCharOffset(), page.pageIndex,
                              m_window->currentPicture(), std::nullopt, right);
}

// Takes one step only if the viewport has another display to show. A false result sends
// triggerLibraryPageTurn on to goToNextPage, which can cross into the next chapter.
bool EpubV3ReaderScreen::viewportGoNext()
{
    const int d = m_viewport->displayIndex();
    // With displayCount 5 the last index is 4: from 3 it turns to 4, from 4 it returns false.
    if (d >= m_viewport->displayCount() - 1)
        return false;
    m_viewport->turnToDisplayIndex(d + 1);
    // The viewport's own isSpread is used because the display index was taken from the viewport.
    handlePageChanged(ReadingProgress::globalIndexForDisplay(d + 1, m_viewport->isSpread(),
                                                             m_window->spreadOffset()));
    return true;
}

// Mirror of viewportGoNext: at display index 0 it returns false and goToPreviousPage decides about
// the chapter before.
bool EpubV3ReaderScreen::viewportGoPrevious()
{
    const int d = m_viewport->displayIndex();
    if (d < 1)
        return false;
    m_viewport->turnToDisplayIndex(d - 1);
    handlePageChanged(ReadingProgress::globalIndexForDisplay(d - 1, m_viewport->isSpread(),
                                                             m_window->spreadOffset()));
    return true;
}

QCoro::Task<void> EpubV3ReaderScreen::goToNextPage()
{
    // A held key or a second swipe during a chapter load stops here, so two loads never start from
    // these turns at once.
    if (bodyState() != BodyState::pages || !isPaginated(m_readerMode) || m_chapterSwitchInFlight)
        co_return;
    // Spread and pairing are read once, so the step and the conversion back to a global index rest
    // on the same values even after the viewport has turned.
    const bool spread = isPaginatedSpread();
    const int chapter = m_window->currentChapterIndex();
    const int pairing = m_window->spreadOffset();
    // The step is told whether a chapter follows. A result of neither kind below leaves the reader
    // where it is.
    const PageStep step = nextPageStep(int(m_window->pages().size()), m_window->currentPageIndex(),
                                       spread, chapter + 1 < m_chapters.size(), pairing);
    if (step.kind == PageStep::animateToDisplayIndex) {
        m_viewport->turnToDisplayIndex(step.displayIndex);
        handlePageChanged(
            ReadingProgress::globalIndexForDisplay(step.displayIndex, spread, pairing));
    } else if (step.kind == PageStep::loadNextChapter) {
        // No offset means the start of the chapter; the final 1 makes the search pass empty
        // chapters onwards.
        co_await loadChapterAndShow(chapter + 1, std::nullopt, true, true, 1);
    }
}

QCoro::Task<void> EpubV3ReaderScreen::goToPreviousPage()
{
    if (bodyState() != BodyState::pages || !isPaginated(m_readerMode) || m_chapterSwitchInFlight)
        co_return;
    const bool spread = isPaginatedSpread();
    const int chapter = m_window->currentChapterIndex();
    const int pairing = m_window->spreadOffset();
    const PageStep step = previousPageStep(
        int(m_window->pages().size()), m_window->currentPageIndex(), spread, chapter > 0, pairing);
    if (step.kind == PageStep::animateToDisplayIndex) {
        m_viewport->turnToDisplayIndex(step.displayIndex);
        handlePageChanged(
            ReadingProgress::globalIndexForDisplay(step.displayIndex, spread, pairing));
    } else if (step.kind == PageStep::loadPreviousChapterAtEnd) {
        // Going back lands on the last page, so that reading backwards runs on from the page just
        // left. The -1 passes empty chapters towards the start of the book.
        co_await loadChapterAndShow(chapter - 1, EpubPageWindow::kLastPageOffset, false, false, -1);
    }
}

// Tries the step inside the viewport first and falls back to the ordinary turn when there is none
// left, or when the physical animation is off.
QCoro::Task<void> EpubV3ReaderScreen::triggerLibraryPageTurn(bool backward)
{
    if (bodyState() != BodyState::pages || m_chapterSwitchInFlight)
        co_return;
    // The viewport step sits behind the && because it moves the page as a side effect; it must not
    // run unless the physical turn is in use.
    const bool turned
        = usePhysicalPageTurn() && (backward ? viewportGoPrevious() : viewportGoNext());
    if (turned)
        co_return;
    if (backward)
        co_await goToPreviousPage();
    else
        co_await goToNextPage();
}

// Finds the first chapter with pages from chapterIndex on, loads it and shows it. skipStep says
// which way to search past empty chapters, while forward is only the direction of the animation;
// the two differ when goToBookEdge goes to the end (forward true, skipStep -1).
QCoro::Task<void> EpubV3ReaderScreen::loadChapterAndShow(int chapterIndex,
                                                         std::optional<int> charOffset,
                                                         bool preload, bool forward, int skipStep)
{
    ChapterPageStore *store = m_window->pageStore();
    if (!store)
        co_return;
    // The screen can be destroyed during an await, so self must be checked after each one before a
    // member is touched.
    QPointer<EpubV3ReaderScreen> self(this);
    m_chapterSwitchInFlight = true;
    // Cleared however the switch ends (a failed layout included), unless the
    // screen is gone.
    const auto clearFlag = qScopeGuard([self] {
        if (self)
            self->m_chapterSwitchInFlight = false;
    });
    // Taken before anything is loaded; playChange below is its counterpart once the new pages are
    // in place.
    m_viewport->captureBeforeChange();
    // A chapter that lays out to no pages (a missing file, an empty spine
    // item) is stepped over; landing on it would leave nothing to show.
    int target = chapterIndex;
    // Asked for chapter 4 with skipStep 1, where 4 is empty and 5 has pages, the loop ends with
    // target 5. If no chapter that way has pages, target runs out of range.
    while (target >= 0 && target < m_chapters.size()) {
        const ChapterPages pages = co_await store->ensureChapter(target);
        if (!self)
            co_return;
        if (m_window->pageStore() != store)
            co_return; // laid out anew meanwhile
        if (!pages.isEmpty())
            break;
        target += skipStep;
    }
    // Nothing to show in that direction: the window keeps its current chapter.
    if (target < 0 || target >= m_chapters.size())
        co_return;
    // Past skipped chapters the reader lands where the move was heading: at
    // the start going on, at the end going back.
    std::optional<int> offset = charOffset;
    if (target != chapterIndex)
        offset = skipStep > 0 ? std::nullopt : std::optional<int>(EpubPageWindow::kLastPageOffset);
    // The result is the global index of the page to show, negative when there is none.
    const int shown = co_await m_window->ensureChapterLoaded(target, true, preload, offset);
    if (!self)
        co_return;
    // Cleared ahead of the guard, so that updateBody and the calls after it already find the
    // switch finished. The guard clearing it again does no harm.
    m_chapterSwitchInFlight = false;
    updateBody();
    if (shown < 0)
        co_return;
    m_viewport->playChange(forward);
    // The page turned to is the place, also when a spread shows it on the
    // right beside the page before (the chapter came in next to a lone
    // page): the place must not stay on the left page.
    handlePageChanged(shown);
}

// Direct jump to a loaded page, in either mode. It loads no chapter, so an index outside the
// window's pages is ignored.
void EpubV3ReaderScreen::moveReaderToPageIndex(int globalPageIndex)
{
    if (bodyState() != BodyState::pages || globalPageIndex < 0
        || globalPageIndex >= m_window->pages().size())
        return;
    // Scrolled mode has no page to turn to, so the page is translated into its chapter, text
    // offset and picture.
    if (!isPaginated(m_readerMode)) {
        const LayoutPage &page = m_window->pages().at(globalPageIndex);
        const ReadingPlaces::Place place
            = ReadingPlaces::placeOfPage(m_window->pages(), globalPageIndex);
        scrollToChapterOffset(page.chapterIndex, place.offset, true, place.picture);
        return;
    }
    const bool spread = m_viewport->isSpread();
    const int pairing = m_window->spreadOffset();
    const std::optional<int> display
        = displayIndexToShow(int(m_window->pages().size()), globalPageIndex,
                             m_viewport->displayIndex(), spread, pairing);
    // No value means no move is needed, and no save is scheduled either.
    if (!display)
        return;
    m_viewport->turnToDisplayIndex(*display, true);
    // The place recorded is the page the display index converts back to, which on a spread need
    // not be the page asked for.
    handlePageChanged(ReadingProgress::globalIndexForDisplay(*display, spread, pairing));
}

// The window can hold pages of several chapters, so the list is searched. With chapters 2, 2, 3,
// 3, 3 and chapter 3 current, the start is index 2 and the end index 4.
QCoro::Task<void> EpubV3ReaderScreen::goToChapterEdge(bool end)
{
    const QList<LayoutPage> &pages = m_window->pages();
    const int chapter = m_window->currentChapterIndex();
    int found = -1;
    for (int i = 0; i < pages.size(); ++i) {
        if (pages.at(i).chapterIndex != chapter)
            continue;
        found = i;
        if (!end)
            break;
    }
    if (found >= 0)
        moveReaderToPageIndex(found);
    co_return;
}

QCoro::Task<void> EpubV3ReaderScreen::goToBookEdge(bool end)
{
    if (bodyState() != BodyState::pages || !isPaginated(m_readerMode) || m_chapterSwitchInFlight
        || m_chapters.isEmpty())
        co_return;
    const int target = end ? int(m_chapters.size()) - 1 : 0;
    // The chapter being read needs no load; moving within the window is enough.
    if (target == m_window->currentChapterIndex()) {
        co_await goToChapterEdge(end);
        co_return;
    }
    // The search for a chapter with pages runs inwards, back from the last chapter and on from the
    // first, as a step outwards would leave the book at once.
    co_await loadChapterAndShow(
        target, end ? std::optional<int>(EpubPageWindow::kLastPageOffset) : std::optional<int>(0),
        true, end, end ? -1 : 1);
}

// Returns whether the key was taken; keyPressEvent passes the others to the base class. A paging
// key counts as taken even when there is no page to turn to.
bool EpubV3ReaderScreen::handlePagingKey(QKeyEvent *event)
{
    if (bodyState() != BodyState::pages || !isPaginated(m_readerMode))
        return false;
    const bool shift = event->modifiers() & Qt::ShiftModifier;
    const bool control = event->modifiers() & Qt::ControlModifier;
    // The tasks returned are not awaited; a QCoro task starts running when called, so the turn
    // still happens.
    auto turn = [this](bool forward) {
        if (usePhysicalPageTurn())
            triggerLibraryPageTurn(!forward);
        else if (forward)
            goToNextPage();
        else
            goToPreviousPage();
    };
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Down:
    case Qt::Key_PageDown:
        turn(true);
        return true;
    case Qt::Key_Space:
        turn(!shift);
        return true;
    case Qt::Key_Left:
    case Qt::Key_Up:
    case Qt::Key_PageUp:
        turn(false);
        return true;
    case Qt::Key_Home:
    case Qt::Key_End:
        // Home and End keep to the chapter; with Ctrl they go to the book's ends.
        if (control)
            goToBookEdge(event->key() == Qt::Key_End);
        else
            goToChapterEdge(event->key() == Qt::Key_End);
        return true;
    default:
        return false;
    }
}

void EpubV3ReaderScreen::handlePaginatedTap(const QPointF &positionInBody)
{
    // A tap while text is selected only drops the selection; it turns no page and leaves the bars
    // alone.
    if (m_selectionHost->clearSelectionIfActive())
        return;
    const double width = window() ? window()->width() : this->width();
    switch (paginatedTapAction(positionInBody.x(), width, false)) {
    case TapAction::previousPage:
        if (usePhysicalPageTurn())
            triggerLibraryPageTurn(true);
        else
            goToPreviousPage();
        break;
    case TapAction::nextPage:
        if (usePhysicalPageTurn())
            triggerLibraryPageTurn(false);
        else
            goToNextPage();
        break;
    case TapAction::toggleChrome:
        setShowChrome(!m_showChrome);
        break;
    // The selection was already dealt with at the top, which leaves nothing to do.
    case TapAction::clearSelection:
        break;
    }
}

// The name is kept in two places: usePhysicalPageTurn reads the member to choose the way a turn
// takes, and the viewport gets it as its effect.
void EpubV3ReaderScreen::setPageTurnAnimation(const QString &animation)
{
    m_pageTurnAnimation = animation;
    m_viewport->setTurnEffect(animation);
}

void EpubV3ReaderScreen::setShowChrome(bool show)
{
    if (m_showChrome == show)
        return;
    m_showChrome = show;
    updateChrome();
}

void EpubV3ReaderScreen::setSearchQueryActive(bool active)
{
    m_searchQueryActive = active;
    updateChrome();
}

void EpubV3ReaderScreen::setReadAloudActive(bool active)
{
    m_readAloudActive = active;
    updateChrome();
}

QString EpubV3ReaderScreen::pageStatusLabel() const
{
    return ReaderNavigation::pageStatusLabel(m_window->pages(), m_window->currentPageIndex(),
                                             isPaginatedSpread(), m_container.l10n().isChinese(),
                                             m_window->spreadOffset());
}

namespace {

// No book gives an empty list, and a chapter without a title gets an empty string, so the label
// code has no missing titles to handle.
QList<SpineTitle> spineTitles(const std::shared_ptr<const ParsedEpub> &book)
{
    QList<SpineTitle> spine;
    if (book) {
        for (const SpineChapter &chapter : book->chapters)
            spine.append({chapter.index, chapter.title.value_or(QString())});
    }
    return spine;
}

} // namespace

QString EpubV3ReaderScreen::currentChapterLabel() const
{
    return chapterLabel(m_parsedEpub != nullptr, m_window->pages(), m_window->currentPageIndex(),
                        m_window->currentChapterIndex(), spineTitles(m_parsedEpub),
                        m_container.l10n().isChinese());
}

QString EpubV3ReaderScreen::statusText() const
{
    return statusLineText(m_parsedEpub != nullptr, m_window->pages(), m_window->currentPageIndex(),
                          m_window->currentChapterIndex(), isPaginatedSpread(),
                          spineTitles(m_parsedEpub), m_container.l10n().isChinese(),
                          m_window->spreadOffset());
}

// Works everything out anew from the current flags, so a setter only has to store its flag and
// call this.
void EpubV3ReaderScreen::updateChrome()
{
    const AppLocalizations &l10n = m_container.l10n();
    const bool tocEmpty = !m_parsedEpub || m_parsedEpub->toc.isEmpty();
    m_topActions->apply(chromeActions(m_loading, m_parsedEpub != nullptr, tocEmpty, m_isDevMode,
                                      m_readAloudActive, !m_searchQueryActive),
                        l10n);
    m_appBar->setVisible(m_showChrome);
    const bool hasPages = !m_window->pages().isEmpty();
    const BottomBars bars = bottomBars(false, false, m_showChrome, hasPages);
    m_statusLine->setVisible(m_showChrome);
    // The line itself follows m_showChrome but its contents follow the bars result, so it can be
    // visible with nothing in it.
    m_statusLine->setContentShown(bars.statusLine);
    // Texts are built only when shown. Until every chapter is in, progress would rest on estimated
    // lengths, so an ellipsis stands in for the figure.
    if (bars.statusLine)
        m_statusLine->setTexts(statusText(),
                               m_allChaptersReady ? progressText(currentProgress())
                                                  : QStringLiteral("…"));
}
