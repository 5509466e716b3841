// The screen itself: its widgets, the wiring between the parts that live in
// the files beside it (opening the book, the body, paging, scrolled mode,
// progress, the tools) and the events that reach it.

#include "screens/readers/v3/epub_v3_reader_screen.h"

#include "app/app_container.h"
#include "epub_v3/parser/epub_asset_resolver.h"
#include "epub_v3/progress/reading_progress.h"
#include "epub_v3/selection/selection_host.h"
#include "screens/readers/reader_keyboard.h"
#include "screens/readers/v3/epub_reader_chrome.h"
#include "screens/readers/v3/epub_reader_tools.h"
#include "screens/readers/v3/image_decoding.h"
#include "screens/readers/v3/v3_paged_viewport.h"
#include "screens/readers/v3/v3_scrolled_viewport.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "widgets/app_bar.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLabel>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

// Builds the reading screen and wires its parts together. The body is a stack holding the spinner,
// message, error page and paged viewport, and changes in the page window lead back to updateBody
// and syncViewport. The viewport fetches its page contents through pageInputs, and the save
// scheduler calls storeProgress when a place is due. The loads start at the end of the
// constructor, once the widgets and connections they report to exist. On closing, the destructor
// flushes the pending save before it takes the window apart.
EpubV3ReaderScreen::EpubV3ReaderScreen(AppContainer &container, Arguments arguments, QWidget *parent)
    : QWidget(parent),
      m_container(container),
      m_args(std::move(arguments)),
      m_window(std::make_unique<EpubPageWindow>())
{
    setObjectName(QStringLiteral("epubV3ReaderScreen"));
    // A big book's package takes longer to read than the widgets take to
    // build: the worker starts on it first.
    startParsing();
    const AppLocalizations &l10n = container.l10n();

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    m_appBar = new AppBar(m_args.book.title, this);
    m_appBar->setBackButtonVisible(true);
    connect(m_appBar, &AppBar::backRequested, this, &EpubV3ReaderScreen::close);
    m_topActions = new EpubReaderTopActions(m_appBar, l10n);
    connect(m_topActions, &EpubReaderTopActions::searchRequested, this, &EpubV3ReaderScreen::searchRequested);
    connect(m_topActions, &EpubReaderTopActions::tocRequested, this, &EpubV3ReaderScreen::tocRequested);
    connect(m_topActions, &EpubReaderTopActions::readAloudRequested, this,
            &EpubV3ReaderScreen::readAloudRequested);
    connect(m_topActions, &EpubReaderTopActions::settingsRequested, this,
            &EpubV3ReaderScreen::settingsRequested);
    connect(m_topActions, &EpubReaderTopActions::debugRequested, this, &EpubV3ReaderScreen::debugRequested);
    layout->addWidget(m_appBar);

    m_body = new QStackedWidget(this);
    m_body->setObjectName(QStringLiteral("readerBody"));
    // The body's resizes are picked up in eventFilter, since its size is what the pages are laid
    // out for.
    m_body->installEventFilter(this);
    layout->addWidget(m_body, 1);
    // The callback picks the view at the time of asking: the paged or scrolled one while pages are
    // shown, and null while the spinner, message or error is up.
    m_keyboard = new ReaderKeyboard(this, [this]() -> QWidget * {
        QWidget *view = m_body->currentWidget();
        const bool reading
            = bodyState() == BodyState::pages && (view == m_viewport || view == m_scrolled);
        return reading ? view : nullptr;
    });

    m_spinnerPage = new QWidget(m_body);
    auto *spinnerLayout = new QVBoxLayout(m_spinnerPage);
    spinnerLayout->addWidget(new BusyIndicator(m_spinnerPage), 0, Qt::AlignCenter);
    m_body->addWidget(m_spinnerPage);

    m_messageLabel = new QLabel(m_body);
    m_messageLabel->setObjectName(QStringLiteral("readerBodyMessage"));
    // Plain text keeps angle brackets in a message from being rendered as markup.
    m_messageLabel->setTextFormat(Qt::PlainText);
    m_messageLabel->setAlignment(Qt::AlignCenter);
    m_messageLabel->setWordWrap(true);
    m_body->addWidget(m_messageLabel);

    m_errorPage = new QWidget(m_body);
    auto *errorLayout = new QVBoxLayout(m_errorPage);
    errorLayout->addStretch();
    auto *errorIcon = new QLabel(m_errorPage);
    errorIcon->setPixmap(MaterialIcons::pixmap(QStringLiteral("error_outline"),
                                               ActiveTheme::scheme().error, 48, devicePixelRatioF()));
    errorIcon->setAlignment(Qt::AlignCenter);
    errorLayout->addWidget(errorIcon);
    m_errorLabel = new QLabel(m_errorPage);
    m_errorLabel->setObjectName(QStringLiteral("readerBodyError"));
    m_errorLabel->setTextFormat(Qt::PlainText);
    m_errorLabel->setAlignment(Qt::AlignCenter);
    m_errorLabel->setWordWrap(true);
    errorLayout->addWidget(m_errorLabel);
    errorLayout->addStretch();
    m_body->addWidget(m_errorPage);

    m_viewport = new V3PagedViewport(l10n, m_body);
    // The viewport holds no book data of its own for this: it asks for each page by index and
    // side, and pageInputs answers from the screen.
    m_viewport->setInputsProvider(
        [this](int index, V3PageSide side) { return pageInputs(index, side); });
    m_body->addWidget(m_viewport);
    m_statusLine = new ReaderStatusLine(this);
    layout->addWidget(m_statusLine);
    m_selectionHost = new SelectionHostController(this);
    // Swiping is off while text is selected, so that a drag over the selection does not turn the
    // page.
    connect(m_selectionHost, &SelectionHostController::changed, this,
            [this] { m_viewport->setSwipeEnabled(!m_selectionHost->hasSelection()); });

    connect(m_viewport, &V3PagedViewport::displayIndexChanged, this,
            &EpubV3ReaderScreen::handleDisplayIndexChanged);
    // Only moves the window's current page, and only when it really changes. Unlike
    // handlePageChanged, it schedules no save here.
    connect(m_viewport, &V3PagedViewport::pageActivated, this, [this](int globalIndex) {
        if (globalIndex >= 0 && globalIndex < m_window->pages().size()
            && globalIndex != m_window->currentPageIndex())
            m_window->setCurrentPage(globalIndex);
    });
    connect(m_viewport, &V3PagedViewport::linkTapped, this, &EpubV3ReaderScreen::linkTapped);
    connect(m_viewport, &V3PagedViewport::annotationTapped, this,
            &EpubV3ReaderScreen::annotationTapped);
    connect(m_window.get(), &EpubPageWindow::windowChanged, this, &EpubV3ReaderScreen::updateBody);
    connect(m_window.get(), &EpubPageWindow::rebuildingChanged, this, &EpubV3ReaderScreen::updateBody);
    connect(m_window.get(), &EpubPageWindow::viewportSyncRequested, this,
            &EpubV3ReaderScreen::syncViewport);
    // settleStoredProgress gives up while chapters around the place are still coming in, so the
    // end of the preload is its next chance.
    connect(m_window.get(), &EpubPageWindow::preloadEnded, this,
            &EpubV3ReaderScreen::settleStoredProgress);
    m_window->setInitialPositionResolver([this] { return resolveInitialReadingPosition(); });
    // The scheduler is a child of the screen, so the captured this stays valid for as long as the
    // callback can run.
    m_progressSaver = new ProgressSaveScheduler(
        [this](const ProgressSaveScheduler::Request &request) { storeProgress(request); }, this);
    // Set before the first updateBody below, which then finds the window loading rather than just
    // empty.
    m_window->setLoading(true);
    // Needs m_viewport and m_body, so it cannot move above their creation.
    connectPaging();
    setupScrolledMode();
    m_tools = new EpubReaderTools(*this, container);

    updateBody();
    loadPrefs();
    loadParsedEpub();
    loadAnnotations();
    // An empty jump position counts as none.
    const bool hasJumpCfi = m_args.jumpToCfi && !m_args.jumpToCfi->isEmpty();
    // The title goes in together with the last two values in one arg call, so a "%3" inside a
    // title is left as it is instead of being filled in.
    Logger::log(QStringLiteral("[EpubV3][Router] Opened V3 shell: bookId=%1, title=%2, hasJumpCfi=%3, "
                               "jumpProgress=%4")
                    .arg(m_args.book.id)
                    .arg(m_args.book.title, hasJumpCfi ? QStringLiteral("true") : QStringLiteral("false"),
                         m_args.jumpToProgress ? QString::number(*m_args.jumpToProgress)
                                               : QStringLiteral("null")));
}

