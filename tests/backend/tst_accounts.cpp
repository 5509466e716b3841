// The account endpoints of the real service, on SQLite and PostgreSQL.
#include "backend_test_base.h"
#include "support/test_wait.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QRegularExpression>

// Drives a real service process over HTTP and checks its answers, its database rows and its log. A
// test starts its own service with START_SERVICE, with changed settings where it needs a small
// limit or a short lifetime, then asks for a code and spends it on a sign-up, a sign-in or a
// password change. The running service is held in m_service, which the tests share and cleanup()
// drops, so a test must start the service before it posts or queries. The database kind comes from
// global data rows, so the tests repeat for each backend unless they skip one.
class TestBackendAccounts : public BackendTestBase
{
    Q_OBJECT
private slots:
    // Qt Test treats rows added here as global data: each test runs once per row, multiplied by
    // its own rows. The four paths of tokensAreChecked therefore run four times for every backend
    // row.
    void initTestCase_data() { addBackendRows(); }
    // Runs after every data row, also when a failed check has returned early from the test.
    // Settings such as a one-second code lifetime would otherwise reach into the next row.
    void cleanup() { m_service.reset(); }

    void signUpAndSignInByPhoneCode();
    void signUpAndSignInByEmailCode();
    void codesAreSingleUseAndOnlyTheNewestCounts();
    void wrongCodesAreLimited();
    void codesExpire();
    // Qt Test pairs a slot with its table by the _data suffix, so the two names have to change
    // together.
    void codeRequestsAreRateLimited_data();
    void codeRequestsAreRateLimited();
    void passwordSetSignInAndVerify();
    void passwordFailuresAreLimited();
    void textLimitsCountCharacters_data();
    void textLimitsCountCharacters();
    void tokensAreChecked_data();
    void tokensAreChecked();
    void stateIsSharedBetweenProcesses();
    void codesWithoutDevModeStayInTheLog();
    void deliveryCommandGetsAddressAndCode();
};

