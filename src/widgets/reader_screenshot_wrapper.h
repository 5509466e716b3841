#pragma once

#include "models/book.h"

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

class AppContainer;

// One per PDF or image reader: which widget a screen crop captures and
// whether a crop runs. One run at a time; while it runs the captured
// content takes no input (the rest of the screen stays usable).
class ReaderScreenshotController : public QObject
{
    Q_OBJECT
public:
    ReaderScreenshotController(AppContainer &container, QWidget *screen);

    bool isCropping() const { return m_isCropping; }
    // The content to capture; it may come later (a viewer built on load).
    void setCaptureTarget(QWidget *target) { m_target = target; }
    QWidget *captureTarget() const { return m_target; }

    // Starts a run unless one is under way; completes when it has ended
    // (the preview sheet may still be open then).
    QCoro::Task<void> captureAndCrop(Book book);

signals:
    void isCroppingChanged(bool cropping);

private:
    void setIsCropping(bool cropping);

    AppContainer &m_container;
    QPointer<QWidget> m_screen;
    QPointer<QWidget> m_target;
    bool m_isCropping = false;
};

// Keeps pointer and key input away from the captured content while its
// controller crops.
class ReaderScreenshotWrapper : public QObject
{
    Q_OBJECT
public:
    ReaderScreenshotWrapper(ReaderScreenshotController &controller, QObject *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    ReaderScreenshotController &m_controller;
};
