/*
 * Tests the notifier that keeps the chat model configuration in memory, on top of a store that
 * splits it in two: profiles go into the preferences as text, API keys into a key store. build()
 * loads once and turns Loading into Data or Error; after that each successful operation takes the
 * configuration the store returns as the new state and signals once. An operation that fails
 * leaves state and signal count alone. The fixture runs on an in-memory key store and a scripted
 * chat server, and the last test checks how the app container wires the same objects.
 */
#include "app/app_container.h"
#include "providers/pemmo_model_notifier.h"
#include "repositories/native_llm_repository.h"
#include "services/pemmo_model_store.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/scripted_chat_server.h"
#include "support/test_env.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <cmath>
#include <limits>

using Status = PemmoModelNotifier::Status;

namespace {

// Derives each text from the id, so "a" gets the key reference "ref-a", and its API key is found
// in the key store under "pemmo_model_api_key_ref-a".
PemmoModelProfile profileNamed(const QString &id, bool isDefault = false)
{
    return PemmoModelProfile::create(
        id, QStringLiteral("Profile ") + id, QStringLiteral("https://models.example.org/v1"),
        QStringLiteral("ref-") + id, QStringLiteral("model-") + id, isDefault);
}

// Keeps the order of the list, so comparisons with it check the order as well as the members.
QStringList ids(const PemmoModelConfigState &state)
{
    QStringList list;
    for (const PemmoModelProfile &profile : state.profiles)
        list << profile.id;
    return list;
}

} // namespace

class TestPemmoModelNotifier : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> m_env;
    QNetworkAccessManager m_network;
    std::unique_ptr<PreferenceStore> m_preferences;
    std::unique_ptr<InMemorySecureKeyStore> m_keys;
    std::unique_ptr<PemmoModelStore> m_store;
    std::unique_ptr<NativeLlmRepository> m_repository;
    std::unique_ptr<PemmoModelNotifier> m_notifier;

    // For tests that start from a loaded notifier. A failed load does not throw here; it shows in
    // status().
    PemmoModelNotifier &built()
    {
        awaitTask(m_notifier->build());
        return *m_notifier;
    }

