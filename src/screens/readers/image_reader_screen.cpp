/*
 * Shows the pictures of a book one at a time and turns them by buttons, keys, sideways wheel or
 * drawer. The constructor builds the widgets around an empty list; load() runs later from the
 * event loop, fills the list and picks the starting picture. From then on each turn goes through
 * setCurrentIndex(), which moves the view, the title and the drawer mark together. m_pages holds
 * absolute paths for display and m_book.filePaths the names that are stored, so appendImages() has
 * to keep the two in step.
 */
#include "screens/readers/image_reader_screen.h"

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "platform/image_picker.h"
#include "platform/ui/desktop_image_picker.h"
#include "screens/readers/image_page_view.h"
#include "screens/readers/reader_keyboard.h"
#include "screens/readers/reader_page_drawer.h"
#include "services/book_import_service.h"
#include "utils/error_text.h"
#include "utils/image_page_probe.h"
#include "utils/logger.h"
#include "utils/reader_page_math.h"
#include "utils/storage_helper.h"
#include "widgets/image_source_dialog.h"
#include "widgets/snackbar.h"

#include <QFile>
#include <QKeyEvent>
#include <QLabel>
#include <QPointer>
#include <QStackedWidget>
#include <QTimer>
#include <QWheelEvent>

#include <exception>

namespace {

// A failure to show: one worded in both languages (a picture refused) in the
// interface's, any other in its own.
QString failureText(std::exception_ptr failure, const AppLocalizations &l10n)
{
    // An exception_ptr cannot be inspected directly; rethrowing it lets the catch clauses sort it
    // by type, and catching by reference keeps the derived type for importFailureText().
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception &error) {
        return importFailureText(error, l10n);
    } catch (...) {
        return errorText(failure);
    }
}

} // namespace

ImageReaderScreen::ImageReaderScreen(AppContainer &container, Book book,
                                     std::optional<double> jumpToProgress, ImagePicker *picker,
                                     QWidget *parent)
    : PagedBookReaderScreen(container, std::move(book), jumpToProgress, parent)
    , m_picker(picker)
{
    setObjectName(QStringLiteral("ImageReaderScreen"));
    // The picker passed in comes first, then the container's, then one made here. Only the last
    // belongs to the screen, through m_ownPicker; a borrowed one must outlive the screen.
    if (!m_picker)
        m_picker = container.imagePicker();
    if (!m_picker) {
        m_ownPicker = std::make_unique<DesktopImagePicker>(container.locale());
        m_picker = m_ownPicker.get();
    }
    buildUi();
    // Runs after the constructor has returned, so the caller can still connect pagesLoaded or set
    // another book saver. If the screen is deleted before that, the timer drops the call.
    QTimer::singleShot(0, this, &ImageReaderScreen::load);
}

ImageReaderScreen::~ImageReaderScreen()
{
    // Covers a screen closed without leave(), which would already have started the save. The
    // returned task is dropped, yet the save can finish: storeBook() works on its own copies and
    // needs nothing of this object.
    if (!m_left)
        saveOnLeave();
}

void ImageReaderScreen::buildUi()
{
    const AppLocalizations &l10n = m_container.l10n();
    const QString listTip = l10n.pick(u"Image List", u"图片列表");

    // A plain QWidget subclass paints no style sheet background without this attribute. The
    // selector matches the object name set in the constructor, so the black does not spread to the
    // child widgets.
    setAttribute(Qt::WA_StyledBackground);
    setStyleSheet(QStringLiteral("#ImageReaderScreen { background: #000000; }"));

    ReaderChrome::FrameOptions options;
    options.namePrefix = QStringLiteral("image");
    options.iconColor = Qt::white;
    options.chevronColor = QColor(255, 255, 255, 50);
    options.titleStyleSheet = QStringLiteral("color: #FFFFFF; font-size: 16px;");
    options.pageListToolTip = listTip;
    options.withAppend = true;
    m_frame = std::make_unique<ReaderChrome::ReaderFrame>(this, l10n, options);

    m_pageView = new ImagePageView(m_frame->body);
    // A click on the picture leaves the page keys with the screen.
    m_pageView->setFocusPolicy(Qt::NoFocus);
    // The spinner page was added to the body first and stays in front until load() switches to the
    // picture.
    m_frame->body->addWidget(m_pageView);

    m_drawer = new ReaderPageDrawer(this, true);
    m_drawer->setHeading(listTip);
    connect(m_drawer, &ReaderPageDrawer::entryActivated, this, [this](int index) {
        setCurrentIndex(index);
        m_drawer->closeDrawer();
    });

    wireFrame([this] { previousImage(); }, [this] { nextImage(); });
    m_frame->on(ReaderChrome::ReaderFrame::Action::append, this, [this] { appendImages(); });

    setFocusPolicy(Qt::StrongFocus);
    // The keys go up from the body to this screen, which turns the pictures.
    m_keyboard = new ReaderKeyboard(this, [this]() -> QWidget * {
        // Asked at call time, so the same keyboard helper has no target before load() has found
        // pages and gets the body afterwards.
        return m_pages.isEmpty() ? nullptr : m_frame->body;
    });
    applyOrientation();
    refreshChrome();
}

