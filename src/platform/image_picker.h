#pragma once

#include <QString>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <optional>

class QWidget;

// Where pictures come from: a file dialog (several at once) or a camera.
// Readers, the shelf and the notes ask through this so tests can put in a
// fake. Results are absolute file paths; cancelling gives nothing.
class ImagePicker
{
public:
    virtual ~ImagePicker() = default;

    // False when no camera is attached; callers then hide the camera choice.
    virtual bool hasCamera() const = 0;

    // Empty when the user cancels.
    virtual QCoro::Task<QStringList> pickImages(QWidget *parent) = 0;

    // One photo, written to a temporary file; none when cancelled or when no
    // camera could take it.
    virtual QCoro::Task<std::optional<QString>> takePhoto(QWidget *parent) = 0;
};
