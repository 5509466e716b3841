#pragma once

#include "models/assistant_models.h"
#include "models/record_id.h"
#include "utils/timestamp.h"

#include <QString>

#include <optional>

// A stored chat message, collection "ChatMessageRecord". Made only by
// fromMessage; sources, suggested actions and proposed operations are not
// stored.
struct ChatMessageRecord
{
    qint64 id = RecordId::autoIncrement;
    Timestamp createdAt;
    QString role;
    QString content;
    QString messageType;
    QString reasoningContent;
    std::optional<QString> llmRequestId;
    std::optional<QString> modelName;
    std::optional<qint64> promptTokens;
    std::optional<qint64> completionTokens;
    std::optional<qint64> totalTokens;
    std::optional<QString> finishReason;
    std::optional<QString> llmSource;
    std::optional<qint64> backendSessionId;

    static ChatMessageRecord fromMessage(const AssistantMessage &message,
                                         std::optional<qint64> sessionId = std::nullopt);
    // Metadata comes back only when a request id, model name, prompt-token
    // count or source was stored (source "local" when none was).
    AssistantMessage toMessage() const;

    bool operator==(const ChatMessageRecord &) const = default;
};
