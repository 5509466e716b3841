// Scrolled mode of the EPUB reading screen: the current chapter in one
// vertical scroll (V3ScrolledViewport), the reading position taken from the
// block at the reading line (in a block taller than the screen, from its line
// there), and the switch to the neighbouring chapter when
// the reader pushes past either end.

#include "app/app_container.h"
#include "screens/readers/v3/epub_reading_prefs.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "storage/preference_store.h"
#include "theme/ui/active_theme.h"
#include "utils/logger.h"
#include "utils/owned_wait.h"

#include <QPointer>
#include <QScrollBar>
#include <QStackedWidget>


#include <algorithm>
#include <cmath>

namespace {

bool isScrolled(const QString &mode)
{
    return mode == QLatin1String("scrolled");
}

bool hasBlocks(const std::optional<NormalizedChapter> &chapter)
{
    return chapter && !chapter->blocks.isEmpty();
}

} // namespace

void EpubV3ReaderScreen::setupScrolledMode()
{
    m_scrolled = new V3ScrolledViewport(m_container.l10n(), m_body);
    m_body->addWidget(m_scrolled);
    connect(m_scrolled, &V3ScrolledViewport::scrolled, this,
            &EpubV3ReaderScreen::updateScrolledVisiblePosition);
    connect(m_scrolled, &V3ScrolledViewport::chapterSwitchRequested, this,
            [this](bool next) { doScrolledChapterTransition(next); });
    // In this mode every tap shows or hides the bars.
    connect(m_scrolled, &V3ScrolledViewport::tapped, this, [this] { setShowChrome(!m_showChrome); });
    connect(m_scrolled, &V3ScrolledViewport::linkTapped, this, &EpubV3ReaderScreen::linkTapped);
    connect(m_scrolled, &V3ScrolledViewport::annotationTapped, this,
            &EpubV3ReaderScreen::annotationTapped);
    // The mode can change while a book is open (settings, the assistant).
    connect(&m_container.preferences(), &PreferenceStore::valueChanged, this,
            [this](const QString &key) {
                if (key == V3ReadingPrefs::kReaderModeKey && !m_loadingPrefs)
                    setReaderMode(V3ReadingPrefs::load(m_container.preferences()).readerMode);
            });
}

void EpubV3ReaderScreen::setReaderMode(const QString &mode)
{
    const QString normalized = isScrolled(mode) ? QStringLiteral("scrolled") : QStringLiteral("paginated");
    if (normalized == m_readerMode)
        return;
    m_readerMode = normalized;
    // A gesture or a switch of the other mode must not carry over.
    m_scrolled->resetChapterSwitching();
    // Forget what the view showed, so that entering the mode again scrolls to
    // the window's place.
    m_scrolled->setInputs({});
    m_scrolledSignature.clear();
    m_window->setReaderMode(normalized);
    if (!m_loadingPrefs && m_body->width() > 0)
        handleBodyResized(m_body->size());
    m_window->scheduleViewportRebuild();
    updateBody();
}

void EpubV3ReaderScreen::refreshScrolledView()
{
    ++m_scrolledRefreshCount;
    if (isScrolled(m_readerMode) && bodyState() == BodyState::pages)
        showScrolledBody();
}

