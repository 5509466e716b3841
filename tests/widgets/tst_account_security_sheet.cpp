// The account sheet against the real backend service on loopback.
#include "app/app_container.h"
#include "platform/secure_key_store.h"
#include "providers/auth_provider.h"
#include "repositories/assistant_event_logger.h"
#include "repositories/auth_repository.h"
#include "services/backend_auth_store.h"
#include "services/backend_config.h"
#include "support/await_task.h"
#include "support/backend_process.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "widgets/account_security_sheet.h"
#include "widgets/bottom_sheet.h"
#include "widgets/snackbar.h"

#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QtTest/QtTest>

using Mode = AccountSecuritySheet::AuthMode;

// The tests share one backend with one database, so an account made by one test is still there for
// the next. Tests that send codes therefore use phone numbers of their own, while preferences,
// keys and session belong to each test's Fixture.
class TestAccountSecuritySheet : public QObject
{
    Q_OBJECT
private:
    // Members are destroyed from the last to the first: the window goes with any sheet still in
    // it, then the container the sheet was given, then the environment with the paths the
    // container works on. Keep this order when adding members.
    struct Fixture
    {
        TestEnvironment env;
        std::unique_ptr<AppContainer> container;
        // Not owned: the container takes the store over, and this pointer only lets a test look
        // inside while the container lives.
        InMemorySecureKeyStore *keys = nullptr;
        QWidget window;

        Fixture(const QString &baseUrl, bool devMode,
                const QString &language = QStringLiteral("en"))
        {
            container = std::make_unique<AppContainer>(
                AppContainer::Options {env.documentsDir(), env.preferencesFile()});
            auto store = std::make_unique<InMemorySecureKeyStore>();
            keys = store.get();
            // The key store and the preferences are set before a sheet can open, so the first load
            // of session and draft already uses them.
            container->setSecureKeyStore(std::move(store));
            container->preferences().setString(BackendConfig::kBaseUrlKey, baseUrl);
            container->preferences().setBool(QStringLiteral("is_dev_mode"), devMode);
            container->locale().setLocale(language);
            window.resize(440, 860);
            // Child widgets report isVisible() only under a shown window, and many checks below
            // rely on that.
            window.show();
        }

        // Opens the sheet as the settings entry does and waits for its draft.
        AccountSecuritySheet *open()
        {
            // A sheet that closed itself goes away on the next turns of the loop.
            QTest::qWaitFor(
                [this] { return window.findChild<AccountSecuritySheet *>() == nullptr; }, 5000);
            // show() returns nothing, so the new sheet is looked up among the window's children.
            // This is why the wait above matters: with an old sheet still there, findChild could
            // return that one. The result is null if no sheet appeared.
            AccountSecuritySheet::show(&window, *container);
            AccountSecuritySheet *sheet = window.findChild<AccountSecuritySheet *>();
            if (sheet)
                QTest::qWaitFor(
                    [&] {
                        // Both must be done: the restored draft fills the fields, and the
                        // controller decides between the signed-in and the signed-out view. Typing
                        // earlier could be overwritten by the draft. A wait that runs out is not
                        // reported here; the caller's checks have to notice it.
                        return sheet->isDraftRestored() && !container->authController().isLoading();
                    },
                    10000);
            QTest::qWait(350); // the slide-in
            return sheet;
        }

        void closeAndWait(AccountSecuritySheet *sheet)
        {
            // The QPointer turns null when the sheet is destroyed, so this waits for the deletion
            // itself and not just for the sheet to slide out of view. The caller's pointer is
            // dangling afterwards.
            QPointer<AccountSecuritySheet> guard(sheet);
            if (BottomSheet *bottom = BottomSheet::of(sheet))
                bottom->pop();
            QTRY_VERIFY_WITH_TIMEOUT(guard.isNull(), TestWait::kLimitMs);
        }
    };

