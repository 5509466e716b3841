#include "screens/readers/image_reader_screen.h"

#include "l10n/app_localizations.h"
#include "platform/image_picker.h"
#include "platform/ui/desktop_image_picker.h"
#include "providers/app_container.h"
#include "screens/readers/image_page_view.h"
#include "screens/readers/reader_page_drawer.h"
#include "utils/logger.h"
#include "utils/reader_page_math.h"
#include "utils/storage_helper.h"
#include "widgets/image_source_dialog.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWheelEvent>

#include <exception>

namespace {

constexpr int kRailWidth = 60;
constexpr int kMaxLandscapePagerWidth = 800;

QCoro::Task<void> storePosition(ReaderChrome::BookSaver saver, AppContainer *container, Book book)
{
    try {
        co_await saver(book);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Reader][Progress][Error] Saving image book progress failed: ")
                    + QString::fromUtf8(error.what()));
        co_return;
    }
    container->notifyAssistantHomeRefresh();
}

QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

} // namespace

ImageReaderScreen::ImageReaderScreen(AppContainer &container, Book book,
                                     std::optional<double> jumpToProgress, ImagePicker *picker,
                                     QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_book(std::move(book))
    , m_jumpToProgress(jumpToProgress)
    , m_picker(picker)
    , m_saveBook(ReaderChrome::repositorySaver(container))
{
    setObjectName(QStringLiteral("ImageReaderScreen"));
    if (!m_picker)
        m_picker = container.imagePicker();
    if (!m_picker) {
        m_ownPicker = std::make_unique<DesktopImagePicker>(container.locale());
        m_picker = m_ownPicker.get();
    }
    buildUi();
    QTimer::singleShot(0, this, &ImageReaderScreen::load);
}

ImageReaderScreen::~ImageReaderScreen()
{
    if (!m_left)
        saveOnLeave();
}

void ImageReaderScreen::buildUi()
{
    const AppLocalizations &l10n = m_container.l10n();
    const QColor white(Qt::white);
    const QString cropTip = l10n.pick(u"Select / Crop", u"框选 / 截取");
    const QString appendTip = l10n.pick(u"Append Images", u"追加图片");
    const QString listTip = l10n.pick(u"Image List", u"图片列表");

    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#ImageReaderScreen { background: #000000; }"));

    m_topBar = new QWidget(this);
    m_topBar->setObjectName(QStringLiteral("imageReaderTopBar"));
    m_topBar->setFixedHeight(56);
    auto *barLayout = new QHBoxLayout(m_topBar);
    barLayout->setContentsMargins(4, 0, 4, 0);
    barLayout->setSpacing(4);
    auto *back = ReaderChrome::iconButton(QStringLiteral("arrow_back"), white,
                                          l10n.pick(u"Back", u"返回"), m_topBar);
    back->setObjectName(QStringLiteral("imageBack"));
    auto *menu = ReaderChrome::iconButton(QStringLiteral("menu"), white, listTip, m_topBar);
    menu->setObjectName(QStringLiteral("imagePageListMenu"));
    m_title = new QLabel(m_topBar);
    m_title->setObjectName(QStringLiteral("imageTitle"));
    m_title->setStyleSheet(QStringLiteral("color: #FFFFFF; font-size: 16px;"));
    m_title->setMinimumWidth(40);
    auto *crop = ReaderChrome::iconButton(QStringLiteral("crop"), white, cropTip, m_topBar);
    crop->setObjectName(QStringLiteral("imageCrop"));
    auto *append = ReaderChrome::iconButton(QStringLiteral("add_a_photo"), white, appendTip, m_topBar);
    append->setObjectName(QStringLiteral("imageAppend"));
    barLayout->addWidget(back);
    barLayout->addWidget(menu);
    barLayout->addWidget(m_title, 1);
    barLayout->addWidget(crop);
    barLayout->addWidget(append);

    m_rail = new QWidget(this);
    m_rail->setObjectName(QStringLiteral("imageReaderRail"));
    m_rail->setFixedWidth(kRailWidth);
    auto *railLayout = new QVBoxLayout(m_rail);
    railLayout->setContentsMargins(0, 8, 0, 0);
    railLayout->setSpacing(4);
    auto *railBack = ReaderChrome::iconButton(QStringLiteral("arrow_back"), white,
                                              l10n.pick(u"Back", u"返回"), m_rail);
    railBack->setObjectName(QStringLiteral("imageRailBack"));
    auto *railList = ReaderChrome::iconButton(QStringLiteral("format_list_bulleted"), white,
                                              listTip, m_rail);
    railList->setObjectName(QStringLiteral("imageRailPageList"));
    auto *railCrop = ReaderChrome::iconButton(QStringLiteral("crop"), white, cropTip, m_rail);
    railCrop->setObjectName(QStringLiteral("imageRailCrop"));
    auto *railAppend = ReaderChrome::iconButton(QStringLiteral("add_a_photo"), white, appendTip,
                                                m_rail);
    railAppend->setObjectName(QStringLiteral("imageRailAppend"));
    railLayout->addWidget(railBack, 0, Qt::AlignHCenter);
    railLayout->addStretch(1);
    railLayout->addWidget(railList, 0, Qt::AlignHCenter);
    railLayout->addWidget(railCrop, 0, Qt::AlignHCenter);
    railLayout->addWidget(railAppend, 0, Qt::AlignHCenter);
    railLayout->addSpacing(24);

    const QColor chevron(255, 255, 255, 50);
    m_prevZone = ReaderChrome::tapZone(QStringLiteral("chevron_left"), chevron, this);
    m_prevZone->setObjectName(QStringLiteral("imagePreviousZone"));
    m_nextZone = ReaderChrome::tapZone(QStringLiteral("chevron_right"), chevron, this);
    m_nextZone->setObjectName(QStringLiteral("imageNextZone"));

    m_body = new QStackedWidget(this);
    m_body->setObjectName(QStringLiteral("imageReaderBody"));
    auto *spinnerPage = new QWidget(m_body);
    auto *spinnerLayout = new QVBoxLayout(spinnerPage);
    m_spinner = new BusyIndicator(spinnerPage);
    spinnerLayout->addWidget(m_spinner, 0, Qt::AlignCenter);
    m_body->addWidget(spinnerPage);
    m_pageView = new ImagePageView(m_body);
    m_body->addWidget(m_pageView);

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

    m_drawer = new ReaderPageDrawer(this, true);
    m_drawer->setHeading(listTip);
    connect(m_drawer, &ReaderPageDrawer::entryActivated, this, [this](int index) {
        setCurrentIndex(index);
        m_drawer->closeDrawer();
    });

    for (QToolButton *button : {back, railBack})
        connect(button, &QToolButton::clicked, this, [this] { leave(); });
    for (QToolButton *button : {menu, railList})
        connect(button, &QToolButton::clicked, this, &ImageReaderScreen::openDrawer);
    for (QToolButton *button : {crop, railCrop})
        connect(button, &QToolButton::clicked, this, &ImageReaderScreen::cropRequested);
    for (QToolButton *button : {append, railAppend})
        connect(button, &QToolButton::clicked, this, [this] { appendImages(); });
    connect(m_prevZone, &QToolButton::clicked, this, &ImageReaderScreen::previousImage);
    connect(m_nextZone, &QToolButton::clicked, this, &ImageReaderScreen::nextImage);

    setFocusPolicy(Qt::StrongFocus);
    applyOrientation();
    refreshChrome();
}

void ImageReaderScreen::load()
{
    QStringList pages;
    for (const QString &stored : ImagePageMath::sourcePaths(m_book.filePaths, m_book.filePath))
        pages.append(StorageHelper::getAbsolutePath(stored));
    const double fraction = m_jumpToProgress.value_or(m_book.progress);
    m_pages = pages;
    m_currentIndex = ImagePageMath::indexForProgress(static_cast<int>(m_pages.size()), fraction);
    m_pageView->setImagePath(m_pages.value(m_currentIndex));
    m_body->setCurrentWidget(m_pageView);
    rebuildDrawer();
    applyOrientation();
    refreshChrome();
    emit pagesLoaded(static_cast<int>(m_pages.size()));
}

QString ImageReaderScreen::titleText() const
{
    return ImagePageMath::title(m_book.title, m_currentIndex, static_cast<int>(m_pages.size()));
}

QWidget *ImageReaderScreen::captureTarget() const
{
    return m_body;
}

void ImageReaderScreen::setCurrentIndex(int index)
{
    if (m_pages.isEmpty() || index < 0 || index >= m_pages.size() || index == m_currentIndex)
        return;
    m_currentIndex = index;
    m_pageView->setImagePath(m_pages.at(index));
    refreshChrome();
}

void ImageReaderScreen::previousImage()
{
    if (m_currentIndex > 0)
        setCurrentIndex(m_currentIndex - 1);
}

void ImageReaderScreen::nextImage()
{
    if (m_currentIndex < m_pages.size() - 1)
        setCurrentIndex(m_currentIndex + 1);
}

void ImageReaderScreen::openDrawer()
{
    m_drawer->setSelectedValue(m_currentIndex);
    m_drawer->openDrawer();
}

void ImageReaderScreen::rebuildDrawer()
{
    const AppLocalizations &l10n = m_container.l10n();
    QStringList labels;
    QList<int> values;
    for (int i = 0; i < m_pages.size(); ++i) {
        labels.append(l10n.pick(u"Image %1", u"图片 %1").arg(i + 1));
        values.append(i);
    }
    m_drawer->setEntries(labels, values);
    m_drawer->setSelectedValue(m_currentIndex);
}

void ImageReaderScreen::refreshChrome()
{
    m_title->setText(titleText());
    m_drawer->setSelectedValue(m_currentIndex);
}

QCoro::Task<void> ImageReaderScreen::appendImages()
{
    QPointer<ImageReaderScreen> self(this);
    const AppLocalizations &l10n = m_container.l10n();
    const auto source = co_await ImageSourceDialog::ask(
        this, l10n, l10n.pick(u"Select Image Source", u"选择追加来源"), m_picker->hasCamera());
    if (!self || !source) {
        if (self)
            emit appendFinished();
        co_return;
    }

    QStringList picked;
    if (*source == ImageSourceDialog::Source::camera) {
        if (const auto photo = co_await m_picker->takePhoto(this))
            picked.append(*photo);
    } else {
        picked = co_await m_picker->pickImages(this);
    }
    if (!self)
        co_return;
    if (picked.isEmpty()) {
        emit appendFinished();
        co_return;
    }

    QStringList storedNames;
    QStringList absolutePaths;
    std::exception_ptr failure;
    try {
        for (const QString &path : std::as_const(picked)) {
            const QString stored = co_await StorageHelper::copyToSandbox(path);
            storedNames.append(stored);
            absolutePaths.append(StorageHelper::getAbsolutePath(stored));
        }
    } catch (...) {
        failure = std::current_exception();
    }

    if (!failure && self) {
        const QStringList shownList = m_book.filePaths;
        m_book.filePaths =
            ImagePageMath::appendedFilePaths(shownList, m_book.filePath, storedNames);
        auto book = std::make_shared<Book>(m_book);
        try {
            co_await m_saveBook(*book);
        } catch (...) {
            failure = std::current_exception();
        }
        if (self && failure) {
            // The list in memory goes back to what is shown, or the next
            // save (on leaving) would store pictures the user was told
            // were not added.
            m_book.filePaths = shownList;
        } else if (self) {
            m_book.id = book->id;
        }
    }
    if (!self)
        co_return;

    if (failure) {
        const QString text = errorText(failure);
        Logger::log(QStringLiteral("[Reader][Image][Error] Appending images failed: ") + text);
        showNotice(QStringLiteral("追加图片失败: ") + text);
        emit appendFinished();
        co_return;
    }

    m_pages.append(absolutePaths);
    rebuildDrawer();
    refreshChrome();
    const int count = static_cast<int>(picked.size());
    showNotice(l10n.pick(u"Successfully added %1 image(s)", u"成功追加 %1 张图片").arg(count));
    emit appendFinished();
}

QCoro::Task<void> ImageReaderScreen::leave()
{
    if (m_left)
        co_return;
    m_left = true;
    QPointer<ImageReaderScreen> self(this);
    co_await saveOnLeave();
    if (!self)
        co_return;
    if (Navigator *navigator = Navigator::of(this))
        navigator->popScreen(this);
}

QCoro::Task<void> ImageReaderScreen::saveOnLeave()
{
    if (m_jumpToProgress || m_pages.isEmpty())
        return ReaderChrome::nothing();
    m_book.progress =
        ImagePageMath::progressForIndex(m_currentIndex, static_cast<int>(m_pages.size()));
    m_book.lastReadAt = Timestamp::now();
    return storePosition(m_saveBook, &m_container, m_book);
}

void ImageReaderScreen::showNotice(const QString &text)
{
    Snackbar::show(this, text);
}

void ImageReaderScreen::applyOrientation()
{
    m_isLandscape = width() > height();
    const bool loaded = !m_pages.isEmpty();
    m_topBar->setVisible(loaded && !m_isLandscape);
    m_rail->setVisible(loaded && m_isLandscape);
    m_prevZone->setVisible(loaded && m_isLandscape);
    m_nextZone->setVisible(loaded && m_isLandscape);
    m_body->setMaximumWidth(m_isLandscape ? kMaxLandscapePagerWidth : QWIDGETSIZE_MAX);
}

void ImageReaderScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyOrientation();
}

void ImageReaderScreen::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_PageUp:
        previousImage();
        return;
    case Qt::Key_Right:
    case Qt::Key_PageDown:
    case Qt::Key_Space:
        nextImage();
        return;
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

void ImageReaderScreen::wheelEvent(QWheelEvent *event)
{
    // Sideways swipes on a touchpad turn pictures; the zoomed view keeps
    // them for itself while it can scroll sideways.
    const int dx = event->angleDelta().x();
    if (dx != 0 && qAbs(dx) > qAbs(event->angleDelta().y())) {
        // A swipe arrives as many small steps: one picture per wheel notch.
        m_sidewaysWheel += dx;
        if (qAbs(m_sidewaysWheel) >= 120) {
            if (m_sidewaysWheel < 0)
                nextImage();
            else
                previousImage();
            m_sidewaysWheel = 0;
        }
        event->accept();
        return;
    }
    QWidget::wheelEvent(event);
}
