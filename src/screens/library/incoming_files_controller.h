#pragma once

#include <QObject>
#include <QPointer>
#include <QStringList>

#include <memory>

class AppContainer;
class IncomingFileHandler;
class IncomingFilePrompts;
class Navigator;
class SingleInstance;

// Connects the files opened with the program (the command line of this
// launch and the files later launches hand over) to the incoming-file
// handler over the Library tab of the main window. Files that arrive before
// there is a Library tab (before the window exists, or while the first-run
// screen is up) are kept and handled once it is there, in arrival order.
class IncomingFilesController : public QObject
{
    Q_OBJECT
public:
    explicit IncomingFilesController(QStringList initialFiles, QObject *parent = nullptr);
    ~IncomingFilesController() override;

    // Later launches' files arrive through `instance`.
    void listenTo(SingleInstance &instance);
    // Starts handling over the main window; `navigator` is its route stack,
    // watched for the main tab screen to appear.
    void attach(QWidget *window, Navigator *navigator, AppContainer &container);

    IncomingFileHandler *handler() const { return m_handler.get(); }
    const QStringList &pending() const { return m_pending; }

private:
    void receive(const QStringList &files);
    void flush();

    QStringList m_pending;
    QPointer<QWidget> m_window;
    std::unique_ptr<IncomingFilePrompts> m_prompts;
    std::unique_ptr<IncomingFileHandler> m_handler;
};
