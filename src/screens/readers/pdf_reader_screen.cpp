/*
 * Loads a PDF into Qt's viewer and keeps the reading position in step with it. Keys, tap zones and
 * drawer end in goToPage(), which asks the view's navigator to move; the navigator's report then
 * reaches onPageChanged(), as it does when the user scrolls, and that updates the page, the bar
 * and the delayed save. Pages count from 1 here and from 0 in Qt, so they are converted where the
 * navigator is called or heard. m_totalPages stays 0 until a document is ready, and page turning
 * does nothing until then.
 */
#include "screens/readers/pdf_reader_screen.h"

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "screens/readers/reader_keyboard.h"
#include "screens/readers/reader_page_drawer.h"
#include "utils/logger.h"
#include "utils/reader_page_math.h"
#include "utils/storage_helper.h"
#include "widgets/progress_dialog.h"

#include <QKeyEvent>
#include <QLabel>
#include <QLayout>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QStackedWidget>
#include <QTimer>

namespace {

const QColor kViewerBackground(0xEE, 0xEE, 0xEE);

} // namespace

PdfReaderScreen::PdfReaderScreen(AppContainer &container, Book book,
                                 std::optional<double> jumpToProgress, QWidget *parent)
    : PagedBookReaderScreen(container, std::move(book), jumpToProgress, parent)
    , m_saveTimer(new QTimer(this))
    , m_document(new QPdfDocument(this))
{
    setObjectName(QStringLiteral("PdfReaderScreen"));
    m_currentPage = PdfPageMath::initialPage(m_book.currentPage, m_jumpToProgress);
    // Blocks saving until a page has been reached, so closing the screen early does not overwrite
    // the stored position with the provisional page above.
    m_pendingJump = m_jumpToProgress.has_value();

    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(kSaveDelayMs);
    connect(m_saveTimer, &QTimer::timeout, this, [this] { saveProgress(true); });

    buildUi();
    // Delayed until the constructor has returned, so the caller can connect documentReady and
    // documentFailed before either is emitted.
    QTimer::singleShot(0, this, &PdfReaderScreen::load);
}

PdfReaderScreen::~PdfReaderScreen()
{
    m_saveTimer->stop();
    // After leave() the position is already being stored. Otherwise the save starts here and goes
    // on with its own copy of the book once the screen is gone.
    if (!m_left)
        saveProgress(false);
    // Closing the document makes the view scroll and report page changes;
    // none of that may reach this half-destroyed screen (its timer is gone
    // by then). The view goes first: it owns the render thread that reads
    // the document.
    disconnect(m_view->pageNavigator(), nullptr, this, nullptr);
    // The keyboard's callback hands out m_view, so the keyboard goes before the view does.
    delete m_keyboard;
    delete m_view;
}

void PdfReaderScreen::buildUi()
{
    const AppLocalizations &l10n = m_container.l10n();
    const QString contents = l10n.pick(u"Table of Contents", u"目录");

    m_pageIndicator = new QLabel(this);
    m_pageIndicator->setObjectName(QStringLiteral("pdfPageIndicator"));
    m_pageIndicator->setStyleSheet(QStringLiteral("font-weight: bold;"));

    ReaderChrome::FrameOptions options;
    options.namePrefix = QStringLiteral("pdf");
    options.iconColor = palette().color(QPalette::WindowText);
    options.chevronColor = QColor(0, 0, 0, 50);
    options.titleStyleSheet = QStringLiteral("font-size: 16px;");
    options.pageListToolTip = contents;
    // The frame puts the label into its top bar, which then becomes its parent.
    options.afterTitle = m_pageIndicator;
    m_frame = std::make_unique<ReaderChrome::ReaderFrame>(this, l10n, options);
    m_frame->title->setText(m_book.title);

    // Shares the page with the spinner, which is in front while loading, so a failure only has to
    // swap the two and not the page of the body.
    m_error = new QLabel(m_frame->spinnerPage);
    m_error->setObjectName(QStringLiteral("pdfError"));
    m_error->setTextFormat(Qt::PlainText);
    m_error->setWordWrap(true);
    m_error->setAlignment(Qt::AlignCenter);
    m_error->hide();
    m_frame->spinnerPage->layout()->addWidget(m_error);

    m_view = new QPdfView(m_frame->body);
    m_view->setObjectName(QStringLiteral("pdfView"));
    m_view->setPageMode(QPdfView::PageMode::MultiPage);
    m_view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    m_view->setDocumentMargins(QMargins(8, 8, 8, 8));
    m_view->setPageSpacing(8);
    // The same grey goes to three roles, and to both the view and its viewport, so the area around
    // the pages has one colour whichever of them paints it.
    QPalette viewPalette = m_view->palette();
    viewPalette.setColor(QPalette::Dark, kViewerBackground);
    viewPalette.setColor(QPalette::Window, kViewerBackground);
    viewPalette.setColor(QPalette::Base, kViewerBackground);
    m_view->setPalette(viewPalette);
    m_view->viewport()->setAutoFillBackground(true);
    m_view->viewport()->setPalette(viewPalette);
    m_frame->body->addWidget(m_view);

    m_drawer = new ReaderPageDrawer(this, false);
    m_drawer->setHeading(contents);
    m_drawer->setPlaceholder(l10n.pick(u"Loading…", u"加载中…"));
    // Empty until onViewerReady() knows the page count.
    m_drawer->setEntries({}, {});
    connect(m_drawer, &ReaderPageDrawer::entryActivated, this, [this](int page) {
        Logger::log(QStringLiteral("[Reader][PDF] Jump from table of contents to page: %1").arg(page));
        goToPage(page);
        m_drawer->closeDrawer();
    });

    wireFrame([this] { previousPage(); }, [this] { nextPage(); });
    // Connected before a document is set; reports that come too early are dropped in
    // onPageChanged().
    connect(m_view->pageNavigator(), &QPdfPageNavigator::currentPageChanged, this,
            [this](int index) { onPageChanged(index + 1); });

    setFocusPolicy(Qt::StrongFocus);
    // The pages read the keys from the moment they are there.
    m_view->installEventFilter(this);
    m_keyboard = new ReaderKeyboard(this, [this]() -> QWidget * {
        return m_totalPages > 0 ? m_view : nullptr;
    });
    applyOrientation();
    refreshChrome();
}

