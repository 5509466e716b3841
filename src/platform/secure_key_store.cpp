#include "platform/secure_key_store.h"

#include "l10n/app_localizations.h"
#include "platform/secret_service.h"

#include <qcoro/qcorosignal.h>
#include <qt6keychain/keychain.h>

#include <memory>

namespace {

struct JobDeleter
{
    void operator()(QKeychain::Job *job) const { job->deleteLater(); }
};

template<typename JobType> using JobPtr = std::unique_ptr<JobType, JobDeleter>;

// Starts the job and waits for it. The wait is set up before start() because
// some back ends report errors from inside start().
QCoro::Task<void> run(QKeychain::Job &job)
{
    job.setAutoDelete(false);
    job.setInsecureFallback(false);
    auto finished = qCoro(&job, &QKeychain::Job::finished);
    job.start();
    co_await finished;
}

SecureKeyStoreError failure(const char *operation, const QKeychain::Job &job,
                            const SecretService::Search &search = {})
{
    SecureKeyStoreError::Reason reason = SecureKeyStoreError::Reason::Failed;
    switch (job.error()) {
    case QKeychain::AccessDenied:
    case QKeychain::AccessDeniedByUser:
        reason = SecureKeyStoreError::Reason::Refused;
        break;
    case QKeychain::NoBackendAvailable:
    case QKeychain::NotImplemented:
        reason = SecureKeyStoreError::Reason::Unavailable;
        break;
    default:
        // QtKeychain's "other error" for a bus where nothing serves secrets.
        if (search.outcome == SecretService::Search::Outcome::NoService)
            reason = SecureKeyStoreError::Reason::Unavailable;
        break;
    }
    return SecureKeyStoreError(std::string("Secure store ") + operation
                                   + " failed: " + job.errorString().toStdString(),
                               reason);
}

// QtKeychain's entries in the Secret Service (its libsecret schema).
QMap<QString, QString> keychainAttributes(const QString &service, const QString &key)
{
    return {{QStringLiteral("server"), service}, {QStringLiteral("user"), key}};
}

SecureKeyStoreError lockedFailure(const char *operation)
{
    return SecureKeyStoreError(std::string("Secure store ") + operation
                                   + " failed: the entry is in a locked collection",
                               SecureKeyStoreError::Reason::Locked);
}

} // namespace

QString keyringFailureText(const SecureKeyStoreError &error, const AppLocalizations &l10n)
{
    return keyringFailureText(error.reason(), l10n);
}

QString keyringFailureText(SecureKeyStoreError::Reason reason, const AppLocalizations &l10n)
{
    switch (reason) {
    case SecureKeyStoreError::Reason::Refused:
        return l10n.pick(u"the system keyring refused access (it may be locked)",
                         u"系统密钥环拒绝了访问（可能已锁定）");
    case SecureKeyStoreError::Reason::Locked:
        return l10n.pick(u"the system keyring is locked", u"系统密钥环已锁定");
    case SecureKeyStoreError::Reason::Unavailable:
        return l10n.pick(u"no system keyring is available", u"没有可用的系统密钥环");
    case SecureKeyStoreError::Reason::Failed:
        break;
    }
    return l10n.pick(u"the system keyring could not be used (check that it is set up and "
                     u"unlocked)",
                     u"无法使用系统密钥环（请确认它已设置并解锁）");
}

KeychainSecureKeyStore::KeychainSecureKeyStore(QString serviceName)
    : m_serviceName(std::move(serviceName))
{
}

QCoro::Task<std::optional<QString>> KeychainSecureKeyStore::read(const QString &key)
{
    JobPtr<QKeychain::ReadPasswordJob> job(new QKeychain::ReadPasswordJob(m_serviceName));
    job->setKey(key);
    // The key is the caller's, which may be gone once this coroutine waits.
    const QMap<QString, QString> attributes = keychainAttributes(m_serviceName, key);
    co_await run(*job);
    if (job->error() == QKeychain::NoError)
        co_return job->textData();
    // "Not found" may be an entry in a locked collection (which the keyring
    // has already asked to unlock, in vain).
    QCoro::Task<SecretService::Search> searching = SecretService::search(attributes);
    const SecretService::Search found = co_await searching;
    if (job->error() != QKeychain::EntryNotFound)
        throw failure("read", *job, found);
    if (!found.locked.isEmpty())
        throw lockedFailure("read");
    co_return std::nullopt;
}

QCoro::Task<void> KeychainSecureKeyStore::write(const QString &key, const QString &value)
{
    JobPtr<QKeychain::WritePasswordJob> job(new QKeychain::WritePasswordJob(m_serviceName));
    job->setKey(key);
    job->setTextData(value);
    co_await run(*job);
    if (job->error() != QKeychain::NoError)
        throw failure("write", *job);
}

QCoro::Task<void> KeychainSecureKeyStore::remove(const QString &key)
{
    JobPtr<QKeychain::DeletePasswordJob> job(new QKeychain::DeletePasswordJob(m_serviceName));
    job->setKey(key);
    // The key is the caller's, which may be gone once this coroutine waits.
    const QString entry = key;
    const QMap<QString, QString> attributes = keychainAttributes(m_serviceName, key);
    co_await run(*job);
    // Deleting reports success, or "not found", for an entry in a locked
    // collection, which stays: what is left is asked for, and unlocked.
    QCoro::Task<SecretService::Search> searching = SecretService::search(attributes);
    SecretService::Search found = co_await searching;
    if (job->error() != QKeychain::NoError && job->error() != QKeychain::EntryNotFound)
        throw failure("delete", *job, found);
    if (found.locked.isEmpty())
        co_return;
    QCoro::Task<bool> unlocking = SecretService::unlock(found.locked, kUnlockPromptLimitMs);
    const bool unlocked = co_await unlocking;
    if (!unlocked)
        throw lockedFailure("delete");
    JobPtr<QKeychain::DeletePasswordJob> again(new QKeychain::DeletePasswordJob(m_serviceName));
    again->setKey(entry);
    co_await run(*again);
    QCoro::Task<SecretService::Search> checking = SecretService::search(attributes);
    found = co_await checking;
    if (again->error() != QKeychain::NoError && again->error() != QKeychain::EntryNotFound)
        throw failure("delete", *again, found);
    if (!found.locked.isEmpty())
        throw lockedFailure("delete");
}
