// The developer section of the Settings tab: the version line's tap
// counter, the engine's debug overlays, the session log files and the
// commands that clear all books or all notes.
#include "screens/settings/settings_screen.h"

#include "app/app_container.h"
#include "screens/settings/log_viewer.h"
#include "screens/settings/settings_widgets.h"
#include "services/reader_engine_prefs.h"
#include "utils/app_error.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/dialog_result.h"

#include <QFrame>
#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace {
const QColor kDeepPurple(0x67, 0x3A, 0xB7);
constexpr int kHintMs = 500;

} // namespace

// A plain function of its arguments, so handleVersionClick passes in the tap count and the
// language. It gives no text at kDevModeTaps and above, because the caller shows the activation
// message at that point.
std::optional<QString> SettingsScreen::versionTapHint(int count, bool chinese)
{
    if (count < 4 || count >= kDevModeTaps)
        return std::nullopt;
    // Tap 4 gives 7 - 4 = 3 and tap 6 gives 1. The range check above keeps this from reaching
    // zero.
    const int left = kDevModeTaps - count;
    return chinese ? QStringLiteral("再点击%1次开启开发者模式").arg(left)
                   : QStringLiteral("Tap %1 more times to enable dev mode").arg(left);
}

// The unit stays KB at every size: 1536 bytes gives "1.5 KB", 0 gives "0.0 KB" and 5 MB gives
// "5120.0 KB". The cast to double keeps the fraction that an integer division would drop.
QString SettingsScreen::logSizeText(qint64 bytes)
{
    return QString::number(double(bytes) / 1024.0, 'f', 1) + QStringLiteral(" KB");
}

// Creates the tiles and switches without titles, which retranslate sets later. It has to run
// before retranslate and loadEnginePreference, since both use these pointers without a null check.
void SettingsScreen::buildDeveloperSection(QVBoxLayout *layout)
{
    m_developerSection = new QWidget(this);
    m_developerSection->setObjectName(QStringLiteral("developerSection"));
    auto *dev = new QVBoxLayout(m_developerSection);
    dev->setContentsMargins(0, 0, 0, 0);
    dev->setSpacing(0);

    auto *header = new SettingsSectionHeader(m_developerSection);
    header->setColor(kDeepPurple);
    // The list keeps raw pointers to the two texts, which is sound for string literals because
    // they live as long as the program. A header that is not added here gets no title from
    // retranslate.
    m_headers.append({header, {u"Developer Options (Active)", u"开发者选项 (已激活)"}});
    dev->addWidget(header);

    // Builds a row with a switch at its end. The tile is returned and the switch goes out through
    // the pointer argument, so the caller can store both in members.
    auto switchTile = [this, dev](const QString &icon, const char *name, SettingsSwitch **out) {
        auto *tile = new SettingsTile(icon, m_developerSection);
        tile->setObjectName(QString::fromLatin1(name));
        auto *toggle = new SettingsSwitch(tile);
        tile->setTrailingWidget(toggle);
        // The whole row flips the switch, as the switch itself does.
        connect(tile, &SettingsTile::clicked, toggle, [toggle] {
            // The signal is emitted by hand after the state has been flipped, so it carries the
            // new value. The handlers connected to it below are what store the preference.
            toggle->setChecked(!toggle->isChecked());
            emit toggle->toggled(toggle->isChecked());
        });
        dev->addWidget(tile);
        *out = toggle;
        return tile;
    };
    m_debugLayoutTile
        = switchTile(QStringLiteral("grid_on"), "debugLayoutTile", &m_debugLayoutSwitch);
    // This has to come after the switchTile call, which is what fills m_debugLayoutSwitch.
    connect(m_debugLayoutSwitch, &SettingsSwitch::toggled, this,
            [this](bool value) { toggleDebugLayout(value); });
    m_debugSelectionTile
        = switchTile(QStringLiteral("select_all"), "debugSelectionTile", &m_debugSelectionSwitch);
    connect(m_debugSelectionSwitch, &SettingsSwitch::toggled, this,
            [this](bool value) { toggleDebugSelection(value); });

    auto plainTile = [this, dev](const QString &icon, const char *name, bool destructive) {
        auto *tile = new SettingsTile(icon, m_developerSection);
        tile->setObjectName(QString::fromLatin1(name));
        tile->setDestructive(destructive);
        dev->addWidget(tile);
        return tile;
    };
    m_logFilesTile = plainTile(QStringLiteral("history"), "logFilesTile", false);
    connect(m_logFilesTile, &SettingsTile::clicked, this, [this] { showLogFileList(); });
    m_disableDevTile = plainTile(QStringLiteral("toggle_off"), "disableDevModeTile", true);
    connect(m_disableDevTile, &SettingsTile::clicked, this, &SettingsScreen::disableDevMode);

    auto *dataHeader = new SettingsSectionHeader(m_developerSection);
    m_headers.append({dataHeader, {u"Data Management", u"数据管理"}});
    dev->addWidget(dataHeader);
    auto *divider = new QFrame(m_developerSection);
    divider->setFixedHeight(1);
    divider->setStyleSheet(QStringLiteral("background: palette(mid);"));
    dev->addWidget(divider);
    m_clearNotesTile = plainTile(QStringLiteral("cleaning_services"), "clearNotesTile", true);
    // The argument picks what is cleared: false for the notes, true for the books.
    connect(m_clearNotesTile, &SettingsTile::clicked, this,
            [this] { showDeleteConfirmation(false); });
    m_clearBooksTile = plainTile(QStringLiteral("delete_forever"), "clearBooksTile", true);
    connect(m_clearBooksTile, &SettingsTile::clicked, this,
            [this] { showDeleteConfirmation(true); });

    // An explicitly hidden widget stays hidden when its parent is shown, so the section appears
    // only through setDevMode.
    m_developerSection->hide();
    layout->addWidget(m_developerSection);
}