private slots:
    // Qt Test calls this before each test function and each data row, so none sees the profiles or
    // keys of another. The objects are made in order of need, as each takes references to earlier
    // ones.
    void init()
    {
        m_env = std::make_unique<TestEnvironment>();
        m_preferences = std::make_unique<PreferenceStore>(m_env->preferencesFile());
        m_keys = std::make_unique<InMemorySecureKeyStore>();
        m_store = std::make_unique<PemmoModelStore>(*m_preferences, *m_keys);
        m_repository = std::make_unique<NativeLlmRepository>(*m_store, m_network);
        m_notifier = std::make_unique<PemmoModelNotifier>(*m_store, *m_repository);
    }

    // Takes them down in reverse, so nothing outlives what it refers to; the environment goes last
    // because the preferences file belongs to it.
    void cleanup()
    {
        m_notifier.reset();
        m_repository.reset();
        m_store.reset();
        m_keys.reset();
        m_preferences.reset();
        m_env.reset();
    }

    void loadsOnceFromLoadingToData()
    {
        // Written through the store, not the notifier, so the profile can reach the state through
        // build() alone.
        awaitTask(m_store->upsertProfile(profileNamed(QStringLiteral("a")), std::nullopt));
        // Attached before build(), to count the load's own signal.
        QSignalSpy changed(m_notifier.get(), &PemmoModelNotifier::changed);
        QCOMPARE(m_notifier->status(), Status::Loading);
        QVERIFY(!m_notifier->value());
        QVERIFY(!m_notifier->defaultProfile());

        awaitTask(m_notifier->build());
        QCOMPARE(m_notifier->status(), Status::Data);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(ids(*m_notifier->value()), QStringList {QStringLiteral("a")});
        QCOMPARE(m_notifier->defaultProfile()->id, QStringLiteral("a"));

        // A second build waits for nothing and loads nothing again.
        awaitTask(m_store->upsertProfile(profileNamed(QStringLiteral("b")), std::nullopt));
        awaitTask(m_notifier->build());
        QCOMPARE(changed.size(), 1);
        QCOMPARE(m_notifier->value()->profiles.size(), 1);
    }

    void emptyStoreGivesTheEmptyConfiguration()
    {
        PemmoModelNotifier &notifier = built();
        QCOMPARE(notifier.status(), Status::Data);
        // A store with nothing in it is a valid, empty configuration and not an error.
        QCOMPARE(*notifier.value(), PemmoModelConfigState {});
        QVERIFY(!notifier.defaultProfile());
    }

    void unreadableConfigurationIsTheErrorState()
    {
        // Text that does not parse must give the error state with a message, not an empty
        // configuration that a later save could write over it.
        m_preferences->setString(PemmoModelStore::kPreferenceKey, QStringLiteral("{not json"));
        PemmoModelNotifier &notifier = built();
        QCOMPARE(notifier.status(), Status::Error);
        QVERIFY(!notifier.value());
        QVERIFY(!notifier.errorText().isEmpty());
    }

    void operationsMakeTheReturnedConfigurationTheState()
    {
        PemmoModelNotifier &notifier = built();
        // Attached after the load, so the count covers the operations alone.
        QSignalSpy changed(&notifier, &PemmoModelNotifier::changed);

        // The first profile becomes the default even when saved unmarked.
        awaitTask(
            notifier.saveProfile(profileNamed(QStringLiteral("a")), QStringLiteral(" sk-a ")));
        QCOMPARE(changed.size(), 1);
        QVERIFY(notifier.value()->profiles.first().isDefault);
        // The key is trimmed before it is stored: " sk-a " becomes "sk-a".
        QCOMPARE(m_keys->entries().value(QStringLiteral("pemmo_model_api_key_ref-a")),
                 QStringLiteral("sk-a"));

        awaitTask(notifier.saveProfile(profileNamed(QStringLiteral("b")), QStringLiteral("sk-b")));
        QCOMPARE(ids(*notifier.value()), (QStringList {QStringLiteral("a"), QStringLiteral("b")}));
        QVERIFY(!notifier.value()->profiles.last().isDefault);
        QCOMPARE(notifier.defaultProfile()->id, QStringLiteral("a"));

        // Editing without a key keeps the stored one.
        PemmoModelProfile edited = notifier.value()->profiles.first();
        edited.name = QStringLiteral("Renamed");
        awaitTask(notifier.saveProfile(edited, std::nullopt));
        // A saved profile moves to the end of the list, so "a", "b" becomes "b", "a". It stays the
        // default, since the edited copy still carries that mark.
        QCOMPARE(ids(*notifier.value()), (QStringList {QStringLiteral("b"), QStringLiteral("a")}));
        QCOMPARE(notifier.defaultProfile()->name, QStringLiteral("Renamed"));
        QCOMPARE(m_keys->entries().value(QStringLiteral("pemmo_model_api_key_ref-a")),
                 QStringLiteral("sk-a"));

        awaitTask(notifier.setDefaultProfile(QStringLiteral("b")));
        QCOMPARE(notifier.defaultProfile()->id, QStringLiteral("b"));
        awaitTask(notifier.setCustomModelEnabled(true));
        QVERIFY(notifier.value()->customModelEnabled);
        // Three saves, one change of default and one switch: one signal for each.
        QCOMPARE(changed.size(), 5);
        // The state is what the store holds.
        QCOMPARE(*notifier.value(), awaitTask(m_store->load()));
    }

    void deletingTheDefaultOfTwoMarksTheOther()
    {
        PemmoModelNotifier &notifier = built();
        awaitTask(
            notifier.saveProfile(profileNamed(QStringLiteral("a"), true), QStringLiteral("k")));
        awaitTask(notifier.saveProfile(profileNamed(QStringLiteral("b")), QStringLiteral("k")));
        // Switched on to show that it stays on as long as a profile is left.
        awaitTask(notifier.setCustomModelEnabled(true));

        // Three things follow: "b" takes over as default, the key of "a" goes, and the key of "b"
        // stays.
        awaitTask(notifier.deleteProfile(QStringLiteral("a")));
        QCOMPARE(ids(*notifier.value()), QStringList {QStringLiteral("b")});
        QVERIFY(notifier.value()->profiles.first().isDefault);
        QVERIFY(notifier.value()->customModelEnabled);
        QVERIFY(!m_keys->entries().contains(QStringLiteral("pemmo_model_api_key_ref-a")));
        QVERIFY(m_keys->entries().contains(QStringLiteral("pemmo_model_api_key_ref-b")));
    }

    void deletingTheLastTurnsTheSwitchOff()
    {
        PemmoModelNotifier &notifier = built();
        awaitTask(notifier.saveProfile(profileNamed(QStringLiteral("a")), QStringLiteral("k")));
        awaitTask(notifier.setCustomModelEnabled(true));
        awaitTask(notifier.deleteProfile(QStringLiteral("a")));
        // Equal to the empty configuration, which covers the switch as well as the list: with no
        // profile left it cannot stay on.
        QCOMPARE(*notifier.value(), PemmoModelConfigState {});
        QVERIFY(m_keys->entries().isEmpty());
    }

    // A key the key store does not delete does not keep its profile: the
    // profile goes, the key stays, and the removal says so.
    void deletingWhenTheKeyStaysRemovesTheProfile()
    {
        PemmoModelNotifier &notifier = built();
        awaitTask(notifier.saveProfile(profileNamed(QStringLiteral("a")), QStringLiteral("k")));
        QSignalSpy changed(&notifier, &PemmoModelNotifier::changed);
        // Armed after the save, so that the failure hits the removal of the key.
        m_keys->failNext(QStringLiteral("keyring locked"), SecureKeyStoreError::Reason::Locked);
        // The task ends normally and reports the failed key in its result; awaiting it does not
        // throw.
        const PemmoModelRemoval removal = awaitTask(notifier.deleteProfile(QStringLiteral("a")));
        // Names the key reference, not the profile id.
        QCOMPARE(removal.keysLeft, QStringList {QStringLiteral("ref-a")});
        QVERIFY(removal.keyFailure);
        QCOMPARE(removal.keyFailure->reason(), SecureKeyStoreError::Reason::Locked);
        QCOMPARE(changed.size(), 1);
        QCOMPARE(*notifier.value(), PemmoModelConfigState {});
        // The profile is gone from the stored configuration too, not just from the notifier's
        // memory.
        QCOMPARE(awaitTask(m_store->load()), PemmoModelConfigState {});
        QVERIFY(m_keys->entries().contains(QStringLiteral("pemmo_model_api_key_ref-a")));
    }

    void failedStoreOperationKeepsTheState_data()
    {
        // Each row names a branch in the test below; the last branch takes any name the others do
        // not match, which here is "switch".
        QTest::addColumn<QString>("operation");
        QTest::newRow("save: key store fails") << QStringLiteral("save-key");
        QTest::newRow("save: temperature not finite") << QStringLiteral("save-nan");
        QTest::newRow("save: timeout under a second") << QStringLiteral("save-timeout");
        QTest::newRow("switch: stored text unreadable") << QStringLiteral("switch");
    }

    void failedStoreOperationKeepsTheState()
    {
        QFETCH(QString, operation);
        PemmoModelNotifier &notifier = built();
        awaitTask(notifier.saveProfile(profileNamed(QStringLiteral("a")), QStringLiteral("k")));
        // A copy, so that it keeps the old configuration whatever the notifier does next.
        const PemmoModelConfigState before = *notifier.value();
        QSignalSpy changed(&notifier, &PemmoModelNotifier::changed);

        QString error;
        if (operation == QLatin1String("save-key")) {
            m_keys->failNext(QStringLiteral("keyring locked"));
            error = awaitError(
                notifier.saveProfile(profileNamed(QStringLiteral("b")), QStringLiteral("k2")));
        } else if (operation == QLatin1String("save-nan")) {
            PemmoModelProfile profile = profileNamed(QStringLiteral("b"));
            // Apart from this value the profile is valid, and no key is passed, so the failure has
            // to come from the temperature.
            profile.temperature = std::numeric_limits<double>::quiet_NaN();
            error = awaitError(notifier.saveProfile(profile, std::nullopt));
        } else if (operation == QLatin1String("save-timeout")) {
            PemmoModelProfile profile = profileNamed(QStringLiteral("b"));
            // Zero is the nearest whole number under the one-second minimum.
            profile.timeoutSeconds = 0;
            error = awaitError(notifier.saveProfile(profile, std::nullopt));
        } else {
            // Spoils the stored text behind the notifier's back. The switch reads it again and
            // fails, while the state keeps what was loaded and saved earlier.
            m_preferences->setString(PemmoModelStore::kPreferenceKey, QStringLiteral("[oops"));
            error = awaitError(notifier.setCustomModelEnabled(true));
        }
        QVERIFY(!error.isEmpty());
        // No signal at all, not even one that repeats the old state.
        QCOMPARE(changed.size(), 0);
        QCOMPARE(notifier.status(), Status::Data);
        QCOMPARE(*notifier.value(), before);
    }

    void testProfilePassesTheGivenKeyToTheService()
    {
        ScriptedChatServer server;
        PemmoModelProfile profile = profileNamed(QStringLiteral("a"));
        // Sends the request to the local server, which gives the queued answers in turn; each must
        // be queued before its request is made.
        profile.baseUrl = server.baseUrl();
        profile.timeoutSeconds = 5;
        server.enqueue(ScriptedChatServer::completion(QStringLiteral("OK")));
        // Called without build(): a connection test needs no loaded configuration.
        const NativeLlmConnectionResult result
            = awaitTask(m_notifier->testProfile(profile, QStringLiteral("sk-typed")));
        QVERIFY(result.elapsedMs >= 0);
        // The key store is empty in this test, so the key in the header can come from the argument
        // alone.
        QCOMPARE(server.requests().first().header("Authorization"), QByteArray("Bearer sk-typed"));

        server.enqueue(ScriptedChatServer::json(
            401, QByteArray(R"({"error":{"message":"Incorrect API key provided"}})")));
        // The message inside the JSON body of the 401 answer becomes the error text, not the bare
        // status code.
        QCOMPARE(awaitError(m_notifier->testProfile(profile, QStringLiteral("bad"))),
                 QStringLiteral("Incorrect API key provided"));
        // A test changes nothing.
        QCOMPARE(m_notifier->status(), Status::Loading);
    }

    void containerMakesOneNotifierThatLoadsOnFirstUse()
    {
        AppContainer container(
            AppContainer::Options {m_env->documentsDir(), m_env->preferencesFile()});
        // Handed over before pemmoModel() is first called, while nothing that needs keys has been
        // asked for.
        container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
        PemmoModelNotifier &notifier = container.pemmoModel();
        // The same address twice: the container makes the notifier once and keeps it.
        QCOMPARE(&container.pemmoModel(), &notifier);
        awaitTask(notifier.build());
        QCOMPARE(notifier.status(), Status::Data);
        // Notifier and container share one store, so a change made through either lands in the
        // same place.
        QCOMPARE(&notifier.store(), &container.pemmoModelStore());
    }
};

QTEST_GUILESS_MAIN(TestPemmoModelNotifier)
#include "tst_pemmo_model_notifier.moc"
