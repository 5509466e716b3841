#pragma once

#include "models/auth_models.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class PreferenceStore;
class SecureKeyStore;

// The backend session's credentials in the secure key store and the
// signed-out form's draft in the preferences. Sign-in writes them (the
// account client); the backend clients only read the access token. Nothing
// here ever logs a token or a session.
class BackendAuthStore
{
public:
    static inline const QString kAccessTokenKey = QStringLiteral("backend_access_token");
    static inline const QString kSessionKey = QStringLiteral("backend_auth_session");
    static inline const QString kFormDraftKey = QStringLiteral("backend_auth_form_draft");

    BackendAuthStore(SecureKeyStore &keys, PreferenceStore &preferences)
        : m_keys(keys)
        , m_preferences(preferences)
    {
    }

    // The stored access token, none when signed out. A key store that cannot
    // be read counts as signed out.
    QCoro::Task<std::optional<QString>> getAccessToken();

    // None when nothing (or an empty text) is stored. An entry that is not a
    // readable session is removed together with the token, so the program
    // starts signed out. A failing key store throws.
    QCoro::Task<std::optional<AuthSession>> loadSession();
    // The token first, then the session.
    QCoro::Task<void> saveSession(AuthSession session);
    // Removes the token, then the session.
    QCoro::Task<void> clear();

    // The default draft when none is stored; an unreadable one is removed.
    QCoro::Task<AuthFormDraft> loadFormDraft();
    QCoro::Task<void> saveFormDraft(AuthFormDraft draft);

private:
    SecureKeyStore &m_keys;
    PreferenceStore &m_preferences;
    // Gone with the store: a key store that answers after it (a slow keyring
    // at shut-down) finds the store's work ended there.
    std::shared_ptr<const bool> m_alive = std::make_shared<const bool>(true);
};
