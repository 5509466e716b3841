// Backup export and restore from the Settings tab. The archive work runs on
// the repository's worker thread, so the window keeps painting behind the
// progress dialogs, which the user cannot dismiss.
#include "screens/settings/settings_screen.h"

#include "app/app_container.h"
#include "platform/share_service.h"
#include "screens/settings/backup_dialogs.h"
#include "services/restore_queue.h"
#include "utils/app_error.h"
#include "utils/error_text.h"
#include "utils/logger.h"
#include "utils/special_file.h"
#include "widgets/bottom_sheet.h"
#include "widgets/dialog_result.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QLineEdit>
#include <QPointer>

namespace {

const QString kShareText = QStringLiteral("Brindova全量数据备份 (.vbk)");

// A progress dialog with a title over a grey line.
BlockingProgressDialog *openProgress(QWidget *parent, const QString &title, const QString &text)
{
    // Both strings are escaped before they enter the markup, so a < or & in them shows as text.
    // The two-argument arg() fills both places in one pass, so a %2 inside the title would not be
    // replaced.
    BlockingProgressDialog *dialog
        = BlockingProgressDialog::open(parent,
                                       QStringLiteral("<b style='font-size:16px'>%1</b><br><br>%2")
                                           .arg(title.toHtmlEscaped(), text.toHtmlEscaped()));
    dialog->setWindowTitle(title);
    return dialog;
}

} // namespace

// Asks for an optional password, exports behind a progress dialog, then offers the file for
// sharing. Cancelling, failing and succeeding all emit flowFinished, provided the screen still
// exists.
QCoro::Task<void> SettingsScreen::handleExport()
{
    // The screen can be destroyed while the coroutine is suspended, so self is checked after a
    // wait before any member is used. The container is held as a local reference to be reachable
    // without going through the screen.
    QPointer<SettingsScreen> self(this);
    AppContainer &container = m_container;
    auto *ask = new BackupEncryptionDialog(this, container.l10n());
    // The password is taken while the dialog still exists.
    auto typed = std::make_shared<QString>();
    connect(ask, &QDialog::accepted, ask, [typed, ask] { *typed = ask->password(); });
    auto asking = awaitDialogResult(ask);
    const int answer = co_await std::move(asking);
    if (answer != QDialog::Accepted || !self) {
        if (self)
            emit flowFinished();
        co_return;
    }
    // An empty field means a backup without a password: exportData then gets nullopt, not an empty
    // string.
    const std::optional<QString> password
        = typed->isEmpty() ? std::nullopt : std::optional<QString>(*typed);

    QPointer<BlockingProgressDialog> progress = openProgress(
        this, pick(u"Exporting backup", u"正在导出备份"),
        pick(u"Please wait, do not close the app...", u"书籍较多时请耐心等待，请勿关闭应用..."));
    // Stays empty when the export throws, which is how the code after the try block knows to skip
    // the success sheet.
    std::optional<QString> file;
    try {
        auto exporting = container.repository().exportData(password);
        file = co_await std::move(exporting);
        Logger::log(QStringLiteral("[Settings] backup exported: ") + *file);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Settings][Error] backup export failed: ") + errorText(error));
        if (self)
            showSnack(pick(u"Exporting backup", u"正在导出备份") + QStringLiteral(": ")
                      + errorText(error));
    }
    // Reached after success and failure alike, because the catch block does not return; otherwise
    // the dialog would stay up with no way for the user to close it. The guarded pointer covers a
    // dialog deleted along with its parent screen.
    if (progress)
        progress->finish();
    if (self && file)
        co_await showExportSuccessSheet(*file);
    if (self)
        emit flowFinished();
}

// Takes the path by value so the coroutine frame owns it across its waits.
QCoro::Task<void> SettingsScreen::showExportSuccessSheet(QString file)
{
    QPointer<SettingsScreen> self(this);
    AppContainer &container = m_container;
    auto *sheet = new ExportSuccessSheet(file, container.l10n());
    auto showing = BottomSheet::show(this, sheet);
    const QVariant share = co_await std::move(showing);
    // Only a true result goes on to sharing; an invalid QVariant converts to false and ends the
    // flow here.
    if (!self || !share.toBool())
        co_return;
    ShareService *service = container.shareService();
    if (!service)
        co_return;
    try {
        auto sharing = service->shareFiles(this, kShareText, {file});
        co_await std::move(sharing);
    } catch (const std::exception &error) {
        // A failed share is only logged. The exception stops here, so handleExport still reaches
        // its flowFinished.
        Logger::log(QStringLiteral("[Settings][Error] backup share failed: ") + errorText(error));
    }
}

