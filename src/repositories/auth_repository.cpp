/*
 * Signs users in and manages their passwords through JSON calls to the backend. Each account call
 * builds a body and hands it to post(), which returns the reply's JSON object or throws
 * BackendAuthException, and the caller turns that object into a model. Logins and signups go on
 * through storeSession(), so the session is saved before the caller receives it. setPassword() and
 * verifyPassword() read the stored access token first and send it along.
 */
#include "repositories/auth_repository.h"

#include "repositories/assistant_repository.h"
#include "services/backend_auth_store.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>

#include <qcoro/qcoronetworkreply.h>

#include <memory>

BackendAuthRepository::BackendAuthRepository(QNetworkAccessManager &network,
                                             BackendAuthStore &store, QString baseUrl)
    : m_network(network)
    , m_store(store)
    , m_baseUrl(std::move(baseUrl))
{
}

// Keeps the wait both in the text and as a number on the exception.
BackendAuthException BackendAuthException::timedOut(int seconds)
{
    BackendAuthException error(
        QStringLiteral("账号服务在 %1 秒内没有响应，请稍后再试。").arg(seconds));
    error.m_timeoutSeconds = seconds;
    return error;
}

// A "detail" that is a text wins, even over a longer body. A body that is not a JSON object is
// shown raw, and an empty one leaves the status text, so a 500 without a body reads "请求失败 (500)".
QString BackendAuthRepository::errorMessage(int status, const QByteArray &body)
{
    QString message = QStringLiteral("请求失败 (%1)").arg(status);
    const std::optional<JsonValue> json = JsonValue::parse(body);
    bool useBody = true;
    if (json && json->isObject()) {
        const JsonValue &detail = json->objectRef().value(u"detail");
        if (detail.isString())
            return detail.toString();
        // A null detail keeps the status text. Any other kind, such as a list of field errors,
        // makes the whole body the message.
        useBody = !detail.isNull();
    }
    if (useBody && !body.isEmpty())
        message = QString::fromUtf8(body);
    return message;
}

// An empty body counts as an empty object, so a bare 204 succeeds. Malformed JSON and non-objects
// throw the same type as a refused request, so callers have one exception to handle.
JsonObject BackendAuthRepository::decodeSuccess(const QByteArray &body)
{
    if (body.isEmpty())
        return {};
    QString error;
    const std::optional<JsonValue> json = JsonValue::parse(body, &error);
    if (!json)
        throw BackendAuthException(QStringLiteral("FormatException: ") + error);
    if (!json->isObject())
        throw BackendAuthException(
            QStringLiteral("FormatException: the reply is not a JSON object"));
    return json->toObject();
}

// The arguments are taken by value because the coroutine frame must own them across the wait. The
// repository itself has to outlive the task, since members are read again after it resumes.
QCoro::Task<JsonObject> BackendAuthRepository::post(QString path, JsonObject body,
                                                    QString bearerToken)
{
    QNetworkRequest request(AssistantRepository::uri(m_baseUrl, path));
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    // An empty token means an anonymous request: the header is left out, not sent blank.
    if (!bearerToken.isEmpty())
        request.setRawHeader("Authorization", "Bearer " + bearerToken.toUtf8());
    request.setTransferTimeout(m_transferTimeoutMs);
    // The coroutine can resume from inside the reply's own finished signal, so the reply is
    // released with deleteLater(), not deleted on the spot. The owner does this on the throwing
    // paths too.
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> reply(
        m_network.post(request, JsonValue(std::move(body)).toJsonBytes()),
        [](QNetworkReply *r) { r->deleteLater(); });
    co_await reply.get();
    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QByteArray data = reply->readAll();
    // The status is tested before the error because Qt also sets an error for 4xx and 5xx replies,
    // whose body errorMessage() still needs. The time-out is rounded up to whole seconds: 1500 ms
    // is reported as 2.
    if (!status.isValid()) {
        // Nothing here aborts a request: a cancelled one is the transfer
        // time-out giving up on a service that does not answer.
        if (reply->error() == QNetworkReply::OperationCanceledError
            || reply->error() == QNetworkReply::TimeoutError)
            throw BackendAuthException::timedOut((m_transferTimeoutMs + 999) / 1000);
        // No HTTP reply at all: the network's own failure.
        throw BackendAuthException(reply->errorString());
    }
    const int code = status.toInt();
    if (code < 200 || code > 299)
        throw BackendAuthException(errorMessage(code, data));
    co_return decodeSuccess(data);
}

// Parsing comes before saving, so a reply that fails to parse leaves the stored session as it was.
QCoro::Task<AuthSession> BackendAuthRepository::storeSession(JsonObject reply)
{
    AuthSession session = AuthSession::fromJson(reply);
    co_await m_store.saveSession(session);
    co_return session;
}

// The task is held in a local first, so the temporaries that build its body are gone before this
// coroutine suspends. The other calls follow the same pattern.
QCoro::Task<PhoneCodeResponse> BackendAuthRepository::sendCode(QString phone, QString purpose)
{
    auto request
        = post(QStringLiteral("/auth/send-code"),
               JsonObject {{QStringLiteral("phone"), phone}, {QStringLiteral("purpose"), purpose}});
    const JsonObject reply = co_await std::move(request);
    co_return PhoneCodeResponse::fromJson(reply);
}

