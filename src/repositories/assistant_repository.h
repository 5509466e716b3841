#pragma once

#include "models/assistant_event.h"

#include <QString>
#include <QUrl>

#include <qcoro/qcorotask.h>

class BackendAuthStore;
class QNetworkAccessManager;

// The assistant's gateway to the backend service. So far it only uploads
// behaviour events; the chat stream and home payload join it later.
class AssistantRepository
{
public:
    static constexpr int kEventTimeoutMs = 15000;

    AssistantRepository(QNetworkAccessManager &network, BackendAuthStore &auth, QString baseUrl);

    // The endpoint's address under the base address: an absolute base keeps
    // its scheme, host, port, query and fragment and gets the path appended
    // (one trailing "/" of the base dropped); any other base is a plain path.
    static QUrl uri(const QString &baseUrl, const QString &path);

    // POSTs the event to "/assistant/events" when an access token is stored.
    // The reply is not read and every failure is swallowed.
    QCoro::Task<void> logEvent(AssistantEvent event);

private:
    QNetworkAccessManager &m_network;
    BackendAuthStore &m_auth;
    QString m_baseUrl;
};
