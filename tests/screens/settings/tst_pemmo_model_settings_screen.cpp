/*
 * Drives the model settings page through its own widgets and checks what reaches the user, the
 * notifier, the preferences and the key store. Before a test, a container on a temporary
 * environment is built; the test then opens the page, usually seeds profiles through the notifier,
 * clicks, waits for the started flow to end and compares the snackbar and the stored state.
 * Preferences and language that the page should start with are set before it is opened, because
 * opening it also loads the configuration. The page, the container and the environment are fixture
 * members and are torn down in that order.
 */
#include "app/app_container.h"
#include "platform/secure_key_store.h"
#include "providers/pemmo_model_notifier.h"
#include "screens/brindova_app.h"
#include "screens/settings/pemmo_model_profile_editor.h"
#include "screens/settings/pemmo_model_settings_screen.h"
#include "screens/settings/settings_widgets.h"
#include "services/pemmo_model_store.h"
#include "settings_test_helpers.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/scripted_chat_server.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "theme/ui/active_theme.h"
#include "widgets/app_bar.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"

#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUuid>
#include <QtTest/QtTest>

#include <memory>

namespace {

// Goes in front of a profile's `apiKeyRef` to give the name of its entry in the key store, so
// tests can look a key up without asking the page: the reference `ref-old` is stored under
// `pemmo_model_api_key_ref-old`.
const QString kKeyPrefix = QStringLiteral("pemmo_model_api_key_");
// What a refusing keyring says through D-Bus.
const QString kRefusal = QStringLiteral(
    "Secure store write failed: GDBus.Error:org.freedesktop.Secret.Error.IsLocked: Cannot "
    "create an item in a locked collection");

// Sends a press and a release to the middle of the widget instead of calling a slot, so Qt's own
// event rules apply: a disabled button ignores it, which `deleteLooksOffWhileTesting` depends on.
void click(QWidget *widget)
{
    QTest::mouseClick(widget, Qt::LeftButton, {}, widget->rect().center());
}

// The cards share the same object names for their buttons, so the search starts at one card and
// not at the screen. It gives null when the card has no such button, and the callers use the
// result without checking.
QPushButton *cardButton(QWidget *card, const char *name)
{
    return card->findChild<QPushButton *>(QString::fromLatin1(name));
}

// Expects a card that has its name label; the label is used without a null check.
QString cardName(QWidget *card)
{
    return card->findChild<QLabel *>(QStringLiteral("PemmoModelCardName"))->text();
}

} // namespace

// Qt Test runs the private slots one by one in a single process. A slot ending in `_data` supplies
// rows to the slot it is named after, and `init` and `cleanup` run around each row, so a row
// starts with a new container and no page. The helpers above the slots are not run as tests.
class TestPemmoModelSettingsScreen : public QObject
{
    Q_OBJECT

private:
    // Holds the documents directory and the preferences file the container works on, so it has to
    // outlive the container. Being declared first, it is also destroyed last.
    std::unique_ptr<TestEnvironment> m_env;
    std::unique_ptr<AppContainer> m_container;
    // Not owned here: `makeTestContainer` fills it in so that tests can inspect entries and arm
    // failures. It is only good for the container of that call, and is set to null when a test
    // swaps the container.
    InMemorySecureKeyStore *m_keys = nullptr;
    // Built from a reference to the container, so it must be gone before the container is reset.
    std::unique_ptr<PemmoModelSettingsScreen> m_screen;

    // Asks the container on each call instead of keeping a reference, so it stays right after
    // `deletingWithTheDesktopKeyring` replaces the container.
    PemmoModelNotifier &notifier() { return m_container->pemmoModel(); }

    // Has to run before `startEditor`, `snack` or `allCardButtons`, which all work on `m_screen`.
    // Awaiting `build()` means the configuration has been loaded, or has failed to load, when this
    // returns, so tests can compare at once. The reference is good until `cleanup` or the next
    // call.
    PemmoModelSettingsScreen &openScreen()
    {
        m_screen = std::make_unique<PemmoModelSettingsScreen>(*m_container);
        m_screen->resize(720, 900);
        m_screen->show();
        QTest::qWaitForWindowExposed(m_screen.get());
        awaitTask(notifier().build());
        return *m_screen;
    }

    // Seeds a profile through the notifier, past the editor and its validation. The result is the
    // copy found by id in the notifier's state after saving, so ids and key references are the
    // stored ones; the local profile is only returned when that search finds nothing. Without a
    // key the profile has none stored, which `testPromptsForAMissingKey` needs. The model follows
    // the name: `Main` gives `main-chat`.
    PemmoModelProfile storeProfile(const QString &name, const std::optional<QString> &key,
                                   const QString &baseUrl
                                   = QStringLiteral("https://api.example.org/v1"))
    {
        PemmoModelProfile profile
            = PemmoModelProfile::create(PemmoModelProfileEditor::newIdentifier(), name, baseUrl,
                                        PemmoModelProfileEditor::newIdentifier(),
                                        name.toLower() + QStringLiteral("-chat"), false);
        // Differs from the 45 a new profile gets in the editor, so `editorShowsTheStoredValues`
        // can tell a stored timeout from the default when it expects `5`.
        profile.timeoutSeconds = 5;
        awaitTask(notifier().saveProfile(profile, key));
        for (const PemmoModelProfile &stored : notifier().value()->profiles) {
            if (stored.id == profile.id)
                return stored;
        }
        return profile;
    }

    // No snackbar and an empty one both read as an empty string. That lets `QTRY_COMPARE` poll
    // this before a message has appeared, and lets `isEmpty()` stand for "nothing was said".
    QString snack()
    {
        Snackbar *bar = Snackbar::current(m_screen.get());
        return bar ? bar->text() : QString();
    }

    // Starts the editor's flow and waits for its sheet.
    PemmoModelProfileEditor *startEditor(std::optional<PemmoModelProfile> profile,
                                         QCoro::Task<void> &flow)
    {
        // The sheet of the last editor may still be sliding away.
        [&] {
            // `QTRY_VERIFY` contains a plain `return;`, which does not compile in a function that
            // returns a pointer, hence the lambda. A timeout marks the test as failed but leaves
            // only the lambda, so the lines after it still run.
            QTRY_VERIFY(!m_screen->findChild<PemmoModelProfileEditor *>());
        }();
        // The task ends when the editor is done, so awaiting it here would block before the test
        // could type anything. It goes to the caller's variable instead, and the caller finishes
        // it with `awaitTask` or `closeEditor`.
        flow = m_screen->openEditor(std::move(profile));
        PemmoModelProfileEditor *editor = nullptr;
        [&] {
            // The assignment inside the condition is intended: the search is repeated until it
            // finds an editor, and the last result stays in the variable. After a timeout that is
            // null, which `editorValidation` checks for.
            QTRY_VERIFY((editor = m_screen->findChild<PemmoModelProfileEditor *>()));
        }();
        return editor;
    }

    // Ends a flow whose editor may still be open. Cancel is clicked only while the editor still
    // sits in a sheet; the flow is awaited in either case, so none is left running when the test
    // returns. The task is moved from, so the caller must not await it again.
    void closeEditor(PemmoModelProfileEditor *editor, QCoro::Task<void> &flow)
    {
        if (editor && BottomSheet::of(editor))
            click(editor->cancelButton());
        awaitTask(std::move(flow), 10000);
    }

    // The flows may end before the spy is asked (the store answers at once).
    static void waitForFlow(QSignalSpy &spy)
    {
        // Looks at what the spy has recorded instead of using `QSignalSpy::wait()`, which counts
        // only signals that arrive after it is called. For the same reason the spy has to exist
        // before the click that starts the flow.
        QTRY_VERIFY_WITH_TIMEOUT(!spy.isEmpty(), TestWait::kLimitMs);
        // Makes the spy ready for the next flow. Without this, a second wait on the same spy would
        // succeed at once on the old signal and the checks after it would run too early.
        spy.clear();
    }

