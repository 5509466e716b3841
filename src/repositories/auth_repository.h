#pragma once

#include "models/auth_models.h"
#include "utils/app_error.h"

#include <QString>

#include <qcoro/qcorotask.h>

class BackendAuthStore;
class QNetworkAccessManager;

// A failed account request: the backend's "detail", the raw body, or
// "请求失败 (status)"; also the missing-token refusal of the password check.
class BackendAuthException : public AppError
{
public:
    using AppError::AppError;
};

// The REST client of the backend's nine "/auth/..." endpoints. Every call is
// one JSON POST; sign-ins and sign-ups store the session before returning it.
class BackendAuthRepository
{
public:
    static constexpr int kTransferTimeoutMs = 30000;

    BackendAuthRepository(QNetworkAccessManager &network, BackendAuthStore &store, QString baseUrl);

    const QString &baseUrl() const { return m_baseUrl; }

    QCoro::Task<PhoneCodeResponse> sendCode(QString phone, QString purpose);
    QCoro::Task<PhoneCodeResponse> sendEmailCode(QString email);
    QCoro::Task<AuthSession> loginWithPhone(QString phone, QString code);
    QCoro::Task<AuthSession> loginWithEmail(QString email, QString code);
    QCoro::Task<AuthSession> loginWithPassword(QString phone, QString password);
    QCoro::Task<AuthSession> signupWithPhone(QString phone, QString code, QString displayName);
    QCoro::Task<AuthSession> signupWithEmail(QString email, QString code, QString displayName);
    // Also refreshes the stored session when it belongs to the same phone.
    QCoro::Task<AuthUser> setPassword(QString phone, QString code, QString newPassword);
    // Fails with "请先登录账号" without sending anything when no token is stored.
    QCoro::Task<VerificationChallenge> verifyPassword(QString password);

    // The message of an error reply, by the account endpoints' rule.
    static QString errorMessage(int status, const QByteArray &body);
    // A 2xx body: empty is {}, anything else must be a JSON object.
    static JsonObject decodeSuccess(const QByteArray &body);

private:
    QCoro::Task<JsonObject> post(QString path, JsonObject body, QString bearerToken = {});
    QCoro::Task<AuthSession> storeSession(JsonObject reply);

    QNetworkAccessManager &m_network;
    BackendAuthStore &m_store;
    QString m_baseUrl;
};
