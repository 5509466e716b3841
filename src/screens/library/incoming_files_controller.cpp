#include "screens/library/incoming_files_controller.h"

#include "platform/single_instance.h"
#include "providers/app_container.h"
#include "screens/library/incoming_file_prompts.h"
#include "services/image_ocr_service.h"
#include "screens/library/library_services.h"
#include "utils/logger.h"

IncomingFilesController::IncomingFilesController(QStringList initialFiles, QObject *parent)
    : QObject(parent)
    , m_pending(std::move(initialFiles))
{
}

IncomingFilesController::~IncomingFilesController()
{
    // The handler refers to the prompts: it goes first.
    m_handler.reset();
    m_prompts.reset();
}

void IncomingFilesController::listenTo(SingleInstance &instance)
{
    connect(&instance, &SingleInstance::filesReceived, this, &IncomingFilesController::receive);
}

void IncomingFilesController::attach(QWidget *window, AppContainer &container,
                                     IncomingFileServices services)
{
    m_window = window;
    m_prompts = std::make_unique<IncomingFilePrompts>(window, container);
    m_handler = std::make_unique<IncomingFileHandler>(container, *m_prompts, std::move(services));
    const QStringList pending = std::exchange(m_pending, {});
    receive(pending);
}

void IncomingFilesController::receive(const QStringList &files)
{
    if (!m_handler) {
        m_pending += files;
        return;
    }
    // A later launch also asks for the window to come to the front.
    if (m_window) {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
    m_handler->handleAll(files);
}

IncomingFileServices IncomingFilesController::standardServices(AppContainer &container,
                                                               QWidget *window)
{
    Q_UNUSED(window);
    IncomingFileServices services;
    services.buildImportedBook = LibraryServices::buildImportedBook();
    services.logEvent = LibraryServices::logEvent(container);
    services.startImageOcr = [&container](Book book) {
        container.imageOcrService().recognizeBookBestEffort(std::move(book), false);
    };
    services.openBook = LibraryServices::openBook(container, window);
    return services;
}
