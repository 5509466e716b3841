/*
 * Converts the assistant's messages, stream events and home data to and from JSON, and makes
 * changed copies of messages and home state. Reading nests: a "final" stream event is read as a
 * chat result, that reads its reply as a message, and the message reads its sources, actions and
 * operations. The AssistantJson readers supply fallbacks for absent fields and throw on a wrong
 * type, so one bad nested field fails the whole record. The copyWith methods leave the original
 * untouched.
 */
#include "models/assistant_models.h"

#include "models/assistant_json.h"

using namespace AssistantJson;

AssistantSource AssistantSource::fromJson(const JsonObject &json)
{
    // The values are matched by position and all three are texts, so a swapped pair would still
    // compile.
    return {text(json, u"type"), text(json, u"title"), text(json, u"snippet")};
}

JsonObject AssistantSource::toJson() const
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("title"), title},
            {QStringLiteral("snippet"), snippet}};
}

AssistantAction AssistantAction::fromJson(const JsonObject &json)
{
    return {text(json, u"type"), text(json, u"label"), optionalText(json, u"target"),
            object(json, u"payload")};
}

JsonObject AssistantAction::toJson() const
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("label"), label},
            {QStringLiteral("target"), target},
            {QStringLiteral("payload"), payload}};
}

AssistantProposedOperation AssistantProposedOperation::fromJson(const JsonObject &json)
{
    AssistantProposedOperation operation;
    operation.type = text(json, u"type");
    operation.label = text(json, u"label");
    operation.previewText = text(json, u"preview_text");
    // Risk level and confirmation are read independently: without either key the operation is
    // "cautious" and requiresConfirmation is false.
    operation.riskLevel = text(json, u"risk_level", QStringLiteral("cautious"));
    operation.requiresConfirmation = boolean(json, u"requires_confirmation");
    operation.confirmationMessage = text(json, u"confirmation_message");
    operation.payload = object(json, u"payload");
    return operation;
}

JsonObject AssistantProposedOperation::toJson() const
{
    return {{QStringLiteral("type"), type},
            {QStringLiteral("label"), label},
            {QStringLiteral("preview_text"), previewText},
            {QStringLiteral("risk_level"), riskLevel},
            {QStringLiteral("requires_confirmation"), requiresConfirmation},
            {QStringLiteral("confirmation_message"), confirmationMessage},
            {QStringLiteral("payload"), payload}};
}

// The keys are camelCase here, unlike the snake_case of the other records, and toJson has to use
// the same spelling. Without a "source" the call counts as "local".
LlmCallMetadata LlmCallMetadata::fromJson(const JsonObject &json)
{
    LlmCallMetadata metadata;
    metadata.requestId = optionalText(json, u"requestId");
    metadata.modelName = optionalText(json, u"modelName");
    metadata.promptTokens = optionalInteger(json, u"promptTokens");
    metadata.completionTokens = optionalInteger(json, u"completionTokens");
    metadata.totalTokens = optionalInteger(json, u"totalTokens");
    metadata.finishReason = optionalText(json, u"finishReason");
    metadata.source = text(json, u"source", QStringLiteral("local"));
    return metadata;
}

JsonObject LlmCallMetadata::toJson() const
{
    return {{QStringLiteral("requestId"), requestId},
            {QStringLiteral("modelName"), modelName},
            {QStringLiteral("promptTokens"), promptTokens},
            {QStringLiteral("completionTokens"), completionTokens},
            {QStringLiteral("totalTokens"), totalTokens},
            {QStringLiteral("finishReason"), finishReason},
            {QStringLiteral("source"), source}};
}

// Sets both role and message type, since fromJson's fallbacks for them, "assistant" and
// "assistant_reply", describe the other side of the chat.
AssistantMessage AssistantMessage::user(const QString &text)
{
    AssistantMessage message;
    message.role = QStringLiteral("user");
    message.content = text;
    message.messageType = QStringLiteral("user");
    return message;
}

// The content is always replaced, even by an empty text; the other fields change only when set in
// `changes`. An empty reasoning text that is set therefore clears the old one, while metadata can
// be replaced but not removed.
AssistantMessage AssistantMessage::copyWith(const QString &newContent, const Changes &changes) const
{
    AssistantMessage copy = *this;
    copy.content = newContent;
    if (changes.messageType)
        copy.messageType = *changes.messageType;
    if (changes.reasoningContent)
        copy.reasoningContent = *changes.reasoningContent;
    if (changes.llmMetadata)
        copy.llmMetadata = changes.llmMetadata;
    return copy;
}

