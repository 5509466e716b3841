#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QList>
#include <QString>

// The processes named `name` whose parent is `parent` (this process by
// default) and that have not been reaped, read from /proc.
inline QList<qint64> childProcesses(const QString &name, qint64 parent = -1)
{
    if (parent < 0)
        parent = QCoreApplication::applicationPid();
    QList<qint64> found;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool numeric = false;
        const qint64 pid = entry.toLongLong(&numeric);
        if (!numeric)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray line = stat.readAll();
        // "pid (name) state ppid ...": the name may itself hold parentheses.
        const qsizetype open = line.indexOf('(');
        const qsizetype close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        if (rest.size() < 2 || rest.at(0) == "Z")
            continue;
        if (line.mid(open + 1, close - open - 1) == name.toUtf8()
            && rest.at(1).toLongLong() == parent)
            found.append(pid);
    }
    return found;
}
