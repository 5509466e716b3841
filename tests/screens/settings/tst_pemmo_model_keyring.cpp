/*
 * Drives the model settings page through a save that the system keyring refuses, once per
 * language. main starts a private session bus and hands it to the test object, which skips
 * everything if that bus did not start. Each data row then builds a fresh container with a
 * keychain-backed key store, fills in the editor and clicks save. The outcome is checked in the
 * snackbar, the session log, the open sheet and the profile list, before the editor is cancelled.
 */
#include "app/app_container.h"
#include "platform/secure_key_store.h"
#include "providers/pemmo_model_notifier.h"
#include "screens/brindova_app.h"
#include "screens/settings/pemmo_model_profile_editor.h"
#include "screens/settings/pemmo_model_settings_screen.h"
#include "settings_test_helpers.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/keyless_session_bus.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/ui/active_theme.h"
#include "utils/logger.h"
#include "widgets/bottom_sheet.h"
#include "widgets/snackbar.h"

#include <QLineEdit>
#include <QPushButton>
#include <QtTest/QtTest>

#include <memory>
#include <optional>

// The model page over the desktop's real keyring (the Secret Service through
// QtKeychain), on a session bus of this test's own where no keyring is set
// up, so the keyring refuses to store the key.
class TestPemmoModelKeyring : public QObject
{
    Q_OBJECT

public:
    explicit TestPemmoModelKeyring(const KeylessSessionBus &bus)
        : m_bus(bus)
    {
    }

private slots:
    void initTestCase()
    {
        // A skip in initTestCase skips the data rows too, so no row runs against a missing bus.
        if (!m_bus.isRunning())
            QSKIP(qPrintable(m_bus.error()));
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // The page says what happened in words, in its language; the keyring's
    // own D-Bus text goes to the log only. The editor stays open.
    void refusedSaveIsToldInWords_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("prefix");
        // Any one of the three reasons passes, because the test does not pin which error the
        // keyring reports.
        QTest::addColumn<QStringList>("reasons");
        QTest::newRow("en") << QStringLiteral("en")
                            << QStringLiteral("Could not save the model profile: ")
                            << QStringList {
                                   QStringLiteral("the system keyring refused access (it may be "
                                                  "locked)"),
                                   QStringLiteral("no system keyring is available"),
                                   QStringLiteral("the system keyring could not be used (check "
                                                  "that it is set up and unlocked)")};
        QTest::newRow("zh") << QStringLiteral("zh") << QStringLiteral("模型档案保存失败：")
                            << QStringList {
                                   QStringLiteral("系统密钥环拒绝了访问（可能已锁定）"),
                                   QStringLiteral("没有可用的系统密钥环"),
                                   QStringLiteral("无法使用系统密钥环（请确认它已设置并解锁）")};
    }

    void refusedSaveIsToldInWords()
    {
        QFETCH(QString, language);
        QFETCH(QString, prefix);
        QFETCH(QStringList, reasons);
        // Both rows run in one process and the log is searched below, so a line left by the first
        // row must not satisfy the second.
        Logger::resetForTests();
        TestEnvironment env;
        std::unique_ptr<AppContainer> container = makeTestContainer(env, language);
        // Swapped in before the screen is built and the model is loaded, so the save below goes to
        // the keyring.
        container->setSecureKeyStore(
            std::make_unique<KeychainSecureKeyStore>(QStringLiteral("brindova-test-refusal")));
        PemmoModelSettingsScreen screen(*container);
        screen.resize(720, 900);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        awaitTask(container->pemmoModel().build());

        // Held rather than awaited: the flow stays pending while the editor is open, and the form
        // still has to be filled in.
        QCoro::Task<void> editing = screen.openEditor(std::nullopt);
        PemmoModelProfileEditor *editor = nullptr;
        // The assignment is repeated on each retry, so editor points at the widget once it exists.
        QTRY_VERIFY((editor = screen.findChild<PemmoModelProfileEditor *>()));
        editor->nameField()->setText(QStringLiteral("Main"));
        editor->baseUrlField()->setText(QStringLiteral("https://api.example.org/v1"));
        editor->apiKeyField()->setText(QStringLiteral("sk-refused"));
        editor->modelField()->setText(QStringLiteral("main-chat"));
        QTest::mouseClick(editor->saveButton(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(Snackbar::current(&screen), TestWait::kLimitMs);
        const QString told = Snackbar::current(&screen)->text();
        // The text after the prefix must equal a listed reason exactly: "Could not save the model
        // profile: no system keyring is available" leaves "no system keyring is available". Any
        // appended D-Bus text would fail.
        QVERIFY2(told.startsWith(prefix) && reasons.contains(told.mid(prefix.size())),
                 qPrintable(told));
        // The keyring's own text stays in the log, where it helps a developer.
        const QStringList lines = Logger::sessionLogs();
        QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
            return line.contains(QLatin1String("profile not saved: Secure store write failed: "));
        }));
        QVERIFY(BottomSheet::of(editor));
        // The refused key must not leave a profile behind without one.
        QVERIFY(container->pemmoModel().value()->profiles.isEmpty());
        shotOf(&screen, QStringLiteral("pemmo_model_keyring_refused_%1.png").arg(language));
        QTest::mouseClick(editor->cancelButton(), Qt::LeftButton);
        // Cancelling lets the flow end; it is awaited here because it uses the screen and
        // container, which are destroyed on return.
        awaitTask(std::move(editing), 10000);
    }

private:
    // Not owned: main declares the bus before the test object, so it outlives it.
    const KeylessSessionBus &m_bus;
};

// The bus comes first: nothing in the process may have talked D-Bus before.
int main(int argc, char **argv)
{
    const KeylessSessionBus bus;
    QApplication app(argc, argv);
    TestPemmoModelKeyring test(bus);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pemmo_model_keyring.moc"
