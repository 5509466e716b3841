// The assistant endpoints: the home's opening message and quick prompts,
// and the streamed chat with its history kept per session and account.
#include "assistant_chat_stream.h"
#include "assistant_reply.h"
#include "assistant_store.h"
#include "backend_service.h"
#include "database.h"
#include "models/assistant_json.h"
#include "request_fields.h"
#include "services/assistant_local_responder.h"
#include "utils/app_error.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonValue>

namespace {

constexpr int kMaxMessageLength = 8000;
constexpr int kMaxRecentNotes = 20;
constexpr int kMaxRecentEvents = 50;
constexpr int kMaxQuickPrompts = 6;
constexpr qint64 kChatWindowMs = 3600 * 1000;

// The request context as the program writes it. Every part is optional; a
// part of the wrong kind is a 400.
AssistantClientContext readContext(const QJsonObject &body)
{
    // The value goes through three outcomes: absent or null gives a default context, any other
    // non-object is refused at once, and an object is read field by field below.
    const QJsonValue value = body.value(QStringLiteral("context"));
    AssistantClientContext context;
    if (value.isUndefined() || value.isNull())
        return context;
    if (!value.isObject())
        throw ApiError(400, QStringLiteral("字段 context 必须是对象"));
    // A named local, because `json` refers into it and is read until the end of the try block.
    const JsonValue converted = JsonValue::fromQJsonValue(value);
    const JsonObject &json = converted.objectRef();
    try {
        if (const std::optional<JsonObject> book
            = AssistantJson::objectIfAny(json, u"current_book"))
            context.currentBook = AssistantBookContext::fromJson(*book);
        // Notes are kept from the front of the list, events from its end. With 30 notes the first
        // 20 stay; with 70 events mid(20) keeps the last 50. A shorter list passes whole, since
        // the start index never goes below 0.
        context.recentNotes = AssistantJson::records<AssistantNoteContext>(
                                  json, u"recent_notes", &AssistantNoteContext::fromJson)
                                  .mid(0, kMaxRecentNotes);
        QList<AssistantEvent> events = AssistantJson::records<AssistantEvent>(
            json, u"recent_events", &AssistantEvent::fromJson);
        context.recentEvents = events.mid(std::max<qsizetype>(0, events.size() - kMaxRecentEvents));
        if (const std::optional<JsonObject> memory
            = AssistantJson::objectIfAny(json, u"user_memory"))
            context.userMemory = PemmoUserMemory::fromJson(*memory);
        context.personaId = AssistantJson::optionalText(json, u"persona_id");
        context.personaName = AssistantJson::optionalText(json, u"persona_name");
    } catch (const JsonFormatError &) {
        // The parsers report a wrong kind as JsonFormatError; without this translation handle()
        // would answer 500 for what is the client's mistake.
        throw ApiError(400, QStringLiteral("字段 context 格式不正确"));
    }
    return context;
}

// The models write JsonObject while ApiResponse carries a QJsonObject, so their output is
// converted here.
QJsonObject toQt(const JsonObject &object)
{
    return JsonValue(object).toQJsonValue().toObject();
}

} // namespace

// Builds the home payload from the request's context alone: nothing is read from or written to
// stored conversations. A missing current book is sent as an explicit null, so the key is present
// in either case.
ApiResponse BackendService::assistantHome(const ApiRequest &request, const QJsonObject &body)
{
    // Only the check matters here: it throws 401 for a caller who is not signed in, and the record
    // itself is not used.
    requireUser(request);
    const AssistantClientContext context = readContext(body);
    const AssistantHomePayload payload
        = AssistantLocalResponder::buildHomePayload(context, Timestamp::now().toUtc());
    QJsonArray prompts;
    for (const QString &prompt : payload.quickPrompts.mid(0, kMaxQuickPrompts))
        prompts.append(prompt);
    const AssistantMessage opening
        = AssistantReply::withWhitelistedOperations(payload.openingMessage);
    return {200,
            QJsonObject {{QStringLiteral("quick_prompts"), prompts},
                         {QStringLiteral("current_book"),
                          payload.currentBook ? QJsonValue(toQt(payload.currentBook->toJson()))
                                              : QJsonValue(QJsonValue::Null)},
                         {QStringLiteral("opening_message"), toQt(opening.toJson())}}};
}

// Records the question in one transaction and returns a stream that sends the answer afterwards.
// Without a model the reply is computed and stored here, and the stream only sends it; with one,
// the request body is prepared here and the stream stores the reply when the model is done.
ApiResponse BackendService::assistantChat(const ApiRequest &request, const QJsonObject &body)
{
    const UserRecord user = requireUser(request);
    const RequestFields fields(body);
    const QString message
        = fields.requiredText(QStringLiteral("message"), kMaxMessageLength).trimmed();
    const std::optional<qint64> requested = fields.optionalInteger(QStringLiteral("session_id"));
    const QString scene
        = fields.optionalText(QStringLiteral("scene"), 32).value_or(QStringLiteral("home"));
    ChatTurn turn;
    // All fields are read before the transaction opens, so a malformed request is refused without
    // holding it.
    turn.message = message;
    turn.context = readContext(body);

    Database &database = db();
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // The limit, the session, the question and the local reply share this transaction. A refusal
    // on the way leaves before commit(), so no empty session or unanswered question is kept from
    // it.
    Transaction transaction(database);
    // Questions of the last hour, counted over the account's sessions that
    // changed in it.
    checkAccountLimit(database, user.id,
                      QStringLiteral("SELECT COUNT(*) FROM assistant_messages"
                                     " WHERE role = 'user' AND created_at > ? AND session_id IN"
                                     " (SELECT id FROM assistant_sessions"
                                     " WHERE user_id = ? AND updated_at > ?)"),
                      {now - kChatWindowMs, user.id, now - kChatWindowMs},
                      m_config.chatMessagesPerAccountPerHour,
                      QStringLiteral("提问过于频繁，请稍后再试"));
    // A scene sent as an empty text counts as "home" too, not only an absent one. When a session
    // is continued, the scene is ignored.
    turn.sessionId = AssistantStore::openSession(
        database, user.id, requested, scene.isEmpty() ? QStringLiteral("home") : scene, now);
    // The history must be read before the question is appended: modelRequestBody() adds the
    // question itself at the end, and the model would otherwise get it twice.
    if (m_config.hasModel()) {
        const QList<AssistantStore::StoredMessage> history = AssistantStore::recentMessages(
            database, turn.sessionId, m_config.modelHistoryMessages);
        turn.modelRequest
            = AssistantReply::modelRequestBody(m_config, turn.context, history, message);
    }
    AssistantStore::appendMessage(database, turn.sessionId, QStringLiteral("user"),
                                  QStringLiteral("user"), message, QString(), QString(), now);
    if (!m_config.hasModel()) {
        // The local answer is ready at once: kept with the question, in
        // one write.
        turn.storedReply = AssistantChatStream::localReply(turn);
        AssistantStore::appendMessage(database, turn.sessionId, QStringLiteral("assistant"),
                                      turn.storedReply->messageType, turn.storedReply->content,
                                      AssistantChatStream::storedJson(*turn.storedReply),
                                      QStringLiteral("local"), now);
    }
    // Committed before the stream exists, since the model's reply is stored later in a transaction
    // of its own.
    transaction.commit();

    ApiResponse response;
    // It has to be owned by a shared_ptr: start() calls shared_from_this() to stay alive during
    // the model call.
    response.stream = std::make_shared<AssistantChatStream>(*this, std::move(turn));
    return response;
}
