/*
 * Puts the questions and notices of the incoming-file handling on screen over the Library tab.
 * Each method asks the finder for the shelf anew rather than keeping a pointer, since the tab can
 * be replaced between two calls. Without a shelf the questions come back as refused or unanswered,
 * and the notices, the reload and the opening do nothing. showBusy() and hideBusy() share one
 * indicator, and openBook() keeps the ids of the books being opened so that a second request for
 * one of them ends early.
 */
#include "screens/library/incoming_file_prompts.h"

#include "app/app_container.h"
#include "screens/library/library_screen.h"
#include "screens/main_tab_screen.h"
#include "screens/readers/reader_router_host.h"
#include "widgets/confirm_dialog.h"
#include "utils/logger.h"
#include "widgets/dialog_result.h"
#include "widgets/navigator.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QLineEdit>

#include <memory>

namespace {

// The first question and the repeated one after a wrong password differ in title and message; the
// remaining options are common to both.
TextPromptDialog::Options restorePasswordOptions(const AppLocalizations &l10n, bool wrongPassword)
{
    TextPromptDialog::Options options;
    options.title = wrongPassword ? l10n.pick(u"Wrong Password", u"密码错误")
                                  : l10n.pick(u"Password Required", u"需要密码");
    options.message = wrongPassword
        ? l10n.pick(u"The password is incorrect. Please re-enter:",
                    u"输入的密码不正确，请重新输入：")
        : l10n.pick(u"This backup is encrypted. Enter the password to decrypt:",
                    u"此备份文件已加密，请输入密码以解密：");
    options.fieldName = QStringLiteral("RestorePasswordField");
    options.hint = l10n.pick(u"Enter Password", u"输入密码");
    options.cancelLabel = l10n.pick(u"Cancel", u"取消");
    options.confirmLabel = l10n.pick(u"Confirm", u"确认");
    options.password = true;
    options.wrapTitle = false;
    options.confirmVariant = QStringLiteral("text");
    return options;
}

} // namespace

RestorePasswordDialog::RestorePasswordDialog(QWidget *parent, const AppContainer &container,
                                             bool wrongPassword)
    : TextPromptDialog(parent, restorePasswordOptions(container.l10n(), wrongPassword))
{
}

IncomingFilePrompts::IncomingFilePrompts(AppContainer &container, ShelfFinder findShelf)
    : m_container(container)
    , m_findShelf(std::move(findShelf))
{
}

IncomingFilePrompts::~IncomingFilePrompts()
{
    // Closes an indicator that is still up, which would otherwise go on blocking the shelf with
    // nobody left to finish it.
    hideBusy();
}

IncomingFilePrompts::ShelfFinder IncomingFilePrompts::libraryTabOf(QWidget *window)
{
    // The finder can outlive the window, so it holds a QPointer and returns null once the window
    // is deleted.
    QPointer<QWidget> host(window);
    return [host]() -> LibraryScreen * {
        // The main tab screen stays in the route stack under any reader;
        // its tabs are made anew when the window turns, so ask it each time.
        auto *tabs = host ? host->findChild<MainTabScreen *>() : nullptr;
        return tabs ? qobject_cast<LibraryScreen *>(tabs->tabScreen(AppTabIndexNotifier::kLibrary))
                    : nullptr;
    };
}

bool IncomingFilePrompts::isMounted() const
{
    return m_findShelf() != nullptr;
}

QCoro::Task<bool> IncomingFilePrompts::confirmRestore(QString path)
{
    Q_UNUSED(path);
    LibraryScreen *shelf = m_findShelf();
    if (!shelf)
        co_return false;
    const AppLocalizations &l10n = m_container.l10n();
    ConfirmDialogOptions options;
    options.title = l10n.pick(u"Import Backup", u"导入备份");
    options.message = l10n.pick(u"A backup file (.vbk) was detected. Restore now?",
                                u"检测到Brindova备份文件（.vbk），是否立即恢复数据？")
        + QStringLiteral("\n\n")
        + l10n.pick(u"Warning: This will overwrite all current books and notes.",
                    u"注意：恢复操作会覆盖当前所有书籍和笔记。");
    options.confirmLabel = l10n.pick(u"Restore Now", u"立即恢复");
    options.cancelLabel = l10n.pick(u"Cancel", u"取消");
    co_return co_await confirmDialog(shelf, options);
}

