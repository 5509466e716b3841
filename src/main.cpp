#include "providers/app_container.h"
#include "screens/root_window.h"
#include "utils/logger.h"

#include <QApplication>

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Brindova"));
    QApplication::setOrganizationName(QStringLiteral("Brindova"));

    Logger::init();
    Logger::log(QStringLiteral("App Main initialized"));

    AppContainer container;
    RootWindow window(container);
    window.show();
    return QApplication::exec();
}
