/*
 * Checks that a QLocale leads to the English or the Chinese text set, and that Qt's own texts
 * follow the chosen language. Each locale in the table passes through the support check and then
 * the lookup, so the two have to agree. The last test changes application-wide state and ends on
 * English.
 */
#include "l10n/app_localizations.h"
#include "l10n/qt_translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>

class TestAppLocalizations : public QObject
{
    Q_OBJECT

private slots:
    void lookup_data()
    {
        QTest::addColumn<QString>("locale");
        QTest::addColumn<QString>("expected"); // empty: unsupported
        QTest::newRow("en") << QStringLiteral("en") << QStringLiteral("en");
        QTest::newRow("en_GB region ignored") << QStringLiteral("en_GB") << QStringLiteral("en");
        QTest::newRow("zh_CN") << QStringLiteral("zh_CN") << QStringLiteral("zh");
        QTest::newRow("zh_TW script ignored") << QStringLiteral("zh_TW") << QStringLiteral("zh");
        QTest::newRow("fr unsupported") << QStringLiteral("fr_FR") << QString();
    }

    void lookup()
    {
        QFETCH(QString, locale);
        QFETCH(QString, expected);
        const QLocale qlocale(locale);
        QCOMPARE(AppLocalizations::isSupported(qlocale), !expected.isEmpty());
        if (expected.isEmpty()) {
            try {
                lookupAppLocalizations(qlocale);
                QFAIL("an unsupported locale must not resolve");
            } catch (const std::invalid_argument &error) {
                // The error has to name the locale that failed, here "fr_FR".
                QVERIFY(QString::fromUtf8(error.what()).contains(qlocale.name()));
            }
            return;
        }
        const AppLocalizations &l10n = lookupAppLocalizations(qlocale);
        QCOMPARE(l10n.languageCode(), expected);
        // pick() takes the English text first and the Chinese text second.
        QCOMPARE(l10n.pick(u"Library", u"书架"),
                 expected == QLatin1String("zh") ? QStringLiteral("书架")
                                                 : QStringLiteral("Library"));
    }

    void languageCodeOf()
    {
        // The code is the part before the first "-" or "_", in small letters: "zh-Hans-CN" gives
        // "zh" and "EN" gives "en". An empty tag gives an empty code.
        QCOMPARE(AppLocalizations::languageCodeOf(u"zh-Hans-CN"), QStringLiteral("zh"));
        QCOMPARE(AppLocalizations::languageCodeOf(u"en_US"), QStringLiteral("en"));
        QCOMPARE(AppLocalizations::languageCodeOf(u"EN"), QStringLiteral("en"));
        QCOMPARE(AppLocalizations::languageCodeOf(u""), QString());
    }

    void qtOwnTextsFollowTheLanguage()
    {
        QVERIFY(QtTranslations::apply(QStringLiteral("zh")));
        // A standard button text from Qt's own catalogue.
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        // apply() has to move the default QLocale as well as the button texts.
        QCOMPARE(QLocale().language(), QLocale::Chinese);
        // Going back to English must replace the Chinese texts again.
        QVERIFY(QtTranslations::apply(QStringLiteral("en")));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    }
};

QTEST_GUILESS_MAIN(TestAppLocalizations)
#include "tst_app_localizations.moc"