// The order matters. Flushing can run storeProgress, which reads the window, the viewport and the
// parsed book, so it has to come before the window is reset. The save it starts works on its own
// copy of the book and may finish after the screen is gone.
EpubV3ReaderScreen::~EpubV3ReaderScreen()
{
    // The last page turn is kept even when the screen closes within the
    // save delay.
    m_progressSaver->flush();
    // Signals a load that may still be running; the pointer is null when there is no flag to set.
    if (m_loadCancelled)
        m_loadCancelled->store(true);
    // Pending preloads die with the window; the archive cache of this file goes.
    m_window.reset();
    // The path is empty when the book closed before its file was resolved, and then there is no
    // archive cache to clear.
    if (!m_resolvedFilePath.isEmpty())
        EpubAssetResolver::clearBook(m_resolvedFilePath);
    // What the book's pictures took goes back to the system once the work
    // on them still running has ended.
    ImageDecoding::closedBooks()->bookClosed(m_resolvedFilePath);
}

// Watches the body instead of the screen, because the app bar and status line take part of the
// height and the body can change size when they do. The event is passed on, so the body still
// handles it.
bool EpubV3ReaderScreen::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_body && event->type() == QEvent::Resize)
        handleBodyResized(m_body->size());
    return QWidget::eventFilter(watched, event);
}

