/*
 * Builds application containers for tests in two shared steps: create one over the environment's
 * paths, then give it a keyring and wait until its repository is open. The language or the service
 * address is set between these steps, before the repository opens. One route gives the container a
 * keyring of its own, the other a forwarder to the fixture's store, so values written in one start
 * can be read in the next.
 */
#include "support/app_container_fixture.h"

#include "services/backend_config.h"
#include "support/await_task.h"

namespace {

// Hands every call to the fixture's keyring; each container owns one.
class SharedKeyStore final : public SecureKeyStore
{
public:
    explicit SharedKeyStore(SecureKeyStore &store)
        : m_store(store)
    {
    }
    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        return m_store.read(key);
    }
    QCoro::Task<void> write(const QString &key, const QString &value) override
    {
        return m_store.write(key, value);
    }
    QCoro::Task<void> remove(const QString &key) override { return m_store.remove(key); }

private:
    // Held by reference, so the fixture that owns the store must outlive the containers it starts.
    SecureKeyStore &m_store;
};

std::unique_ptr<AppContainer> newContainer(const TestEnvironment &env)
{
    return std::make_unique<AppContainer>(
        AppContainer::Options {env.documentsDir(), env.preferencesFile()});
}

// Hands the container its keyring and opens its repository.
std::unique_ptr<AppContainer> ready(std::unique_ptr<AppContainer> container,
                                    std::unique_ptr<SecureKeyStore> keys)
{
    container->setSecureKeyStore(std::move(keys));
    awaitTask(container->repository().init());
    return container;
}

} // namespace

std::unique_ptr<AppContainer> makeTestContainer(const TestEnvironment &env, const QString &language,
                                                InMemorySecureKeyStore **keys)
{
    std::unique_ptr<AppContainer> container = newContainer(env);
    container->locale().setLocale(language);
    // Ownership moves on below; the pointer given to the caller only borrows the store and must
    // not outlive it.
    auto store = std::make_unique<InMemorySecureKeyStore>();
    if (keys)
        *keys = store.get();
    return ready(std::move(container), std::move(store));
}

std::unique_ptr<AppContainer> AppContainerFixture::start(const TestEnvironment &env,
                                                         const QString &backendUrl)
{
    std::unique_ptr<AppContainer> container = newContainer(env);
    if (!backendUrl.isEmpty())
        container->preferences().setString(BackendConfig::kBaseUrlKey, backendUrl);
    return ready(std::move(container), std::make_unique<SharedKeyStore>(m_keys));
}
