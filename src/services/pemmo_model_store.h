#pragma once

#include "models/pemmo_model_profile.h"
#include "platform/secure_key_store.h"
#include "services/model_secret_store.h"
#include "utils/app_error.h"

#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

class PreferenceStore;

// What a removal of profiles did: the configuration it saved, and the key
// references whose keys the key store did not delete (they stay there, or
// could not be reached), with the key store's failure for the first.
struct PemmoModelRemoval
{
    PemmoModelConfigState state;
    QStringList keysLeft;
    std::optional<SecureKeyStoreError> keyFailure;
    // Profiles of a reset text whose key reference could not be read (cut
    // off, or not a text): their keys were not looked for and may stay.
    int keysNotFound = 0;
};

// The stored model configuration cannot be read (not JSON, or a profile with
// values of the wrong kind). Every store operation fails with it until the
// user resets the configuration (resetConfiguration).
class ModelConfigError : public AppError
{
public:
    using AppError::AppError;
};

// The own-model configuration: one JSON text in the preference store under
// "pemmo_model_config_state_v1", API keys in the secure key store. Keeps
// nothing between calls; every operation starts from a fresh load, and the
// four changing ones save the whole configuration and return it.
class PemmoModelStore
{
public:
    static inline const QString kPreferenceKey = QStringLiteral("pemmo_model_config_state_v1");

    PemmoModelStore(PreferenceStore &preferences, SecureKeyStore &keys);

    // The stored configuration with the default mark normalised; the empty
    // configuration when nothing (or a JSON value that is not an object) is
    // stored. Throws ModelConfigError when the text cannot be read.
    QCoro::Task<PemmoModelConfigState> load();
    // Throws JsonFormatError for a profile that cannot be stored (see
    // PemmoModelProfile::validate) and writes nothing then.
    QCoro::Task<void> save(PemmoModelConfigState state);

    // Saves the trimmed key first when it is not blank, then puts the profile
    // (stamped now) at the end of the list in place of any with its id.
    QCoro::Task<PemmoModelConfigState> upsertProfile(PemmoModelProfile profile,
                                                     std::optional<QString> apiKey);
    // Drops every profile with this id and the key of the removed one; the
    // switch turns off when no profile remains. A key the key store does not
    // delete (a locked keyring, none at all) does not keep the profile: the
    // removal names it.
    QCoro::Task<PemmoModelRemoval> deleteProfile(QString id);
    // Marks exactly the profiles with this id (the first profile when none
    // has it).
    QCoro::Task<PemmoModelConfigState> setDefaultProfile(QString id);
    QCoro::Task<PemmoModelConfigState> setCustomModelEnabled(bool enabled);
    // None for an empty key reference, without asking the key store.
    QCoro::Task<std::optional<QString>> readApiKey(PemmoModelProfile profile);

    // The way back from a configuration that cannot be read: deletes the key
    // of every profile the stored text still names, then removes the text;
    // the removal holds the empty configuration. Keys the key store does not
    // delete do not keep the text: the removal names them, and counts the
    // profiles whose key reference is lost with the text.
    QCoro::Task<PemmoModelRemoval> resetConfiguration();

    ModelSecretStore &secrets() { return m_secrets; }

    // An empty list stays empty; without any default mark the first profile
    // gets one; otherwise unchanged.
    static QList<PemmoModelProfile> normalizeProfiles(QList<PemmoModelProfile> profiles);
    // Parses a stored text (the load rules); throws ModelConfigError.
    static PemmoModelConfigState parse(const QString &text);

private:
    PemmoModelConfigState loadSync() const;

    PreferenceStore &m_preferences;
    ModelSecretStore m_secrets;
};