// Copies the stored values into both the members and the switches, so the two start out equal. A
// developer mode key that was never written counts as off. The tap counter is left alone and no
// message is shown.
void SettingsScreen::loadEnginePreference()
{
    PreferenceStore &prefs = m_container.preferences();
    m_debugLayout = ReaderEnginePrefs::getDebugLayout(prefs);
    m_debugSelection = ReaderEnginePrefs::getDebugSelection(prefs);
    m_debugLayoutSwitch->setChecked(m_debugLayout);
    m_debugSelectionSwitch->setChecked(m_debugSelection);
    setDevMode(prefs.getBool(QString::fromLatin1(kDevModeKey)).value_or(false));
}

// Keeps the flag and the visibility of the section in step. It does not store anything:
// handleVersionClick and disableDevMode write the key themselves, while loadEnginePreference has
// just read it.
void SettingsScreen::setDevMode(bool on)
{
    m_devMode = on;
    m_developerSection->setVisible(on);
}

// Taps 1 to 3 pass silently, 4 to 6 show a hint and the 7th turns the mode on and stores it. While
// the mode is on, further taps return early and are not counted.
void SettingsScreen::handleVersionClick()
{
    if (m_devMode)
        return;
    ++m_versionTaps;
    if (m_versionTaps >= kDevModeTaps) {
        m_container.preferences().setBool(QString::fromLatin1(kDevModeKey), true);
        setDevMode(true);
        Logger::log(QStringLiteral("[Settings] developer mode activated"));
        showSnack(pick(u"⚡️ Developer mode activated", u"⚡️ 开发者模式已激活"));
        return;
    }
    // Hints pass the short kHintMs, while the activation message above uses the snackbar's default
    // duration.
    if (const std::optional<QString> hint
        = versionTapHint(m_versionTaps, m_container.l10n().isChinese()))
        showSnack(*hint, kHintMs);
}

void SettingsScreen::disableDevMode()
{
    m_container.preferences().setBool(QString::fromLatin1(kDevModeKey), false);
    setDevMode(false);
    // Without this reset the counter could still stand at 7, and the very next tap, 8 >= 7, would
    // turn the mode on again.
    m_versionTaps = 0;
    Logger::log(QStringLiteral("[Settings] developer mode disabled"));
    showSnack(pick(u"Developer mode disabled", u"开发者模式已关闭"));
}

// Nothing is awaited here, so the value is stored and the member and switch are updated before the
// call returns.
QCoro::Task<void> SettingsScreen::toggleDebugLayout(bool value)
{
    ReaderEnginePrefs::setDebugLayout(m_container.preferences(), value);
    m_debugLayout = value;
    m_debugLayoutSwitch->setChecked(value);
    co_return;
}