// Follows one phone account from a refused sign-in through sign-up, a duplicate sign-up and a
// second sign-in. The codes are carried over from refused requests on purpose, which shows that a
// 404 or a 409 leaves a code usable.
void TestBackendAccounts::signUpAndSignInByPhoneCode()
{
    START_SERVICE();
    const QString phone = QStringLiteral("13800000001");

    // Signing in before signing up is refused, and the code stays good for the sign-up.
    const QString code = requestCode(QStringLiteral("phone"), phone);
    QCOMPARE(code.size(), 6);
    HttpResult login = post(QStringLiteral("/auth/login/phone"),
                            {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), code}});
    // 404 and not 400: the code was right, only the account is missing.
    QCOMPARE(login.status, 404);
    QVERIFY(!login.detail().isEmpty());

    // One second of slack, so that server times cut to whole seconds do not fall before this
    // moment.
    const qint64 before = QDateTime::currentMSecsSinceEpoch() - 1000;
    // The number is written with blanks and dashes although the code was requested for the plain
    // form. Sign-up works only if both are brought to the same form before the code is looked up.
    HttpResult signup = post(QStringLiteral("/auth/signup/phone"),
                             {{QStringLiteral("phone"), QStringLiteral(" 138-0000-0001 ")},
                              {QStringLiteral("code"), code},
                              {QStringLiteral("display_name"), QStringLiteral("  Ann  ")}});
    QCOMPARE(signup.status, 200);
    const QString token = signup.json.value(QStringLiteral("access_token")).toString();
    QCOMPARE(token.size(), 43); // 256 bits, base64url
    QCOMPARE(signup.json.value(QStringLiteral("token_type")).toString(), QStringLiteral("bearer"));
    const QJsonObject user = signup.json.value(QStringLiteral("user")).toObject();
    QCOMPARE(user.value(QStringLiteral("phone")).toString(), phone);
    QCOMPARE(user.value(QStringLiteral("display_name")).toString(), QStringLiteral("Ann"));
    // The default given to toBool() is the opposite of what is expected, here and in the next
    // check, so a missing or non-boolean field fails instead of passing by accident.
    QCOMPARE(user.value(QStringLiteral("has_password")).toBool(true), false);
    QCOMPARE(user.value(QStringLiteral("is_active")).toBool(false), true);
    // isNull() is false for a key that is absent (that value is undefined), so these three fields
    // must be present in the answer and hold null.
    QVERIFY(user.value(QStringLiteral("email")).isNull());
    QVERIFY(user.value(QStringLiteral("email_verified_at")).isNull());
    QVERIFY(user.value(QStringLiteral("password_updated_at")).isNull());
    for (const char *key : {"phone_verified_at", "last_login_at", "created_at"}) {
        const QString text = user.value(QLatin1String(key)).toString();
        // The Z marks UTC. Without it fromString() would read the text as local time and the
        // comparison below would be off by the zone's offset.
        QVERIFY2(text.endsWith(QLatin1Char('Z')), key);
        QVERIFY2(QDateTime::fromString(text, Qt::ISODateWithMs).toMSecsSinceEpoch() >= before, key);
    }

    // The token is stored only as a hash.
    QCOMPARE(
        m_service
            ->query(QStringLiteral("SELECT COUNT(*) FROM sessions WHERE token_hash = ?"), {token})
            .value(0)
            .toInt(),
        0);
    // One row proves two things: the zero above does not come from an empty table, and the refused
    // sign-in made no session.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).toInt(), 1);

    // A second sign-up with the same phone is refused.
    const QString again = requestCode(QStringLiteral("phone"), phone);
    HttpResult duplicate
        = post(QStringLiteral("/auth/signup/phone"),
               {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), again}});
    QCOMPARE(duplicate.status, 409);

    // The same code signs in (the failed sign-up did not use it up).
    login = post(QStringLiteral("/auth/login/phone"),
                 {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), again}});
    QCOMPARE(login.status, 200);
    const QString secondToken = login.json.value(QStringLiteral("access_token")).toString();
    // Signing in adds a session of its own; it does not hand out the first token again.
    QVERIFY(secondToken != token);
    QCOMPARE(login.json.value(QStringLiteral("user")).toObject().value(QStringLiteral("id")),
             user.value(QStringLiteral("id")));

    // Both tokens are valid sessions: the password check gets past the token.
    for (const QString &t : {token, secondToken}) {
        const HttpResult verify = post(QStringLiteral("/auth/password/verify"),
                                       {{QStringLiteral("password"), QStringLiteral("x")}}, t);
        // 400 rather than 401: the token was accepted and the request failed later, because this
        // account has no password yet.
        QCOMPARE(verify.status, 400);
        QVERIFY(!verify.detail().isEmpty());
    }
    // Secrets never reach the log.
    QVERIFY(!m_service->log().contains(token));
    QVERIFY(!m_service->log().contains(secondToken));
}

// The e-mail counterpart of the phone test. The address is also checked for letter case, and the
// code for being bound to its address.
void TestBackendAccounts::signUpAndSignInByEmailCode()
{
    START_SERVICE();
    // The code is requested in mixed case and used in lower case, so the service has to fold the
    // address before it stores the code and before it looks it up.
    const QString code = requestCode(QStringLiteral("email"), QStringLiteral("Reader@Example.COM"));
    QVERIFY(!code.isEmpty());
    HttpResult signup = post(QStringLiteral("/auth/signup/email"),
                             {{QStringLiteral("email"), QStringLiteral("reader@example.com")},
                              {QStringLiteral("code"), code},
                              {QStringLiteral("display_name"), QString()}});
    QCOMPARE(signup.status, 200);
    const QJsonObject user = signup.json.value(QStringLiteral("user")).toObject();
    QCOMPARE(user.value(QStringLiteral("email")).toString(), QStringLiteral("reader@example.com"));
    QVERIFY(user.value(QStringLiteral("phone")).isNull());
    QVERIFY(user.value(QStringLiteral("phone_verified_at")).isNull());
    // Only the address that was proved by a code gets a verification time; the phone fields above
    // stay null.
    QVERIFY(user.value(QStringLiteral("email_verified_at")).isString());
    QCOMPARE(user.value(QStringLiteral("display_name")).toString(), QString());

    // A phone code does not sign in an e-mail account, and an e-mail code is per address.
    const QString next = requestCode(QStringLiteral("email"), QStringLiteral("reader@example.com"));
    QCOMPARE(post(QStringLiteral("/auth/login/email"),
                  {{QStringLiteral("email"), QStringLiteral("other@example.com")},
                   {QStringLiteral("code"), next}})
                 .status,
             400);
    // The same code still works here, so the try with the other address did not use it up.
    const HttpResult login = post(QStringLiteral("/auth/login/email"),
                                  {{QStringLiteral("email"), QStringLiteral("reader@example.com")},
                                   {QStringLiteral("code"), next}});
    QCOMPARE(login.status, 200);
    QVERIFY(login.json.value(QStringLiteral("user"))
                .toObject()
                .value(QStringLiteral("last_login_at"))
                .isString());
    // The e-mail purpose is fixed.
    QCOMPARE(post(QStringLiteral("/auth/email/send-code"),
                  {{QStringLiteral("email"), QStringLiteral("reader@example.com")},
                   {QStringLiteral("purpose"), QStringLiteral("set_password")}})
                 .status,
             400);
}

