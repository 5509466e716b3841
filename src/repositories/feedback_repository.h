#pragma once

#include "models/feedback_models.h"
#include "utils/app_error.h"

#include <QString>

#include <qcoro/qcorotask.h>

class BackendAuthStore;
class QNetworkAccessManager;

// A feedback report the service refused or never received: the reply's
// "detail", the raw body, "请求失败 (status)", or the network's own error.
class FeedbackException : public AppError
{
public:
    using AppError::AppError;
};

// Posts feedback reports to the backend's "/feedback/issues", with the
// stored access token when there is one.
class FeedbackRepository
{
public:
    static constexpr int kTransferTimeoutMs = 30000;

    FeedbackRepository(QNetworkAccessManager &network, BackendAuthStore &store, QString baseUrl);

    QCoro::Task<FeedbackSubmitResult> submitFeedback(FeedbackIssueDraft draft);

    // The reply as a JSON object (a 2xx reply with an empty body is {}), or
    // the error of a failed one.
    static JsonObject decode(int status, const QByteArray &body);

private:
    QNetworkAccessManager &m_network;
    BackendAuthStore &m_store;
    QString m_baseUrl;
};
