#pragma once

#include "models/pemmo_model_profile.h"

#include <QFileInfo>
#include <QPointer>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppContainer;
class QLabel;
class QPushButton;
class QScrollArea;
class QVBoxLayout;
class SettingsCard;
class SettingsSectionHeader;
class SettingsSwitch;
class SettingsTile;

// What the Settings tab needs from outside itself; tests put in their own.
struct SettingsHooks
{
    // The backup file to restore: one file of any type, or none.
    std::function<QCoro::Task<std::optional<QString>>(QWidget *parent)> pickBackupFile;
    // Opens the assistant's model profiles. Unset until that page exists:
    // the tile then does nothing beyond logging the tap.
    std::function<void(QWidget *screen)> openModelSettings;
};

// The fourth tab: account and security, Pemmo and models, appearance (theme
// and language), data and security (backup, restore, watched folders) and
// about (version and feedback); seven taps on the version open the
// developer section (engine debug overlays, session logs, clearing all books
// or notes).
class SettingsScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr auto kDevModeKey = "is_dev_mode";
    static constexpr int kDevModeTaps = 7;

    explicit SettingsScreen(AppContainer &container, QWidget *parent = nullptr);
    ~SettingsScreen() override;

    SettingsHooks &hooks() { return m_hooks; }

    // The hint after the `count`-th tap on the version line while developer
    // mode is off: taps 4 to 6 count down, the others show none.
    static std::optional<QString> versionTapHint(int count, bool chinese);
    // "1.5 KB": the size of a log file in the log sheet.
    static QString logSizeText(qint64 bytes);
    // "Settings" in the account tile when signed in; else the signed-out texts.
    static QString accountLine(const QString &phone, const QString &email, bool hasPassword,
                               bool chinese);

    // State, for tests.
    QString versionText() const { return m_versionText; }
    bool isDevMode() const { return m_devMode; }
    int versionTapCount() const { return m_versionTaps; }
    bool debugLayout() const { return m_debugLayout; }
    bool debugSelection() const { return m_debugSelection; }

    SettingsTile *accountTile() const { return m_accountTile; }
    SettingsTile *modelsTile() const { return m_modelsTile; }
    SettingsTile *themeTile() const { return m_themeTile; }
    SettingsTile *languageTile() const { return m_languageTile; }
    SettingsTile *backupTile() const { return m_backupTile; }
    SettingsTile *restoreTile() const { return m_restoreTile; }
    SettingsTile *autoScanTile() const { return m_autoScanTile; }
    SettingsTile *versionTile() const { return m_versionTile; }
    SettingsTile *feedbackTile() const { return m_feedbackTile; }
    QWidget *developerSection() const { return m_developerSection; }
    SettingsSwitch *debugLayoutSwitch() const { return m_debugLayoutSwitch; }
    SettingsSwitch *debugSelectionSwitch() const { return m_debugSelectionSwitch; }
    SettingsTile *logFilesTile() const { return m_logFilesTile; }
    SettingsTile *disableDevModeTile() const { return m_disableDevTile; }
    SettingsTile *clearNotesTile() const { return m_clearNotesTile; }
    SettingsTile *clearBooksTile() const { return m_clearBooksTile; }
    QLabel *titleLabel() const { return m_title; }

    // The flows, also reachable for tests.
    QCoro::Task<void> handleExport();
    QCoro::Task<void> handleImport();
    QCoro::Task<void> showLogFileList();
    QCoro::Task<void> viewLogFile(QFileInfo file);
    QCoro::Task<void> showDeleteConfirmation(bool books);
    void handleVersionClick();
    void showLanguagePicker();

signals:
    // A flow has ended (for tests and screenshots).
    void flowFinished();

private:
    void buildSections(QVBoxLayout *layout);
    void buildDeveloperSection(QVBoxLayout *layout);
    void retranslate();
    void refreshAccount();
    void refreshModels();
    void refreshTheme();
    void loadEnginePreference();
    void pushScreen(QWidget *screen);
    QString pick(QStringView english, QStringView chinese) const;
    void showSnack(const QString &text, int durationMs = -1);

    QCoro::Task<void> doImport(QString path, std::optional<QString> pwd);
    QCoro::Task<void> promptForImportPassword(QString path, bool retry);
    QCoro::Task<void> showExportSuccessSheet(QString file);
    QCoro::Task<void> toggleDebugLayout(bool value);
    QCoro::Task<void> toggleDebugSelection(bool value);
    void disableDevMode();
    void setDevMode(bool on);

    AppContainer &m_container;
    SettingsHooks m_hooks;

    QString m_versionText = QStringLiteral("--");
    bool m_devMode = false;
    int m_versionTaps = 0;
    bool m_debugLayout = false;
    bool m_debugSelection = false;
    std::optional<PemmoModelProfile> m_defaultProfile;

    QLabel *m_title = nullptr;
    QList<QPair<SettingsSectionHeader *, std::pair<const char16_t *, const char16_t *>>> m_headers;
    SettingsTile *m_accountTile = nullptr;
    SettingsTile *m_modelsTile = nullptr;
    SettingsTile *m_themeTile = nullptr;
    SettingsTile *m_languageTile = nullptr;
    SettingsTile *m_backupTile = nullptr;
    SettingsTile *m_restoreTile = nullptr;
    SettingsTile *m_autoScanTile = nullptr;
    SettingsTile *m_versionTile = nullptr;
    SettingsTile *m_feedbackTile = nullptr;
    QWidget *m_developerSection = nullptr;
    SettingsSwitch *m_debugLayoutSwitch = nullptr;
    SettingsSwitch *m_debugSelectionSwitch = nullptr;
    SettingsTile *m_debugLayoutTile = nullptr;
    SettingsTile *m_debugSelectionTile = nullptr;
    SettingsTile *m_logFilesTile = nullptr;
    SettingsTile *m_disableDevTile = nullptr;
    SettingsTile *m_clearNotesTile = nullptr;
    SettingsTile *m_clearBooksTile = nullptr;
};
