#include "platform/secure_key_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QUuid>

// Talks to the real Secret Service that scripts/test.sh starts (gnome-keyring
// inside a private session bus). Outside that session the keyring test is
// skipped, unless BRINDOVA_REQUIRE_KEYRING says it must run.
// A macro, not a function: QSKIP and QVERIFY end only the function they are
// written in, and the test itself must stop here.
#define REQUIRE_KEYRING()                                                                          \
    do {                                                                                           \
        QDBusConnection bus = QDBusConnection::sessionBus();                                       \
        const bool present = bus.isConnected()                                                     \
            && bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));    \
        if (!present && qEnvironmentVariableIntValue("BRINDOVA_REQUIRE_KEYRING") != 1)             \
            QSKIP("No Secret Service on the session bus (run through scripts/test.sh)");           \
        QVERIFY2(present, "scripts/test.sh must provide an unlocked keyring");                     \
    } while (false)

class TestSecureKeyStore : public QObject
{
    Q_OBJECT

private slots:
    void keyringRoundTrip()
    {
        REQUIRE_KEYRING();
        KeychainSecureKeyStore store;
        QCOMPARE(store.serviceName(), QStringLiteral("brindova"));
        const QString key
            = QStringLiteral("test_key_") + QUuid::createUuid().toString(QUuid::Id128);
        const QString secret = QStringLiteral("sk-测试-%1").arg(key);

        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>());
        awaitTask(store.write(key, secret));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(secret));

        awaitTask(store.write(key, QStringLiteral("replaced")));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>(QStringLiteral("replaced")));

        // A second store object (as after a restart) sees the same entry.
        KeychainSecureKeyStore again;
        QCOMPARE(awaitTask(again.read(key)), std::optional<QString>(QStringLiteral("replaced")));

        awaitTask(store.remove(key));
        QCOMPARE(awaitTask(store.read(key)), std::optional<QString>());
        // Deleting what is not there is no error.
        awaitTask(store.remove(key));
    }

    void servicesAreSeparate()
    {
        REQUIRE_KEYRING();
        KeychainSecureKeyStore brindova;
        KeychainSecureKeyStore other(QStringLiteral("brindova-test-other"));
        const QString key = QStringLiteral("shared_") + QUuid::createUuid().toString(QUuid::Id128);
        awaitTask(other.write(key, QStringLiteral("x")));
        QCOMPARE(awaitTask(brindova.read(key)), std::optional<QString>());
        awaitTask(other.remove(key));
    }

    void inMemoryStoreForCallers()
    {
        InMemorySecureKeyStore store;
        awaitTask(store.write(QStringLiteral("a"), QStringLiteral("1")));
        QCOMPARE(awaitTask(store.read(QStringLiteral("a"))),
                 std::optional<QString>(QStringLiteral("1")));
        store.failNext(QStringLiteral("locked"));
        QVERIFY_THROWS_EXCEPTION(SecureKeyStoreError, awaitTask(store.read(QStringLiteral("a"))));
        awaitTask(store.remove(QStringLiteral("a")));
        QVERIFY(store.entries().isEmpty());
    }

};

QTEST_GUILESS_MAIN(TestSecureKeyStore)
#include "tst_secure_key_store.moc"