    // Collects from the cards that are on the page now, so a check before and one after a change
    // both look at current widgets. The pointers are meant for immediate use, not for keeping.
    QList<QPushButton *> allCardButtons()
    {
        QList<QPushButton *> buttons;
        for (QWidget *card : m_screen->profileCards())
            buttons << card->findChildren<QPushButton *>();
        return buttons;
    }

private slots:
    // Runs once, before the first `init`: application-wide setup and a fixed theme, so that
    // colours do not depend on which tests run.
    void initTestCase()
    {
        BrindovaApp::prepareApplication();
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // The language is fixed to English because most expected texts are in English. Tests in
    // Chinese change it on the container before they open the page.
    void init()
    {
        m_env = std::make_unique<TestEnvironment>();
        m_container = makeTestContainer(*m_env, QStringLiteral("en"), &m_keys);
    }

    // Runs after a failed test too, since a failing check just returns from the slot. The order
    // matters: the page refers to the container, and the container uses the files of the
    // environment.
    void cleanup()
    {
        m_screen.reset();
        m_container.reset();
        m_env.reset();
        // The theme is global and survives the container, so the last style tried by
        // `everyThemeStyle` would otherwise carry over into the tests that follow.
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::cleanMinimal));
    }

    // With nothing stored the page still loads normally: the switch is off, the default tile says
    // so in words, and a label takes the place of the cards.
    void emptyPage()
    {
        PemmoModelSettingsScreen &screen = openScreen();
        QCOMPARE(screen.appBar()->title(), QStringLiteral("Pemmo Models"));
        QCOMPARE(screen.switchTile()->title(), QStringLiteral("Use Custom Model"));
        QVERIFY(screen.switchTile()->subtitle().startsWith(QStringLiteral("On native platforms")));
        QVERIFY(!screen.customModelSwitch()->isChecked());
        QCOMPARE(screen.defaultTile()->title(), QStringLiteral("Current Default Model"));
        QCOMPARE(screen.defaultTile()->subtitle(), QStringLiteral("Not configured"));
        QCOMPARE(screen.addTile()->title(), QStringLiteral("Add Model Profile"));
        // `isVisible()` is true only when the ancestors are shown as well, which is one reason why
        // `openScreen` really shows the window.
        QVERIFY(screen.emptyLabel()->isVisible());
        QCOMPARE(
            screen.emptyLabel()->text(),
            QStringLiteral("No model profiles yet. Add one first to let Pemmo use your model."));
        QVERIFY(screen.profileCards().isEmpty());
    }

    void unreadableConfigurationShowsItsError()
    {
        // Cut-off JSON, written before the page is opened because the configuration is read while
        // `openScreen` waits for `build()`.
        m_container->preferences().setString(PemmoModelStore::kPreferenceKey,
                                             QStringLiteral("{broken"));
        PemmoModelSettingsScreen &screen = openScreen();
        QCOMPARE(notifier().status(), PemmoModelNotifier::Status::Error);
        QVERIFY(screen.errorLabel()->isVisible());
        QCOMPARE(screen.errorLabel()->text(), notifier().errorText());
        // With no readable configuration there is nothing a new profile could be added to, so the
        // page takes the add tile away instead of just disabling it.
        QVERIFY(!screen.addTile()->isVisible());
    }

    // The switch may only be on while a profile exists. The first half tries it without one and
    // expects a message and no change; the second half stores one and goes on and off again.
    void switchNeedsAProfile()
    {
        PemmoModelSettingsScreen &screen = openScreen();
        click(screen.customModelSwitch());
        QCOMPARE(snack(), QStringLiteral("Create and save a model profile first"));
        QVERIFY(!screen.customModelSwitch()->isChecked());
        // Reads the configuration back through the store, so a refused click that had been written
        // anyway would show even if the switch looked right.
        QVERIFY(!awaitTask(m_container->pemmoModelStore().load()).customModelEnabled);

        // With a profile it turns on, quietly, and off again.
        storeProfile(QStringLiteral("Main"), QStringLiteral("sk-main"));
        // The message of the refused click could still be on screen and would make the later check
        // for silence fail.
        Snackbar::hideCurrent(&screen);
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);
        // Turns it on through the whole tile, and further down off through the switch itself, so
        // both click targets are covered.
        click(screen.switchTile());
        waitForFlow(done);
        QVERIFY(screen.customModelSwitch()->isChecked());
        QVERIFY(notifier().value()->customModelEnabled);
        QVERIFY(snack().isEmpty());
        click(screen.customModelSwitch());
        waitForFlow(done);
        QVERIFY(!notifier().value()->customModelEnabled);
        QVERIFY(!screen.customModelSwitch()->isChecked());
    }

    // One row is one filling of the editor. `edit` decides whether a profile with the key `sk-old`
    // exists and is opened, or a new one is made. A row with a message expects a refusal with
    // exactly that text; the last three columns are read only for rows that save.
    void editorValidation_data()
    {
        QTest::addColumn<bool>("edit");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("model");
        QTest::addColumn<QString>("timeout");
        QTest::addColumn<QString>("temperature");
        QTest::addColumn<QString>("topP");
        QTest::addColumn<QString>("message"); // empty: saved
        QTest::addColumn<qint64>("savedTimeout");
        QTest::addColumn<double>("savedTemperature");
        QTest::addColumn<double>("savedTopP");

        const QString url = QStringLiteral("https://api.example.org/v1");
        const QString missing = QStringLiteral("Please fill in all required fields");
        const QString invalid
            = QStringLiteral("Enter finite numbers and a timeout of at least 1 second");
        // Keeps the rows short: the expected saved numbers default to 45, 0.7 and 1.0, so a row
        // names them only when it saves something else or wants to stress them. In rows that
        // expect a refusal they have no effect.
        auto row
            = [&](const char *title, bool edit, const QString &name, const QString &base,
                  const QString &key, const QString &model, const QString &timeout,
                  const QString &temperature, const QString &topP, const QString &message,
                  qint64 savedTimeout = 45, double savedTemperature = 0.7, double savedTopP = 1.0) {
                  QTest::newRow(title)
                      << edit << name << base << key << model << timeout << temperature << topP
                      << message << savedTimeout << savedTemperature << savedTopP;
              };
        const QString n = QStringLiteral("Mine"), k = QStringLiteral("sk-new"),
                      m = QStringLiteral("gpt-x");
        row("missing name", false, QString(), url, k, m, "45", "0.7", "1.0", missing);
        // Spaces alone count as missing, so the name is trimmed before it is tested for being
        // empty.
        row("name of spaces", false, QStringLiteral("   "), url, k, m, "45", "0.7", "1.0", missing);
        row("missing base url", false, n, QString(), k, m, "45", "0.7", "1.0", missing);
        // Uses an edit with no key on purpose: an edit may leave the key empty, so the missing
        // model is the only reason left for the refusal.
        row("missing model", true, n, url, QString(), QString(), "45", "0.7", "1.0", missing);
        // The same input is accepted further down when an existing profile is edited. Only a new
        // profile needs a key, because there is no stored one to fall back on.
        row("new without key", false, n, url, QString(), m, "45", "0.7", "1.0", missing);
        row("new with key of spaces", false, n, url, QStringLiteral("  "), m, "45", "0.7", "1.0",
            missing);
        row("new, all given", false, n, url, k, m, "30", "0.2", "0.9", QString(), 30, 0.2, 0.9);
        row("edit without key keeps key", true, n, url, QString(), m, "45", "0.7", "1.0",
            QString());
        row("edit with key replaces it", true, n, url, k, m, "45", "0.7", "1.0", QString());
        // A timeout that is not a whole number falls back to 45 instead of being refused: `abc` is
        // no number, and `2.5` is one but not whole. `0.5` below is different, since it is a
        // number under the minimum of 1 and is refused.
        row("timeout abc -> 45", false, n, url, k, m, "abc", "0.7", "1.0", QString(), 45);
        row("timeout 2.5 -> 45", false, n, url, k, m, "2.5", "0.7", "1.0", QString(), 45);
        // An empty number field means the default, not a missing required field.
        row("empty temperature -> 0.7", false, n, url, k, m, "45", QString(), "1.0", QString(), 45,
            0.7);
        row("top-p 1", false, n, url, k, m, "45", "0.7", "1", QString(), 45, 0.7, 1.0);
        // Only finiteness is demanded of these two numbers. -3 and 7 are saved as typed, with no
        // clamping to a range.
        row("temperature out of range kept", false, n, url, k, m, "45", "-3", "7", QString(), 45,
            -3.0, 7.0);
        // From here on the numbers are ones that cannot be used. The spellings vary in case and
        // sign, because NaN and infinity have to be caught however they are written.
        row("temperature NaN", false, n, url, k, m, "45", "NaN", "1.0", invalid);
        row("temperature nan", false, n, url, k, m, "45", "nan", "1.0", invalid);
        row("top-p inf", false, n, url, k, m, "45", "0.7", "inf", invalid);
        row("top-p -Infinity", false, n, url, k, m, "45", "0.7", "-Infinity", invalid);
        // 1e999 looks like an ordinary number but lies beyond the largest double, about 1.8e308,
        // so it has to be treated like infinity.
        row("temperature overflows", false, n, url, k, m, "45", "1e999", "1.0", invalid);
        row("timeout 0.5", false, n, url, k, m, "0.5", "0.7", "1.0", invalid);
        // Shows that an edit is held to the same minimum as a new profile.
        row("timeout 0", true, n, url, QString(), m, "0", "0.7", "1.0", invalid);
        row("timeout -5", false, n, url, k, m, "-5", "0.7", "1.0", invalid);
        row("timeout Infinity", false, n, url, k, m, "Infinity", "0.7", "1.0", invalid);
        const QString badUrl
            = QStringLiteral("Enter a base URL that starts with http:// or https://, such as "
                             "https://api.example.com/v1");
        // An address and port alone are not enough; the scheme has to be typed.
        row("base url without scheme", false, n, QStringLiteral("127.0.0.1:8799/v1"), k, m, "45",
            "0.7", "1.0", badUrl);
        row("base url of another scheme", false, n, QStringLiteral("ftp://models.example/v1"), k, m,
            "45", "0.7", "1.0", badUrl);
        // Here the scheme is right but nothing stands between the second and third slash, so the
        // host is empty and `/v1` is only a path.
        row("base url without host", true, n, QStringLiteral("http:///v1"), QString(), m, "45",
            "0.7", "1.0", badUrl);
        row("base url with spaces inside", false, n, QStringLiteral("https://api example.org/v1"),
            k, m, "45", "0.7", "1.0", badUrl);
        // Spaces around the URL are tolerated, unlike those inside it in the row above, and plain
        // http to the local machine is accepted.
        row("local http base url", false, n, QStringLiteral(" http://127.0.0.1:8799/v1 "), k, m,
            "45", "0.7", "1.0", QString());
    }

    // Fills in the editor from the row, clicks Save and then follows one of two ways. A refusal
    // must leave the sheet open and both the notifier and the store as they were; a success must
    // close the editor, leave exactly one profile and put the key in the key store only.
    void editorValidation()
    {
        QFETCH(bool, edit);
        QFETCH(QString, name);
        QFETCH(QString, baseUrl);
        QFETCH(QString, key);
        QFETCH(QString, model);
        QFETCH(QString, timeout);
        QFETCH(QString, temperature);
        QFETCH(QString, topP);
        QFETCH(QString, message);
        QFETCH(qint64, savedTimeout);
        QFETCH(double, savedTemperature);
        QFETCH(double, savedTopP);

        openScreen();
        std::optional<PemmoModelProfile> existing;
        if (edit)
            existing = storeProfile(QStringLiteral("Old"), QStringLiteral("sk-old"));
        // A copy, not a reference: it is compared after Save has had its chance to change the
        // notifier's state.
        const PemmoModelConfigState before = *notifier().value();

        QCoro::Task<void> flow;
        PemmoModelProfileEditor *editor = startEditor(existing, flow);
        QVERIFY(editor);
        // The stored key is never shown.
        QVERIFY(editor->apiKeyField()->text().isEmpty());
        QCOMPARE(editor->apiKeyField()->echoMode(), QLineEdit::Password);
        // The fields are overwritten in edits as well, so an empty cell in a row really empties a
        // field that showed a stored value.
        editor->nameField()->setText(name);
        editor->baseUrlField()->setText(baseUrl);
        editor->apiKeyField()->setText(key);
        editor->modelField()->setText(model);
        editor->timeoutField()->setText(timeout);
        editor->temperatureField()->setText(temperature);
        editor->topPField()->setText(topP);
        click(editor->saveButton());

        if (!message.isEmpty()) {
            QTRY_COMPARE(snack(), message);
            // The sheet stays open and nothing is stored.
            QVERIFY(BottomSheet::of(editor));
            // The notifier's state is checked while the sheet is open, the store's after it is
            // closed, so neither the refused Save nor the Cancel may have written anything.
            QCOMPARE(*notifier().value(), before);
            closeEditor(editor, flow);
            QCOMPARE(awaitTask(m_container->pemmoModelStore().load()), before);
            return;
        }
        // On success the flow ends by itself. If the profile were refused by mistake, the editor
        // would stay open and this wait would not be satisfied.
        awaitTask(std::move(flow), 10000);
        QCOMPARE(snack(), QStringLiteral("Model profile saved"));
        const QList<PemmoModelProfile> &profiles = notifier().value()->profiles;
        // Holds for both kinds of row: a new profile is added to an empty list, and an edit
        // replaces the one that was there.
        QCOMPARE(profiles.size(), 1);
        const PemmoModelProfile &saved = profiles.last();
        QCOMPARE(saved.name, name.trimmed());
        QCOMPARE(saved.timeoutSeconds, savedTimeout);
        QCOMPARE(saved.temperature, savedTemperature);
        QCOMPARE(saved.topP, savedTopP);
        // The only profile is the default one, though nothing in the editor was set to make it so.
        QVERIFY(saved.isDefault);
        if (existing)
            QCOMPARE(saved.id, existing->id);
        const QString storedKey = m_keys->entries().value(kKeyPrefix + saved.apiKeyRef);
        // An edit with a blank key must still have `sk-old` in the key store; any other saved row
        // must have the typed key without its outer spaces.
        QCOMPARE(storedKey, key.trimmed().isEmpty() ? QStringLiteral("sk-old") : key.trimmed());
        // No key ever goes into the preferences.
        QVERIFY(!m_container->preferences()
                     .getString(PemmoModelStore::kPreferenceKey)
                     .value_or(QString())
                     .contains(storedKey));
    }

    // Gives the profile values that differ from what a new one shows, so a field left at its
    // default would be noticed. The exception is top-p, where 1.0 is there to check the way it is
    // written.
    void editorShowsTheStoredValues()
    {
        PemmoModelSettingsScreen &screen = openScreen();
        PemmoModelProfile profile = storeProfile(QStringLiteral("Reasoner"), QStringLiteral("sk"));
        profile.topP = 1.0;
        profile.temperature = 0.25;
        profile.enableReasoning = true;
        profile.supportsStreaming = false;
        profile.reasoningEffort = QStringLiteral("high");
        profile.path = QStringLiteral("/v2/chat");
        // Saving under the same id without a key updates the profile in place; the list still has
        // one entry when it is opened and counted below.
        awaitTask(notifier().saveProfile(profile, std::nullopt));

        QCoro::Task<void> flow;
        PemmoModelProfileEditor *editor = startEditor(notifier().value()->profiles.first(), flow);
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("Edit Model Profile"));
        QCOMPARE(editor->nameField()->text(), QStringLiteral("Reasoner"));
        QCOMPARE(editor->pathField()->text(), QStringLiteral("/v2/chat"));
        QCOMPARE(editor->timeoutField()->text(), QStringLiteral("5"));
        QCOMPARE(editor->temperatureField()->text(), QStringLiteral("0.25"));
        // A whole number keeps its decimal, so the field says `1.0` and not `1`.
        QCOMPARE(editor->topPField()->text(), QStringLiteral("1.0"));
        QVERIFY(editor->reasoningSwitch()->isChecked());
        QVERIFY(!editor->streamingSwitch()->isChecked());
        // Compares the item's data and not its label, which changes with the language.
        QCOMPARE(editor->reasoningDepth()->currentData().toString(), QStringLiteral("high"));
        QVERIFY(editor->apiKeyField()->text().isEmpty());
        QCOMPARE(editor->apiKeyField()->placeholderText(),
                 QStringLiteral("Re-enter only when you want to update the API key"));
        shotOf(editor, QStringLiteral("pemmo_model_editor_edit_en.png"));
        closeEditor(editor, flow);
        QCOMPARE(screen.profileCards().size(), 1);
    }

    // Adds two profiles through the editor, checks the page they produce, then moves the default
    // from the first to the second. The first part also pins down what an untouched editor for a
    // new profile contains.
    void newProfilesAndTheirCards()
    {
        PemmoModelSettingsScreen &screen = openScreen();
        QCoro::Task<void> flow;
        PemmoModelProfileEditor *editor = startEditor(std::nullopt, flow);
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("Add Model Profile"));
        QCOMPARE(editor->pathField()->text(), QStringLiteral("/chat/completions"));
        QCOMPARE(editor->timeoutField()->text(), QStringLiteral("45"));
        QCOMPARE(editor->temperatureField()->text(), QStringLiteral("0.7"));
        QCOMPARE(editor->topPField()->text(), QStringLiteral("1.0"));
        QVERIFY(editor->streamingSwitch()->isChecked());
        QVERIFY(!editor->reasoningSwitch()->isChecked());
        QCOMPARE(editor->reasoningDepth()->currentData().toString(), QStringLiteral("medium"));
        QCOMPARE(editor->reasoningDepth()->count(), 4);
        QCOMPARE(editor->apiKeyField()->placeholderText(), QStringLiteral("Enter a valid API key"));
        // The spaces around the name are there to be trimmed: the card and the default tile are
        // expected to show `Study Model`.
        editor->nameField()->setText(QStringLiteral("  Study Model  "));
        editor->baseUrlField()->setText(QStringLiteral("https://api.models.example/v1"));
        editor->apiKeyField()->setText(QStringLiteral(" sk-first "));
        editor->modelField()->setText(QStringLiteral("reader-chat"));
        shotOf(editor, QStringLiteral("pemmo_model_editor_new_en.png"));
        click(editor->saveButton());
        awaitTask(std::move(flow), 10000);

        // The second new profile is not the default.
        editor = startEditor(std::nullopt, flow);
        editor->nameField()->setText(QStringLiteral("Local Qwen"));
        editor->baseUrlField()->setText(QStringLiteral("http://127.0.0.1:11434/v1"));
        editor->apiKeyField()->setText(QStringLiteral("sk-second"));
        editor->modelField()->setText(QStringLiteral("qwen2.5:7b"));
        click(editor->saveButton());
        awaitTask(std::move(flow), 10000);

        QCOMPARE(screen.defaultTile()->subtitle(), QStringLiteral("Study Model"));
        const QList<QWidget *> cards = screen.profileCards();
        QCOMPARE(cards.size(), 2);
        QCOMPARE(cardName(cards[0]), QStringLiteral("Study Model"));
        QCOMPARE(cardName(cards[1]), QStringLiteral("Local Qwen"));
        QVERIFY(cards[0]->findChild<QLabel *>(QStringLiteral("PemmoModelDefaultChip")));
        QVERIFY(!cards[1]->findChild<QLabel *>(QStringLiteral("PemmoModelDefaultChip")));
        QCOMPARE(cards[0]->findChild<QLabel *>(QStringLiteral("PemmoModelDefaultChip"))->text(),
                 QStringLiteral("Default"));
        QStringList details;
        for (QLabel *label :
             cards[1]->findChildren<QLabel *>(QStringLiteral("PemmoModelCardDetail")))
            details << label->text();
        // Order counts as well as content: the model comes first, the base URL second. The outer
        // parentheses keep the commas in the braces from being read as further macro arguments.
        QCOMPARE(details,
                 (QStringList {QStringLiteral("qwen2.5:7b"),
                               QStringLiteral("http://127.0.0.1:11434/v1")}));
        QCOMPARE(cardButton(cards[0], "SetDefaultButton")->text(), QStringLiteral("Set Default"));
        QCOMPARE(cardButton(cards[0], "TestConnectionButton")->text(),
                 QStringLiteral("Test Connection"));
        QCOMPARE(cardButton(cards[0], "EditProfileButton")->text(),
                 QStringLiteral("Edit Model Profile"));
        QCOMPARE(cardButton(cards[0], "DeleteProfileButton")->text(), QStringLiteral("Delete"));
        // Keys only in the key store, never on the page.
        QCOMPARE(m_keys->entries().size(), 2);
        for (QLabel *label : screen.findChildren<QLabel *>())
            QVERIFY(!label->text().contains(QLatin1String("sk-")));
        QTest::qWait(100);
        shotOf(&screen, QStringLiteral("pemmo_model_page_two_profiles_en.png"));

        // Set Default on the second; the page follows.
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);
        click(cardButton(cards[1], "SetDefaultButton"));
        waitForFlow(done);
        QCOMPARE(snack(), QStringLiteral("Model profile saved"));
        // Both places that show the default have to follow: the tile on top and the chip on the
        // card. The card is fetched from the screen again, because `cards` was taken before the
        // change.
        QCOMPARE(screen.defaultTile()->subtitle(), QStringLiteral("Local Qwen"));
        QVERIFY(
            screen.profileCards()[1]->findChild<QLabel *>(QStringLiteral("PemmoModelDefaultChip")));
    }

    // The store refuses (the keyring refuses the key or its removal, the
    // stored settings became unreadable behind the page's back): the page
    // says so, in the page's language, and shows what is stored. A key the
    // keyring does not delete does not keep its profile: the page says that
    // the key stays.
    void storeFailuresShowOnThePage_data()
    {
        // `flow` picks the branch of the test, and with it the kind of failure: `save` and
        // `delete` meet a refusing keyring, `default` and `switch` meet unreadable settings.
        QTest::addColumn<QString>("flow");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        // The keyring's own text is D-Bus talk: the page says it in words.
        QTest::newRow("save, keyring refuses")
            << QStringLiteral("save") << QStringLiteral("en")
            << QStringLiteral("Could not save the model profile: the system keyring refused "
                              "access (it may be locked)");
        QTest::newRow("save, keyring refuses, zh")
            << QStringLiteral("save") << QStringLiteral("zh")
            << QStringLiteral("模型档案保存失败：系统密钥环拒绝了访问（可能已锁定）");
        QTest::newRow("delete, keyring refuses")
            << QStringLiteral("delete") << QStringLiteral("en")
            << QStringLiteral("Model profile deleted, but its API key stays in the system "
                              "keyring: the system keyring refused access (it may be locked)");
        QTest::newRow("delete, keyring refuses, zh")
            << QStringLiteral("delete") << QStringLiteral("zh")
            << QStringLiteral("模型档案已删除，但它的 API Key "
                              "仍留在系统密钥环中：系统密钥环拒绝了访问（可能已锁定）");
        // For unreadable settings the expected text is only the beginning and ends at the colon.
        // The test then demands that some reason follows it.
        QTest::newRow("default, settings unreadable")
            << QStringLiteral("default") << QStringLiteral("en")
            << QStringLiteral("Could not set the default model: ");
        QTest::newRow("default, settings unreadable, zh")
            << QStringLiteral("default") << QStringLiteral("zh")
            << QStringLiteral("默认模型设置失败：");
        QTest::newRow("switch, settings unreadable")
            << QStringLiteral("switch") << QStringLiteral("en")
            << QStringLiteral("Could not change the custom model setting: ");
        QTest::newRow("switch, settings unreadable, zh")
            << QStringLiteral("switch") << QStringLiteral("zh")
            << QStringLiteral("自定义模型开关修改失败：");
    }

    // Starts with two good profiles and breaks one thing just before the click. Three of the flows
    // must leave the configuration as it was and meet the shared checks at the end; `delete`
    // really removes the profile and returns before them.
    void storeFailuresShowOnThePage()
    {
        QFETCH(QString, flow);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        m_container->locale().setLocale(language);
        PemmoModelSettingsScreen &screen = openScreen();
        const PemmoModelProfile first = storeProfile(QStringLiteral("First"), QStringLiteral("k1"));
        storeProfile(QStringLiteral("Second"), QStringLiteral("k2"));
        const PemmoModelConfigState before = *notifier().value();
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);

        if (flow == QLatin1String("save")) {
            QCoro::Task<void> editing;
            PemmoModelProfileEditor *editor = startEditor(std::nullopt, editing);
            editor->nameField()->setText(QStringLiteral("Third"));
            editor->baseUrlField()->setText(QStringLiteral("https://api.example.org/v1"));
            editor->apiKeyField()->setText(QStringLiteral("sk-third"));
            editor->modelField()->setText(QStringLiteral("third-chat"));
            // Armed only now, after the two profiles have been stored, so that the failure meets
            // the key write that Save starts and not one of the earlier ones.
            m_keys->failNext(kRefusal, SecureKeyStoreError::Reason::Refused);
            click(editor->saveButton());
            QTRY_COMPARE(snack(), expected);
            // The editor stays open with what was typed, ready to try again.
            QVERIFY(BottomSheet::of(editor));
            QCOMPARE(editor->nameField()->text(), QStringLiteral("Third"));
            QVERIFY(editor->saveButton()->isEnabled());
            shotOf(&screen, QStringLiteral("pemmo_model_save_refused_%1.png").arg(language));
            // The refused save leaves the flow waiting for the user, so it has to be cancelled
            // before the state is compared.
            closeEditor(editor, editing);
        } else if (flow == QLatin1String("delete")) {
            m_keys->failNext(kRefusal, SecureKeyStoreError::Reason::Refused);
            // Registered before the click, so that the answer is ready when the dialog appears.
            // The same order is kept wherever a dialog is expected.
            whenShown<ConfirmDialog>(
                [](ConfirmDialog *dialog) { dialog->confirmButton()->click(); });
            click(cardButton(screen.profileCards()[0], "DeleteProfileButton"));
            waitForFlow(done);
            QCOMPARE(snack(), expected);
            QCOMPARE(screen.profileCards().size(), 1);
            QCOMPARE(notifier().value()->profiles.size(), 1);
            // The entry left behind is the one the message speaks of: the profile is gone from the
            // list, its key is still stored.
            QVERIFY(m_keys->entries().contains(kKeyPrefix + first.apiKeyRef));
            return;
        } else {
            // Another copy of the program left settings this one cannot read.
            m_container->preferences().setString(PemmoModelStore::kPreferenceKey,
                                                 QStringLiteral("{broken"));
            // The cast gives both sides of the conditional a common type, as a push button and the
            // switch are different classes.
            click(flow == QLatin1String("default")
                      ? cardButton(screen.profileCards()[1], "SetDefaultButton")
                      : static_cast<QWidget *>(screen.customModelSwitch()));
            waitForFlow(done);
            QVERIFY2(snack().startsWith(expected), qPrintable(snack()));
            QVERIFY(snack().size() > expected.size());
            // The click may have moved the switch; after the failure it has to show the stored
            // value again, which is off.
            QVERIFY(!screen.customModelSwitch()->isChecked());
        }
        // What the page shows is what was there before.
        QCOMPARE(*notifier().value(), before);
        QCOMPARE(screen.profileCards().size(), 2);
        QCOMPARE(screen.defaultTile()->subtitle(), first.name);
    }

    // Settings that cannot be read: the error view offers to start again,
    // after asking; cancelling keeps everything.
    void unreadableSettingsCanBeReset_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("zh") << QStringLiteral("zh");
    }

    // Goes through the reset twice, first declining and then agreeing. Declining must leave the
    // error, the stored text and the key alone; agreeing must remove the text and the key and
    // bring back an empty page that can be used.
    void unreadableSettingsCanBeReset()
    {
        QFETCH(QString, language);
        const bool zh = language == QLatin1String("zh");
        m_container->locale().setLocale(language);
        // A key stored for a profile of the unreadable text goes with it.
        awaitTask(m_keys->write(kKeyPrefix + QStringLiteral("ref-old"), QStringLiteral("sk-old")));
        // Well-formed JSON, unlike `{broken` in other tests: it is unreadable because the timeout
        // is a word. The key reference can still be found in it, which is what lets the reset
        // remove `sk-old` too.
        const QString unreadable = QStringLiteral(
            R"({"custom_model_enabled":true,"profiles":[{"id":"p","api_key_ref":"ref-old",)"
            R"("timeout_seconds":"soon"}]})");
        m_container->preferences().setString(PemmoModelStore::kPreferenceKey, unreadable);
        PemmoModelSettingsScreen &screen = openScreen();
        QCOMPARE(notifier().status(), PemmoModelNotifier::Status::Error);
        QVERIFY(screen.resetButton()->isVisible());
        QCOMPARE(screen.resetButton()->text(),
                 zh ? QStringLiteral("重置模型设置") : QStringLiteral("Reset Model Settings"));
        shotOf(&screen, QStringLiteral("pemmo_model_unreadable_%1.png").arg(language));
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);

        QString title;
        // `title` is captured by reference and compared after the flow has ended, when the dialog
        // has already been answered.
        whenShown<ConfirmDialog>([&title](ConfirmDialog *dialog) {
            title = dialog->findChild<QLabel *>(QStringLiteral("DialogTitle"))->text();
            dialog->cancelButton()->click();
        });
        click(screen.resetButton());
        waitForFlow(done);
        QCOMPARE(title,
                 zh ? QStringLiteral("重置模型设置") : QStringLiteral("Reset Model Settings"));
        QCOMPARE(notifier().status(), PemmoModelNotifier::Status::Error);
        // Compared as a whole text, so even a rewrite with the same meaning would count as a
        // change.
        QCOMPARE(m_container->preferences().getString(PemmoModelStore::kPreferenceKey),
                 std::optional<QString>(unreadable));
        QVERIFY(m_keys->entries().contains(kKeyPrefix + QStringLiteral("ref-old")));

        whenShown<ConfirmDialog>([&](ConfirmDialog *dialog) {
            if (screenshotsWanted())
                shotOf(dialog, QStringLiteral("pemmo_model_reset_confirm_%1.png").arg(language));
            dialog->confirmButton()->click();
        });
        click(screen.resetButton());
        waitForFlow(done);
        QCOMPARE(snack(),
                 zh ? QStringLiteral("模型设置已重置") : QStringLiteral("Model settings reset"));
        QCOMPARE(notifier().status(), PemmoModelNotifier::Status::Data);
        QVERIFY(!screen.errorLabel()->isVisible());
        QVERIFY(screen.addTile()->isVisible());
        QVERIFY(screen.emptyLabel()->isVisible());
        QVERIFY(!m_keys->entries().contains(kKeyPrefix + QStringLiteral("ref-old")));
        // The entry itself is gone, not replaced by an empty configuration: `getString` has no
        // value to give.
        QVERIFY(!m_container->preferences().getString(PemmoModelStore::kPreferenceKey));

        // The page works again: a new profile can be saved.
        storeProfile(QStringLiteral("Fresh"), QStringLiteral("sk-fresh"));
        QCOMPARE(screen.profileCards().size(), 1);
    }

    // Deletes down from two profiles to none with the switch on, and watches three rules: nothing
    // goes without consent, the remaining profile becomes the default, and the switch cannot stay
    // on without a profile.
    void deletingAsksFirst()
    {
        PemmoModelSettingsScreen &screen = openScreen();
        const PemmoModelProfile first = storeProfile(QStringLiteral("First"), QStringLiteral("k1"));
        storeProfile(QStringLiteral("Second"), QStringLiteral("k2"));
        // Turned on here so that the last check means something; it would hold trivially if the
        // switch had been off from the start.
        awaitTask(notifier().setCustomModelEnabled(true));
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);

        // Cancel keeps it.
        QString asked;
        whenShown<ConfirmDialog>([&asked](ConfirmDialog *dialog) {
            asked = dialog->findChild<QLabel *>(QStringLiteral("DialogMessage"))->text();
            QCOMPARE(dialog->confirmButton()->text(), QStringLiteral("Delete"));
            QCOMPARE(dialog->cancelButton()->text(), QStringLiteral("Cancel"));
            dialog->cancelButton()->click();
        });
        // Card 0 is `First`, which was stored first and is the default. Once it is deleted, index
        // 0 stands for `Second`.
        click(cardButton(screen.profileCards()[0], "DeleteProfileButton"));
        waitForFlow(done);
        QCOMPARE(asked, QStringLiteral("Delete model profile \"First\"?"));
        QCOMPARE(notifier().value()->profiles.size(), 2);

        // Deleting the default of two marks the other.
        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { dialog->confirmButton()->click(); });
        click(cardButton(screen.profileCards()[0], "DeleteProfileButton"));
        waitForFlow(done);
        QCOMPARE(snack(), QStringLiteral("Model profile deleted"));
        QCOMPARE(screen.profileCards().size(), 1);
        QCOMPARE(screen.defaultTile()->subtitle(), QStringLiteral("Second"));
        QVERIFY(screen.customModelSwitch()->isChecked());
        // The key has to go with its profile, or it would stay in the store with nothing referring
        // to it.
        QVERIFY(!m_keys->entries().contains(kKeyPrefix + first.apiKeyRef));

        // Deleting the last turns the switch off.
        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { dialog->confirmButton()->click(); });
        click(cardButton(screen.profileCards()[0], "DeleteProfileButton"));
        waitForFlow(done);
        QVERIFY(screen.profileCards().isEmpty());
        QVERIFY(!screen.customModelSwitch()->isChecked());
        QVERIFY(screen.emptyLabel()->isVisible());
        QCOMPARE(screen.defaultTile()->subtitle(), QStringLiteral("Not configured"));
    }

    // As a reader deletes a profile: the real dialog, the desktop keyring.
    void deletingWithTheDesktopKeyring()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        const bool keyring = bus.isConnected()
            && bus.interface()->isServiceRegistered(QStringLiteral("org.freedesktop.secrets"));
        // Without a keyring the test is normally skipped. With the variable set to 1 it goes on to
        // the check below and fails, so a run that is meant to have a keyring cannot pass by
        // skipping.
        if (!keyring && qEnvironmentVariableIntValue("BRINDOVA_REQUIRE_KEYRING") != 1)
            QSKIP("No Secret Service on the session bus (run through scripts/test.sh)");
        QVERIFY2(keyring, "scripts/test.sh must provide an unlocked keyring");
        // A service of its own, so that nothing a reader keeps is touched.
        const QString service
            = QStringLiteral("brindova-test-") + QUuid::createUuid().toString(QUuid::Id128);
        // The old container is released before the new one opens the same documents directory and
        // preferences file, and the pointer into it is cleared with it.
        m_container.reset();
        m_keys = nullptr;
        m_container = std::make_unique<AppContainer>(
            AppContainer::Options {m_env->documentsDir(), m_env->preferencesFile()});
        m_container->locale().setLocale(QStringLiteral("en"));
        // Set before the page is opened, so the profiles stored below already send their keys to
        // the keyring.
        m_container->setSecureKeyStore(std::make_unique<KeychainSecureKeyStore>(service));
        awaitTask(m_container->repository().init());
        // A second store on the same service reads the keyring directly, independent of the one
        // the container owns.
        KeychainSecureKeyStore desktop(service);

        PemmoModelSettingsScreen &screen = openScreen();
        const PemmoModelProfile kept
            = storeProfile(QStringLiteral("Kept"), QStringLiteral("sk-kept"));
        const PemmoModelProfile gone
            = storeProfile(QStringLiteral("Gone"), QStringLiteral("sk-gone"));
        QCOMPARE(awaitTask(desktop.read(kKeyPrefix + gone.apiKeyRef)),
                 std::optional<QString>(QStringLiteral("sk-gone")));
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);
        whenShown<ConfirmDialog>([](ConfirmDialog *dialog) { dialog->confirmButton()->click(); });
        // Finds the card by its profile id and not by position, so the right profile is deleted
        // whatever the order of the cards.
        QWidget *card = nullptr;
        for (QWidget *candidate : screen.profileCards()) {
            if (candidate->property("profileId").toString() == gone.id)
                card = candidate;
        }
        QVERIFY(card);
        click(cardButton(card, "DeleteProfileButton"));
        waitForFlow(done);
        QCOMPARE(snack(), QStringLiteral("Model profile deleted"));
        QCOMPARE(notifier().value()->profiles.size(), 1);
        QCOMPARE(notifier().value()->profiles.first().id, kept.id);
        // An empty optional means that the keyring has no such entry, as opposed to one with an
        // empty text.
        QCOMPARE(awaitTask(desktop.read(kKeyPrefix + gone.apiKeyRef)), std::optional<QString>());
        QCOMPARE(awaitTask(desktop.read(kKeyPrefix + kept.apiKeyRef)),
                 std::optional<QString>(QStringLiteral("sk-kept")));
        // The keyring outlives the temporary environment, so the key that was kept is removed by
        // hand.
        awaitTask(desktop.remove(kKeyPrefix + kept.apiKeyRef));
    }

    // A stored key is used without asking. The server holds its answer back, which keeps the page
    // in the middle of the connection test for as long as the checks need; afterwards the answer
    // is released and the controls must come back.
    void testWithStoredKeyRunsAtOnce()
    {
        ScriptedChatServer server;
        PemmoModelSettingsScreen &screen = openScreen();
        storeProfile(QStringLiteral("Served"), QStringLiteral("sk-stored"), server.baseUrl());
        // Gives the page a second card, so it can be seen that the buttons of the other profiles
        // are blocked too, not just those of the one being tested.
        storeProfile(QStringLiteral("Other"), QStringLiteral("sk-other"));
        // The answer comes only once the screen has been looked at mid-test.
        server.holdReplies();
        server.enqueue(ScriptedChatServer::completion(QStringLiteral("OK")));
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);

        click(cardButton(screen.profileCards()[0], "TestConnectionButton"));
        QTRY_VERIFY(screen.isTesting());
        QVERIFY(!visibleTopLevel<PemmoKeyPromptDialog>());
        // Everything that changes the configuration waits for the test.
        QVERIFY(!screen.addTile()->isEnabled());
        QVERIFY(!screen.customModelSwitch()->isEnabled());
        for (QPushButton *button : allCardButtons())
            QVERIFY2(!button->isEnabled(), qPrintable(button->objectName()));
        // Makes sure the request has reached the server before the held answer is let go.
        QVERIFY(server.waitForRequests(1));
        server.releaseHeld();
        waitForFlow(done);
        QVERIFY(!screen.isTesting());
        // The measured time differs from run to run, so only the form of the message is fixed:
        // whole milliseconds and nothing after them.
        QVERIFY(QRegularExpression(QStringLiteral("^Connection successful in \\d+ ms$"))
                    .match(snack())
                    .hasMatch());
        QCOMPARE(server.requests().size(), 1);
        // Ties the request to the stored key of the first card; `sk-other` here would mean that
        // the wrong profile was used.
        QCOMPARE(server.requests().first().header("Authorization"), QByteArray("Bearer sk-stored"));
        QVERIFY(screen.addTile()->isEnabled());
        for (QPushButton *button : allCardButtons())
            QVERIFY(button->isEnabled());
    }

    // While a test runs the card's buttons are off, and they look it: Delete
    // is no longer drawn in its red, and a press on it asks nothing.
    void deleteLooksOffWhileTesting()
    {
        ScriptedChatServer server;
        PemmoModelSettingsScreen &screen = openScreen();
        storeProfile(QStringLiteral("Served"), QStringLiteral("sk-stored"), server.baseUrl());
        // This request gets no answer, so the page goes on testing until the server is closed
        // further down.
        server.enqueue(ScriptedChatServer::stall());
        const QColor red = ActiveTheme::scheme().error;
        // Pixels of the button drawn in (nearly) the red of its text.
        const auto redPixels = [&red](QPushButton *button) {
            const QImage image = button->grab().toImage();
            int count = 0;
            for (int y = 0; y < image.height(); ++y) {
                for (int x = 0; x < image.width(); ++x) {
                    const QColor pixel = image.pixelColor(x, y);
                    if (std::abs(pixel.red() - red.red()) + std::abs(pixel.green() - red.green())
                            + std::abs(pixel.blue() - red.blue())
                        < 40)
                        ++count;
                }
            }
            return count;
        };
        // Shows first that the enabled button does contain such pixels. Without this the zero
        // found later could simply mean that the measurement sees nothing.
        QVERIFY(redPixels(cardButton(screen.profileCards()[0], "DeleteProfileButton")) > 0);
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);

        click(cardButton(screen.profileCards()[0], "TestConnectionButton"));
        QTRY_VERIFY(screen.isTesting());
        QVERIFY(server.waitForRequests(1));
        QPushButton *remove = cardButton(screen.profileCards()[0], "DeleteProfileButton");
        QVERIFY(!remove->isEnabled());
        QCOMPARE(redPixels(remove), 0);
        click(remove);
        // Lets pending events run, so that a dialog opened by the press would have had its chance
        // to appear before the check for none.
        QTest::qWait(0);
        QVERIFY(!visibleTopLevel<ConfirmDialog>());

        // The server goes away: the test ends, and Delete is red and works.
        server.closeAll();
        waitForFlow(done);
        // The button is fetched anew after the flow, since the earlier pointer belongs to the card
        // as it was during the test.
        remove = cardButton(screen.profileCards()[0], "DeleteProfileButton");
        QVERIFY(remove->isEnabled());
        QVERIFY(redPixels(remove) > 0);
    }

    // A base URL that answers with a web page (a web site, a proxy's error
    // page): Test Connection says so in words, without the page's markup.
    void testConnectionToAWebPage_data()
    {
        // The status appears in the message, so it is a column. The 200 row shows that a
        // successful status is not enough: what counts is that the body is a web page.
        QTest::addColumn<int>("status");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("404") << 404 << QStringLiteral("en")
                             << QStringLiteral("Connection failed: the base URL answered with a "
                                               "web page (404), not as a model service; check "
                                               "the base URL");
        QTest::newRow("404 zh") << 404 << QStringLiteral("zh")
                                << QStringLiteral("连接失败：Base URL 返回的是网页（404），不是模型"
                                                  "服务的回答，请检查 Base URL");
        QTest::newRow("200") << 200 << QStringLiteral("en")
                             << QStringLiteral("Connection failed: the base URL answered with a "
                                               "web page (200), not as a model service; check "
                                               "the base URL");
    }

    void testConnectionToAWebPage()
    {
        QFETCH(int, status);
        QFETCH(QString, language);
        QFETCH(QString, expected);
        ScriptedChatServer server;
        ScriptedChatServer::Reply page = ScriptedChatServer::json(
            status,
            QByteArray("<!DOCTYPE html>\n<html lang=\"en\"><head><title>Not Found</title>"
                       "</head><body><h1>Not Found</h1><p>The requested URL was not "
                       "found on this server.</p></body></html>\n"));
        // The reply is built as JSON and then relabelled, so that both the header and the body are
        // those of a web page.
        page.contentType = "text/html; charset=utf-8";
        server.enqueue(page);
        m_container->locale().setLocale(language);
        PemmoModelSettingsScreen &screen = openScreen();
        storeProfile(QStringLiteral("Site"), QStringLiteral("sk-site"), server.baseUrl());
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);
        click(cardButton(screen.profileCards()[0], "TestConnectionButton"));
        waitForFlow(done);
        QCOMPARE(snack(), expected);
        // One request only: a web page as an answer is not tried again.
        QCOMPARE(server.requests().size(), 1);
        shotOf(&screen,
               QStringLiteral("pemmo_model_test_web_page_%1_%2.png").arg(status).arg(language));
    }

    void testPromptsForAMissingKey_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("typed");
        // A key is typed in this row too, to show that Cancel discards it and nothing is sent.
        QTest::newRow("cancel") << false << QStringLiteral("sk-ignored");
        QTest::newRow("confirm empty") << true << QStringLiteral("   ");
        QTest::newRow("confirm a key") << true << QStringLiteral(" sk-typed-123 ");
    }

    // Stores a profile without a key, so Test Connection has to ask for one. Cancelling and
    // confirming a blank key end the same way, with a message and no request; a real key is used
    // for a single request.
    void testPromptsForAMissingKey()
    {
        QFETCH(bool, confirm);
        QFETCH(QString, typed);
        ScriptedChatServer server;
        // The service quotes the key it refused.
        server.enqueue(ScriptedChatServer::json(
            401,
            QByteArray(R"({"error":{"message":"Incorrect API key provided: sk-typed-123"}})")));
        PemmoModelSettingsScreen &screen = openScreen();
        storeProfile(QStringLiteral("Keyless"), std::nullopt, server.baseUrl());
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);

        QString hint;
        bool masked = false;
        // The dialog is answered inside the callback, so what is to be checked is copied out
        // first; the locals captured by reference are compared after the flow has ended.
        whenShown<PemmoKeyPromptDialog>([&](PemmoKeyPromptDialog *dialog) {
            hint = dialog->field()->placeholderText();
            masked = dialog->field()->echoMode() == QLineEdit::Password;
            dialog->field()->setText(typed);
            (confirm ? dialog->confirmButton() : dialog->cancelButton())->click();
        });
        click(cardButton(screen.profileCards()[0], "TestConnectionButton"));
        waitForFlow(done);
        QCOMPARE(hint, QStringLiteral("Re-enter only when you want to update the API key"));
        QVERIFY(masked);
        if (!confirm || typed.trimmed().isEmpty()) {
            QCOMPARE(snack(), QStringLiteral("Please provide a valid API key"));
            QVERIFY(server.requests().isEmpty());
            return;
        }
        // The spaces typed around the key are gone, so the header holds exactly `sk-typed-123`.
        QCOMPARE(server.requests().first().header("Authorization"),
                 QByteArray("Bearer sk-typed-123"));
        // The service's own words are passed on, but the key in them is replaced by four dots.
        // Trimming matters here as well: the typed text with its spaces does not occur in the
        // reply.
        QCOMPARE(snack(), QStringLiteral("Connection failed: Incorrect API key provided: ••••"));
        // A typed key serves this one test and is kept nowhere.
        QVERIFY(m_keys->entries().isEmpty());
        QVERIFY(!screen.isTesting());
    }

    // Walks through the page, the editor, the messages and the delete question in Chinese, and
    // goes back to English at the end with the page still open.
    void chineseTexts()
    {
        m_container->locale().setLocale(QStringLiteral("zh"));
        PemmoModelSettingsScreen &screen = openScreen();
        QCOMPARE(screen.appBar()->title(), QStringLiteral("Pemmo模型"));
        QCOMPARE(screen.defaultTile()->subtitle(), QStringLiteral("未配置"));
        click(screen.customModelSwitch());
        QCOMPARE(snack(), QStringLiteral("请先创建并保存一个模型档案"));

        QCoro::Task<void> flow;
        PemmoModelProfileEditor *editor = startEditor(std::nullopt, flow);
        QCOMPARE(editor->titleLabel()->text(), QStringLiteral("新增模型档案"));
        QCOMPARE(editor->apiKeyField()->placeholderText(), QStringLiteral("请输入可用的 API Key"));
        QCOMPARE(editor->reasoningDepth()->itemText(0), QStringLiteral("极低"));
        // The same open editor is used for three attempts: first with its fields empty, then with
        // a temperature that is no number, then with good values. A refused Save must therefore
        // leave it usable.
        click(editor->saveButton());
        QTRY_COMPARE(snack(), QStringLiteral("请完整填写必填项"));
        editor->nameField()->setText(QStringLiteral("学习模型"));
        editor->baseUrlField()->setText(QStringLiteral("https://api.models.example/v1"));
        editor->apiKeyField()->setText(QStringLiteral("sk-secret"));
        editor->modelField()->setText(QStringLiteral("reader-chat"));
        editor->temperatureField()->setText(QStringLiteral("NaN"));
        click(editor->saveButton());
        QTRY_COMPARE(snack(), QStringLiteral("请填写有效数值，超时不少于 1 秒"));
        editor->temperatureField()->setText(QStringLiteral("0.7"));
        shotOf(editor, QStringLiteral("pemmo_model_editor_new_zh.png"));
        click(editor->saveButton());
        awaitTask(std::move(flow), 10000);
        QCOMPARE(snack(), QStringLiteral("模型档案已保存"));
        storeProfile(QStringLiteral("本地模型"), QStringLiteral("sk-local"));

        QWidget *card = screen.profileCards()[0];
        QCOMPARE(cardButton(card, "SetDefaultButton")->text(), QStringLiteral("设为默认"));
        QCOMPARE(cardButton(card, "TestConnectionButton")->text(), QStringLiteral("测试连接"));
        QCOMPARE(cardButton(card, "EditProfileButton")->text(), QStringLiteral("编辑模型档案"));
        QCOMPARE(cardButton(card, "DeleteProfileButton")->text(), QStringLiteral("删除"));
        QCOMPARE(card->findChild<QLabel *>(QStringLiteral("PemmoModelDefaultChip"))->text(),
                 QStringLiteral("默认"));
        QCOMPARE(screen.switchTile()->title(), QStringLiteral("启用自定义模型"));
        QCOMPARE(screen.defaultTile()->subtitle(), QStringLiteral("学习模型"));
        // Hides the message of the last save so that it does not cover part of the picture.
        Snackbar::hideCurrent(&screen);
        shotOf(&screen, QStringLiteral("pemmo_model_page_two_profiles_zh.png"));

        QString asked;
        QSignalSpy done(&screen, &PemmoModelSettingsScreen::flowFinished);
        whenShown<ConfirmDialog>([&asked](ConfirmDialog *dialog) {
            asked = dialog->findChild<QLabel *>(QStringLiteral("DialogMessage"))->text();
            dialog->cancelButton()->click();
        });
        click(cardButton(card, "DeleteProfileButton"));
        waitForFlow(done);
        QCOMPARE(asked, QStringLiteral("确定删除模型档案「学习模型」吗？"));

        // Switching the language relabels the open page.
        m_container->locale().setLocale(QStringLiteral("en"));
        QCOMPARE(screen.appBar()->title(), QStringLiteral("Pemmo Models"));
        QCOMPARE(cardButton(screen.profileCards()[0], "DeleteProfileButton")->text(),
                 QStringLiteral("Delete"));
    }

    void everyThemeStyle()
    {
        PemmoModelSettingsScreen &screen = openScreen();
        storeProfile(QStringLiteral("Study Model"), QStringLiteral("k1"));
        storeProfile(QStringLiteral("Local Qwen"), QStringLiteral("k2"));
        for (AppThemeStyle style : AppThemeStyles::all) {
            ActiveTheme::apply(AppTheme::lightThemeFor(style));
            // Lets the page deal with the events that the theme change has queued before its cards
            // are counted and the picture is taken.
            QCoreApplication::processEvents();
            QCOMPARE(screen.profileCards().size(), 2);
            shotOf(&screen,
                   QStringLiteral("pemmo_model_page_%1.png").arg(AppThemeStyles::name(style)));
        }
    }

    // Uses a navigator of its own in place of `openScreen`, to cover how the page is entered and
    // left inside the program.
    void pushedOnTheNavigatorAndPoppedByBack()
    {
        Navigator navigator;
        auto *root = new QWidget;
        navigator.replace(root);
        navigator.resize(720, 900);
        navigator.show();
        // The task lasts as long as the page is on the stack, so it is kept here and awaited only
        // after Back. The page is already there when `push` returns, as the depth of 2 shows.
        QCoro::Task<void> pushed = PemmoModelSettingsScreen::push(*m_container, root);
        QCOMPARE(navigator.depth(), 2);
        auto *page = qobject_cast<PemmoModelSettingsScreen *>(navigator.currentScreen());
        QVERIFY(page);
        // Emits the app bar's signal directly in place of a click. The task ending and the depth
        // falling back to 1 show that the page answers it by popping itself.
        emit page->appBar()->backRequested();
        awaitTask(std::move(pushed), 5000);
        QCOMPARE(navigator.depth(), 1);
    }
};

// Supplies `main` with a widget application and runs the class above. As that class is declared in
// a source file, its `moc` output has to be included after it.
QTEST_MAIN(TestPemmoModelSettingsScreen)
#include "tst_pemmo_model_settings_screen.moc"
