#pragma once

#include "widgets/text_prompt_dialog.h"

#include <QWidget>

class AppLocalizations;
class QLabel;
class QLineEdit;
class QPushButton;

// "Backup Encryption": an optional password for the backup, typed twice so a
// typo cannot lock the backup for good. Accepted with the password (empty
// for none); rejected by Cancel, Escape or the window's close button.
class BackupEncryptionDialog : public TextPromptDialog
{
    Q_OBJECT
public:
    BackupEncryptionDialog(QWidget *parent, const AppLocalizations &l10n);

    // The password to use, taken as typed (not trimmed); empty for none.
    QString password() const;

    QLineEdit *passwordField() const { return field(); }
    QLineEdit *repeatField() const { return m_repeat; }
    QLabel *errorLabel() const { return m_error; }
    QPushButton *noEncryptionButton() const { return m_noEncryption; }

private:
    void tryConfirm();

    const AppLocalizations &m_l10n;
    QLineEdit *m_repeat;
    QLabel *m_error;
    QPushButton *m_noEncryption;
};

// The password question of an encrypted backup restored from the settings;
// its retry form says the last password was wrong.
class BackupPasswordDialog : public TextPromptDialog
{
    Q_OBJECT
public:
    BackupPasswordDialog(QWidget *parent, const AppLocalizations &l10n, bool retry);

    QLineEdit *passwordField() const { return field(); }
};

// The closing sheet of an export: the file's name, and the choice between
// staying in the app and sharing the file. Closes with true for "Share".
class ExportSuccessSheet : public QWidget
{
    Q_OBJECT
public:
    ExportSuccessSheet(const QString &filePath, const AppLocalizations &l10n,
                       QWidget *parent = nullptr);

    QLabel *fileLabel() const { return m_file; }
    QPushButton *stayButton() const { return m_stay; }
    QPushButton *shareButton() const { return m_share; }

private:
    QLabel *m_file;
    QPushButton *m_stay;
    QPushButton *m_share;
};
