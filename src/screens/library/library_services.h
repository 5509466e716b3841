#pragma once

#include "models/book.h"
#include "services/library_import_hooks.h"

#include <functional>

class AppContainer;
class QWidget;

// Binds the import, event-log and reader seams of the library's services to
// what the running program has.
namespace LibraryServices {

// BookImportService::buildImportedBook.
BuildImportedBookFn buildImportedBook();
// The assistant's behaviour-event log of the container.
LogEventFn logEvent(AppContainer &container);
// ReaderRouter::openBook on the navigator of `window`.
std::function<QCoro::Task<void>(Book book)> openBook(AppContainer &container, QWidget *window);

// Gives the watched-folder scan its import and event functions; start-up
// calls it once.
void installScanHooks(AppContainer &container);

} // namespace LibraryServices
