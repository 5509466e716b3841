#pragma once

#include <QString>

class PreferenceStore;

// Where the makers' backend service lives. The address is a setting so that
// tests and self-hosted set-ups can point it elsewhere.
namespace BackendConfig {

inline const QString kBaseUrlKey = QStringLiteral("backend_base_url");
// A service started on this machine with scripts/run-backend.sh.
inline const QString kDefaultBaseUrl = QStringLiteral("http://127.0.0.1:8787/brindova/api/v1");

QString baseUrl(const PreferenceStore &preferences);

} // namespace BackendConfig
