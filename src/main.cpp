#include "bootstrap.h"
#include "platform/ui/desktop_image_picker.h"
#include "screens/brindova_app.h"

#include <QApplication>

#include <memory>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brindova"));
    QApplication::setOrganizationName(QStringLiteral("Brindova"));
    QApplication::setApplicationVersion(QStringLiteral(BRINDOVA_VERSION));
    QApplication::setDesktopFileName(QStringLiteral("brindova"));
    BrindovaApp::prepareApplication();

    std::unique_ptr<AppContainer> container;
    std::unique_ptr<BrindovaApp> root;
    // Start-up runs inside the event loop, so the repository can open the
    // database asynchronously before the first screen appears.
    auto start = [&]() -> QCoro::Task<void> {
        BootstrapResult result = co_await bootstrapApp();
        container = std::move(result.container);
        container->setImagePicker(std::make_unique<DesktopImagePicker>(container->locale()));
        root = std::make_unique<BrindovaApp>(*container, result.showOnboarding);
        root->show();
    };
    QCoro::Task<void> starting = start();

    const int code = QApplication::exec();
    root.reset();
    container.reset();
    return code;
}