// Unlike sendCode(), the purpose is fixed here, so the caller cannot choose it.
QCoro::Task<PhoneCodeResponse> BackendAuthRepository::sendEmailCode(QString email)
{
    auto request = post(QStringLiteral("/auth/email/send-code"),
                        JsonObject {{QStringLiteral("email"), email},
                                    {QStringLiteral("purpose"), QStringLiteral("auth")}});
    const JsonObject reply = co_await std::move(request);
    co_return PhoneCodeResponse::fromJson(reply);
}

// A refused code throws out of the first await, before the store is touched, so an earlier session
// survives a failed login.
QCoro::Task<AuthSession> BackendAuthRepository::loginWithPhone(QString phone, QString code)
{
    auto request
        = post(QStringLiteral("/auth/login/phone"),
               JsonObject {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), code}});
    JsonObject reply = co_await std::move(request);
    auto store = storeSession(std::move(reply));
    co_return co_await std::move(store);
}

QCoro::Task<AuthSession> BackendAuthRepository::loginWithEmail(QString email, QString code)
{
    auto request
        = post(QStringLiteral("/auth/login/email"),
               JsonObject {{QStringLiteral("email"), email}, {QStringLiteral("code"), code}});
    JsonObject reply = co_await std::move(request);
    auto store = storeSession(std::move(reply));
    co_return co_await std::move(store);
}

QCoro::Task<AuthSession> BackendAuthRepository::loginWithPassword(QString phone, QString password)
{
    auto request = post(
        QStringLiteral("/auth/login/password"),
        JsonObject {{QStringLiteral("phone"), phone}, {QStringLiteral("password"), password}});
    JsonObject reply = co_await std::move(request);
    auto store = storeSession(std::move(reply));
    co_return co_await std::move(store);
}

// The reply is read as a session, just as for a login, so a new user is signed in without a second
// call.
QCoro::Task<AuthSession> BackendAuthRepository::signupWithPhone(QString phone, QString code,
                                                                QString displayName)
{
    auto request = post(QStringLiteral("/auth/signup/phone"),
                        JsonObject {{QStringLiteral("phone"), phone},
                                    {QStringLiteral("code"), code},
                                    {QStringLiteral("display_name"), displayName}});
    JsonObject reply = co_await std::move(request);
    auto store = storeSession(std::move(reply));
    co_return co_await std::move(store);
}

QCoro::Task<AuthSession> BackendAuthRepository::signupWithEmail(QString email, QString code,
                                                                QString displayName)
{
    auto request = post(QStringLiteral("/auth/signup/email"),
                        JsonObject {{QStringLiteral("email"), email},
                                    {QStringLiteral("code"), code},
                                    {QStringLiteral("display_name"), displayName}});
    JsonObject reply = co_await std::move(request);
    auto store = storeSession(std::move(reply));
    co_return co_await std::move(store);
}

// Works signed out as well: without a stored token the request goes out with no "Authorization"
// header, and the phone and code stand alone.
QCoro::Task<AuthUser> BackendAuthRepository::setPassword(QString phone, QString code,
                                                         QString newPassword)
{
    // A new password ends the account's other sessions on the backend; the
    // stored token names the one that goes on.
    auto read = m_store.getAccessToken();
    const std::optional<QString> token = co_await std::move(read);
    auto request = post(QStringLiteral("/auth/password/set"),
                        JsonObject {{QStringLiteral("phone"), phone},
                                    {QStringLiteral("code"), code},
                                    {QStringLiteral("new_password"), newPassword}},
                        token.value_or(QString()));
    const JsonObject reply = co_await std::move(request);
    const AuthUser user = AuthUser::fromJson(reply);
    // The session is loaded after the reply, so the update starts from what is stored now, not
    // from what was there before the request.
    auto load = m_store.loadSession();
    const std::optional<AuthSession> stored = co_await std::move(load);
    // The password may belong to another account than the one signed in. With A signed in and B's
    // password set, the phones differ and A's session stays untouched.
    if (stored && stored->user.phone == user.phone) {
        // Only the user is replaced in the copy; the rest of the session, tokens included, is
        // saved back unchanged.
        AuthSession updated = *stored;
        updated.user = user;
        auto save = m_store.saveSession(std::move(updated));
        co_await std::move(save);
    }
    co_return user;
}

// The challenge goes back to the caller and is not stored.
QCoro::Task<VerificationChallenge> BackendAuthRepository::verifyPassword(QString password)
{
    auto read = m_store.getAccessToken();
    const std::optional<QString> token = co_await std::move(read);
    // An empty token is treated like a missing one, because post() would otherwise send the
    // password without any "Authorization" header.
    if (!token || token->isEmpty())
        throw BackendAuthException(QStringLiteral("请先登录账号"));
    auto request = post(
        QStringLiteral("/auth/password/verify"),
        JsonObject {{QStringLiteral("password"), password},
                    {QStringLiteral("purpose"), QStringLiteral("settings_sensitive_action")}},
        *token);
    const JsonObject reply = co_await std::move(request);
    co_return VerificationChallenge::fromJson(reply);
}
