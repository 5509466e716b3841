#pragma once

#include "services/incoming_file_handler.h"

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>

class AppContainer;
class IncomingFilePrompts;
class SingleInstance;

// Connects the files opened with the program (the command line of this
// launch and the files later launches hand over) to the incoming-file
// handler of the main window. Files that arrive before the window exists are
// kept and handled once it is attached, in arrival order.
class IncomingFilesController : public QObject
{
    Q_OBJECT
public:
    IncomingFilesController(QStringList initialFiles, QObject *parent = nullptr);
    ~IncomingFilesController() override;

    // Later launches' files arrive through `instance`.
    void listenTo(SingleInstance &instance);
    // Starts handling over the window; `services` are the import, event,
    // reader and recognition functions (defaults filled in where empty).
    void attach(QWidget *window, AppContainer &container, IncomingFileServices services);

    IncomingFileHandler *handler() const { return m_handler.get(); }

    // The services the running program uses, as far as they exist.
    static IncomingFileServices standardServices(AppContainer &container, QWidget *window);

private:
    void receive(const QStringList &files);

    QStringList m_pending;
    QPointer<QWidget> m_window;
    std::unique_ptr<IncomingFilePrompts> m_prompts;
    std::unique_ptr<IncomingFileHandler> m_handler;
};
