#include "platform/system_color_scheme.h"
#include "providers/app_container.h"
#include "screens/brindova_app.h"
#include "screens/main_tab_screen.h"
#include "screens/notes/notes_screen.h"
#include "screens/onboarding/theme_onboarding_screen.h"
#include "screens/tab_placeholder_screen.h"
#include "support/test_env.h"
#include "theme/ui/active_theme.h"
#include "widgets/navigation_bar.h"
#include "widgets/navigator.h"

#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>

class TestMainTabScreen : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void firstLaunchShowsOnboardingThenTabs()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        container.locale().setSystemLanguages({QStringLiteral("en-US")});
        BrindovaApp app(container, true);
        app.show();
        auto *onboarding = qobject_cast<ThemeOnboardingScreen *>(app.navigator()->currentScreen());
        QVERIFY(onboarding);
        QCOMPARE(onboarding->startButton()->text(), QStringLiteral("Get Started"));
        container.locale().setLocale(QStringLiteral("zh"));
        QCOMPARE(onboarding->startButton()->text(), QStringLiteral("开始使用"));

        QTest::mouseClick(onboarding->startButton(), Qt::LeftButton);
        QCOMPARE(container.preferences().getBool(QStringLiteral("theme_onboarding_done")),
                 std::optional<bool>(true));
        auto *tabs = qobject_cast<MainTabScreen *>(app.navigator()->currentScreen());
        QVERIFY(tabs);
        QCOMPARE(app.navigator()->depth(), 1);
        QCOMPARE(tabs->currentTab(), 0);
    }

    void laterLaunchShowsHome()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        BrindovaApp app(container, false);
        auto *tabs = qobject_cast<MainTabScreen *>(app.navigator()->currentScreen());
        QVERIFY(tabs);
        QCOMPARE(tabs->currentTab(), AppTabIndexNotifier::kHome);
        QCOMPARE(app.windowTitle(), QStringLiteral("Brindova"));
    }

    void layoutFollowsProportions_data()
    {
        QTest::addColumn<QSize>("size");
        QTest::addColumn<bool>("bottomBar");
        QTest::newRow("square") << QSize(700, 700) << true;
        QTest::newRow("one pixel wider") << QSize(701, 700) << false;
        QTest::newRow("portrait") << QSize(480, 900) << true;
        QTest::newRow("landscape") << QSize(1200, 800) << false;
    }

    void layoutFollowsProportions()
    {
        QFETCH(QSize, size);
        QFETCH(bool, bottomBar);
        TestEnvironment env;
        AppContainer container(options(env));
        MainTabScreen screen(container);
        screen.resize(size);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        QCOMPARE(screen.isBottomBarLayout(), bottomBar);
        QCOMPARE(qobject_cast<NavigationBar *>(screen.navigation()) != nullptr, bottomBar);
        QCOMPARE(qobject_cast<NavigationRail *>(screen.navigation()) != nullptr, !bottomBar);
    }

    void crossingRebuildsAndKeepsTheTab()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        MainTabScreen screen(container);
        screen.resize(1000, 700);
        screen.show();
        QVERIFY(!screen.isBottomBarLayout());
        QTest::mouseClick(screen.navigation(), Qt::LeftButton, {},
                          screen.navigation()->itemRect(2).center());
        QCOMPARE(container.appTabIndex().value(), 2);
        QPointer<QWidget> oldNotes = screen.tabScreen(2);

        // Staying landscape keeps the screens.
        screen.resize(1100, 700);
        QCOMPARE(screen.tabScreen(2), oldNotes.data());

        screen.resize(700, 700);
        QVERIFY(screen.isBottomBarLayout());
        QVERIFY(screen.tabScreen(2) != oldNotes.data());
        QCOMPARE(screen.currentTab(), 2);
        QCOMPARE(screen.navigation()->selectedIndex(), 2);
        QTRY_VERIFY(oldNotes.isNull());
    }

    void choosingTabs()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        MainTabScreen screen(container);
        screen.resize(1000, 700);
        screen.show();
        NavigationView *nav = screen.navigation();
        QSignalSpy home(&container.assistantHomeRefresh(), &RefreshSignal::changed);
        QSignalSpy tab(&container.appTabIndex(), &AppTabIndexNotifier::changed);

        // Home while Home is selected still raises the refresh.
        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->itemRect(0).center());
        QCOMPARE(home.count(), 1);
        QCOMPARE(tab.count(), 0);

        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->itemRect(3).center());
        QCOMPARE(screen.currentTab(), 3);
        QCOMPARE(home.count(), 1);
        QTest::mouseClick(nav, Qt::LeftButton, {}, nav->itemRect(0).center());
        QCOMPARE(screen.currentTab(), 0);
        QCOMPARE(home.count(), 2);

        // Another part of the program switching the tab moves the screen too.
        container.appTabIndex().setIndex(1);
        QCOMPARE(screen.currentTab(), 1);
        QCOMPARE(nav->selectedIndex(), 1);
        QCOMPARE(home.count(), 2);
    }

    void labelsFollowTheLanguage()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        container.locale().setSystemLanguages({QStringLiteral("fr-FR"), QStringLiteral("en-US")});
        MainTabScreen screen(container);
        QStringList labels;
        for (const auto &d : screen.navigation()->destinations())
            labels << d.label;
        QCOMPARE(labels, (QStringList {"Home", "Library", "Notes", "Settings"}));
        container.locale().setLocale(QStringLiteral("zh"));
        labels.clear();
        for (const auto &d : screen.navigation()->destinations())
            labels << d.label;
        QCOMPARE(labels, (QStringList {"主页", "书架", "笔记", "设置"}));
        auto *notes = qobject_cast<NotesScreen *>(screen.tabScreen(2));
        QVERIFY(notes);
        QCOMPARE(notes->titleLabel()->text(), QStringLiteral("笔记"));
    }

    void themeAndLanguageSwitchLive()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        container.systemColorScheme().setOverride(false);
        container.locale().setSystemLanguages({QStringLiteral("en-US")});
        BrindovaApp app(container, false);
        app.show();
        QCOMPARE(ActiveTheme::data().style, AppThemeStyle::cleanMinimal);
        QVERIFY(!ActiveTheme::data().isDark());

        container.appTheme().setStyle(AppThemeStyle::warmScholarly);
        QCOMPARE(ActiveTheme::data().style, AppThemeStyle::warmScholarly);
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0xF5, 0xF0, 0xE8));

        // The light styles follow the system into dark mode and back.
        container.systemColorScheme().setOverride(true);
        QVERIFY(ActiveTheme::data().isDark());
        QCOMPARE(ActiveTheme::data().scheme.primary,
                 AppTheme::darkThemeFor(AppThemeStyle::warmScholarly).scheme.primary);
        container.systemColorScheme().setOverride(false);
        QVERIFY(!ActiveTheme::data().isDark());

        // darkElegant stays dark on a light system.
        container.appTheme().setStyle(AppThemeStyle::darkElegant);
        QVERIFY(ActiveTheme::data().isDark());
        QCOMPARE(QApplication::palette().color(QPalette::Window), QColor(0x0F, 0x0F, 0x1A));

        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
        container.locale().setLocale(QStringLiteral("zh"));
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("取消"));
        container.locale().setLocale(std::nullopt);
        QCOMPARE(QCoreApplication::translate("QPlatformTheme", "Cancel"), QStringLiteral("Cancel"));
    }

    // Saves the screens in every style and language when
    // BRINDOVA_SCREENSHOT_DIR is set (for looking at them, not a check).
    void screenshots()
    {
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        if (dir.isEmpty())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        QDir().mkpath(dir);
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
            for (AppThemeStyle style : AppThemeStyles::all) {
                for (const QSize size : {QSize(1200, 800), QSize(600, 900)}) {
                    TestEnvironment env;
                    AppContainer container(options(env));
                    container.systemColorScheme().setOverride(false);
                    container.locale().setLocale(lang);
                    container.appTheme().setStyle(style);
                    BrindovaApp app(container, false);
                    app.resize(size);
                    app.show();
                    QVERIFY(QTest::qWaitForWindowExposed(&app));
                    QTest::qWait(50);
                    const QString name = QStringLiteral("%1/main_%2_%3_%4.png")
                                             .arg(dir, AppThemeStyles::name(style), lang,
                                                  size.width() > size.height() ? "wide" : "tall");
                    QVERIFY(app.grab().save(name));
                }
            }
            TestEnvironment env;
            AppContainer container(options(env));
            container.systemColorScheme().setOverride(false);
            container.locale().setLocale(lang);
            BrindovaApp app(container, true);
            app.resize(1200, 800);
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            QVERIFY(app.grab().save(QStringLiteral("%1/onboarding_%2.png").arg(dir, lang)));
        }
        // The generated dark variant of a light style.
        TestEnvironment env;
        AppContainer container(options(env));
        container.systemColorScheme().setOverride(true);
        container.appTheme().setStyle(AppThemeStyle::warmScholarly);
        BrindovaApp app(container, false);
        app.resize(1200, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        QVERIFY(app.grab().save(QStringLiteral("%1/main_warmScholarly_system_dark.png").arg(dir)));
    }

private:
    static AppContainer::Options options(const TestEnvironment &env)
    {
        return AppContainer::Options {env.documentsDir(), env.preferencesFile()};
    }
};

QTEST_MAIN(TestMainTabScreen)
#include "tst_main_tab_screen.moc"
