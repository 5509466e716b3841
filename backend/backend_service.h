#pragma once

#include "api_types.h"
#include "service_config.h"
#include "user_record.h"

#include <QByteArray>
#include <QString>

class Database;

// What the service answers, independent of the transport: a request in, a
// status and a JSON object out. Runs on any of the server's threads; each
// thread has its own database connection and nothing else is shared.
class BackendService
{
public:
    explicit BackendService(ServiceConfig config);

    const ServiceConfig &config() const { return m_config; }

    // The largest body accepted for this request target.
    qint64 bodyLimitFor(const QByteArray &target) const;

    ApiResponse handle(const QByteArray &method, const QByteArray &target, ApiRequest request);

    // This thread's connection (opened on first use).
    Database &db();

private:
    ApiResponse dispatch(const ApiRequest &request, const QJsonObject &body);

    // The signed-in user of the bearer token; 401 otherwise.
    UserRecord requireUser(const ApiRequest &request);
    std::optional<UserRecord> optionalUser(const ApiRequest &request);

    QJsonObject createSession(const UserRecord &user);

    ApiResponse sendPhoneCode(const ApiRequest &request, const QJsonObject &body);
    ApiResponse sendEmailCode(const ApiRequest &request, const QJsonObject &body);
    ApiResponse loginWithCode(const QJsonObject &body, const QString &channel);
    ApiResponse signupWithCode(const QJsonObject &body, const QString &channel);
    ApiResponse loginWithPassword(const QJsonObject &body);
    ApiResponse setPassword(const QJsonObject &body);
    ApiResponse verifyPassword(const ApiRequest &request, const QJsonObject &body);
    ApiResponse logEvent(const ApiRequest &request, const QJsonObject &body);
    ApiResponse submitFeedback(const ApiRequest &request, const QJsonObject &body);
    // assistant_endpoints.cpp
    ApiResponse assistantHome(const ApiRequest &request, const QJsonObject &body);
    ApiResponse assistantChat(const ApiRequest &request, const QJsonObject &body);

    void checkPasswordFailures(qint64 userId);
    void recordPasswordFailure(qint64 userId);

    ServiceConfig m_config;
    DatabaseTarget m_target;
};
