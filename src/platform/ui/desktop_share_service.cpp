/*
 * Shows a dialog for the shared files and carries out what its buttons ask for. shareFiles builds
 * the dialog and waits for it to finish; the buttons work while it stays open and report into one
 * status label, and "Done" ends the wait. The file work sits in static functions without any user
 * interface, which the dialog calls. The picture preview, the copy to the clipboard, the folder
 * and the saved copy all concern the first file, while the label lists the names of all of them.
 */
#include "platform/ui/desktop_share_service.h"

#include "l10n/app_localizations.h"
#include "providers/locale_notifier.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "widgets/dialog_result.h"

#include <QClipboard>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QImage>
#include <QImageReader>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QUrl>
#include <QVBoxLayout>

namespace {

// Judges by the file's content, not its suffix: a text file named a.png does not count. A missing
// or unreadable file gives an empty format and so false.
bool isPicture(const QString &path)
{
    return !QImageReader::imageFormat(path).isEmpty();
}

} // namespace

DesktopShareService::DesktopShareService(const LocaleNotifier &locale)
    : m_locale(locale)
{
}

QCoro::Task<void> DesktopShareService::shareFiles(QWidget *parent, QString text, QStringList files)
{
    auto *dialog = new ShareDialog(parent, m_locale, text, files);
    co_await awaitDialogResult(dialog);
}

bool DesktopShareService::saveCopy(const QString &source, const QString &target, QString *error)
{
    // Saving a file onto itself counts as done. Without this check the removal below would delete
    // the source before it could be copied.
    if (QFileInfo(source).absoluteFilePath() == QFileInfo(target).absoluteFilePath())
        return true;
    // QFile::copy refuses to overwrite, so an existing target has to go first. If it cannot be
    // removed, nothing is copied and the source stays untouched.
    if (QFile::exists(target) && !QFile::remove(target)) {
        if (error)
            *error = QStringLiteral("Cannot replace ") + target;
        return false;
    }
    QFile file(source);
    if (!file.copy(target)) {
        if (error)
            *error = file.errorString();
        return false;
    }
    return true;
}

bool DesktopShareService::copyPictureToClipboard(const QString &path)
{
    // The constructor reads and decodes the whole file, and a file that fails either step gives a
    // null image; the clipboard then keeps what it had.
    const QImage image(path);
    if (image.isNull())
        return false;
    QGuiApplication::clipboard()->setImage(image);
    return true;
}