// Requests codes back to back, which works only while no resend wait is in force;
// codeRequestsAreRateLimited covers the service with that wait turned on.
void TestBackendAccounts::codesAreSingleUseAndOnlyTheNewestCounts()
{
    START_SERVICE();
    const QString phone = QStringLiteral("13800000002");
    const QString first = requestCode(QStringLiteral("phone"), phone);
    // Two codes may come out equal by chance. The older text would then be the valid newer code
    // and the 400 below could not be expected, hence the comparison first.
    const QString second = requestCode(QStringLiteral("phone"), phone);
    // The older code stopped working when the newer was sent.
    if (first != second)
        QCOMPARE(post(QStringLiteral("/auth/signup/phone"),
                      {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), first}})
                     .status,
                 400);
    // The refused older code counts as a wrong try but does not spoil the newer one.
    QCOMPARE(post(QStringLiteral("/auth/signup/phone"),
                  {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), second}})
                 .status,
             200);
    // Used once, never again.
    const HttpResult reuse
        = post(QStringLiteral("/auth/login/phone"),
               {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), second}});
    // The account exists by now, so the refusal can only concern the code. A used code gets the
    // same text as an expired one in codesExpire.
    QCOMPARE(reuse.status, 400);
    QCOMPARE(reuse.detail(), QStringLiteral("验证码无效或已过期，请重新获取"));
    // A sign-in code does not set a password and the other way round.
    const QString auth = requestCode(QStringLiteral("phone"), phone);
    // The new password has eleven characters, above the minimum of eight, so the 400 is due to the
    // code's purpose and not to the password.
    QCOMPARE(post(QStringLiteral("/auth/password/set"),
                  {{QStringLiteral("phone"), phone},
                   {QStringLiteral("code"), auth},
                   {QStringLiteral("new_password"), QStringLiteral("long enough")}})
                 .status,
             400);
}

// Uses up the tries for one phone number and then shows that neither the right code nor a fresh
// one gets through.
void TestBackendAccounts::wrongCodesAreLimited()
{
    START_SERVICE();
    const QString phone = QStringLiteral("13800000003");
    const QString code = requestCode(QStringLiteral("phone"), phone);
    for (int i = 1; i <= 5; ++i) {
        const HttpResult wrong
            = post(QStringLiteral("/auth/signup/phone"),
                   {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), wrongCode(code)}});
        // Tries 1 to 4 answer 400. The fifth is already answered with 429 itself, not only the one
        // after it.
        QCOMPARE(wrong.status, i < 5 ? 400 : 429);
    }
    // After five wrong tries even the right code is refused.
    const HttpResult right
        = post(QStringLiteral("/auth/signup/phone"),
               {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), code}});
    QCOMPARE(right.status, 429);
    QCOMPARE(right.detail(), QStringLiteral("验证码错误次数过多，请重新获取"));
    // A new code does not lift the lock of this client, who might have asked
    // for it himself to guess again.
    const QString fresh = requestCode(QStringLiteral("phone"), phone);
    QCOMPARE(post(QStringLiteral("/auth/signup/phone"),
                  {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), fresh}})
                 .status,
             429);
}