ScrolledChapterViewInputs EpubV3ReaderScreen::scrolledInputs(int chapterIndex) const
{
    ScrolledChapterViewInputs inputs;
    inputs.chapterIndex = chapterIndex;
    inputs.title = m_parsedEpub && !m_parsedEpub->title.isEmpty() ? m_parsedEpub->title : m_args.book.title;
    const std::optional<NormalizedChapter> chapter =
        chapterIndex >= 0 && chapterIndex < m_chapters.size() ? m_chapters.at(chapterIndex) : std::nullopt;
    inputs.entries = chapterBlockEntries(chapterIndex, chapter);
    if (chapter)
        inputs.linkRanges = chapter->linkRanges;
    if (chapterIndex >= 0 && chapterIndex < m_styleMaps.size())
        inputs.styles = m_styleMaps.at(chapterIndex);
    inputs.parsedEpub = m_parsedEpub;
    const ColorScheme &scheme = ActiveTheme::scheme();
    inputs.textColor = scheme.onSurface;
    inputs.fontSize = m_fontSize;
    inputs.lineHeight = m_lineHeight;
    if (const auto size = m_window->viewportSize())
        inputs.pageHeight = size->height();
    inputs.debugLayout = m_debugLayout;
    if (m_chapterAnnotationRanges) {
        inputs.annotationRanges = m_chapterAnnotationRanges(chapterIndex);
    } else if (m_annotationRanges) {
        // The highlight feature cuts its ranges per page; the chapter view
        // takes every piece of the chapter's pages.
        const QList<LayoutPage> &pages = m_window->pages();
        for (int i = 0; i < pages.size(); ++i) {
            if (pages.at(i).chapterIndex != chapterIndex)
                continue;
            for (const PageAnnotationRange &range : m_annotationRanges(i)) {
                const bool seen = std::any_of(inputs.annotationRanges.cbegin(), inputs.annotationRanges.cend(),
                                              [&](const PageAnnotationRange &other) {
                                                  return other.annotation.id == range.annotation.id
                                                         && other.start == range.start && other.end == range.end;
                                              });
                if (!seen)
                    inputs.annotationRanges.append(range);
            }
        }
    }
    if (m_searchHighlight)
        inputs.searchHighlightRange = m_searchHighlight(chapterIndex);
    if (m_speechHighlight)
        inputs.ttsHighlightRange = m_speechHighlight(chapterIndex);
    return inputs;
}

void EpubV3ReaderScreen::showScrolledBody()
{
    if (m_body->currentWidget() != m_scrolled) {
        m_body->setCurrentWidget(m_scrolled);
        focusReadingView();
    }
    const int chapter = m_window->currentChapterIndex();
    const ColorScheme &scheme = ActiveTheme::scheme();
    const QString signature = QStringLiteral("%1|%2|%3|%4|%5|%6|%7|%8")
                                  .arg(chapter)
                                  .arg(m_fontSize)
                                  .arg(m_lineHeight)
                                  .arg(m_debugLayout)
                                  .arg(m_scrolledRefreshCount)
                                  .arg(scheme.surface.name(), scheme.onSurface.name())
                                  .arg(quintptr(m_parsedEpub.get()));
    if (signature == m_scrolledSignature)
        return;
    m_scrolledSignature = signature;
    const bool otherChapter = m_scrolled->chapterIndex() != chapter;
    m_scrolled->chapterView()->setColorScheme(scheme);
    QPalette palette = m_scrolled->viewport()->palette();
    palette.setColor(QPalette::Window, scheme.surface);
    m_scrolled->viewport()->setPalette(palette);
    // Laying the chapter out reports the old scroll position; the place must
    // not follow it (a mode switch would land on the chapter's start).
    m_placingScrolledView = true;
    m_scrolled->setInputs(scrolledInputs(chapter));
    m_placingScrolledView = false;
    // A chapter switch places the view itself (top or end).
    if (otherChapter && !m_scrolled->isTransitionInProgress()) {
        const int offset = m_window->currentCharOffset();
        const int index = m_scrolled->scrollToChapterOffset(
            offset, false, m_window->currentPicture(), m_window->currentDepth());
        // Where pictures stand at the place's offset, the place says which
        // block the view shows (the first picture of a chapter of pictures
        // opened at its top, or the text after them), so the progress
        // counts the pictures up to that one from the start, not all of
        // them until the first scroll.
        const ReadingPlaces::Place shown
            = ReadingPlaces::placeOfStretch(m_scrolled->stretches(), index, offset);
        if (index >= 0 && shown.offset == offset && shown.picture != m_window->currentPicture()) {
            const int page = m_window->findGlobalPageIndexForCharOffset(chapter, offset, shown.picture);
            m_window->setCurrentPosition(page >= 0 ? page : m_window->currentPageIndex(), chapter,
                                         offset, shown.picture);
        }
    }
}

