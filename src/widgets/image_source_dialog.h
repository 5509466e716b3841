#pragma once

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <optional>

class AppLocalizations;
class QPushButton;

// Asks where new pictures come from: the camera (offered only when one is
// attached) or several files at once.
class ImageSourceDialog : public QDialog
{
    Q_OBJECT
public:
    enum class Source { camera, files };

    ImageSourceDialog(QWidget *parent, const AppLocalizations &l10n, const QString &title,
                      bool offerCamera);

    QPushButton *cameraButton() const { return m_camera; }
    QPushButton *filesButton() const { return m_files; }

    // None when dismissed.
    static QCoro::Task<std::optional<Source>> ask(QWidget *parent, const AppLocalizations &l10n,
                                                  QString title, bool offerCamera);

private:
    QPushButton *m_camera;
    QPushButton *m_files;
};
