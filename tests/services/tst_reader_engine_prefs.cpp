/*
 * Checks that two debug switches start off, do not affect each other, survive reopening the file
 * and write one log line when set. The getters and setters take the store as an argument, so the
 * tests hand them one opened on TestEnvironment's preferences file. Log lines gather in a
 * process-wide Logger session, which is therefore reset before each test.
 */
#include "services/reader_engine_prefs.h"
#include "storage/preference_store.h"
#include "support/test_env.h"
#include "utils/logger.h"

#include <QtTest/QtTest>

class TestReaderEnginePrefs : public QObject
{
    Q_OBJECT

private slots:
    // Runs before each data row as well, so settingLogs can expect exactly one line, the one from
    // its own setter.
    void init() { Logger::resetForTests(); }

    void switchesDefaultToOffAndPersist()
    {
        TestEnvironment env;
        {
            PreferenceStore prefs(env.preferencesFile());
            QVERIFY(!ReaderEnginePrefs::getDebugLayout(prefs));
            QVERIFY(!ReaderEnginePrefs::getDebugSelection(prefs));
            ReaderEnginePrefs::setDebugSelection(prefs, true);
            QVERIFY(!ReaderEnginePrefs::getDebugLayout(prefs));
        }
        // The first store is destroyed by now, so these values come from the file and not from
        // that object's memory.
        PreferenceStore reopened(env.preferencesFile());
        QVERIFY(ReaderEnginePrefs::getDebugSelection(reopened));
        QVERIFY(!ReaderEnginePrefs::getDebugLayout(reopened));
        // Pins the key itself: a getter and setter renamed together would still agree with each
        // other but would no longer find values stored earlier.
        QCOMPARE(reopened.getBool(QStringLiteral("epub_v3_debug_selection")),
                 std::optional<bool>(true));
    }

    void settingLogs_data()
    {
        QTest::addColumn<bool>("layoutSwitch");
        QTest::addColumn<bool>("value");
        QTest::addColumn<QString>("line");
        QTest::newRow("layout on")
            << true << true << QStringLiteral("[EpubV3][Debug] Layout overlay: true");
        QTest::newRow("layout off")
            << true << false << QStringLiteral("[EpubV3][Debug] Layout overlay: false");
        QTest::newRow("selection on")
            << false << true << QStringLiteral("[EpubV3][Debug] Selection overlay: true");
        QTest::newRow("selection off")
            << false << false << QStringLiteral("[EpubV3][Debug] Selection overlay: false");
    }
    void settingLogs()
    {
        QFETCH(bool, layoutSwitch);
        QFETCH(bool, value);
        QFETCH(QString, line);
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        if (layoutSwitch) {
            ReaderEnginePrefs::setDebugLayout(prefs, value);
            QCOMPARE(ReaderEnginePrefs::getDebugLayout(prefs), value);
            QCOMPARE(prefs.getBool(QStringLiteral("epub_v3_debug_layout")),
                     std::optional<bool>(value));
        } else {
            ReaderEnginePrefs::setDebugSelection(prefs, value);
            QCOMPARE(ReaderEnginePrefs::getDebugSelection(prefs), value);
        }
        const QStringList logs = Logger::sessionLogs();
        QCOMPARE(logs.size(), 1);
        // Only the end is compared, so whatever stands before the closing bracket may vary.
        QVERIFY2(logs.first().endsWith(QLatin1String("] ") + line), qPrintable(logs.first()));
    }
};

QTEST_GUILESS_MAIN(TestReaderEnginePrefs)
#include "tst_reader_engine_prefs.moc"
