#include "screens/readers/pdf_reader_screen.h"

#include "l10n/app_localizations.h"
#include "providers/app_container.h"
#include "screens/readers/reader_page_drawer.h"
#include "utils/logger.h"
#include "utils/reader_page_math.h"
#include "utils/storage_helper.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPdfDocument>
#include <QPdfPageNavigator>
#include <QPdfView>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <exception>

namespace {

constexpr int kRailWidth = 60;
constexpr int kMaxLandscapeViewerWidth = 800;
const QColor kViewerBackground(0xEE, 0xEE, 0xEE);

// Runs on after the screen is gone (the save on close), so it holds copies.
QCoro::Task<void> storeProgress(ReaderChrome::BookSaver saver, AppContainer *container, Book book,
                                bool raiseHome, QString logLine)
{
    try {
        co_await saver(book);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Reader][Progress][Error] Saving PDF progress failed: ")
                    + QString::fromUtf8(error.what()));
        co_return;
    }
    if (raiseHome)
        container->notifyAssistantHomeRefresh();
    Logger::log(logLine);
}

} // namespace

PdfReaderScreen::PdfReaderScreen(AppContainer &container, Book book,
                                 std::optional<double> jumpToProgress, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_book(std::move(book))
    , m_jumpToProgress(jumpToProgress)
    , m_saveBook(ReaderChrome::repositorySaver(container))
    , m_saveTimer(new QTimer(this))
    , m_document(new QPdfDocument(this))
{
    setObjectName(QStringLiteral("PdfReaderScreen"));
    m_currentPage = PdfPageMath::initialPage(m_book.currentPage, m_jumpToProgress);
    m_pendingJump = m_jumpToProgress.has_value();

    m_saveTimer->setSingleShot(true);
    m_saveTimer->setInterval(kSaveDelayMs);
    connect(m_saveTimer, &QTimer::timeout, this, [this] { saveProgress(true); });

    buildUi();
    QTimer::singleShot(0, this, &PdfReaderScreen::load);
}

PdfReaderScreen::~PdfReaderScreen()
{
    m_saveTimer->stop();
    if (!m_left)
        saveProgress(false);
}

void PdfReaderScreen::buildUi()
{
    const AppLocalizations &l10n = m_container.l10n();
    const QColor iconColor = palette().color(QPalette::WindowText);
    const QString cropTip = l10n.pick(u"Select / Crop", u"框选 / 截取");

    // Portrait bar: page list, title, page indicator, crop.
    m_topBar = new QWidget(this);
    m_topBar->setObjectName(QStringLiteral("pdfReaderTopBar"));
    m_topBar->setFixedHeight(56);
    auto *barLayout = new QHBoxLayout(m_topBar);
    barLayout->setContentsMargins(4, 0, 4, 0);
    barLayout->setSpacing(4);
    auto *back = ReaderChrome::iconButton(QStringLiteral("arrow_back"), iconColor,
                                          l10n.pick(u"Back", u"返回"), m_topBar);
    back->setObjectName(QStringLiteral("pdfBack"));
    auto *menu = ReaderChrome::iconButton(QStringLiteral("menu"), iconColor,
                                          l10n.pick(u"Table of Contents", u"目录"), m_topBar);
    menu->setObjectName(QStringLiteral("pdfPageListMenu"));
    m_title = new QLabel(m_book.title, m_topBar);
    m_title->setObjectName(QStringLiteral("pdfTitle"));
    m_title->setStyleSheet(QStringLiteral("font-size: 16px;"));
    m_title->setTextInteractionFlags(Qt::NoTextInteraction);
    m_title->setMinimumWidth(40);
    m_pageIndicator = new QLabel(m_topBar);
    m_pageIndicator->setObjectName(QStringLiteral("pdfPageIndicator"));
    m_pageIndicator->setStyleSheet(QStringLiteral("font-weight: bold;"));
    auto *crop = ReaderChrome::iconButton(QStringLiteral("crop"), iconColor, cropTip, m_topBar);
    crop->setObjectName(QStringLiteral("pdfCrop"));
    barLayout->addWidget(back);
    barLayout->addWidget(menu);
    barLayout->addWidget(m_title, 1);
    barLayout->addWidget(m_pageIndicator);
    barLayout->addSpacing(16);
    barLayout->addWidget(crop);

    // Landscape rail.
    m_rail = new QWidget(this);
    m_rail->setObjectName(QStringLiteral("pdfReaderRail"));
    m_rail->setFixedWidth(kRailWidth);
    auto *railLayout = new QVBoxLayout(m_rail);
    railLayout->setContentsMargins(0, 8, 0, 0);
    railLayout->setSpacing(4);
    auto *railBack = ReaderChrome::iconButton(QStringLiteral("arrow_back"), iconColor,
                                              l10n.pick(u"Back", u"返回"), m_rail);
    railBack->setObjectName(QStringLiteral("pdfRailBack"));
    auto *railList = ReaderChrome::iconButton(QStringLiteral("format_list_bulleted"), iconColor,
                                              l10n.pick(u"Table of Contents", u"目录"), m_rail);
    railList->setObjectName(QStringLiteral("pdfRailPageList"));
    auto *railCrop = ReaderChrome::iconButton(QStringLiteral("crop"), iconColor, cropTip, m_rail);
    railCrop->setObjectName(QStringLiteral("pdfRailCrop"));
    railLayout->addWidget(railBack, 0, Qt::AlignHCenter);
    railLayout->addStretch(1);
    railLayout->addWidget(railList, 0, Qt::AlignHCenter);
    railLayout->addWidget(railCrop, 0, Qt::AlignHCenter);
    railLayout->addSpacing(24);

    const QColor chevron(0, 0, 0, 50);
    m_prevZone = ReaderChrome::tapZone(QStringLiteral("chevron_left"), chevron, this);
    m_prevZone->setObjectName(QStringLiteral("pdfPreviousZone"));
    m_nextZone = ReaderChrome::tapZone(QStringLiteral("chevron_right"), chevron, this);
    m_nextZone->setObjectName(QStringLiteral("pdfNextZone"));

    // Body: spinner while the file is opened, then the viewer.
    m_body = new QStackedWidget(this);
    m_body->setObjectName(QStringLiteral("pdfReaderBody"));
    auto *spinnerPage = new QWidget(m_body);
    auto *spinnerLayout = new QVBoxLayout(spinnerPage);
    m_spinner = new BusyIndicator(spinnerPage);
    spinnerLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_error = new QLabel(spinnerPage);
    m_error->setObjectName(QStringLiteral("pdfError"));
    m_error->setWordWrap(true);
    m_error->setAlignment(Qt::AlignCenter);
    m_error->hide();
    spinnerLayout->addWidget(m_error);
    m_body->addWidget(spinnerPage);

    m_view = new QPdfView(m_body);
    m_view->setObjectName(QStringLiteral("pdfView"));
    m_view->setPageMode(QPdfView::PageMode::MultiPage);
    m_view->setZoomMode(QPdfView::ZoomMode::FitToWidth);
    m_view->setDocumentMargins(QMargins(8, 8, 8, 8));
    m_view->setPageSpacing(8);
    QPalette viewPalette = m_view->palette();
    viewPalette.setColor(QPalette::Dark, kViewerBackground);
    viewPalette.setColor(QPalette::Window, kViewerBackground);
    viewPalette.setColor(QPalette::Base, kViewerBackground);
    m_view->setPalette(viewPalette);
    m_view->viewport()->setAutoFillBackground(true);
    m_view->viewport()->setPalette(viewPalette);
    m_body->addWidget(m_view);

    auto *row = new QHBoxLayout;
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(0);
    row->addWidget(m_rail);
    row->addWidget(m_prevZone, 1);
    row->addWidget(m_body, 4);
    row->addWidget(m_nextZone, 1);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    root->addWidget(m_topBar);
    root->addLayout(row, 1);

    m_drawer = new ReaderPageDrawer(this, false);
    m_drawer->setHeading(l10n.pick(u"Table of Contents", u"目录"));
    m_drawer->setPlaceholder(l10n.pick(u"Loading…", u"加载中…"));
    m_drawer->setEntries({}, {});
    connect(m_drawer, &ReaderPageDrawer::entryActivated, this, [this](int page) {
        Logger::log(QStringLiteral("[Reader][PDF] Jump from table of contents to page: %1").arg(page));
        goToPage(page);
        m_drawer->closeDrawer();
    });

    for (QToolButton *button : {back, railBack})
        connect(button, &QToolButton::clicked, this, [this] { leave(); });
    for (QToolButton *button : {menu, railList})
        connect(button, &QToolButton::clicked, this, &PdfReaderScreen::openDrawer);
    for (QToolButton *button : {crop, railCrop})
        connect(button, &QToolButton::clicked, this, &PdfReaderScreen::cropRequested);
    connect(m_prevZone, &QToolButton::clicked, this, &PdfReaderScreen::previousPage);
    connect(m_nextZone, &QToolButton::clicked, this, &PdfReaderScreen::nextPage);
    connect(m_view->pageNavigator(), &QPdfPageNavigator::currentPageChanged, this,
            [this](int index) { onPageChanged(index + 1); });

    setFocusPolicy(Qt::StrongFocus);
    applyOrientation();
    refreshChrome();
}

void PdfReaderScreen::load()
{
    const QString path = StorageHelper::getAbsolutePath(m_book.filePath);
    Logger::log(QStringLiteral("[Reader][PDF] Loading book: ") + m_book.title);
    const QPdfDocument::Error error = m_document->load(path);
    if (error != QPdfDocument::Error::None || m_document->pageCount() < 1) {
        const AppLocalizations &l10n = m_container.l10n();
        QString reason;
        switch (error) {
        case QPdfDocument::Error::FileNotFound:
            reason = l10n.pick(u"The file was not found.", u"找不到文件。");
            break;
        case QPdfDocument::Error::IncorrectPassword:
            reason = l10n.pick(u"The PDF is protected by a password.", u"PDF 受密码保护。");
            break;
        default:
            reason = l10n.pick(u"The file is damaged or not a PDF.", u"文件已损坏或不是 PDF。");
        }
        const QString message = l10n.pick(u"Could not open this PDF. ", u"无法打开此 PDF。") + reason;
        Logger::log(QStringLiteral("[Reader][PDF][Error] Loading failed: path=%1, error=%2")
                        .arg(path)
                        .arg(static_cast<int>(error)));
        m_spinner->hide();
        m_error->setText(message);
        m_error->show();
        emit documentFailed(message);
        return;
    }
    m_view->setDocument(m_document);
    m_body->setCurrentWidget(m_view);
    onViewerReady(m_document->pageCount());
}

void PdfReaderScreen::onViewerReady(int pageCount)
{
    Logger::log(QStringLiteral("[Reader][PDF] Book rendered successfully. Pages: %1").arg(pageCount));
    m_totalPages = pageCount;
    QStringList labels;
    const QList<int> entries = PdfPageMath::pageListEntries(pageCount);
    const AppLocalizations &l10n = m_container.l10n();
    for (int page : entries)
        labels.append(l10n.pick(u"Page %1", u"第 %1 页").arg(page));
    m_drawer->setEntries(labels, entries);
    refreshChrome();

    if (!m_jumpToProgress) {
        if (m_currentPage > 1) {
            Logger::log(QStringLiteral("[Reader][PDF] Jump to page: %1").arg(m_currentPage));
            goToPage(m_currentPage);
        }
    } else {
        const double fraction = *m_jumpToProgress;
        const int page = PdfPageMath::pageForProgress(pageCount, fraction);
        m_currentPage = page;
        Logger::log(QStringLiteral("[Reader][PDF] Jump to progress: %1 -> Page: %2")
                        .arg(fraction)
                        .arg(page));
        goToPage(page);
    }
    emit documentReady(pageCount);
}

void PdfReaderScreen::onPageChanged(int page)
{
    if (page < 1 || m_totalPages < 1)
        return;
    m_currentPage = page;
    m_pendingJump = false;
    refreshChrome();
    m_saveTimer->start();
}

void PdfReaderScreen::goToPage(int page)
{
    if (m_totalPages < 1)
        return;
    page = std::clamp(page, 1, m_totalPages);
    QPdfPageNavigator *navigator = m_view->pageNavigator();
    if (navigator->currentPage() == page - 1) {
        // Already there as far as the navigator knows: it would not report a
        // change, so report it here.
        onPageChanged(page);
        return;
    }
    navigator->jump(page - 1, QPointF(), m_view->zoomFactor());
}

void PdfReaderScreen::previousPage()
{
    if (m_currentPage > 1)
        goToPage(m_currentPage - 1);
}

void PdfReaderScreen::nextPage()
{
    if (m_currentPage < m_totalPages)
        goToPage(m_currentPage + 1);
}

void PdfReaderScreen::openDrawer()
{
    m_drawer->setSelectedValue(m_currentPage);
    m_drawer->openDrawer();
}

QCoro::Task<void> PdfReaderScreen::leave()
{
    if (m_left)
        co_return;
    m_left = true;
    m_saveTimer->stop();
    QPointer<PdfReaderScreen> self(this);
    co_await saveProgress(false);
    if (!self)
        co_return;
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}

QCoro::Task<void> PdfReaderScreen::saveProgress(bool isDebounce)
{
    if (m_pendingJump)
        return ReaderChrome::nothing();
    m_book.currentPage = m_currentPage;
    m_book.totalPages = m_totalPages;
    double progress = 0.0;
    if (const auto value = PdfPageMath::progressForPage(m_currentPage, m_totalPages)) {
        progress = *value;
        m_book.progress = progress;
    }
    m_book.lastReadAt = Timestamp::now();
    const QString line = QStringLiteral("[Reader][Progress] Saved PDF progress: %1 (Trigger: %2)")
                             .arg(progress, 0, 'f', 3)
                             .arg(isDebounce ? QStringLiteral("Debounce")
                                             : QStringLiteral("Manual/Pop"));
    return storeProgress(m_saveBook, &m_container, m_book, !isDebounce, line);
}

QString PdfReaderScreen::pageIndicatorText() const
{
    return PdfPageMath::pageIndicator(m_currentPage, m_totalPages);
}

QWidget *PdfReaderScreen::captureTarget() const
{
    return m_body;
}

void PdfReaderScreen::refreshChrome()
{
    m_pageIndicator->setText(pageIndicatorText());
    m_drawer->setSelectedValue(m_currentPage);
}

void PdfReaderScreen::applyOrientation()
{
    m_isLandscape = width() > height();
    m_topBar->setVisible(!m_isLandscape);
    m_rail->setVisible(m_isLandscape);
    m_prevZone->setVisible(m_isLandscape);
    m_nextZone->setVisible(m_isLandscape);
    m_body->setMaximumWidth(m_isLandscape ? kMaxLandscapeViewerWidth : QWIDGETSIZE_MAX);
}

void PdfReaderScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyOrientation();
}

void PdfReaderScreen::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Escape:
        if (m_drawer->isOpen())
            m_drawer->closeDrawer();
        else
            leave();
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
