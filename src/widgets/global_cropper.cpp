/*
 * Runs a screen crop from widget to note. cropAndSave renders the target, stores it as a PNG, lets
 * the user crop it and passes both file paths to offerNote, which shows the preview and then the
 * note sheet. Widgets can be deleted at each co_await, so they are held in QPointers and checked
 * again after resuming. The two temporary files belong to cropAndSave until offerNote starts; from
 * then on offerNote removes them, and each earlier exit has to do so itself.
 */
#include "widgets/global_cropper.h"

#include "app/app_container.h"
#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "utils/logger.h"
#include "utils/storage_helper.h"
#include "widgets/bottom_sheet.h"
#include "widgets/image_crop_dialog.h"
#include "widgets/note_capture_sheet.h"
#include "widgets/progress_dialog.h"
#include "widgets/snackbar.h"

#include <QAbstractScrollArea>
#include <QBuffer>
#include <QFile>
#include <QFrame>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <stdexcept>

namespace GlobalCropper {

namespace {

CropperOverride &cropperOverride()
{
    // Empty until setCropperOverride() is called; cropAndSave tests it as a bool and falls back to
    // the interactive dialog.
    static CropperOverride cropper;
    return cropper;
}

void removeFile(const QString &path)
{
    if (!path.isEmpty())
        QFile::remove(path);
}

// The preview with its one entry; true when the entry was chosen.
QWidget *previewContent(const QString &croppedPath, int maxHeight)
{
    auto *content = new QWidget;
    content->setObjectName(QStringLiteral("cropPreviewSheet"));
    auto *layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 24);
    layout->setSpacing(0);
    auto *preview = new QLabel(content);
    preview->setObjectName(QStringLiteral("cropPreviewImage"));
    preview->setAlignment(Qt::AlignCenter);
    preview->setContentsMargins(16, 16, 16, 16);
    const QImage image(croppedPath);
    // Fits the picture into 560 by maxHeight, small ones being enlarged: with maxHeight 400, 1600
    // × 800 becomes 560 × 280. The floor of 40 keeps a very low window from shrinking the preview
    // to nothing. An unreadable file leaves the label empty, but the entry below still works.
    if (!image.isNull())
        preview->setPixmap(QPixmap::fromImage(image.scaled(
            QSize(560, std::max(maxHeight, 40)), Qt::KeepAspectRatio, Qt::SmoothTransformation)));
    layout->addWidget(preview);
    auto *line = new QFrame(content);
    line->setFrameShape(QFrame::HLine);
    line->setFixedHeight(1);
    line->setStyleSheet(
        QStringLiteral("background: %1;").arg(ActiveTheme::scheme().outlineVariant.name()));
    layout->addWidget(line);
    auto *entry = new QPushButton(QStringLiteral("保存为带批注图片笔记"), content);
    entry->setObjectName(QStringLiteral("cropSaveAsNote"));
    entry->setProperty("variant", QStringLiteral("text"));
    entry->setIcon(
        MaterialIcons::icon(QStringLiteral("bookmark_add"), ActiveTheme::scheme().primary, 22));
    entry->setStyleSheet(QStringLiteral("text-align: left; padding: 12px 20px; min-height: 48px;"));
    entry->setCursor(Qt::PointingHandCursor);
    // The sheet is looked up at click time because the content is built before any sheet holds it.
    // The popped true is the value offerNote() receives as its answer.
    QObject::connect(entry, &QPushButton::clicked, content, [content] {
        if (BottomSheet *sheet = BottomSheet::of(content))
            sheet->pop(true);
    });
    layout->addWidget(entry);
    return content;
}

// Preview, then the note sheet; the temporary files go once both are closed.
QCoro::Task<void> offerNote(QPointer<QWidget> context, QString capturePath, QString croppedPath,
                            Book book, AppContainer *container)
{
    // No one awaits this task, so an exception has to be caught and logged here. That also lets
    // the removal below run after success, dismissal and failure alike.
    try {
        if (context) {
            BottomSheetOptions options;
            options.scrollControlled = true;
            const int maxHeight = int(context->window()->height() * 0.4);
            const QVariant chosen = co_await BottomSheet::show(
                context, previewContent(croppedPath, maxHeight), options);
            if (chosen.toBool() && context) {
                QFile file(croppedPath);
                QByteArray bytes;
                if (file.open(QIODevice::ReadOnly))
                    bytes = file.readAll();
                // An unreadable or empty crop ends the run without a note sheet.
                if (context && !bytes.isEmpty()) {
                    NoteCaptureSheetArgs args;
                    args.book = book;
                    args.initialImageBytes = bytes;
                    args.autoPickImage = false;
                    // cropAndSave() may have completed long before this point, so the container
                    // has to outlive the open sheets, not just the call that passed it in.
                    co_await NoteCaptureSheet::show(context, *container, std::move(args));
                }
            }
        }
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Reader][Crop][Error] ") + QString::fromUtf8(error.what()));
    }
    removeFile(croppedPath);
    removeFile(capturePath);
}