// Shortens the lifetime to one second and uses the code after that.
void TestBackendAccounts::codesExpire()
{
    START_SERVICE({{QStringLiteral("code_ttl_seconds"), QStringLiteral("1")}});
    const QString phone = QStringLiteral("13800000004");
    // Posted directly instead of through requestCode(), because the lifetime in the answer is
    // checked as well as the code.
    const HttpResult sent = post(
        QStringLiteral("/auth/send-code"),
        {{QStringLiteral("phone"), phone}, {QStringLiteral("purpose"), QStringLiteral("auth")}});
    QCOMPARE(sent.json.value(QStringLiteral("expires_in_seconds")).toInt(), 1);
    // 1200 ms is the lifetime of 1000 ms plus a margin of 200 ms. Raising code_ttl_seconds above
    // means raising this wait too.
    QTest::qWait(1200);
    const HttpResult late = post(
        QStringLiteral("/auth/signup/phone"),
        {{QStringLiteral("phone"), phone},
         {QStringLiteral("code"), sent.json.value(QStringLiteral("debug_code")).toString()}});
    QCOMPARE(late.status, 400);
    QCOMPARE(late.detail(), QStringLiteral("验证码无效或已过期，请重新获取"));
}

// A row names the setting to change, how many requests must pass before one is refused, and
// whether they all go to the same number.
void TestBackendAccounts::codeRequestsAreRateLimited_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<int>("limit");
    QTest::addColumn<bool>("samePhone");
    // With a wait in force the first request passes and the second, sent at once, is refused,
    // hence a limit of 1.
    QTest::newRow("resend wait") << QStringLiteral("code_resend_seconds") << 1 << true;
    // Different numbers are used so that a limit per number cannot be the cause of the refusal;
    // the count has to follow the client.
    QTest::newRow("per client per hour")
        << QStringLiteral("codes_per_client_per_hour") << 3 << false;
}

void TestBackendAccounts::codeRequestsAreRateLimited()
{
    QFETCH(QString, key);
    QFETCH(int, limit);
    QFETCH(bool, samePhone);
    // The resend wait counts seconds; the others count codes.
    const QString value = key == QLatin1String("code_resend_seconds") ? QStringLiteral("60")
                                                                      : QString::number(limit);
    // The first row starts the service with code_resend_seconds = 60, the second with
    // codes_per_client_per_hour = 3.
    START_SERVICE({{key, value}});
    // In the second row this uses 13900000000, 13900000001 and 13900000002. All three must pass;
    // the request after the loop is the fourth.
    for (int i = 0; i < limit; ++i) {
        const QString phone
            = samePhone ? QStringLiteral("13900000000") : QStringLiteral("1390000000%1").arg(i);
        QCOMPARE(post(QStringLiteral("/auth/send-code"), {{QStringLiteral("phone"), phone}}).status,
                 200);
    }
    // For the per-client row the number ends in 99, which the loop has not used, so nothing but
    // the client's own count can refuse it.
    const HttpResult refused
        = post(QStringLiteral("/auth/send-code"),
               {{QStringLiteral("phone"),
                 samePhone ? QStringLiteral("13900000000") : QStringLiteral("13900000099")}});
    QCOMPARE(refused.status, 429);
    QVERIFY(!refused.detail().isEmpty());
    // This service returns codes in its answers, so a refusal has to be checked for not giving one
    // away.
    QVERIFY(!refused.json.contains(QStringLiteral("debug_code")));
    // Another address is not held up by one address's limit.
    if (samePhone)
        QCOMPARE(post(QStringLiteral("/auth/email/send-code"),
                      {{QStringLiteral("email"), QStringLiteral("a@b.cn")}})
                     .status,
                 200);
}

