#pragma once

#include <QDialog>

#include <qcoro/qcorotask.h>

#include <optional>

class QHBoxLayout;
class QLabel;
class QLineEdit;
class QPushButton;
class QVBoxLayout;

// Asks for one line of text (a password, a key, a name) in the look of the
// kit's confirmation dialogs: a title, an optional message, the field, and
// Cancel and Confirm (the default button). Accepted by Confirm; rejected by
// Cancel, Escape or the window's close button.
class TextPromptDialog : public QDialog
{
    Q_OBJECT
public:
    struct Options
    {
        QString title;
        // Under the title; none when empty.
        QString message;
        QString fieldName;
        QString hint;
        QString cancelLabel;
        QString confirmLabel;
        // The typed text shows as bullets.
        bool password = false;
        // Where the dialogs that use it differ in their looks.
        int spacing = 16;
        int minimumWidth = 380;
        bool wrapTitle = true;
        bool wrapMessage = true;
        // The confirm button's variant; empty for the filled one.
        QString confirmVariant;
    };

    TextPromptDialog(QWidget *parent, const Options &options);

    QLabel *titleLabel() const { return m_title; }
    QLabel *messageLabel() const { return m_message; }
    QLineEdit *field() const { return m_field; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *confirmButton() const { return m_confirm; }

    // A field like the dialog's own.
    static QLineEdit *makeField(QWidget *parent, const QString &objectName, const QString &hint,
                                bool password);

    // Opens the dialog and gives the text (trimmed when asked) on Confirm,
    // none otherwise. The text is taken while the dialog still exists.
    static QCoro::Task<std::optional<QString>> ask(TextPromptDialog *dialog, bool trimmed);

protected:
    // Puts `widget` below the field, above the buttons.
    void addBelowField(QWidget *widget);
    // Puts `button` between Cancel and Confirm.
    void addButton(QPushButton *button);

private:
    QVBoxLayout *m_layout;
    QHBoxLayout *m_buttons;
    QLabel *m_title;
    QLabel *m_message = nullptr;
    QLineEdit *m_field;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
};
