#pragma once

#include "support/test_wait.h"

#include <QProcess>
#include <QStandardPaths>
#include <QString>

// Whether zbarimg (zbar-tools) is there to read QR codes back.
inline bool canScanQr()
{
    return !QStandardPaths::findExecutable(QStringLiteral("zbarimg")).isEmpty();
}

// The text of every code zbarimg finds in the picture file as it is, one
// per line; empty when it finds none.
inline QString scanQr(const QString &path)
{
    QProcess zbar;
    zbar.start(QStringLiteral("zbarimg"), {QStringLiteral("--raw"), QStringLiteral("-q"), path});
    if (!zbar.waitForFinished(TestWait::kLimitMs))
        return QString();
    return QString::fromUtf8(zbar.readAllStandardOutput()).trimmed();
}
