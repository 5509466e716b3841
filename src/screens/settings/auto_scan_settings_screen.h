#pragma once

#include "models/scan_records.h"
#include "services/auto_import_scan_service.h"
#include "widgets/pushed_page.h"

#include <QList>
#include <QMetaObject>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppContainer;
class QFrame;
class QLabel;
class QPushButton;
class QTimer;
class QVBoxLayout;
class ScanProgressBar;

// The watched-folder page: lists the watched folders, adds one through the
// directory picker, removes one after asking, and starts a scan with "Scan
// Now", showing its progress and then its result. Opened while a scan that
// started earlier still runs, it follows that scan.
class AutoScanSettingsScreen : public PushedPage
{
    Q_OBJECT
public:
    // The directory picker: the chosen folder's path, or none.
    using DirectoryPicker = std::function<QCoro::Task<std::optional<QString>>(QWidget *parent)>;

    explicit AutoScanSettingsScreen(AppContainer &container, QWidget *parent = nullptr);
    ~AutoScanSettingsScreen() override;

    // Tests put in their own picker.
    void setDirectoryPicker(DirectoryPicker picker) { m_pickDirectory = std::move(picker); }

    // "3月5日 09:07" in both languages.
    static QString formatDateTime(const Timestamp &time);
    // The card's percent: the progress in 0..1 times 100, rounded half away from zero.
    static int percentOf(double progress);

    QCoro::Task<void> loadFolders();
    QCoro::Task<void> scanNow();
    QCoro::Task<void> addFolder();
    QCoro::Task<void> deleteFolder(ScanWatchFolder folder);

    // State, for tests and the assistant's checks.
    bool isLoading() const { return m_loading; }
    bool isScanning() const { return m_scanning; }
    const QList<ScanWatchFolder> &folders() const { return m_folders; }
    const std::optional<ScanResult> &lastResult() const { return m_lastResult; }
    const std::optional<ScanProgress> &progress() const { return m_progress; }

    QPushButton *scanButton() const { return m_scanButton; }
    QPushButton *addFolderButton() const { return m_addButton; }
    QFrame *progressCard() const { return m_progressCard; }
    QFrame *resultCard() const { return m_resultCard; }
    QWidget *folderList() const { return m_folderList; }

signals:
    // The folder list has been read (or its reading failed).
    void foldersLoaded();
    // A scan that this page followed has ended.
    void scanEnded();

protected:
    void changeEvent(QEvent *event) override;

private:
    QString pick(QStringView english, QStringView chinese) const;
    void restoreScanState();
    void follow();
    void unfollow();
    void onProgress(const ScanProgress &progress);
    void onFinished();
    void endScan(std::optional<ScanResult> result);
    void refresh();
    void rebuildFolderList();
    void rebuildResultCard();
    void refreshProgressCard();
    void refreshScanButton();
    void showSnackbar(const QString &text);

    AppContainer &m_container;
    DirectoryPicker m_pickDirectory;

    QList<ScanWatchFolder> m_folders;
    bool m_scanning = false;
    std::optional<ScanResult> m_lastResult;
    std::optional<ScanProgress> m_progress;
    bool m_loading = true;
    QMetaObject::Connection m_progressConnection;
    QMetaObject::Connection m_finishedConnection;

    QWidget *m_loadingView;
    QWidget *m_body;
    QLabel *m_description;
    QWidget *m_folderList;
    QVBoxLayout *m_folderLayout;
    QPushButton *m_addButton;
    QFrame *m_divider;
    QPushButton *m_scanButton;
    QTimer *m_spinTimer;
    int m_spinAngle = 0;
    QFrame *m_progressCard;
    QLabel *m_progressTitle;
    ScanProgressBar *m_progressBar;
    QLabel *m_progressLine;
    QLabel *m_progressFolder;
    QLabel *m_progressFile;
    QFrame *m_resultCard;
    QVBoxLayout *m_resultLayout;
};
