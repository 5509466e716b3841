/*
 * Takes a request from its raw target to an answer: a thread pool is picked for it, the client's
 * address is worked out, the base path, method, type and JSON are checked, and the exact path
 * selects an endpoint method. Endpoints refuse by throwing ApiError, which handle() turns into a
 * status and a detail. They reach the database through db(), one connection per thread, so helpers
 * such as createSession() take part in the caller's open transaction. Codes are delivered and
 * withdrawn as jobs on a single delivery thread. On destruction the workers are joined before the
 * deliveries, because requests queue new ones.
 */
#include "backend_service.h"

#include "database.h"
#include "delivery_commands.h"
#include "password_limits.h"
#include "request_fields.h"
#include "secrets.h"
#include "service_log.h"
#include "verification_codes.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QSqlQuery>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>

#include <future>
#include <memory>

namespace {

// Cuts the target at the first '?', so "/auth/send-code?x=1" gives "/auth/send-code". Percent
// escapes are left as they are, and the base path is still in front; callers that run before
// handle() therefore compare endings.
QString pathOf(const QByteArray &target)
{
    QByteArray path = target;
    const qsizetype query = path.indexOf('?');
    if (query >= 0)
        path.truncate(query);
    return QString::fromUtf8(path);
}

// The endpoints that hash a password.
bool hashesPassword(const QString &path)
{
    return path.endsWith(QLatin1String("/auth/login/password"))
        || path.endsWith(QLatin1String("/auth/password/set"))
        || path.endsWith(QLatin1String("/auth/password/verify"));
}

// A hash of a password nobody knows, checked where an account has none, so
// a wrong sign-in takes as long whether or not the account has a password.
const QString &dummyPasswordHash()
{
    static const QString hash = Secrets::hashPassword(Secrets::newToken());
    return hash;
}

namespace ip = boost::asio::ip;

// An IPv4 address in IPv6 clothing ("::ffff:10.7.0.1", as a dual-stack
// socket or a proxy may give it) is that IPv4 address: it counts as one
// client, whichever form it comes in.
ip::address plainAddress(const ip::address &address)
{
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        return ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return address;
}

// An entry without '/' is a single address, one with '/' is a network, and a ':' in it marks IPv6.
// An entry that does not parse matches nobody, and the search goes on with the next.
bool isTrustedProxy(const QStringList &proxies, const ip::address &peer)
{
    const ip::address address = plainAddress(peer);
    for (const QString &proxy : proxies) {
        boost::system::error_code ec;
        const std::string text = proxy.toStdString();
        if (!proxy.contains(QLatin1Char('/'))) {
            const ip::address trusted = ip::make_address(text, ec);
            if (!ec && plainAddress(trusted) == address)
                return true;
        } else if (!proxy.contains(QLatin1Char(':'))) {
            const ip::network_v4 network = ip::make_network_v4(text, ec);
            if (!ec && address.is_v4()
                && ip::network_v4(address.to_v4(), network.prefix_length()).canonical()
                    == network.canonical())
                return true;
        } else {
            const ip::network_v6 network = ip::make_network_v6(text, ec);
            if (ec)
                continue;
            // An IPv4 client matches a network of mapped addresses
            // (::ffff:10.0.0.0/104) as it would the IPv4 one.
            const ip::address_v6 v6 = address.is_v4()
                ? ip::make_address_v6(ip::v4_mapped, address.to_v4())
                : address.to_v6();
            // For a mapped network the prefix includes the 96 bits in front of the IPv4 part, so
            // /104 compares 8 bits of it.
            if (ip::network_v6(v6, network.prefix_length()).canonical() == network.canonical())
                return true;
        }
    }
    return false;
}

// The "X-Forwarded-For" list as a proxy left it: its lines in order, as one
// list (a proxy adds a line of its own below the one the client wrote).
QList<QByteArray> forwardedHops(const QByteArray &forwardedFor)
{
    // Empty entries are kept. One of them does not parse as an address, so it ends the walk in
    // clientAddressOf() instead of being stepped over.
    QList<QByteArray> hops;
    for (const QByteArray &hop : forwardedFor.split(','))
        hops << hop.trimmed();
    return hops;
}

} // namespace

// The initialisers after the first read m_config, since the parameter has been moved from. The
// delivery pool has exactly one thread: its jobs run one after another, in the order they were
// posted, which finishDeliveries() relies on.
BackendService::BackendService(ServiceConfig config)
    : m_config(std::move(config))
    , m_target(DatabaseTarget::parse(m_config.database))
    , m_requestThreads(std::make_unique<boost::asio::thread_pool>(m_config.workerThreads))
    , m_hashingThreads(std::make_unique<boost::asio::thread_pool>(m_config.effectiveHashThreads()))
    , m_deliveryThread(std::make_unique<boost::asio::thread_pool>(1))
{
    // Without a configured command the pointer stays null. The code endpoints then use
    // deliverLater(), and the shutdown methods skip the commands.
    if (!m_config.codeCommand.isEmpty())
        m_deliveryCommands = std::make_unique<DeliveryCommands>(
            m_config.codeCommand, m_config.maxCodeCommands,
            std::chrono::seconds(m_config.codeCommandWaitSeconds),
            std::chrono::seconds(m_config.codeCommandTimeoutSeconds));
}

