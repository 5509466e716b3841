/*
 * Ties the shared speech notifier to one reader screen, with the notifier's state driving the bar,
 * the highlight and the page turns. Bar buttons and the screen's read-aloud signal become commands
 * on the notifier, and its stateChanged signal comes back through handleStateChanged, which also
 * moves on to the next chapter. Playback, highlight and page following all take their units from
 * paragraphsForChapter, so a paragraph index means the same unit to each of them. The slow steps
 * are coroutines during which the screen may close; those that use members after a wait check a
 * QPointer first.
 */
#include "screens/readers/v3/epub_read_aloud.h"

#include "app/app_container.h"
#include "epub_v3/progress/reading_places.h"
#include "l10n/app_localizations.h"
#include "screens/readers/v3/epub_tts_control_bar.h"
#include "screens/readers/v3/epub_tts_speed_dialog.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "services/tts_service.h"
#include "utils/logger.h"
#include "widgets/snackbar.h"

#include <QCoreApplication>
#include <QEvent>

#include <exception>

namespace {

bool isScrolled(const EpubV3ReaderScreen &screen)
{
    return screen.readerMode() == QLatin1String("scrolled");
}

// The entry of the scrolled chapter view that holds a chapter offset.
int scrolledEntryFor(const V3ScrolledViewport &view, int offset)
{
    // Entries must be in ascending startOffset order, as the scan stops at the first one that
    // starts past the offset. With starts 0, 120 and 300, offset 150 gives entry 1. Among entries
    // with the same start the last one wins; an empty list, or an offset before the first entry,
    // gives -1.
    const auto &entries = view.inputs().entries;
    int found = -1;
    for (int i = 0; i < entries.size(); ++i) {
        if (entries.at(i).startOffset > offset)
            break;
        found = i;
    }
    return found;
}

} // namespace

// This object and the bar are both children of the screen and go away with it, while the notifier
// is shared and held by reference. The closing updateBar is needed because the notifier may
// already carry a state from an earlier screen, which no signal would announce here.
EpubReadAloud::EpubReadAloud(EpubV3ReaderScreen &screen, AppContainer &container)
    : QObject(&screen)
    , m_screen(screen)
    , m_container(container)
    , m_notifier(epubTtsProvider(container))
    , m_bar(new EpubTtsControlBar(container.l10n(), &screen))
{
    setObjectName(QStringLiteral("epubReadAloud"));
    // The bar floats over the bottom of the reading body like the search hit
    // bar, so the pages keep their size while it comes and goes.
    m_body = screen.findChild<QWidget *>(QStringLiteral("readerBody"));
    // The bar is placed by hand, so both the screen and the body are watched for changes of
    // geometry. The body is looked up once, so it has to exist before this constructor runs;
    // without it placeBar returns early.
    screen.installEventFilter(this);
    if (m_body)
        m_body->installEventFilter(this);
    connect(&screen, &EpubV3ReaderScreen::readAloudRequested, this, [this] { toggle(); });
    connect(&m_notifier, &EpubTtsNotifier::stateChanged, this, &EpubReadAloud::handleStateChanged);
    connect(m_bar, &EpubTtsControlBar::previousRequested, this,
            [this] { runCommand(Command::previous); });
    connect(m_bar, &EpubTtsControlBar::playPauseRequested, this,
            [this] { runCommand(Command::pauseOrResume); });
    connect(m_bar, &EpubTtsControlBar::nextRequested, this, [this] { runCommand(Command::next); });
    connect(m_bar, &EpubTtsControlBar::speedRequested, this, [this] { showSpeedDialog(); });
    connect(m_bar, &EpubTtsControlBar::closeRequested, this, [this] { runCommand(Command::stop); });
    // The chapter label follows the pages.
    connect(&screen, &EpubV3ReaderScreen::bodyStateChanged, this, &EpubReadAloud::updateBar);
    screen.setSpeechHighlightProvider(
        [this](int chapter) { return highlightRangeForChapter(chapter); });
    updateBar();
}

// Disconnecting comes first: stop() changes the notifier's state, and handleStateChanged would
// then use the bar and the screen while the screen may itself be coming down. For the same reason
// nothing here touches m_screen or m_bar.
EpubReadAloud::~EpubReadAloud()
{
    // The voice must not go on once the book is closed; the state it leaves
    // (idle, the speed) is for the next screen.
    disconnect(&m_notifier, nullptr, this, nullptr);
    // A destructor cannot co_await, so the task from stop() is dropped; a QCoro task has already
    // started by then and runs on without its handle.
    if (m_notifier.controller().runGeneration() > 0
        || m_notifier.state().status != EpubTtsStatus::idle)
        m_notifier.stop();
}

QString EpubReadAloud::unavailableMessage() const
{
    return speechUnavailableText(m_container.l10n());
}

