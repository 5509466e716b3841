#pragma once

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>
#include <stdexcept>

// A failed secure-store operation (no keyring, access denied, ...). The text
// is the keyring's own, often D-Bus terms, for the log; the reason is what
// the user is told. Neither holds the secret.
class SecureKeyStoreError : public std::runtime_error
{
public:
    enum class Reason {
        Refused, // the keyring (or the user at its prompt) denied access
        Locked, // the entry is in a locked collection that was not unlocked
        Unavailable, // there is no keyring to ask
        Failed, // anything else: not set up, not reachable, ...
    };

    explicit SecureKeyStoreError(const std::string &what, Reason reason = Reason::Failed)
        : std::runtime_error(what)
        , m_reason(reason)
    {
    }

    Reason reason() const { return m_reason; }

private:
    Reason m_reason;
};

class AppLocalizations;

// What the user is told of a failed keyring operation: its reason in words,
// never the keyring's own text.
QString keyringFailureText(const SecureKeyStoreError &error, const AppLocalizations &l10n);
QString keyringFailureText(SecureKeyStoreError::Reason reason, const AppLocalizations &l10n);

// Read, write and delete a secret string by key. Every operation is
// asynchronous and throws SecureKeyStoreError on failure; reading a key that
// is not stored gives none, deleting one is not an error. A key that is
// stored but cannot be reached (a locked keyring) is a failure, never "not
// stored": reading it does not give none, deleting it does not succeed.
class SecureKeyStore
{
public:
    virtual ~SecureKeyStore() = default;

    virtual QCoro::Task<std::optional<QString>> read(const QString &key) = 0;
    virtual QCoro::Task<void> write(const QString &key, const QString &value) = 0;
    virtual QCoro::Task<void> remove(const QString &key) = 0;
};

// The desktop's Secret Service (gnome-keyring, KWallet) through QtKeychain,
// under the service name "brindova". There is deliberately no clear-text
// fallback: without a keyring, operations fail. QtKeychain takes an entry in
// a locked collection for a missing one; reads and deletes that find nothing
// ask the Secret Service whether the entry sits locked. A delete then asks
// the keyring to unlock it (the desktop's password prompt, given up after
// kUnlockPromptLimitMs) and fails with Reason::Locked when it stays locked.
class KeychainSecureKeyStore final : public SecureKeyStore
{
public:
    static constexpr auto kServiceName = "brindova";
    static constexpr int kUnlockPromptLimitMs = 60000;

    explicit KeychainSecureKeyStore(QString serviceName = QString::fromLatin1(kServiceName));

    QCoro::Task<std::optional<QString>> read(const QString &key) override;
    QCoro::Task<void> write(const QString &key, const QString &value) override;
    QCoro::Task<void> remove(const QString &key) override;

    QString serviceName() const { return m_serviceName; }

private:
    QString m_serviceName;
};
