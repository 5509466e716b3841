/*
 * Exercises a store that keeps model profiles and an on/off switch as one JSON text in the
 * preferences, with the API keys in a separate key store. Every test gets its own environment,
 * preferences, in-memory key store and model store, so nothing carries over. A test drives the
 * store through its tasks, waiting with awaitTask for a value or awaitError for a message, or
 * plants raw text under the preference key to see how loading copes. Results are then checked from
 * both sides: the returned state, and what the preferences and key store really hold.
 */
#include "services/pemmo_model_store.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"

#include <QtTest/QtTest>

#include <memory>

namespace {

// Derives every field from the id, so profile "a" has the reference "ref-a" and its key is later
// found under "pemmo_model_api_key_ref-a".
PemmoModelProfile profile(const QString &id, bool isDefault = false)
{
    return PemmoModelProfile::create(
        id, QStringLiteral("Profile ") + id, QStringLiteral("https://llm.test/v1"),
        QStringLiteral("ref-") + id, QStringLiteral("model-") + id, isDefault);
}

// Packs order and default mark into one comparable list: a default "a" followed by "b" gives
// {"a*", "b"}.
QStringList ids(const PemmoModelConfigState &state)
{
    QStringList list;
    for (const PemmoModelProfile &p : state.profiles)
        list << p.id + (p.isDefault ? QStringLiteral("*") : QString());
    return list;
}

} // namespace

class TestPemmoModelStore : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<PreferenceStore> m_preferences;
    std::unique_ptr<InMemorySecureKeyStore> m_keys;
    // Built on the preferences and the key store, so it is declared after them and destroyed
    // before them.
    std::unique_ptr<PemmoModelStore> m_store;

    // Writes past the store, which lets a test plant text that save would not produce.
    void storeText(const QString &text)
    {
        m_preferences->setString(PemmoModelStore::kPreferenceKey, text);
    }

