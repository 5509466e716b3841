// The account client: its records, its store, its error texts, and a real
// round trip through the backend service.
#include "models/auth_models.h"
#include "providers/auth_provider.h"
#include "repositories/auth_repository.h"
#include "services/backend_auth_store.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/backend_process.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"

#include <QNetworkAccessManager>
#include <QSignalSpy>

#include <qcoro/qcorotimer.h>

// The first tests call static decoders and need no objects. The later ones build a chain: key
// store and preferences, the BackendAuthStore on both, the repository on that, and the
// AuthNotifier on repository and store. Each link refers to the ones before it, so the order of
// declaration also gives the right order of destruction.
class TestAuthRepository : public QObject
{
    Q_OBJECT
private slots:
    void errorText_data();
    void errorText();
    void successBodies();
    void userAndSessionJson();
    void draftModes_data();
    void draftModes();
    void unreadableEntriesAreRemoved();
    void keyStoreAnsweringAfterTheServicesAreGone_data();
    void keyStoreAnsweringAfterTheServicesAreGone();
    void verifyWithoutTokenSendsNothing();
    void roundTripThroughTheService();
};

void TestAuthRepository::errorText_data()
{
    // Only detail is looked at for a text. Where it is missing or null the status code is shown,
    // and a body that is not an object is shown as it came.
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("message");
    QTest::newRow("detail text") << 400 << QByteArray(R"({"detail":"验证码错误"})")
                                 << QStringLiteral("验证码错误");
    // An empty detail is passed on as an empty message; the status text does not step in.
    QTest::newRow("detail empty text") << 400 << QByteArray(R"({"detail":""})") << QString();
    // A detail that is not text gives the whole body, not the inner msg.
    QTest::newRow("detail list") << 422 << QByteArray(R"({"detail":[{"msg":"x"}]})")
                                 << QStringLiteral(R"({"detail":[{"msg":"x"}]})");
    QTest::newRow("detail null") << 400 << QByteArray(R"({"detail":null})")
                                 << QStringLiteral("请求失败 (400)");
    // A "message" member is not used here, so the status text appears and not "no".
    QTest::newRow("no detail") << 401 << QByteArray(R"({"message":"no"})")
                               << QStringLiteral("请求失败 (401)");
    QTest::newRow("plain text") << 500 << QByteArray("Internal error")
                                << QStringLiteral("Internal error");
    QTest::newRow("JSON list") << 400 << QByteArray("[1,2]") << QStringLiteral("[1,2]");
    QTest::newRow("empty 502") << 502 << QByteArray() << QStringLiteral("请求失败 (502)");
    QTest::newRow("HTML page") << 502 << QByteArray("<html>Bad Gateway</html>")
                               << QStringLiteral("<html>Bad Gateway</html>");
}

void TestAuthRepository::errorText()
{
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, message);
    QCOMPARE(BackendAuthRepository::errorMessage(status, body), message);
}

void TestAuthRepository::successBodies()
{
    // An empty body reads as an empty object, so endpoints that answer without content need no
    // special case.
    QVERIFY(BackendAuthRepository::decodeSuccess(QByteArray()).isEmpty());
    // A list is valid JSON but has no members to read, so it is refused just like text that does
    // not parse.
    QVERIFY_THROWS_EXCEPTION(BackendAuthException, BackendAuthRepository::decodeSuccess("[1]"));
    QVERIFY_THROWS_EXCEPTION(BackendAuthException,
                             BackendAuthRepository::decodeSuccess("not json"));
    // A 204 to a code request: no debug code.
    QVERIFY(
        !PhoneCodeResponse::fromJson(BackendAuthRepository::decodeSuccess(QByteArray())).debugCode);
    // Fractions are cut off, not rounded: 90.7 becomes 90, so the client does not count on more
    // time than it was given.
    QCOMPARE(
        VerificationChallenge::fromJson(JsonObject {{QStringLiteral("expires_in_seconds"), 90.7}})
            .expiresInSeconds,
        90);
}

