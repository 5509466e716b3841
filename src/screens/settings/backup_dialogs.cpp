/*
 * Builds the modal questions around backups and the sheet that ends an export. The two password
 * dialogs hand a filled option set to TextPromptDialog, which supplies the first field and the
 * Cancel and Confirm buttons. The encryption dialog then adds a second field, an error line and a
 * third button, and puts its own check between Confirm and accept. The export sheet reports the
 * user's choice through the BottomSheet that hosts it, so sharing itself is left to whoever opened
 * the sheet.
 */
#include "screens/settings/backup_dialogs.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace {

// Kept as a free function because the base class takes its options in the initializer list, before
// the dialog's own members exist.
TextPromptDialog::Options encryptionOptions(const AppLocalizations &l10n)
{
    TextPromptDialog::Options options;
    options.title = l10n.pick(u"Backup Encryption", u"数据备份加密");
    options.message = l10n.pick(
        u"You can set a password for the backup. You'll need it when restoring.",
        u"你可以为备份文件设置一个密码。导入时需输入此密码。");
    options.fieldName = QStringLiteral("BackupPasswordField");
    options.hint
        = l10n.pick(u"Set password (leave blank to skip)", u"设置密码（留空则不加密）");
    options.cancelLabel = l10n.pick(u"Cancel", u"取消");
    options.confirmLabel = l10n.pick(u"Confirm", u"确认");
    options.password = true;
    options.spacing = 14;
    options.minimumWidth = 400;
    return options;
}

// The message has to be chosen before the title, since the retry title starts as a copy of it.
TextPromptDialog::Options passwordOptions(const AppLocalizations &l10n, bool retry)
{
    TextPromptDialog::Options options;
    options.message = retry
        ? l10n.pick(u"The password is incorrect. Please re-enter:",
                    u"输入的密码不正确，请重新输入：")
        : l10n.pick(u"This backup is encrypted. Enter the password to decrypt:",
                    u"此备份文件已加密，请输入密码以解密：");
    // The retry title is its message without the full-width colon.
    options.title = retry ? options.message : l10n.pick(u"Enter Password", u"输入密码");
    // Drops U+FF1A from the title's own copy, so the message below keeps its colon. The English
    // retry title is unchanged, because its colon is the ASCII one, and the first-time title has
    // none to drop.
    options.title.remove(QChar(0xFF1A));
    options.fieldName = QStringLiteral("RestorePasswordField");
    options.hint = l10n.pick(u"Enter Password", u"输入密码");
    options.cancelLabel = l10n.pick(u"Cancel", u"取消");
    options.confirmLabel = l10n.pick(u"Confirm", u"确认");
    options.password = true;
    return options;
}

QPushButton *textButton(QWidget *parent, const QString &text, const QString &variant)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("variant", variant);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

// Keeps a reference to l10n for the mismatch text, so the localizations must outlive the dialog.
BackupEncryptionDialog::BackupEncryptionDialog(QWidget *parent, const AppLocalizations &l10n)
    : TextPromptDialog(parent, encryptionOptions(l10n))
    , m_l10n(l10n)
{
    m_repeat = makeField(this, QStringLiteral("BackupPasswordRepeatField"),
                         l10n.pick(u"Enter the password again", u"再次输入密码"), true);
    addBelowField(m_repeat);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("BackupPasswordError"));
    // The colour is read from the scheme once, here, and stays the same for as long as the dialog
    // is open.
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(ActiveTheme::scheme().error.name()));
    m_error->setWordWrap(true);
    m_error->hide();
    addBelowField(m_error);
    m_noEncryption
        = textButton(this, l10n.pick(u"No Encryption", u"不加密"), QStringLiteral("text"));
    addButton(m_noEncryption);
    // Tab goes through both fields before the buttons.
    setTabOrder(field(), m_repeat);
    // setTabOrder() links one pair at a time, so the chain has to be built in sequence: field,
    // repeat, Cancel, No Encryption, Confirm.
    setTabOrder(m_repeat, cancelButton());
    setTabOrder(cancelButton(), m_noEncryption);
    setTabOrder(m_noEncryption, confirmButton());

    // Both fields are emptied before accept(), so password() returns an empty string even when
    // something was already typed.
    connect(m_noEncryption, &QPushButton::clicked, this, [this] {
        field()->clear();
        m_repeat->clear();
        accept();
    });
    // Confirm checks the two fields first.
    disconnect(confirmButton(), &QPushButton::clicked, this, &QDialog::accept);
    // With the direct link to accept() cut, a click on Confirm closes the dialog only through
    // tryConfirm(). If both links stood, a mismatch would still close it.
    connect(confirmButton(), &QPushButton::clicked, this, &BackupEncryptionDialog::tryConfirm);
    // A fresh attempt hides the last complaint.
    for (QLineEdit *edit : {field(), m_repeat})
        connect(edit, &QLineEdit::textEdited, m_error, &QLabel::hide);
    field()->setFocus();
}

