/*
 * Builds a one-line text prompt and turns its outcome into an optional string. The constructor
 * stacks title, message, field and buttons, and wires the buttons to accept() and reject(). The
 * two add methods let a subclass insert widgets by position, so they depend on the order in which
 * the constructor fills its layouts. ask() copies the text at the moment of acceptance and returns
 * it once the dialog has finished.
 */
#include "widgets/text_prompt_dialog.h"

#include "widgets/dialog_result.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

#include <memory>

TextPromptDialog::TextPromptDialog(QWidget *parent, const Options &options)
    : QDialog(parent ? parent->window() : nullptr)
{
    // Shares the look of the kit's confirmation dialogs.
    setObjectName(QStringLiteral("ConfirmDialog"));
    setWindowTitle(options.title);
    setModal(true);
    setMinimumWidth(options.minimumWidth);
    setMaximumWidth(560);
    m_layout = new QVBoxLayout(this);
    m_layout->setContentsMargins(24, 24, 24, 20);
    m_layout->setSpacing(options.spacing);
    m_title = new QLabel(options.title, this);
    m_title->setObjectName(QStringLiteral("DialogTitle"));
    m_title->setTextFormat(Qt::PlainText);
    m_title->setWordWrap(options.wrapTitle);
    m_layout->addWidget(m_title);
    // Made before the message, which needs it as its buddy, but added to the layout after it.
    m_field = makeField(this, options.fieldName, options.hint, options.password);
    if (!options.message.isEmpty()) {
        m_message = new QLabel(options.message, this);
        m_message->setObjectName(QStringLiteral("DialogMessage"));
        m_message->setTextFormat(Qt::PlainText);
        m_message->setWordWrap(options.wrapMessage);
        m_message->setBuddy(m_field);
        m_layout->addWidget(m_message);
    }
    m_layout->addWidget(m_field);

    m_cancel = new QPushButton(options.cancelLabel, this);
    m_cancel->setProperty("variant", QStringLiteral("text"));
    m_cancel->setCursor(Qt::PointingHandCursor);
    m_confirm = new QPushButton(options.confirmLabel, this);
    if (!options.confirmVariant.isEmpty())
        m_confirm->setProperty("variant", options.confirmVariant);
    m_confirm->setCursor(Qt::PointingHandCursor);
    // Enter in the field therefore confirms.
    m_confirm->setDefault(true);
    m_buttons = new QHBoxLayout;
    m_buttons->setSpacing(8);
    m_buttons->addStretch(1);
    m_buttons->addWidget(m_cancel);
    m_buttons->addWidget(m_confirm);
    // This spacing and the button row must remain the last two items, because addBelowField()
    // counts back from the end.
    m_layout->addSpacing(4);
    m_layout->addLayout(m_buttons);
    connect(m_cancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_confirm, &QPushButton::clicked, this, &QDialog::accept);
    m_field->setFocus();
}

QLineEdit *TextPromptDialog::makeField(QWidget *parent, const QString &objectName,
                                       const QString &hint, bool password)
{
    auto *field = new QLineEdit(parent);
    field->setObjectName(objectName);
    if (password) {
        field->setEchoMode(QLineEdit::Password);
        // U+2022, the bullet, whatever the style would draw.
        field->setStyleSheet(QStringLiteral("lineedit-password-character: 8226;"));
    }
    field->setPlaceholderText(hint);
    return field;
}

// Without a message the layout holds title, field, spacing and buttons: the count is 4 and the
// widget goes in at index 2. A second one goes in at 3, so widgets keep the order of the calls.
void TextPromptDialog::addBelowField(QWidget *widget)
{
    // Before the spacing and the buttons.
    m_layout->insertWidget(m_layout->count() - 2, widget);
}

void TextPromptDialog::addButton(QPushButton *button)
{
    // The row starts as stretch, Cancel, Confirm, so the first button goes in at index 2. Later
    // ones land directly before Confirm, to the right of earlier ones.
    m_buttons->insertWidget(m_buttons->indexOf(m_confirm), button);
}

QCoro::Task<std::optional<QString>> TextPromptDialog::ask(TextPromptDialog *dialog, bool trimmed)
{
    // The field goes with the dialog, which may be gone by the time the
    // answer comes back.
    auto typed = std::make_shared<QString>();
    connect(dialog, &QDialog::accepted, dialog, [dialog, typed, trimmed] {
        *typed = trimmed ? dialog->m_field->text().trimmed() : dialog->m_field->text();
    });
    const int answer = co_await awaitDialogResult(dialog);
    // Checked by the result and not by the text, so confirming an empty field gives an empty
    // string, while cancelling gives none.
    if (answer != QDialog::Accepted)
        co_return std::nullopt;
    co_return *typed;
}
