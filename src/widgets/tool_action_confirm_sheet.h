#pragma once

#include "models/llm_tool_call.h"

#include <QWidget>

class QFrame;
class QLabel;
class QPushButton;

// Asks the user whether the model may run one of its action tools: one plain
// sentence on what it wants to do, the function name under it, and "取消" /
// "确认执行". It only reports the tap; whoever opened it closes it and runs or
// drops the call. Chinese only, like every text of the assistant.
class ToolActionConfirmSheet : public QWidget
{
    Q_OBJECT
public:
    explicit ToolActionConfirmSheet(const LlmToolCall &toolCall, QWidget *parent = nullptr);

    // The sentence for a call, by its function name; an argument that is
    // absent reads "null".
    static QString humanReadableDescription(const LlmToolCall &toolCall);

    QLabel *descriptionLabel() const { return m_description; }
    QPushButton *cancelButton() const { return m_cancel; }
    QPushButton *confirmButton() const { return m_confirm; }

signals:
    void confirmRequested();
    void cancelRequested();

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyTheme();

    QLabel *m_icon;
    QFrame *m_box;
    QLabel *m_description;
    QLabel *m_functionName;
    QPushButton *m_cancel;
    QPushButton *m_confirm;
};