// Takes an account without a password through setting one, signing in with it and confirming it
// inside a session. The token from the sign-up is kept to the end, because the last steps depend
// on that session surviving the password change.
void TestBackendAccounts::passwordSetSignInAndVerify()
{
    START_SERVICE();
    const QString phone = QStringLiteral("13800000005");
    // A number without an account is answered as any other (the answer must
    // not tell which numbers are registered); no code goes out for it.
    QCOMPARE(post(QStringLiteral("/auth/send-code"),
                  {{QStringLiteral("phone"), QStringLiteral("13800000055")},
                   {QStringLiteral("purpose"), QStringLiteral("set_password")}})
                 .status,
             200);
    QVERIFY(!m_service->log().contains(QLatin1String("verification code for 13800000055")));
    const QString token = signUpPhone(phone).value(QStringLiteral("access_token")).toString();
    QVERIFY(!token.isEmpty());

    // Too short: refused here, and the code stays usable.
    const QString code
        = requestCode(QStringLiteral("phone"), phone, QStringLiteral("set_password"));
    HttpResult set = post(QStringLiteral("/auth/password/set"),
                          {{QStringLiteral("phone"), phone},
                           {QStringLiteral("code"), code},
                           {QStringLiteral("new_password"), QStringLiteral("abc")}});
    // Three characters against a minimum of eight. The code is sent again below with a longer
    // password and must still be accepted.
    QCOMPARE(set.status, 400);
    QCOMPARE(set.detail(), QStringLiteral("密码至少需要 8 位"));
    // The program sends its session along: that one outlives the change.
    set = post(QStringLiteral("/auth/password/set"),
               {{QStringLiteral("phone"), phone},
                {QStringLiteral("code"), code},
                {QStringLiteral("new_password"), QStringLiteral("密码是八个字符吗")}},
               token);
    // The password has exactly eight characters (24 bytes in UTF-8), so this is the shortest that
    // the rule lets through.
    QCOMPARE(set.status, 200);
    QCOMPARE(set.json.value(QStringLiteral("has_password")).toBool(), true);
    QVERIFY(set.json.value(QStringLiteral("password_updated_at")).isString());
    QVERIFY(!set.json.contains(QStringLiteral("password_hash")));
    // Read straight from the table, since the answer must not contain the hash.
    const QString stored
        = m_service
              ->query(QStringLiteral("SELECT password_hash FROM users WHERE phone = ?"), {phone})
              .value(0)
              .toString();
    // An Argon2 hash string names its variant first, so the prefix shows both that the text was
    // hashed and with which algorithm.
    QVERIFY2(stored.startsWith(QLatin1String("$argon2id$")), qPrintable(stored));

    HttpResult login = post(QStringLiteral("/auth/login/password"),
                            {{QStringLiteral("phone"), phone},
                             {QStringLiteral("password"), QStringLiteral("wrong password")}});
    QCOMPARE(login.status, 401);
    // An unregistered number has to get the same text as a wrong password; a different one would
    // tell which numbers have accounts.
    QCOMPARE(post(QStringLiteral("/auth/login/password"),
                  {{QStringLiteral("phone"), QStringLiteral("13800009999")},
                   {QStringLiteral("password"), QStringLiteral("whatever1")}})
                 .detail(),
             login.detail());
    login = post(QStringLiteral("/auth/login/password"),
                 {{QStringLiteral("phone"), phone},
                  {QStringLiteral("password"), QStringLiteral("密码是八个字符吗")}});
    QCOMPARE(login.status, 200);
    QCOMPARE(login.json.value(QStringLiteral("user"))
                 .toObject()
                 .value(QStringLiteral("has_password"))
                 .toBool(),
             true);

    HttpResult verify
        = post(QStringLiteral("/auth/password/verify"),
               {{QStringLiteral("password"), QStringLiteral("密码是八个字符吗")},
                {QStringLiteral("purpose"), QStringLiteral("settings_sensitive_action")}},
               token);
    // The token is older than the password, so this success also shows that the session sent along
    // with the change was kept.
    QCOMPARE(verify.status, 200);
    QCOMPARE(verify.json.value(QStringLiteral("purpose")).toString(),
             QStringLiteral("settings_sensitive_action"));
    QVERIFY(verify.json.value(QStringLiteral("expires_in_seconds")).toInt() > 0);
    // As long as a session token: 256 bits at 6 bits a character are 42.7, rounded up to 43
    // without padding.
    QCOMPARE(verify.json.value(QStringLiteral("verification_token")).toString().size(), 43);
    verify = post(QStringLiteral("/auth/password/verify"),
                  {{QStringLiteral("password"), QStringLiteral("nope nope")}}, token);
    // On this endpoint a refused token is answered with 401, so a wrong password inside a valid
    // session gets 400 and the two can be told apart.
    QCOMPARE(verify.status, 400);
    QCOMPARE(verify.detail(), QStringLiteral("当前密码错误"));
    // Checked last, after the password has passed through setting, sign-in and verification.
    QVERIFY(!m_service->log().contains(QStringLiteral("密码是八个字符吗")));
}