// Compares the texts exactly, so "abc" and "abc " do not match. Two empty fields do match and are
// accepted, with the same outcome as No Encryption. After a mismatch the dialog stays open with
// the repeat selected, ready to be overtyped; the error line goes away at the next edit by the
// user in either field.
void BackupEncryptionDialog::tryConfirm()
{
    if (field()->text() != m_repeat->text()) {
        m_error->setText(m_l10n.pick(u"The two passwords do not match", u"两次输入的密码不一致"));
        m_error->show();
        m_repeat->setFocus();
        m_repeat->selectAll();
        return;
    }
    accept();
}

// Reads the live field, which still holds the typed text after a cancel, so check the dialog's
// result before using it.
QString BackupEncryptionDialog::password() const
{
    return field()->text();
}

BackupPasswordDialog::BackupPasswordDialog(QWidget *parent, const AppLocalizations &l10n,
                                           bool retry)
    : TextPromptDialog(parent, passwordOptions(l10n, retry))
{
}

ExportSuccessSheet::ExportSuccessSheet(const QString &filePath, const AppLocalizations &l10n,
                                       QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("ExportSuccessSheet"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 8, 24, 24);
    layout->setSpacing(10);
    auto *title = new QLabel(l10n.pick(u"Backup exported successfully", u"备份导出成功"), this);
    title->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: 700;"));
    layout->addWidget(title);
    // Shows what follows the last slash: "/home/a/my.bak" gives "my.bak". Without a slash
    // lastIndexOf() returns -1, so mid(0) keeps the whole string. The path is expected with
    // forward slashes, as Qt writes them.
    m_file = new QLabel(l10n.pick(u"Backup file created: ", u"备份文件已生成：")
                            + filePath.mid(filePath.lastIndexOf(QLatin1Char('/')) + 1),
                        this);
    m_file->setObjectName(QStringLiteral("ExportFileLabel"));
    m_file->setWordWrap(true);
    m_file->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(m_file);
    auto *hint
        = new QLabel(l10n.pick(u"You can stay in the app, or share the backup file to another app.",
                               u"你可以继续留在应用里，或者手动分享备份文件到其他应用。"),
                     this);
    hint->setProperty("role", QStringLiteral("secondary"));
    hint->setWordWrap(true);
    layout->addWidget(hint);
    layout->addSpacing(8);
    m_stay = textButton(this, l10n.pick(u"Stay in App", u"留在应用"), QStringLiteral("outlined"));
    m_stay->setObjectName(QStringLiteral("StayInAppButton"));
    m_share = new QPushButton(l10n.pick(u"Share", u"系统分享"), this);
    m_share->setObjectName(QStringLiteral("ShareBackupButton"));
    m_share->setCursor(Qt::PointingHandCursor);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(12);
    // Equal stretch factors share the row's spare width evenly between the two buttons.
    buttons->addWidget(m_stay, 1);
    buttons->addWidget(m_share, 1);
    layout->addLayout(buttons);
    // The sheet is looked up at the click, not in the constructor, as this widget may be placed
    // into it later. Outside a sheet the lookup gives null and the click does nothing.
    connect(m_stay, &QPushButton::clicked, this, [this] {
        if (BottomSheet *sheet = BottomSheet::of(this))
            sheet->pop(false);
    });
    connect(m_share, &QPushButton::clicked, this, [this] {
        if (BottomSheet *sheet = BottomSheet::of(this))
            sheet->pop(true);
    });
}
