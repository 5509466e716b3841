#pragma once

#include "models/pemmo_model_profile.h"
#include "repositories/native_llm_repository.h"
#include "services/backend_auth_store.h"
#include "services/pemmo_model_store.h"
#include "storage/preference_store.h"
#include "support/in_memory_secure_key_store.h"
#include "support/model_shelf_fixture.h"

#include <QString>

#include <optional>

class QNetworkAccessManager;

// The own-model pieces as the program wires them, over a fresh stored shelf:
// the preferences file, an in-memory keyring, the backend sign-in, the model
// store and the own-model repository. Made anew for each test function.
struct OwnModelFixture
{
    explicit OwnModelFixture(QNetworkAccessManager &network);

    // Stores the profile "p1" for the scripted server at `baseUrl` (model
    // "scripted-model", a five-second time-out) with this key, and turns the
    // own model on.
    PemmoModelProfile configure(const QString &baseUrl, const std::optional<QString> &key,
                                bool enabled = true);

    ModelShelf shelf;
    PreferenceStore preferences;
    InMemorySecureKeyStore keys;
    BackendAuthStore auth;
    PemmoModelStore models;
    NativeLlmRepository native;
};
