/*
 * Holds the account state that watchers read and passes account requests on to the repository. A
 * new, updated or ended session goes through setSession, which emits changed; only a failed first
 * read sets the state directly. Logins and sign-ups publish their session before the caller gets
 * it back, while code requests and password checks leave the state alone.
 */
#include "providers/auth_provider.h"

#include "repositories/auth_repository.h"
#include "services/backend_auth_store.h"
#include "utils/logger.h"

#include <QPointer>

#include <qcoro/qcorosignal.h>

AuthNotifier::AuthNotifier(BackendAuthRepository &repository, BackendAuthStore &store,
                           QObject *parent)
    : QObject(parent)
    , m_repository(repository)
    , m_store(store)
{
}

QCoro::Task<void> AuthNotifier::build()
{
    if (m_buildStarted) {
        // A later call waits for the next changed signal, which can come from the stored session,
        // a failed read or a login that finished first. Once loading is over it returns at once,
        // even in the error state, so the store is not read a second time.
        if (m_status == Status::Loading) {
            auto changed = qCoro(this, &AuthNotifier::changed);
            co_await changed;
        }
        co_return;
    }
    m_buildStarted = true;
    // The key store can answer after the program's services are gone (a
    // slow keyring at shut-down).
    QPointer<AuthNotifier> self(this);
    try {
        auto load = m_store.loadSession();
        std::optional<AuthSession> session = co_await std::move(load);
        // The pointer is tested first, because after the await even m_status may no longer exist.
        // The status test lets a login that finished during the read win: it has already set Data,
        // so the older stored session is dropped.
        if (self && m_status == Status::Loading)
            setSession(std::move(session));
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Auth][Warning] Session unreadable: ")
                    + QString::fromUtf8(error.what()));
        // The exception ends here, so callers of build learn of the failure from the status.
        if (self && m_status == Status::Loading) {
            m_status = Status::Error;
            m_session.reset();
            emit changed();
        }
    }
}

void AuthNotifier::setSession(std::optional<AuthSession> session)
{
    // Both fields change before the signal, so a watcher never sees a new status with an old
    // session. Data with no session means signed out.
    m_status = Status::Data;
    m_session = std::move(session);
    emit changed();
}

QCoro::Task<PhoneCodeResponse> AuthNotifier::sendCode(QString phone, QString purpose)
{
    auto request = m_repository.sendCode(std::move(phone), std::move(purpose));
    co_return co_await std::move(request);
}

QCoro::Task<PhoneCodeResponse> AuthNotifier::sendEmailCode(QString email)
{
    auto request = m_repository.sendEmailCode(std::move(email));
    co_return co_await std::move(request);
}

QCoro::Task<AuthSession> AuthNotifier::loginWithPhone(QString phone, QString code)
{
    auto request = m_repository.loginWithPhone(std::move(phone), std::move(code));
    AuthSession session = co_await std::move(request);
    // A request that throws never gets here, so a failed login leaves the state as it was. The
    // session is copied because the caller still receives it.
    setSession(session);
    co_return session;
}

QCoro::Task<AuthSession> AuthNotifier::loginWithEmail(QString email, QString code)
{
    auto request = m_repository.loginWithEmail(std::move(email), std::move(code));
    AuthSession session = co_await std::move(request);
    setSession(session);
    co_return session;
}

QCoro::Task<AuthSession> AuthNotifier::loginWithPassword(QString phone, QString password)
{
    auto request = m_repository.loginWithPassword(std::move(phone), std::move(password));
    AuthSession session = co_await std::move(request);
    setSession(session);
    co_return session;
}

QCoro::Task<AuthSession> AuthNotifier::signupWithPhone(QString phone, QString code,
                                                       QString displayName)
{
    auto request
        = m_repository.signupWithPhone(std::move(phone), std::move(code), std::move(displayName));
    AuthSession session = co_await std::move(request);
    setSession(session);
    co_return session;
}

QCoro::Task<AuthSession> AuthNotifier::signupWithEmail(QString email, QString code,
                                                       QString displayName)
{
    auto request
        = m_repository.signupWithEmail(std::move(email), std::move(code), std::move(displayName));
    AuthSession session = co_await std::move(request);
    setSession(session);
    co_return session;
}

QCoro::Task<AuthUser> AuthNotifier::setPassword(QString phone, QString code, QString newPassword)
{
    auto request
        = m_repository.setPassword(std::move(phone), std::move(code), std::move(newPassword));
    AuthUser user = co_await std::move(request);
    // The password may belong to another phone number, or nobody may be signed in; then the state
    // stays untouched. On a match only the user part is replaced and the rest of the session is
    // kept.
    if (m_session && m_session->user.phone == user.phone) {
        AuthSession updated = *m_session;
        updated.user = user;
        setSession(std::move(updated));
    }
    co_return user;
}

QCoro::Task<VerificationChallenge> AuthNotifier::verifyPassword(QString password)
{
    auto request = m_repository.verifyPassword(std::move(password));
    co_return co_await std::move(request);
}

QCoro::Task<void> AuthNotifier::logout()
{
    auto clear = m_store.clear();
    // If clearing throws, the session stays in place and watchers hear nothing.
    co_await std::move(clear);
    setSession(std::nullopt);
}
