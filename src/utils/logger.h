#pragma once

#include <QFileInfo>
#include <QList>
#include <QString>
#include <QStringList>

// The application log: one text file per launch under "logs" in the documents
// folder, an in-memory list of this launch's lines (newest first, at most 500)
// and an echo of every line on the console.
//
// Lines are appended one open/write/flush/close at a time so that each lands
// whole in the file. Everything runs on the UI thread.
class Logger
{
public:
    static constexpr int kMaxSessionLines = 500;

    // Opens this launch's log under the documents folder (AppPaths) and writes
    // the banner and environment lines. Never throws.
    static void init();
    static void init(const QString &documentsDir);

    static void log(const QString &message);

    // Log files of all launches, newest first; empty on any error.
    static QList<QFileInfo> getLogFiles();
    static QList<QFileInfo> getLogFiles(const QString &documentsDir);

    static QStringList sessionLogs();
    static QString currentLogFile();

    // Forgets the file and the in-memory lines; for tests.
    static void resetForTests();

    // Local time as "yyyy-MM-dd HH:mm:ss.zzz" plus three microsecond digits
    // when those are not zero.
    static QString bannerTimestamp();
    static QString launchStamp();
};