ShareDialog::ShareDialog(QWidget *parent, const LocaleNotifier &locale, const QString &text,
                         const QStringList &files)
    : QDialog(parent)
    , m_locale(locale)
    , m_files(files)
    , m_status(new QLabel(this))
    , m_save(new QPushButton(this))
    , m_copy(new QPushButton(this))
    , m_folder(new QPushButton(this))
    , m_done(new QPushButton(this))
{
    setObjectName(QStringLiteral("ShareDialog"));
    const AppLocalizations &l10n = m_locale.localizations();
    const ColorScheme &s = ActiveTheme::scheme();
    setWindowTitle(l10n.pick(u"Share", u"分享"));
    setMinimumWidth(380);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(12);
    auto *title = new QLabel(l10n.pick(u"Share", u"分享"), this);
    title->setObjectName(QStringLiteral("DialogTitle"));
    QFont titleFont = title->font();
    titleFont.setPixelSize(20);
    titleFont.setBold(true);
    title->setFont(titleFont);
    layout->addWidget(title);

    // value(0) gives an empty string for an empty list, so a share without files gets no thumbnail
    // and the checks below need no separate size test.
    const QString first = files.value(0);
    if (!first.isEmpty() && isPicture(first)) {
        auto *thumb = new QLabel(this);
        thumb->setObjectName(QStringLiteral("shareThumbnail"));
        const QImage image(first);
        if (!image.isNull()) {
            // Scaled in device pixels and then tagged with the ratio, so the thumbnail stays sharp
            // on dense screens. At ratio 2 a 4000x3000 picture becomes 640x480 pixels and takes
            // 320x240 in the layout. Smaller pictures are enlarged to the same box.
            const qreal ratio = devicePixelRatioF();
            QPixmap pixmap = QPixmap::fromImage(image.scaled(
                QSize(320, 240) * ratio, Qt::KeepAspectRatio, Qt::SmoothTransformation));
            pixmap.setDevicePixelRatio(ratio);
            thumb->setPixmap(pixmap);
        }
        thumb->setAlignment(Qt::AlignCenter);
        layout->addWidget(thumb);
    }
    auto *message = new QLabel(text, this);
    message->setWordWrap(true);
    layout->addWidget(message);
    QStringList names;
    for (const QString &file : files)
        names << QFileInfo(file).fileName();
    auto *fileLabel = new QLabel(names.join(QStringLiteral(", ")), this);
    fileLabel->setProperty("role", QStringLiteral("secondary"));
    fileLabel->setWordWrap(true);
    fileLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(fileLabel);

    // Captures the colour scheme by reference, which holds because the helper runs only inside
    // this constructor.
    auto setUp = [&s](QPushButton *button, const QString &name, const QString &label,
                      const QString &icon) {
        button->setObjectName(name);
        button->setText(label);
        button->setProperty("variant", QStringLiteral("tonal"));
        button->setIcon(MaterialIcons::icon(icon, s.onSecondaryContainer, 18));
        button->setCursor(Qt::PointingHandCursor);
    };
    setUp(m_save, QStringLiteral("shareSaveCopy"), l10n.pick(u"Save a Copy...", u"另存一份..."),
          QStringLiteral("save_alt"));
    setUp(m_copy, QStringLiteral("shareCopyPicture"), l10n.pick(u"Copy Picture", u"复制图片"),
          QStringLiteral("content_copy"));
    setUp(m_folder, QStringLiteral("shareOpenFolder"), l10n.pick(u"Open Folder", u"打开所在文件夹"),
          QStringLiteral("folder_open"));
    // A file that is not a picture hides this button, whereas an empty list merely disables the
    // other two.
    m_copy->setVisible(!first.isEmpty() && isPicture(first));
    m_save->setEnabled(!files.isEmpty());
    m_folder->setEnabled(!files.isEmpty());
    layout->addWidget(m_save);
    layout->addWidget(m_copy);
    layout->addWidget(m_folder);

    m_status->setObjectName(QStringLiteral("shareStatus"));
    m_status->setProperty("role", QStringLiteral("secondary"));
    m_status->setWordWrap(true);
    layout->addWidget(m_status);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch(1);
    m_done->setObjectName(QStringLiteral("shareDone"));
    m_done->setText(l10n.pick(u"Done", u"完成"));
    m_done->setProperty("variant", QStringLiteral("text"));
    buttons->addWidget(m_done);
    layout->addLayout(buttons);

    connect(m_done, &QPushButton::clicked, this, &QDialog::accept);
    connect(m_save, &QPushButton::clicked, this, &ShareDialog::saveCopy);
    connect(m_copy, &QPushButton::clicked, this, [this] {
        const AppLocalizations &texts = m_locale.localizations();
        m_status->setText(DesktopShareService::copyPictureToClipboard(m_files.value(0))
                              ? texts.pick(u"Picture copied", u"图片已复制")
                              : texts.pick(u"The picture could not be read", u"无法读取图片"));
    });
    connect(m_folder, &QPushButton::clicked, this, [this] {
        const QString folder = QFileInfo(m_files.value(0)).absolutePath();
        // When no file manager takes the request, the status shows the folder's path so the user
        // can go there by hand.
        if (!QDesktopServices::openUrl(QUrl::fromLocalFile(folder)))
            m_status->setText(folder);
    });
}

QString ShareDialog::statusText() const
{
    return m_status->text();
}

void ShareDialog::saveCopy()
{
    // Chooses the target without a nested event loop, so this dialog may go
    // away while the file dialog is open.
    [](QPointer<ShareDialog> self) -> QCoro::Task<void> {
        // Taken as a copy before the wait, so it stays valid if the dialog goes away. The lambda
        // captures nothing and gets the dialog as a parameter, because parameters live in the
        // coroutine's frame while captures would die with the temporary lambda.
        const QString source = self->m_files.value(0);
        const QString suggested
            = QDir(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation))
                  .filePath(QFileInfo(source).fileName());
        auto *dialog = new QFileDialog(
            self, self->m_locale.localizations().pick(u"Save a Copy", u"另存一份"));
        dialog->setAcceptMode(QFileDialog::AcceptSave);
        dialog->setFileMode(QFileDialog::AnyFile);
        dialog->selectFile(suggested);
        const QStringList chosen = co_await awaitSelectedFiles(dialog);
        // The QPointer turns null when the share dialog was destroyed during the wait, so it is
        // tested before any member is touched. An empty choice ends here too and leaves the status
        // as it was.
        if (!self || chosen.isEmpty())
            co_return;
        QString error;
        // Looked up after the wait, so the message follows the language in force now.
        const AppLocalizations &texts = self->m_locale.localizations();
        if (DesktopShareService::saveCopy(source, chosen.first(), &error)) {
            self->m_status->setText(texts.pick(u"Saved to ", u"已保存到 ") + chosen.first());
        } else {
            Logger::log(QStringLiteral("[Share][Error] Save copy failed: ") + error);
            self->m_status->setText(texts.pick(u"Could not save: ", u"无法保存: ") + error);
        }
    }(this);
}
