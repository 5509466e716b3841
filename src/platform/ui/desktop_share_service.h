#pragma once

#include "platform/share_service.h"

#include <QDialog>

class LocaleNotifier;
class QLabel;
class QPushButton;

// The desktop's share sheet: a small dialog naming the file, with "Save a
// Copy...", "Copy Picture" (pictures only), "Open Folder" and "Done".
class DesktopShareService final : public ShareService
{
public:
    explicit DesktopShareService(const LocaleNotifier &locale);

    QCoro::Task<void> shareFiles(QWidget *parent, QString text, QStringList files) override;

    // Copies `source` to `target`, replacing a file that is already there;
    // false with the reason in `error` when it cannot.
    static bool saveCopy(const QString &source, const QString &target, QString *error);
    // Puts the picture at `path` on the clipboard; false when it does not load.
    static bool copyPictureToClipboard(const QString &path);

private:
    const LocaleNotifier &m_locale;
};

// The dialog behind DesktopShareService; exposed so tests can press its buttons.
class ShareDialog : public QDialog
{
    Q_OBJECT
public:
    ShareDialog(QWidget *parent, const LocaleNotifier &locale, const QString &text,
                const QStringList &files);

    QPushButton *saveButton() const { return m_save; }
    QPushButton *copyButton() const { return m_copy; }
    QPushButton *folderButton() const { return m_folder; }
    QPushButton *doneButton() const { return m_done; }
    QString statusText() const;

private:
    void saveCopy();

    const LocaleNotifier &m_locale;
    QStringList m_files;
    QLabel *m_status;
    QPushButton *m_save;
    QPushButton *m_copy;
    QPushButton *m_folder;
    QPushButton *m_done;
};