void EpubV3ReaderScreen::updateScrolledVisiblePosition()
{
    if (!isScrolled(m_readerMode) || m_scrolled->isTransitionInProgress() || !m_scrolled->extentsKnown()
        || m_scrolled->hasPendingScroll() || m_placingScrolledView)
        return;
    const int chapter = m_window->currentChapterIndex();
    const QList<ChapterBlockEntry> &entries = m_scrolled->inputs().entries;
    if (m_scrolled->chapterIndex() != chapter || entries.isEmpty())
        return;
    // Inside a block taller than the viewport (a long list or quote) the
    // place is the line at the reading line, unless that line holds it
    // already (a place brought from the pages need not start a line here).
    std::optional<V3ScrolledViewport::TextLine> line = m_scrolled->tallBlockTextAtReadingLine();
    int best = line ? line->entry : m_scrolled->blockAtReadingLine();
    const QScrollBar *bar = m_scrolled->verticalScrollBar();
    const QList<ReadingPlaces::Stretch> stretches = m_scrolled->stretches();
    // A picture taller than the window is the place while the reading line
    // crosses it, as a long text's line there is: the top nearest the line
    // may be the next picture's, far below what the reader looks at. A top
    // close to the line (a quarter of the window) still wins.
    if (!line) {
        const int crossing = m_scrolled->blockCrossingReadingLine();
        const QList<std::optional<double>> tops = m_scrolled->blockTops();
        const bool nearestClose = best >= 0 && best < tops.size() && tops.at(best)
            && std::abs(*tops.at(best) - m_scrolled->readingLine())
                <= m_scrolled->viewport()->height() / 4.0;
        if (crossing >= 0 && crossing < stretches.size() && stretches.at(crossing).picture
            && m_scrolled->isTallBlock(crossing) && !nearestClose)
            best = crossing;
    }
    // At the chapter's very top the blocks above the reading line never
    // reach it: the place there is the chapter's start, as when the chapter
    // opened at its top, however the reader came back up. A place on a block
    // above the line's (opened or jumped to there) stays, and so does any
    // place of a chapter too short to scroll. A picture that holds the place
    // keeps it while it shows above the reading line (a chapter of pictures
    // opened at its top): what stands nearest the line may be a picture not
    // yet decoded, far down once it is.
    const bool atTop = bar->value() <= bar->minimum();
    if (atTop) {
        const int current = m_scrolled->currentBlockIndex();
        const QList<std::optional<double>> tops = m_scrolled->blockTops();
        const bool valid = current >= 0 && current < tops.size() && current < stretches.size();
        const bool pictureHolds = !line && valid && stretches.at(current).picture
            && tops.at(current) && *tops.at(current) <= m_scrolled->readingLine();
        const bool stays
            = valid && (pictureHolds || current < best || bar->maximum() <= bar->minimum());
        const int kept = stays ? current : 0;
        if (kept != best) {
            best = kept;
            line.reset();
        }
    }
    if (best < 0 || best >= entries.size())
        return;
    // Elsewhere the place moves to the start of the block at the reading
    // line, unless that block holds it already: a place inside a long
    // paragraph (brought from the pages) stays where it is.
    const ChapterBlockEntry &atLine = entries.at(best);
    const int place = m_window->currentCharOffset();
    int from = line ? line->start : atLine.startOffset;
    int to = line ? line->end : atLine.endOffset;
    // At either end of the chapter the scroll cannot bring every line to the
    // reading line: a place of the block between the line and that end, on
    // screen, stays too.
    if (line && bar->value() <= bar->minimum())
        from = atLine.startOffset;
    if (line && bar->value() >= bar->maximum())
        to = atLine.endOffset;
    // A picture is a place of its own, though it shares its offset with
    // the pictures and the text around it. At the top a tall first block's
    // place is its start.
    const ReadingPlaces::Place reached
        = ReadingPlaces::placeOfStretch(stretches, best,
                                        from <= place && place < to ? place
                                            : line && !atTop        ? line->start
                                                                    : from);
    const int offset = reached.offset;
    const int page = m_window->findGlobalPageIndexForCharOffset(chapter, offset, reached.picture);
    // Inside a picture, how far down it the reading line is: a strip of a
    // comic is read down its length, and the caption under a picture shorter
    // than the window is read with the picture's lower part above the line
    // (without it the place would come back at the picture's top, and the
    // heading above it). A move of less
    // than a few pixels (a layout rounded anew) keeps the depth there was.
    std::optional<int> depth = reached.picture && reached.offset == entries.at(best).startOffset
        ? m_scrolled->depthAtReadingLine(best)
        : std::nullopt;
    const std::optional<int> currentDepth = m_window->currentDepth();
    if (depth && currentDepth && best == m_scrolled->currentBlockIndex()) {
        const double height = m_scrolled->chapterView()->blockRects().at(best).height();
        if (std::abs(*depth - *currentDepth) * height <= 3.0 * V3ScrolledViewport::kDepthUnits)
            depth = currentDepth;
    }
    if (best == m_scrolled->currentBlockIndex() && offset == m_window->currentCharOffset()
        && reached.picture == m_window->currentPicture() && depth == currentDepth
        && (page < 0 || page == m_window->currentPageIndex()))
        return;
    m_scrolled->setCurrentPlace(best, offset);
    m_window->setCurrentPosition(page >= 0 ? page : m_window->currentPageIndex(), chapter, offset,
                                 reached.picture, depth);
    m_progressSaver->schedule(chapter, offset, std::nullopt, reached.picture, depth);
}

