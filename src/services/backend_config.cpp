/*
 * Reads the preference on each call, trimmed; an absent or blank value gives the default.
 */
#include "services/backend_config.h"

#include "storage/preference_store.h"

QString BackendConfig::baseUrl(const PreferenceStore &preferences)
{
    const std::optional<QString> stored = preferences.getString(kBaseUrlKey);
    if (stored && !stored->trimmed().isEmpty())
        return stored->trimmed();
    return kDefaultBaseUrl;
}
