/*
 * Clicks through the style picker as a user would, on its own, on the onboarding screen and on the
 * settings page, and checks what each click leaves in the notifier, the stored preferences and the
 * application's palette. State lives in an AppContainer built on the folders of a TestEnvironment,
 * so a second container on the same environment plays the part of a restart. Widgets are declared
 * after their container and are therefore destroyed before it. The remaining tests check the style
 * catalogue and the logo, and save pictures on request.
 */
#include "app/app_container.h"
#include "platform/system_color_scheme.h"
#include "screens/brindova_app.h"
#include "screens/main_tab_screen.h"
#include "screens/onboarding/theme_onboarding_screen.h"
#include "screens/settings/theme_style_screen.h"
#include "settings_test_helpers.h"
#include "support/test_env.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/theme_picker_list.h"
#include "utils/brand_logo.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

namespace {

AppContainer::Options options(const TestEnvironment &env)
{
    // Both paths come from env, so two containers given the same env work on the same stored
    // files.
    return {env.documentsDir(), env.preferencesFile()};
}

// Sends press and release at once, so a caller can check the outcome on its next line. The point
// is in the widget's own coordinates: a widget of 100 x 40 is hit at (49, 19).
void click(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

} // namespace

class TestThemePicker : public QObject
{
    Q_OBJECT

private slots:
    // QtTest calls this once before the first test, when QTEST_MAIN has already created the
    // QApplication.
    void initTestCase() { BrindovaApp::prepareApplication(); }

    void catalogue()
    {
        const QList<ThemeStyleInfo> &all = ThemeStyleCatalog::all();
        // The size comes first: a failed QCOMPARE leaves the function, so a shorter list never
        // reaches at(3).
        QCOMPARE(all.size(), 4);
        QCOMPARE(all.at(0).style, AppThemeStyle::cleanMinimal);
        QCOMPARE(all.at(2).name, QStringLiteral("深色精致"));
        // fromRgba() reads AARRGGBB, so the leading FF is full opacity and F472B6 is the colour.
        QCOMPARE(all.at(3).swatchTo, QColor::fromRgba(0xFFF472B6));
        QCOMPARE(ThemeStyleCatalog::displayName(AppThemeStyle::warmScholarly),
                 QStringLiteral("暖色书卷"));
    }

    void pickerFollowsAndSwitches()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        // Set before the picker is built, so the first checks are about how it opens and not about
        // how it reacts to a change.
        container.appTheme().setStyle(AppThemeStyle::darkElegant);
        ThemePickerList picker(container);
        picker.resize(420, 600);
        picker.show();
        // Opened on darkElegant: its dark miniature and the third row marked.
        QCOMPARE(picker.preview()->theme().style, AppThemeStyle::darkElegant);
        QVERIFY(picker.preview()->theme().isDark());
        QVERIFY(picker.row(AppThemeStyle::darkElegant)->isCurrent());
        QVERIFY(!picker.row(AppThemeStyle::cleanMinimal)->isCurrent());

        // Attached after the setStyle() above, which is therefore not counted: the first click
        // brings the count to 1 and the repeated click has to leave it there.
        QSignalSpy changed(&container.appTheme(), &AppThemeNotifier::changed);
        click(picker.row(AppThemeStyle::vibrantYouth));
        QCOMPARE(container.appTheme().value().style(), AppThemeStyle::vibrantYouth);
        // The style is stored by its name as text. Comparing with a filled optional fails on a
        // missing key as well as on a wrong value.
        QCOMPARE(container.preferences().getString(QStringLiteral("app_theme_style")),
                 std::optional<QString>(QStringLiteral("vibrantYouth")));
        QCOMPARE(picker.preview()->theme().style, AppThemeStyle::vibrantYouth);
        QVERIFY(picker.row(AppThemeStyle::vibrantYouth)->isCurrent());
        QCOMPARE(changed.count(), 1);

        // The current style again changes nothing.
        click(picker.row(AppThemeStyle::vibrantYouth));
        QCOMPARE(changed.count(), 1);

        // A change made elsewhere moves the mark, not the miniature.
        container.appTheme().setStyle(AppThemeStyle::warmScholarly);
        QVERIFY(picker.row(AppThemeStyle::warmScholarly)->isCurrent());
        QVERIFY(!picker.row(AppThemeStyle::vibrantYouth)->isCurrent());
        QCOMPARE(picker.preview()->theme().style, AppThemeStyle::vibrantYouth);
    }

    // Two launches on one environment. The first picks a style and goes away without pressing
    // start; its window and container are gone at the closing brace, before the second launch
    // reads the stored files and finishes the onboarding.
    void onboardingLeadsToTheTabs()
    {
        TestEnvironment env;
        {
            AppContainer container(options(env));
            container.locale().setLocale(QStringLiteral("zh"));
            // With true the app opens on the onboarding screen; the tests that pass false start at
            // the tabs.
            BrindovaApp app(container, true);
            app.show();
            auto *first = qobject_cast<ThemeOnboardingScreen *>(app.navigator()->currentScreen());
            QVERIFY(first);
            QCOMPARE(first->subtitleLabel()->text(),
                     QStringLiteral("选一个你喜欢的风格，随时可以更换"));
            // A style chosen here is kept even when the screen is left by quitting.
            click(first->picker()->row(AppThemeStyle::warmScholarly));
            // The negation asks whether the optional is empty, so the key must not have been
            // written at all; a stored false would fail here too.
            QVERIFY(!container.preferences().getBool(QStringLiteral("theme_onboarding_done")));
        }
        {
            AppContainer container(options(env));
            // Read before a window is built, so it is the container itself that brings the stored
            // style back.
            QCOMPARE(container.appTheme().value().style(), AppThemeStyle::warmScholarly);
            BrindovaApp app(container, true);
            app.show();
            auto *again = qobject_cast<ThemeOnboardingScreen *>(app.navigator()->currentScreen());
            QVERIFY(again);
            QVERIFY(again->picker()->row(AppThemeStyle::warmScholarly)->isCurrent());
            click(again->startButton());
            QCOMPARE(container.preferences().getBool(QStringLiteral("theme_onboarding_done")),
                     std::optional(true));
            QVERIFY(qobject_cast<MainTabScreen *>(app.navigator()->currentScreen()));
            // Depth 1 means the tabs took the place of the onboarding screen instead of lying on
            // top of it, so there is nothing to go back to.
            QCOMPARE(app.navigator()->depth(), 1);
            QCOMPARE(container.appTheme().value().style(), AppThemeStyle::warmScholarly);
        }
    }