BackendService::~BackendService()
{
    // The workers end first, so no running request can post to the delivery thread after it is
    // joined. The deadline of now means deliveries get no extra time here; after an earlier
    // finishDeliveries() the second call does nothing.
    joinWorkers();
    finishDeliveries(std::chrono::steady_clock::now());
}

// Chooses the pool by path: slow password hashes get their own threads, so a burst of sign-ins
// does not take the workers of the other endpoints. The job must not throw, as nothing on the
// pool's thread catches it.
void BackendService::runBlocking(const QByteArray &target, std::function<void()> job,
                                 std::chrono::steady_clock::duration waited)
{
    // The request arrives here: its wait for the database counts from now,
    // its queue for a worker included, less what it waited on a hop before.
    const auto arrived = std::chrono::steady_clock::now() - waited;
    // `arrived` is captured by value because the job may start much later. With 200 ms waited
    // before, it lies 200 ms in the past, and the queueing time adds to that.
    boost::asio::post(hashesPassword(pathOf(target)) ? *m_hashingThreads : *m_requestThreads,
                      [arrived, job = std::move(job)] {
                          const RequestArrival arrival(arrived);
                          job();
                      });
}

void BackendService::joinWorkers()
{
    // join() runs what is already queued before it returns, so it can take as long as the slowest
    // of these jobs. Nothing posted afterwards is run.
    m_requestThreads->join();
    m_hashingThreads->join();
}

void BackendService::stopDeliveriesBy(std::chrono::steady_clock::time_point deadline)
{
    if (m_deliveryCommands)
        m_deliveryCommands->stopBy(deadline);
}

// Winds the deliveries down in order: wait for the jobs queued so far, finish the commands, then
// join the thread. Joining earlier would lose the withdrawals that the commands' outcomes still
// queue.
void BackendService::finishDeliveries(std::chrono::steady_clock::time_point deadline)
{
    if (m_deliveriesFinished)
        return;
    m_deliveriesFinished = true;
    // The codes handed over so far reach the delivery command first (a
    // delivery thread stuck on the database is not waited for past the
    // deadline).
    const auto reached = std::make_shared<std::promise<void>>();
    // The posted job is a marker: with one thread in order, it runs only when the jobs before it
    // are done. The promise is shared because the wait may give up at the deadline while the
    // marker is still queued.
    std::future<void> handedOver = reached->get_future();
    boost::asio::post(*m_deliveryThread, [reached] { reached->set_value(); });
    handedOver.wait_until(deadline);
    if (m_deliveryCommands)
        m_deliveryCommands->finish(deadline);
    // Then the codes whose command did not deliver them are withdrawn.
    m_deliveryThread->join();
}

void BackendService::endDeliveriesNow()
{
    if (m_deliveryCommands)
        m_deliveryCommands->killAll();
}

// Starts from the peer and steps left through the forwarded list as long as the current address is
// a trusted proxy. With trusted P1 and P2, peer P1 and the list "X, C, P2", it goes from P1 to P2
// to C and stops there, so X is ignored. If every hop is trusted, the leftmost one is the result.
QString BackendService::clientAddressOf(const ApiRequest &request) const
{
    boost::system::error_code ec;
    const ip::address peerAddress = ip::make_address(request.clientAddress.toStdString(), ec);
    // A peer that is not an address is used as the text it came in, and the forwarded list is then
    // not looked at.
    if (ec)
        return request.clientAddress;
    ip::address peer = plainAddress(peerAddress);
    if (!m_config.trustedProxies.isEmpty() && !request.forwardedFor.trimmed().isEmpty()) {
        // Each proxy appends the address it got the request from: the client
        // is the nearest one that is not itself a trusted proxy. Whatever
        // stands further left was written by that client and proves nothing.
        const QList<QByteArray> hops = forwardedHops(request.forwardedFor);
        // Trust is tested on the current address before each step, so a client connecting directly
        // cannot choose its address with a header of its own.
        for (qsizetype i = hops.size() - 1; i >= 0 && isTrustedProxy(m_config.trustedProxies, peer);
             --i) {
            const ip::address hop = ip::make_address(hops.at(i).toStdString(), ec);
            if (ec)
                break; // not an address: the last believed hop stays the client
            peer = plainAddress(hop);
        }
    }
    return QString::fromStdString(peer.to_string());
}

// Each thread opens its connection on first use and keeps it. Two calls on one thread give the
// same connection, so a query through db() runs inside a Transaction opened on it. The reference
// must not be passed to another thread. If the constructor throws, nothing is kept and the next
// call tries again.
Database &BackendService::db()
{
    thread_local std::unique_ptr<Database> connection;
    if (!connection)
        connection = std::make_unique<Database>(
            m_target, std::chrono::seconds(m_config.databaseTimeoutSeconds));
    return *connection;
}

