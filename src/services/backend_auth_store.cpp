/*
 * Keeps the session as two entries in the key store, the bare token and the whole session as JSON,
 * and the form draft as JSON in the preferences. Loading parses an entry back and discards it if
 * that fails, so a bad entry is not met again at the next load.
 */
#include "services/backend_auth_store.h"

#include "platform/secure_key_store.h"
#include "storage/preference_store.h"
#include "utils/logger.h"

QCoro::Task<std::optional<QString>> BackendAuthStore::getAccessToken()
{
    try {
        // Awaited inside the try so that a read failing after suspension is still caught here.
        co_return co_await m_keys.read(kAccessTokenKey);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Auth][Warning] Access token unreadable: ")
                    + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}

QCoro::Task<std::optional<AuthSession>> BackendAuthStore::loadSession()
{
    // Held weakly in the coroutine's own frame, so it can be tested after the await without
    // touching a member of a destroyed store.
    const std::weak_ptr<const bool> alive = m_alive;
    const std::optional<QString> stored = co_await m_keys.read(kSessionKey);
    if (alive.expired() || !stored || stored->isEmpty())
        co_return std::nullopt;
    try {
        const std::optional<JsonValue> json = JsonValue::parse(QStringView(*stored));
        if (json && json->isObject())
            co_return AuthSession::fromJson(json->toObject());
    } catch (const std::exception &) {
        // Falls through to the clean-up below; the entry's text is not logged.
    }
    Logger::log(QStringLiteral("[Auth][Warning] Stored session unreadable; signing out"));
    // Reached by malformed text and by valid JSON that is no object, such as []. It stands outside
    // the handler because C++ allows no co_await in a catch block.
    co_await clear();
    co_return std::nullopt;
}

QCoro::Task<void> BackendAuthStore::saveSession(AuthSession session)
{
    const std::weak_ptr<const bool> alive = m_alive;
    co_await m_keys.write(kAccessTokenKey, session.accessToken);
    if (alive.expired())
        co_return;
    co_await m_keys.write(kSessionKey, JsonValue(session.toJson()).toJsonText());
}

QCoro::Task<void> BackendAuthStore::clear()
{
    const std::weak_ptr<const bool> alive = m_alive;
    co_await m_keys.remove(kAccessTokenKey);
    if (alive.expired())
        co_return;
    co_await m_keys.remove(kSessionKey);
}

QCoro::Task<AuthFormDraft> BackendAuthStore::loadFormDraft()
{
    const std::optional<QString> stored = m_preferences.getString(kFormDraftKey);
    if (!stored || stored->isEmpty())
        co_return AuthFormDraft {};
    try {
        const std::optional<JsonValue> json = JsonValue::parse(QStringView(*stored));
        if (json && json->isObject())
            co_return AuthFormDraft::fromJson(json->toObject());
    } catch (const std::exception &) {
    }
    m_preferences.remove(kFormDraftKey);
    co_return AuthFormDraft {};
}

QCoro::Task<void> BackendAuthStore::saveFormDraft(AuthFormDraft draft)
{
    m_preferences.setString(kFormDraftKey, JsonValue(draft.toJson()).toJsonText());
    // Nothing is awaited here; this statement makes the function a coroutine.
    co_return;
}