void ImageReaderScreen::load()
{
    QStringList pages;
    for (const QString &stored : ImagePageMath::sourcePaths(m_book.filePaths, m_book.filePath))
        pages.append(StorageHelper::getAbsolutePath(stored));
    // A given jump position wins over the stored progress.
    const double fraction = m_jumpToProgress.value_or(m_book.progress);
    m_pages = pages;
    m_currentIndex = ImagePageMath::indexForProgress(static_cast<int>(m_pages.size()), fraction);
    // value() gives an empty path when there are no pages, where at() would be out of range.
    m_pageView->setImagePath(m_pages.value(m_currentIndex));
    m_frame->body->setCurrentWidget(m_pageView);
    rebuildDrawer();
    // The call in buildUi() ran with no pages and so hid the bar and rail; with a page in the list
    // showsChrome() is now true and they appear.
    applyOrientation();
    refreshChrome();
    m_keyboard->take();
    emit pagesLoaded(static_cast<int>(m_pages.size()));
}

QString ImageReaderScreen::titleText() const
{
    return ImagePageMath::title(m_book.title, m_currentIndex, static_cast<int>(m_pages.size()));
}

// Ignores an index out of range and the one already shown, so the picture is not loaded again.
// Turning stores nothing; the position is written when the screen closes.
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
    // With no pages this compares 0 with -1, as the size is signed, and does nothing.
    if (m_currentIndex < m_pages.size() - 1)
        setCurrentIndex(m_currentIndex + 1);
}

void ImageReaderScreen::openDrawer()
{
    m_drawer->openAt(m_currentIndex);
}

void ImageReaderScreen::rebuildDrawer()
{
    const AppLocalizations &l10n = m_container.l10n();
    QStringList labels;
    QList<int> values;
    for (int i = 0; i < m_pages.size(); ++i) {
        // Labels count from 1 and values from 0: "Image 3" carries 2, the index that
        // entryActivated hands to setCurrentIndex().
        labels.append(l10n.pick(u"Image %1", u"图片 %1").arg(i + 1));
        values.append(i);
    }
    m_drawer->setEntries(labels, values);
    m_drawer->setSelectedValue(m_currentIndex);
}

void ImageReaderScreen::refreshChrome()
{
    m_frame->title->setText(titleText());
    m_drawer->setSelectedValue(m_currentIndex);
}

// Asks for a source, picks, copies, saves, and only then shows the new pictures. The screen can be
// closed during any of the waits, so `self` is checked before members are used again. While the
// screen exists, each way out emits appendFinished().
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
        // A picture that cannot be shown is refused before anything is copied.
        for (const QString &path : std::as_const(picked))
            ImagePageProbe::checkFile(path);
        // The names go into the book and the absolute paths to the view. The paths also serve as
        // the list of files to delete: if the third of three copies fails, the first two are in
        // it.
        for (const QString &path : std::as_const(picked)) {
            const QString stored = co_await StorageHelper::copyToSandbox(path);
            storedNames.append(stored);
            absolutePaths.append(StorageHelper::getAbsolutePath(stored));
        }
    } catch (...) {
        // Kept instead of handled here, so a failed copy and a failed save end in the same
        // clean-up below.
        failure = std::current_exception();
    }

    if (!failure && self) {
        const QStringList shownList = m_book.filePaths;
        m_book.filePaths =
            ImagePageMath::appendedFilePaths(shownList, m_book.filePath, storedNames);
        // The saver takes its book by reference, so it gets a copy that lives as long as this
        // coroutine, not the member of a screen that may close meanwhile.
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
            // Only the id is taken over from the saved copy; other changes made to m_book during
            // the wait stay.
            m_book.id = book->id;
        }
    }
    // Comes before the check of `self`, so the copies are also deleted when the screen was closed
    // during a failed run.
    if (failure) {
        // No book keeps the copies made so far.
        for (const QString &path : std::as_const(absolutePaths))
            QFile::remove(path);
    }
    if (!self)
        co_return;

    if (failure) {
        Logger::log(QStringLiteral("[Reader][Image][Error] Appending images failed: ")
                    + errorText(failure));
        showNotice(l10n.pick(u"Could not add the pictures: ", u"追加图片失败: ")
                   + failureText(failure, l10n));
        emit appendFinished();
        co_return;
    }

    // The index stays, so the picture on screen does not change: at the second of 5 pictures,
    // adding 3 leaves index 1 and a total of 8.
    m_pages.append(absolutePaths);
    rebuildDrawer();
    refreshChrome();
    const int count = static_cast<int>(picked.size());
    showNotice(l10n.pick(u"Successfully added %1 image(s)", u"成功追加 %1 张图片").arg(count));
    emit appendFinished();
}

QCoro::Task<void> ImageReaderScreen::saveOnLeave()
{
    // A screen opened at a given progress leaves the stored position alone. With no pages, for
    // instance when closed before load() ran, there is no position to compute.
    if (m_jumpToProgress || m_pages.isEmpty())
        return ReaderChrome::nothing();
    m_book.progress =
        ImagePageMath::progressForIndex(m_currentIndex, static_cast<int>(m_pages.size()));
    // Asks for the home refresh on success; the empty last text means that a successful save is
    // not logged.
    return storeProgress(
        true, QStringLiteral("[Reader][Progress][Error] Saving image book progress failed: "),
        QString());
}

void ImageReaderScreen::showNotice(const QString &text)
{
    Snackbar::show(this, text);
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
        closeDrawerOrLeave();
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
        // Qt reports 120 for one notch of a common mouse wheel. Steps of -50 add up to -50, -100,
        // -150: the third shows the next picture, and the sum restarts at 0 instead of keeping the
        // extra -30.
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