    // Presses a button and waits for its action to end. That is either one actionFinished signal
    // or the end of the sheet, since a successful sign-in closes it. After such a click the caller
    // must not use its sheet pointer again. A failed check marks the test as failed but returns
    // only from this helper.
    static void click(QPushButton *button, AccountSecuritySheet *sheet)
    {
        // The spy is connected before the click, so a signal sent from within click() is counted
        // too.
        QSignalSpy finished(sheet, &AccountSecuritySheet::actionFinished);
        QPointer<AccountSecuritySheet> guard(sheet);
        QVERIFY(button->isVisible() && button->isEnabled());
        button->click();
        QTRY_VERIFY_WITH_TIMEOUT(guard.isNull() || finished.count() == 1, TestWait::kLimitMs);
    }

    // Started once in initTestCase and stopped with the test object; the busy-delivery test runs a
    // second backend with settings of its own.
    std::unique_ptr<BackendProcess> m_service;

private slots:
    void initTestCase()
    {
        ActiveTheme::apply(ActiveTheme::data()); // the application's style sheet, as at start
        m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
        // The grant of 90 seconds is what the later check for "1 minute(s)" rests on: 90 s holds
        // one whole minute.
        QVERIFY2(
            m_service->start({{QStringLiteral("verification_grant_seconds"), QStringLiteral("90")}},
                             {QStringLiteral("--dev")}),
            qPrintable(m_service->lastError()));
    }