QString EpubReadAloud::noContentMessage() const
{
    return m_container.l10n().pick(u"No readable content in this chapter", u"当前章节无可朗读内容");
}

QList<TtsParagraph> EpubReadAloud::paragraphsForChapter(int chapterIndex) const
{
    const auto &chapters = m_screen.chapters();
    if (chapterIndex < 0 || chapterIndex >= chapters.size() || !chapters.at(chapterIndex))
        return {};
    // Each chapter is cut once, and again after it was read anew (a picture
    // page read as its fallback).
    const void *book = m_screen.parsedEpub().get();
    // The cache is keyed by chapter index alone, so another book's units must go before the
    // lookup, or chapter 3 of the old book could be served for chapter 3 of the new one. The
    // pointer is just compared, not dereferenced.
    if (book != m_unitsFor) {
        m_units.clear();
        m_unitsFor = book;
    }
    const int version = m_screen.chapterVersion(chapterIndex);
    auto found = m_units.constFind(chapterIndex);
    if (found != m_units.constEnd() && found->first == version)
        return found->second;
    const QList<TtsParagraph> units
        = EpubTtsController::extractSentences(*chapters.at(chapterIndex));
    // Inserting under an existing key replaces the units cut from the older version. An empty list
    // is stored too, so a chapter with nothing to read is not cut again on each call.
    m_units.insert(chapterIndex, {version, units});
    return units;
}

std::optional<ChapterRange> EpubReadAloud::highlightRangeForChapter(int chapterIndex) const
{
    const EpubTtsPlaybackState &state = m_notifier.state();
    if (state.status != EpubTtsStatus::playing || state.chapterIndex != chapterIndex)
        return std::nullopt;
    const QList<TtsParagraph> units = paragraphsForChapter(chapterIndex);
    // The index belongs to the list handed to startReading. A chapter read anew since then may be
    // cut into fewer units, so the index is checked against the current list.
    if (state.paragraphIndex < 0 || state.paragraphIndex >= units.size())
        return std::nullopt;
    const TtsParagraph &unit = units.at(state.paragraphIndex);
    // A unit that starts at 240 and is 35 long gives the range 240 to 275.
    return ChapterRange {unit.startOffset, unit.startOffset + int(unit.text.size())};
}

QCoro::Task<void> EpubReadAloud::toggle()
{
    const EpubV3ReaderScreen::BodyState body = m_screen.bodyState();
    if (body == EpubV3ReaderScreen::BodyState::loadingPrefs
        || body == EpubV3ReaderScreen::BodyState::parsing)
        co_return;
    // Any status but idle leads to the stop below, so a paused voice is ended here; resuming it is
    // left to the bar's play button.
    if (m_notifier.state().status == EpubTtsStatus::idle) {
        QCoro::Task<void> starting = startForChapter(m_screen.pageWindow().currentChapterIndex(),
                                                     m_screen.pageWindow().currentCharOffset());
        co_await starting;
        co_return;
    }
    QCoro::Task<void> stopping = runCommand(Command::stop);
    co_await stopping;
}

QCoro::Task<void> EpubReadAloud::startForChapter(int chapterIndex, int charOffset)
{
    const QList<TtsParagraph> units = paragraphsForChapter(chapterIndex);
    // An empty chapter ends the attempt with a message. Later chapters are not tried here, unlike
    // in handleCompletedChapter.
    if (units.isEmpty()) {
        showMessage(noContentMessage());
        co_return;
    }
    const int index = EpubTtsController::findNearestParagraphIndex(units, charOffset);
    QPointer<EpubReadAloud> self(this);
    // Stays false both when startReading throws and when it answers false, so the two failures
    // share one message. That message needs this object alive, while the log line in the catch
    // does not.
    bool started = false;
    try {
        QCoro::Task<bool> starting = m_notifier.startReading(chapterIndex, index, units);
        started = co_await starting;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][TTS][Error] Start failed: ")
                    + QString::fromUtf8(error.what()));
    }
    if (!started && self)
        showMessage(unavailableMessage());
}

QCoro::Task<void> EpubReadAloud::runCommand(Command command)
{
    QPointer<EpubReadAloud> self(this);
    try {
        switch (command) {
        case Command::next: {
            QCoro::Task<void> next = m_notifier.playNext();
            co_await next;
            break;
        }
        case Command::previous: {
            QCoro::Task<void> previous = m_notifier.playPrevious();
            co_await previous;
            break;
        }
        case Command::pauseOrResume: {
            QCoro::Task<void> toggling = m_notifier.pauseOrResume();
            co_await toggling;
            break;
        }
        case Command::stop: {
            QCoro::Task<void> stopping = m_notifier.stop();
            co_await stopping;
            break;
        }
        }
        // A command that succeeds leaves here, so the code after the catch runs for failures
        // alone.
        co_return;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][TTS][Error] Command failed: ")
                    + QString::fromUtf8(error.what()));
    }
    if (self)
        showMessage(unavailableMessage());
}