void TestAuthRepository::userAndSessionJson()
{
    // Taken before parsing: the JSON has no created_at, and the time put in its place is the
    // current one, which cannot be earlier than this.
    const Timestamp before = Timestamp::now();
    // Odd but accepted input: the id 5.9 is cut to 5, a 0 or an empty text as a time means no
    // time, and the "Z" makes the last one UTC. The absent is_active reads as true.
    AuthUser user = AuthUser::fromJson(
        JsonObject {{QStringLiteral("id"), 5.9},
                    {QStringLiteral("phone_verified_at"), 0},
                    {QStringLiteral("email_verified_at"), QString()},
                    {QStringLiteral("last_login_at"), QStringLiteral("2024-05-01T08:30:00Z")}});
    QCOMPARE(user.id, 5);
    QVERIFY(!user.phoneVerifiedAt);
    QVERIFY(!user.emailVerifiedAt);
    QVERIFY(user.lastLoginAt && user.lastLoginAt->isUtc());
    QVERIFY(user.isActive);
    QVERIFY(user.createdAt >= before);
    // The id is the one member that must be there; the user above did without a phone.
    QVERIFY_THROWS_EXCEPTION(
        JsonFormatError,
        AuthUser::fromJson(JsonObject {{QStringLiteral("phone"), QStringLiteral("1")}}));
    // Wrong types are refused and not converted: neither the number 138 as a phone nor "yes" as a
    // flag gets through.
    QVERIFY_THROWS_EXCEPTION(
        JsonFormatError,
        AuthUser::fromJson(JsonObject {{QStringLiteral("id"), 1}, {QStringLiteral("phone"), 138}}));
    QVERIFY_THROWS_EXCEPTION(
        JsonFormatError,
        AuthUser::fromJson(JsonObject {{QStringLiteral("id"), 1},
                                       {QStringLiteral("has_password"), QStringLiteral("yes")}}));

    // With user alone given, the token type falls back to "bearer" and the token to an empty text.
    const AuthSession session
        = AuthSession::fromJson(JsonObject {{QStringLiteral("user"), user.toJson()}});
    QCOMPARE(session.tokenType, QStringLiteral("bearer"));
    QCOMPARE(session.accessToken, QString());
    // The user went through JSON once already, in the lines above, so this compares the result of
    // one reading with that of the next.
    QCOMPARE(AuthSession::fromJson(session.toJson()), session);
    QStringList keys;
    for (const auto &member : session.user.toJson())
        keys << member.first;
    // Fixes names and order. Members without a value are written as well: this user has no phone
    // or verification times, yet their keys are in the list.
    QCOMPARE(keys,
             (QStringList {"id", "phone", "email", "display_name", "has_password", "is_active",
                           "phone_verified_at", "email_verified_at", "password_updated_at",
                           "last_login_at", "created_at"}));
}

void TestAuthRepository::draftModes_data()
{
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("mode");
    // Drafts with the flag and no auth_mode must still open on the password form.
    QTest::newRow("older password flag")
        << QStringLiteral(R"({"password_login_mode":true})") << QStringLiteral("password");
    QTest::newRow("mode wins over the flag")
        << QStringLiteral(R"({"auth_mode":"emailCode","password_login_mode":true})")
        << QStringLiteral("emailCode");
    QTest::newRow("nothing") << QStringLiteral("{}") << QStringLiteral("phoneCode");
    // Broken text gives the default mode and no error, so a damaged draft cannot block the sign-in
    // form.
    QTest::newRow("unreadable") << QStringLiteral("{nope") << QStringLiteral("phoneCode");
}