// The part of `target` that shows the content: the view of the scroll
// area that shows in it, without its scroll bars and frame; all of it when
// it holds none.
QRect contentArea(QWidget *target)
{
    auto *area = qobject_cast<QAbstractScrollArea *>(target);
    if (!area) {
        // Pages that are not current in a stack are hidden; the shown one counts.
        const QList<QAbstractScrollArea *> areas = target->findChildren<QAbstractScrollArea *>();
        // Visibility is asked relative to the target, so the answer doesn't depend on whether the
        // target's own window is showing.
        const auto shown = std::find_if(areas.cbegin(), areas.cend(), [target](const QWidget *w) {
            return w->isVisibleTo(target);
        });
        area = shown == areas.cend() ? nullptr : *shown;
    }
    if (!area)
        return target->rect();
    const QWidget *view = area->viewport();
    // In target coordinates: a 400 × 600 target with a 12 pixel scroll bar on the right gives (0,
    // 0, 388 × 600). The intersection drops any part of the view that sticks out of the target.
    return QRect(view->mapTo(target, QPoint(0, 0)), view->size()).intersected(target->rect());
}

} // namespace

void setCropperOverride(CropperOverride cropper)
{
    cropperOverride() = std::move(cropper);
}

QImage capture(QWidget *target, const QColor &background)
{
    if (!target || target->size().isEmpty())
        return {};
    const qreal ratio = 2.0;
    QImage content(target->size() * ratio, QImage::Format_ARGB32_Premultiplied);
    // With the ratio set, render() paints in logical coordinates and fills the doubled pixel size.
    // DrawChildren without the window background leaves unpainted places transparent, for the fill
    // of `composed` to show through.
    content.setDevicePixelRatio(ratio);
    content.fill(Qt::transparent);
    target->render(&content, QPoint(), QRegion(), QWidget::DrawChildren);
    const QRect shown = contentArea(target);
    QImage composed(shown.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    composed.fill(background);
    {
        QPainter painter(&composed);
        // Back to 1 so that the source rectangle counts real pixels: an area at (10, 0) of 388 ×
        // 600 is read from (20, 0) at 776 × 1200 and lands unscaled in `composed`.
        content.setDevicePixelRatio(1.0);
        painter.drawImage(QPoint(0, 0), content,
                          QRect(shown.topLeft() * ratio, shown.size() * ratio));
    }
    return composed;
}

QCoro::Task<void> cropAndSave(QWidget *contextWidget, QWidget *targetWidget, Book book,
                              AppContainer &container)
{
    QPointer<QWidget> context(contextWidget);
    QPointer<QWidget> target(targetWidget);
    const QColor background = ActiveTheme::scheme().surface;
    QPointer<BlockingProgressDialog> progress
        = BlockingProgressDialog::open(contextWidget, QString());
    QString capturePath;
    try {
        // The event loop runs during this pause, so the target may be deleted meanwhile; hence the
        // check that follows.
        co_await QCoro::sleepFor(std::chrono::milliseconds(150));
        if (!target)
            throw std::runtime_error("RenderRepaintBoundary not found");
        const QImage image = capture(target, background);
        if (image.isNull())
            throw std::runtime_error("RenderRepaintBoundary not found");
        QByteArray png;
        QBuffer buffer(&png);
        buffer.open(QIODevice::WriteOnly);
        if (!image.save(&buffer, "PNG") || png.isEmpty())
            throw std::runtime_error("Failed to convert image to bytes");
        // From here on there is a file to clean up. Until this assignment capturePath is empty,
        // which removeFile() skips, so the catch block can call it at any stage.
        capturePath = co_await StorageHelper::saveScreenCrop(png);
        if (!context) {
            removeFile(capturePath);
            co_return;
        }
        if (progress)
            progress->finish();
        QCoro::Task<std::optional<QString>> cropping = cropperOverride()
            ? cropperOverride()(capturePath)
            : ImageCropDialog::crop(context, capturePath, container.l10n());
        const std::optional<QString> cropped = co_await std::move(cropping);
        // No value means the crop was cancelled or failed. A crop finished after the context went
        // away has no place for its preview, so both files are removed.
        if (!cropped || !context) {
            removeFile(capturePath);
            if (cropped)
                removeFile(*cropped);
            co_return;
        }
        // Not awaited: the run ends while the preview is open.
        offerNote(context, capturePath, *cropped, std::move(book), &container);
    } catch (const std::exception &error) {
        removeFile(capturePath);
        if (progress && context)
            progress->finish();
        if (context)
            Snackbar::show(
                context, QStringLiteral("截取失败: Exception: ") + QString::fromUtf8(error.what()));
    }
}

} // namespace GlobalCropper