    // The desktop's own look decides for the light styles, not the palette
    // a dark style put into the application a moment ago.
    void lightStyleAfterDarkStaysLight_data()
    {
        QTest::addColumn<QString>("lang");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("zh") << QStringLiteral("zh");
    }

    void lightStyleAfterDarkStaysLight()
    {
        QFETCH(QString, lang);
        TestEnvironment env;
        AppContainer container(options(env));
        container.locale().setLocale(lang);
        // No override is set, because this test depends on what the desktop itself reports; a
        // forced value would hide a wrong answer.
        if (container.systemColorScheme().isDark())
            QSKIP("The desktop of this session prefers a dark look");
        BrindovaApp app(container, false);
        app.resize(1000, 800);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        auto *page = new ThemeStyleScreen(container);
        app.navigator()->push(page);

        click(page->picker()->row(AppThemeStyle::darkElegant));
        QVERIFY(ActiveTheme::data().isDark());
        // lightness() runs from 0 to 255, so 128 splits it in half. A window colour of 0F0F1A, for
        // example, gives (26 + 15) / 2, about 20.
        QVERIFY(QApplication::palette().color(QPalette::Window).lightness() < 128);

        for (AppThemeStyle light :
             {AppThemeStyle::cleanMinimal, AppThemeStyle::warmScholarly, AppThemeStyle::vibrantYouth}) {
            click(page->picker()->row(light));
            QCOMPARE(container.appTheme().value().style(), light);
            QVERIFY(!container.systemColorScheme().isDark());
            QVERIFY(!ActiveTheme::data().isDark());
            // isDark() alone would accept the colours of another light style, so the background is
            // compared with the light theme of this very one.
            QCOMPARE(ActiveTheme::data().pageBackground, AppTheme::lightThemeFor(light).pageBackground);
            QVERIFY(QApplication::palette().color(QPalette::Window).lightness() >= 128);
            // Back to dark at the end of each round, so that the next light style is again entered
            // from a dark palette.
            click(page->picker()->row(AppThemeStyle::darkElegant));
        }
        click(page->picker()->row(AppThemeStyle::cleanMinimal));
        shotOf(page, QStringLiteral("theme_page_light_after_dark_%1.png").arg(lang));
        // The main tabs too, after the way back.
        app.navigator()->pop();
        QTRY_VERIFY(qobject_cast<MainTabScreen *>(app.navigator()->currentScreen()));
        QVERIFY(!ActiveTheme::data().isDark());
        shotOf(&app, QStringLiteral("tabs_light_after_dark_%1.png").arg(lang));
    }

    void logoDrawsAtEverySize()
    {
        for (int size : {16, 32, 72, 144, 512}) {
            // At size 16 the pixel looked at is (8, 8). The corner has to be exactly 0 even there,
            // so no soft edge of the tile may reach it.
            const QImage image = BrandLogo::image(size);
            QCOMPARE(image.size(), QSize(size, size));
            // The tile fills the middle; the corners stay clear.
            QVERIFY(qAlpha(image.pixel(size / 2, size / 2)) > 200);
            QCOMPARE(qAlpha(image.pixel(0, 0)), 0);
        }
        QVERIFY(!BrandLogo::icon().isNull());
        // Code that loads a bitmap finds the same picture.
        QVERIFY(!QImage(QStringLiteral(":/assets/logo.png")).isNull());
    }

    void screenshots()
    {
        if (!screenshotsWanted())
            QSKIP("BRINDOVA_SCREENSHOT_DIR not set");
        const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
        for (const QString &lang : {QStringLiteral("en"), QStringLiteral("zh")}) {
            for (AppThemeStyle style : AppThemeStyles::all) {
                // A new environment for each picture keeps the stored style of one round out of
                // the next.
                TestEnvironment env;
                AppContainer container(options(env));
                // Pins the system to light, so the pictures do not depend on the desktop they are
                // taken on.
                container.systemColorScheme().setOverride(false);
                container.locale().setLocale(lang);
                container.appTheme().setStyle(style);
                BrindovaApp app(container, true);
                app.resize(600, 940);
                app.show();
                QVERIFY(QTest::qWaitForWindowExposed(&app));
                // Keeps events running for a moment, so that pending layout and painting end up in
                // the picture.
                QTest::qWait(300);
                app.grab().save(QStringLiteral("%1/onboarding_%2_%3.png")
                                    .arg(dir, AppThemeStyles::name(style), lang));
            }
            TestEnvironment env;
            AppContainer container(options(env));
            container.systemColorScheme().setOverride(false);
            container.locale().setLocale(lang);
            BrindovaApp app(container, false);
            app.resize(1200, 800);
            app.show();
            app.navigator()->push(new ThemeStyleScreen(container));
            QTest::qWait(300);
            app.grab().save(QStringLiteral("%1/theme_page_%2.png").arg(dir, lang));
        }
    }
};

QTEST_MAIN(TestThemePicker)
#include "tst_theme_picker.moc"
