/*
 * Gets picture paths from the user in two ways, through a multi-file dialog and through a small
 * camera window. Both methods are coroutines that hand their dialog to an awaiting helper and
 * return what came of it. For a photo, the shutter starts an asynchronous capture whose signals
 * close the window, and a string shared between the handlers and the coroutine carries the file
 * name out. The LocaleNotifier is held by reference and must outlive the picker.
 */
#include "platform/ui/desktop_image_picker.h"

#include "l10n/app_localizations.h"
#include "providers/locale_notifier.h"
#include "utils/logger.h"
#include "widgets/dialog_result.h"

#include <QCamera>
#include <QDateTime>
#include <QDialog>
#include <QDir>
#include <QFileDialog>
#include <QImageCapture>
#include <QMediaCaptureSession>
#include <QMediaDevices>
#include <QPointer>
#include <QPushButton>
#include <QStandardPaths>
#include <QVBoxLayout>
#include <QVideoWidget>

DesktopImagePicker::DesktopImagePicker(const LocaleNotifier &locale)
    : m_locale(locale)
{
}

bool DesktopImagePicker::hasCamera() const
{
    return !QMediaDevices::videoInputs().isEmpty();
}

QCoro::Task<QStringList> DesktopImagePicker::pickImages(QWidget *parent)
{
    const AppLocalizations &l10n = m_locale.localizations();
    auto *dialog = new QFileDialog(parent);
    dialog->setFileMode(QFileDialog::ExistingFiles);
    dialog->setNameFilter(l10n.pick(u"Images", u"图片")
                          + QStringLiteral(" (*.png *.jpg *.jpeg *.webp *.bmp *.gif)"));
    dialog->setDirectory(QStandardPaths::writableLocation(QStandardPaths::PicturesLocation));
    co_return co_await awaitSelectedFiles(dialog);
}

QCoro::Task<std::optional<QString>> DesktopImagePicker::takePhoto(QWidget *parent)
{
    const QCameraDevice device = QMediaDevices::defaultVideoInput();
    // The camera may have gone since hasCamera() was asked, so the default device is looked up
    // again; without one no window opens and the caller gets nullopt.
    if (device.isNull())
        co_return std::nullopt;

    const AppLocalizations &l10n = m_locale.localizations();
    QPointer<QDialog> dialog = new QDialog(parent);
    dialog->setWindowTitle(l10n.pick(u"Take Photo", u"拍照"));
    dialog->resize(640, 540);
    auto *layout = new QVBoxLayout(dialog);
    auto *preview = new QVideoWidget(dialog);
    layout->addWidget(preview, 1);
    auto *shutter = new QPushButton(l10n.pick(u"Take Photo", u"拍照"), dialog);
    shutter->setObjectName(QStringLiteral("cameraShutter"));
    layout->addWidget(shutter);

    auto *camera = new QCamera(device, dialog);
    auto *capture = new QImageCapture(dialog);
    auto *session = new QMediaCaptureSession(dialog);
    session->setCamera(camera);
    session->setImageCapture(capture);
    session->setVideoOutput(preview);

    // Shared by the imageSaved handler and this coroutine, so the handler's write does not depend
    // on the lifetime of either side. It stays empty until a picture has been written.
    auto savedPath = std::make_shared<QString>();
    const QString target = QDir(QDir::tempPath())
                               .filePath(QStringLiteral("camera_%1.jpg")
                                             .arg(QDateTime::currentMSecsSinceEpoch()));
    QObject::connect(shutter, &QPushButton::clicked, capture, [capture, shutter, target] {
        // captureToFile returns before the picture is written, and a second click in the meantime
        // would start another capture into the same target.
        shutter->setEnabled(false);
        capture->captureToFile(target);
    });
    QObject::connect(capture, &QImageCapture::imageSaved, dialog,
                     [dialog, savedPath](int, const QString &fileName) {
                         *savedPath = fileName;
                         dialog->accept();
                     });
    // A failed capture closes the window as rejected, as a camera error does below, so the wait
    // ends and the caller gets nullopt.
    QObject::connect(capture, &QImageCapture::errorOccurred, dialog,
                     [dialog](int, QImageCapture::Error, const QString &message) {
                         Logger::log(QStringLiteral("[Camera][Error] Capture failed: ") + message);
                         dialog->reject();
                     });
    QObject::connect(camera, &QCamera::errorOccurred, dialog,
                     [dialog](QCamera::Error, const QString &message) {
                         Logger::log(QStringLiteral("[Camera][Error] Camera failed: ") + message);
                         dialog->reject();
                     });
    camera->start();
    const int result = co_await awaitDialogResult(dialog);
    if (result != QDialog::Accepted || savedPath->isEmpty())
        co_return std::nullopt;
    co_return *savedPath;
}
