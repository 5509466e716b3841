/*
 * Sends one feedback report as a JSON POST and returns the parsed answer. submitFeedback() adds
 * the stored token if there is one, waits for the reply and hands status and body to decode().
 * Missing responses, error statuses and unreadable bodies all come out as FeedbackException.
 */
#include "repositories/feedback_repository.h"

#include "repositories/assistant_repository.h"
#include "repositories/auth_repository.h"
#include "services/backend_auth_store.h"
#include "utils/logger.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

FeedbackRepository::FeedbackRepository(QNetworkAccessManager &network, BackendAuthStore &store,
                                       QString baseUrl)
    : m_network(network)
    , m_store(store)
    , m_baseUrl(std::move(baseUrl))
{
}

// Any status outside 200 to 299 throws, whatever the body holds. For a success, an AppError from
// reading the body is rethrown with its message under this repository's own type.
JsonObject FeedbackRepository::decode(int status, const QByteArray &body)
{
    // The account endpoints read their replies by the same rule.
    if (status < 200 || status > 299)
        throw FeedbackException(BackendAuthRepository::errorMessage(status, body));
    try {
        return BackendAuthRepository::decodeSuccess(body);
    } catch (const AppError &error) {
        throw FeedbackException(error.message());
    }
}

QCoro::Task<FeedbackSubmitResult> FeedbackRepository::submitFeedback(FeedbackIssueDraft draft)
{
    auto reading = m_store.getAccessToken();
    const std::optional<QString> token = co_await std::move(reading);

    QNetworkRequest request(
        AssistantRepository::uri(m_baseUrl, QStringLiteral("/feedback/issues")));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // A missing or empty token is no error: the report then goes out without the header.
    if (token && !token->isEmpty())
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
    request.setTransferTimeout(kTransferTimeoutMs);
    // The reply is released with deleteLater() because the coroutine may be resumed from one of
    // the reply's own signals, where deleting it directly would destroy the sender.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        m_network.post(request, JsonValue(draft.toJson()).toJsonBytes()),
        [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray data = reply->readAll();
    // No status means that no HTTP response arrived, for instance after a timeout, so only the
    // network's own text can explain it. An answer such as 404 does have a status and goes through
    // decode() with its body.
    if (!status.isValid())
        throw FeedbackException(reply->errorString());
    const JsonObject json = decode(status.toInt(), data);
    FeedbackSubmitResult result;
    try {
        result = FeedbackSubmitResult::fromJson(json);
    } catch (const AppError &error) {
        throw FeedbackException(error.message());
    }
    Logger::log(QStringLiteral("[Feedback] submitted: ") + result.issueNumber);
    co_return result;
}