private slots:
    // QtTest runs this before each test function, and again for each data row.
    void init()
    {
        m_env = std::make_unique<TestEnvironment>();
        m_preferences = std::make_unique<PreferenceStore>(m_env->preferencesFile());
        m_keys = std::make_unique<InMemorySecureKeyStore>();
        m_store = std::make_unique<PemmoModelStore>(*m_preferences, *m_keys);
    }

    // Tears down in the reverse order of init, so the store goes before the objects it was built
    // on.
    void cleanup()
    {
        m_store.reset();
        m_keys.reset();
        m_preferences.reset();
        m_env.reset();
    }

    void nothingStoredIsTheEmptyConfiguration()
    {
        const PemmoModelConfigState state = awaitTask(m_store->load());
        QCOMPARE(state.customModelEnabled, false);
        QVERIFY(state.profiles.isEmpty());
        QVERIFY(!state.defaultProfile());
        // Valid JSON whose top level is an array counts as empty and is not an error, unlike the
        // texts in brokenConfigurationCanBeReset.
        storeText(QStringLiteral("[1, 2]"));
        QCOMPARE(awaitTask(m_store->load()), PemmoModelConfigState());
    }

    void loadMarksTheFirstWhenNoneIsDefaultAndSaveKeepsIt()
    {
        // Neither profile carries a default mark, and the 7 is not an object: it is skipped
        // without failing the load, and "a" gets the mark.
        storeText(QStringLiteral(
            R"({"custom_model_enabled": true, "profiles": [{"id": "a"}, 7, {"id": "b"}]})"));
        PemmoModelConfigState state = awaitTask(m_store->load());
        QCOMPARE(ids(state), QStringList({"a*", "b"}));
        awaitTask(m_store->save(state));
        // Fields absent from the planted text are written out with their defaults. The match is on
        // raw text, so it also fixes the member order and the compact spacing.
        QVERIFY(m_preferences->getString(PemmoModelStore::kPreferenceKey)
                    ->contains(QLatin1String(
                        R"("id":"a","name":"","provider_type":"openai_compatible")")));
        QCOMPARE(awaitTask(m_store->load()), state);
    }

    void saveAndLoadGiveEqualProfilesToTheMicrosecond()
    {
        PemmoModelProfile p = profile(QStringLiteral("a"), true);
        // The two times differ only in the last digit, 678901 and 678902 microseconds. Rounding to
        // milliseconds would turn both into 678 and break the comparison below.
        p.createdAt = Timestamp::fromLocal(2024, 1, 2, 3, 4, 5, 678901);
        p.updatedAt = p.createdAt.addMicros(1);
        PemmoModelConfigState state {true, {p}};
        awaitTask(m_store->save(state));
        QCOMPARE(awaitTask(m_store->load()), state);
        // The key never enters the stored text.
        awaitTask(m_store->upsertProfile(p, QStringLiteral("sk-secret")));
        QVERIFY(!m_preferences->getString(PemmoModelStore::kPreferenceKey)
                     ->contains(QLatin1String("sk-secret")));
    }

    // Covers the forms of the key argument: text is trimmed before it is stored, a blank one
    // stores nothing, and nullopt passes no key at all. No profile asks to be default, so the
    // first one stored gets the mark.
    void upsertKeysAndOrder()
    {
        awaitTask(m_store->upsertProfile(profile(QStringLiteral("a")), QStringLiteral("  sk-a  ")));
        awaitTask(m_store->upsertProfile(profile(QStringLiteral("b")), QStringLiteral("   ")));
        PemmoModelConfigState state
            = awaitTask(m_store->upsertProfile(profile(QStringLiteral("c")), std::nullopt));
        QCOMPARE(ids(state), QStringList({"a*", "b", "c"}));
        QCOMPARE(m_keys->entries().value(QStringLiteral("pemmo_model_api_key_ref-a")),
                 QStringLiteral("sk-a"));
        QVERIFY(!m_keys->entries().contains(QStringLiteral("pemmo_model_api_key_ref-b")));

        // Editing the first moves it to the end and keeps its mark and key.
        const Timestamp before = Timestamp::now();
        PemmoModelProfile edited = state.profiles.first();
        edited.name = QStringLiteral("Renamed");
        // An empty key means "no change", not "erase": the key saved earlier must still be
        // readable afterwards.
        state = awaitTask(m_store->upsertProfile(edited, QString()));
        QCOMPARE(ids(state), QStringList({"b", "c", "a*"}));
        // The upsert sets a new update time itself. Equality is allowed because both clock
        // readings may fall on the same value.
        QVERIFY(state.profiles.last().updatedAt >= before);
        QCOMPARE(awaitTask(m_store->readApiKey(state.profiles.last())), QStringLiteral("sk-a"));
    }

    void deleteRemovesTheKeyAndTurnsTheSwitchOffWhenEmpty()
    {
        awaitTask(
            m_store->upsertProfile(profile(QStringLiteral("a"), true), QStringLiteral("sk-a")));
        awaitTask(m_store->upsertProfile(profile(QStringLiteral("b")), QStringLiteral("sk-b")));
        awaitTask(m_store->setCustomModelEnabled(true));

        // Deleting the default profile hands the mark to the first one left, and the switch stays
        // on while a profile remains.
        PemmoModelRemoval removal = awaitTask(m_store->deleteProfile(QStringLiteral("a")));
        QVERIFY(removal.keysLeft.isEmpty());
        QVERIFY(!removal.keyFailure);
        PemmoModelConfigState state = removal.state;
        QCOMPARE(ids(state), QStringList({"b*"}));
        QCOMPARE(state.customModelEnabled, true);
        QVERIFY(!m_keys->entries().contains(QStringLiteral("pemmo_model_api_key_ref-a")));

        // With the last profile gone the switch goes off too, so it cannot stay on with nothing to
        // use. The load below shows that this was stored and not just returned.
        state = awaitTask(m_store->deleteProfile(QStringLiteral("b"))).state;
        QVERIFY(state.profiles.isEmpty());
        QCOMPARE(state.customModelEnabled, false);
        QVERIFY(m_keys->entries().isEmpty());
        QCOMPARE(awaitTask(m_store->load()), state);
    }

    // Moving the mark leaves the order alone, unlike an upsert, which puts the edited profile
    // last.
    void setDefaultProfile()
    {
        for (const char *id : {"a", "b", "c"})
            awaitTask(m_store->upsertProfile(profile(QString::fromLatin1(id)), std::nullopt));
        QCOMPARE(ids(awaitTask(m_store->setDefaultProfile(QStringLiteral("c")))),
                 QStringList({"a", "b", "c*"}));
        // An unknown id clears every mark, then the first becomes default.
        QCOMPARE(ids(awaitTask(m_store->setDefaultProfile(QStringLiteral("zz")))),
                 QStringList({"a*", "b", "c"}));
    }

    void readApiKeyWithoutReferenceNeverAsks()
    {
        PemmoModelProfile p = PemmoModelProfile::fromJson(JsonObject {{QStringLiteral("id"), "x"}});
        QCOMPARE(p.apiKeyRef, QString());
        // The armed failure would surface if the key store were asked, so getting nullopt shows
        // that an empty reference ends the read early.
        m_keys->failNext(QStringLiteral("keyring locked"));
        QCOMPARE(awaitTask(m_store->readApiKey(p)), std::nullopt);
    }

    void keyStoreFailuresReachTheCaller()
    {
        // The key has to be written before the profile. In the other order this failure would
        // leave a stored profile whose key is missing.
        m_keys->failNext(QStringLiteral("keyring locked"));
        QCOMPARE(
            awaitError(m_store->upsertProfile(profile(QStringLiteral("a")), QStringLiteral("k"))),
            QStringLiteral("keyring locked"));
        // The profile is not stored without its key.
        QVERIFY(awaitTask(m_store->load()).profiles.isEmpty());
    }

    // Both upsertProfile and save check a profile before writing, so a refusal leaves neither
    // preference text nor a key behind.
    void refusesToStoreBrokenProfiles()
    {
        PemmoModelProfile p = profile(QStringLiteral("a"));
        p.timeoutSeconds = 0;
        QVERIFY(!awaitError(m_store->upsertProfile(p, QStringLiteral("sk"))).isEmpty());
        // Back to a valid timeout, so that only the temperature can cause the second refusal. JSON
        // has no way to write infinity.
        p.timeoutSeconds = 30;
        p.temperature = std::numeric_limits<double>::infinity();
        QVERIFY(!awaitError(m_store->save(PemmoModelConfigState {false, {p}})).isEmpty());
        QVERIFY(!m_preferences->contains(PemmoModelStore::kPreferenceKey));
        QVERIFY(m_keys->entries().isEmpty());
    }

    // A stored text that cannot be read fails every operation with a clear
    // error; the reset removes it together with the keys it still names.
    void brokenConfigurationCanBeReset_data()
    {
        QTest::addColumn<QString>("text");
        // Full entry names expected in the key store after the last reset. The removal's own
        // keysLeft holds bare references such as "ref-a" instead.
        QTest::addColumn<QStringList>("keysLeft");
        // The text breaks off after the second profile, so no parser can accept it, yet the reset
        // must still find both references in it.
        QTest::newRow("not JSON")
            << R"({"profiles": [{"id": "a", "api_key_ref": "ref-a"}, {"api_key_ref": "ref-q"}, )"
            << QStringList({"pemmo_model_api_key_other"});
        // This one parses, but "enabled" is a text and a timeout is 0. The second profile has no
        // id, and its key must still be found.
        QTest::newRow("wrong kinds")
            << R"({"custom_model_enabled": true, "profiles": [{"id": "a", "api_key_ref": "ref-a", "enabled": "yes"}, {"api_key_ref": "ref-q", "timeout_seconds": 0}]})"
            << QStringList({"pemmo_model_api_key_other"});
    }

    void brokenConfigurationCanBeReset()
    {
        QFETCH(QString, text);
        QFETCH(QStringList, keysLeft);
        awaitTask(
            m_keys->write(QStringLiteral("pemmo_model_api_key_ref-a"), QStringLiteral("sk-a")));
        awaitTask(
            m_keys->write(QStringLiteral("pemmo_model_api_key_ref-q"), QStringLiteral("sk-q")));
        // No profile names this entry, so the reset has to leave it alone.
        awaitTask(
            m_keys->write(QStringLiteral("pemmo_model_api_key_other"), QStringLiteral("sk-o")));
        storeText(text);

        const QString error = awaitError(m_store->load());
        QVERIFY2(error.startsWith(QLatin1String("The stored model settings cannot be read: ")),
                 qPrintable(error));
        // Writing operations fail with the same message as load, so they cannot overwrite the
        // unreadable text with a fresh configuration.
        QCOMPARE(awaitError(m_store->setCustomModelEnabled(true)), error);
        QCOMPARE(awaitError(m_store->upsertProfile(profile(QStringLiteral("n")), std::nullopt)),
                 error);

        // A key that cannot be deleted does not hold the reset up: the others
        // go, and the removal names it, with why.
        m_keys->failNext(QStringLiteral("keyring locked"), SecureKeyStoreError::Reason::Locked);
        // The armed failure hits the first deletion, that of "ref-a"; "ref-q" is still deleted and
        // the text is still removed.
        const PemmoModelRemoval partial = awaitTask(m_store->resetConfiguration());
        QCOMPARE(partial.state, PemmoModelConfigState());
        QCOMPARE(partial.keysLeft, QStringList({"ref-a"}));
        QVERIFY(partial.keyFailure);
        QCOMPARE(partial.keyFailure->reason(), SecureKeyStoreError::Reason::Locked);
        QVERIFY(!m_preferences->contains(PemmoModelStore::kPreferenceKey));
        QVERIFY(m_keys->entries().contains(QStringLiteral("pemmo_model_api_key_ref-a")));
        QVERIFY(!m_keys->entries().contains(QStringLiteral("pemmo_model_api_key_ref-q")));

        // Once more, with every key going.
        awaitTask(
            m_keys->write(QStringLiteral("pemmo_model_api_key_ref-q"), QStringLiteral("sk-q")));
        // The first reset removed the text, and with it the only mention of "ref-a". Planting it
        // again lets the second reset find the key left over.
        storeText(text);
        const PemmoModelRemoval reset = awaitTask(m_store->resetConfiguration());
        QCOMPARE(reset.state, PemmoModelConfigState());
        QVERIFY(reset.keysLeft.isEmpty());
        QVERIFY(!reset.keyFailure);
        QStringList left = m_keys->entries().keys();
        QCOMPARE(left, keysLeft);
        QCOMPARE(awaitTask(m_store->load()), PemmoModelConfigState());
        // After the reset the store takes profiles again, and the first one becomes the default as
        // in an empty store.
        QCOMPARE(ids(awaitTask(m_store->upsertProfile(profile(QStringLiteral("n")), std::nullopt))),
                 QStringList({"n*"}));
    }
};

// Provides a main with a QCoreApplication and no GUI. The moc file is included below because the
// Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestPemmoModelStore)
#include "tst_pemmo_model_store.moc"