    // Follows one account through its whole life: sign-up, setting a password, the second check of
    // that password, sign-out and sign-in with the password. Each step needs the state the one
    // before it left, so the order can't be changed.
    void signUpByPhoneSetPasswordAndSignOut()
    {
        Fixture f(m_service->baseUrl(), true);
        AccountSecuritySheet *sheet = f.open();
        QVERIFY(sheet);
        QVERIFY(sheet->signedOutView()->isVisible());
        QCOMPARE(sheet->mode(), Mode::PhoneCode);
        // The spaces are deliberate: the sign-up event further down must carry the number without
        // them.
        sheet->phoneField()->setText(QStringLiteral(" 13500000001 "));
        sheet->displayNameField()->setText(QStringLiteral("Ann"));

        click(sheet->sendCodeButton(), sheet);
        // The debug code is an optional that is dereferenced below, so its presence is checked
        // first.
        QVERIFY(sheet->signInDebugCode());
        QTRY_VERIFY(Snackbar::current(&f.window));
        QCOMPARE(Snackbar::current(&f.window)->text(), QStringLiteral("Verification code sent"));
        // The draft was saved before the request, without code or password.
        const QString draft = f.container->preferences()
                                  .getString(BackendAuthStore::kFormDraftKey)
                                  .value_or(QString());
        QVERIFY(draft.contains(QLatin1String("13500000001")));

        // A wrong code: exactly the backend's text, no "Exception: ".
        sheet->codeField()->setText(QStringLiteral("000000") == *sheet->signInDebugCode()
                                        ? QStringLiteral("111111")
                                        : QStringLiteral("000000"));
        // The code typed is 000000, or 111111 if 000000 happens to be the real one, so it is wrong
        // whatever the backend drew.
        click(sheet->signupButton(), sheet);
        // The interface is in English here, yet the message is Chinese: the backend's text is
        // shown as it came, not translated.
        QCOMPARE(sheet->errorText().value(), QStringLiteral("验证码无效或已过期，请重新获取"));
        QVERIFY(sheet->findChild<QLabel *>() != nullptr);

        // The failed attempt must not have used the code up: the same one is accepted now.
        sheet->codeField()->setText(*sheet->signInDebugCode());
        click(sheet->signupButton(), sheet); // closes the sheet
        // The notifier belongs to the container, so this reference stays valid when the sheet is
        // gone. The sheet pointer does not, until open() sets it again.
        AuthNotifier &auth = f.container->authController();
        QVERIFY(auth.session());
        QCOMPARE(auth.session()->user.displayName, QStringLiteral("Ann"));
        // The snackbar is found through the window and outlives the sheet. It may still show the
        // earlier message for a moment, hence the retry.
        QTRY_COMPARE(Snackbar::current(&f.window)->text(),
                     QStringLiteral("Signed up and signed in successfully"));
        const QList<AssistantEvent> events
            = f.container->assistantEventLogger().store().loadRecentEvents(10);
        // The newest event is the last in the list.
        QCOMPARE(events.last().eventType, QStringLiteral("auth.signup_phone_succeeded"));
        QCOMPARE(events.last().metadata.value(QStringLiteral("phone")).toString(),
                 QStringLiteral("13500000001"));
        // A sign-up by phone leaves the email key out altogether, unlike the sign-out event below,
        // which has it.
        QVERIFY(!events.last().metadata.contains(QStringLiteral("email")));
        // The token lives only in the secure store.
        QCOMPARE(f.keys->entries().value(BackendAuthStore::kAccessTokenKey),
                 auth.session()->accessToken);
        // The file is read as raw bytes, so the token would be found under whatever key it had
        // been written.
        QFile ini(f.container->preferences().filePath());
        QVERIFY(ini.open(QIODevice::ReadOnly));
        QVERIFY(!ini.readAll().contains(auth.session()->accessToken.toUtf8()));

        // A later opening: the signed-in view of a phone account.
        sheet = f.open();
        QVERIFY(sheet->signedInView()->isVisible());
        QCOMPARE(sheet->verificationStatusLabel()->text(), QStringLiteral("Phone Verified"));
        // The caption tells whether the account has a password: "Set Password" now, "Update
        // Password" once one is stored.
        QCOMPARE(sheet->setPasswordButton()->text(), QStringLiteral("Set Password"));
        // Setting a password needs a code of its own, kept apart from the sign-in code.
        click(sheet->sendSetPasswordCodeButton(), sheet);
        QVERIFY(sheet->setPasswordDebugCode());
        sheet->codeField()->setText(*sheet->setPasswordDebugCode());
        // Three characters go to the backend unchanged; it refuses them.
        sheet->newPasswordField()->setText(QStringLiteral("abc"));
        click(sheet->setPasswordButton(), sheet);
        QCOMPARE(sheet->errorText().value(), QStringLiteral("密码至少需要 8 位"));
        // Only the password is typed again. The refusal has to leave the code both in its field
        // and valid, or this second try would fail.
        sheet->newPasswordField()->setText(QStringLiteral(" spaced pass "));
        click(sheet->setPasswordButton(), sheet);
        QVERIFY(!sheet->errorText());
        // After success both secrets are cleared from the form.
        QVERIFY(sheet->codeField()->text().isEmpty());
        QVERIFY(sheet->newPasswordField()->text().isEmpty());
        QCOMPARE(sheet->setPasswordButton()->text(), QStringLiteral("Update Password"));
        QVERIFY(auth.session()->user.hasPassword);

        // The second check needs the spaces as well, since the password was stored with them.
        sheet->currentPasswordField()->setText(QStringLiteral(" spaced pass "));
        click(sheet->verifyPasswordButton(), sheet);
        QCOMPARE(sheet->verificationMessage().value(),
                 QStringLiteral("Secondary verification passed for 1 minute(s)"));
        grabTo(f.window, QStringLiteral("account_signed_in_phone_en.png"));

        // The sign-out event is expected with an empty phone although the account has one, so its
        // value has to follow this field and not the session.
        sheet->phoneField()->setText(QString());
        // Signing out keeps the sheet open and changes its view, so the pointer stays usable.
        click(sheet->logoutButton(), sheet);
        QVERIFY(!auth.session());
        QVERIFY(sheet->signedOutView()->isVisible());
        // A passed second check belongs to the session and must not outlast it.
        QVERIFY(!sheet->verificationMessage());
        QVERIFY(f.keys->entries().isEmpty());
        const AssistantEvent logout
            = f.container->assistantEventLogger().store().loadRecentEvents(1).last();
        QCOMPARE(logout.eventType, QStringLiteral("auth.logout"));
        QCOMPARE(logout.metadata.value(QStringLiteral("phone")).toString(), QString());
        QVERIFY(logout.metadata.contains(QStringLiteral("email")));

        // Password sign-in with the password exactly as typed.
        sheet->switchMode(Mode::Password);
        sheet->phoneField()->setText(QStringLiteral("13500000001"));
        // Without its outer spaces the password still has 11 characters, enough for the length
        // rule. Only this refused sign-in shows that they were kept when it was set.
        sheet->passwordField()->setText(QStringLiteral("spaced pass"));
        click(sheet->passwordLoginButton(), sheet);
        QCOMPARE(sheet->errorText().value(), QStringLiteral("手机号或密码错误"));
        sheet->passwordField()->setText(QStringLiteral(" spaced pass "));
        click(sheet->passwordLoginButton(), sheet);
        QVERIFY(auth.session());
    }

