/*
 * Builds a message box with one or two buttons and lets callers co_await its outcome. The helpers
 * allocate a ConfirmDialog on the heap and hand it to awaitDialogResult, which opens it, waits and
 * deletes it, so neither helper keeps the pointer. The buttons do nothing but accept or reject;
 * that result code becomes the bool of confirmDialog and is dropped by messageDialog.
 */
#include "widgets/confirm_dialog.h"

#include <QCoreApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/dialog_result.h"

namespace {

QString qtText(const char *text)
{
    // Qt's own catalogue carries these in every language it ships.
    return QCoreApplication::translate("QPlatformTheme", text);
}

} // namespace

ConfirmDialog::ConfirmDialog(QWidget *parent, const ConfirmDialogOptions &options, bool showCancel)
    : QDialog(parent ? parent->window() : nullptr)
    , m_confirm(new QPushButton(
          options.confirmLabel.isEmpty() ? qtText("OK") : options.confirmLabel, this))
{
    setObjectName(QStringLiteral("ConfirmDialog"));
    setWindowTitle(options.title.isEmpty() ? QStringLiteral("Brindova") : options.title);
    setModal(true);
    setMinimumWidth(360);
    setMaximumWidth(560);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(24, 24, 24, 20);
    layout->setSpacing(16);
    if (!options.title.isEmpty()) {
        auto *title = new QLabel(options.title, this);
        title->setObjectName(QStringLiteral("DialogTitle"));
        // Plain text keeps Qt from guessing at rich text, so a title holding angle brackets is
        // shown as typed.
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        layout->addWidget(title);
    }
    auto *message = new QLabel(options.message, this);
    message->setObjectName(QStringLiteral("DialogMessage"));
    message->setTextFormat(Qt::PlainText);
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(message);

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    buttons->addStretch(1);
    if (showCancel) {
        // Created only on request; otherwise m_cancel stays null, and cancelButton() returns null.
        m_cancel = new QPushButton(
            options.cancelLabel.isEmpty() ? qtText("Cancel") : options.cancelLabel, this);
        m_cancel->setProperty("variant", QStringLiteral("text"));
        m_cancel->setCursor(Qt::PointingHandCursor);
        connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
        buttons->addWidget(m_cancel);
    }
    m_confirm->setProperty("variant",
                           options.destructive ? QStringLiteral("danger") : QStringLiteral("text"));
    if (!showCancel || options.destructive)
        m_confirm->setDefault(true);
    m_confirm->setCursor(Qt::PointingHandCursor);
    connect(m_confirm, &QPushButton::clicked, this, &QDialog::accept);
    buttons->addWidget(m_confirm);
    layout->addSpacing(4);
    layout->addLayout(buttons);
}

QCoro::Task<bool> confirmDialog(QWidget *parent, ConfirmDialogOptions options)
{
    const int result = co_await awaitDialogResult(new ConfirmDialog(parent, options, true));
    co_return result == QDialog::Accepted;
}

QCoro::Task<void> messageDialog(QWidget *parent, const QString &title, const QString &message)
{
    // Both references are read before the first suspension, since a QCoro task starts running at
    // once. Nothing after the co_await may use them, as the caller's strings can be gone by then.
    ConfirmDialogOptions options;
    options.title = title;
    options.message = message;
    co_await awaitDialogResult(new ConfirmDialog(parent, options, false));
}
