#pragma once

#include <qcoro/qcorotask.h>

class QDialog;

// Opens `dialog` window-modal, waits for its answer and deletes it
// afterwards. A dialog destroyed unanswered (its parent closing) counts as
// rejected.
//
// Awaiting QDialog::finished directly on a dialog with WA_DeleteOnClose
// never returns: the deferred delete is posted before QCoro's queued resume,
// and deleting the dialog drops that resume.
QCoro::Task<int> awaitDialogResult(QDialog *dialog);
