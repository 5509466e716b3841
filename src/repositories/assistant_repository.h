#pragma once

#include "models/assistant_event.h"
#include "models/assistant_models.h"
#include "utils/app_error.h"
#include "utils/event_stream.h"
#include "utils/json_value.h"

#include <QList>
#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>
#include <vector>

class BackendAuthStore;
class NativeLlmRepository;
class QNetworkAccessManager;
class QNetworkReply;

// A backend request that failed; the message is what the user reads.
class AssistantBackendException : public AppError
{
public:
    using AppError::AppError;

    // "请求失败 (N)", unless the body says more: its "detail", else
    // "message", else "error" when that is a text; the raw body when the
    // body is not JSON or the field found is not a text.
    static AssistantBackendException fromStatus(int statusCode, const QString &body);
};

// A question with pictures and no own model to take them.
class UnsupportedAssistantOperation : public AppError
{
public:
    using AppError::AppError;
};

// The assistant's gateway to answers. For each question it picks the road:
// the user's own model when one is configured, else the backend's chat
// stream when signed in, else an "error" event. It fetches the home payload
// from the backend when that would answer (the local responder's otherwise)
// and uploads behaviour events. Failures of a question arrive as "error"
// events, except a question with pictures that no own model can take, and an
// own model failing on a question with pictures.
//
// The access token goes only into the "Authorization" header; nothing here
// logs it.
class AssistantRepository
{
public:
    static constexpr int kEventTimeoutMs = 15000;
    // A backend that sends nothing for this long (before the headers or
    // between lines) is given up.
    static constexpr int kDefaultIdleTimeoutMs = 60000;

    static inline const QString kImageNeedsCustomModel
        = QStringLiteral("Image question requires a custom model");
    static inline const QString kSignInFirst = QStringLiteral("请先登录账号");
    static inline const QString kSignInForCloudChat
        = QStringLiteral("请先登录账号后再使用Pemmo云端对话。");
    static inline const QString kNetworkFailed = QStringLiteral("网络请求失败，请检查网络后再试。");

    // Without an own-model repository the own model never answers (the event
    // logger's instance, which only uploads).
    AssistantRepository(QNetworkAccessManager &network, BackendAuthStore &auth, QString baseUrl,
                        NativeLlmRepository *nativeLlmRepository = nullptr);
    virtual ~AssistantRepository();

    // The endpoint's address under the base address: an absolute base keeps
    // its scheme, host, port, query and fragment and gets the path appended
    // (one trailing "/" of the base dropped); any other base is a plain path.
    static QUrl uri(const QString &baseUrl, const QString &path);

    // The backend's payload when it would answer, else (and on any failure)
    // the local responder's.
    virtual QCoro::Task<AssistantHomePayload> fetchHomePayload(AssistantClientContext context);

    // The answer as events; the road is chosen when the stream is first read.
    virtual EventStream<AssistantStreamEvent> streamMessage(AssistantClientContext context,
                                                            JsonArray history,
                                                            QList<AssistantImageInput> imageInputs,
                                                            QString message,
                                                            std::optional<qint64> sessionId);

    // POSTs the event to "/assistant/events" when an access token is stored.
    // The reply is not read and every failure is swallowed. Nothing is sent
    // when the repository is gone by the time the token has been read.
    QCoro::Task<void> logEvent(AssistantEvent event);

    void setIdleTimeoutMs(int ms) { m_idleTimeoutMs = ms; }
    int idleTimeoutMs() const { return m_idleTimeoutMs; }

    // The local responder's reply as a stream: "start", one "delta" per code
    // point of its text, "final".
    static std::vector<AssistantStreamEvent>
    localMessageEvents(const AssistantClientContext &context, const QString &message,
                       std::optional<qint64> sessionId);
    static AssistantStreamEvent backendUnavailable(const QString &message,
                                                   std::optional<qint64> sessionId);
    // The error's text without its first "Exception: "; a blank one reads
    // "网络请求失败，请检查网络后再试。".
    static QString backendErrorMessage(const QString &errorText);
    // A whole reply's body as text, by the character set its content type
    // names (a JSON type without one is UTF-8, any other Latin-1).
    static QString decodeBody(const QByteArray &body, const QByteArray &contentType);

private:
    using Sink = std::shared_ptr<EventSink<AssistantStreamEvent>>;

    QCoro::Task<QString> accessToken();
    QCoro::Task<bool> shouldUseCustomModel();
    static QCoro::Task<void> answer(AssistantRepository *self, Sink sink,
                                    AssistantClientContext context, JsonArray history,
                                    QList<AssistantImageInput> imageInputs, QString message,
                                    std::optional<qint64> sessionId);
    static QCoro::Task<void> streamBackend(AssistantRepository *self, Sink sink, QString token,
                                           AssistantClientContext context, QString message,
                                           std::optional<qint64> sessionId);
    QCoro::Task<AssistantHomePayload> requestHomePayload(QString token,
                                                         AssistantClientContext context);
    QString idleTimeoutMessage() const;

    QNetworkAccessManager &m_network;
    BackendAuthStore &m_auth;
    QString m_baseUrl;
    NativeLlmRepository *m_nativeLlmRepository = nullptr;
    int m_idleTimeoutMs = kDefaultIdleTimeoutMs;
    // False once the repository is gone, for uploads that were still waiting
    // for their token.
    std::shared_ptr<bool> m_alive = std::make_shared<bool>(true);
};
