#pragma once

#include "event_stream.h"
#include "models/assistant_models.h"

#include <QByteArray>
#include <QString>

#include <memory>

class BackendService;
class ModelClient;

// One question the chat stream answers; the session and the question are
// already stored.
struct ChatTurn
{
    qint64 sessionId = 0;
    QString message; // trimmed
    AssistantClientContext context;
    QByteArray modelRequest; // empty: the local responder answers
    // The local responder's reply, already stored with the question (no
    // model configured): only sent.
    std::optional<AssistantMessage> storedReply;
};

// The answer to one question, sent as "start", the text in "delta" pieces
// (and "reasoning_delta" from a model that reasons), then "final" with the
// whole reply once it is stored. With a model configured the pieces are the
// model's, relayed as they arrive; when the model fails before its first
// piece the local responder answers instead, and when it fails later the
// stream ends with an "error" event, as it does when the model's text and
// reasoning pass their bound in bytes. The proposed operations are always
// the local rules', limited to the whitelist.
class AssistantChatStream
    : public EventStream
    , public std::enable_shared_from_this<AssistantChatStream>
{
public:
    AssistantChatStream(BackendService &service, ChatTurn turn);
    ~AssistantChatStream() override;

    void start(std::shared_ptr<EventSink> sink, boost::asio::any_io_executor executor) override;
    // Ends with an "error" event; the model call stops and nothing more is
    // stored.
    void interrupt() override;

    // The local responder's answer to the turn's question, stamped now, its
    // operations limited to the whitelist.
    static AssistantMessage localReply(const ChatTurn &turn);
    // How a reply is kept in the database.
    static QString storedJson(const AssistantMessage &reply);

private:
    void answerLocally();
    void sendPieces(const QString &text);
    void onModelPiece(const QString &content, const QString &reasoning);
    void onModelDone(const std::optional<QString> &error);
    // The model's answer passed its bound: the call stops, the stream ends
    // with an "error" event and nothing is stored.
    void stopOverlongAnswer();
    // Stores the reply, then sends "final" and ends the body.
    void complete(const AssistantMessage &reply, const QString &answeredBy);
    void fail(const QString &message);

    BackendService &m_service;
    ChatTurn m_turn;
    std::shared_ptr<EventSink> m_sink;
    std::shared_ptr<ModelClient> m_model;
    QString m_modelText;
    QString m_modelReasoning;
    // The model's text and reasoning so far, in UTF-8 bytes.
    qint64 m_replyBytes = 0;
    bool m_interrupted = false;
};