// Lowers the limit to three failures and then tries the right password.
void TestBackendAccounts::passwordFailuresAreLimited()
{
    START_SERVICE({{QStringLiteral("password_failures_per_15_minutes"), QStringLiteral("3")}});
    const QString phone = QStringLiteral("13800000006");
    // The account must exist before the next request, because no set_password code goes out for an
    // unknown number.
    signUpPhone(phone);
    const QString code
        = requestCode(QStringLiteral("phone"), phone, QStringLiteral("set_password"));
    QCOMPARE(post(QStringLiteral("/auth/password/set"),
                  {{QStringLiteral("phone"), phone},
                   {QStringLiteral("code"), code},
                   {QStringLiteral("new_password"), QStringLiteral("correct horse")}})
                 .status,
             200);
    // All three failures are still answered with 401. Unlike the code limit in
    // wrongCodesAreLimited, where the last counted try gets the 429, the lock shows only on the
    // next request.
    for (int i = 0; i < 3; ++i)
        QCOMPARE(post(QStringLiteral("/auth/login/password"),
                      {{QStringLiteral("phone"), phone},
                       {QStringLiteral("password"), QStringLiteral("guess %1").arg(i)}})
                     .status,
                 401);
    const HttpResult locked = post(QStringLiteral("/auth/login/password"),
                                   {{QStringLiteral("phone"), phone},
                                    {QStringLiteral("password"), QStringLiteral("correct horse")}});
    // The password was correct, so the 429 shows that the lock is checked ahead of a successful
    // sign-in.
    QCOMPARE(locked.status, 429);
}

// Rows on both sides of the limit of 64 characters, chosen so that counting UTF-16 units would
// give a different result.
void TestBackendAccounts::textLimitsCountCharacters_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("status");
    // Each emoji is one character and two UTF-16 units.
    const QString emoji = QString::fromUtf16(u"\U0001F4DA");
    // 80 UTF-16 units but 40 characters: a limit on units would refuse it.
    QTest::newRow("40 emoji") << emoji.repeated(40) << 200;
    QTest::newRow("64 emoji") << emoji.repeated(64) << 200;
    // 63 + 1 = 64 characters, exactly at the limit, but 65 units.
    QTest::newRow("63 letters and an emoji") << QString(63, QLatin1Char('a')) + emoji << 200;
    QTest::newRow("65 emoji") << emoji.repeated(65) << 400;
    // For plain letters units and characters are the same number, so this row fixes the limit
    // itself.
    QTest::newRow("65 letters") << QString(65, QLatin1Char('a')) << 400;
}

void TestBackendAccounts::textLimitsCountCharacters()
{
    QFETCH(QString, name);
    QFETCH(int, status);
    // The backend is a column of the global rows, which QFETCH alone does not read. The skip comes
    // before START_SERVICE, so no process is started for nothing.
    QFETCH_GLOBAL(QString, backend);
    if (backend != QLatin1String("sqlite"))
        QSKIP("Counting characters does not depend on the database");
    START_SERVICE();
    const QString phone = QStringLiteral("13800000010");
    const HttpResult signup
        = post(QStringLiteral("/auth/signup/phone"),
               {{QStringLiteral("phone"), phone},
                {QStringLiteral("code"), requestCode(QStringLiteral("phone"), phone)},
                {QStringLiteral("display_name"), name}});
    QCOMPARE(signup.status, status);
    // An accepted name must come back whole, neither cut to the limit nor split inside a surrogate
    // pair.
    if (status == 200)
        QCOMPARE(signup.json.value(QStringLiteral("user"))
                     .toObject()
                     .value(QStringLiteral("display_name"))
                     .toString(),
                 name);
    else
        QCOMPARE(signup.detail(), QStringLiteral("字段 display_name 过长（最多 64 个字符）"));
}

