/*
 * Reports the version compiled into the program and describes the Linux machine it runs on,
 * reading the files and system information afresh at each call.
 */
#include "platform/host_info.h"

#include <QFile>
#include <QSysInfo>

#ifndef BRINDOVA_BUILD_NUMBER
// Used when the build passes no number; versionLine then ends in "+0".
#define BRINDOVA_BUILD_NUMBER "0"
#endif

namespace {

QString readDmi(const QString &field)
{
    QFile file(QStringLiteral("/sys/class/dmi/id/") + field);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // Reads at most 256 bytes and trims the newline that ends the value.
    return QString::fromUtf8(file.read(256)).trimmed();
}

} // namespace

namespace HostInfo {

QString appVersion()
{
    // This macro has no fallback, so a build that does not define it fails to compile.
    return QStringLiteral(BRINDOVA_VERSION);
}

QString buildNumber()
{
    return QStringLiteral(BRINDOVA_BUILD_NUMBER);
}

QString versionLine()
{
    return appVersion() + QLatin1Char('+') + buildNumber();
}

QString platformName()
{
    return QStringLiteral("Linux");
}

QString machineModel()
{
    QStringList parts;
    for (const QString &field : {QStringLiteral("sys_vendor"), QStringLiteral("product_name")}) {
        const QString value = readDmi(field);
        if (!value.isEmpty())
            parts << value;
    }
    // One readable field is enough; the other is simply left out.
    return parts.isEmpty() ? QStringLiteral("unknown") : parts.join(QLatin1Char(' '));
}

QString osRelease()
{
    const QString pretty = QSysInfo::prettyProductName();
    return pretty.isEmpty() ? QStringLiteral("unknown") : pretty;
}

} // namespace HostInfo
