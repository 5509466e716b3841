#include "widgets/image_import_mode_dialog.h"

#include "l10n/app_localizations.h"
#include "utils/completion.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

ImageImportModeDialog::ImageImportModeDialog(QWidget *parent, const AppLocalizations &l10n)
    : QDialog(parent ? parent->window() : nullptr)
    , m_cancel(new QPushButton(l10n.pick(u"Cancel", u"取消"), this))
    , m_gallery(new QPushButton(l10n.pick(u"Image Gallery", u"图片画册"), this))
    , m_epub(new QPushButton(l10n.pick(u"Convert to EPUB", u"转为 EPUB"), this))
{
    // Shares the look of the kit's confirmation dialogs.
    setObjectName(QStringLiteral("ConfirmDialog"));
    const QString title = l10n.pick(u"Select Image Mode", u"选择图片阅读方式");
    setWindowTitle(title);
    setModal(true);
    setMinimumWidth(360);
    setMaximumWidth(600);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    auto *titleLabel = new QLabel(title, this);
    titleLabel->setObjectName(QStringLiteral("DialogTitle"));
    layout->addWidget(titleLabel);
    auto *message = new QLabel(
        l10n.pick(u"How would you like to import these images?", u"这组图片要以哪种方式导入？"),
        this);
    message->setObjectName(QStringLiteral("DialogMessage"));
    message->setWordWrap(true);
    layout->addWidget(message);

    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_gallery->setProperty("variant", QStringLiteral("tonal"));
    m_epub->setDefault(true);
    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    for (QPushButton *button : {m_cancel, m_gallery, m_epub}) {
        button->setCursor(Qt::PointingHandCursor);
        buttons->addWidget(button);
    }
    layout->addSpacing(4);
    layout->addLayout(buttons);

    connect(m_cancel, &QPushButton::clicked, this, [this] { done(Cancelled); });
    connect(m_gallery, &QPushButton::clicked, this, [this] { done(Gallery); });
    connect(m_epub, &QPushButton::clicked, this, [this] { done(Epub); });
}

QCoro::Task<std::optional<bool>> promptImageImportMode(QWidget *parent,
                                                       const AppLocalizations &l10n)
{
    auto *dialog = new ImageImportModeDialog(parent, l10n);
    auto completion = std::make_shared<Completion>();
    QObject::connect(dialog, &QDialog::finished, completion.get(),
                     [c = completion.get()](int result) { c->complete(result); });
    QObject::connect(dialog, &QObject::destroyed, completion.get(),
                     [c = completion.get()] { c->complete(int(ImageImportModeDialog::Cancelled)); });
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->open();
    const int answer = (co_await completion->wait()).toInt();
    if (answer == ImageImportModeDialog::Gallery)
        co_return true;
    if (answer == ImageImportModeDialog::Epub)
        co_return false;
    co_return std::nullopt;
}
