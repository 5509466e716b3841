/*
 * Checks how the app's language is chosen and kept: a supported stored code wins, then the first
 * supported system language, then Chinese. Each test uses its own preferences file through
 * TestEnvironment and hands the notifier a system language list, so the machine's settings play no
 * part in the expected result. setLocale() must write the preference before it signals, and the
 * tests read the store directly to confirm it.
 */
#include "providers/locale_notifier.h"
#include "storage/preference_store.h"
#include "support/test_env.h"

#include <QSignalSpy>

class TestLocaleNotifier : public QObject
{
    Q_OBJECT

private slots:
    void storedChoiceAndFallbacks_data()
    {
        QTest::addColumn<QString>("stored"); // empty: nothing stored
        // In order of preference, as the "en-GB", "zh-CN" row shows by giving "en".
        QTest::addColumn<QStringList>("system");
        QTest::addColumn<QString>("expected");
        const QStringList french = {QStringLiteral("fr-FR")};
        QTest::newRow("stored zh beats system")
            << QStringLiteral("zh") << QStringList {"en-US"} << QStringLiteral("zh");
        QTest::newRow("stored en beats system")
            << QStringLiteral("en") << QStringList {"zh-CN"} << QStringLiteral("en");
        QTest::newRow("nothing stored follows system")
            << QString() << QStringList {"en-GB", "zh-CN"} << QStringLiteral("en");
        // The first part of the tag decides: "zh-Hant-TW" counts as "zh".
        QTest::newRow("script and region ignored")
            << QString() << QStringList {"zh-Hant-TW"} << QStringLiteral("zh");
        QTest::newRow("french then english gives english")
            << QString() << QStringList {"fr-FR", "en-US"} << QStringLiteral("en");
        QTest::newRow("no supported language gives chinese")
            << QString() << french << QStringLiteral("zh");
        QTest::newRow("no system languages gives chinese")
            << QString() << QStringList {} << QStringLiteral("zh");
        QTest::newRow("unsupported stored code follows system")
            << QStringLiteral("fr") << QStringList {"en-US"} << QStringLiteral("en");
        // The same tag would give "zh" in the system list; as a stored value it must be exactly
        // "zh" or "en", so here the system's "en" applies.
        QTest::newRow("stored region form is not a code")
            << QStringLiteral("zh-CN") << QStringList {"en-US"} << QStringLiteral("en");
    }

    void storedChoiceAndFallbacks()
    {
        QFETCH(QString, stored);
        QFETCH(QStringList, system);
        QFETCH(QString, expected);
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        // An empty column writes no key at all, which is a different case from storing an empty
        // text.
        if (!stored.isEmpty())
            prefs.setString(QStringLiteral("app_locale"), stored);
        LocaleNotifier notifier(prefs);
        notifier.setSystemLanguages(system);
        QCOMPARE(notifier.languageCode(), expected);
        QCOMPARE(notifier.localizations().isChinese(), expected == QLatin1String("zh"));
        // An ignored value stays stored untouched.
        if (!stored.isEmpty())
            QCOMPARE(*prefs.getString(QStringLiteral("app_locale")), stored);
    }

    void setLocaleStoresFirstThenSwitches()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        LocaleNotifier notifier(prefs);
        // English from the system, so Chinese can come from setLocale() alone.
        notifier.setSystemLanguages({QStringLiteral("en-US")});
        QString storedWhenSignalled;
        // Reads the store inside the slot: if the signal came before the write, this would catch
        // an empty text.
        connect(&notifier, &LocaleNotifier::changed, this, [&] {
            storedWhenSignalled = prefs.getString(QStringLiteral("app_locale")).value_or(QString());
        });
        notifier.setLocale(QStringLiteral("zh"));
        QCOMPARE(storedWhenSignalled, QStringLiteral("zh"));
        QCOMPARE(notifier.languageCode(), QStringLiteral("zh"));
        QCOMPARE(notifier.localizations().pick(u"Library", u"书架"), QStringLiteral("书架"));

        // A second store on the same file shows that the choice reached the disk and not just the
        // first store's memory.
        PreferenceStore reopened(env.preferencesFile());
        QCOMPARE(LocaleNotifier(reopened).value(), std::optional<QString>(QStringLiteral("zh")));
    }

    void noneRemovesTheKey()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        prefs.setString(QStringLiteral("app_locale"), QStringLiteral("en"));
        LocaleNotifier notifier(prefs);
        // Differs from the stored "en", so removing the key visibly changes the language.
        notifier.setSystemLanguages({QStringLiteral("zh-CN")});
        QCOMPARE(notifier.languageCode(), QStringLiteral("en"));
        QSignalSpy spy(&notifier, &LocaleNotifier::changed);
        // No value means follow the system: the key is removed, not stored empty.
        notifier.setLocale(std::nullopt);
        QCOMPARE(spy.count(), 1);
        QVERIFY(!prefs.contains(QStringLiteral("app_locale")));
        QCOMPARE(notifier.languageCode(), QStringLiteral("zh"));
    }

    void unsupportedChoiceIsRefused()
    {
        TestEnvironment env;
        PreferenceStore prefs(env.preferencesFile());
        LocaleNotifier notifier(prefs);
        QSignalSpy spy(&notifier, &LocaleNotifier::changed);
        // A refused code leaves no trace: no signal, no value and no key.
        notifier.setLocale(QStringLiteral("de"));
        QCOMPARE(spy.count(), 0);
        QVERIFY(!notifier.value());
        QVERIFY(!prefs.contains(QStringLiteral("app_locale")));
    }
};

QTEST_GUILESS_MAIN(TestLocaleNotifier)
#include "tst_locale_notifier.moc"