AssistantMessage AssistantMessage::fromJson(const JsonObject &json)
{
    AssistantMessage message;
    message.role = text(json, u"role", QStringLiteral("assistant"));
    message.content = text(json, u"content");
    message.messageType = text(json, u"message_type", QStringLiteral("assistant_reply"));
    message.reasoningContent = text(json, u"reasoning_content");
    // List entries that are not objects are skipped, but an object with a wrongly typed field
    // throws and takes the whole message with it. The next two lists behave alike.
    message.sources = records<AssistantSource>(json, u"sources", &AssistantSource::fromJson);
    message.suggestedActions
        = records<AssistantAction>(json, u"suggested_actions", &AssistantAction::fromJson);
    message.proposedOperations = records<AssistantProposedOperation>(
        json, u"proposed_operations", &AssistantProposedOperation::fromJson);
    if (const auto created = readDate(json, u"created_at"))
        message.createdAt = *created;
    // Metadata that is no object is ignored; once it is an object, its fields are checked as
    // strictly as any others.
    if (const auto metadata = objectIfAny(json, u"llmMetadata"))
        message.llmMetadata = LlmCallMetadata::fromJson(*metadata);
    return message;
}

// The time keeps its own zone here, unlike the UTC times of the book and note contexts. The LLM
// metadata is not among the keys, so it does not survive a round trip.
JsonObject AssistantMessage::toJson() const
{
    return {{QStringLiteral("role"), role},
            {QStringLiteral("content"), content},
            {QStringLiteral("message_type"), messageType},
            {QStringLiteral("reasoning_content"), reasoningContent},
            {QStringLiteral("sources"), toArray(sources)},
            {QStringLiteral("suggested_actions"), toArray(suggestedActions)},
            {QStringLiteral("proposed_operations"), toArray(proposedOperations)},
            {QStringLiteral("created_at"), asIsDate(createdAt)}};
}

AssistantChatResult AssistantChatResult::fromJson(const JsonObject &json)
{
    AssistantChatResult result;
    result.sessionId = optionalInteger(json, u"session_id");
    // Without a "reply" the message is read from an empty object: role "assistant", type
    // "assistant_reply" and no content.
    result.reply = AssistantMessage::fromJson(object(json, u"reply"));
    return result;
}

AssistantStreamEvent AssistantStreamEvent::fromJson(const JsonObject &json)
{
    AssistantStreamEvent event;
    event.type = text(json, u"type");
    event.sessionId = optionalInteger(json, u"session_id");
    // Both delta kinds carry their text under "delta", and the type decides where it goes:
    // {"type": "reasoning_delta", "delta": "x"} fills only reasoningDelta. A "final" event holds
    // the result's keys at its own top level, hence the same object is passed on. Other types
    // bring just the session id and message.
    if (event.type == u"delta")
        event.delta = text(json, u"delta");
    else if (event.type == u"reasoning_delta")
        event.reasoningDelta = text(json, u"delta");
    else if (event.type == u"final")
        event.result = AssistantChatResult::fromJson(json);
    event.message = optionalText(json, u"message");
    return event;
}

AssistantHomePayload AssistantHomePayload::fromJson(const JsonObject &json)
{
    AssistantHomePayload payload;
    payload.quickPrompts = texts(json, u"quick_prompts");
    // A "current_book" that is not an object just means no book, whereas an "opening_message" of
    // the wrong type throws.
    if (const auto book = objectIfAny(json, u"current_book"))
        payload.currentBook = AssistantBookContext::fromJson(*book);
    payload.openingMessage = AssistantMessage::fromJson(object(json, u"opening_message"));
    return payload;
}

// An unset change means "keep", so it cannot also mean "remove"; the two clear flags exist for
// that. They are applied last and win: a session id of 5 together with clearSessionId gives none.
AssistantHomeState AssistantHomeState::copyWith(const Changes &changes) const
{
    AssistantHomeState copy = *this;
    if (changes.context)
        copy.context = *changes.context;
    if (changes.payload)
        copy.payload = *changes.payload;
    if (changes.messages)
        copy.messages = *changes.messages;
    if (changes.sessionId)
        copy.sessionId = changes.sessionId;
    if (changes.isSending)
        copy.isSending = *changes.isSending;
    if (changes.visibleCount)
        copy.visibleCount = *changes.visibleCount;
    if (changes.pendingToolCall)
        copy.pendingToolCall = changes.pendingToolCall;
    if (changes.clearSessionId)
        copy.sessionId.reset();
    if (changes.clearPendingToolCall)
        copy.pendingToolCall.reset();
    return copy;
}

QList<AssistantMessage> AssistantHomeState::visibleMessages() const
{
    // Returns everything when the count covers the list, which also keeps the start position below
    // from going negative.
    if (messages.size() <= visibleCount)
        return messages;
    // Takes the newest messages from the end of the list: 10 messages with a count of 3 start at
    // index 7. A count of 0 or less starts at the end and gives an empty list.
    return messages.mid(messages.size() - qMax<qint64>(visibleCount, 0));
}