void PdfReaderScreen::load()
{
    const QString path = StorageHelper::getAbsolutePath(m_book.filePath);
    Logger::log(QStringLiteral("[Reader][PDF] Loading book: ") + m_book.title);
    const QPdfDocument::Error error = m_document->load(path);
    // A document that loads without an error but has no pages counts as a failure too.
    if (error != QPdfDocument::Error::None || m_document->pageCount() < 1) {
        Logger::log(QStringLiteral("[Reader][PDF][Error] Loading failed: path=%1, error=%2")
                        .arg(path, QString::number(static_cast<int>(error))));
        showLoadError(error);
        return;
    }
    // Attached while m_totalPages is still 0, so a page change reported during this call cannot
    // replace the page that onViewerReady() is about to restore.
    m_view->setDocument(m_document);
    m_frame->body->setCurrentWidget(m_view);
    onViewerReady(m_document->pageCount());
}

void PdfReaderScreen::showLoadError(QPdfDocument::Error error)
{
    const AppLocalizations &l10n = m_container.l10n();
    QString reason;
    switch (error) {
    case QPdfDocument::Error::FileNotFound:
        reason = l10n.pick(u"The file was not found.", u"找不到文件。");
        break;
    case QPdfDocument::Error::IncorrectPassword:
        reason = l10n.pick(u"The PDF is protected by a password.", u"PDF 受密码保护。");
        break;
    // Also reached with Error::None, when the document has no pages.
    default:
        reason = l10n.pick(u"The file is damaged or not a PDF.", u"文件已损坏或不是 PDF。");
    }
    const QString message = l10n.pick(u"Could not open this PDF. ", u"无法打开此 PDF。") + reason;
    m_frame->spinner->hide();
    m_error->setText(message);
    m_error->show();
    emit documentFailed(message);
}

void PdfReaderScreen::onViewerReady(int pageCount)
{
    Logger::log(QStringLiteral("[Reader][PDF] Book rendered successfully. Pages: %1").arg(pageCount));
    // Must come before the jumps below, since goToPage() and onPageChanged() return at once while
    // the count is 0.
    m_totalPages = pageCount;
    QStringList labels;
    const QList<int> entries = PdfPageMath::pageListEntries(pageCount);
    const AppLocalizations &l10n = m_container.l10n();
    for (int page : entries)
        labels.append(l10n.pick(u"Page %1", u"第 %1 页").arg(page));
    m_drawer->setEntries(labels, entries);
    refreshChrome();

    if (!m_jumpToProgress) {
        // The first page needs no jump, so a book opened there starts no save until the page
        // changes. A stored page beyond the end is clamped by goToPage().
        if (m_currentPage > 1) {
            Logger::log(QStringLiteral("[Reader][PDF] Jump to page: %1").arg(m_currentPage));
            goToPage(m_currentPage);
        }
    } else {
        const double fraction = *m_jumpToProgress;
        const int page = PdfPageMath::pageForProgress(pageCount, fraction);
        // Replaces the provisional page from the constructor, which was chosen before the page
        // count was known.
        m_currentPage = page;
        Logger::log(QStringLiteral("[Reader][PDF] Jump to progress: %1 -> Page: %2")
                        .arg(fraction)
                        .arg(page));
        goToPage(page);
    }
    m_keyboard->take();
    emit documentReady(pageCount);
}

