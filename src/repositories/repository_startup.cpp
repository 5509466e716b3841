/*
 * Runs the two storage steps one after the other, each awaited in its own try block, so a database
 * failure is logged and the tag step is still attempted.
 */
#include "repositories/repository_startup.h"

#include "repositories/data_repository.h"
#include "utils/app_error.h"
#include "utils/logger.h"

namespace {

QString describe(const std::exception &error)
{
    // An AppError hands over its QString message directly; other exceptions offer only the bytes
    // of what(), read here as UTF-8.
    if (const auto *appError = dynamic_cast<const AppError *>(&error))
        return appError->message();
    return QString::fromUtf8(error.what());
}

} // namespace

QCoro::Task<void> initializeRepositoryAtStartup(DataRepository &repository)
{
    try {
        co_await repository.init();
        Logger::log(QStringLiteral("[System][Repository] Initialization success"));
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[System][Repository] Initialization failed: ")
                    + describe(error));
    }
    try {
        co_await repository.initBuiltInTags();
        Logger::log(QStringLiteral("[System][Tags] Built-in tags initialized"));
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[System][Tags] Built-in tags initialization failed: ")
                    + describe(error));
    }
}