QCoro::Task<void> EpubReadAloud::showSpeedDialog()
{
    QPointer<EpubReadAloud> self(this);
    QCoro::Task<std::optional<double>> choosing
        = EpubTtsSpeedDialog::choose(&m_screen, m_container.l10n(), m_notifier.state().speed);
    const std::optional<double> speed = co_await choosing;
    // The dialog waits for the user and the screen may close meanwhile, so self is checked before
    // m_notifier is used. No speed means nothing was chosen, and the old one stays.
    if (!self || !speed)
        co_return;
    bool failed = false;
    try {
        QCoro::Task<void> setting = m_notifier.setSpeed(*speed);
        co_await setting;
    } catch (const std::exception &error) {
        failed = true;
        Logger::log(QStringLiteral("[EpubV3][TTS][Error] Speed not set: ")
                    + QString::fromUtf8(error.what()));
    }
    if (failed && self)
        showMessage(unavailableMessage());
}

void EpubReadAloud::handleStateChanged(const EpubTtsPlaybackState &previous)
{
    // A copy, so that all the comparisons below see one state even if a call in between changes
    // the notifier's.
    const EpubTtsPlaybackState state = m_notifier.state();
    m_screen.setReadAloudActive(state.status != EpubTtsStatus::idle);
    updateBar();
    // A change of speed alone leaves these three equal and needs no repaint.
    if (state.status != previous.status || state.chapterIndex != previous.chapterIndex
        || state.paragraphIndex != previous.paragraphIndex)
        repaintHighlight();

    // Shown once when an error appears or changes; later signals that carry the same error stay
    // quiet. The user sees the general text, not the error itself.
    if (state.errorMessage && state.errorMessage != previous.errorMessage)
        showMessage(unavailableMessage());
    // Resuming at the same unit does not pull the reader back, so pages turned during a pause stay
    // where they are until the voice reaches another unit.
    if (state.status == EpubTtsStatus::playing
        && (state.chapterIndex != previous.chapterIndex
            || state.paragraphIndex != previous.paragraphIndex))
        syncReaderToParagraph(state.chapterIndex, state.paragraphIndex);
    // The tick tells a chapter read to its end from other ways of falling silent: going from 2 to
    // 3 starts the next chapter, while a change that leaves it at 3 does not.
    if (previous.completionTick < state.completionTick)
        handleCompletedChapter(state.chapterIndex);
}

QCoro::Task<void> EpubReadAloud::syncReaderToParagraph(int chapterIndex, int paragraphIndex)
{
    const QList<TtsParagraph> units = paragraphsForChapter(chapterIndex);
    if (paragraphIndex < 0 || paragraphIndex >= units.size()
        || m_screen.bodyState() != EpubV3ReaderScreen::BodyState::pages)
        co_return;
    const int offset = units.at(paragraphIndex).startOffset;
    // The paragraph read is text: pictures standing at its offset come
    // before it.
    const std::optional<int> picture = ReadingPlaces::kAfterPictures;
    QPointer<EpubReadAloud> self(this);
    if (isScrolled(m_screen)) {
        // The unit is still in the block at the reading line: the reader
        // is where the voice is.
        const V3ScrolledViewport *view = m_screen.scrolledViewport();
        if (view && view->chapterIndex() == chapterIndex
            && scrolledEntryFor(*view, offset) == view->currentBlockIndex())
            co_return;
        QCoro::Task<void> scrolling
            = m_screen.scrollToChapterOffset(chapterIndex, offset, true, picture);
        co_await scrolling;
        co_return;
    }
    EpubPageWindow &window = m_screen.pageWindow();
    const bool loaded
        = std::any_of(window.pages().cbegin(), window.pages().cend(),
                      [&](const LayoutPage &page) { return page.chapterIndex == chapterIndex; });
    if (!loaded) {
        // Beside the window the chapter joins it; further away the reader
        // goes over to it.
        const QList<int> &inWindow = window.loadedChapterIndexes();
        // With chapters 3 and 4 in the window, chapter 5 is beside it because 4 is loaded; chapter
        // 9 is not, as neither 8 nor 10 is there.
        const bool beside
            = inWindow.contains(chapterIndex - 1) || inWindow.contains(chapterIndex + 1);
        QCoro::Task<int> loading
            = window.ensureChapterLoaded(chapterIndex, !beside, true, offset, picture);
        co_await loading;
        if (!self)
            co_return;
    }
    // Looked up after the load, since before it the window may have had no page of this chapter. A
    // negative result leaves the reader where it is.
    const int page
        = m_screen.pageWindow().findGlobalPageIndexForCharOffset(chapterIndex, offset, picture);
    if (page >= 0)
        m_screen.moveReaderToPageIndex(page);
}

