#include "repositories/assistant_repository.h"

#include "services/backend_auth_store.h"
#include "utils/logger.h"

#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

AssistantRepository::AssistantRepository(QNetworkAccessManager &network, BackendAuthStore &auth,
                                         QString baseUrl)
    : m_network(network), m_auth(auth), m_baseUrl(std::move(baseUrl))
{
}

QUrl AssistantRepository::uri(const QString &baseUrl, const QString &path)
{
    if (baseUrl.startsWith(QLatin1String("http://")) || baseUrl.startsWith(QLatin1String("https://"))) {
        QUrl url(baseUrl);
        QString basePath = url.path();
        if (basePath.endsWith(QLatin1Char('/')))
            basePath.chop(1);
        url.setPath(basePath + path);
        return url;
    }
    QString base = baseUrl;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + path);
}

QCoro::Task<void> AssistantRepository::logEvent(AssistantEvent event)
{
    try {
        const std::optional<QString> token = co_await m_auth.getAccessToken();
        if (!token || token->isEmpty())
            co_return;
        QNetworkRequest request(uri(m_baseUrl, QStringLiteral("/assistant/events")));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + token->toUtf8());
        request.setTransferTimeout(kEventTimeoutMs);
        const QByteArray body = JsonValue(event.toUploadJson()).toJsonBytes();
        QPointer<QNetworkReply> reply = m_network.post(request, body);
        co_await reply.data();
        if (reply)
            reply->deleteLater();
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Assistant][Warning] Event upload dropped: ")
                    + QString::fromUtf8(error.what()));
    }
}
