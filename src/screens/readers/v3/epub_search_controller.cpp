/*
 * Ties the search notifier, the results sheet and the floating hit bar to the reading screen.
 * Typed text goes from the sheet to the notifier, and its state changes come back through
 * handleStateChanged, which updates the bar, renews the page highlight and jumps to a newly active
 * hit. Stepping from the bar or the sheet only changes the active index, so it takes that same
 * path. Text books are searched in chapter texts cached here, image books in their recognised
 * pages. The coroutines must check after a wait that their objects still exist before touching
 * members.
 */
#include "screens/readers/v3/epub_search_controller.h"

#include "app/app_container.h"
#include "epub_v3/progress/reading_places.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_search_nav_bar.h"
#include "screens/readers/v3/epub_search_sheet.h"
#include "screens/readers/v3/epub_v3_reader_screen.h"
#include "services/image_ocr_search_service.h"
#include "services/image_ocr_service.h"
#include "utils/epub_package.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"

#include <QEvent>
#include <QFileInfo>

// The notifier is a child of the controller, while the bar is a child of the screen so that it can
// float over the page. The body is looked up by object name, so the screen must have built it
// before this runs; without it the bar is never placed.
EpubSearchController::EpubSearchController(EpubV3ReaderScreen &screen, AppContainer &container)
    : QObject(&screen)
    , m_screen(screen)
    , m_container(container)
    , m_notifier(new EpubSearchNotifier(this))
    , m_navBar(new EpubSearchNavBar(container.l10n(), &screen))
{
    m_isImageBook = ImageOcrService::isImageBook(screen.book());
    // The bar floats over the bottom of the reading body, right above the
    // status line, and shows also while the other bars are hidden. Taking
    // room of its own would lay the pages out anew whenever it comes or goes,
    // and could push the hit onto another page.
    m_body = screen.findChild<QWidget *>(QStringLiteral("readerBody"));
    // Both widgets are watched because the bar is in no layout: nothing else would move it when
    // the window or the body changes size.
    screen.installEventFilter(this);
    if (m_body)
        m_body->installEventFilter(this);
    connect(m_notifier, &EpubSearchNotifier::stateChanged, this,
            &EpubSearchController::handleStateChanged);
    connect(m_navBar, &EpubSearchNavBar::previousRequested, this, [this] { step(false); });
    connect(m_navBar, &EpubSearchNavBar::nextRequested, this, [this] { step(true); });
    connect(m_navBar, &EpubSearchNavBar::closeRequested, this, [this] { closeNavigation(); });
    // Image books get no highlight provider, since their hits carry positions in the picture list
    // and offsets in recognised text, neither of which fits a chapter's own text.
    if (!m_isImageBook)
        screen.setSearchHighlightProvider(
            [this](int chapter) { return highlightForChapter(chapter); });
}