QCoro::Task<void> EpubReadAloud::handleCompletedChapter(int chapterIndex)
{
    const int count = int(m_screen.chapters().size());
    int next = -1;
    QList<TtsParagraph> units;
    // Chapters without units are passed over: after chapter 4, an empty chapter 5 and a readable
    // chapter 6 give next = 6. The loop leaves units holding that chapter's list, which is kept
    // across the waits below and handed to startReading.
    for (int candidate = chapterIndex + 1; candidate < count; ++candidate) {
        units = paragraphsForChapter(candidate);
        if (!units.isEmpty()) {
            next = candidate;
            break;
        }
    }
    if (next < 0)
        co_return; // the book has been read to its end
    Logger::log(QStringLiteral("[EpubV3][TTS] Chapter %1 read; going on with chapter %2")
                    .arg(chapterIndex)
                    .arg(next));
    QPointer<EpubReadAloud> self(this);
    // The reader is moved before the voice starts, so the new chapter is in view when its first
    // unit is spoken.
    if (isScrolled(m_screen)) {
        QCoro::Task<void> scrolling = m_screen.scrollToChapterOffset(next, 0, false);
        co_await scrolling;
    } else {
        EpubPageWindow &window = m_screen.pageWindow();
        const int shown = window.findGlobalPageIndexForCharOffset(next, 0);
        if (shown >= 0) {
            m_screen.moveReaderToPageIndex(shown);
        } else {
            QCoro::Task<int> loading = window.ensureChapterLoaded(next, true, true, 0);
            const int loaded = co_await loading;
            if (!self)
                co_return;
            const int page = m_screen.pageWindow().findGlobalPageIndexForCharOffset(next, 0);
            // If the chapter could not be loaded or has no page, the page stays as it was and the
            // voice still goes on.
            if (loaded >= 0 && page >= 0)
                m_screen.handlePageChanged(page);
        }
    }
    if (!self)
        co_return;
    bool started = false;
    try {
        QCoro::Task<bool> starting = m_notifier.startReading(next, 0, units);
        started = co_await starting;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[EpubV3][TTS][Error] Next chapter not started: ")
                    + QString::fromUtf8(error.what()));
    }
    if (!started && self)
        showMessage(unavailableMessage());
}

void EpubReadAloud::showMessage(const QString &text)
{
    if (m_screen.isVisible())
        Snackbar::show(&m_screen, text);
}

void EpubReadAloud::repaintHighlight()
{
    // The provider is the same as in the constructor and reads the notifier's state when it is
    // called, so setting it again carries no data, just the prompt to ask for the range anew.
    m_screen.setSpeechHighlightProvider(
        [this](int chapter) { return highlightRangeForChapter(chapter); });
}

void EpubReadAloud::updateBar()
{
    m_bar->setState(m_notifier.state(), m_screen.currentChapterLabel());
    // Comes after setState because placement reads the bar's visibility and height.
    placeBar();
}

bool EpubReadAloud::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::LayoutRequest:
        placeBar();
        break;
    default:
        break;
    }
    // The events are just observed; the base class lets them go on to the widget.
    return QObject::eventFilter(watched, event);
}

void EpubReadAloud::placeBar()
{
    if (!m_body)
        return;
    const QRect body = m_body->geometry();
    // Keeps 12 pixels free on each side up to a width of 640: a body of 400 gives 376, one of 1000
    // gives 640 with 180 on each side. The outer max keeps a body narrower than 24 from giving a
    // negative width.
    const int width = std::max(std::min(body.width() - 24, 640), 0);
    // QRect::bottom() is top + height - 1, hence the + 1. A body from 50 with height 700 and a bar
    // 56 high give y = 749 + 1 - 56 - 12 = 682, which leaves 12 pixels below the bar.
    const QRect geometry(body.left() + (body.width() - width) / 2,
                         body.bottom() + 1 - m_bar->height() - 12, width, m_bar->height());
    const QRect shown = m_bar->isVisibleTo(&m_screen) ? geometry : QRect();
    if (m_bar->geometry() != geometry)
        m_bar->setGeometry(geometry);
    m_bar->raise();
    // The posted LayoutRequest comes back through eventFilter into placeBar. It ends there because
    // the stored geometry then matches; posting without this test would go round forever. A hidden
    // bar counts as an empty rectangle, so hiding it also sends the request.
    if (shown != m_barGeometry) {
        m_barGeometry = shown;
        // The search hit bar sits above this one: let it find its place.
        QCoreApplication::postEvent(&m_screen, new QEvent(QEvent::LayoutRequest));
    }
}
