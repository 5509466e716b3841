#pragma once

#include "models/assistant_event.h"
#include "models/llm_tool_call.h"
#include "models/pemmo_user_memory.h"
#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

struct Note;

// The records of a conversation with the assistant and of the context sent
// with each question. Immutable values: make a changed copy. Their JSON keys
// are snake case except the call metadata's; every fromJson reads a value of
// the wrong JSON type as an error (JsonFormatError) and missing or null
// values as the field's default. Times go through AssistantJson's codec.

// One source a reply cites ("book", "note", "memory").
struct AssistantSource
{
    QString type;
    QString title;
    QString snippet;

    static AssistantSource fromJson(const JsonObject &json);
    JsonObject toJson() const;

    bool operator==(const AssistantSource &) const = default;
};

// A suggested action chip under a reply ("open_book", "review_notes",
// "prefill_prompt").
struct AssistantAction
{
    QString type;
    QString label;
    std::optional<QString> target;
    JsonObject payload;

    static AssistantAction fromJson(const JsonObject &json);
    JsonObject toJson() const;

    bool operator==(const AssistantAction &) const = default;
};

// An in-app operation that a reply proposes; its type, risk level and
// payload keys come from AssistantActionCatalog.
struct AssistantProposedOperation
{
    QString type;
    QString label;
    QString previewText;
    QString riskLevel = QStringLiteral("cautious");
    bool requiresConfirmation = false;
    QString confirmationMessage;
    JsonObject payload;

    static AssistantProposedOperation fromJson(const JsonObject &json);
    JsonObject toJson() const;

    bool operator==(const AssistantProposedOperation &) const = default;
};

// The metadata of one model call. Its JSON keys are camel case.
struct LlmCallMetadata
{
    std::optional<QString> requestId;
    std::optional<QString> modelName;
    std::optional<qint64> promptTokens;
    std::optional<qint64> completionTokens;
    std::optional<qint64> totalTokens;
    std::optional<QString> finishReason;
    QString source = QStringLiteral("local"); // "local", "native", "backend"

    static LlmCallMetadata fromJson(const JsonObject &json);
    // All seven keys, a missing value as null.
    JsonObject toJson() const;

    bool operator==(const LlmCallMetadata &) const = default;
};

// One chat message.
struct AssistantMessage
{
    QString role = QStringLiteral("assistant"); // "user" or "assistant"
    QString content;
    // "user", "assistant_reply", "assistant_error", "operation_result", or one
    // of the local responder's kinds.
    QString messageType = QStringLiteral("assistant_reply");
    QString reasoningContent;
    QList<AssistantSource> sources;
    QList<AssistantAction> suggestedActions;
    QList<AssistantProposedOperation> proposedOperations;
    Timestamp createdAt = Timestamp::now();
    std::optional<LlmCallMetadata> llmMetadata;

    // The user's question: role and type "user", created now, nothing else.
    static AssistantMessage user(const QString &text);

    struct Changes
    {
        std::optional<QString> messageType = std::nullopt;
        std::optional<QString> reasoningContent = std::nullopt;
        std::optional<LlmCallMetadata> llmMetadata = std::nullopt;
    };
    // The content is always replaced; role, lists and time stay.
    AssistantMessage copyWith(const QString &newContent, const Changes &changes) const;
    AssistantMessage copyWith(const QString &newContent) const { return copyWith(newContent, {}); }

    // A missing or unparsable "created_at" reads as now; "llmMetadata" is
    // read only when it is an object.
    static AssistantMessage fromJson(const JsonObject &json);
    // Without the call metadata (the chat history keeps it apart); the time
    // in its own zone.
    JsonObject toJson() const;

    bool operator==(const AssistantMessage &) const = default;
};

// The book the user read last.
struct AssistantBookContext
{
    std::optional<qint64> bookId;
    std::optional<QString> contentKey;
    QString title;
    QString author;
    QString format;
    double progress = 0; // 0..1
    std::optional<QString> epubCfi;
    qint64 currentPage = 0;
    qint64 totalPages = 0;
    std::optional<Timestamp> lastReadAt;

    static AssistantBookContext fromJson(const JsonObject &json);
    JsonObject toJson() const;

    bool operator==(const AssistantBookContext &) const = default;
};

// One recent note.
struct AssistantNoteContext
{
    std::optional<qint64> noteId;
    std::optional<qint64> bookId;
    QString bookTitle;
    std::optional<QString> content;
    std::optional<QString> comment;
    QString title;
    QString plainText;
    QString summary;
    QString documentType = QStringLiteral("note");
    std::optional<double> sourceProgress;
    std::optional<QString> sourceCfi;
    std::optional<Timestamp> createdAt;
    QStringList tags;

