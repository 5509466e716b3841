#include "app/app_container.h"
#include "models/pemmo_model_profile.h"
#include "platform/secure_key_store.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_model_notifier.h"
#include "repositories/assistant_repository.h"
#include "screens/brindova_app.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/home/pemmo_message_bubble.h"
#include "screens/settings/pemmo_model_settings_screen.h"
#include "screens/settings/settings_widgets.h"
#include "services/model_secret_store.h"
#include "services/pemmo_model_store.h"
#include "settings_test_helpers.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/keyless_session_bus.h"
#include "support/keyring_daemon.h"
#include "support/keyring_prompter.h"
#include "support/scripted_chat_server.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QPushButton>
#include <QSignalSpy>
#include <QtTest/QtTest>

#include <memory>
#include <optional>

// The own model over the desktop's real keyring (gnome-keyring's Secret
// Service through QtKeychain) in the three states a reader meets it in:
// unlocked, locked (as a screen lock leaves it), and no Secret Service at
// all. The bus is this test's own and starts nothing by itself; each case
// runs a keyring of its own on it (KeyringDaemon), or none. Locking it does
// not reach any other test. With nobody at its password prompt, the keyring
// stays locked when asked to unlock.
class TestPemmoModelKeyringStates : public QObject
{
    Q_OBJECT

public:
    explicit TestPemmoModelKeyringStates(const KeylessSessionBus &bus)
        : m_bus(bus)
    {
    }

private:
    // The keyring of one case: running (and locked when asked) or none.
    static std::unique_ptr<KeyringDaemon> keyringFor(const QString &state)
    {
        if (state == QLatin1String("none"))
            return nullptr;
        return std::make_unique<KeyringDaemon>();
    }

    static QString shotsDir() { return qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR"); }

    // A profile of its own key reference, its key stored in the keyring when
    // there is one to store it in.
    static PemmoModelProfile storeProfile(AppContainer &container, const QString &id,
                                          const KeyringDaemon *daemon)
    {
        PemmoModelProfile profile = PemmoModelProfile::create(
            id, QStringLiteral("Profile ") + id, QStringLiteral("https://api.example.org/v1"),
            QStringLiteral("ref-") + id, QStringLiteral("chat-") + id, false);
        const std::optional<QString> key
            = daemon ? std::optional<QString>(QStringLiteral("sk-") + id) : std::nullopt;
        awaitTask(container.pemmoModelStore().upsertProfile(profile, key));
        return profile;
    }

    static QString snackOn(QWidget *page)
    {
        Snackbar *bar = Snackbar::current(page);
        return bar ? bar->text() : QString();
    }

    // Home's chat, shown on this navigator.
    static PemmoChatScreen *showChat(Navigator &navigator, AppContainer &container)
    {
        auto *screen = new PemmoChatScreen(container);
        navigator.replace(screen);
        navigator.resize(520, 900);
        navigator.show();
        return screen;
    }

    // Shows the page over settings it cannot read, resets them through its
    // dialog and gives what the page then says.
    static QString resetOnThePage(PemmoModelSettingsScreen &screen, AppContainer &container)
    {
        screen.resize(720, 900);
        screen.show();
        if (!QTest::qWaitForWindowExposed(&screen))
            return QStringLiteral("(the page was not shown)");
        awaitTask(container.pemmoModel().build());
        if (container.pemmoModel().status() != PemmoModelNotifier::Status::Error)
            return QStringLiteral("(the settings were read)");
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);
        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { dialog->confirmButton()->click(); });
        QTest::mouseClick(screen.resetButton(), Qt::LeftButton, {},
                          screen.resetButton()->rect().center());
        if (!QTest::qWaitFor([&done] { return !done.isEmpty(); }, TestWait::kLimitMs))
            return QStringLiteral("(the reset did not end)");
        return snackOn(&screen);
    }

