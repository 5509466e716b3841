/*
 * Keeps secrets in a hash that lives as long as the object. Each operation passes a one-shot
 * failure check before it touches the hash, so an armed failure leaves the entries as they were.
 */
#pragma once

#include "platform/secure_key_store.h"

#include <QHash>

// A secure store that keeps entries in memory, for tests of the store's
// callers. `failNext` makes the next operation throw, to test error paths.
class InMemorySecureKeyStore final : public SecureKeyStore
{
public:
    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        throwIfFailing();
        const auto it = m_entries.constFind(key);
        // Nullopt means the key is absent; a stored empty string comes back as a value.
        if (it == m_entries.constEnd())
            co_return std::nullopt;
        co_return it.value();
    }

    QCoro::Task<void> write(const QString &key, const QString &value) override
    {
        throwIfFailing();
        m_entries.insert(key, value);
        co_return;
    }

    QCoro::Task<void> remove(const QString &key) override
    {
        throwIfFailing();
        m_entries.remove(key);
        co_return;
    }

    void failNext(const QString &message,
                  SecureKeyStoreError::Reason reason = SecureKeyStoreError::Reason::Failed)
    {
        m_failure = message;
        m_reason = reason;
    }
    const QHash<QString, QString> &entries() const { return m_entries; }

private:
    void throwIfFailing()
    {
        // The message doubles as the armed flag, so failNext with an empty message arms nothing.
        if (m_failure.isEmpty())
            return;
        // Emptied before the throw, so one failNext fails one operation and the next succeeds.
        const QString message = std::exchange(m_failure, QString());
        throw SecureKeyStoreError(message.toStdString(), m_reason);
    }

    QHash<QString, QString> m_entries;
    QString m_failure;
    SecureKeyStoreError::Reason m_reason = SecureKeyStoreError::Reason::Failed;
};
