#pragma once

#include "api_types.h"
#include "service_config.h"
#include "user_record.h"

#include <QByteArray>
#include <QString>

#include <chrono>

#include <functional>
#include <memory>
#include <optional>

namespace boost::asio {
class thread_pool;
}

class Database;
class DeliveryCommands;

// What the service answers, independent of the transport: a request in, a
// status and a JSON object out. Requests are answered on the service's own
// worker threads, never on the threads that serve sockets: a request may wait
// for the database or hash a password. Each thread has its own database
// connection and nothing else is shared.
class BackendService
{
public:
    explicit BackendService(ServiceConfig config);
    ~BackendService();

    const ServiceConfig &config() const { return m_config; }

    // The largest body accepted for this request target.
    qint64 bodyLimitFor(const QByteArray &target) const;

    ApiResponse handle(const QByteArray &method, const QByteArray &target, ApiRequest request);

    // Whether requests to `target` have limits that the client's address and
    // session show before the body is read.
    bool checksBeforeBody(const QByteArray &target) const;
    // On a worker thread, with the request's head alone (no body): the 429
    // when the client or its account has already used its share for
    // `target`. Nothing otherwise: the request is then read and handled as
    // usual, and its handler counts it.
    std::optional<ApiResponse> refusalBeforeBody(const QByteArray &target, ApiRequest request);

    // Runs `job` (which calls handle() for `target`) on a worker thread:
    // requests that hash a password queue for the hashing threads, all
    // others for the request threads, so a wave of sign-ins never holds up
    // the rest. `waited`: how long the request has already waited for a
    // worker and the database on an earlier hop (the check before its body),
    // which its wait for the database here continues instead of restarting.
    void runBlocking(const QByteArray &target, std::function<void()> job,
                     std::chrono::steady_clock::duration waited = {});
    // Waits for every request handed over so far.
    void joinWorkers();
    // The service begins to stop, its grace period ending at `deadline`:
    // codes waiting for their delivery command start only where its whole
    // time ends before then; the others are withdrawn and answered 503.
    void stopDeliveriesBy(std::chrono::steady_clock::time_point deadline);
    // After joinWorkers(), as the service stops: codes handed over to the
    // delivery command may still go out until `deadline`; commands still
    // running then are ended, and the codes they did not deliver withdrawn.
    void finishDeliveries(std::chrono::steady_clock::time_point deadline);
    // The service exits at once: delivery commands still running are
    // killed.
    void endDeliveriesNow();

    // This thread's connection (opened on first use).
    Database &db();

    // The client as the limits count it: the peer (`clientAddress`), or the
    // address a trusted proxy forwarded.
    QString clientAddressOf(const ApiRequest &request) const;

private:
    ApiResponse dispatch(const ApiRequest &request, const QJsonObject &body);

    // The signed-in user of the bearer token; 401 otherwise.
    UserRecord requireUser(const ApiRequest &request);
    std::optional<UserRecord> optionalUser(const ApiRequest &request);
    // A feedback report's user: a stale token does not stop a report, it is
    // then filed without an account, exactly as one sent signed out.
    std::optional<UserRecord> reportingUser(const ApiRequest &request);

    QJsonObject createSession(const UserRecord &user);

    ApiResponse sendPhoneCode(const ApiRequest &request, const QJsonObject &body);
    ApiResponse sendEmailCode(const ApiRequest &request, const QJsonObject &body);
    // Without a delivery command: writes the code to the log on the
    // delivery thread, after the answer.
    void deliverLater(const QString &target, const QString &purpose, const QString &code);
    // With a delivery command: the code request is answered (`reply`, 200)
    // once its command has started, with its whole time ahead, or 503 when
    // it finds no turn in time (the code is then withdrawn first). Whether
    // the address has an account (a new password's code goes only to one)
    // never shows in the answer: a code for none takes its turn alike.
    ApiResponse answerOnceStarted(const QString &client, const QString &target,
                                  const QString &purpose, const QString &code, qint64 codeId,
                                  QJsonObject reply);
    // On the delivery thread: withdraws the code, then answers 503.
    void refuseCode(qint64 codeId, std::function<void(ApiResponse)> answer);
    // On the delivery thread: the code, which did not go out, is deleted, so
    // it counts against no wait and no limit.
    void withdrawLater(qint64 codeId);
    ApiResponse loginWithCode(const ApiRequest &request, const QJsonObject &body,
                              const QString &channel);
    ApiResponse signupWithCode(const ApiRequest &request, const QJsonObject &body,
                               const QString &channel);
    ApiResponse loginWithPassword(const ApiRequest &request, const QJsonObject &body);
    ApiResponse setPassword(const ApiRequest &request, const QJsonObject &body);
    ApiResponse verifyPassword(const ApiRequest &request, const QJsonObject &body);
    ApiResponse logEvent(const ApiRequest &request, const QJsonObject &body);
    ApiResponse submitFeedback(const ApiRequest &request, const QJsonObject &body);
    // Inside the report's transaction: 429 when the client or the account
    // has filed its hourly share. With `serialised` false the counts are
    // only read (before the body), without waiting for reports being filed.
    void checkFeedbackLimits(Database &database, const QString &clientAddress, qint64 userId,
                             qint64 now, bool serialised = true);
    // Inside the caller's transaction: 429 with `detail` when `countSql`
    // (given `values`) counts `limit` or more of the account's requests.
    void checkAccountLimit(Database &database, qint64 userId, const QString &countSql,
                           const QVariantList &values, int limit, const QString &detail,
                           bool serialised = true);
    // assistant_endpoints.cpp
    ApiResponse assistantHome(const ApiRequest &request, const QJsonObject &body);
    ApiResponse assistantChat(const ApiRequest &request, const QJsonObject &body);

    // Counts one password try for the number from this client in a
    // transaction of its own (with the request itself for a sign-in): 429
    // when the number is locked. The returned try is forgotten again
    // (PasswordLimits::forgetTry) when the password is right.
    qint64 claimPasswordTry(const QString &phone, const QString &clientAddress,
                            bool countsAsRequest);

    ServiceConfig m_config;
    DatabaseTarget m_target;
    std::unique_ptr<boost::asio::thread_pool> m_requestThreads;
    std::unique_ptr<boost::asio::thread_pool> m_hashingThreads;
    std::unique_ptr<boost::asio::thread_pool> m_deliveryThread;
    // Runs the delivery command, when one is set.
    std::unique_ptr<DeliveryCommands> m_deliveryCommands;
    bool m_deliveriesFinished = false;
};