QCoro::Task<void> EpubV3ReaderScreen::scrollToChapterOffset(int chapterIndex, int charOffset,
                                                            bool animated,
                                                            std::optional<int> picture)
{
    if (!isScrolled(m_readerMode) || chapterIndex < 0 || chapterIndex >= m_chapters.size())
        co_return;
    QPointer<EpubV3ReaderScreen> self(this);
    if (chapterIndex != m_window->currentChapterIndex()) {
        const int result =
            co_await m_window->ensureChapterLoaded(chapterIndex, true, true, charOffset, picture);
        if (!self || result < 0)
            co_return;
        showScrolledBody();
        animated = false;
    }
    const int index = m_scrolled->scrollToChapterOffset(charOffset, animated, picture);
    if (index < 0)
        co_return;
    // The place snaps to the start of the block, or in a block taller than
    // the viewport stays on its line.
    const ChapterBlockEntry &entry = m_scrolled->inputs().entries.at(index);
    const ReadingPlaces::Place place = ReadingPlaces::placeOfStretch(
        m_scrolled->stretches(), index,
        m_scrolled->isTallBlock(index) && entry.startOffset <= charOffset
                && charOffset < entry.endOffset
            ? charOffset
            : entry.startOffset);
    const int page
        = m_window->findGlobalPageIndexForCharOffset(chapterIndex, place.offset, place.picture);
    m_window->setCurrentPosition(page >= 0 ? page : m_window->currentPageIndex(), chapterIndex,
                                 place.offset, place.picture);
    // A jump is a place of its own: kept even when the block at the line
    // turns out to be the one already current.
    m_progressSaver->schedule(chapterIndex, place.offset, std::nullopt, place.picture);
    if (!m_scrolled->isAnimating())
        updateScrolledVisiblePosition();
}

