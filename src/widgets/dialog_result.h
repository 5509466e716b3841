#pragma once

#include <qcoro/qcorotask.h>

#include <QStringList>

class QDialog;
class QFileDialog;

// Opens `dialog` window-modal, waits for its answer and deletes it
// afterwards. A dialog destroyed unanswered (its parent closing) counts as
// rejected.
//
// Awaiting QDialog::finished directly on a dialog with WA_DeleteOnClose
// never returns: the deferred delete is posted before QCoro's queued resume,
// and deleting the dialog drops that resume.
QCoro::Task<int> awaitDialogResult(QDialog *dialog);

// Opens `dialog` as above and returns the files chosen, or none when it is
// cancelled or goes away unanswered.
QCoro::Task<QStringList> awaitSelectedFiles(QFileDialog *dialog);
