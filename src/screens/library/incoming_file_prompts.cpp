#include "screens/library/incoming_file_prompts.h"

#include "providers/app_container.h"
#include "screens/library/library_screen.h"
#include "screens/main_tab_screen.h"
#include "screens/readers/reader_router_host.h"
#include "widgets/dialog_result.h"
#include "widgets/confirm_dialog.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

RestorePasswordDialog::RestorePasswordDialog(QWidget *parent, const AppContainer &container,
                                             bool wrongPassword)
    : QDialog(parent ? parent->window() : nullptr)
{
    const AppLocalizations &l10n = container.l10n();
    // Shares the look of the kit's confirmation dialogs.
    setObjectName(QStringLiteral("ConfirmDialog"));
    const QString title = wrongPassword ? l10n.pick(u"Wrong Password", u"密码错误")
                                        : l10n.pick(u"Password Required", u"需要密码");
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(380);
    setMaximumWidth(560);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    m_title = new QLabel(title, this);
    m_title->setObjectName(QStringLiteral("DialogTitle"));
    layout->addWidget(m_title);
    m_message = new QLabel(wrongPassword
                               ? l10n.pick(u"The password is incorrect. Please re-enter:",
                                           u"输入的密码不正确，请重新输入：")
                               : l10n.pick(u"This backup is encrypted. Enter the password to decrypt:",
                                           u"此备份文件已加密，请输入密码以解密："),
                           this);
    m_message->setObjectName(QStringLiteral("DialogMessage"));
    m_message->setWordWrap(true);
    layout->addWidget(m_message);

    m_field = new QLineEdit(this);
    m_field->setObjectName(QStringLiteral("RestorePasswordField"));
    m_field->setEchoMode(QLineEdit::Password);
    // U+2022, the bullet, whatever the style would draw.
    m_field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    m_field->setPlaceholderText(l10n.pick(u"Enter Password", u"输入密码"));
    layout->addWidget(m_field);

    m_cancel = new QPushButton(l10n.pick(u"Cancel", u"取消"), this);
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_confirm = new QPushButton(l10n.pick(u"Confirm", u"确认"), this);
    m_confirm->setProperty("variant", QStringLiteral("text"));
    m_confirm->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_confirm);
    layout->addSpacing(4);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &QDialog::accept);
    m_field->setFocus();
}

IncomingFilePrompts::IncomingFilePrompts(AppContainer &container, ShelfFinder findShelf)
    : m_container(container)
    , m_findShelf(std::move(findShelf))
{
}

IncomingFilePrompts::~IncomingFilePrompts()
{
    hideBusy();
}

IncomingFilePrompts::ShelfFinder IncomingFilePrompts::libraryTabOf(QWidget *window)
{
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
    auto *dialog = new RestorePasswordDialog(shelf, m_container, wrongPassword);
    // The text is taken while the dialog still exists: it may be gone by the
    // time the answer comes back.
    auto typed = std::make_shared<QString>();
    QObject::connect(dialog, &QDialog::accepted, dialog,
                     [typed, dialog] { *typed = dialog->passwordField()->text(); });
    if (co_await awaitDialogResult(dialog) != QDialog::Accepted)
        co_return std::nullopt;
    co_return *typed;
}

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
    hideBusy();
    if (LibraryScreen *shelf = m_findShelf())
        m_busy = BlockingProgressDialog::open(shelf, QString());
}

void IncomingFilePrompts::hideBusy()
{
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
    LibraryScreen *shelf = m_findShelf();
    if (!shelf)
        co_return;
    // The shelf's own way of opening a book: the reader router over it.
    if (shelf->hooks().openBook)
        co_await shelf->hooks().openBook(shelf, std::move(book));
    else
        co_await openBookFrom(shelf, m_container, std::move(book));
}