// Decides by the end of the path, since this runs on the raw target, before handle() has removed
// the base path. Paths not listed get the general limit.
qint64 BackendService::bodyLimitFor(const QByteArray &target) const
{
    const QString path = pathOf(target);
    if (path.endsWith(QLatin1String("/feedback/issues")))
        return m_config.maxFeedbackBodyBytes;
    if (path.endsWith(QLatin1String("/assistant/home-context"))
        || path.endsWith(QLatin1String("/assistant/chat/stream")))
        return m_config.maxAssistantBodyBytes;
    return m_config.maxBodyBytes;
}

bool BackendService::checksBeforeBody(const QByteArray &target) const
{
    return pathOf(target).endsWith(QLatin1String("/feedback/issues"));
}

// Lets the limits refuse a feedback request before its body is read. Only a 429 is returned; other
// failures give nullopt, and the request goes on to its normal handling. The request is a copy, so
// the address resolved here does not reach handle(), which has to start from the peer again.
std::optional<ApiResponse> BackendService::refusalBeforeBody(const QByteArray &target,
                                                             ApiRequest request)
{
    if (!checksBeforeBody(target))
        return std::nullopt;
    try {
        request.clientAddress = clientAddressOf(request);
        // Without an account only the client's share counts.
        const std::optional<UserRecord> user = reportingUser(request);
        checkFeedbackLimits(db(), request.clientAddress, user ? user->id : 0,
                            QDateTime::currentMSecsSinceEpoch(), false);
    } catch (const ApiError &error) {
        if (error.status() == 429)
            return ApiResponse(429, QJsonObject {{QStringLiteral("detail"), error.detail()}});
    } catch (const std::exception &) {
        // The request's own handling meets and reports it.
    }
    return std::nullopt;
}

// Checks from cheap to costly and turns what is thrown into an answer. This covers only work done
// before it returns: a stream or a `later` function runs afterwards and must deal with its own
// failures.
ApiResponse BackendService::handle(const QByteArray &method, const QByteArray &target,
                                   ApiRequest request)
{
    try {
        const QString path = pathOf(target);
        // A trailing slash is dropped so that one can be added for the test: base paths "/api" and
        // "/api/" both accept "/api/auth/send-code", giving "/auth/send-code", while "/apix/auth"
        // is refused.
        const QString prefix = m_config.basePath.endsWith(QLatin1Char('/'))
            ? m_config.basePath.chopped(1)
            : m_config.basePath;
        if (!path.startsWith(prefix + QLatin1Char('/')))
            throw ApiError(404, QStringLiteral("Not Found"));
        request.path = path.mid(prefix.size());
        // Set before dispatch, because the endpoints count their limits by this address.
        request.clientAddress = clientAddressOf(request);
        if (method != "POST")
            throw ApiError(405, QStringLiteral("Method Not Allowed"));
        if (!request.contentType.toLower().startsWith("application/json"))
            throw ApiError(415,
                           QStringLiteral("请求体必须是 JSON（Content-Type: application/json）"));
        QJsonParseError parseError {};
        const QJsonDocument document = QJsonDocument::fromJson(request.body, &parseError);
        // An array or a bare value is valid JSON too, but the endpoints read named fields, so only
        // an object is let through.
        if (parseError.error != QJsonParseError::NoError || !document.isObject())
            throw ApiError(400, QStringLiteral("请求体不是有效的 JSON 对象"));
        // Done once here for the whole body, so each endpoint can store the texts it reads without
        // checking them again.
        RequestFields::refuseUnstorableText(document.object());
        // Only the parsed form is kept while the request is handled.
        request.body = QByteArray();
        return dispatch(request, document.object());
    } catch (const ApiError &error) {
        // ApiError is itself a std::exception, so it must be caught first. The text of any other
        // exception goes to the log only, and the client gets a fixed message.
        return {error.status(), QJsonObject {{QStringLiteral("detail"), error.detail()}}};
    } catch (const std::exception &error) {
        ServiceLog::write(
            QStringLiteral("internal error: %1").arg(QString::fromUtf8(error.what())));
        return {500, QJsonObject {{QStringLiteral("detail"), QStringLiteral("服务器内部错误")}}};
    }
}

