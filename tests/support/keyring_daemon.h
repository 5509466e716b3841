#pragma once

#include <QMap>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// The desktop's real keyring (gnome-keyring-daemon, its Secret Service) run
// by a test on a bus of its own (KeylessSessionBus with Services::None), with
// a fresh login keyring unlocked by a password of its own. The test may lock
// it as a reader's screen lock does, and asks it over D-Bus what it holds,
// past the program's own store. Ending it takes the Secret Service off the
// bus; the next one may start on the same bus.
class KeyringDaemon
{
public:
    KeyringDaemon();
    ~KeyringDaemon();
    KeyringDaemon(const KeyringDaemon &) = delete;
    KeyringDaemon &operator=(const KeyringDaemon &) = delete;

    // Needs gnome-keyring-daemon; check isRunning() (and skip with error()).
    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }

    // Locks the login keyring; true when the keyring says it is locked.
    bool lock();
    bool isLocked() const;

    // The stored items whose attributes include these, locked or not; -1
    // when the keyring does not answer.
    int countItems(const QMap<QString, QString> &attributes) const;
    // The items QtKeychain keeps for this service name and key.
    int countKeychainItems(const QString &service, const QString &key) const;

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_running = false;
    QString m_error;
};
