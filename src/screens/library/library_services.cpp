/*
 * Hands library services their import, event and open-book functions as lambdas returning QCoro
 * tasks. Importing ends in an AppError, while events and open requests end as log lines.
 * installScanHooks pairs the import and event functions and passes both to AutoImportScanService
 * in one call.
 */
#include "screens/library/library_services.h"

#include "providers/app_container.h"
#include "services/auto_import_scan_service.h"
#include "utils/app_error.h"
#include "utils/logger.h"

#include <QJsonDocument>
#include <QPointer>
#include <QWidget>

namespace LibraryServices {

BuildImportedBookFn buildImportedBook()
{
    // Replaced by the import service once it is part of the program.
    return [](ImportedBookRequest request) -> QCoro::Task<Book> {
        Q_UNUSED(request);
        throw AppError(QStringLiteral("Book import is not available"));
        // The co_return makes this lambda a coroutine, so the AppError is kept in the returned
        // task and surfaces where that task is awaited, not at the call.
        co_return Book{};
    };
}

LogEventFn logEvent(AppContainer &container)
{
    Q_UNUSED(container);
    // Until the assistant's event log exists the events only reach the log file.
    return [](QString eventType, QJsonObject metadata,
              std::optional<qint64> bookId) -> QCoro::Task<void> {
        // An event "x" with bookId 7 and empty metadata logs as "[Event] x bookId=7 {}".
        Logger::log(QStringLiteral("[Event] ") + eventType + QStringLiteral(" bookId=")
                    + (bookId ? QString::number(*bookId) : QStringLiteral("null")) + QStringLiteral(" ")
                    + QString::fromUtf8(QJsonDocument(metadata).toJson(QJsonDocument::Compact)));
        co_return;
    };
}

std::function<QCoro::Task<void>(Book book)> openBook(AppContainer &container, QWidget *window)
{
    Q_UNUSED(container);
    QPointer<QWidget> context(window);
    return [context](Book book) -> QCoro::Task<void> {
        Q_UNUSED(context);
        Logger::log(QStringLiteral("[Incoming] No reader to open the book: title=") + book.title);
        co_return;
    };
}

void installScanHooks(AppContainer &container)
{
    AutoImportScanService::setHooks(buildImportedBook(), logEvent(container));
}

} // namespace LibraryServices