    // Covers what the saved form keeps (mode and phone number), what it drops (the code), and what
    // happens with a stored mode the sheet doesn't know.
    void draftComesBackAndModesSwitch()
    {
        Fixture f(m_service->baseUrl(), true);
        AccountSecuritySheet *sheet = f.open();
        sheet->phoneField()->setText(QStringLiteral("13500000002"));
        click(sheet->sendCodeButton(), sheet);
        QVERIFY(sheet->signInDebugCode());
        // Typed only to be lost: after reopening, the code field has to be empty.
        sheet->codeField()->setText(QStringLiteral("123"));
        sheet->switchMode(Mode::EmailCode);
        // A code sent for one mode is of no use in another, so the switch forgets it along with
        // any error.
        QVERIFY(!sheet->signInDebugCode());
        QVERIFY(!sheet->errorText());
        // Saved at once on the switch.
        QVERIFY(f.container->preferences()
                    .getString(BackendAuthStore::kFormDraftKey)
                    ->contains(QLatin1String("\"emailCode\"")));
        QVERIFY(sheet->emailField()->isVisible());
        QVERIFY(!sheet->phoneField()->isVisible());
        f.closeAndWait(sheet);

        sheet = f.open();
        QCOMPARE(sheet->mode(), Mode::EmailCode);
        // The number comes back although the restored mode hides its field: the draft holds the
        // fields of the other modes too.
        QCOMPARE(sheet->phoneField()->text(), QStringLiteral("13500000002"));
        QVERIFY(sheet->codeField()->text().isEmpty());
        // The sheet has to be gone before the draft is replaced by hand, because closing saves the
        // form and could write over it.
        f.closeAndWait(sheet);

        f.container->preferences().setString(BackendAuthStore::kFormDraftKey,
                                             QStringLiteral(R"({"auth_mode":"magic"})"));
        sheet = f.open();
        // "magic" names no mode, so the sheet falls back to the phone code.
        QCOMPARE(sheet->mode(), Mode::PhoneCode);
    }

    // A sign-in or sign-up that completes after the sheet was closed still
    // saves the account's draft and records its event; only the sheet's own
    // snackbar and closing are left out.
    void signInEndingAfterTheSheetClosed_data()
    {
        QTest::addColumn<QString>("phone");
        QTest::addColumn<bool>("signUp");
        QTest::addColumn<QString>("event");
        QTest::newRow("code sign-in of an account with a name")
            << "13500000011" << false << "auth.login_phone_succeeded";
        QTest::newRow("sign-up") << "13500000012" << true << "auth.signup_phone_succeeded";
    }

