/*
 * Carries what the paged readers have in common: wiring the frame's controls, leaving once with a
 * save, and storing the book. The subclass constructor must create m_frame before wireFrame() or
 * the first resize, and m_drawer before Escape can be handled. m_left records that leaving has
 * begun and is shared with the subclass destructors, which save only when it is unset.
 */
#include "screens/readers/paged_book_reader_screen.h"

#include "widgets/reader_screenshot_wrapper.h"

#include "app/app_container.h"
#include "screens/readers/reader_page_drawer.h"

#include <QStackedWidget>

PagedBookReaderScreen::PagedBookReaderScreen(AppContainer &container, Book book,
                                             std::optional<double> jumpToProgress, QWidget *parent)
    : QWidget(parent)
    , m_container(container)
    , m_book(std::move(book))
    , m_jumpToProgress(jumpToProgress)
    , m_saveBook(ReaderChrome::repositorySaver(container))
{
}

// The subclass part is gone by now and its saveOnLeave() out of reach, so a save on closing
// belongs in the subclass destructor.
PagedBookReaderScreen::~PagedBookReaderScreen() = default;

QWidget *PagedBookReaderScreen::captureTarget() const
{
    return m_frame->body;
}

void PagedBookReaderScreen::wireFrame(const std::function<void()> &previous,
                                      const std::function<void()> &next)
{
    using Action = ReaderChrome::ReaderFrame::Action;
    m_frame->on(Action::back, this, [this] { leave(); });
    m_frame->on(Action::pageList, this, [this] { openDrawer(); });
    m_frame->on(Action::crop, this, [this] { emit cropRequested(); });
    m_screenshot = new ReaderScreenshotController(m_container, this);
    m_screenshot->setCaptureTarget(captureTarget());
    connect(this, &PagedBookReaderScreen::cropRequested, m_screenshot,
            [this] { m_screenshot->captureAndCrop(m_book); });
    m_frame->on(Action::previous, this, previous);
    m_frame->on(Action::next, this, next);
}

QCoro::Task<void> PagedBookReaderScreen::leave()
{
    if (m_left)
        return ReaderChrome::nothing();
    // Set before the save starts, so a second Back or Escape during the wait neither saves nor
    // pops again.
    m_left = true;
    return ReaderChrome::saveThenPop(this, saveOnLeave());
}

QCoro::Task<void> PagedBookReaderScreen::storeProgress(bool raiseHome, const QString &failurePrefix,
                                                       const QString &doneLine)
{
    m_book.lastReadAt = Timestamp::now();
    // m_book is passed by value: what the saver changes in its copy does not come back here.
    return ReaderChrome::storeBook(m_saveBook, &m_container, m_book, raiseHome, failurePrefix,
                                   doneLine);
}

void PagedBookReaderScreen::applyOrientation()
{
    m_isLandscape = m_frame->applyOrientation(showsChrome());
}

void PagedBookReaderScreen::closeDrawerOrLeave()
{
    if (!m_drawer->closeIfOpen())
        leave();
}

void PagedBookReaderScreen::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    applyOrientation();
}
