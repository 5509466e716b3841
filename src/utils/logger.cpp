/*
 * Builds one text line per message and sends it to a global list, an append-only file and stderr.
 * init() chooses the file and then logs the banner through log() itself; until it has run, log()
 * still serves the list and the console. The list and the path are plain globals without a lock,
 * and getLogFiles() reads the folder afresh instead of using either.
 */
#include "utils/logger.h"

#include "utils/app_paths.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QSysInfo>

#include <chrono>
#include <cstdio>
#include <stdexcept>

namespace {

QStringList g_sessionLogs;
QString g_logFilePath;

void printToConsole(const QString &text)
{
    // The temporary byte array lives until the end of this full expression, so constData() stays
    // valid during the call.
    std::fprintf(stderr, "%s\n", text.toUtf8().constData());
    std::fflush(stderr);
}

QString readDmiField(const QString &name)
{
    // A field that cannot be opened, or that holds only white space, becomes "unknown", so the
    // environment line is complete on machines without DMI data.
    QFile file(QStringLiteral("/sys/class/dmi/id/") + name);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    const QString value = QString::fromUtf8(file.readAll()).trimmed();
    return value.isEmpty() ? QStringLiteral("unknown") : value;
}

// Shared by init() and getLogFiles(), so that the folder written to and the folder listed stay the
// same.
QString logsDirFor(const QString &documentsDir)
{
    return QDir(documentsDir).filePath(QStringLiteral("logs"));
}

} // namespace

QString Logger::bannerTimestamp()
{
    // One clock reading gives both parts, so they cannot disagree: a reading ending in 123456
    // microseconds gives ".123" from the division and "456" from the remainder. A remainder of 7
    // is padded to "007".
    const auto now = std::chrono::system_clock::now();
    const qint64 micros =
        std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
    const QDateTime local = QDateTime::fromMSecsSinceEpoch(micros / 1000);
    QString text = local.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    const int extraMicros = static_cast<int>(micros % 1000);
    if (extraMicros != 0)
        text += QStringLiteral("%1").arg(extraMicros, 3, 10, QLatin1Char('0'));
    return text;
}

QString Logger::launchStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

void Logger::init()
{
    init(AppPaths::documentsDir());
}

void Logger::init(const QString &documentsDir)
{
    try {
        const QString logsDir = logsDirFor(documentsDir);
        if (!QDir().mkpath(logsDir))
            throw std::runtime_error("cannot create " + logsDir.toStdString());
        // Set before the first log() call, because log() skips the file while the path is empty
        // and the banner would miss it.
        g_logFilePath = QDir(logsDir).filePath(QStringLiteral("log_") + launchStamp()
                                               + QStringLiteral(".txt"));

        log(QStringLiteral("=== App Started at ") + bannerTimestamp() + QStringLiteral(" ==="));
        log(QStringLiteral("[System][Environment] Brand: ") + readDmiField(QStringLiteral("sys_vendor"))
            + QStringLiteral(", Model: ") + readDmiField(QStringLiteral("product_name"))
            + QStringLiteral(", OS: ") + QSysInfo::prettyProductName());
        log(QStringLiteral("Platform: linux ") + QSysInfo::kernelVersion());
    } catch (const std::exception &error) {
        printToConsole(QStringLiteral("Logger init error: ") + QString::fromUtf8(error.what()));
    }
}

void Logger::log(const QString &message)
{
    const QString line = QStringLiteral("[")
                         + QDateTime::currentDateTime().toString(QStringLiteral("HH:mm:ss"))
                         + QStringLiteral("] ") + message;

    // Newest goes in front, so the line dropped once there are 501 is the oldest, at the back.
    g_sessionLogs.prepend(line);
    if (g_sessionLogs.size() > kMaxSessionLines)
        g_sessionLogs.removeLast();

    if (!g_logFilePath.isEmpty()) {
        QFile file(g_logFilePath);
        bool written = file.open(QIODevice::WriteOnly | QIODevice::Append);
        if (written) {
            const QByteArray bytes = line.toUtf8() + '\n';
            // A short write counts as a failure, and flush() brings out errors that buffering
            // would hide until the file closes.
            written = file.write(bytes) == bytes.size() && file.flush();
        }
        // Reported straight to the console: going through log() would try the same file again and
        // recurse.
        if (!written)
            printToConsole(QStringLiteral("Error writing to log file: ") + file.errorString());
    }

    printToConsole(QStringLiteral("[Brindova] ") + line);
}

QList<QFileInfo> Logger::getLogFiles()
{
    return getLogFiles(AppPaths::documentsDir());
}

QList<QFileInfo> Logger::getLogFiles(const QString &documentsDir)
{
    QDir dir(logsDirFor(documentsDir));
    if (!dir.exists())
        return {};
    QList<QFileInfo> files;
    const QFileInfoList entries = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System);
    for (const QFileInfo &entry : entries) {
        if (entry.absoluteFilePath().endsWith(QStringLiteral(".txt"), Qt::CaseSensitive))
            files.append(entry);
    }
    // The stamp in the name has a fixed width and runs from year to second, so descending path
    // order is newest first: log_20250102_090000.txt comes before log_20250101_235959.txt.
    std::sort(files.begin(), files.end(), [](const QFileInfo &a, const QFileInfo &b) {
        return a.absoluteFilePath() > b.absoluteFilePath();
    });
    return files;
}

QStringList Logger::sessionLogs()
{
    return g_sessionLogs;
}

QString Logger::currentLogFile()
{
    return g_logFilePath;
}

void Logger::resetForTests()
{
    g_sessionLogs.clear();
    g_logFilePath.clear();
}
