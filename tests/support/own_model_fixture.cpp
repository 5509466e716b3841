/*
 * Builds the own-model stores and repository on one shared shelf, preferences file and in-memory
 * key store, so what configure() saves is what the repository under test reads.
 */
#include "support/own_model_fixture.h"

#include "support/await_task.h"

OwnModelFixture::OwnModelFixture(QNetworkAccessManager &network)
    : preferences(shelf.environment().preferencesFile())
    , auth(keys, preferences)
    , models(preferences, keys)
    , native(models, network, &shelf.repository())
{
}

PemmoModelProfile OwnModelFixture::configure(const QString &baseUrl,
                                             const std::optional<QString> &key, bool enabled)
{
    PemmoModelProfile profile = PemmoModelProfile::create(
        QStringLiteral("p1"), QStringLiteral("Scripted"), baseUrl, QStringLiteral("ref-1"),
        QStringLiteral("scripted-model"), true);
    // A profile can be stored disabled while the own model as a whole is turned on below.
    profile.enabled = enabled;
    profile.timeoutSeconds = 5;
    awaitTask(models.upsertProfile(profile, key));
    awaitTask(models.setCustomModelEnabled(true));
    return profile;
}
