/*
 * Keeps the API keys of models in the secure key store: each method turns the key reference into a
 * prefixed entry name and awaits the matching store call.
 */
#include "services/model_secret_store.h"

#include "platform/secure_key_store.h"

ModelSecretStore::ModelSecretStore(SecureKeyStore &keys)
    : m_keys(keys)
{
}

// The reference is taken by value, so it stays valid across the wait.
QCoro::Task<std::optional<QString>> ModelSecretStore::readApiKey(QString keyRef)
{
    QCoro::Task<std::optional<QString>> read = m_keys.read(entryName(keyRef));
    auto result = co_await read;
    co_return result;
}

QCoro::Task<void> ModelSecretStore::saveApiKey(QString apiKey, QString keyRef)
{
    QCoro::Task<void> write = m_keys.write(entryName(keyRef), apiKey);
    co_await write;
}

QCoro::Task<void> ModelSecretStore::deleteApiKey(QString keyRef)
{
    QCoro::Task<void> remove = m_keys.remove(entryName(keyRef));
    co_await remove;
}