void TestAuthRepository::draftModes()
{
    QFETCH(QString, stored);
    QFETCH(QString, mode);
    TestEnvironment env;
    PreferenceStore preferences(env.preferencesFile());
    InMemorySecureKeyStore keys;
    BackendAuthStore store(keys, preferences);
    // Written past the store, since saveFormDraft() would not produce the older or broken forms.
    preferences.setString(BackendAuthStore::kFormDraftKey, stored);
    QCOMPARE(awaitTask(store.loadFormDraft()).authMode, mode);
    AuthFormDraft draft {QStringLiteral("138"), QStringLiteral("a@b.cn"), QStringLiteral("Ann"),
                         QStringLiteral("emailCode")};
    awaitTask(store.saveFormDraft(draft));
    // The whole text is compared: the new draft replaces the old one, and password_login_mode is
    // not carried over.
    QCOMPARE(
        preferences.getString(BackendAuthStore::kFormDraftKey).value(),
        QStringLiteral(
            R"({"phone":"138","email":"a@b.cn","display_name":"Ann","auth_mode":"emailCode"})"));
    QCOMPARE(awaitTask(store.loadFormDraft()), draft);
}

void TestAuthRepository::unreadableEntriesAreRemoved()
{
    TestEnvironment env;
    PreferenceStore preferences(env.preferencesFile());
    InMemorySecureKeyStore keys;
    BackendAuthStore store(keys, preferences);
    // A good token next to a bad session: both entries have to go, or the client would hold a
    // token without knowing whose it is.
    awaitTask(keys.write(BackendAuthStore::kAccessTokenKey, QStringLiteral("t")));
    awaitTask(keys.write(BackendAuthStore::kSessionKey, QStringLiteral("not json")));
    QVERIFY(!awaitTask(store.loadSession()));
    QVERIFY(keys.entries().isEmpty());

    // This parses as JSON but is a list, so it is dropped in the same way as broken text.
    preferences.setString(BackendAuthStore::kFormDraftKey, QStringLiteral("[]"));
    QCOMPARE(awaitTask(store.loadFormDraft()), AuthFormDraft {});
    QVERIFY(!preferences.contains(BackendAuthStore::kFormDraftKey));

    // A key store that fails leaves the account state in error: signed out.
    BackendAuthRepository repository(*new QNetworkAccessManager(this), store,
                                     QStringLiteral("http://127.0.0.1:9/x"));
    AuthNotifier notifier(repository, store);
    // Set right before build(), because the next key store call uses it up.
    keys.failNext(QStringLiteral("locked"));
    // build() itself ends normally; the failure is seen in status() and in the missing session.
    awaitTask(notifier.build());
    QCOMPARE(notifier.status(), AuthNotifier::Status::Error);
    QVERIFY(!notifier.session());
}

namespace {

// A keyring that answers a read only after a while, as a slow one does at
// shut-down. The answer is taken before the wait: nothing of the store is
// used after it.
class SlowKeyStore final : public SecureKeyStore
{
public:
    // Public, so the test can put an entry in without awaiting a write.
    QHash<QString, QString> entries;
    QCoro::Task<std::optional<QString>> read(const QString &key) override
    {
        const std::optional<QString> answer
            = entries.contains(key) ? std::optional<QString>(entries.value(key)) : std::nullopt;
        // The key is a reference too, and the caller's string may be gone when the coroutine
        // resumes, so it must not be read below this point.
        co_await QCoro::sleepFor(std::chrono::milliseconds(50));
        co_return answer;
    }
    // Runs to its end without suspending. QCoro tasks start at the call, so the entry is there
    // once write() returns.
    QCoro::Task<void> write(const QString &key, const QString &value) override
    {
        entries.insert(key, value);
        co_return;
    }
    QCoro::Task<void> remove(const QString &key) override
    {
        entries.remove(key);
        co_return;
    }
};

} // namespace

