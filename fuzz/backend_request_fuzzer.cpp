// The backend service's request handling behind the HTTP layer: target and
// method checks, the JSON body, and every endpoint's field reading, on a
// scratch SQLite database.
#include "fuzz_support.h"

#include "backend_service.h"
#include "service_config.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <memory>

namespace {

const char *const kPaths[] = {
    "/auth/send-code",        "/auth/email/send-code", "/auth/login/phone",
    "/auth/login/email",      "/auth/signup/phone",    "/auth/signup/email",
    "/auth/login/password",   "/auth/password/set",    "/auth/password/verify",
    "/assistant/events",      "/feedback/issues",      "/assistant/home-context",
    "/assistant/chat/stream",
};

std::unique_ptr<BackendService> g_service;

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    ServiceConfig config;
    config.database = QStringLiteral("sqlite:") + FuzzSupport::scratchDir()
        + QStringLiteral("/backend.sqlite3");
    config.dev = true;
    g_service = std::make_unique<BackendService>(config);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    FuzzedDataProvider provider(data, size);
    QByteArray target;
    if (provider.ConsumeBool()) {
        target
            = QByteArray(g_service->config().basePath.toUtf8()) + provider.PickValueInArray(kPaths);
    } else {
        target = QByteArray::fromStdString(provider.ConsumeRandomLengthString(128));
    }
    const QByteArray method = provider.ConsumeBool()
        ? QByteArray("POST")
        : QByteArray::fromStdString(provider.ConsumeRandomLengthString(8));
    ApiRequest request;
    request.contentType = provider.ConsumeBool()
        ? QByteArray("application/json")
        : QByteArray::fromStdString(provider.ConsumeRandomLengthString(32));
    request.authorization = QByteArray::fromStdString(provider.ConsumeRandomLengthString(64));
    request.clientAddress = QStringLiteral("127.0.0.1");
    request.body = QByteArray::fromStdString(provider.ConsumeRemainingBytesAsString());
    if (qint64(request.body.size()) > g_service->bodyLimitFor(target))
        return 0; // the HTTP layer refuses it before the service sees it
    const ApiResponse response = g_service->handle(method, target, request);
    // Only the service's own statuses; an internal error is a finding.
    FUZZ_CHECK(response.status != 500);
    return 0;
}
