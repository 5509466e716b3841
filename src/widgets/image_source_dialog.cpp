#include "widgets/image_source_dialog.h"

#include "l10n/app_localizations.h"
#include "widgets/dialog_result.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

namespace {
constexpr int kCamera = 2;
constexpr int kFiles = 3;
} // namespace

ImageSourceDialog::ImageSourceDialog(QWidget *parent, const AppLocalizations &l10n,
                                     const QString &title, bool offerCamera)
    : QDialog(parent)
    , m_camera(new QPushButton(l10n.pick(u"Take Photo", u"拍照"), this))
    , m_files(new QPushButton(l10n.pick(u"Select Multiple", u"相册多选"), this))
{
    setObjectName(QStringLiteral("ImageSourceDialog"));
    setWindowTitle(title);
    auto *layout = new QVBoxLayout(this);
    auto *heading = new QLabel(title, this);
    heading->setTextFormat(Qt::PlainText);
    heading->setStyleSheet(QStringLiteral("font-size: 18px; font-weight: bold;"));
    layout->addWidget(heading);
    auto *buttons = new QDialogButtonBox(this);
    m_camera->setObjectName(QStringLiteral("imageSourceCamera"));
    m_files->setObjectName(QStringLiteral("imageSourceFiles"));
    m_camera->setFlat(true);
    m_files->setFlat(true);
    // The button box shows every button it lays out, so a camera choice
    // that is not offered stays out of it.
    if (offerCamera)
        buttons->addButton(m_camera, QDialogButtonBox::ActionRole);
    else
        m_camera->hide();
    buttons->addButton(m_files, QDialogButtonBox::ActionRole);
    layout->addWidget(buttons);
    connect(m_camera, &QPushButton::clicked, this, [this] { done(kCamera); });
    connect(m_files, &QPushButton::clicked, this, [this] { done(kFiles); });
}

QCoro::Task<std::optional<ImageSourceDialog::Source>>
ImageSourceDialog::ask(QWidget *parent, const AppLocalizations &l10n, QString title,
                       bool offerCamera)
{
    const int result =
        co_await awaitDialogResult(new ImageSourceDialog(parent, l10n, title, offerCamera));
    if (result == kCamera && offerCamera)
        co_return Source::camera;
    if (result == kFiles)
        co_return Source::files;
    co_return std::nullopt;
}
