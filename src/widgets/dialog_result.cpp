#include "widgets/dialog_result.h"

#include "utils/completion.h"

#include <QDialog>
#include <QFileDialog>
#include <QPointer>

#include <memory>

QCoro::Task<int> awaitDialogResult(QDialog *dialog)
{
    auto completion = std::make_shared<Completion>();
    QObject::connect(dialog, &QDialog::finished, completion.get(),
                     [c = completion.get()](int result) { c->complete(result); });
    QObject::connect(dialog, &QObject::destroyed, completion.get(),
                     [c = completion.get()] { c->complete(int(QDialog::Rejected)); });
    QPointer<QDialog> guard(dialog);
    dialog->open();
    const int result = (co_await completion->wait()).toInt();
    if (guard)
        guard->deleteLater();
    co_return result;
}

QCoro::Task<QStringList> awaitSelectedFiles(QFileDialog *dialog)
{
    QPointer<QFileDialog> guard(dialog);
    const int result = co_await awaitDialogResult(dialog);
    if (!guard || result != QDialog::Accepted)
        co_return QStringList();
    co_return guard->selectedFiles();
}
