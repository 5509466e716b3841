/*
 * Collects file paths in m_pending and passes them to the handler once there is a shelf to show
 * its dialogs over. Start files, files from later launches and changes of the current screen all
 * lead to flush(), which does nothing until attach() has run and the Library tab exists. receive()
 * may therefore run before attach().
 */
#include "screens/library/incoming_files_controller.h"

#include "app/app_container.h"
#include "platform/single_instance.h"
#include "screens/library/incoming_file_prompts.h"
#include "services/incoming_file_handler.h"
#include "widgets/navigator.h"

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

void IncomingFilesController::attach(QWidget *window, Navigator *navigator,
                                     AppContainer &container)
{
    m_window = window;
    m_prompts = std::make_unique<IncomingFilePrompts>(container,
                                                      IncomingFilePrompts::libraryTabOf(window));
    // The prompts are made first because the handler is given a reference to them.
    m_handler = std::make_unique<IncomingFileHandler>(container.incomingFileContext(), *m_prompts);
    // The first-run screen gives way to the main tabs through the navigator.
    if (navigator)
        connect(navigator, &Navigator::currentChanged, this, &IncomingFilesController::flush);
    flush();
}

void IncomingFilesController::receive(const QStringList &files)
{
    m_pending += files;
    // A later launch also brings the window to the front.
    if (m_window && !files.isEmpty()) {
        m_window->show();
        m_window->raise();
        m_window->activateWindow();
    }
    flush();
}

void IncomingFilesController::flush()
{
    if (!m_handler || m_pending.isEmpty() || !m_prompts->isMounted())
        return;
    // The list is emptied before the handler starts, so a flush during the handling does not pass
    // on the same files again.
    m_handler->handleAll(std::exchange(m_pending, {}));
}