    // Ids below 1 (a note of no book is stored with -1) become none; tags are
    // the linked tag names in link order.
    static AssistantNoteContext fromNote(const Note &note);
    // "plain_text" and "summary" fall back to "content" and "comment".
    static AssistantNoteContext fromJson(const JsonObject &json);
    // All thirteen keys.
    JsonObject toJson() const;
    // The nine keys the request context carries.
    JsonObject toApiJson() const;

    bool operator==(const AssistantNoteContext &) const = default;
};

// The request context of one question or home refresh. Only written.
struct AssistantClientContext
{
    std::optional<AssistantBookContext> currentBook;
    QList<AssistantNoteContext> recentNotes; // newest first
    QList<AssistantEvent> recentEvents; // oldest first
    PemmoUserMemory userMemory;
    std::optional<QString> personaId;
    std::optional<QString> personaName;

    JsonObject toJson() const;

    bool operator==(const AssistantClientContext &) const = default;
};

// A picture attached to a question (own model only).
struct AssistantImageInput
{
    QString dataUri; // "data:" URI with Base64 content
    QString mimeType;
    QString assetHref; // the picture's path inside the book
    QString altText;

    JsonObject toJson() const;

    bool operator==(const AssistantImageInput &) const = default;
};

// The outcome of one question: the backend session and the reply.
struct AssistantChatResult
{
    std::optional<qint64> sessionId;
    AssistantMessage reply;

    // A missing "reply" gives an empty "assistant_reply" created now.
    static AssistantChatResult fromJson(const JsonObject &json);

    bool operator==(const AssistantChatResult &) const = default;
};

// One event of a streamed answer: "start", "delta", "reasoning_delta",
// "final", "error", "tool_result_applied", "tool_call_pending_confirm" or
// "tool_loop_stopped".
// Why the user's own model gave no answer to a question (the local responder
// answered instead): what the chat tells the user. `detail` is the service's
// or the network's own words, never the key.
struct ModelFailure
{
    enum class Kind {
        Refused, // the service refused the key (401, 403)
        Status, // another error status
        Timeout, // no answer within `timeoutSeconds`
        BadAnswer, // an answer that could not be read
        Connection, // the service could not be reached
        Other,
        WebPage, // a web page came back (with `status`), not a model's answer
        Settings, // the stored own-model settings could not be read
        Keyring, // the key could not be read from the system keyring (`keyring` says why)
    };
    // Why the system keyring did not give the key.
    enum class Keyring {
        Refused, // it refused access
        Locked, // the key is in a locked collection
        Unavailable, // there is no keyring to ask
        Failed, // anything else
    };
    Kind kind = Kind::Other;
    Keyring keyring = Keyring::Failed;
    int status = 0;
    qint64 timeoutSeconds = 0;
    QString detail;

    bool operator==(const ModelFailure &) const = default;
};

struct AssistantStreamEvent
{
    QString type;
    std::optional<qint64> sessionId;
    QString delta;
    QString reasoningDelta;
    std::optional<AssistantChatResult> result;
    std::optional<QString> message;
    std::optional<LlmToolCall> pendingToolCall; // never read from JSON
    std::optional<QString> toolResultText; // never read from JSON
    std::optional<ModelFailure> modelFailure; // "model_failed" only; never read from JSON

    // One line object of the backend stream.
    static AssistantStreamEvent fromJson(const JsonObject &json);

    bool operator==(const AssistantStreamEvent &) const = default;
};

// What the assistant home shows besides the messages.
struct AssistantHomePayload
{
    QStringList quickPrompts;
    std::optional<AssistantBookContext> currentBook;
    AssistantMessage openingMessage;

    static AssistantHomePayload fromJson(const JsonObject &json);

    bool operator==(const AssistantHomePayload &) const = default;
};

// The conversation as the conversation state holds it.
struct AssistantHomeState
{
    AssistantClientContext context;
    AssistantHomePayload payload;
    QList<AssistantMessage> messages; // oldest first
    std::optional<qint64> sessionId;
    bool isSending = false;
    qint64 visibleCount = 10;
    std::optional<LlmToolCall> pendingToolCall;

    struct Changes
    {
        std::optional<AssistantClientContext> context = std::nullopt;
        std::optional<AssistantHomePayload> payload = std::nullopt;
        std::optional<QList<AssistantMessage>> messages = std::nullopt;
        std::optional<qint64> sessionId = std::nullopt;
        std::optional<bool> isSending = std::nullopt;
        std::optional<qint64> visibleCount = std::nullopt;
        std::optional<LlmToolCall> pendingToolCall = std::nullopt;
        // Each wins over a value given beside it.
        bool clearSessionId = false;
        bool clearPendingToolCall = false;
    };
    AssistantHomeState copyWith(const Changes &changes) const;

    // The newest visibleCount messages, in order.
    QList<AssistantMessage> visibleMessages() const;

    bool operator==(const AssistantHomeState &) const = default;
};
