#include "widgets/tool_action_confirm_sheet.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

ToolActionConfirmSheet::ToolActionConfirmSheet(const LlmToolCall &toolCall, QWidget *parent)
    : QWidget(parent)
{
    auto *layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(humanReadableDescription(toolCall), this));
    auto *buttons = new QHBoxLayout;
    auto *cancel = new QPushButton(QStringLiteral("取消"), this);
    cancel->setObjectName(QStringLiteral("toolCancelButton"));
    auto *confirm = new QPushButton(QStringLiteral("确认执行"), this);
    confirm->setObjectName(QStringLiteral("toolConfirmButton"));
    buttons->addWidget(cancel);
    buttons->addWidget(confirm);
    layout->addLayout(buttons);
    connect(cancel, &QPushButton::clicked, this, &ToolActionConfirmSheet::cancelRequested);
    connect(confirm, &QPushButton::clicked, this, &ToolActionConfirmSheet::confirmRequested);
}

QString ToolActionConfirmSheet::humanReadableDescription(const LlmToolCall &toolCall)
{
    return QStringLiteral("Pemmo想要执行：") + toolCall.name;
}
