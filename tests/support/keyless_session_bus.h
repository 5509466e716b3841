#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

// A D-Bus session bus of the test's own on which no keyring is set up: the
// desktop's Secret Service starts on it when first asked, finds no keyring
// and, having nobody to ask to make one, refuses to store anything, as the
// keyring of a fresh or headless desktop does. While it lives,
// DBUS_SESSION_BUS_ADDRESS points this process at it; make it before
// anything in the process talks D-Bus. Needs dbus-daemon; check isRunning()
// (and skip with error() when it is not).
//
// With Services::None the bus starts nothing when asked: there is no Secret
// Service on it at all, unless the test runs one itself (KeyringDaemon).
class KeylessSessionBus
{
public:
    enum class Services {
        Desktop, // the desktop's services start when first asked for
        None, // nothing starts when asked for
    };

    explicit KeylessSessionBus(Services services = Services::Desktop);
    ~KeylessSessionBus();
    KeylessSessionBus(const KeylessSessionBus &) = delete;
    KeylessSessionBus &operator=(const KeylessSessionBus &) = delete;

    bool isRunning() const { return m_running; }
    QString error() const { return m_error; }

private:
    QTemporaryDir m_dir;
    QProcess m_process;
    bool m_running = false;
    QString m_error;
    QByteArray m_previousAddress;
    bool m_hadAddress = false;
};
