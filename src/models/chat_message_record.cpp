/*
 * Flattens a chat message into its storable record and rebuilds it. The optional call metadata is
 * spread over separate optional fields on the way in and gathered on the way out, so a new
 * metadata field has to be added in both directions.
 */
#include "models/chat_message_record.h"

ChatMessageRecord ChatMessageRecord::fromMessage(const AssistantMessage &message,
                                                 std::optional<qint64> sessionId)
{
    ChatMessageRecord record;
    record.createdAt = message.createdAt;
    record.role = message.role;
    record.content = message.content;
    record.messageType = message.messageType;
    record.reasoningContent = message.reasoningContent;
    // Without metadata all seven call fields stay none, which tells toMessage to attach none
    // either.
    if (message.llmMetadata) {
        const LlmCallMetadata &meta = *message.llmMetadata;
        record.llmRequestId = meta.requestId;
        record.modelName = meta.modelName;
        record.promptTokens = meta.promptTokens;
        record.completionTokens = meta.completionTokens;
        record.totalTokens = meta.totalTokens;
        record.finishReason = meta.finishReason;
        // The source is a plain text in the metadata, so this field is always set here. It alone
        // makes toMessage restore the metadata, even when the call gave only a finish reason.
        record.llmSource = meta.source;
    }
    record.backendSessionId = sessionId;
    return record;
}

AssistantMessage ChatMessageRecord::toMessage() const
{
    AssistantMessage message;
    message.role = role;
    message.content = content;
    message.messageType = messageType;
    message.reasoningContent = reasoningContent;
    message.createdAt = createdAt;
    if (llmRequestId || modelName || promptTokens || llmSource) {
        LlmCallMetadata meta;
        meta.requestId = llmRequestId;
        meta.modelName = modelName;
        meta.promptTokens = promptTokens;
        meta.completionTokens = completionTokens;
        meta.totalTokens = totalTokens;
        meta.finishReason = finishReason;
        meta.source = llmSource.value_or(QStringLiteral("local"));
        message.llmMetadata = meta;
    }
    return message;
}
