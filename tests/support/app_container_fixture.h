#pragma once

#include "app/app_container.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"

#include <QString>

#include <memory>

// A container over the environment's folders in this language, with a fresh
// in-memory keyring of its own (handed out through `keys` when asked for)
// and its repository ready.
std::unique_ptr<AppContainer> makeTestContainer(const TestEnvironment &env,
                                                const QString &language = QStringLiteral("en"),
                                                InMemorySecureKeyStore **keys = nullptr);

// Starts the program's container as often as a test needs, over one
// in-memory keyring that outlives every start, as the desktop keyring
// outlives the program.
class AppContainerFixture
{
public:
    // A container over the environment's folders with the shared keyring and,
    // when given, this service address; its repository is ready.
    std::unique_ptr<AppContainer> start(const TestEnvironment &env,
                                        const QString &backendUrl = QString());

    InMemorySecureKeyStore &keys() { return m_keys; }

private:
    InMemorySecureKeyStore m_keys;
};