// Picks a file, turns down special files, waits for its turn and hands over to doImport, which
// also runs any password prompts. flowFinished is therefore emitted once the whole restore has
// ended, not after the first attempt.
QCoro::Task<void> SettingsScreen::handleImport()
{
    QPointer<SettingsScreen> self(this);
    AppContainer &container = m_container;
    auto picking = m_hooks.pickBackupFile(this);
    const std::optional<QString> path = co_await std::move(picking);
    if (!path || !self) {
        if (self)
            emit flowFinished();
        co_return;
    }
    // Refused at once, before it waits its turn: a named pipe would hold
    // the restore until something writes to it.
    if (const std::optional<SpecialFile::Refusal> refusal = SpecialFile::refusalFor(*path)) {
        Logger::log(QStringLiteral("[Settings][Error] restore refused: ") + refusal->english);
        // Nothing has been awaited since self was checked, so the members can be used here without
        // another check.
        showSnack(pick(refusal->english, refusal->chinese));
        emit flowFinished();
        co_return;
    }
    // Restores wait for each other, whoever started them.
    RestoreQueue::Turn turn = RestoreQueue::of(container).join();
    if (turn.mustWait())
        Logger::log(QStringLiteral("[Settings] waiting for the previous restore: ") + *path);
    co_await turn.wait();
    // A screen closed while waiting in the queue means the restore is not started at all.
    if (!self)
        co_return;
    // The first attempt goes without a password; the failure text tells doImport whether one is
    // needed.
    co_await doImport(*path, std::nullopt);
    if (self)
        emit flowFinished();
}

QCoro::Task<void> SettingsScreen::doImport(QString path, std::optional<QString> pwd)
{
    QPointer<SettingsScreen> self(this);
    AppContainer &container = m_container;
    QPointer<BlockingProgressDialog> progress
        = openProgress(this, pick(u"Restoring data", u"正在恢复数据"),
                       pick(u"Decrypting and restoring, do not close the app...",
                            u"正在解密并还原数据，请勿关闭应用..."));
    // The failure is carried out of the catch block as text because C++ does not allow co_await
    // inside a handler, and the password prompt below has to be awaited.
    std::optional<QString> failure;
    try {
        auto importing = container.repository().importData(path, pwd);
        co_await std::move(importing);
    } catch (const std::exception &error) {
        failure = errorText(error);
    }
    // Closed before the outcome is handled, so the blocking dialog is not still open when the
    // password dialog appears.
    if (progress)
        progress->finish();
    if (!failure) {
        Logger::log(QStringLiteral("[Settings] backup restored: ") + path);
        // The data changed whether or not this screen is still there.
        container.notifyLibraryDataImported();
        if (self)
            showSnack(pick(u"Data restored, page refreshed", u"数据恢复成功，页面已刷新"));
        co_return;
    }
    Logger::log(QStringLiteral("[Settings][Error] restore failed: ") + *failure);
    if (!self)
        co_return;
    // The choice rests on markers inside the error text, so errorText must keep them intact or the
    // prompt no longer opens. BACKUP_LOCKED opens it with retry false, INVALID_PASSWORD with retry
    // true; other failures are just shown.
    if (failure->contains(QLatin1String("BACKUP_LOCKED"))
        || failure->contains(QLatin1String("INVALID_PASSWORD"))) {
        co_await promptForImportPassword(path,
                                         failure->contains(QLatin1String("INVALID_PASSWORD")));
        co_return;
    }
    showSnack(*failure);
}

// Repeats the import with a typed password until it succeeds, the user cancels, the screen goes
// away or a different error occurs. It emits no signal itself; handleImport does that after
// doImport returns.
QCoro::Task<void> SettingsScreen::promptForImportPassword(QString path, bool retry)
{
    QPointer<SettingsScreen> self(this);
    AppContainer &container = m_container;
    // Asks again for as long as the password is wrong; Cancel ends it quietly.
    while (self) {
        auto *dialog = new BackupPasswordDialog(this, container.l10n(), retry);
        // Created anew on each round, so text from a rejected attempt is not carried over.
        auto typed = std::make_shared<QString>();
        connect(dialog, &QDialog::accepted, dialog,
                [typed, dialog] { *typed = dialog->passwordField()->text(); });
        auto asking = awaitDialogResult(dialog);
        const int answer = co_await std::move(asking);
        if (answer != QDialog::Accepted || !self)
            co_return;

        QPointer<BlockingProgressDialog> waiting = BlockingProgressDialog::open(this, QString());
        std::optional<QString> failure;
        try {
            // The text goes on exactly as typed: an empty field is passed as an empty string here,
            // not turned into nullopt as in handleExport.
            auto importing = container.repository().importData(path, *typed);
            co_await std::move(importing);
        } catch (const std::exception &error) {
            failure = errorText(error);
        }
        if (waiting)
            waiting->finish();
        if (!failure) {
            Logger::log(QStringLiteral("[Settings] encrypted backup restored: ") + path);
            // Comes before the self check, as in doImport, because listeners have to learn of the
            // new data even if the screen has closed.
            container.notifyLibraryDataImported();
            if (self)
                showSnack(pick(u"Data restored, page refreshed", u"数据恢复成功，页面已刷新"));
            co_return;
        }
        Logger::log(QStringLiteral("[Settings][Error] restore failed: ") + *failure);
        if (!self)
            co_return;
        // Only a wrong password leads to another round. Any other failure, BACKUP_LOCKED included,
        // is shown and ends the loop, since typing again is not what it asks for.
        if (!failure->contains(QLatin1String("INVALID_PASSWORD"))) {
            showSnack(*failure);
            co_return;
        }
        // After a locked backup the first dialog is built with retry false; one wrong password
        // later the next is built with true.
        retry = true;
    }
}
