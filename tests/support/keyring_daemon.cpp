/*
 * Runs a private gnome-keyring-daemon on the current session bus and asks it about its state over
 * D-Bus. The constructor starts the process, feeds it a password and waits until the Secret
 * Service name appears; any early return leaves an error text and m_running false. The destructor
 * ends the process and waits for the name to go, so that another instance can start on the same
 * bus. Locking and counting are blocking calls to the login collection and the service.
 */
#include "support/keyring_daemon.h"

#include "support/private_keyring_home.h"
#include "support/test_wait.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusPendingReply>
#include <QDBusVariant>
#include <QElapsedTimer>
#include <QLibrary>
#include <QProcessEnvironment>
#include <QStandardPaths>
#include <QThread>
#include <QUuid>

namespace {

const QString kSecretsName = QStringLiteral("org.freedesktop.secrets");
const QString kSecretsPath = QStringLiteral("/org/freedesktop/secrets");
const QString kSecretsInterface = QStringLiteral("org.freedesktop.Secret.Service");
const QString kLoginCollection = QStringLiteral("/org/freedesktop/secrets/collection/login");

// False also when there is no bus connection or the query fails, since an invalid reply yields a
// default bool.
bool secretsOnBus()
{
    QDBusConnectionInterface *bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(kSecretsName).value();
}

} // namespace

KeyringDaemon::KeyringDaemon()
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("gnome-keyring-daemon"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("gnome-keyring-daemon is not installed");
        return;
    }
    if (!QDBusConnection::sessionBus().isConnected()) {
        m_error = QStringLiteral("no session bus");
        return;
    }
    // The name has one owner at a time, and later calls go by name: with another service there,
    // they would reach that one's keyring.
    if (secretsOnBus()) {
        m_error = QStringLiteral("a Secret Service is already on the bus");
        return;
    }
    // Its keyring files and its control socket in folders of its own.
    const std::optional<QProcessEnvironment> environment = privateKeyringEnvironment(m_dir);
    if (!environment) {
        m_error = QStringLiteral("the keyring's folders could not be made");
        return;
    }
    m_process.setProcessEnvironment(*environment);
    m_process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // The login keyring is made, and unlocked, with the password it reads.
    m_process.start(program,
                    {QStringLiteral("--foreground"), QStringLiteral("--unlock"),
                     QStringLiteral("--components=secrets")});
    if (!m_process.waitForStarted(TestWait::kLimitMs)) {
        m_error = QStringLiteral("gnome-keyring-daemon did not start");
        return;
    }
    // A random password of 32 hex digits, with no newline that could become part of it. It is not
    // kept, so nothing here can unlock the keyring after lock().
    m_process.write(QUuid::createUuid().toByteArray(QUuid::Id128));
    m_process.waitForBytesWritten(TestWait::kLimitMs);
    // The end of input tells the daemon that the password is complete.
    m_process.closeWriteChannel();
    QElapsedTimer clock;
    clock.start();
    // A started process has not yet claimed its name, so the bus is polled every 20 ms.
    while (!secretsOnBus()) {
        if (m_process.state() == QProcess::NotRunning || clock.elapsed() > TestWait::kLimitMs) {
            m_error = QStringLiteral("gnome-keyring-daemon did not come onto the bus");
            return;
        }
        QThread::msleep(20);
    }
    m_running = true;
}

// Also runs after a constructor that gave up late, hence the test of the process state rather than
// m_running.
KeyringDaemon::~KeyringDaemon()
{
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(10000)) {
            m_process.kill();
            m_process.waitForFinished(10000);
        }
    }
    QElapsedTimer clock;
    clock.start();
    // The constructor refuses a bus that still shows the name, so the next daemon depends on this
    // wait.
    while (secretsOnBus() && clock.elapsed() < TestWait::kLimitMs)
        QThread::msleep(20);
    // libsecret (under QtKeychain) keeps its connection to the service it
    // first met, session and all: a keyring started later is met afresh.
    using Disconnect = void (*)();
    // Looked up at run time, which needs no link to libsecret; a null result, when the library or
    // symbol is not found, skips the call.
    if (auto disconnect = reinterpret_cast<Disconnect>(
            QLibrary::resolve(QStringLiteral("secret-1"), 0, "secret_service_disconnect")))
        disconnect();
}

bool KeyringDaemon::lock()
{
    QDBusMessage call = QDBusMessage::createMethodCall(kSecretsName, kSecretsPath,
                                                       kSecretsInterface, QStringLiteral("Lock"));
    call << QVariant::fromValue(QList<QDBusObjectPath> {QDBusObjectPath(kLoginCollection)});
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    // A reply alone does not prove the collection locked, as the service may leave objects out of
    // its answer, so the property is read back.
    return reply.type() == QDBusMessage::ReplyMessage && isLocked();
}

bool KeyringDaemon::isLocked() const
{
    QDBusMessage call = QDBusMessage::createMethodCall(
        kSecretsName, kLoginCollection, QStringLiteral("org.freedesktop.DBus.Properties"),
        QStringLiteral("Get"));
    call << QStringLiteral("org.freedesktop.Secret.Collection") << QStringLiteral("Locked");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call);
    // Get wraps its value in a D-Bus variant, which is unwrapped before the bool is read. A failed
    // call gives false, the same as unlocked.
    return reply.type() == QDBusMessage::ReplyMessage && !reply.arguments().isEmpty()
        && reply.arguments().first().value<QDBusVariant>().variant().toBool();
}

int KeyringDaemon::countItems(const QMap<QString, QString> &attributes) const
{
    // The map type must be registered before it can be marshalled as an argument; the static does
    // this once.
    static const QMetaType registered = qDBusRegisterMetaType<QMap<QString, QString>>();
    Q_UNUSED(registered);
    QDBusMessage call = QDBusMessage::createMethodCall(
        kSecretsName, kSecretsPath, kSecretsInterface, QStringLiteral("SearchItems"));
    call << QVariant::fromValue(attributes);
    const QDBusPendingReply<QList<QDBusObjectPath>, QList<QDBusObjectPath>> reply(
        QDBusConnection::sessionBus().call(call));
    // -1 keeps a failed search apart from 0, no match.
    if (reply.isError())
        return -1;
    // The reply lists unlocked and locked matches separately. Adding them keeps the count steady
    // across lock(): 1 + 0 before, 0 + 1 after.
    return int(reply.argumentAt<0>().size() + reply.argumentAt<1>().size());
}

int KeyringDaemon::countKeychainItems(const QString &service, const QString &key) const
{
    return countItems({{QStringLiteral("server"), service}, {QStringLiteral("user"), key}});
}
