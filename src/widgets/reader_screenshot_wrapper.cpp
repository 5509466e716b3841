/*
 * Runs one screen crop at a time and holds input back from the captured widget meanwhile.
 * captureAndCrop() raises the cropping flag, awaits GlobalCropper and lowers the flag again. Each
 * change is signalled to the wrapper, which adds or removes itself as an event filter on the whole
 * application. The filter asks the controller for the target at every input event, so a target set
 * during a run counts at once.
 */
#include "widgets/reader_screenshot_wrapper.h"

#include "widgets/global_cropper.h"

#include <QApplication>
#include <QEvent>

ReaderScreenshotController::ReaderScreenshotController(AppContainer &container, QWidget *screen)
    : QObject(screen)
    , m_container(container)
    , m_screen(screen)
{
    setObjectName(QStringLiteral("readerScreenshotController"));
    // No pointer is kept: as a child, the wrapper is deleted with the controller.
    new ReaderScreenshotWrapper(*this, this);
}

void ReaderScreenshotController::setIsCropping(bool cropping)
{
    if (m_isCropping == cropping)
        return;
    m_isCropping = cropping;
    emit isCroppingChanged(cropping);
}

QCoro::Task<void> ReaderScreenshotController::captureAndCrop(Book book)
{
    if (m_isCropping)
        co_return;
    // The screen owns this controller and may be destroyed during the await; members may be
    // touched afterwards only if the guard still holds.
    QPointer<ReaderScreenshotController> self(this);
    setIsCropping(true);
    co_await GlobalCropper::cropAndSave(m_screen, m_target, std::move(book), m_container);
    if (self)
        setIsCropping(false);
}

ReaderScreenshotWrapper::ReaderScreenshotWrapper(ReaderScreenshotController &controller,
                                                 QObject *parent)
    : QObject(parent)
    , m_controller(controller)
{
    connect(&controller, &ReaderScreenshotController::isCroppingChanged, this,
            [this](bool cropping) {
                if (cropping)
                    qApp->installEventFilter(this);
                else
                    qApp->removeEventFilter(this);
            });
}

bool ReaderScreenshotWrapper::eventFilter(QObject *watched, QEvent *event)
{
    switch (event->type()) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::MouseMove:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd: {
        QWidget *target = m_controller.captureTarget();
        auto *widget = qobject_cast<QWidget *>(watched);
        // Objects that are not widgets, such as a QWindow, fail the cast and pass. isAncestorOf()
        // does not count the target itself, hence the separate comparison.
        if (target && widget && (widget == target || target->isAncestorOf(widget)))
            return true;
        break;
    }
    default:
        break;
    }
    return QObject::eventFilter(watched, event);
}
