/*
 * Checks where the dark or light decision comes from: the desktop portal's number, the palette, or
 * a forced override. The number mapping is tested as a pure function, and the palette case uses a
 * scheme that is not started. For the portal case a fake object answers on the session bus, the
 * scheme reads its first value from there, and later changes arrive as hand-made D-Bus signals.
 * That case needs a reachable bus with no portal already registered, and it skips itself
 * otherwise.
 */
#include "platform/system_color_scheme.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QSignalSpy>

// A stand-in for the desktop portal's Settings interface, served on the
// test session's bus.
class FakePortalSettings : public QObject
{
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.portal.Settings")
public:
    // Value 1 maps to dark, so the first Read has to turn the scheme dark before a change signal
    // is sent.
    uint colorScheme = 1;

public slots:
    // The real portal answers Read with the value wrapped in one variant more.
    QDBusVariant Read(const QString &group, const QString &key)
    {
        if (group == QLatin1String("org.freedesktop.appearance")
            && key == QLatin1String("color-scheme")) {
            return QDBusVariant(QVariant::fromValue(QDBusVariant(colorScheme)));
        }
        // Other keys get an empty string as a normal reply, not a D-Bus error.
        return QDBusVariant(QVariant::fromValue(QDBusVariant(QString())));
    }
};

class TestSystemColorScheme : public QObject
{
    Q_OBJECT

private slots:
    void portalValues_data()
    {
        QTest::addColumn<uint>("value");
        // One int carries three outcomes: below 0 means an empty optional, 0 means light and 1
        // means dark. The portal's 2 therefore pairs with 0, and the unlisted 7 pairs with -1.
        QTest::addColumn<int>("expected"); // -1 none
        QTest::newRow("no preference") << 0u << -1;
        QTest::newRow("prefer dark") << 1u << 1;
        QTest::newRow("prefer light") << 2u << 0;
        QTest::newRow("unknown") << 7u << -1;
    }

    void portalValues()
    {
        QFETCH(uint, value);
        QFETCH(int, expected);
        const std::optional<bool> dark = SystemColorScheme::darkFromPortalValue(value);
        QCOMPARE(dark.has_value(), expected >= 0);
        // Reading an empty optional is undefined, so the value is compared only when there is one.
        if (dark)
            QCOMPARE(*dark, expected == 1);
    }

    void withoutPortalThePaletteDecides()
    {
        SystemColorScheme scheme;
        QCOMPARE(scheme.isDark(), SystemColorScheme::paletteIsDark());
        QSignalSpy spy(&scheme, &SystemColorScheme::changed);
        // Inverting the current answer makes this a real change whether the machine's palette is
        // dark or light, so exactly one signal is due.
        scheme.setOverride(!scheme.isDark());
        QCOMPARE(spy.count(), 1);
        scheme.setOverride(std::nullopt);
        QCOMPARE(scheme.isDark(), SystemColorScheme::paletteIsDark());
    }

    void followsThePortal()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        if (!bus.isConnected()) {
            // With this variable set to 1 a missing bus is a failure, so a run that must cover the
            // portal cannot pass by skipping.
            if (qEnvironmentVariableIntValue("BRINDOVA_REQUIRE_KEYRING") == 1)
                QFAIL("the test session has no session bus");
            QSKIP("No session bus (run through scripts/test.sh)");
        }
        const QString service = QStringLiteral("org.freedesktop.portal.Desktop");
        if (bus.interface()->isServiceRegistered(service))
            QSKIP("A real desktop portal runs on this bus");
        // The portal lives on a connection of its own, as it would in its own
        // process.
        QDBusConnection portalBus = QDBusConnection::connectToBus(QDBusConnection::SessionBus,
                                                                  QStringLiteral("fake-portal"));
        QVERIFY(portalBus.isConnected());
        FakePortalSettings portal;
        // The object goes up before the service name, so a client that sees the name can already
        // call Read.
        QVERIFY(portalBus.registerObject(QStringLiteral("/org/freedesktop/portal/desktop"), &portal,
                                         QDBusConnection::ExportAllSlots));
        QVERIFY(portalBus.registerService(service));

        SystemColorScheme scheme;
        scheme.start();
        QTRY_VERIFY(scheme.isDark());

        // The spy starts after the first value has settled, so that switch to dark is not counted.
        QSignalSpy spy(&scheme, &SystemColorScheme::changed);
        QDBusMessage changed = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        // The signal carries its value in a single variant, unlike the doubly wrapped Read reply.
        // 2 means light, which flips the scheme once.
        changed << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("color-scheme")
                << QVariant::fromValue(QDBusVariant(2u));
        QVERIFY(portalBus.send(changed));
        QTRY_COMPARE(spy.count(), 1);
        QVERIFY(!scheme.isDark());

        // Other settings are not ours.
        QDBusMessage other = QDBusMessage::createSignal(
            QStringLiteral("/org/freedesktop/portal/desktop"),
            QStringLiteral("org.freedesktop.portal.Settings"), QStringLiteral("SettingChanged"));
        other << QStringLiteral("org.freedesktop.appearance") << QStringLiteral("accent-color")
              << QVariant::fromValue(QDBusVariant(1u));
        QVERIFY(portalBus.send(other));
        // A signal that should be ignored gives nothing to wait for, so the event loop runs
        // briefly before the count is checked again.
        QTest::qWait(50);
        QCOMPARE(spy.count(), 1);

        portalBus.unregisterService(service);
        portalBus.unregisterObject(QStringLiteral("/org/freedesktop/portal/desktop"));
        // This drops the named connection from Qt's list; the link itself closes once portalBus,
        // which still refers to it, is gone.
        QDBusConnection::disconnectFromBus(QStringLiteral("fake-portal"));
    }
};

QTEST_MAIN(TestSystemColorScheme)
#include "tst_system_color_scheme.moc"