void EpubV3ReaderScreen::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::PaletteChange) {
        m_viewport->setPageColor(ActiveTheme::scheme().surface);
        updateChrome();
    }
    // The page views are recoloured only while pages are shown, and all of them before the
    // refresh, so that it draws with the new colours.
    if (event->type() == QEvent::PaletteChange && bodyState() == BodyState::pages) {
        for (V3PageView *view : m_viewport->pageViews())
            view->setColorScheme(ActiveTheme::scheme());
        m_viewport->refresh();
    }
    if (event->type() == QEvent::PaletteChange)
        refreshScrolledView();
}

void EpubV3ReaderScreen::keyPressEvent(QKeyEvent *event)
{
    // Escape is taken ahead of the paging keys and closes the screen in every body state, also
    // while loading or after an error.
    if (event->key() == Qt::Key_Escape) {
        close();
        return;
    }
    // Keys that paging does not use, and all keys in scrolled mode, go on to the base class.
    if (handlePagingKey(event))
        return;
    QWidget::keyPressEvent(event);
}

// The timer has the screen as its context, so the call is dropped if the screen is destroyed
// before the event loop gets to it.
void EpubV3ReaderScreen::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    // Back at the front (a screen above was closed): the route stack moves
    // the focus to the first button it finds once we are shown, so take it
    // after that.
    QTimer::singleShot(0, this, &EpubV3ReaderScreen::focusReadingView);
}

// Relies on the callback given to m_keyboard in the constructor, which offers no view until pages
// are shown.
void EpubV3ReaderScreen::focusReadingView()
{
    m_keyboard->take();
}

// Takes the screen off the navigator's stack, and does nothing when it is in none. QWidget::close
// is not virtual, so a call through a QWidget pointer does not arrive here.
void EpubV3ReaderScreen::close()
{
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}
