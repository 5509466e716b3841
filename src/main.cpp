#include "app/bootstrap.h"
#include "platform/single_instance.h"
#include "platform/termination_signals.h"
#include "platform/ui/desktop_image_picker.h"
#include "platform/ui/desktop_share_service.h"
#include "screens/brindova_app.h"
#include "screens/library/incoming_files_controller.h"
#include "screens/readers/v3/image_decoding.h"
#include "services/speech_engine_host.h"
#include "utils/app_paths.h"
#include "utils/logger.h"

#include <QApplication>
#include <QDir>
#include <QThreadPool>

#include <cstdio>
#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brindova"));
    QApplication::setOrganizationName(QStringLiteral("Brindova"));
    QApplication::setApplicationVersion(QStringLiteral(BRINDOVA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("brindova"));

    // Files opened with the program: a running instance takes them (and
    // comes to the front) and this launch ends, before it has started any
    // work of its own. Of launches at the same moment one runs and takes the
    // files of the others.
    SingleInstance instance(SingleInstance::defaultServerName(AppPaths::documentsDir()));
    const QStringList files
        = SingleInstance::filesFromArguments(QApplication::arguments(), QDir::currentPath());
    switch (instance.forwardOrListen(files)) {
    case SingleInstance::Start::handedOver:
        return 0;
    case SingleInstance::Start::otherStillThere:
        // Never a second window on the same books.
        std::fprintf(stderr,
                     "Brindova is already running on this data folder and does not "
                     "answer; not started again.\n");
        return 1;
    case SingleInstance::Start::running:
        break;
    }
    // Held until this process has ended, not only until main() returns: a
    // launch while it ends waits for it.
    instance.keepClaimUntilExit();
    BrindovaApp::prepareApplication();

    // Asked to stop by the system: close the window as the user would, so it
    // keeps its place and size, and leave the event loop.
    TerminationSignals termination;
    std::unique_ptr<AppContainer> container;
    std::unique_ptr<BrindovaApp> root;
    IncomingFilesController incoming(files);
    incoming.listenTo(instance);
    // Start-up runs inside the event loop, so the repository can open the
    // database asynchronously before the first screen appears.
    auto start = [&]() -> QCoro::Task<void> {
        const AppContainer::Options defaultFolders;
        BootstrapResult result = co_await bootstrapApp(StartupSteps::standard(), defaultFolders);
        container = std::move(result.container);
        container->setImagePicker(std::make_unique<DesktopImagePicker>(container->locale()));
        container->setShareService(std::make_unique<DesktopShareService>(container->locale()));
        root = std::make_unique<BrindovaApp>(*container, result.showOnboarding);
        root->show();
        Logger::log(QStringLiteral("[System][Window] Main window shown"));
        incoming.attach(root.get(), root->navigator(), *container);
    };
    QCoro::Task<void> starting = start();
    QObject::connect(&termination, &TerminationSignals::received, &app, [&root, &instance] {
        instance.stopListening();
        if (root)
            root->close();
        QApplication::quit();
    });
    // Quitting is prompt: files handed over now would be lost, so none are
    // taken (a launch waits for this process to end and runs then), and the
    // SVG drawings running in processes of their own are ended, not waited
    // for.
    QObject::connect(&app, &QCoreApplication::aboutToQuit, &app, [&instance] {
        instance.stopListening();
        Logger::log(QStringLiteral("[System][Window] Quitting"));
        ImageDecoding::stopDrawing();
    });

    const int code = QApplication::exec();
    root.reset();
    container.reset();
    // Work still running on the pool (the shared font's set-up among it) uses
    // the application's font database: it ends before the application does.
    QThreadPool::globalInstance()->waitForDone();
    // A speech engine still connecting to its server holds its thread: it
    // gets a while to finish before the application goes.
    SpeechEngineHost::endProcessIfThreadsLeftBehind(code);
    return code;
}