    void signInEndingAfterTheSheetClosed()
    {
        QFETCH(QString, phone);
        QFETCH(bool, signUp);
        QFETCH(QString, event);
        Fixture f(m_service->baseUrl(), true);
        AuthNotifier &auth = f.container->authController();
        // The sign-in row needs an account that already exists. It is made through the controller,
        // without a sheet, and signed out so that the sheet opens in its signed-out view.
        if (!signUp) {
            // An account named "Ann", signed out again.
            const PhoneCodeResponse code = awaitTask(auth.sendCode(phone, QStringLiteral("auth")));
            QVERIFY(code.debugCode);
            awaitTask(auth.signupWithPhone(phone, *code.debugCode, QStringLiteral("Ann")));
            awaitTask(auth.logout());
        }
        AccountSecuritySheet *sheet = f.open();
        QVERIFY(sheet);
        sheet->phoneField()->setText(phone);
        // Signing in, the name field stays empty: the account brings its own.
        sheet->displayNameField()->setText(signUp ? QStringLiteral("Ann") : QString());
        click(sheet->sendCodeButton(), sheet);
        QVERIFY(sheet->signInDebugCode());
        sheet->codeField()->setText(*sheet->signInDebugCode());

        QPushButton *button = signUp ? sheet->signupButton() : sheet->codeLoginButton();
        QVERIFY(button->isVisible() && button->isEnabled());
        // Not the click() helper, which would wait for the action to end. The request has to be
        // still open when the sheet goes.
        button->click();
        // The user closes the sheet while the request is under way.
        QPointer<AccountSecuritySheet> guard(sheet);
        // Deleted directly, not popped, so the sheet is gone at once. The test doesn't return to
        // the event loop between click and delete, so the backend's answer can't have been handled
        // yet.
        delete BottomSheet::of(sheet);
        QVERIFY(guard.isNull());

        // Session and event are awaited one after the other, as the event may follow the session.
        // The list is checked for being empty first, because last() must not be called on an empty
        // list.
        QTRY_VERIFY_WITH_TIMEOUT(auth.session(), TestWait::kLimitMs);
        QTRY_VERIFY_WITH_TIMEOUT(
            !f.container->assistantEventLogger().store().loadRecentEvents(1).isEmpty()
                && f.container->assistantEventLogger().store().loadRecentEvents(1).last().eventType
                    == event,
            TestWait::kLimitMs);
        const AssistantEvent logged
            = f.container->assistantEventLogger().store().loadRecentEvents(1).last();
        QCOMPARE(logged.metadata.value(QStringLiteral("phone")).toString(), phone);
        // The account's own draft, saved after the form's at closing.
        const AuthFormDraft draft = awaitTask(f.container->backendAuthStore().loadFormDraft());
        QCOMPARE(draft.phone, phone);
        // In the sign-in row the name field was left empty, so "Ann" can only have come from the
        // account. That tells the account's draft from the one the form saved at closing.
        QCOMPARE(draft.displayName, QStringLiteral("Ann"));
        QCOMPARE(draft.authMode, QStringLiteral("phoneCode"));
        // Nothing on screen came from the gone sheet.
        QVERIFY(!Snackbar::current(&f.window)
                || !Snackbar::current(&f.window)->text().startsWith(QStringLiteral("Sign")));
    }

    // An account service that takes the request and never answers: the
    // sheet says it did not answer in time, not "Operation canceled".
    void hungServiceSaysItTimedOut_data()
    {
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("expected");
        QTest::newRow("en") << QStringLiteral("en")
                            << QStringLiteral("No answer from the account service within 1 s. "
                                              "Please try again later.");
        QTest::newRow("zh") << QStringLiteral("zh")
                            << QStringLiteral("账号服务在 1 秒内没有响应，请稍后再试。");
    }

    void hungServiceSaysItTimedOut()
    {
        QFETCH(QString, language);
        QFETCH(QString, expected);
        // Declared before the fixture, so it outlives the client. Connections are accepted and
        // kept open but nothing is ever written to them, so the request can end only by the
        // client's own timeout.
        QTcpServer hung;
        QVERIFY(hung.listen(QHostAddress::LocalHost));
        int accepted = 0;
        connect(&hung, &QTcpServer::newConnection, &hung, [&] {
            while (QTcpSocket *socket = hung.nextPendingConnection()) {
                socket->setParent(&hung);
                ++accepted;
            }
        });
        Fixture f(QStringLiteral("http://127.0.0.1:%1/brindova/api/v1").arg(hung.serverPort()),
                  false, language);
        // Has to be set before the request starts. 600 ms appear as "1 s" in the expected texts:
        // the time is rounded up, as rounding down would say 0.
        f.container->authRepository().setTransferTimeoutMs(600);
        AccountSecuritySheet *sheet = f.open();
        QVERIFY(sheet);
        sheet->phoneField()->setText(QStringLiteral("13500000009"));
        click(sheet->sendCodeButton(), sheet);
        // One connection exactly: opening the sheet doesn't contact the service, and a timeout
        // isn't followed by a second try.
        QCOMPARE(accepted, 1);
        QCOMPARE(sheet->errorText().value(), expected);
        f.closeAndWait(sheet);
    }

