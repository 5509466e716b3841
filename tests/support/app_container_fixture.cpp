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
    SecureKeyStore &m_store;
};

} // namespace

std::unique_ptr<AppContainer> AppContainerFixture::start(const TestEnvironment &env,
                                                         const QString &backendUrl)
{
    auto container = std::make_unique<AppContainer>(
        AppContainer::Options {env.documentsDir(), env.preferencesFile()});
    if (!backendUrl.isEmpty())
        container->preferences().setString(BackendConfig::kBaseUrlKey, backendUrl);
    container->setSecureKeyStore(std::make_unique<SharedKeyStore>(m_keys));
    awaitTask(container->repository().init());
    return container;
}