private slots:
    void initTestCase()
    {
        if (!m_bus.isRunning())
            QSKIP(qPrintable(m_bus.error()));
        const KeyringDaemon probe;
        if (!probe.isRunning() && qEnvironmentVariableIntValue("BRINDOVA_REQUIRE_KEYRING") != 1)
            QSKIP(qPrintable(probe.error()));
        QVERIFY2(probe.isRunning(), qPrintable(probe.error()));
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // The own model is on and its key stored, but the keyring does not give
    // it: the chat says so in the own-model notice, naming the keyring, in
    // the interface's language; the local responder answers, and no server
    // hears of the question (no cloud sign-in answer either).
    void unreadableKeyIsToldInTheChat_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("notice");
        QTest::newRow("locked en")
            << QStringLiteral("locked") << QStringLiteral("en")
            << QStringLiteral("Your model did not answer: your API key could not be read from "
                              "the system keyring (the system keyring is locked). Pemmo "
                              "answered locally instead.");
        QTest::newRow("locked zh")
            << QStringLiteral("locked") << QStringLiteral("zh")
            << QStringLiteral("你的模型没有回答：无法从系统密钥环读取你的 API "
                              "Key（系统密钥环已锁定）。下面是Pemmo的本地回答。");
        QTest::newRow("no secret service en")
            << QStringLiteral("none") << QStringLiteral("en")
            << QStringLiteral("Your model did not answer: your API key could not be read from "
                              "the system keyring (no system keyring is available). Pemmo "
                              "answered locally instead.");
        QTest::newRow("no secret service zh")
            << QStringLiteral("none") << QStringLiteral("zh")
            << QStringLiteral("你的模型没有回答：无法从系统密钥环读取你的 API "
                              "Key（没有可用的系统密钥环）。下面是Pemmo的本地回答。");
    }

    void unreadableKeyIsToldInTheChat()
    {
        QFETCH(QString, keyring);
        QFETCH(QString, language);
        QFETCH(QString, notice);
        ScriptedChatServer model;
        const std::unique_ptr<KeyringDaemon> daemon = keyringFor(keyring);
        if (daemon)
            QVERIFY2(daemon->isRunning(), qPrintable(daemon->error()));
        TestEnvironment env;
        std::unique_ptr<AppContainer> container = makeTestContainer(env, language);
        const QString service = QStringLiteral("brindova-test-chat");
        container->setSecureKeyStore(std::make_unique<KeychainSecureKeyStore>(service));
        PemmoModelProfile profile = PemmoModelProfile::create(
            QStringLiteral("p1"), QStringLiteral("Scripted"), model.baseUrl(),
            QStringLiteral("ref-1"), QStringLiteral("scripted-model"), true);
        const QString entry = ModelSecretStore::entryName(profile.apiKeyRef);
        if (daemon) {
            // Stored while the keyring was open; then the screen locked.
            awaitTask(container->pemmoModelStore().upsertProfile(profile, QStringLiteral("sk-1")));
            QCOMPARE(daemon->countKeychainItems(service, entry), 1);
            QVERIFY(daemon->lock());
        } else {
            // Stored where the keyring was, on another day.
            awaitTask(container->pemmoModelStore().upsertProfile(profile, std::nullopt));
        }
        awaitTask(container->pemmoModelStore().setCustomModelEnabled(true));

        Navigator navigator;
        PemmoChatScreen *screen = showChat(navigator, *container);
        QTRY_COMPARE_WITH_TIMEOUT(screen->shownBody(), QStringLiteral("chat"), TestWait::kLimitMs);
        const QString question = QStringLiteral("这本书讲什么？");
        awaitTask(screen->sendPrompt(question), TestWait::kLimitMs);

        const QList<AssistantMessage> messages = container->assistantController().state().messages;
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.at(1).content, question);
        QCOMPARE(messages.at(2).messageType, QStringLiteral("model_failure"));
        QCOMPARE(messages.at(2).content, notice);
        for (const AssistantMessage &message : messages) {
            QVERIFY2(!message.content.contains(AssistantRepository::kSignInForCloudChat),
                     qPrintable(message.content));
            QVERIFY(message.messageType != QLatin1String("assistant_error"));
        }
        QVERIFY(model.requests().isEmpty());
        // The key is still where it was.
        if (daemon) {
            QVERIFY(daemon->isLocked());
            QCOMPARE(daemon->countKeychainItems(service, entry), 1);
        }
        if (!shotsDir().isEmpty()) {
            QTRY_VERIFY(screen->bubbles().size() >= 3 && screen->bubbles().at(2)->isVisible());
            grabTo(navigator, QStringLiteral("chat_keyring_%1_%2.png").arg(keyring, language));
        }
    }

    // The own model is on and the keyring locked, with a prompter on the bus
    // that counts the keyring's password prompts (and closes each one). Home
    // opens on the conversation without asking the keyring anything, so no
    // prompt stands in front of it; a question asks for the key once.
    void homeDoesNotAskALockedKeyring_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("zh") << QStringLiteral("zh");
    }

    void homeDoesNotAskALockedKeyring()
    {
        QFETCH(QString, language);
        ScriptedChatServer model;
        KeyringDaemon daemon;
        QVERIFY2(daemon.isRunning(), qPrintable(daemon.error()));
        KeyringPrompter prompter;
        QVERIFY(prompter.isRegistered());
        TestEnvironment env;
        std::unique_ptr<AppContainer> container = makeTestContainer(env, language);
        const QString service = QStringLiteral("brindova-test-home");
        container->setSecureKeyStore(std::make_unique<KeychainSecureKeyStore>(service));
        const PemmoModelProfile profile = PemmoModelProfile::create(
            QStringLiteral("p1"), QStringLiteral("Scripted"), model.baseUrl(),
            QStringLiteral("ref-home"), QStringLiteral("scripted-model"), true);
        awaitTask(container->pemmoModelStore().upsertProfile(profile, QStringLiteral("sk-home")));
        awaitTask(container->pemmoModelStore().setCustomModelEnabled(true));
        QVERIFY(daemon.lock());
        // Reading the locked key is one prompt, which the prompter sees.
        QVERIFY_THROWS_EXCEPTION(SecureKeyStoreError,
                                 awaitTask(container->pemmoModelStore().readApiKey(profile)));
        QCOMPARE(prompter.prompts(), 1);

        Navigator navigator;
        PemmoChatScreen *screen = showChat(navigator, *container);
        QTRY_COMPARE_WITH_TIMEOUT(screen->shownBody(), QStringLiteral("chat"), TestWait::kLimitMs);
        AssistantNotifier &assistant = container->assistantController();
        QTRY_VERIFY_WITH_TIMEOUT(assistant.hasData(), TestWait::kLimitMs);
        QCOMPARE(prompter.prompts(), 1);

        const QString question = QStringLiteral("这本书讲什么？");
        awaitTask(screen->sendPrompt(question), TestWait::kLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(!assistant.state().isSending, TestWait::kLimitMs);
        // The home refresh after the answer does not ask either.
        awaitTask(assistant.refreshHome());
        QCOMPARE(prompter.prompts(), 2);
        const QList<AssistantMessage> messages = assistant.state().messages;
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.at(2).messageType, QStringLiteral("model_failure"));
        QVERIFY(model.requests().isEmpty());
        QVERIFY(daemon.isLocked());
    }

    // Deleting a profile: its key leaves the keyring; where the keyring is
    // locked (and nobody unlocks it at its prompt) or not there at all, the
    // profile goes all the same and the page says, in words, that its key
    // stays or could not be reached.
    void deletingAProfileOverEachKeyring_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("told");
        QTest::newRow("unlocked") << QStringLiteral("unlocked") << QStringLiteral("en")
                                  << QStringLiteral("Model profile deleted");
        QTest::newRow("locked en")
            << QStringLiteral("locked") << QStringLiteral("en")
            << QStringLiteral("Model profile deleted, but its API key stays in the system "
                              "keyring: the system keyring is locked");
        QTest::newRow("locked zh")
            << QStringLiteral("locked") << QStringLiteral("zh")
            << QStringLiteral(
                   "模型档案已删除，但它的 API Key 仍留在系统密钥环中：系统密钥环已锁定");
        QTest::newRow("no secret service en")
            << QStringLiteral("none") << QStringLiteral("en")
            << QStringLiteral("Model profile deleted, but its API key could not be reached: no "
                              "system keyring is available");
        QTest::newRow("no secret service zh")
            << QStringLiteral("none") << QStringLiteral("zh")
            << QStringLiteral("模型档案已删除，但无法访问它的 API Key：没有可用的系统密钥环");
    }

    void deletingAProfileOverEachKeyring()
    {
        QFETCH(QString, keyring);
        QFETCH(QString, language);
        QFETCH(QString, told);
        const std::unique_ptr<KeyringDaemon> daemon = keyringFor(keyring);
        if (daemon)
            QVERIFY2(daemon->isRunning(), qPrintable(daemon->error()));
        TestEnvironment env;
        std::unique_ptr<AppContainer> container = makeTestContainer(env, language);
        const QString service = QStringLiteral("brindova-test-delete");
        container->setSecureKeyStore(std::make_unique<KeychainSecureKeyStore>(service));
        const PemmoModelProfile kept
            = storeProfile(*container, QStringLiteral("kept"), daemon.get());
        const PemmoModelProfile gone
            = storeProfile(*container, QStringLiteral("gone"), daemon.get());
        const QString keptEntry = ModelSecretStore::entryName(kept.apiKeyRef);
        const QString goneEntry = ModelSecretStore::entryName(gone.apiKeyRef);
        if (daemon) {
            QCOMPARE(daemon->countKeychainItems(service, goneEntry), 1);
            if (keyring == QLatin1String("locked"))
                QVERIFY(daemon->lock());
        }

        PemmoModelSettingsScreen screen(*container);
        screen.resize(720, 900);
        screen.show();
        QVERIFY(QTest::qWaitForWindowExposed(&screen));
        awaitTask(container->pemmoModel().build());
        QCOMPARE(screen.profileCards().size(), 2);
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);
        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { dialog->confirmButton()->click(); });
        QWidget *card = screen.profileCards().at(1);
        QCOMPARE(card->property("profileId").toString(), gone.id);
        QPushButton *remove = card->findChild<QPushButton *>(QStringLiteral("DeleteProfileButton"));
        QTest::mouseClick(remove, Qt::LeftButton, {}, remove->rect().center());
        QTRY_VERIFY_WITH_TIMEOUT(!done.isEmpty(), TestWait::kLimitMs);

        QCOMPARE(snackOn(&screen), told);
        // The profile is gone, on the page and in the stored settings.
        QCOMPARE(screen.profileCards().size(), 1);
        QCOMPARE(screen.profileCards().first()->property("profileId").toString(), kept.id);
        QCOMPARE(awaitTask(container->pemmoModelStore().load()).profiles.size(), 1);
        // What the keyring itself holds.
        if (keyring == QLatin1String("unlocked")) {
            QCOMPARE(daemon->countKeychainItems(service, goneEntry), 0);
            QCOMPARE(daemon->countKeychainItems(service, keptEntry), 1);
        } else if (keyring == QLatin1String("locked")) {
            QVERIFY(daemon->isLocked());
            QCOMPARE(daemon->countKeychainItems(service, goneEntry), 1);
        }
        if (keyring != QLatin1String("unlocked"))
            shotOf(&screen,
                   QStringLiteral("pemmo_model_delete_keyring_%1_%2.png").arg(keyring, language));
    }

    // Resetting unreadable settings that name two profiles: both keys leave
    // the keyring, or the page says how many stay; the settings are reset
    // either way, and the page works again.
    void resettingOverEachKeyring_data()
    {
        QTest::addColumn<QString>("keyring");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("told");
        QTest::newRow("unlocked") << QStringLiteral("unlocked") << QStringLiteral("en")
                                  << QStringLiteral("Model settings reset");
        QTest::newRow("locked en")
            << QStringLiteral("locked") << QStringLiteral("en")
            << QStringLiteral("Model settings reset, but 2 API keys stay in the system keyring: "
                              "the system keyring is locked");
        QTest::newRow("locked zh")
            << QStringLiteral("locked") << QStringLiteral("zh")
            << QStringLiteral(
                   "模型设置已重置，但有 2 个 API Key 仍留在系统密钥环中：系统密钥环已锁定");
        QTest::newRow("no secret service en")
            << QStringLiteral("none") << QStringLiteral("en")
            << QStringLiteral("Model settings reset, but 2 API keys could not be reached: no "
                              "system keyring is available");
        QTest::newRow("no secret service zh")
            << QStringLiteral("none") << QStringLiteral("zh")
            << QStringLiteral("模型设置已重置，但无法访问 2 个 API Key：没有可用的系统密钥环");
    }

    void resettingOverEachKeyring()
    {
        QFETCH(QString, keyring);
        QFETCH(QString, language);
        QFETCH(QString, told);
        const std::unique_ptr<KeyringDaemon> daemon = keyringFor(keyring);
        if (daemon)
            QVERIFY2(daemon->isRunning(), qPrintable(daemon->error()));
        TestEnvironment env;
        std::unique_ptr<AppContainer> container = makeTestContainer(env, language);
        const QString service = QStringLiteral("brindova-test-reset");
        container->setSecureKeyStore(std::make_unique<KeychainSecureKeyStore>(service));
        const PemmoModelProfile first
            = storeProfile(*container, QStringLiteral("one"), daemon.get());
        const PemmoModelProfile second
            = storeProfile(*container, QStringLiteral("two"), daemon.get());
        const QStringList entries {ModelSecretStore::entryName(first.apiKeyRef),
                                   ModelSecretStore::entryName(second.apiKeyRef)};
        // Another copy of the program left settings this one cannot read.
        container->preferences().setString(
            PemmoModelStore::kPreferenceKey,
            QStringLiteral(R"({"custom_model_enabled":true,"profiles":[)"
                           R"({"id":"one","api_key_ref":"ref-one","timeout_seconds":"soon"},)"
                           R"({"id":"two","api_key_ref":"ref-two"}]})"));
        if (daemon) {
            for (const QString &entry : entries)
                QCOMPARE(daemon->countKeychainItems(service, entry), 1);
            if (keyring == QLatin1String("locked"))
                QVERIFY(daemon->lock());
        }

        PemmoModelSettingsScreen screen(*container);
        QCOMPARE(resetOnThePage(screen, *container), told);
        QCOMPARE(container->pemmoModel().status(), PemmoModelNotifier::Status::Data);
        QVERIFY(!container->preferences().getString(PemmoModelStore::kPreferenceKey));
        QVERIFY(screen.addTile()->isVisible());
        for (const QString &entry : entries) {
            if (keyring == QLatin1String("unlocked"))
                QCOMPARE(daemon->countKeychainItems(service, entry), 0);
            else if (keyring == QLatin1String("locked"))
                QCOMPARE(daemon->countKeychainItems(service, entry), 1);
        }
        if (keyring != QLatin1String("unlocked"))
            shotOf(&screen,
                   QStringLiteral("pemmo_model_reset_keyring_%1_%2.png").arg(keyring, language));
    }

    // Settings damaged so that a profile's key reference is lost with them:
    // the reset removes the key it can still find and says, in words, that
    // the other could not be found, instead of a plain "reset".
    void resettingSettingsThatLostAKeyReference_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("told");
        const QString first = QStringLiteral(
            R"({"custom_model_enabled":true,"profiles":[)"
            R"({"id":"one","api_key_ref":"ref-one","timeout_seconds":"soon"},)");
        const QString en = QStringLiteral(
            "Model settings reset, but the API key of 1 profile could not be found (the damaged "
            "settings no longer name it) and may stay in the system keyring");
        const QString zh = QStringLiteral("模型设置已重置，但有 1 个模型档案的 API Key "
                                          "无法找到（损坏的设置里已没有它的记录），"
                                          "可能仍留在系统密钥环中");
        QTest::newRow("cut off en")
            << first + QStringLiteral("{\"id\":\"two\",\"api_key_r") << QStringLiteral("en") << en;
        QTest::newRow("cut off zh")
            << first + QStringLiteral("{\"id\":\"two\",\"api_key_r") << QStringLiteral("zh") << zh;
        QTest::newRow("not a text")
            << first + QStringLiteral(R"({"id":"two","api_key_ref":7}]})") << QStringLiteral("en")
            << en;
    }

    void resettingSettingsThatLostAKeyReference()
    {
        QFETCH(QString, text);
        QFETCH(QString, language);
        QFETCH(QString, told);
        KeyringDaemon daemon;
        QVERIFY2(daemon.isRunning(), qPrintable(daemon.error()));
        TestEnvironment env;
        std::unique_ptr<AppContainer> container = makeTestContainer(env, language);
        const QString service = QStringLiteral("brindova-test-lost");
        container->setSecureKeyStore(std::make_unique<KeychainSecureKeyStore>(service));
        const PemmoModelProfile first = storeProfile(*container, QStringLiteral("one"), &daemon);
        const PemmoModelProfile second = storeProfile(*container, QStringLiteral("two"), &daemon);
        const QString firstEntry = ModelSecretStore::entryName(first.apiKeyRef);
        const QString secondEntry = ModelSecretStore::entryName(second.apiKeyRef);
        container->preferences().setString(PemmoModelStore::kPreferenceKey, text);

        PemmoModelSettingsScreen screen(*container);
        QCOMPARE(resetOnThePage(screen, *container), told);
        QCOMPARE(container->pemmoModel().status(), PemmoModelNotifier::Status::Data);
        QVERIFY(!container->preferences().getString(PemmoModelStore::kPreferenceKey));
        QCOMPARE(daemon.countKeychainItems(service, firstEntry), 0);
        // The keyring still holds the key nothing names any more.
        QCOMPARE(daemon.countKeychainItems(service, secondEntry), 1);
        shotOf(&screen, QStringLiteral("pemmo_model_reset_lost_ref_%1.png")
                            .arg(QString::fromLatin1(QTest::currentDataTag()).replace(u' ', u'_')));
    }

private:
    const KeylessSessionBus &m_bus;
};

// The bus comes first: nothing in the process may have talked D-Bus before.
int main(int argc, char **argv)
{
    const KeylessSessionBus bus(KeylessSessionBus::Services::None);
    QApplication app(argc, argv);
    TestPemmoModelKeyringStates test(bus);
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "tst_pemmo_model_keyring_states.moc"
