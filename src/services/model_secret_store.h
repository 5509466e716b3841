#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class SecureKeyStore;

// The API keys of the model profiles in the secure key store, one entry per
// key reference named "pemmo_model_api_key_" + the reference. Failures of
// the key store (SecureKeyStoreError) reach the caller.
class ModelSecretStore
{
public:
    static inline const QString kEntryPrefix = QStringLiteral("pemmo_model_api_key_");

    explicit ModelSecretStore(SecureKeyStore &keys);

    static QString entryName(const QString &keyRef) { return kEntryPrefix + keyRef; }

    QCoro::Task<std::optional<QString>> readApiKey(QString keyRef);
    QCoro::Task<void> saveApiKey(QString apiKey, QString keyRef);
    QCoro::Task<void> deleteApiKey(QString keyRef);

private:
    SecureKeyStore &m_keys;
};
