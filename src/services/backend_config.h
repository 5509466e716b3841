#pragma once

#include <QString>

class PreferenceStore;

// Where the makers' backend service lives. The address is a setting so that
// tests and self-hosted set-ups can point it elsewhere.
namespace BackendConfig {

inline const QString kBaseUrlKey = QStringLiteral("backend_base_url");
inline const QString kDefaultBaseUrl = QStringLiteral("https://api.brindova.example/brindova/api/v1");

QString baseUrl(const PreferenceStore &preferences);

} // namespace BackendConfig
