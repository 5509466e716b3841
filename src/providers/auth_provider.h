#pragma once

#include "models/auth_models.h"

#include <QObject>

#include <qcoro/qcorotask.h>

#include <optional>

class BackendAuthRepository;
class BackendAuthStore;

// The shared account state: loading until the stored session has been read,
// then signed out (none) or signed in (a session); an unreadable store is
// the error state, which every watcher treats as signed out. Only the account
// sheet changes it. The stored entries always change before the state does.
class AuthNotifier : public QObject
{
    Q_OBJECT
public:
    enum class Status { Loading, Data, Error };

    AuthNotifier(BackendAuthRepository &repository, BackendAuthStore &store,
                 QObject *parent = nullptr);

    Status status() const { return m_status; }
    bool isLoading() const { return m_status == Status::Loading; }
    // The signed-in session; none while loading, signed out or failed.
    const std::optional<AuthSession> &session() const { return m_session; }

    // Reads the stored session once; later calls wait for the same reading.
    QCoro::Task<void> build();

    QCoro::Task<PhoneCodeResponse> sendCode(QString phone, QString purpose);
    QCoro::Task<PhoneCodeResponse> sendEmailCode(QString email);
    QCoro::Task<AuthSession> loginWithPhone(QString phone, QString code);
    QCoro::Task<AuthSession> loginWithEmail(QString email, QString code);
    QCoro::Task<AuthSession> loginWithPassword(QString phone, QString password);
    QCoro::Task<AuthSession> signupWithPhone(QString phone, QString code, QString displayName);
    QCoro::Task<AuthSession> signupWithEmail(QString email, QString code, QString displayName);
    QCoro::Task<AuthUser> setPassword(QString phone, QString code, QString newPassword);
    QCoro::Task<VerificationChallenge> verifyPassword(QString password);
    // Forgets the session on this device; nothing is sent to the backend.
    QCoro::Task<void> logout();

signals:
    void changed();

private:
    void setSession(std::optional<AuthSession> session);

    BackendAuthRepository &m_repository;
    BackendAuthStore &m_store;
    Status m_status = Status::Loading;
    std::optional<AuthSession> m_session;
    bool m_buildStarted = false;
};
