/*
 * Resolves the program's folders anew at each call: an environment variable wins, then the
 * platform's standard location, then a folder in the home directory. Nothing is created here.
 */
#include "utils/app_paths.h"

#include <QDir>
#include <QStandardPaths>

namespace AppPaths {

namespace {

QString fromEnvOr(const char *variable, QStandardPaths::StandardLocation fallback)
{
    const QString overridden = qEnvironmentVariable(variable);
    // An empty variable counts as unset; a relative one is resolved against the current working
    // directory.
    if (!overridden.isEmpty())
        return QDir(overridden).absolutePath();
    QString location = QStandardPaths::writableLocation(fallback);
    if (location.isEmpty())
        location = QDir::home().absoluteFilePath(QStringLiteral(".brindova"));
    return location;
}

} // namespace

QString documentsDir()
{
    return fromEnvOr("BRINDOVA_DATA_DIR", QStandardPaths::AppDataLocation);
}

QString configDir()
{
    return fromEnvOr("BRINDOVA_CONFIG_DIR", QStandardPaths::AppConfigLocation);
}

QString preferencesFile()
{
    return QDir(configDir()).filePath(QStringLiteral("preferences.ini"));
}

QString temporaryDir()
{
    return QDir::tempPath();
}

} // namespace AppPaths
