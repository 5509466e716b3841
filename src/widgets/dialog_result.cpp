/*
 * Turns a dialog's signals into one awaited result code. The public functions share awaitAnswer,
 * which connects a Completion to the dialog before showing it, suspends, then removes the barrier
 * and schedules the dialog's deletion. Dialog and barrier can each vanish during the wait, so both
 * are reached through a QPointer afterwards.
 */
#include "widgets/dialog_result.h"

#include "theme/ui/active_theme.h"
#include "utils/completion.h"

#include <QDialog>
#include <QFileDialog>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>

#include <memory>

namespace {

// Covers a window while a dialog over it is open; a press on it rejects the
// dialog. The dialog is not modal, or the window's clicks would never get here.
class DialogBarrier : public QWidget
{
public:
    DialogBarrier(QWidget *window, QDialog *dialog)
        : QWidget(window)
        , m_dialog(dialog)
    {
        setObjectName(QStringLiteral("dialogBarrier"));
        setGeometry(window->rect());
        // Lets the barrier follow the window's size; the base call in eventFilter() returns false,
        // so the window still gets its events.
        window->installEventFilter(this);
        raise();
        show();
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (watched == parentWidget() && event->type() == QEvent::Resize)
            setGeometry(parentWidget()->rect());
        return QWidget::eventFilter(watched, event);
    }

    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.fillRect(rect(), ActiveTheme::withAlpha(ActiveTheme::scheme().scrim, 0.32));
    }

    void mousePressEvent(QMouseEvent *event) override
    {
        // An ignored press would travel on to the parent window.
        event->accept();
        if (m_dialog)
            m_dialog->reject();
    }

private:
    QPointer<QDialog> m_dialog;
};

QCoro::Task<int> awaitAnswer(QDialog *dialog, bool outsideClickRejects)
{
    auto completion = std::make_shared<Completion>();
    QObject::connect(dialog, &QDialog::finished, completion.get(),
                     [c = completion.get()](int result) { c->complete(result); });
    QObject::connect(dialog, &QObject::destroyed, completion.get(),
                     [c = completion.get()] { c->complete(int(QDialog::Rejected)); });
    QPointer<QDialog> guard(dialog);
    QPointer<QWidget> barrier;
    // A dialog without a parent has no window to cover, so it takes the open() path even when
    // outside clicks should reject.
    QWidget *window = dialog->parentWidget() ? dialog->parentWidget()->window() : nullptr;
    if (outsideClickRejects && window) {
        barrier = new DialogBarrier(window, dialog);
        dialog->setModal(false);
        dialog->show();
    } else {
        dialog->open();
    }
    const int result = (co_await completion->wait()).toInt();
    // Null when the window took its child barrier with it; deleting null does nothing.
    delete barrier.data();
    if (guard)
        guard->deleteLater();
    co_return result;
}

} // namespace

QCoro::Task<int> awaitDialogResult(QDialog *dialog)
{
    return awaitAnswer(dialog, false);
}

QCoro::Task<int> awaitDismissibleDialogResult(QDialog *dialog)
{
    return awaitAnswer(dialog, true);
}

QCoro::Task<QStringList> awaitSelectedFiles(QFileDialog *dialog)
{
    QPointer<QFileDialog> guard(dialog);
    const int result = co_await awaitDialogResult(dialog);
    // awaitAnswer() only posts the deletion, so an accepted dialog can still be read here; a null
    // guard means it was destroyed.
    if (!guard || result != QDialog::Accepted)
        co_return QStringList();
    co_return guard->selectedFiles();
}