void PdfReaderScreen::onPageChanged(int page)
{
    if (page < 1 || m_totalPages < 1)
        return;
    m_currentPage = page;
    // A page has been reached, by the jump or by the user, so saving is allowed from here on.
    m_pendingJump = false;
    refreshChrome();
    // Restarts a running timer: page changes at 0 s, 1 s and 1.5 s lead to one save, at 3.5 s.
    m_saveTimer->start();
}

void PdfReaderScreen::goToPage(int page)
{
    if (m_totalPages < 1)
        return;
    // In a document of 12 pages a request for 15 becomes 12, which is index 11 for the navigator.
    page = std::clamp(page, 1, m_totalPages);
    QPdfPageNavigator *navigator = m_view->pageNavigator();
    if (navigator->currentPage() == page - 1) {
        // Already there as far as the navigator knows: it would not report a
        // change, so report it here.
        onPageChanged(page);
        return;
    }
    // Goes to the top of the page and passes the current zoom on, so that turning does not change
    // it. m_currentPage follows when the navigator reports the change.
    navigator->jump(page - 1, QPointF(), m_view->zoomFactor());
}

void PdfReaderScreen::previousPage()
{
    if (m_currentPage > 1)
        goToPage(m_currentPage - 1);
}

void PdfReaderScreen::nextPage()
{
    // Without a document the total is 0, so this is false; previousPage() relies on the check in
    // goToPage() instead.
    if (m_currentPage < m_totalPages)
        goToPage(m_currentPage + 1);
}

void PdfReaderScreen::openDrawer()
{
    m_drawer->openAt(m_currentPage);
}

QCoro::Task<void> PdfReaderScreen::saveOnLeave()
{
    // The save below covers the waiting one, which would otherwise fire again while the screen is
    // still closing.
    m_saveTimer->stop();
    return saveProgress(false);
}

QCoro::Task<void> PdfReaderScreen::saveProgress(bool isDebounce)
{
    if (m_pendingJump)
        return ReaderChrome::nothing();
    m_book.currentPage = m_currentPage;
    m_book.totalPages = m_totalPages;
    double progress = 0.0;
    // Without a value the book keeps the progress it had, and the log line shows 0.000.
    if (const auto value = PdfPageMath::progressForPage(m_currentPage, m_totalPages)) {
        progress = *value;
        m_book.progress = progress;
    }
    // Built now but logged by storeBook() only after the save has succeeded.
    const QString line = QStringLiteral("[Reader][Progress] Saved PDF progress: %1 (Trigger: %2)")
                             .arg(progress, 0, 'f', 3)
                             .arg(isDebounce ? QStringLiteral("Debounce")
                                             : QStringLiteral("Manual/Pop"));
    // Only a save on closing asks for the home refresh; the delayed ones during reading do not.
    return storeProgress(
        !isDebounce, QStringLiteral("[Reader][Progress][Error] Saving PDF progress failed: "), line);
}

QString PdfReaderScreen::pageIndicatorText() const
{
    return PdfPageMath::pageIndicator(m_currentPage, m_totalPages);
}

void PdfReaderScreen::refreshChrome()
{
    m_pageIndicator->setText(pageIndicatorText());
    m_drawer->setSelectedValue(m_currentPage);
}

bool PdfReaderScreen::eventFilter(QObject *watched, QEvent *event)
{
    // Page keys turn pages; the arrows up and down still scroll the view.
    if (watched == m_view && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // Combinations such as Ctrl+Left stay with the view. The keypad flag is let through, so
        // the arrows and page keys of the number pad turn pages as well.
        if (key->modifiers() & ~Qt::KeypadModifier)
            return QWidget::eventFilter(watched, event);
        switch (key->key()) {
        case Qt::Key_Left:
        case Qt::Key_PageUp:
            previousPage();
            // True ends the event here; otherwise the view would also scroll on the same key.
            return true;
        case Qt::Key_Right:
        case Qt::Key_PageDown:
        case Qt::Key_Space:
            nextPage();
            return true;
        default:
            break;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void PdfReaderScreen::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        closeDrawerOrLeave();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
