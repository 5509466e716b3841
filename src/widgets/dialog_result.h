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

// Like awaitDialogResult, but a click anywhere on the parent's window outside
// the dialog rejects it, as a click outside a dialog does. The window stays
// out of reach meanwhile: a dimmed barrier over it takes that click.
QCoro::Task<int> awaitDismissibleDialogResult(QDialog *dialog);

// Opens `dialog` as above and returns the files chosen, or none when it is
// cancelled or goes away unanswered.
QCoro::Task<QStringList> awaitSelectedFiles(QFileDialog *dialog);