void TestAuthRepository::keyStoreAnsweringAfterTheServicesAreGone_data()
{
    QTest::addColumn<QString>("stored");
    QTest::newRow("a session") << QStringLiteral(R"({"accessToken":"t"})");
    // The row that asks most of the code after the read: with the services alive, a bad entry
    // leads to removals from the key store, as unreadableEntriesAreRemoved() shows.
    QTest::newRow("an unreadable entry") << QStringLiteral("not json");
    // A null string stands for no entry at all and is told apart with isNull().
    QTest::newRow("nothing") << QString();
}

// The account state starts reading the session at start-up; if the program
// ends first, the read's answer must reach nothing that is gone (the memory
// checks of the sanitizer run see it when it does).
void TestAuthRepository::keyStoreAnsweringAfterTheServicesAreGone()
{
    QFETCH(QString, stored);
    TestEnvironment env;
    PreferenceStore preferences(env.preferencesFile());
    // On the heap like the rest of the chain, so that the test can destroy each part while the
    // read is still waiting.
    auto keys = std::make_unique<SlowKeyStore>();
    if (!stored.isNull())
        keys->entries.insert(BackendAuthStore::kSessionKey, stored);
    auto store = std::make_unique<BackendAuthStore>(*keys, preferences);
    auto network = std::make_unique<QNetworkAccessManager>();
    auto repository = std::make_unique<BackendAuthRepository>(
        *network, *store, QStringLiteral("http://127.0.0.1:9/x"));
    auto notifier = std::make_unique<AuthNotifier>(*repository, *store);
    // The task starts at once, runs into the wait inside read() and comes back here unfinished. It
    // is kept in a variable so that its end can be checked.
    QCoro::Task<void> building = notifier->build();
    // Users go before what they use: notifier, repository, store, then key store.
    notifier.reset();
    repository.reset();
    store.reset();
    keys.reset();
    // Longer than the 50 ms of the read, and it runs the event loop, without which the timer could
    // not fire and the coroutine would not resume.
    QTest::qWait(150);
    // Besides touching nothing that is gone, the task has to come to an end and not stay
    // suspended.
    QVERIFY(building.isReady());
}

void TestAuthRepository::verifyWithoutTokenSendsNothing()
{
    TestEnvironment env;
    PreferenceStore preferences(env.preferencesFile());
    InMemorySecureKeyStore keys;
    BackendAuthStore store(keys, preferences);
    QNetworkAccessManager network;
    // Port 9 has no listener: a request would fail with a network error.
    BackendAuthRepository repository(network, store,
                                     QStringLiteral("http://127.0.0.1:9/brindova/api/v1"));
    // The sign-in text is the proof that nothing was sent, as a failed connection would give a
    // different one.
    QCOMPARE(awaitError(repository.verifyPassword(QStringLiteral("x"))),
             QStringLiteral("请先登录账号"));
    // An empty token that is present counts as no token, so no "Bearer" header without a value
    // goes out.
    awaitTask(keys.write(BackendAuthStore::kAccessTokenKey, QString()));
    QCOMPARE(awaitError(repository.verifyPassword(QStringLiteral("x"))),
             QStringLiteral("请先登录账号"));
}