QCoro::Task<void> SettingsScreen::toggleDebugSelection(bool value)
{
    ReaderEnginePrefs::setDebugSelection(m_container.preferences(), value);
    m_debugSelection = value;
    m_debugSelectionSwitch->setChecked(value);
    co_return;
}

QCoro::Task<void> SettingsScreen::showLogFileList()
{
    // The screen may be destroyed while the sheet is open. The coroutine still resumes then, so
    // the guarded pointer has to be checked before any member is used.
    QPointer<SettingsScreen> self(this);
    const QList<QFileInfo> files = Logger::getLogFiles(m_container.documentsDir());
    auto *list = new LogFileListSheet(files, m_container.l10n());
    BottomSheetOptions options;
    options.heightFraction = 0.7;
    auto showing = BottomSheet::show(this, list, options);
    const QVariant chosen = co_await std::move(showing);
    if (!self)
        co_return;
    // A valid result holds the path of the chosen file as a string. An invalid one skips the
    // viewer, but the flow still ends with the signal below.
    if (chosen.isValid()) {
        auto viewing = viewLogFile(QFileInfo(chosen.toString()));
        co_await std::move(viewing);
    }
    // Checked a second time because the viewer was another wait during which the screen could go
    // away.
    if (self)
        emit flowFinished();
}

// Takes the file by value, so the coroutine owns its copy across the wait. An unreadable file is
// logged and opens no dialog. The end of the flow is signalled by showLogFileList, not here.
QCoro::Task<void> SettingsScreen::viewLogFile(QFileInfo file)
{
    QPointer<SettingsScreen> self(this);
    const std::optional<QString> text = LogViewerDialog::readUtf8(file.absoluteFilePath());
    if (!text || !self) {
        if (!text)
            Logger::log(QStringLiteral("[Settings] log file unreadable: ") + file.fileName());
        co_return;
    }
    auto *viewer = new LogViewerDialog(window(), file.fileName(), *text, m_container.l10n());
    auto viewing = awaitDialogResult(viewer);
    co_await std::move(viewing);
}

QCoro::Task<void> SettingsScreen::showDeleteConfirmation(bool books)
{
    QPointer<SettingsScreen> self(this);
    // Taken before the first wait, so that a confirmed clear can finish and notify without reading
    // a member of a destroyed screen. The container has to outlive the screen for this.
    AppContainer &container = m_container;
    ConfirmDialogOptions options;
    options.title = pick(u"Dangerous Operation", u"危险操作");
    options.message = books
        ? pick(
            u"Are you sure to clear all books? This cannot be undone. Local files in the app "
            u"sandbox will not be deleted.",
            u"确定要清除全部书籍吗？此操作不可撤销，但不会自动删除已经导入到应用沙盒中的本地文件。")
        : pick(u"Are you sure to clear all notes? This cannot be undone.",
               u"确定要清除全部笔记吗？此操作不可撤销。");
    options.confirmLabel = pick(u"Confirm Clear", u"确定清除");
    options.cancelLabel = pick(u"Cancel", u"取消");
    options.destructive = true;
    auto asking = confirmDialog(this, options);
    const bool confirmed = co_await std::move(asking);
    if (!confirmed) {
        if (self)
            emit flowFinished();
        co_return;
    }
    try {
        if (books) {
            auto clearing = container.repository().clearAllBooks();
            co_await std::move(clearing);
            // Listeners are told only after the clear has completed. If it throws, this call is
            // skipped.
            container.notifyBooksChanged();
        } else {
            auto clearing = container.repository().clearAllNotes();
            co_await std::move(clearing);
            container.notifyNotesChanged();
        }
    } catch (const std::exception &error) {
        // Logging does not need the screen, so a failure is recorded even when the screen is gone.
        // Only the signal depends on it.
        Logger::log(QStringLiteral("[Settings][Error] clear failed: ") + errorText(error));
        if (self)
            emit flowFinished();
        co_return;
    }
    // The message below uses the screen for both its text and its place, so it is dropped when the
    // screen no longer exists. The data has been cleared and announced by then.
    if (!self)
        co_return;
    showSnack(books ? pick(u"All books cleared", u"已成功清除全部书籍")
                    : pick(u"All notes cleared", u"已成功清除全部笔记"));
    emit flowFinished();
}
