#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class SecureKeyStore;

// The backend session's credentials in the secure key store. Sign-in writes
// them (account screens); the backend clients only read the access token.
class BackendAuthStore
{
public:
    static inline const QString kAccessTokenKey = QStringLiteral("backend_access_token");
    static inline const QString kSessionKey = QStringLiteral("backend_auth_session");

    explicit BackendAuthStore(SecureKeyStore &keys) : m_keys(keys) {}

    // The stored access token, none when signed out. A key store that cannot
    // be read counts as signed out.
    QCoro::Task<std::optional<QString>> getAccessToken();

private:
    SecureKeyStore &m_keys;
};