// Compares whole paths, unlike the helpers that work on the raw target by ending. A new endpoint
// that hashes a password also belongs in hashesPassword(), and one with a larger body in
// bodyLimitFor().
ApiResponse BackendService::dispatch(const ApiRequest &request, const QJsonObject &body)
{
    const QString &path = request.path;
    if (path == QLatin1String("/auth/send-code"))
        return sendPhoneCode(request, body);
    if (path == QLatin1String("/auth/email/send-code"))
        return sendEmailCode(request, body);
    if (path == QLatin1String("/auth/login/phone"))
        return loginWithCode(request, body, QStringLiteral("phone"));
    if (path == QLatin1String("/auth/login/email"))
        return loginWithCode(request, body, QStringLiteral("email"));
    if (path == QLatin1String("/auth/signup/phone"))
        return signupWithCode(request, body, QStringLiteral("phone"));
    if (path == QLatin1String("/auth/signup/email"))
        return signupWithCode(request, body, QStringLiteral("email"));
    if (path == QLatin1String("/auth/login/password"))
        return loginWithPassword(request, body);
    if (path == QLatin1String("/auth/password/set"))
        return setPassword(request, body);
    if (path == QLatin1String("/auth/password/verify"))
        return verifyPassword(request, body);
    if (path == QLatin1String("/assistant/events"))
        return logEvent(request, body);
    if (path == QLatin1String("/feedback/issues"))
        return submitFeedback(request, body);
    if (path == QLatin1String("/assistant/home-context"))
        return assistantHome(request, body);
    if (path == QLatin1String("/assistant/chat/stream"))
        return assistantChat(request, body);
    throw ApiError(404, QStringLiteral("Not Found"));
}

// Tells no sign-in from a failed one: without a header the result is empty, while a header with a
// wrong scheme or a token that is unknown, expired or of an inactive account throws 401.
std::optional<UserRecord> BackendService::optionalUser(const ApiRequest &request)
{
    const QByteArray header = request.authorization.trimmed();
    if (header.isEmpty())
        return std::nullopt;
    // The scheme is compared in lower case, but the token is cut from the original header, as its
    // case matters. "bearer " is 7 characters long, hence mid(7).
    if (!header.toLower().startsWith("bearer "))
        throw ApiError(401, QStringLiteral("登录已失效，请重新登录"));
    const QString token = QString::fromLatin1(header.mid(7).trimmed());
    if (token.isEmpty())
        throw ApiError(401, QStringLiteral("请先登录账号"));
    // The table holds only hashes, so the token is hashed the same way as in createSession() to
    // find its row. A session whose expiry equals the current time is already over.
    QSqlQuery query = db().exec(
        QStringLiteral("SELECT user_id FROM sessions WHERE token_hash = ? AND expires_at > ?"),
        {Secrets::hashToken(token), QDateTime::currentMSecsSinceEpoch()});
    if (!query.next())
        throw ApiError(401, QStringLiteral("登录已失效，请重新登录"));
    std::optional<UserRecord> user = UserRecord::find(db(), QStringLiteral("id"), query.value(0));
    if (!user || !user->isActive)
        throw ApiError(401, QStringLiteral("登录已失效，请重新登录"));
    return user;
}

// For requests that are accepted without an account: a stale token counts as none. Only the 401 is
// absorbed; other errors still reach the caller.
std::optional<UserRecord> BackendService::reportingUser(const ApiRequest &request)
{
    try {
        return optionalUser(request);
    } catch (const ApiError &error) {
        if (error.status() != 401)
            throw;
    }
    return std::nullopt;
}

UserRecord BackendService::requireUser(const ApiRequest &request)
{
    std::optional<UserRecord> user = optionalUser(request);
    if (!user)
        throw ApiError(401, QStringLiteral("请先登录账号"));
    return *user;
}

// Stores the token's hash and hands out the token itself, which cannot be read back from the
// database later. Callers run it inside their transaction and must commit before they return the
// result, or the client would hold a token with no session.
QJsonObject BackendService::createSession(const UserRecord &user)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString token = Secrets::newToken();
    // The days are widened before multiplying: 30 days are 2,592,000,000 ms, more than a 32-bit
    // int holds.
    db().exec(QStringLiteral("INSERT INTO sessions (token_hash, user_id, created_at, expires_at)"
                             " VALUES (?, ?, ?, ?)"),
              {Secrets::hashToken(token), user.id, now,
               now + qint64(m_config.sessionDays) * 86400 * 1000});
    return QJsonObject {{QStringLiteral("access_token"), token},
                        {QStringLiteral("token_type"), QStringLiteral("bearer")},
                        {QStringLiteral("user"), user.toJson()}};
}

// Issues the code, then answers in one of two ways: with a delivery command the answer waits until
// the command has started, otherwise it goes out at once and delivery follows. A missing account
// is not reported here; the delivery job finds that out.
ApiResponse BackendService::sendPhoneCode(const ApiRequest &request, const QJsonObject &body)
{
    const RequestFields fields(body);
    const QString phone = fields.phone();
    const QString purpose
        = fields.optionalText(QStringLiteral("purpose"), 32).value_or(QStringLiteral("auth"));
    if (purpose != QLatin1String("auth") && purpose != QLatin1String("set_password"))
        throw ApiError(400, QStringLiteral("不支持的验证码用途"));
    // The limits count first and the answer is the same for a number that
    // has no account, in its words and its time: this endpoint tells nobody
    // which numbers are registered.
    VerificationCodes codes(m_config, db());
    const QString code
        = codes.issue(QStringLiteral("phone"), phone, purpose, request.clientAddress);
    codes.checkDelivery();
    QJsonObject reply {{QStringLiteral("expires_in_seconds"), m_config.codeTtlSeconds}};
    if (m_config.dev)
        reply.insert(QStringLiteral("debug_code"), code);
    // issuedId() identifies the code just issued, so that it can be withdrawn if it does not get
    // out.
    if (m_deliveryCommands)
        return answerOnceStarted(request.clientAddress, phone, purpose, code, codes.issuedId(),
                                 reply);
    deliverLater(phone, purpose, code);
    return {200, reply};
}