void TestAuthRepository::roundTripThroughTheService()
{
    BackendProcess service(QStringLiteral("sqlite"));
    // Without a running service nothing below makes sense, so the test stops here and shows why
    // the start failed.
    QVERIFY2(service.start({}, {QStringLiteral("--dev")}), qPrintable(service.lastError()));
    TestEnvironment env;
    PreferenceStore preferences(env.preferencesFile());
    InMemorySecureKeyStore keys;
    BackendAuthStore store(keys, preferences);
    QNetworkAccessManager network;
    // A trailing "/" on the base is dropped before the endpoint path.
    BackendAuthRepository repository(network, store, service.baseUrl() + QLatin1Char('/'));
    AuthNotifier notifier(repository, store);
    awaitTask(notifier.build());
    // Being signed out is a normal result: status Data with no session, as opposed to Error when
    // the key store fails.
    QCOMPARE(notifier.status(), AuthNotifier::Status::Data);
    QVERIFY(!notifier.session());

    const QString phone = QStringLiteral("13600000001");
    const PhoneCodeResponse sent = awaitTask(notifier.sendCode(phone, QStringLiteral("auth")));
    // The sign-in steps below take the code from the reply, since the test has no phone to read it
    // from.
    QVERIFY(sent.debugCode);
    // A refused sign-in must not use up the code: the sign-up further down sends the same one and
    // succeeds.
    QCOMPARE(awaitError(notifier.loginWithPhone(phone, sent.debugCode.value())),
             QStringLiteral("该手机号尚未注册，请先注册"));
    QVERIFY(!notifier.session());
    // Created after the refused sign-in, so the count of 1 belongs to the sign-up alone.
    QSignalSpy changed(&notifier, &AuthNotifier::changed);
    const AuthSession session
        = awaitTask(notifier.signupWithPhone(phone, sent.debugCode.value(), QStringLiteral("Ann")));
    QCOMPARE(changed.count(), 1);
    QCOMPARE(notifier.session()->user.displayName, QStringLiteral("Ann"));
    // The token and the session are separate entries, and a sign-up has to write both.
    QCOMPARE(awaitTask(store.getAccessToken()).value(), session.accessToken);
    QCOMPARE(awaitTask(store.loadSession()).value(), session);

    // Setting the password refreshes the stored session's user.
    const PhoneCodeResponse setCode
        = awaitTask(notifier.sendCode(phone, QStringLiteral("set_password")));
    // Refused for its length, "abc" having 3 of 8 characters. The code stays valid, since the next
    // call uses it again with a longer password.
    QCOMPARE(
        awaitError(notifier.setPassword(phone, setCode.debugCode.value(), QStringLiteral("abc"))),
        QStringLiteral("密码至少需要 8 位"));
    const AuthUser user = awaitTask(
        notifier.setPassword(phone, setCode.debugCode.value(), QStringLiteral("a good password")));
    QVERIFY(user.hasPassword);
    // The user in memory and the one in the store are both renewed, or a restart would bring back
    // a session that says no password is set.
    QVERIFY(notifier.session()->user.hasPassword);
    QVERIFY(awaitTask(store.loadSession())->user.hasPassword);
    // Only the user part changes: setting a password keeps the token and so the sign-in.
    QCOMPARE(notifier.session()->accessToken, session.accessToken);
    QVERIFY(awaitTask(notifier.verifyPassword(QStringLiteral("a good password"))).expiresInSeconds
            > 0);
    QCOMPARE(awaitError(notifier.verifyPassword(QStringLiteral("wrong"))),
             QStringLiteral("当前密码错误"));

    // Sign-out sends nothing and forgets both entries; a password sign-in works.
    awaitTask(notifier.logout());
    QVERIFY(!notifier.session());
    QVERIFY(keys.entries().isEmpty());
    const AuthSession again
        = awaitTask(notifier.loginWithPassword(phone, QStringLiteral("a good password")));
    // A new sign-in gets its own token and does not bring the old one back.
    QVERIFY(again.accessToken != session.accessToken);
    QVERIFY(notifier.session());

    // A new process reads the session back: still signed in.
    BackendAuthRepository otherRepository(network, store, service.baseUrl());
    // Shares nothing with the first notifier but the store, so the session it finds must come from
    // there.
    AuthNotifier restarted(otherRepository, store);
    awaitTask(restarted.build());
    QCOMPARE(restarted.session().value(), again);
    // The token never reached the preferences.
    QFile ini(preferences.filePath());
    // The raw bytes are searched and not the known keys, so a copy under another name would be
    // found as well.
    if (ini.open(QIODevice::ReadOnly))
        QVERIFY(!ini.readAll().contains(again.accessToken.toUtf8()));
}

QTEST_GUILESS_MAIN(TestAuthRepository)
#include "tst_auth_repository.moc"
