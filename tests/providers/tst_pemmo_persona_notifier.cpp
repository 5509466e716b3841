/*
 * Exercises the persona catalogue and the notifier that loads, switches and stores the chosen
 * persona. Catalogue lookups run without storage; the other tests put a PreferenceStore on a file
 * from a TestEnvironment and watch the notifier through value(), future(), its changed signal and
 * the stored key. An id that is not in the catalogue has to end in the default persona on all
 * these paths. The log is shared by the tests, so it is emptied before they look at it.
 */
#include "models/pemmo_persona.h"
#include "providers/pemmo_persona_notifier.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/test_env.h"
#include "utils/logger.h"

#include <QSignalSpy>
#include <QtTest/QtTest>

// Lets a profile travel in a QVariant, which is how QSignalSpy keeps signal arguments; the
// switching test reads it back from there.
Q_DECLARE_METATYPE(PemmoPersonaProfile)

class TestPemmoPersonaNotifier : public QObject
{
    Q_OBJECT
private slots:
    // Qt Test calls this before each data row, so a log check sees the entries of its own row
    // alone.
    void init() { Logger::resetForTests(); }

    void catalogueOrderAndLookup_data()
    {
        QTest::addColumn<bool>("given");
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("name");
        QTest::newRow("warm") << true << "warm_companion"
                              << "温和陪伴";
        QTest::newRow("calm") << true << "calm_reliable"
                              << "冷静可靠";
        QTest::newRow("coach") << true << "study_coach"
                               << "学习教练";
        // Differs from "study_coach" in case alone and must still miss, which gives the default's
        // name.
        QTest::newRow("ids compare exactly") << true << "Study_Coach"
                                             << "温和陪伴";
        QTest::newRow("empty") << true << ""
                               << "温和陪伴";
        // Passed as nullopt, not as an empty text: the id column is ignored when given is false.
        QTest::newRow("absent") << false << ""
                                << "温和陪伴";
    }

    void catalogueOrderAndLookup()
    {
        QFETCH(bool, given);
        QFETCH(QString, id);
        QFETCH(QString, name);
        const PemmoPersonaProfile &persona
            = PemmoPersonaCatalog::resolveById(given ? std::optional(id) : std::nullopt);
        QCOMPARE(persona.name, name);

        QStringList ids;
        for (const PemmoPersonaProfile &entry : PemmoPersonaCatalog::all()) {
            ids.append(entry.id);
            QVERIFY(!entry.description.isEmpty() && !entry.leadLine.isEmpty()
                    && !entry.suitability.isEmpty());
        }
        // List equality goes by position, so moving an entry fails here as well as adding one.
        QCOMPARE(ids, QStringList({"warm_companion", "calm_reliable", "study_coach"}));
        QCOMPARE(PemmoPersonaCatalog::defaultPersona().id, QStringLiteral("warm_companion"));
    }

    void storedChoiceIsRestored_data()
    {
        QTest::addColumn<QString>("stored"); // empty: nothing stored
        QTest::addColumn<QString>("expected");
        QTest::newRow("coach after a restart") << "study_coach"
                                               << "study_coach";
        QTest::newRow("id of another version") << "night_owl"
                                               << "warm_companion";
        QTest::newRow("nothing stored") << ""
                                        << "warm_companion";
    }

    void storedChoiceIsRestored()
    {
        QFETCH(QString, stored);
        QFETCH(QString, expected);
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        if (!stored.isEmpty())
            prefs.setString(PemmoPersonaNotifier::kPreferenceKey, stored);

        PemmoPersonaNotifier notifier(prefs);
        // Has to stand before the first future(), which is what fills value().
        QVERIFY(!notifier.value()); // loads on first read
        QCOMPARE(awaitTask(notifier.future()).id, expected);
        QCOMPARE(notifier.value()->id, expected);
        QCOMPARE(awaitTask(notifier.future()).id, expected); // the second read too
        // Reading never rewrites the stored text.
        QCOMPARE(prefs.getString(PemmoPersonaNotifier::kPreferenceKey).value_or(QString()), stored);
        // Falling back from an unknown id is silent too.
        QVERIFY(Logger::sessionLogs().isEmpty());
    }

    void selectPersonaStoresLogsAndSwitches_data()
    {
        QTest::addColumn<QString>("chosen");
        QTest::addColumn<QString>("expected");
        QTest::newRow("calm") << "calm_reliable"
                              << "calm_reliable";
        QTest::newRow("unknown id selects the default") << "Study_Coach"
                                                        << "warm_companion";
    }

    void selectPersonaStoresLogsAndSwitches()
    {
        QFETCH(QString, chosen);
        QFETCH(QString, expected);
        TestEnvironment env;
        {
            PreferenceStore prefs(env.preferencesFile());
            // Neither expected id is "study_coach", so both rows are real switches.
            prefs.setString(PemmoPersonaNotifier::kPreferenceKey, QStringLiteral("study_coach"));
            PemmoPersonaNotifier notifier(prefs);
            QSignalSpy changed(&notifier, &PemmoPersonaNotifier::changed);
            // The notifier has not loaded anything yet: selecting must work without a future()
            // before it.
            awaitTask(notifier.selectPersona(chosen));
            QCOMPARE(notifier.value()->id, expected);
            QCOMPARE(changed.size(), 1);
            QCOMPARE(changed.first().first().value<PemmoPersonaProfile>().id, expected);
            // The resolved id is stored, not the text passed in: "Study_Coach" leaves
            // "warm_companion" in the file.
            QCOMPARE(*prefs.getString(PemmoPersonaNotifier::kPreferenceKey), expected);
            QVERIFY(Logger::sessionLogs().first().endsWith(
                QStringLiteral("[Pemmo][Persona] Switched persona: id=") + expected));
        }
        // The choice outlives the process.
        PreferenceStore prefs(env.preferencesFile());
        // The first store and notifier ended with the block above, so this one depends on what
        // reached the file.
        PemmoPersonaNotifier restarted(prefs);
        QCOMPARE(awaitTask(restarted.future()).id, expected);
    }
};

QTEST_GUILESS_MAIN(TestPemmoPersonaNotifier)
#include "tst_pemmo_persona_notifier.moc"