ApiResponse BackendService::sendEmailCode(const ApiRequest &request, const QJsonObject &body)
{
    const RequestFields fields(body);
    const QString email = fields.email();
    const QString purpose
        = fields.optionalText(QStringLiteral("purpose"), 32).value_or(QStringLiteral("auth"));
    // Only "auth" is accepted for email, since setPassword() matches its codes on the phone
    // channel alone.
    if (purpose != QLatin1String("auth"))
        throw ApiError(400, QStringLiteral("不支持的验证码用途"));
    VerificationCodes codes(m_config, db());
    const QString code
        = codes.issue(QStringLiteral("email"), email, purpose, request.clientAddress);
    codes.checkDelivery();
    QJsonObject reply {{QStringLiteral("expires_in_seconds"), m_config.codeTtlSeconds}};
    if (m_config.dev)
        reply.insert(QStringLiteral("debug_code"), code);
    if (m_deliveryCommands)
        return answerOnceStarted(request.clientAddress, email, purpose, code, codes.issuedId(),
                                 reply);
    deliverLater(email, purpose, code);
    return {200, reply};
}

// Queues the delivery and returns. The texts are copied because the request is gone when the job
// runs, and db() inside it is the delivery thread's own connection. A failure is only logged, as
// the client already has its answer.
void BackendService::deliverLater(const QString &target, const QString &purpose,
                                  const QString &code)
{
    boost::asio::post(*m_deliveryThread, [this, target, purpose, code] {
        try {
            // The account is looked up here and not in the endpoint, so its answer does not depend
            // on whether the number is registered.
            if (purpose == QLatin1String("set_password")) {
                const std::optional<UserRecord> user
                    = UserRecord::find(db(), QStringLiteral("phone"), target);
                if (!user || !user->isActive) {
                    ServiceLog::write(QStringLiteral("no %1 code sent to %2: no active account")
                                          .arg(purpose, target));
                    return;
                }
            }
            VerificationCodes(m_config, db()).deliver(target, purpose, code);
        } catch (const std::exception &error) {
            ServiceLog::write(QStringLiteral("code delivery for %1 failed: %2")
                                  .arg(target, QString::fromUtf8(error.what())));
        }
    });
}

// Returns an answer the transport asks for later. The job looks up the account if needed, starts
// the command, and answers 200 once it has started; if the lookup fails or the command does not
// start, refuseCode() answers 503. Each path calls `answer` once, which the transport requires.
ApiResponse BackendService::answerOnceStarted(const QString &client, const QString &target,
                                              const QString &purpose, const QString &code,
                                              qint64 codeId, QJsonObject reply)
{
    ApiResponse response;
    // Everything is captured by value, since the endpoint's locals are gone when this is called.
    // `this` stays valid as long as the delivery thread is joined before the service is destroyed.
    response.later = [this, client, target, purpose, code, codeId,
                      reply](std::function<void(ApiResponse)> answer) {
        boost::asio::post(
            *m_deliveryThread,
            [this, client, target, purpose, code, codeId, reply, answer = std::move(answer)] {
                bool account = true;
                try {
                    if (purpose == QLatin1String("set_password")) {
                        const std::optional<UserRecord> user
                            = UserRecord::find(db(), QStringLiteral("phone"), target);
                        account = user && user->isActive;
                    }
                } catch (const std::exception &error) {
                    ServiceLog::write(QStringLiteral("code delivery for %1 failed: %2")
                                          .arg(target, QString::fromUtf8(error.what())));
                    // Returning here keeps the command from being started for a request that is
                    // already being refused.
                    return refuseCode(codeId, answer);
                }
                if (!account)
                    ServiceLog::write(QStringLiteral("no %1 code sent to %2: no active account")
                                          .arg(purpose, target));
                else
                    ServiceLog::write(
                        QStringLiteral(
                            "verification code for %1 (%2) handed to the delivery command")
                            .arg(target, purpose));
                // No shell: the address and the code are plain arguments.
                m_deliveryCommands->run(
                    client, target, account ? QStringList {target, code} : QStringList {}, !account,
                    [this, codeId, reply, answer](bool started) {
                        if (started)
                            return answer(ApiResponse(200, reply));
                        refuseCode(codeId, answer);
                    },
                    [this, codeId](DeliveryCommands::Outcome outcome) {
                        if (outcome != DeliveryCommands::Outcome::Delivered)
                            withdrawLater(codeId);
                    });
            });
    };
    return response;
}

