#include "support/keyless_session_bus.h"

#include "support/private_keyring_home.h"
#include "support/test_wait.h"

#include <QFile>
#include <QProcessEnvironment>
#include <QStandardPaths>

namespace {

// The session bus's usual rules without any service folder.
const char kBusWithoutServices[] = R"(<!DOCTYPE busconfig PUBLIC
 "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <keep_umask/>
  <listen>unix:tmpdir=/tmp</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
)";

} // namespace

KeylessSessionBus::KeylessSessionBus(Services services)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon is not installed");
        return;
    }
    // The keyring keeps its files and its socket in these folders: empty
    // ones hold no keyring, and the desktop's own stays untouched.
    std::optional<QProcessEnvironment> environment = privateKeyringEnvironment(m_dir);
    if (!environment) {
        m_error = QStringLiteral("the bus's folders could not be made");
        return;
    }
    // Nor the bus of the session around the test.
    environment->remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    m_process.setProcessEnvironment(*environment);
    QString config = QStringLiteral("--session");
    if (services == Services::None) {
        QFile file(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!file.open(QIODevice::WriteOnly) || file.write(kBusWithoutServices) < 0) {
            m_error = QStringLiteral("the bus's configuration could not be written");
            return;
        }
        file.close();
        config = QStringLiteral("--config-file=") + file.fileName();
    }
    // In the foreground it stays our child to end; it prints its address.
    m_process.start(program,
                    {config, QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QByteArray address;
    if (m_process.waitForStarted(TestWait::kLimitMs)) {
        while (!address.contains('\n') && m_process.waitForReadyRead(TestWait::kLimitMs))
            address += m_process.readAllStandardOutput();
    }
    address = address.trimmed();
    if (address.isEmpty()) {
        m_error = QStringLiteral("dbus-daemon did not start: ")
            + QString::fromLocal8Bit(m_process.readAllStandardError());
        return;
    }
    m_hadAddress = qEnvironmentVariableIsSet("DBUS_SESSION_BUS_ADDRESS");
    m_previousAddress = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qputenv("DBUS_SESSION_BUS_ADDRESS", address);
    m_running = true;
}

KeylessSessionBus::~KeylessSessionBus()
{
    if (m_running) {
        if (m_hadAddress)
            qputenv("DBUS_SESSION_BUS_ADDRESS", m_previousAddress);
        else
            qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    }
    // The keyring it started leaves with it.
    if (m_process.state() != QProcess::NotRunning) {
        m_process.terminate();
        if (!m_process.waitForFinished(3000)) {
            m_process.kill();
            m_process.waitForFinished(3000);
        }
    }
}
