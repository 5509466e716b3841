// The main window's size and place: the first one fits the screen, later
// launches come back where the window was, and never off the screens.

#include "app/app_container.h"
#include "screens/brindova_app.h"
#include "support/test_env.h"

#include <QScreen>
#include <QtTest/QtTest>

// Each window reads the stored geometry while it is being constructed, so the tests put one window
// after another on a single container and compare the later one with what the earlier one left in
// the preferences.
class TestBrindovaAppWindow : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase() { BrindovaApp::prepareApplication(); }

    // The test screen is smaller than the usual first window of 1200 x 800.
    void firstWindowFitsTheScreen()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        BrindovaApp app(container, false);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        // A failure and not a skip: on a larger screen 1200 x 800 would fit unreduced and the
        // check below would prove nothing.
        QVERIFY2(available.width() < 1200 || available.height() < 800,
                 "the test needs a screen smaller than 1200 x 800");
        QVERIFY2(available.contains(app.geometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(app.x())
                                .arg(app.y())
                                .arg(app.width())
                                .arg(app.height())));
        // A minimum above the current size would make Qt enlarge the window again.
        QVERIFY(app.minimumWidth() <= app.width() && app.minimumHeight() <= app.height());
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        // Asked again because showing a window can move or resize it.
        QVERIFY(available.contains(app.geometry()));
    }

    void sizeAndPlaceComeBack()
    {
        TestEnvironment env;
        AppContainer container(options(env));
        // Reaches to 540 across and 550 down, so the screen must be at least that large for it to
        // come back unchanged.
        const QRect where(40, 50, 500, 500);
        {
            BrindovaApp app(container, false);
            app.show();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            app.setGeometry(where);
            // The window system may apply a geometry later, hence the polling.
            QTRY_COMPARE(app.geometry(), where);
            app.close();
        }
        QVERIFY(
            container.preferences().contains(QString::fromLatin1(BrindovaApp::kWindowGeometryKey)));
        {
            BrindovaApp app(container, false);
            QCOMPARE(app.geometry(), where);
            QVERIFY(!app.isMaximized());
            // This window goes away maximized. The next one must come back maximized and still
            // know the normal rectangle, which showNormal() brings out.
            app.showMaximized();
            QVERIFY(QTest::qWaitForWindowExposed(&app));
            app.close();
        }
        BrindovaApp app(container, false);
        QVERIFY(app.windowState() & Qt::WindowMaximized);
        app.show();
        QVERIFY(QTest::qWaitForWindowExposed(&app));
        app.showNormal();
        QTRY_COMPARE(app.geometry(), where);
    }

    // Stored on a screen that is gone, or larger than the screen of now.
    void storedGeometryOffTheScreenIsPulledBack_data()
    {
        QTest::addColumn<QRect>("stored");
        QTest::newRow("far to the right") << QRect(5000, 100, 500, 400);
        QTest::newRow("above and to the left") << QRect(-3000, -2000, 500, 400);
        // The corner is on the screen here, so only the size has to be corrected.
        QTest::newRow("larger than the screen") << QRect(0, 0, 2600, 1600);
    }
    void storedGeometryOffTheScreenIsPulledBack()
    {
        QFETCH(QRect, stored);
        TestEnvironment env;
        AppContainer container(options(env));
        {
            BrindovaApp app(container, false);
            // setGeometry() is held to the widget's size limits, so they are lifted to let the
            // row's rectangle arrive uncut.
            app.setMinimumSize(1, 1);
            app.setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
            app.setGeometry(stored);
            // The window was never shown, so the geometry is saved by a direct call.
            app.saveWindowGeometry();
        }
        BrindovaApp app(container, false);
        const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
        QVERIFY2(available.contains(app.geometry()),
                 qPrintable(QStringLiteral("%1,%2 %3x%4")
                                .arg(app.x())
                                .arg(app.y())
                                .arg(app.width())
                                .arg(app.height())));
    }

private:
    static AppContainer::Options options(const TestEnvironment &env)
    {
        return AppContainer::Options {env.documentsDir(), env.preferencesFile()};
    }
};

QTEST_MAIN(TestBrindovaAppWindow)
#include "tst_brindova_app_window.moc"