// Posted, not run in place, so the withdrawal uses the delivery thread whichever thread calls. If
// it fails, that is logged and the client still gets its 503; otherwise the request would stay
// open.
void BackendService::refuseCode(qint64 codeId, std::function<void(ApiResponse)> answer)
{
    boost::asio::post(*m_deliveryThread, [this, codeId, answer = std::move(answer)] {
        // Withdrawn before the answer: asking again need not wait.
        try {
            VerificationCodes(m_config, db()).withdraw(codeId);
        } catch (const std::exception &error) {
            ServiceLog::write(QStringLiteral("a code not sent could not be withdrawn: %1")
                                  .arg(QString::fromUtf8(error.what())));
        }
        answer(ApiResponse(503,
                           QJsonObject {{QStringLiteral("detail"),
                                         QStringLiteral("验证码发送失败，请稍后再试")}}));
    });
}

// The counterpart of refuseCode() for a client that has been answered: only the withdrawal is left
// to do.
void BackendService::withdrawLater(qint64 codeId)
{
    boost::asio::post(*m_deliveryThread, [this, codeId] {
        try {
            VerificationCodes(m_config, db()).withdraw(codeId);
        } catch (const std::exception &error) {
            ServiceLog::write(QStringLiteral("a code not sent could not be withdrawn: %1")
                                  .arg(QString::fromUtf8(error.what())));
        }
    });
}

// Signs in with a code sent by phone or email. The checks run in the order code, account, active,
// and the code is consumed only when all have passed, so a refusal leaves it unused.
ApiResponse BackendService::loginWithCode(const ApiRequest &request, const QJsonObject &body,
                                          const QString &channel)
{
    const RequestFields fields(body);
    const bool byPhone = channel == QLatin1String("phone");
    const QString target = byPhone ? fields.phone() : fields.email();
    const QString code = fields.code();
    Database &database = db();
    VerificationCodes codes(m_config, database);
    // Outside the transaction, so a wrong code that ends the request early does not undo the
    // count.
    codes.countCheck(request.clientAddress);
    Transaction transaction(database);
    const qint64 codeId = codes.match(transaction, channel, target, QStringLiteral("auth"), code,
                                      request.clientAddress);
    // A right code for an unknown address stays usable for the sign-up.
    std::optional<UserRecord> user = UserRecord::find(database, channel, target, true);
    if (!user)
        throw ApiError(404,
                       byPhone ? QStringLiteral("该手机号尚未注册，请先注册")
                               : QStringLiteral("该邮箱尚未注册，请先注册"));
    if (!user->isActive)
        throw ApiError(403, QStringLiteral("账号已停用"));
    codes.consume(codeId);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString verifiedColumn
        = byPhone ? QStringLiteral("phone_verified_at") : QStringLiteral("email_verified_at");
    // COALESCE keeps the first verification time and fills it only when it is NULL. The column
    // name comes from the two fixed texts above, so no client text enters the SQL.
    database.exec(
        QStringLiteral("UPDATE users SET %1 = COALESCE(%1, ?), last_login_at = ? WHERE id = ?")
            .arg(verifiedColumn),
        {now, now, user->id});
    // Read again so that the answer shows the values just written.
    user = UserRecord::find(database, QStringLiteral("id"), user->id);
    const QJsonObject session = createSession(*user);
    transaction.commit();
    return {200, session};
}

// Creates the account and its first session in one transaction with consuming the code, so none of
// them is kept without the others. `channel` is also used as a column name and must be "phone" or
// "email", as dispatch() passes it.
ApiResponse BackendService::signupWithCode(const ApiRequest &request, const QJsonObject &body,
                                           const QString &channel)
{
    const RequestFields fields(body);
    const bool byPhone = channel == QLatin1String("phone");
    const QString target = byPhone ? fields.phone() : fields.email();
    const QString code = fields.code();
    QString displayName
        = fields.optionalText(QStringLiteral("display_name"), 64).value_or(QString()).trimmed();
    if (displayName.isNull())
        displayName = QStringLiteral(""); // a null QString binds as NULL; the column is NOT NULL
    Database &database = db();
    VerificationCodes codes(m_config, database);
    codes.countCheck(request.clientAddress);
    Transaction transaction(database);
    const qint64 codeId = codes.match(transaction, channel, target, QStringLiteral("auth"), code,
                                      request.clientAddress);
    // Catches the usual case before the code is consumed. Two parallel sign-ups can both pass it;
    // the insert then fails for one of them with DuplicateError and gives the same 409.
    if (UserRecord::find(database, channel, target))
        throw ApiError(409,
                       byPhone ? QStringLiteral("该手机号已注册，请直接登录")
                               : QStringLiteral("该邮箱已注册，请直接登录"));
    codes.consume(codeId);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 userId = 0;
    try {
        // The channel and its verification column are filled in as names, and the values are
        // bound. The address counts as verified from the start, since the code has just proved it.
        const qint64 insertedId = database.insertReturningId(
            QStringLiteral(
                "INSERT INTO users (%1, display_name, is_active, %2, last_login_at, created_at)"
                " VALUES (?, ?, 1, ?, ?, ?) RETURNING id")
                .arg(channel,
                     byPhone ? QStringLiteral("phone_verified_at")
                             : QStringLiteral("email_verified_at")),
            {target, displayName, now, now, now});
        userId = insertedId;
    } catch (const DuplicateError &) {
        throw ApiError(409,
                       byPhone ? QStringLiteral("该手机号已注册，请直接登录")
                               : QStringLiteral("该邮箱已注册，请直接登录"));
    }
    const std::optional<UserRecord> user = UserRecord::find(database, QStringLiteral("id"), userId);
    const QJsonObject session = createSession(*user);
    transaction.commit();
    // Logged after the commit, so the log names no account that was not kept.
    ServiceLog::write(QStringLiteral("account %1 signed up by %2").arg(userId).arg(channel));
    return {200, session};
}

