#include "services/backend_auth_store.h"

#include "platform/secure_key_store.h"
#include "utils/logger.h"

QCoro::Task<std::optional<QString>> BackendAuthStore::getAccessToken()
{
    try {
        co_return co_await m_keys.read(kAccessTokenKey);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Auth][Warning] Access token unreadable: ")
                    + QString::fromUtf8(error.what()));
        co_return std::nullopt;
    }
}
