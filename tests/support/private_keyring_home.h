#pragma once

#include <QDir>
#include <QFile>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

#include <optional>

// The environment for a keyring program a test runs: its keyring files (in
// "data") and its control socket (in "run", the owner's alone) in folders of
// the test's own, and nothing of the keyring of the session around the test.
// None when the folders could not be made.
inline std::optional<QProcessEnvironment> privateKeyringEnvironment(const QTemporaryDir &dir)
{
    const QString data = dir.filePath(QStringLiteral("data"));
    const QString runtime = dir.filePath(QStringLiteral("run"));
    if (!dir.isValid() || !QDir().mkpath(data) || !QDir().mkpath(runtime)
        || !QFile::setPermissions(
            runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner))
        return std::nullopt;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("XDG_DATA_HOME"), data);
    environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    environment.insert(QStringLiteral("HOME"), dir.path());
    environment.remove(QStringLiteral("GNOME_KEYRING_CONTROL"));
    return environment;
}