// Records a password try before the password is looked at and returns its id. It is committed
// here, so a wrong password that throws later leaves the try counted; a right one takes it back
// with forgetTry(). `countsAsRequest` is false for verifyPassword(), which has already counted its
// request under a name of its own.
qint64 BackendService::claimPasswordTry(const QString &phone, const QString &clientAddress,
                                        bool countsAsRequest)
{
    Database &database = db();
    PasswordLimits limits(m_config, database);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    if (countsAsRequest)
        limits.checkRequest(QStringLiteral("sign_in"), clientAddress, now);
    Transaction transaction(database);
    if (countsAsRequest)
        limits.countRequest(QStringLiteral("sign_in"), phone, clientAddress, now);
    const qint64 tryId = limits.claimTry(phone, clientAddress, now);
    transaction.commit();
    return tryId;
}

ApiResponse BackendService::loginWithPassword(const ApiRequest &request, const QJsonObject &body)
{
    const RequestFields fields(body);
    const QString phone = fields.phone();
    const QString password
        = fields.optionalText(QStringLiteral("password"), 256).value_or(QString());
    // Every number counts its tries and costs one hash, with or without an
    // account or a password: neither the answers nor their time tell which
    // numbers have one.
    const qint64 tryId = claimPasswordTry(phone, request.clientAddress, true);
    std::optional<UserRecord> user = UserRecord::find(db(), QStringLiteral("phone"), phone);
    const bool hasPassword = user && !user->passwordHash.isEmpty();
    // An account without a password is checked against the dummy hash, so the hashing is done in
    // either case.
    const bool right
        = Secrets::verifyPassword(hasPassword ? user->passwordHash : dummyPasswordHash(), password);
    // The second condition keeps the dummy from ever letting anyone in: a match with it is still a
    // refusal. Both cases share one message.
    if (!right || !hasPassword)
        throw ApiError(401, QStringLiteral("手机号或密码错误"));
    PasswordLimits(m_config, db()).forgetTry(tryId);
    // Tested only after the password proved right, so somebody guessing cannot learn from the 403
    // that the account exists.
    if (!user->isActive)
        throw ApiError(403, QStringLiteral("账号已停用"));
    Database &database = db();
    Transaction transaction(database);
    database.exec(QStringLiteral("UPDATE users SET last_login_at = ? WHERE id = ?"),
                  {QDateTime::currentMSecsSinceEpoch(), user->id});
    user = UserRecord::find(database, QStringLiteral("id"), user->id);
    const QJsonObject session = createSession(*user);
    transaction.commit();
    return {200, session};
}

