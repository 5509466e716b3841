#pragma once

#include <QDialog>
#include <QString>

#include <qcoro/qcorotask.h>

class QPushButton;

struct ConfirmDialogOptions
{
    QString title;
    QString message;
    // Empty: Qt's own "OK" / "Cancel" in the interface language.
    QString confirmLabel;
    QString cancelLabel;
    // Paints the confirm button in the error colour (deletions).
    bool destructive = false;
};

// The dialog behind the helpers below; exposed so tests can press its buttons.
class ConfirmDialog : public QDialog
{
    Q_OBJECT
public:
    ConfirmDialog(QWidget *parent, const ConfirmDialogOptions &options, bool showCancel);
    QPushButton *confirmButton() const { return m_confirm; }
    QPushButton *cancelButton() const { return m_cancel; }

private:
    QPushButton *m_confirm;
    QPushButton *m_cancel = nullptr;
};

// Asks a yes/no question; true only when the user confirms (Escape, the close
// button and Cancel give false).
QCoro::Task<bool> confirmDialog(QWidget *parent, ConfirmDialogOptions options);
// Shows a message with a single OK button (errors, notices).
QCoro::Task<void> messageDialog(QWidget *parent, const QString &title, const QString &message);
