#pragma once

#include "models/llm_tool_call.h"

#include <QWidget>

class QPushButton;

// Stand-in: the function name and two buttons.
class ToolActionConfirmSheet : public QWidget
{
    Q_OBJECT
public:
    explicit ToolActionConfirmSheet(const LlmToolCall &toolCall, QWidget *parent = nullptr);
    static QString humanReadableDescription(const LlmToolCall &toolCall);

signals:
    void confirmRequested();
    void cancelRequested();
};