// Sets a password with a code, in three transactions: count the request, check the code and the
// account, then write the hash. The hash is computed between the last two. Because the second does
// not consume the code, the third reads the account again and consumes it there.
ApiResponse BackendService::setPassword(const ApiRequest &request, const QJsonObject &body)
{
    const RequestFields fields(body);
    const QString phone = fields.phone();
    const QString code = fields.code();
    const QString password
        = fields.optionalText(QStringLiteral("new_password"), 256).value_or(QString());
    // Counts code points, not UTF-16 units: seven emoji take 14 units but count as 7 and are
    // refused. Done before any limit is counted, so a password that is too short costs the reader
    // nothing.
    if (password.toUcs4().size() < 8)
        throw ApiError(400, QStringLiteral("密码至少需要 8 位"));
    // The session that asks keeps going; a stale token does not stop the
    // change.
    QString keptTokenHash;
    qint64 keptUserId = 0;
    try {
        if (const std::optional<UserRecord> current = optionalUser(request)) {
            keptUserId = current->id;
            // Must cut the token exactly as optionalUser() does; a different cut gives another
            // hash, and the caller's own session would end with the rest.
            keptTokenHash = Secrets::hashToken(
                QString::fromLatin1(request.authorization.trimmed().mid(7).trimmed()));
        }
    } catch (const ApiError &error) {
        if (error.status() != 401)
            throw;
    }
    Database &database = db();
    VerificationCodes codes(m_config, database);
    PasswordLimits limits(m_config, database);
    qint64 requestId = 0;
    {
        // Counted for the client before the code is looked at, and kept
        // whatever the code.
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        limits.checkRequest(QStringLiteral("set"), request.clientAddress, now);
        Transaction counting(database);
        requestId = limits.countRequest(QStringLiteral("set"), phone, request.clientAddress, now);
        // Committed on its own, so a wrong code further down does not undo the count.
        counting.commit();
    }
    codes.countCheck(request.clientAddress);
    // Only a right code for an account earns the hash, and the hash runs
    // outside any transaction: nobody waits for it but this request. The
    // number counts only requests with a right code.
    qint64 codeId = 0;
    {
        Transaction checking(database);
        codeId = codes.match(checking, QStringLiteral("phone"), phone,
                             QStringLiteral("set_password"), code, request.clientAddress);
        // The account is checked before hashing, so a number without one costs no hash even with a
        // right code.
        const std::optional<UserRecord> owner
            = UserRecord::find(database, QStringLiteral("phone"), phone);
        if (!owner || !owner->isActive)
            throw ApiError(404, QStringLiteral("该手机号尚未注册"));
        limits.countNewPassword(requestId, phone, QDateTime::currentMSecsSinceEpoch());
        checking.commit();
    }
    const QString hash = Secrets::hashPassword(password);
    Transaction transaction(database);
    // The account may have been disabled or removed while the hash was computed, so the earlier
    // result is not relied on.
    std::optional<UserRecord> user
        = UserRecord::find(database, QStringLiteral("phone"), phone, true);
    if (!user || !user->isActive)
        throw ApiError(404, QStringLiteral("该手机号尚未注册"));
    // 400 when a parallel request used the code meanwhile.
    codes.consume(codeId);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    database.exec(
        QStringLiteral("UPDATE users SET password_hash = ?, password_updated_at = ?,"
                       " phone_verified_at = COALESCE(phone_verified_at, ?) WHERE id = ?"),
        {hash, now, now, user->id});
    // Whoever held the old password, or a session, is out: every other
    // session of the account ends.
    const QSqlQuery ended = database.exec(
        QStringLiteral("DELETE FROM sessions WHERE user_id = ? AND token_hash <> ?"),
        {user->id, keptUserId == user->id ? keptTokenHash : QStringLiteral("-")});
    const int endedCount = ended.numRowsAffected();
    user = UserRecord::find(database, QStringLiteral("id"), user->id);
    transaction.commit();
    ServiceLog::write(QStringLiteral("account %1 set its password; %2 other session(s) ended")
                          .arg(user->id)
                          .arg(endedCount));
    return {200, user->toJson()};
}

// Has a signed-in user confirm the password and gives out a short-lived token for one purpose. A
// wrong password is a 400 here, not a 401, because the session itself is still good.
ApiResponse BackendService::verifyPassword(const ApiRequest &request, const QJsonObject &body)
{
    const UserRecord user = requireUser(request);
    const RequestFields fields(body);
    const QString password
        = fields.optionalText(QStringLiteral("password"), 256).value_or(QString());
    const QString purpose = fields.optionalText(QStringLiteral("purpose"), 64)
                                .value_or(QStringLiteral("settings_sensitive_action"));
    {
        // Counted for the account and the client whatever the outcome, and
        // before anything is hashed: one account cannot keep the hashing
        // threads busy for everyone else.
        Database &database = db();
        PasswordLimits limits(m_config, database);
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        limits.checkRequest(QStringLiteral("verify"), request.clientAddress, now, user.id);
        Transaction counting(database);
        // An account without a number has no password either; the column
        // is NOT NULL.
        const QString phone = user.phone.isNull() ? QStringLiteral("") : user.phone;
        limits.countRequest(QStringLiteral("verify"), phone, request.clientAddress, now, user.id);
        // Committed before the refusals below, so they leave the request counted.
        counting.commit();
    }
    if (user.passwordHash.isEmpty())
        throw ApiError(400, QStringLiteral("尚未设置密码"));
    // Uses the account's own number, so these tries and those of loginWithPassword() are claimed
    // for the same phone. Passing false avoids counting the request a second time.
    const qint64 tryId = claimPasswordTry(user.phone, request.clientAddress, false);
    if (!Secrets::verifyPassword(user.passwordHash, password))
        throw ApiError(400, QStringLiteral("当前密码错误"));
    // Only reached with a right password, so the try claimed above no longer counts against the
    // number.
    PasswordLimits(m_config, db()).forgetTry(tryId);
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const QString token = Secrets::newToken();
    // As with sessions, only the hash is stored, so the token in this answer is the only readable
    // copy. The purpose is stored with it, and the expiry is the grant's seconds in milliseconds
    // from now: 300 would give 300,000.
    db().exec(
        QStringLiteral(
            "INSERT INTO verification_grants (token_hash, user_id, purpose, created_at, expires_at)"
            " VALUES (?, ?, ?, ?, ?)"),
        {Secrets::hashToken(token), user.id, purpose, now,
         now + qint64(m_config.verificationGrantSeconds) * 1000});
    return {
        200,
        QJsonObject {{QStringLiteral("verification_token"), token},
                     {QStringLiteral("purpose"), purpose},
                     {QStringLiteral("expires_in_seconds"), m_config.verificationGrantSeconds}}};
}