    // A code the service cannot send in time is answered 503: the sheet
    // tells the reader so and to try again, instead of "code sent".
    void codeThatCannotBeSentSaysTryAgain()
    {
        QTemporaryDir dir;
        const QString release = dir.filePath(QStringLiteral("release"));
        const QString script = dir.filePath(QStringLiteral("deliver.sh"));
        {
            // A delivery that lasts until the test lets it end.
            QFile file(script);
            QVERIFY(file.open(QIODevice::WriteOnly));
            // %1 is the temporary directory and %2 the release file. The loop ends when the
            // release file appears or the directory goes, so the script can't run on after the
            // test.
            file.write(QStringLiteral("#!/bin/sh\nwhile [ -e '%1' ] && [ ! -e '%2' ]; do sleep "
                                      "0.05; done\n")
                           .arg(dir.path(), release)
                           .toUtf8());
        }
        // The block above has closed the file, so the script is complete on disk. It needs the
        // owner's execute right to be started as a command.
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Creates the release file on every way out, a failed check included. It runs after the
        // fixture and the busy backend are destroyed and before the directory is removed.
        const auto releaseDelivery
            = qScopeGuard([&release] { QFile(release).open(QIODevice::WriteOnly); });
        // One delivery at a time, and a code waits a second for its turn.
        BackendProcess busy(QStringLiteral("sqlite"));
        QVERIFY2(busy.start({{QStringLiteral("code_command"), script},
                             {QStringLiteral("max_code_commands"), QStringLiteral("1")},
                             {QStringLiteral("code_command_wait_seconds"), QStringLiteral("1")}}),
                 qPrintable(busy.lastError()));
        Fixture f(busy.baseUrl(), false);
        AccountSecuritySheet *sheet = f.open();
        QVERIFY(sheet);
        sheet->phoneField()->setText(QStringLiteral("13500000031"));
        click(sheet->sendCodeButton(), sheet);
        // The first request succeeds while its script is still looping, so the answer doesn't wait
        // for the delivery to end.
        QVERIFY(!sheet->errorText());
        // The first delivery still runs: the next code finds no turn.
        sheet->phoneField()->setText(QStringLiteral("13500000032"));
        // The only slot is taken: this request waits its 1 second, gets no turn and is refused.
        click(sheet->sendCodeButton(), sheet);
        QCOMPARE(sheet->errorText().value(), QStringLiteral("验证码发送失败，请稍后再试"));
        if (!qEnvironmentVariableIsEmpty("BRINDOVA_SCREENSHOT_DIR"))
            grabTo(f.window, QStringLiteral("account_code_not_sent_en.png"));
        f.closeAndWait(sheet);
    }

    void noDebugCodeOutsideDeveloperMode()
    {
        Fixture f(m_service->baseUrl(), false);
        AccountSecuritySheet *sheet = f.open();
        sheet->phoneField()->setText(QStringLiteral("13500000003"));
        click(sheet->sendCodeButton(), sheet);
        // Also keeps the loop below meaningful: without a code there would be nothing to look for.
        QVERIFY(sheet->signInDebugCode()); // the backend sent one...
        const QList<QLabel *> labels = sheet->findChildren<QLabel *>();
        // Hidden labels may hold the code; what counts is that no visible one does.
        for (QLabel *label : labels) // ...and it is not on screen
            QVERIFY2(!(label->isVisible() && label->text().contains(*sheet->signInDebugCode())),
                     qPrintable(label->text()));
    }

    void emailAccountShowsItsOwnState_data()
    {
        QTest::addColumn<bool>("emailVerified");
        QTest::addColumn<QString>("status");
        QTest::newRow("verified address") << true << QStringLiteral("Email Verified");
        QTest::newRow("unverified address") << false << QString();
    }