bool EpubSearchController::eventFilter(QObject *watched, QEvent *event)
{
    // The event is only observed. The base class result is returned, so the screen and the body
    // still handle it themselves.
    switch (event->type()) {
    case QEvent::Resize:
    case QEvent::Move:
    case QEvent::Show:
    case QEvent::LayoutRequest:
        placeNavBar();
        break;
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}

void EpubSearchController::placeNavBar()
{
    if (!m_body)
        return;
    const QRect body = m_body->geometry();
    // QRect::bottom() is the last row inside the rectangle, so one is added to get the edge. A
    // body at top 40 with height 600 has bottom() 639 and edge 640, which puts a bar 48 high at y
    // 592.
    int bottom = body.bottom() + 1;
    // A read-aloud control bar floating there stays below the hit bar.
    const auto *readAloudBar = m_screen.findChild<QWidget *>(QStringLiteral("readerTtsControlBar"));
    // isVisibleTo leaves the screen's own visibility out, so the place is right even before the
    // screen is shown. The 8 pixels are the gap between the two bars.
    if (readAloudBar && readAloudBar->isVisibleTo(&m_screen))
        bottom = readAloudBar->geometry().top() - 8;
    m_navBar->setGeometry(body.left(), bottom - m_navBar->height(), body.width(),
                          m_navBar->height());
    // Siblings created after the bar would otherwise be stacked over it.
    m_navBar->raise();
}

EpubSearchSheet *EpubSearchController::sheet() const
{
    return m_sheet ? qobject_cast<EpubSearchSheet *>(m_sheet->content()) : nullptr;
}

int EpubSearchController::imagePageChapterIndex(const ParsedEpub &book, qint64 ocrPageIndex)
{
    if (ocrPageIndex < 0)
        return -1;
    // The position counts from zero and the names from one, so position 2 looks for
    // "page_0003.xhtml". Only the file name is compared, whatever folder the href has.
    const QString name
        = QStringLiteral("page_") + EpubText::padded(ocrPageIndex + 1) + QStringLiteral(".xhtml");
    for (const SpineChapter &chapter : book.chapters) {
        if (QFileInfo(chapter.href).fileName() == name)
            return chapter.index;
    }
    return -1;
}

QMap<int, QString> EpubSearchController::buildSearchChapterTexts() const
{
    QMap<int, QString> texts;
    if (!m_screen.parsedEpub())
        return texts;
    const auto &chapters = m_screen.chapters();
    // A chapter that is not loaded gets no key rather than an empty text, so the keys can have
    // gaps.
    for (int i = 0; i < chapters.size(); ++i) {
        if (chapters.at(i))
            texts.insert(i, chapterLayoutText(chapters.at(i)->blocks));
    }
    return texts;
}

QMap<int, QList<int>> EpubSearchController::buildSearchChapterBoundaries() const
{
    QMap<int, QList<int>> boundaries;
    const auto &chapters = m_screen.chapters();
    // Uses the same blocks and the same null test as the texts, so a boundary always refers to a
    // text stored under the same key.
    for (int i = 0; i < chapters.size(); ++i) {
        if (chapters.at(i))
            boundaries.insert(i, chapterLayoutBoundaries(chapters.at(i)->blocks));
    }
    return boundaries;
}

QMap<int, QString> EpubSearchController::buildSearchChapterTitles() const
{
    QMap<int, QString> titles;
    if (const std::shared_ptr<const ParsedEpub> book = m_screen.parsedEpub()) {
        // Titles come from the package, not from the loaded chapters, so they are there even for a
        // chapter without content yet.
        for (const SpineChapter &chapter : book->chapters)
            titles.insert(chapter.index, chapter.title.value_or(QString()));
    }
    return titles;
}

QCoro::Task<void> EpubSearchController::openSearchSheet()
{
    if (m_sheet || m_screen.bodyState() == EpubV3ReaderScreen::BodyState::parsing
        || m_screen.bodyState() == EpubV3ReaderScreen::BodyState::loadingPrefs)
        co_return;
    // Taken before the first wait: the screen may close meanwhile and take the controller with it,
    // and then no member may be touched.
    QPointer<EpubSearchController> self(this);
    if (m_isImageBook) {
        // Read each time: recognition may have gone on since.
        try {
            QCoro::Task<QList<ImageOcrPage>> loading
                = m_container.imageOcrService().loadBookOcrPages(m_screen.book().id);
            const QList<ImageOcrPage> pages = co_await loading;
            if (!self)
                co_return;
            // The pages go into a local first, so the member is written only once the controller
            // is known to be alive.
            m_ocrPages = pages;
        } catch (const std::exception &error) {
            // A failed load does not keep the sheet shut. The search then uses the pages from the
            // last successful load, or none.
            Logger::log(QStringLiteral("[EpubV3][ImageOCR][Error] Pages not loaded: ")
                        + QString::fromUtf8(error.what()));
        }
        // The sheet is tested again because a second call may have opened one during the wait.
        if (!self || m_sheet)
            co_return;
    } else if (!m_screen.allChaptersReady()) {
        // Searched once every chapter is in.
        QCoro::Task<bool> waiting = m_screen.waitForAllChapters();
        const bool loaded = co_await std::move(waiting);
        if (!loaded || !self || m_sheet)
            co_return; // the screen is going
    }
    // The cached texts hold for one parsed book at one chapters version; a change in either
    // rebuilds both maps together. The stored book pointer is only compared, never followed.
    if (!m_isImageBook
        && (m_textsFor != m_screen.parsedEpub().get()
            || m_textsVersion != m_screen.chaptersVersion())) {
        m_textsFor = m_screen.parsedEpub().get();
        m_textsVersion = m_screen.chaptersVersion();
        m_chapterTexts = buildSearchChapterTexts();
        m_chapterBoundaries = buildSearchChapterBoundaries();
    }
    m_chapterTitles = buildSearchChapterTitles();

    auto run = [this](const QString &query) {
        if (m_isImageBook) {
            // The search function gets its own list, so a later reload of m_ocrPages cannot change
            // the pages under it. QList shares its data, which keeps the copy cheap.
            const QList<ImageOcrPage> pages = m_ocrPages;
            m_notifier->searchWith(query, [pages](const QString &q, const std::function<bool()> &) {
                return ImageOcrSearchService::search(pages, q);
            });
        } else {
            m_notifier->search(m_chapterTexts, m_chapterTitles, query, m_chapterBoundaries);
        }
    };
    auto *content = new EpubSearchSheet(*m_notifier, m_container.l10n(), run);
    BottomSheetOptions options;
    options.heightFraction = 0.7;
    options.dragRange = BottomSheetOptions::DragRange {0.4, 0.95};
    options.scrollControlled = true;
    m_sheet = BottomSheet::open(&m_screen, content, options);
    connect(content, &EpubSearchSheet::resultChosen, this, &EpubSearchController::chooseResult);
    connect(content, &EpubSearchSheet::stepRequested, this, [this](bool forward) {
        // The sheet is closed before the step, so the reader moves with the page in view.
        if (m_sheet)
            m_sheet->pop();
        step(forward);
    });
}

void EpubSearchController::chooseResult(int index)
{
    if (m_sheet)
        m_sheet->pop();
    const EpubSearchState &state = m_notifier->state();
    if (index < 0 || index >= state.results.size())
        return;
    // A copy, because activate may change the state that the reference points into.
    const EpubSearchResult result = state.results.at(index);
    // Must be read before activate, after which the active index may be this one in either case.
    const bool already = state.activeIndex == index;
    m_notifier->activate(index);
    // Choosing the hit that is already active moves nothing through the
    // listener: go there directly.
    if (already)
        jumpToSearchResult(result);
}

void EpubSearchController::step(bool forward)
{
    const EpubSearchState &state = m_notifier->state();
    const int count = int(state.results.size());
    if (count == 0)
        return;
    // With five hits and none active, forward starts at index 0 and back at index 4. Once a hit is
    // active the neighbour's index is passed on unchecked, and what happens past either end is up
    // to activate.
    if (!state.activeIndex) {
        m_notifier->activate(forward ? 0 : count - 1);
        return;
    }
    m_notifier->activate(*state.activeIndex + (forward ? 1 : -1));
}

bool EpubSearchController::closeNavigation()
{
    // The bar is not hidden here; its setState does that once the state has no active hit.
    if (!m_notifier->state().activeIndex)
        return false;
    m_notifier->clearHighlight();
    return true;
}

void EpubSearchController::handleStateChanged(const EpubSearchState &previous)
{
    const EpubSearchState &state = m_notifier->state();
    m_navBar->setState(state);
    placeNavBar();
    m_screen.setSearchQueryActive(!state.query.isEmpty());
    if (previous.activeIndex != state.activeIndex && !m_isImageBook) {
        // Repaint the pages with the new hit (or none).
        m_screen.setSearchHighlightProvider(
            [this](int chapter) { return highlightForChapter(chapter); });
    }
    // Only a changed index jumps, so an update that keeps the same hit does not pull the reader
    // back to it after they have turned the page.
    if (state.activeIndex && state.activeIndex != previous.activeIndex && !state.results.isEmpty()
        && *state.activeIndex < state.results.size())
        jumpToSearchResult(state.results.at(*state.activeIndex));
}

std::optional<ChapterRange> EpubSearchController::highlightForChapter(int chapterIndex) const
{
    // Asked per chapter, and only the chapter holding the active hit gets a range. The bounds test
    // covers an index left over from a longer result list.
    const EpubSearchState &state = m_notifier->state();
    if (!state.activeIndex || *state.activeIndex >= state.results.size())
        return std::nullopt;
    const EpubSearchResult &hit = state.results.at(*state.activeIndex);
    if (hit.chapterIndex != chapterIndex)
        return std::nullopt;
    return ChapterRange {hit.start, hit.end};
}

// The hit is taken by value so that it lives in the coroutine's frame; a reference into the
// results could dangle once a new search replaces them. Callers drop the returned task, and the
// jump runs on by itself.
QCoro::Task<void> EpubSearchController::jumpToSearchResult(EpubSearchResult result)
{
    if (m_screen.bodyState() != EpubV3ReaderScreen::BodyState::pages || !m_screen.parsedEpub())
        co_return;
    int chapter = result.chapterIndex;
    int offset = result.start;
    if (m_isImageBook) {
        // A recognised page is a picture's position in the book's file list,
        // not a page of the window: find the chapter made from that picture.
        chapter = imagePageChapterIndex(*m_screen.parsedEpub(), result.chapterIndex);
        // The hit's offset counts in the recognised text, which the picture's chapter does not
        // contain, so the jump goes to the chapter's start.
        offset = 0;
        if (chapter < 0) {
            Logger::log(QStringLiteral("[EpubV3][ImageOCR][Warning] No page for recognised page=%1")
                            .arg(result.chapterIndex));
            co_return;
        }
    }
    if (chapter < 0 || chapter >= m_screen.chapters().size())
        co_return;
    QPointer<EpubV3ReaderScreen> screen(&m_screen);
    // A hit names text: pictures standing at its offset come before it.
    const std::optional<int> picture
        = m_isImageBook ? std::nullopt : std::optional<int>(ReadingPlaces::kAfterPictures);
    if (m_screen.readerMode() == QLatin1String("scrolled")) {
        co_await m_screen.scrollToChapterOffset(chapter, offset, true, picture);
        co_return;
    }
    // A page already in the window is shown without any wait; a negative index means the hit lies
    // outside it.
    const int shown
        = m_screen.pageWindow().findGlobalPageIndexForCharOffset(chapter, offset, picture);
    if (shown >= 0) {
        m_screen.moveReaderToPageIndex(shown);
        co_return;
    }
    // Not in the window: load that chapter, landing on the hit's page.
    const int loaded
        = co_await m_screen.pageWindow().ensureChapterLoaded(chapter, true, true, offset, picture);
    if (!screen || loaded < 0)
        co_return;
    // The result of the load only tells success. The page is looked up again by offset, because
    // loading can change which pages the window holds.
    const int page
        = m_screen.pageWindow().findGlobalPageIndexForCharOffset(chapter, offset, picture);
    if (page >= 0)
        m_screen.handlePageChanged(page);
}