QCoro::Task<void> EpubV3ReaderScreen::doScrolledChapterTransition(bool next)
{
    // Which neighbour holds anything is known once every chapter is in.
    if (!m_allChaptersReady) {
        QPointer<EpubV3ReaderScreen> waiting(this);
        QCoro::Task<bool> allIn = waitForAllChapters();
        const bool loaded = co_await std::move(allIn);
        if (!loaded || !waiting)
            co_return; // the screen is going
    }
    if (!isScrolled(m_readerMode) || m_scrolled->isTransitionInProgress() || m_window->pages().isEmpty())
        co_return;
    const int from = m_window->currentChapterIndex();
    const int step = next ? 1 : -1;
    // A chapter that failed to load or holds no blocks has nothing to scroll
    // through, and would leave no way on: pass over it.
    int target = from + step;
    while (target >= 0 && target < m_chapters.size() && !hasBlocks(m_chapters.at(target)))
        target += step;
    if (target < 0 || target >= m_chapters.size())
        co_return;

    QPointer<EpubV3ReaderScreen> self(this);
    m_scrolled->overscroll().scrollEnded();
    m_scrolled->setTransitionInProgress(true);
    Logger::log(QStringLiteral("[EpubV3][Layout] scrolled_boundary direction=%1 from=%2 to=%3")
                    .arg(next ? QStringLiteral("next") : QStringLiteral("prev"))
                    .arg(from)
                    .arg(target));
    try {
        const int result = co_await m_window->ensureChapterLoaded(
            target, true, true, next ? std::nullopt : std::optional<int>(EpubPageWindow::kLastPageOffset));
        if (!self)
            co_return;
        m_scrolled->overscroll().startCooldown(m_scrolled->now());
        if (result >= 0) {
            showScrolledBody();
            QCoro::Task<bool> resetting = resetScrolledPositionAfterChapterSwitch(!next);
            const bool stayed = co_await std::move(resetting);
            if (!stayed)
                co_return; // the screen is going
        } else if (m_window->currentChapterIndex() == target) {
            // Laid out to no pages: the reader would be stuck on an empty
            // body, so go back to the edge it came from.
            co_await m_window->ensureChapterLoaded(
                from, true, false, next ? std::optional<int>(EpubPageWindow::kLastPageOffset) : std::nullopt);
            if (self) {
                showScrolledBody();
                QCoro::Task<bool> resetting = resetScrolledPositionAfterChapterSwitch(next);
                const bool stayed = co_await std::move(resetting);
                if (!stayed)
                    co_return; // the screen is going
            }
        }
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][Layout][Error] scrolled_boundary failed: ")
                    + QString::fromUtf8(error.what()));
    }
    if (!self)
        co_return;
    m_scrolled->setTransitionInProgress(false);
    updateScrolledVisiblePosition();
    // The chapter reached is a place of its own, even when the block at the
    // reading line holds the place the switch already set: a page of
    // pictures that fits the window gives nothing to scroll on, and would
    // otherwise never be stored.
    const int reached = m_window->currentChapterIndex();
    const std::optional<ProgressSaveScheduler::Request> pending = m_progressSaver->pending();
    if (reached != from && (!pending || pending->chapterIndex != reached))
        m_progressSaver->schedule(reached, m_window->currentCharOffset(), std::nullopt,
                                  m_window->currentPicture());
}

QCoro::Task<bool> EpubV3ReaderScreen::resetScrolledPositionAfterChapterSwitch(bool toEnd)
{
    QPointer<EpubV3ReaderScreen> self(this);
    for (int attempt = 0; attempt < 6; ++attempt) {
        if (attempt > 0) {
            OwnedWait::Pause pause(this, std::chrono::milliseconds(32));
            const bool wentOn = co_await pause;
            if (!wentOn)
                co_return false;
        }
        if (!self)
            co_return false;
        if (m_scrolled->jumpToEdge(toEnd))
            co_return true;
    }
    Logger::log(QStringLiteral("[EpubV3][Layout][Warning] scrolled_boundary reset_position_failed toEnd=%1")
                    .arg(toEnd ? QStringLiteral("true") : QStringLiteral("false")));
    co_return true;
}