    // The session is built by hand and put into the store, so no email sign-up has to run on the
    // backend. The two rows differ only in whether a verification time is set.
    void emailAccountShowsItsOwnState()
    {
        QFETCH(bool, emailVerified);
        QFETCH(QString, status);
        Fixture f(m_service->baseUrl(), false);
        AuthSession session;
        session.accessToken = QStringLiteral("t");
        session.user.id = 9;
        session.user.email = QStringLiteral("reader@example.com");
        if (emailVerified)
            session.user.emailVerifiedAt = Timestamp::now();
        // Has to be stored before the sheet opens, since opening is what loads it.
        awaitTask(f.container->backendAuthStore().saveSession(session));
        AccountSecuritySheet *sheet = f.open();
        QVERIFY(sheet->signedInView()->isVisible());
        QCOMPARE(sheet->verificationStatusLabel()->text(), status);
        // Without a verified address the label is hidden, not just empty.
        QCOMPARE(sheet->verificationStatusLabel()->isVisible(), emailVerified);
        // An account with no phone gets a note in place of the password controls.
        QVERIFY(!sheet->setPasswordButton()->isVisible());
        QVERIFY(!sheet->sendSetPasswordCodeButton()->isVisible());
        // The note is looked for among all labels by how its text begins; one visible match is
        // enough.
        bool noteShown = false;
        for (QLabel *label : sheet->findChildren<QLabel *>())
            noteShown |= label->isVisible()
                && label->text().startsWith(QLatin1String("Email-only accounts"));
        QVERIFY(noteShown);
        bool emailShown = false;
        for (QLabel *label : sheet->findChildren<QLabel *>())
            emailShown
                |= label->isVisible() && label->text() == QLatin1String("reader@example.com");
        QVERIFY(emailShown);
    }

    // Every mode in both languages, for looking at by eye.
    void screenshots_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("zh") << QStringLiteral("zh");
    }

    void screenshots()
    {
        QFETCH(QString, language);
        // Skips each language row unless a target directory is given, so normal runs don't spend
        // time on pictures.
        if (qEnvironmentVariableIsEmpty("BRINDOVA_SCREENSHOT_DIR"))
            QSKIP("BRINDOVA_SCREENSHOT_DIR is not set");
        Fixture f(m_service->baseUrl(), true, language);
        AccountSecuritySheet *sheet = f.open();
        sheet->phoneField()->setText(
            QStringLiteral("13500000%1").arg(language == QLatin1String("en") ? 10 : 20));
        click(sheet->sendCodeButton(), sheet);
        grabTo(f.window, QStringLiteral("account_phone_code_%1.png").arg(language));
        sheet->switchMode(Mode::EmailCode);
        sheet->emailField()->setText(QStringLiteral("reader@example.com"));
        // No code was requested for this address, so signing in fails and the picture shows the
        // error state.
        sheet->codeField()->setText(QStringLiteral("000000"));
        click(sheet->codeLoginButton(), sheet);
        grabTo(f.window, QStringLiteral("account_email_code_error_%1.png").arg(language));
        sheet->switchMode(Mode::Password);
        grabTo(f.window, QStringLiteral("account_password_%1.png").arg(language));

        // The phone number typed earlier is still in its field, as switching modes keeps it.
        sheet->switchMode(Mode::PhoneCode);
        click(sheet->sendCodeButton(), sheet);
        sheet->codeField()->setText(*sheet->signInDebugCode());
        click(sheet->signupButton(), sheet);
        // Signing up closed the sheet, so a new one is needed for the signed-in view.
        sheet = f.open();
        click(sheet->sendSetPasswordCodeButton(), sheet);
        grabTo(f.window, QStringLiteral("account_signed_in_phone_%1.png").arg(language));
        f.closeAndWait(sheet);

        AuthSession email;
        email.accessToken = QStringLiteral("t");
        email.user.id = 99;
        email.user.email = QStringLiteral("reader@example.com");
        email.user.displayName = QString();
        email.user.emailVerifiedAt = Timestamp::now();
        awaitTask(f.container->authController().logout());
        awaitTask(f.container->backendAuthStore().saveSession(email));
        // A second fixture brings its own container and store. The email session is saved there
        // before the sheet opens, so this picture shows none of the phone account's state.
        Fixture g(m_service->baseUrl(), false, language);
        awaitTask(g.container->backendAuthStore().saveSession(email));
        sheet = g.open();
        grabTo(g.window, QStringLiteral("account_signed_in_email_%1.png").arg(language));
    }
};

// Widgets need a full QApplication, which this macro creates when the project is built with Qt
// Widgets.
QTEST_MAIN(TestAccountSecuritySheet)
#include "tst_account_security_sheet.moc"