// Endpoints that need a session. A new one can be added as a row as long as the body in the test
// suits it or the answer to a valid token is not 401.
void TestBackendAccounts::tokensAreChecked_data()
{
    QTest::addColumn<QString>("path");
    QTest::newRow("password verify") << QStringLiteral("/auth/password/verify");
    QTest::newRow("events") << QStringLiteral("/assistant/events");
    QTest::newRow("home context") << QStringLiteral("/assistant/home-context");
    QTest::newRow("chat stream") << QStringLiteral("/assistant/chat/stream");
}

void TestBackendAccounts::tokensAreChecked()
{
    QFETCH(QString, path);
    START_SERVICE();
    // One body serves all paths and is the same for refused and accepted requests, so the header
    // is the only thing that differs.
    const QJsonObject body {{QStringLiteral("password"), QStringLiteral("whatever")},
                            {QStringLiteral("event_type"), QStringLiteral("book.opened")}};
    const QString token = signUpPhone(QStringLiteral("13800000007"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    // An empty value, the scheme without a token, an unknown token, the right token under the
    // wrong scheme, and the right token without its last character.
    const QList<QByteArray> refused
        = {QByteArray(), "Bearer ", "Bearer not-a-token", "Basic " + token.toUtf8(),
           "Bearer " + token.toUtf8().chopped(1)};
    for (const QByteArray &header : refused) {
        // post() takes a token, not a header; postRaw() is used so that malformed values can be
        // sent as they stand.
        const HttpResult reply = postRaw(m_network, url(path), QJsonDocument(body).toJson(),
                                         "application/json", "POST", header);
        QCOMPARE(reply.status, 401);
        QVERIFY2(!reply.detail().isEmpty(), header.constData());
    }
    const HttpResult accepted = post(path, body, token);
    // Only 401 is ruled out, because a valid token leads to different answers: password/verify,
    // for one, gives 400 for an account without a password.
    QVERIFY2(accepted.status != 401, accepted.body.constData());
}

// Sends a code through the first service, signs up with it through the second, and uses the
// resulting token on the first again.
void TestBackendAccounts::stateIsSharedBetweenProcesses()
{
    START_SERVICE();
    // A second process on the same database: a code sent through one is
    // used through the other, and a session made by one is known to the other.
    QFETCH_GLOBAL(QString, backend);
    BackendProcess second(backend);
    // The target is passed to the second process as its --database argument, so it must not be
    // empty.
    QVERIFY(m_service->databaseTarget().size() > 0);
    const QString phone = QStringLiteral("13800000008");
    const QString code = requestCode(QStringLiteral("phone"), phone);
    // Start the second service on the first one's database.
    QProcess process;
    // Port 0 lets the system choose a free port, so the two services cannot collide; the number is
    // then read from the output.
    process.start(BackendProcess::executable(),
                  {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--database"),
                   m_service->databaseTarget()});
    QString line;
    QElapsedTimer waited;
    waited.start();
    // Output can arrive in pieces, so it is collected until a line is complete. The short waits of
    // 200 ms let the loop notice the 20 second limit.
    while (!line.contains(QLatin1Char('\n')) && waited.elapsed() < 20000) {
        process.waitForReadyRead(200);
        line += QString::fromUtf8(process.readAllStandardOutput());
    }
    // Takes what follows the last colon: a line ending in ":54321" gives 54321. Text that is not a
    // number gives 0, which the next check reports together with the output.
    const quint16 port = quint16(line.section(QLatin1Char(':'), -1).trimmed().toUInt());
    QVERIFY2(port > 0, qPrintable(line));
    const QString otherBase = QStringLiteral("http://127.0.0.1:%1/brindova/api/v1").arg(port);
    const HttpResult signup
        = postJson(m_network, otherBase + QStringLiteral("/auth/signup/phone"),
                   {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), code}});
    QCOMPARE(signup.status, 200);
    const QString token = signup.json.value(QStringLiteral("access_token")).toString();
    // post() goes to the first service, while the token was made by the second.
    QCOMPARE(post(QStringLiteral("/assistant/events"),
                  {{QStringLiteral("event_type"), QStringLiteral("book.opened")}}, token)
                 .status,
             200);
    // Asks the process to end and requires that it does so in time. If a check above fails, the
    // QProcess destructor kills it instead.
    process.terminate();
    QVERIFY(process.waitForFinished(TestWait::kLimitMs));
}

