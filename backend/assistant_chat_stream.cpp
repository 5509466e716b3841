#include "assistant_chat_stream.h"

#include "assistant_reply.h"
#include "assistant_store.h"
#include "backend_service.h"
#include "database.h"
#include "model_client.h"
#include "service_log.h"
#include "services/assistant_local_responder.h"

#include <QDateTime>

namespace {

// Pieces of the local reply: a few characters each, as a typed answer.
constexpr int kLocalPieceCodePoints = 4;

} // namespace

AssistantChatStream::AssistantChatStream(BackendService &service, ChatTurn turn)
    : m_service(service)
    , m_turn(std::move(turn))
{
}

AssistantChatStream::~AssistantChatStream() = default;

void AssistantChatStream::start(std::shared_ptr<EventSink> sink,
                                boost::asio::any_io_executor executor)
{
    m_sink = std::move(sink);
    m_sink->send(AssistantReply::startEvent(m_turn.sessionId));
    if (m_turn.storedReply) {
        sendPieces(m_turn.storedReply->content);
        m_sink->send(AssistantReply::finalEvent(m_turn.sessionId, *m_turn.storedReply));
        return m_sink->finish();
    }
    if (m_turn.modelRequest.isEmpty())
        return answerLocally();
    auto self = shared_from_this();
    m_model = ModelClient::start(
        executor, m_service.config(), m_turn.modelRequest,
        [self](const QString &content, const QString &reasoning) {
            self->onModelPiece(content, reasoning);
        },
        [self](const std::optional<QString> &error) { self->onModelDone(error); });
}

void AssistantChatStream::interrupt()
{
    if (m_interrupted || !m_sink)
        return;
    m_interrupted = true;
    if (m_model) {
        m_model->cancel();
        m_model.reset();
    }
    fail(QStringLiteral("服务正在停止，Pemmo 的回答中断了，请稍后再试。"));
}

AssistantMessage AssistantChatStream::localReply(const ChatTurn &turn)
{
    return AssistantReply::withWhitelistedOperations(AssistantLocalResponder::replyFor(
        turn.context, turn.message, false, Timestamp::now().toUtc()));
}

QString AssistantChatStream::storedJson(const AssistantMessage &reply)
{
    return QString::fromUtf8(JsonValue(reply.toJson()).toJsonBytes());
}

void AssistantChatStream::sendPieces(const QString &text)
{
    for (const QString &piece : AssistantReply::pieces(text, kLocalPieceCodePoints))
        m_sink->send(AssistantReply::deltaEvent(m_turn.sessionId, piece));
}

void AssistantChatStream::answerLocally()
{
    const AssistantMessage reply = localReply(m_turn);
    sendPieces(reply.content);
    complete(reply, QStringLiteral("local"));
}

void AssistantChatStream::onModelPiece(const QString &content, const QString &reasoning)
{
    if (m_interrupted)
        return;
    if (m_sink->isClosed()) {
        // Nobody reads the answer any more: stop the model call.
        m_model->cancel();
        return;
    }
    // A model that writes past what it was asked for (or never stops) is
    // not followed further: what it sent is relayed and kept until then.
    m_replyBytes += content.toUtf8().size() + reasoning.toUtf8().size();
    if (m_replyBytes > m_service.config().modelReplyByteBound())
        return stopOverlongAnswer();
    if (!reasoning.isEmpty()) {
        m_modelReasoning += reasoning;
        m_sink->send(AssistantReply::reasoningEvent(m_turn.sessionId, reasoning));
    }
    if (!content.isEmpty()) {
        m_modelText += content;
        m_sink->send(AssistantReply::deltaEvent(m_turn.sessionId, content));
    }
}

void AssistantChatStream::stopOverlongAnswer()
{
    m_interrupted = true;
    m_model->cancel();
    m_model.reset();
    ServiceLog::write(QStringLiteral("assistant model answer in session %1 passed %2 bytes "
                                     "(model_max_tokens %3): ended")
                          .arg(QString::number(m_turn.sessionId),
                               QString::number(m_service.config().modelReplyByteBound()),
                               QString::number(m_service.config().modelMaxTokens)));
    fail(QStringLiteral("Pemmo 的回答过长，已中断，请换个问法再试。"));
}

void AssistantChatStream::onModelDone(const std::optional<QString> &error)
{
    if (m_interrupted)
        return;
    // The call is over: nothing of it is kept past this answer.
    m_model.reset();
    if (error)
        ServiceLog::write(QStringLiteral("assistant model failed: %1").arg(*error));
    const bool gotText = !m_modelText.trimmed().isEmpty();
    if (error && gotText)
        return fail(QStringLiteral("Pemmo 的回答中断了，请稍后再试。"));
    if (!gotText) {
        // Nothing usable came (a failure before the first piece, or only
        // blank text): the local responder answers the question.
        return answerLocally();
    }
    // The model's text with the local rules' sources, chips and operations.
    const AssistantMessage base = AssistantLocalResponder::replyFor(
        m_turn.context, m_turn.message, false, Timestamp::now().toUtc());
    const AssistantMessage reply = AssistantReply::withWhitelistedOperations(base.copyWith(
        m_modelText, {QStringLiteral("assistant_reply"), m_modelReasoning, std::nullopt}));
    complete(reply, QStringLiteral("model"));
}

void AssistantChatStream::complete(const AssistantMessage &reply, const QString &answeredBy)
{
    try {
        Database &db = m_service.db();
        Transaction transaction(db);
        AssistantStore::appendMessage(db, m_turn.sessionId, QStringLiteral("assistant"),
                                      reply.messageType, reply.content, storedJson(reply),
                                      answeredBy, QDateTime::currentMSecsSinceEpoch());
        transaction.commit();
    } catch (const std::exception &) {
        // The database already logged why; the reader learns the answer was
        // not kept instead of seeing a reply that is gone on reload.
        return fail(QStringLiteral("服务暂时不可用，请稍后再试"));
    }
    m_sink->send(AssistantReply::finalEvent(m_turn.sessionId, reply));
    m_sink->finish();
}

void AssistantChatStream::fail(const QString &message)
{
    m_sink->send(AssistantReply::errorEvent(m_turn.sessionId, message));
    m_sink->finish();
}
