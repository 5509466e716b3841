#include "models/assistant_models.h"

AssistantMessage AssistantMessage::user(const QString &text)
{
    AssistantMessage message;
    message.role = QStringLiteral("user");
    message.content = text;
    message.messageType = QStringLiteral("user");
    return message;
}
