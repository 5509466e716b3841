#pragma once

#include "models/book.h"

#include <QImage>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <optional>

class AppContainer;
class QWidget;

// A screen crop of a reader: the content captured at twice its size on the
// screen's background, framed in the crop dialog, previewed, and kept as a
// picture note through the note capture sheet. The capture and the cropped
// picture are temporary files, removed once the run and its sheets are over.
namespace GlobalCropper {

// The content at pixel ratio 2 over `background` (transparent parts show
// it). A scroll area showing in `target` gives only its view: the scroll
// bars beside the pages are no part of the picture. Null when there is
// nothing to capture.
QImage capture(QWidget *target, const QColor &background);

// One capture-crop-offer run; its errors become a notice ("截取失败: ...").
// Completes when the cropper closed; the preview sheet may still be open.
QCoro::Task<void> cropAndSave(QWidget *context, QWidget *target, Book book,
                              AppContainer &container);

// Replaces the interactive cropper (tests): given the capture's path, the
// cropped file's path or none.
using CropperOverride = std::function<QCoro::Task<std::optional<QString>>(QString)>;
void setCropperOverride(CropperOverride cropper);

} // namespace GlobalCropper
