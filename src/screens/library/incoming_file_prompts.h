#pragma once

#include "services/incoming_file_handler.h"

#include <QDialog>
#include <QPointer>

class AppContainer;
class QLineEdit;
class QPushButton;
class QLabel;

// The password question of an encrypted backup. Exposed for tests.
class RestorePasswordDialog : public QDialog
{
    Q_OBJECT
public:
    RestorePasswordDialog(QWidget *parent, const AppContainer &container, bool wrongPassword);

    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }
    QLineEdit *passwordField() const { return m_field; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *confirmButton() const { return m_confirm; }

private:
    QLabel *m_title;
    QLabel *m_message;
    QLineEdit *m_field;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
};

// A spinner in a small modal box that the user cannot close.
class RestoreBusyDialog : public QDialog
{
    Q_OBJECT
public:
    explicit RestoreBusyDialog(QWidget *parent);
    void finish();
    void reject() override;

protected:
    void closeEvent(QCloseEvent *event) override;

private:
    bool m_finished = false;
};

// The dialogs and snackbars of files opened with the program, over the main
// window (or any widget of it).
class IncomingFilePrompts : public IncomingFileUi
{
public:
    IncomingFilePrompts(QWidget *host, const AppContainer &container);
    ~IncomingFilePrompts() override;

    bool isMounted() const override;
    QCoro::Task<bool> confirmRestore(QString path) override;
    QCoro::Task<std::optional<QString>> askRestorePassword(QString path,
                                                           bool wrongPassword) override;
    QCoro::Task<std::optional<bool>> askImageImportMode() override;
    void showBusy() override;
    void hideBusy() override;
    void showMessage(const QString &text) override;

private:
    QPointer<QWidget> m_host;
    const AppContainer &m_container;
    QPointer<RestoreBusyDialog> m_busy;
};