QCoro::Task<std::optional<QString>> IncomingFilePrompts::askRestorePassword(QString path,
                                                                            bool wrongPassword)
{
    Q_UNUSED(path);
    LibraryScreen *shelf = m_findShelf();
    if (!shelf)
        co_return std::nullopt;
    co_return co_await TextPromptDialog::ask(
        new RestorePasswordDialog(shelf, m_container, wrongPassword), false);
}

// True stands for a gallery and false for an EPUB. No value means that the question was cancelled
// or that there was no shelf to ask it over.
QCoro::Task<std::optional<bool>> IncomingFilePrompts::askImageImportMode()
{
    LibraryScreen *shelf = m_findShelf();
    if (!shelf)
        co_return std::nullopt;
    const std::optional<QString> mode = co_await shelf->promptImageImportMode();
    if (!mode)
        co_return std::nullopt;
    co_return *mode == QLatin1String("gallery");
}

void IncomingFilePrompts::showBusy()
{
    // Finishes an earlier indicator first, so that two calls in a row do not leave one behind that
    // m_busy no longer points to.
    hideBusy();
    if (LibraryScreen *shelf = m_findShelf())
        m_busy = BlockingProgressDialog::open(shelf, QString());
}

void IncomingFilePrompts::hideBusy()
{
    // The pointer is null when no indicator was opened or when the dialog has been deleted
    // meanwhile, so repeated calls do no harm.
    if (m_busy)
        m_busy->finish();
    m_busy.clear();
}

void IncomingFilePrompts::showMessage(const QString &text)
{
    if (LibraryScreen *shelf = m_findShelf())
        Snackbar::show(shelf, text);
}

QCoro::Task<void> IncomingFilePrompts::reloadShelf()
{
    if (LibraryScreen *shelf = m_findShelf())
        co_await shelf->loadBooks();
}

QCoro::Task<void> IncomingFilePrompts::openBook(Book book)
{
    // Three cases follow in order: the reader is open and comes to the front, its opening is under
    // way and nothing more is started, or the book is opened now.
    LibraryScreen *shelf = m_findShelf();
    if (!shelf)
        co_return;
    // Handed the book that is open already: its reader comes to the front
    // rather than a second one over it.
    if (Navigator *navigator = Navigator::of(shelf)) {
        if (QWidget *open = openReaderOf(*navigator, book.id)) {
            Logger::log(QStringLiteral("[Incoming] Book already open, shown: id=%1").arg(book.id));
            navigator->popAbove(open);
            co_return;
        }
    }
    // The same book handed over again while its reader is still on the
    // way (the router logs the opening first): that reader comes on top.
    const qint64 id = book.id;
    // This local copy keeps the set alive across the waits below, so the code after them does not
    // touch members of an object that may be gone.
    const std::shared_ptr<QSet<qint64>> opening = m_opening;
    if (id >= 1 && opening->contains(id)) {
        Logger::log(QStringLiteral("[Incoming] Book already opening, shown: id=%1").arg(id));
        co_return;
    }
    // Ids below 1 are not tracked, so two such books do not block each other; removing an
    // untracked id later has no effect.
    if (id >= 1)
        opening->insert(id);
    // The shelf's own way of opening a book: the reader router over it.
    try {
        if (shelf->hooks().openBook) {
            QCoro::Task<void> reading = shelf->hooks().openBook(shelf, std::move(book));
            co_await reading;
        } else {
            QCoro::Task<void> reading = openBookFrom(shelf, m_container, std::move(book));
            co_await reading;
        }
    } catch (...) {
        // The id must leave the set on failure too, or later requests for this book would end
        // early as already opening.
        opening->remove(id);
        throw;
    }
    opening->remove(id);
}
