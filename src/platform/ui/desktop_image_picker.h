#pragma once

#include "platform/image_picker.h"

// Pictures from a file dialog, and from the first camera that Qt Multimedia
// finds, through a small preview dialog with a shutter button.
class LocaleNotifier;

class DesktopImagePicker final : public ImagePicker
{
public:
    explicit DesktopImagePicker(const LocaleNotifier &locale);

    bool hasCamera() const override;
    QCoro::Task<QStringList> pickImages(QWidget *parent) override;
    QCoro::Task<std::optional<QString>> takePhoto(QWidget *parent) override;

private:
    const LocaleNotifier &m_locale;
};
