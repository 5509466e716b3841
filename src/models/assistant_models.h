#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>

#include <optional>

// The assistant's message records as the chat history stores them. The
// assistant subsystem adds their JSON forms and the rest of its records.

// One source a reply cites ("book", "note", "memory").
struct AssistantSource
{
    QString type;
    QString title;
    QString snippet;

    bool operator==(const AssistantSource &) const = default;
};

// A suggested action chip under a reply.
struct AssistantAction
{
    QString type;
    QString label;
    std::optional<QString> target;
    JsonObject payload;

    bool operator==(const AssistantAction &) const = default;
};

// An in-app operation that a reply proposes.
struct AssistantProposedOperation
{
    QString type;
    QString label;
    QString previewText;
    QString riskLevel = QStringLiteral("cautious");
    bool requiresConfirmation = false;
    QString confirmationMessage;
    JsonObject payload;

    bool operator==(const AssistantProposedOperation &) const = default;
};

// The metadata of one model call.
struct LlmCallMetadata
{
    std::optional<QString> requestId;
    std::optional<QString> modelName;
    std::optional<qint64> promptTokens;
    std::optional<qint64> completionTokens;
    std::optional<qint64> totalTokens;
    std::optional<QString> finishReason;
    QString source = QStringLiteral("local"); // "local", "native", "backend"

    bool operator==(const LlmCallMetadata &) const = default;
};

// One chat message. Treated as an immutable value: make a changed copy.
struct AssistantMessage
{
    QString role; // "user" or "assistant"
    QString content;
    QString messageType; // "user", "assistant_reply", "assistant_error", "operation_result", ...
    QString reasoningContent;
    QList<AssistantSource> sources;
    QList<AssistantAction> suggestedActions;
    QList<AssistantProposedOperation> proposedOperations;
    Timestamp createdAt = Timestamp::now();
    std::optional<LlmCallMetadata> llmMetadata;

    // The user's question: role and type "user", created now, nothing else.
    static AssistantMessage user(const QString &text);

    bool operator==(const AssistantMessage &) const = default;
};

// The outcome of one question: the backend session and the reply.
struct AssistantChatResult
{
    std::optional<qint64> sessionId;
    AssistantMessage reply;

    bool operator==(const AssistantChatResult &) const = default;
};
