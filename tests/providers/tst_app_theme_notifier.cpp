/*
 * Checks how the theme choice is loaded, switched, stored and logged, with a preferences file of
 * its own for each test. The notifier reads the stored name when it is built and falls back to
 * cleanMinimal if the name is missing or unknown. A real switch goes through three visible
 * effects: the changed signal, the stored name and a log entry. Choosing the current style again
 * has none of them.
 */
#include "providers/app_theme_notifier.h"
#include "storage/preference_store.h"
#include "support/test_env.h"
#include "utils/logger.h"

#include <QSignalSpy>

// Lets the enum travel in a QVariant, which addColumn and QFETCH rely on.
Q_DECLARE_METATYPE(AppThemeStyle)

class TestAppThemeNotifier : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each test function and each data row. The log is shared by the whole process, so
    // without this the checks for an empty log or for its first entry would see what earlier tests
    // left.
    void init() { Logger::resetForTests(); }

    void storedStyleIsLoaded_data()
    {
        QTest::addColumn<QString>("stored");
        QTest::addColumn<AppThemeStyle>("expected");
        QTest::newRow("warm") << QStringLiteral("warmScholarly") << AppThemeStyle::warmScholarly;
        QTest::newRow("dark") << QStringLiteral("darkElegant") << AppThemeStyle::darkElegant;
        QTest::newRow("vibrant") << QStringLiteral("vibrantYouth") << AppThemeStyle::vibrantYouth;
        QTest::newRow("unknown name falls back")
            << QStringLiteral("sepia") << AppThemeStyle::cleanMinimal;
        // Names are matched exactly, so a wrong capital counts as an unknown name.
        QTest::newRow("case matters")
            << QStringLiteral("DarkElegant") << AppThemeStyle::cleanMinimal;
        QTest::newRow("empty") << QString() << AppThemeStyle::cleanMinimal;
    }

    void storedStyleIsLoaded()
    {
        QFETCH(QString, stored);
        QFETCH(AppThemeStyle, expected);
        TestEnvironment env;
        {
            // The inner block ends this store before the next one opens the same file, so the
            // notifier gets the style from disk and not from a store still in memory.
            PreferenceStore prefs(env.preferencesFile());
            prefs.setString(QStringLiteral("app_theme_style"), stored);
        }
        PreferenceStore prefs(env.preferencesFile());
        AppThemeNotifier notifier(prefs);
        QCOMPARE(notifier.value().style(), expected);
        // Loading never writes or logs.
        QCOMPARE(*prefs.getString(QStringLiteral("app_theme_style")), stored);
        QVERIFY(Logger::sessionLogs().isEmpty());
    }

    void missingPreferenceGivesCleanMinimal()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        AppThemeNotifier notifier(prefs);
        QCOMPARE(notifier.value(), AppThemeState(AppThemeStyle::cleanMinimal));
    }

    void setStyleSwitchesStoresAndLogs()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        AppThemeNotifier notifier(prefs);
        QSignalSpy spy(&notifier, &AppThemeNotifier::changed);
        // The switch is visible before the choice is stored.
        bool storedWhenSignalled = true;
        // The flag starts as true and is overwritten when the signal arrives, so the check below
        // also fails if the handler never runs. The handler is called directly inside setStyle,
        // which is what lets it look at the store before the write.
        connect(&notifier, &AppThemeNotifier::changed, this,
                [&] { storedWhenSignalled = prefs.contains(QStringLiteral("app_theme_style")); });
        notifier.setStyle(AppThemeStyle::darkElegant);
        QCOMPARE(spy.count(), 1);
        QVERIFY(!storedWhenSignalled);
        QCOMPARE(notifier.value().style(), AppThemeStyle::darkElegant);
        QCOMPARE(*prefs.getString(QStringLiteral("app_theme_style")),
                 QStringLiteral("darkElegant"));
        // Only the end of the entry is compared, as what stands before the closing bracket is not
        // fixed by this test.
        QVERIFY(Logger::sessionLogs().first().endsWith(
            QStringLiteral("] [Theme][Change] Switched to: darkElegant")));

        // A fresh holder over the same file starts in the stored style.
        PreferenceStore reopened(env.preferencesFile());
        QCOMPARE(AppThemeNotifier(reopened).value().style(), AppThemeStyle::darkElegant);
    }

    void currentStyleAgainDoesNothing()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        AppThemeNotifier notifier(prefs);
        QSignalSpy spy(&notifier, &AppThemeNotifier::changed);
        // cleanMinimal is already in use as the fallback. Choosing it changes nothing, so the
        // preference stays absent and is not written with the default.
        notifier.setStyle(AppThemeStyle::cleanMinimal);
        QCOMPARE(spy.count(), 0);
        QVERIFY(!prefs.contains(QStringLiteral("app_theme_style")));
        QVERIFY(Logger::sessionLogs().isEmpty());
    }

    void setStyleByName()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        AppThemeNotifier notifier(prefs);
        notifier.setStyleByName(QStringLiteral("vibrantYouth"));
        QCOMPARE(notifier.value().style(), AppThemeStyle::vibrantYouth);

        // Created after the valid switch, so the count covers the rejected name alone.
        QSignalSpy spy(&notifier, &AppThemeNotifier::changed);
        // Unlike loading, which falls back to cleanMinimal, an unknown name here keeps the current
        // style and the stored one.
        notifier.setStyleByName(QStringLiteral("DarkElegant"));
        QCOMPARE(spy.count(), 0);
        QCOMPARE(notifier.value().style(), AppThemeStyle::vibrantYouth);
        QCOMPARE(*prefs.getString(QStringLiteral("app_theme_style")),
                 QStringLiteral("vibrantYouth"));
        // The bad name came after the successful switch, yet its entry is expected at the front of
        // the list.
        QVERIFY(Logger::sessionLogs().first().endsWith(
            QStringLiteral("] [Theme][Error] Unknown theme name: DarkElegant")));
    }
};

QTEST_GUILESS_MAIN(TestAppThemeNotifier)
#include "tst_app_theme_notifier.moc"