// The empty second argument leaves out what makes the service return debug_code in the other
// tests. The code then has to be taken from the log.
void TestBackendAccounts::codesWithoutDevModeStayInTheLog()
{
    START_SERVICE({}, {});
    const HttpResult sent = post(QStringLiteral("/auth/send-code"),
                                 {{QStringLiteral("phone"), QStringLiteral("13800000009")}});
    QCOMPARE(sent.status, 200);
    QVERIFY(!sent.json.contains(QStringLiteral("debug_code")));
    // No lifetime is set here, so this is the default of 300 seconds.
    QCOMPARE(sent.json.value(QStringLiteral("expires_in_seconds")).toInt(), 300);
    // The request named no purpose, so the "auth" in the log line is also a check of the default.
    const QRegularExpression line(
        QStringLiteral("verification code for 13800000009 \\(auth\\): (\\d{6})"));
    // The log comes from another process and may lag behind the HTTP answer, so it is polled and
    // not read once.
    QTRY_VERIFY(line.match(m_service->log()).hasMatch());
    const QString code = line.match(m_service->log()).captured(1);
    // Shows that the six digits in the log are the real code and not a masked one.
    QCOMPARE(post(QStringLiteral("/auth/signup/phone"),
                  {{QStringLiteral("phone"), QStringLiteral("13800000009")},
                   {QStringLiteral("code"), code}})
                 .status,
             200);
}

// Sets a small shell script as code_command. It writes its two arguments to a file, and the test
// compares that file with the address and code that were sent.
void TestBackendAccounts::deliveryCommandGetsAddressAndCode()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend != QLatin1String("sqlite"))
        QSKIP("Delivery does not depend on the database");
    QTemporaryDir dir;
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    const QString out = dir.filePath(QStringLiteral("delivered.txt"));
    {
        // The inner scope closes the file before the service runs it; until then the text could
        // still sit in the buffer.
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // arg() replaces only %1, the output path; %s is left for printf and "$1" and "$2" for the
        // shell. The script appends, so a second delivery would add a line and fail the comparison
        // below.
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '%1'\n")
                       .arg(out)
                       .toUtf8());
    }
    // A newly written file is not executable, and the service could not start it.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    START_SERVICE({{QStringLiteral("code_command"), script}});
    // An address that would run a command in a shell is only ever an argument.
    const QString email = QStringLiteral("$(touch${IFS}pwned)@example.com");
    const HttpResult sent
        = post(QStringLiteral("/auth/email/send-code"), {{QStringLiteral("email"), email}});
    QCOMPARE(sent.status, 200);
    const QString code = sent.json.value(QStringLiteral("debug_code")).toString();
    // Gives an empty string while the file does not exist yet, so polling can begin before the
    // script has run.
    const auto delivered = [&out] {
        QFile file(out);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed()
                                              : QString();
    };
    QTRY_VERIFY(delivered().contains(QLatin1Char('|')));
    // The address is stored in lower case, as in the e-mail sign-up. Had a shell expanded the
    // $(...) part, the text would no longer match.
    QCOMPARE(delivered(), email.toLower() + QLatin1Char('|') + code);
    QVERIFY(!QFile::exists(QStringLiteral("pwned")));
    // With a delivery command set, the code goes to the command and must not appear in the log as
    // well.
    QVERIFY(!m_service->log().contains(code));
}

// No GUI is needed: this main creates a QCoreApplication, which is enough for network requests and
// processes. The moc file is included below because the Q_OBJECT class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestBackendAccounts)
#include "tst_accounts.moc"
