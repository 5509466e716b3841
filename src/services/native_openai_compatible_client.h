#pragma once

#include "models/assistant_models.h"
#include "models/pemmo_model_profile.h"
#include "services/native_llm_response.h"
#include "utils/event_stream.h"
#include "utils/json_value.h"

#include <QList>
#include <QNetworkRequest>
#include <QPointer>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

class QNetworkAccessManager;

// The HTTP client of a service the user described in a model profile, over
// the OpenAI-compatible chat-completions interface. Knows nothing of the
// conversation: callers pass the prompts or the whole message list, and the
// tool definitions. Every request reads the profile afresh.
//
// Deadlines: a one-shot request must have its whole answer within the
// profile's timeoutSeconds; a streamed one must have its status and headers
// within it, and may then stream as long as the service keeps sending.
//
// Failures: ModelRequestError with the text the user sees (the service's
// error message, a time-out, a connection error), JsonFormatError for an
// answer with values of the wrong type. The key is never part of a message.
class NativeOpenAiCompatibleClient
{
public:
    static inline const QString kTestSystemPrompt
        = QStringLiteral("You are a connection test responder.");
    static inline const QString kTestUserPrompt = QStringLiteral("Reply with exactly: OK");

    // Every request goes through `network` (the container's).
    explicit NativeOpenAiCompatibleClient(QNetworkAccessManager &network);

    // One-shot: the system and user messages (the pictures as content parts).
    // With reasoning on and a 400 whose message mentions "reason", asks once
    // more without the reasoning keys.
    QCoro::Task<NativeLlmResponse> chat(QString apiKey, PemmoModelProfile profile,
                                        QString systemPrompt, QString userPrompt,
                                        QList<AssistantImageInput> imageInputs = {});
    // Streamed `chat`; one `chat` answer when the profile does not stream.
    // With reasoning on, any 400 is asked once more without it.
    EventStream<NativeLlmResponse> streamChat(QString apiKey,
                                              QList<AssistantImageInput> imageInputs,
                                              PemmoModelProfile profile, QString systemPrompt,
                                              QString userPrompt);
    // One-shot over the caller's messages, with the tools (tool choice
    // "auto") when there are any; the answer carries the tool calls.
    QCoro::Task<NativeLlmResponse> chatWithMessages(QString apiKey, JsonArray messages,
                                                    PemmoModelProfile profile,
                                                    JsonArray tools = {});
    // Streamed `chatWithMessages` without tools.
    EventStream<NativeLlmResponse> streamChatWithMessages(QString apiKey, JsonArray messages,
                                                          PemmoModelProfile profile);
    // `chat` with the fixed connection-test prompts.
    QCoro::Task<NativeLlmResponse> testConnection(QString apiKey, PemmoModelProfile profile);

    // The base address with its path followed by the profile's path ("/" put
    // in front, "/chat/completions" when empty; one trailing "/" of the base
    // path dropped). Throws ModelRequestError for a malformed address.
    static QUrl buildUri(const PemmoModelProfile &profile);
    // The request body; keys in the interface's order.
    static JsonObject buildBody(const PemmoModelProfile &profile, JsonArray messages, bool stream,
                                bool withReasoning, const JsonArray &tools = {});
    // The system message and the user message (content parts with pictures).
    static JsonArray promptMessages(const QString &systemPrompt, const QString &userPrompt,
                                    const QList<AssistantImageInput> &imageInputs);
    // POST request with the headers in order: JSON content type, bearer key,
    // then the profile's headers (which replace the first two by name).
    static QNetworkRequest buildRequest(const QString &apiKey, const PemmoModelProfile &profile);

private:
    struct HttpResult
    {
        int status = 0;
        QByteArray body;
    };

    static QCoro::Task<HttpResult> post(QPointer<QNetworkAccessManager> network, QString apiKey,
                                        QByteArray body, PemmoModelProfile profile);
    static QCoro::Task<NativeLlmResponse> oneShot(QPointer<QNetworkAccessManager> network,
                                                  QString apiKey, PemmoModelProfile profile,
                                                  JsonArray messages, JsonArray tools,
                                                  bool reasoningAllowed);
    static QCoro::Task<void> produceStream(QPointer<QNetworkAccessManager> network,
                                           std::shared_ptr<EventSink<NativeLlmResponse>> sink,
                                           QString apiKey, PemmoModelProfile profile,
                                           JsonArray messages, bool reasoningAllowed);
    static QCoro::Task<void> produceOneShot(std::shared_ptr<EventSink<NativeLlmResponse>> sink,
                                            QCoro::Task<NativeLlmResponse> answer);

    QPointer<QNetworkAccessManager> m_network;
};
