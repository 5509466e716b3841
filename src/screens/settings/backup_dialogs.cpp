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

QLineEdit *passwordEdit(QWidget *parent, const QString &objectName, const QString &hint)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(objectName);
    field->setEchoMode(QLineEdit::Password);
    // U+2022, the bullet, whatever the style would draw.
    field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    field->setPlaceholderText(hint);
    return field;
}

QLabel *dialogTitle(QWidget *parent, const QString &text)
{
    auto *title = new QLabel(text, parent);
    title->setObjectName(QStringLiteral("DialogTitle"));
    title->setWordWrap(true);
    return title;
}

QLabel *dialogMessage(QWidget *parent, const QString &text)
{
    auto *message = new QLabel(text, parent);
    message->setObjectName(QStringLiteral("DialogMessage"));
    message->setWordWrap(true);
    return message;
}

QPushButton *textButton(QWidget *parent, const QString &text, const QString &variant)
{
    auto *button = new QPushButton(text, parent);
    button->setProperty("variant", variant);
    button->setCursor(Qt::PointingHandCursor);
    return button;
}

} // namespace

BackupEncryptionDialog::BackupEncryptionDialog(QWidget *parent, const AppLocalizations &l10n)
    : QDialog(parent ? parent->window() : nullptr)
    , m_l10n(l10n)
{
    // Shares the look of the kit's confirmation dialogs.
    setObjectName(QStringLiteral("ConfirmDialog"));
    const QString title = l10n.pick(u"Backup Encryption", u"数据备份加密");
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(400);
    setMaximumWidth(560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(14);
    layout->addWidget(dialogTitle(this, title));
    layout->addWidget(dialogMessage(
        this,
        l10n.pick(u"You can set a password for the backup. You'll need it when restoring.",
                  u"你可以为备份文件设置一个密码。导入时需输入此密码。")));
    m_password = passwordEdit(
        this, QStringLiteral("BackupPasswordField"),
        l10n.pick(u"Set password (leave blank to skip)", u"设置密码（留空则不加密）"));
    layout->addWidget(m_password);
    m_repeat = passwordEdit(this, QStringLiteral("BackupPasswordRepeatField"),
                            l10n.pick(u"Enter the password again", u"再次输入密码"));
    layout->addWidget(m_repeat);
    m_error = new QLabel(this);
    m_error->setObjectName(QStringLiteral("BackupPasswordError"));
    m_error->setStyleSheet(QStringLiteral("color: %1;").arg(ActiveTheme::scheme().error.name()));
    m_error->setWordWrap(true);
    m_error->hide();
    layout->addWidget(m_error);

    m_cancel = textButton(this, l10n.pick(u"Cancel", u"取消"), QStringLiteral("text"));
    m_noEncryption
        = textButton(this, l10n.pick(u"No Encryption", u"不加密"), QStringLiteral("text"));
    m_confirm = new QPushButton(l10n.pick(u"Confirm", u"确认"), this);
    m_confirm->setCursor(Qt::PointingHandCursor);
    m_confirm->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    buttons->addWidget(m_cancel);
    buttons->addWidget(m_noEncryption);
    buttons->addWidget(m_confirm);
    layout->addSpacing(4);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_noEncryption, &QPushButton::clicked, this, [this] {
        m_password->clear();
        m_repeat->clear();
        accept();
    });
    connect(m_confirm, &QPushButton::clicked, this, &BackupEncryptionDialog::tryConfirm);
    // A fresh attempt hides the last complaint.
    for (QLineEdit *field : {m_password, m_repeat})
        connect(field, &QLineEdit::textEdited, m_error, &QLabel::hide);
    m_password->setFocus();
}

void BackupEncryptionDialog::tryConfirm()
{
    if (m_password->text() != m_repeat->text()) {
        m_error->setText(m_l10n.pick(u"The two passwords do not match", u"两次输入的密码不一致"));
        m_error->show();
        m_repeat->setFocus();
        m_repeat->selectAll();
        return;
    }
    accept();
}

QString BackupEncryptionDialog::password() const
{
    return m_password->text();
}

BackupPasswordDialog::BackupPasswordDialog(QWidget *parent, const AppLocalizations &l10n,
                                           bool retry)
    : QDialog(parent ? parent->window() : nullptr)
{
    setObjectName(QStringLiteral("ConfirmDialog"));
    const QString message = retry
        ? l10n.pick(u"The password is incorrect. Please re-enter:",
                    u"输入的密码不正确，请重新输入：")
        : l10n.pick(u"This backup is encrypted. Enter the password to decrypt:",
                    u"此备份文件已加密，请输入密码以解密：");
    // The retry title is its message without the full-width colon.
    QString title = retry ? message : l10n.pick(u"Enter Password", u"输入密码");
    title.remove(QChar(0xFF1A));
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(380);
    setMaximumWidth(560);
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    m_title = dialogTitle(this, title);
    layout->addWidget(m_title);
    m_message = dialogMessage(this, message);
    layout->addWidget(m_message);
    m_field = passwordEdit(this, QStringLiteral("RestorePasswordField"),
                           l10n.pick(u"Enter Password", u"输入密码"));
    layout->addWidget(m_field);
    m_cancel = textButton(this, l10n.pick(u"Cancel", u"取消"), QStringLiteral("text"));
    m_confirm = new QPushButton(l10n.pick(u"Confirm", u"确认"), this);
    m_confirm->setCursor(Qt::PointingHandCursor);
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
    buttons->addWidget(m_stay, 1);
    buttons->addWidget(m_share, 1);
    layout->addLayout(buttons);
    connect(m_stay, &QPushButton::clicked, this, [this] {
        if (BottomSheet *sheet = BottomSheet::of(this))
            sheet->pop(false);
    });
    connect(m_share, &QPushButton::clicked, this, [this] {
        if (BottomSheet *sheet = BottomSheet::of(this))
            sheet->pop(true);
    });
}
