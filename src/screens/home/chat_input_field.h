#pragma once

#include "widgets/text_fields.h"

// The chat's input field: Enter sends, Shift+Enter starts a new line; it
// grows from one to four lines with its text.
class ChatInputField : public PlainTextField
{
    Q_OBJECT
public:
    static constexpr int kMaxLines = 4;

    explicit ChatInputField(QWidget *parent = nullptr);
    int visibleLines() const { return m_lines; }

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitHeight();
    int m_lines = 1;
};
