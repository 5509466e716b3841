// The service against a client that abuses it: floods of feedback, numbers
// probed for accounts, stolen sessions after a password change, hostile
// e-mail addresses, parallel password guesses (one process and two), and
// forwarded client addresses that only a trusted proxy may give.
#include "backend_test_base.h"
#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSettings>
#include <QScopeGuard>
#include <QTcpSocket>
#include <QElapsedTimer>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// Raw requests name the whole path, so they put this prefix in front; the fixture's post() takes
// paths without it.
const QString kApi = QStringLiteral("/brindova/api/v1");

// Runs every request on a connection of its own, all at once, against the
// ports in turn; the statuses once all are answered.
QList<int> inParallel(const QList<quint16> &ports, const QList<QByteArray> &requests)
{
    // All exchanges are created before the wait below starts, so their requests overlap. They live
    // in this vector until the statuses have been read.
    std::vector<std::unique_ptr<RawHttpExchange>> exchanges;
    // With two ports, requests 0, 2, 4 go to the first and 1, 3, 5 to the second, so 24 requests
    // split into 12 and 12. The list of ports must not be empty, since its size is the divisor.
    for (qsizetype i = 0; i < requests.size(); ++i)
        exchanges.push_back(
            std::make_unique<RawHttpExchange>(ports.at(i % ports.size()), requests.at(i)));
    // The limit of 300,000 ms, five minutes, is for the whole batch and not for one request.
    const bool finished = QTest::qWaitFor(
        [&exchanges] {
            return std::all_of(exchanges.cbegin(), exchanges.cend(),
                               [](const auto &exchange) { return exchange->done(); });
        },
        300000);
    // One late answer turns every status into -1, the finished ones too, so that a partial batch
    // cannot pass for a result. The statuses stand in the order of the requests, not in the order
    // the answers came.
    QList<int> statuses;
    for (const auto &exchange : exchanges)
        statuses << (finished ? exchange->status() : -1);
    return statuses;
}

int statusOf(quint16 port, const QByteArray &request)
{
    // A batch of one request on one port; the result is -1 when no answer came in time.
    return inParallel({port}, {request}).value(0);
}

} // namespace

// Skips the PostgreSQL row of a test whose subject does not touch the
// database.
#define SQLITE_ONLY(why)                                                                           \
    do {                                                                                           \
        QFETCH_GLOBAL(QString, backend);                                                           \
        if (backend != QLatin1String("sqlite"))                                                    \
            QSKIP(why);                                                                            \
    } while (false)

class TestBackendAbuse : public BackendTestBase
{
    Q_OBJECT
private slots:
    // Global rows multiply with a test's own rows: a test with three rows of its own runs six
    // times, three for each database.
    void initTestCase_data() { addBackendRows(); }
    // Qt Test calls this after each row of each test, also after a failed or skipped one, when
    // m_service may be null. The exchanges go first, while the service they are connected to still
    // exists.
    void cleanup()
    {
        m_exchanges.clear();
        m_service.reset();
    }

    void feedbackIsLimitedPerClientAndAccount();
    void setPasswordCodesTellNothingAboutNumbers();
    void passwordSignInTakesAsLongWithoutAPassword();
    void aNewPasswordEndsTheOtherSessions();
    void malformedEmailsAreRefused_data();
    void malformedEmailsAreRefused();
    void passwordFailureLimitHoldsUnderParallelTries();
    void forwardedClientsAreBelievedOnlyFromTrustedProxies_data();
    void forwardedClientsAreBelievedOnlyFromTrustedProxies();
    void setPasswordChecksTheCodeBeforeHashing();
    void passwordRequestsAreLimitedPerClientAndNumber_data();
    void passwordRequestsAreLimitedPerClientAndNumber();
    void wrongPasswordsCountAlikeAndLockTheirClient_data();
    void wrongPasswordsCountAlikeAndLockTheirClient();
    void eventsAndChatMessagesAreLimitedPerAccount_data();
    void eventsAndChatMessagesAreLimitedPerAccount();
    void forwardedLinesAreOneListReadFromTheRight_data();
    void forwardedLinesAreOneListReadFromTheRight();
    void passwordChecksAreLimitedPerAccountAndClient_data();
    void passwordChecksAreLimitedPerAccountAndClient();
    void ownersRightCodeOutlastsAStrangersGuesses_data();
    void ownersRightCodeOutlastsAStrangersGuesses();
    void newPasswordsWithARightCodeAreLimitedPerNumber();
    // The tests about checking codes share one table of endpoints, so a row added to
    // addCodeEndpointRows reaches each of them.
    void codeChecksAreLimitedPerClient_data() { addCodeEndpointRows(); }
    void codeChecksAreLimitedPerClient();
    void wrongCodesAnswerAlikeWithOrWithoutAnOpenCode_data() { addCodeEndpointRows(); }
    void wrongCodesAnswerAlikeWithOrWithoutAnOpenCode();
    void codeRequestsAnswerAlikeForAnyNumber_data();
    void codeRequestsAnswerAlikeForAnyNumber();
    void codeDeliveryRunsApartFromTheService();
    void aClientsCodeLockOutlastsNewCodes_data() { addCodeEndpointRows(); }
    void aClientsCodeLockOutlastsNewCodes();
    void oneClientLeavesTheOwnerCodes();

private:
    // A password request as a client behind a trusted proxy sends it:
    // "sign_in" with a wrong password or "set" with a wrong code.
    RawHttpExchange *passwordRequest(const QString &kind, const QString &phone, int client,
                                     const QString &password = QStringLiteral("a wrong guess"))
    {
        // Any kind but "set" becomes a sign-in. The password argument matters only there; the
        // "set" body has a fixed new password and the fixed code 000000.
        const bool set = kind == QLatin1String("set");
        const QJsonObject body = set
            ? QJsonObject {{QStringLiteral("phone"), phone},
                           {QStringLiteral("code"), QStringLiteral("000000")},
                           {QStringLiteral("new_password"), QStringLiteral("a new password")}}
            : QJsonObject {{QStringLiteral("phone"), phone},
                           {QStringLiteral("password"), password}};
        // The client number becomes the last part of the address: client 9 is sent as
        // 198.51.100.9. It has to stay within 0 to 255 to give a valid address.
        m_exchanges.push_back(std::make_unique<RawHttpExchange>(
            m_service->port(),
            RawHttpExchange::post(
                kApi
                    + (set ? QStringLiteral("/auth/password/set")
                           : QStringLiteral("/auth/login/password")),
                body,
                {{"X-Forwarded-For", QStringLiteral("198.51.100.%1").arg(client).toUtf8()}})));
        RawHttpExchange *exchange = m_exchanges.back().get();
        // A missing answer only warns, and the exchange is returned all the same; the verdict is
        // left to the status the caller compares.
        if (!QTest::qWaitFor([exchange] { return exchange->done(); }, TestWait::kLimitMs))
            qWarning() << "no answer to" << kind << phone;
        return exchange;
    }
    // Owns what passwordRequest and fromClient return as plain pointers. The vector holds pointers
    // and not the exchanges themselves, so growing it moves no exchange, and a result stays usable
    // until cleanup() clears the list.
    std::vector<std::unique_ptr<RawHttpExchange>> m_exchanges;

    // A request from client 198.51.100.<client>, as a trusted proxy
    // forwards it.
    const RawHttpExchange *fromClient(int client, const QString &path, const QJsonObject &body,
                                      const QString &token = {})
    {
        QList<std::pair<QByteArray, QByteArray>> headers {
            {"X-Forwarded-For", QStringLiteral("198.51.100.%1").arg(client).toUtf8()}};
        // Without a token no Authorization header is sent at all, so the request belongs to no
        // account.
        if (!token.isEmpty())
            headers.append({"Authorization", "Bearer " + token.toUtf8()});
        m_exchanges.push_back(std::make_unique<RawHttpExchange>(
            m_service->port(), RawHttpExchange::post(kApi + path, body, headers)));
        RawHttpExchange *exchange = m_exchanges.back().get();
        // Waiting here puts the requests in strict order: the next one is not sent before this one
        // is answered or the time is up. The expected lists of statuses rest on that order, since
        // they say which request is the first past a limit.
        if (!QTest::qWaitFor([exchange] { return exchange->done(); }, TestWait::kLimitMs))
            qWarning() << "no answer to" << path;
        return exchange;
    }

    // Every endpoint that checks a code: the path, the channel, the code's
    // purpose and whether the address needs an account.
    void addCodeEndpointRows()
    {
        // The column names and types must match the QFETCH lines of the tests that use these rows.
        // "account" is false for the sign-up rows because there the code itself creates the
        // account, so the address must not have one yet.
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("channel");
        QTest::addColumn<QString>("purpose");
        QTest::addColumn<bool>("account");
        QTest::newRow("sign-in by phone")
            << QStringLiteral("/auth/login/phone") << QStringLiteral("phone")
            << QStringLiteral("auth") << true;
        QTest::newRow("sign-up by phone")
            << QStringLiteral("/auth/signup/phone") << QStringLiteral("phone")
            << QStringLiteral("auth") << false;
        QTest::newRow("sign-in by e-mail")
            << QStringLiteral("/auth/login/email") << QStringLiteral("email")
            << QStringLiteral("auth") << true;
        QTest::newRow("sign-up by e-mail")
            << QStringLiteral("/auth/signup/email") << QStringLiteral("email")
            << QStringLiteral("auth") << false;
        // The one row whose code is requested for set_password and not for auth. codeBody knows
        // this path by its ending and adds the new password the endpoint needs.
        QTest::newRow("new password")
            << QStringLiteral("/auth/password/set") << QStringLiteral("phone")
            << QStringLiteral("set_password") << true;
    }

    // The request body of a code endpoint.
    static QJsonObject codeBody(const QString &path, const QString &channel, const QString &target,
                                const QString &code)
    {
        // The channel doubles as the name of the JSON field, so it has to be exactly "phone" or
        // "email".
        QJsonObject body {{channel, target}, {QStringLiteral("code"), code}};
        if (path.endsWith(QLatin1String("/password/set")))
            body.insert(QStringLiteral("new_password"), QStringLiteral("a new password"));
        return body;
    }

    // An account for a number or an e-mail address, signed up by code.
    void signUp(const QString &channel, const QString &target)
    {
        // The channel is also the last part of the path: "phone" gives /auth/signup/phone. The
        // code request inside counts as one of the address's codes, which tests with small limits
        // have to add to their sums.
        const HttpResult reply
            = post(QStringLiteral("/auth/signup/") + channel,
                   {{channel, target}, {QStringLiteral("code"), requestCode(channel, target)}});
        if (reply.status != 200)
            qWarning() << "signing up failed" << reply.status << reply.body;
    }

    // An account with a password; returns its session token.
    QString accountWithPassword(const QString &phone, const QString &password)
    {
        // Two codes are needed, one with purpose auth for the sign-up and one with purpose
        // set_password. The token goes along with the new password because setting one ends the
        // account's other sessions; sent this way, the returned session stays usable, as
        // aNewPasswordEndsTheOtherSessions shows.
        const QString token = signUpPhone(phone).value(QStringLiteral("access_token")).toString();
        const HttpResult set = post(
            QStringLiteral("/auth/password/set"),
            {{QStringLiteral("phone"), phone},
             {QStringLiteral("code"),
              requestCode(QStringLiteral("phone"), phone, QStringLiteral("set_password"))},
             {QStringLiteral("new_password"), password}},
            token);
        if (set.status != 200)
            qWarning() << "setting the password failed" << set.status << set.body;
        return token;
    }
};

// Two limits overlap here, 2 reports for the account and 3 for the client. All five requests come
// from the same client, so the order in which the limits are hit shows how each of them counts.
void TestBackendAbuse::feedbackIsLimitedPerClientAndAccount()
{
    START_SERVICE({{QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("3")},
                   {QStringLiteral("feedback_per_account_per_hour"), QStringLiteral("2")}});
    const QString token = signUpPhone(QStringLiteral("13800000101"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    const QJsonObject report {{QStringLiteral("category"), QStringLiteral("bug")},
                              {QStringLiteral("description"), QStringLiteral("It broke.")}};
    // The account's share first, then the client's (the account's reports
    // came from this client too).
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report, token).status, 201);
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report, token).status, 201);
    const HttpResult accountFull = post(QStringLiteral("/feedback/issues"), report, token);
    // The account's third report is refused although the client has sent only two accepted ones so
    // far, so this refusal comes from the account's limit of 2.
    QCOMPARE(accountFull.status, 429);
    QVERIFY(!accountFull.detail().isEmpty());
    // Sent without a token, this is the client's third accepted report. Had the refused one
    // counted for the client as well, this would be its fourth and get 429.
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report).status, 201);
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report).status, 429);
    // Two reports with the token and one without were accepted; the two refused ones must have
    // left no row behind.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM feedback_issues")).value(0).toInt(),
             3);
}

// Asks for a set_password code once for a number with an account and once for one without, then
// compares what the caller sees with what the service did. The caller must find no difference,
// while the log has to show that one code was sent and the other was not.
void TestBackendAbuse::setPasswordCodesTellNothingAboutNumbers()
{
    START_SERVICE({{QStringLiteral("codes_per_client_per_hour"), QStringLiteral("3")}});
    const QString known = QStringLiteral("13800000102");
    signUpPhone(known); // one code of this client's three
    // Sends the request directly and not through requestCode, because the whole answer is compared
    // and a 429 is expected later on.
    const auto ask = [this](const QString &phone) {
        return post(QStringLiteral("/auth/send-code"),
                    {{QStringLiteral("phone"), phone},
                     {QStringLiteral("purpose"), QStringLiteral("set_password")}});
    };
    const HttpResult forKnown = ask(known);
    const HttpResult forUnknown = ask(QStringLiteral("13800000199"));
    QCOMPARE(forUnknown.status, forKnown.status);
    QCOMPARE(forUnknown.status, 200);
    // The field names are compared and not the values, since debug_code holds a different code in
    // each answer.
    QCOMPARE(forUnknown.json.keys(), forKnown.json.keys());
    // The limit counts unknown numbers before anything is looked up.
    const HttpResult limited = ask(QStringLiteral("13800000198"));
    // The sum is one code for the sign-up, one for the known number and one for the unknown
    // number, which makes 3; this fourth request is over the limit. It names a number without an
    // account, so such numbers use up the share like others.
    QCOMPARE(limited.status, 429);
    // No code went out for the number without an account, and its code sets
    // nothing.
    // Codes go out after the answer.
    QTRY_VERIFY(m_service->log().contains(
        QLatin1String("verification code for 13800000102 (set_password)")));
    // Waiting for this line makes the check below meaningful: by then the service has decided
    // about the unknown number, so a missing "verification code" line is not just a late one.
    QTRY_VERIFY(
        m_service->log().contains(QLatin1String("no set_password code sent to 13800000199")));
    const QString log = m_service->log();
    QVERIFY2(!log.contains(QLatin1String("verification code for 13800000199")), qPrintable(log));
    // The answer for the unknown number carries a debug_code too, or its keys would differ. Here
    // that code is tried, and it must not set a password.
    const HttpResult set = post(
        QStringLiteral("/auth/password/set"),
        {{QStringLiteral("phone"), QStringLiteral("13800000199")},
         {QStringLiteral("code"), forUnknown.json.value(QStringLiteral("debug_code")).toString()},
         {QStringLiteral("new_password"), QStringLiteral("a new password")}});
    QCOMPARE(set.status, 404);
    // The one user is the number signed up at the start; neither the code request nor the attempt
    // to set a password created another.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM users")).value(0).toInt(), 1);
}

// Measures wrong sign-ins for three kinds of number: with a password, with an account but no
// password, and with no account. The first kind is the yardstick, and the other two must not be
// answered much faster.
void TestBackendAbuse::passwordSignInTakesAsLongWithoutAPassword()
{
    SQLITE_ONLY("The hash does not depend on the database");
    // The nine rounds send 27 wrong passwords from one client. The limit is raised to 1000 so that
    // they are answered with 401 and not with a quick 429, which would spoil the times.
    START_SERVICE({{QStringLiteral("password_failures_per_15_minutes"), QStringLiteral("1000")}});
    accountWithPassword(QStringLiteral("13800000103"), QStringLiteral("the real password"));
    signUpPhone(QStringLiteral("13800000104")); // an account without a password
    // A wrong password costs one hash; an unknown number or an account
    // without a password must cost the same, or the time tells them apart.
    // Turns are interleaved and the medians compared with a wide margin.
    const auto timeOf = [this](const QString &phone) {
        // The time covers the whole round trip, with the network and the event loop included. That
        // share is alike for all three kinds of number and is one reason for the wide margin.
        QElapsedTimer timer;
        timer.start();
        const HttpResult reply = post(QStringLiteral("/auth/login/password"),
                                      {{QStringLiteral("phone"), phone},
                                       {QStringLiteral("password"), QStringLiteral("a guess")}});
        if (reply.status != 401)
            qWarning() << "unexpected status" << reply.status;
        return timer.nsecsElapsed();
    };
    std::vector<qint64> withPassword, withoutPassword, unknown;
    // One request of each kind per round spreads a slow moment of the machine over all three
    // series instead of letting it fall on one.
    for (int i = 0; i < 9; ++i) {
        withPassword.push_back(timeOf(QStringLiteral("13800000103")));
        withoutPassword.push_back(timeOf(QStringLiteral("13800000104")));
        unknown.push_back(timeOf(QStringLiteral("13800000197")));
    }
    // The values are taken by copy because sorting reorders them. Of nine values the one at index
    // 4 is returned, with four on either side, so a few outliers do not move the result.
    const auto median = [](std::vector<qint64> values) {
        std::sort(values.begin(), values.end());
        return values.at(values.size() / 2);
    };
    const qint64 hashed = median(withPassword);
    // The same as asking for at least 40 % of the yardstick, written without division to stay in
    // whole numbers: with 100 ms for a hashed check, 40 ms passes and 39 ms fails. There is no
    // upper bound, since a slower answer is not what this test looks for.
    QVERIFY2(median(withoutPassword) * 5 >= hashed * 2,
             qPrintable(QStringLiteral("%1 vs %2 ns").arg(median(withoutPassword)).arg(hashed)));
    QVERIFY2(median(unknown) * 5 >= hashed * 2,
             qPrintable(QStringLiteral("%1 vs %2 ns").arg(median(unknown)).arg(hashed)));
}

// Keeps three sessions, two of one account and one of another, and changes the first account's
// password twice: once with a session token and once without. After each change the sessions are
// tried again to see which of them were ended.
void TestBackendAbuse::aNewPasswordEndsTheOtherSessions()
{
    // The test requests four codes for the same number in quick succession, for the sign-up, the
    // second sign-in and the two new passwords, so the pause between codes is set to 0.
    START_SERVICE({{QStringLiteral("code_resend_seconds"), QStringLiteral("0")}});
    const QString phone = QStringLiteral("13800000105");
    const QString first = signUpPhone(phone).value(QStringLiteral("access_token")).toString();
    // A second sign-in by code gives the same account another session, independent of the first
    // one.
    const QString second = post(QStringLiteral("/auth/login/phone"),
                                {{QStringLiteral("phone"), phone},
                                 {QStringLiteral("code"), requestCode(QStringLiteral("phone"), phone)}})
                               .json.value(QStringLiteral("access_token"))
                               .toString();
    const QString other = signUpPhone(QStringLiteral("13800000106"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    // Tells whether a session is alive by recording an event with its token. Any status but 200
    // counts as ended, so this must be tried on all sessions before the changes, as the next check
    // does.
    const auto works = [this](const QString &token) {
        return post(QStringLiteral("/assistant/events"),
                    {{QStringLiteral("event_type"), QStringLiteral("book.opened")}}, token)
                   .status
            == 200;
    };
    QVERIFY(works(first) && works(second) && works(other));

    // Set from the first session: it goes on, the second ends, another
    // account's session is untouched.
    const auto setPassword = [this, &phone](const QString &password, const QString &token) {
        // Each call requests a code of its own while the body is built, so the code is there
        // before the password request is sent. An empty token sends the request without a session.
        return post(QStringLiteral("/auth/password/set"),
                    {{QStringLiteral("phone"), phone},
                     {QStringLiteral("code"),
                      requestCode(QStringLiteral("phone"), phone, QStringLiteral("set_password"))},
                     {QStringLiteral("new_password"), password}},
                    token)
            .status;
    };
    QCOMPARE(setPassword(QStringLiteral("first password"), first), 200);
    QVERIFY(works(first));
    QVERIFY(!works(second));
    QVERIFY(works(other));
    // Set by someone who has only the phone: every session of the account
    // ends.
    QCOMPARE(setPassword(QStringLiteral("second password"), QString()), 200);
    // This is the session that survived the first change. The second request named no session to
    // keep, so it ends now, while the other account's session still works.
    QVERIFY(!works(first));
    QVERIFY(works(other));
}

void TestBackendAbuse::malformedEmailsAreRefused_data()
{
    QTest::addColumn<QString>("email");
    QTest::addColumn<QString>("detail");
    // The message for a bad address. The row with the null character expects another one, and it
    // gives its length because fromUtf16 would otherwise stop at the null: three characters and
    // the twelve of "@example.com" make 15.
    const QString malformed = QStringLiteral("邮箱格式不正确");
    QTest::newRow("escape") << QStringLiteral("a\x1b[2Jb@example.com") << malformed;
    // Refused with every other text field that holds it.
    QTest::newRow("NUL") << QString::fromUtf16(u"a\u0000b@example.com", 15)
                         << QStringLiteral("字段 email 不能含有空字符（U+0000）");
    // Neither this character nor the zero-width space below shows up as an ordinary letter, but
    // both are beyond ASCII and must be refused inside an address.
    QTest::newRow("line separator") << QString::fromUtf16(u"a\u2028b@example.com") << malformed;
    QTest::newRow("zero-width space") << QString::fromUtf16(u"a\u200bb@example.com") << malformed;
    // The delivery command receives the address as its first argument, where a leading hyphen
    // could be taken for an option.
    QTest::newRow("leading hyphen") << QStringLiteral("-oProxyCommand=x@example.com") << malformed;
    QTest::newRow("option") << QStringLiteral("--help@example.com") << malformed;
}

// Sends each malformed address to the three e-mail endpoints with a delivery command in place that
// writes down its first argument. The file this leaves behind shows which addresses reached the
// command.
void TestBackendAbuse::malformedEmailsAreRefused()
{
    QFETCH(QString, email);
    QFETCH(QString, detail);
    SQLITE_ONLY("Checking an address does not depend on the database");
    QTemporaryDir dir;
    const QString ran = dir.filePath(QStringLiteral("ran.txt"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    {
        // The inner block closes the file, which writes it out, before the service can run it as a
        // script.
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // arg() replaces only %1, the path of the output file. The %s belongs to the shell's
        // printf and the $1 to the script, and both pass through unchanged.
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n").arg(ran).toUtf8());
    }
    // The script is started as a program of its own, so its owner needs the right to execute it.
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    START_SERVICE({{QStringLiteral("code_command"), script}});
    // The same body serves all three paths. The code in it means something to the sign-in and the
    // sign-up; the address must be refused on each path with 400 and the row's message.
    for (const QString &path :
         {QStringLiteral("/auth/email/send-code"), QStringLiteral("/auth/login/email"),
          QStringLiteral("/auth/signup/email")}) {
        const HttpResult reply = post(path, {{QStringLiteral("email"), email},
                                             {QStringLiteral("code"), QStringLiteral("123456")}});
        QCOMPARE(reply.status, 400);
        QCOMPARE(reply.detail(), detail);
    }
    // A good address still goes out, so the command would have run by now.
    QCOMPARE(post(QStringLiteral("/auth/email/send-code"),
                  {{QStringLiteral("email"), QStringLiteral("good@example.com")}})
                 .status,
             200);
    // The shell creates the file before printf writes the line into it.
    const auto delivered = [&ran] {
        // Returns nothing while the file does not exist, so the check below keeps trying until the
        // command has run.
        QFile file(ran);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };
    // An exact comparison: one more line in front would mean that a refused address had reached
    // the command.
    QTRY_COMPARE(delivered(), QByteArray("good@example.com\n"));
    // Looks for the escape character and the line separator in the service's log, where they could
    // drive a terminal or break a line in two. Neither may appear, whichever address this row
    // sent.
    const QString log = m_service->log();
    QVERIFY(!log.contains(QChar(0x1b)) && !log.contains(QChar(0x2028)));
}

// Sends 24 wrong passwords at once against a limit of 5. If the service counted failures first and
// recorded them later without holding the two together, several guesses could slip through between
// the steps, and more than 5 would get a 401.
void TestBackendAbuse::passwordFailureLimitHoldsUnderParallelTries()
{
    START_SERVICE({{QStringLiteral("password_failures_per_15_minutes"), QStringLiteral("5")},
                   {QStringLiteral("hash_threads"), QStringLiteral("4")}});
    const QString phone = QStringLiteral("13800000107");
    accountWithPassword(phone, QStringLiteral("the real password"));
    QList<quint16> ports {m_service->port()};
    // On PostgreSQL a second process shares the database and takes half
    // the guesses.
    QFETCH_GLOBAL(QString, backend);
    // Lives in the test function, so if a check fails and the function returns early, the
    // destructor of QProcess kills the process.
    QProcess second;
    if (backend == QLatin1String("postgresql")) {
        const QString ini = m_service->tempPath(QStringLiteral("second.ini"));
        {
            // The block ends the life of the QSettings object, which writes its values to the
            // file. The second process must not be started before that.
            QSettings settings(ini, QSettings::IniFormat);
            // The second process reads its own configuration, so the limit and the number of
            // threads must repeat the values given to the first one.
            settings.setValue(QStringLiteral("password_failures_per_15_minutes"), 5);
            settings.setValue(QStringLiteral("hash_threads"), 4);
        }
        // Port 0 lets the system choose a free port, which the process then prints. The database
        // is the one of the first service, so both count the failures in the same place.
        second.start(BackendProcess::executable(),
                     {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--config"), ini,
                      QStringLiteral("--database"), m_service->databaseTarget()});
        QString line;
        // The output can arrive in pieces, so it is collected until the line is complete;
        // otherwise a port could be cut off in the middle of its digits.
        QVERIFY(QTest::qWaitFor(
            [&] {
                line += QString::fromUtf8(second.readAllStandardOutput());
                return line.contains(QLatin1Char('\n'));
            },
            TestWait::kLimitMs));
        // Takes what follows the last colon of the output as the port. Text that is no number
        // gives 0, which the next check catches, with the line itself as the message.
        ports << quint16(line.section(QLatin1Char(':'), -1).trimmed().toUInt());
        QVERIFY2(ports.last() > 0, qPrintable(line));
    }
    // The passwords differ from each other, and none is the right one.
    QList<QByteArray> guesses;
    for (int i = 0; i < 24; ++i)
        guesses << RawHttpExchange::post(kApi + QStringLiteral("/auth/login/password"),
                                         {{QStringLiteral("phone"), phone},
                                          {QStringLiteral("password"),
                                           QStringLiteral("guess number %1").arg(i)}});
    const QList<int> statuses = inParallel(ports, guesses);
    // Each guess must be answered with one of these two. A timeout would show as 24 times -1 and
    // fail here.
    QCOMPARE(statuses.count(401) + statuses.count(429), guesses.size());
    // Exactly 5 guesses are checked, and the other 19 get 429, whether one process handled them or
    // two.
    QCOMPARE(statuses.count(401), 5);
    // The failures on record match the 401 answers, so refused guesses added none.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM password_failures"))
                 .value(0)
                 .toInt(),
             5);
    // The right password now waits out the lock too.
    QCOMPARE(post(QStringLiteral("/auth/login/password"),
                  {{QStringLiteral("phone"), phone},
                   {QStringLiteral("password"), QStringLiteral("the real password")}})
                 .status,
             429);
    // On SQLite the second process was never started, and there is nothing to end. On PostgreSQL
    // it is ended here, before cleanup() takes away the service whose database it shares.
    if (second.state() != QProcess::NotRunning) {
        second.terminate();
        QVERIFY(second.waitForFinished(TestWait::kLimitMs));
    }
}

void TestBackendAbuse::forwardedClientsAreBelievedOnlyFromTrustedProxies_data()
{
    QTest::addColumn<QString>("trustedProxies");
    QTest::addColumn<QByteArray>("thirdForwardedFor");
    // The limit is 2, so the third request gets 200 if it counts for a client not seen before and
    // 429 if it counts for the one that sent the first two.
    QTest::addColumn<int>("thirdStatus");
    // Two codes per client: the first two requests come forwarded for
    // 198.51.100.1, the third as given.
    QTest::newRow("no proxy set: nothing forwarded counts")
        << QString() << QByteArray("198.51.100.2") << 429;
    QTest::newRow("trusted proxy") << QStringLiteral("127.0.0.1") << QByteArray("198.51.100.2")
                                   << 200;
    QTest::newRow("trusted network, several proxies")
        << QStringLiteral("10.0.0.0/8, 127.0.0.0/8") << QByteArray("198.51.100.2, 10.1.2.3")
        << 200;
    QTest::newRow("another peer is trusted")
        << QStringLiteral("10.0.0.1") << QByteArray("198.51.100.2") << 429;
    QTest::newRow("a made-up hop in front")
        << QStringLiteral("127.0.0.1") << QByteArray("198.51.100.2, 198.51.100.1") << 429;
}

// Sends three code requests from the same real peer that differ in the forwarded address. The
// status of the third shows which address the service took for the client.
void TestBackendAbuse::forwardedClientsAreBelievedOnlyFromTrustedProxies()
{
    QFETCH(QString, trustedProxies);
    QFETCH(QByteArray, thirdForwardedFor);
    QFETCH(int, thirdStatus);
    SQLITE_ONLY("Reading the client's address does not depend on the database");
    QMap<QString, QString> config {{QStringLiteral("codes_per_client_per_hour"),
                                    QStringLiteral("2")}};
    // Without a value the key is left out entirely, so that this row tests the service's default.
    if (!trustedProxies.isEmpty())
        config.insert(QStringLiteral("trusted_proxies"), trustedProxies);
    START_SERVICE(config);
    // Each call names another phone number, so limits that belong to a number cannot be the cause
    // of a 429.
    const auto codeFor = [this](const QString &phone, const QByteArray &forwardedFor) {
        return statusOf(m_service->port(),
                        RawHttpExchange::post(kApi + QStringLiteral("/auth/send-code"),
                                              {{QStringLiteral("phone"), phone}},
                                              {{"X-Forwarded-For", forwardedFor}}));
    };
    QCOMPARE(codeFor(QStringLiteral("13800000111"), "198.51.100.1"), 200);
    QCOMPARE(codeFor(QStringLiteral("13800000112"), "198.51.100.1"), 200);
    QCOMPARE(codeFor(QStringLiteral("13800000113"), thirdForwardedFor), thirdStatus);
}

// Compares the time of a wrong code at /auth/password/set with that of a wrong password at
// sign-in, which serves as the measure of one hash. The new password in the first request is what
// would be hashed if the code were not checked before.
void TestBackendAbuse::setPasswordChecksTheCodeBeforeHashing()
{
    SQLITE_ONLY("The hash does not depend on the database");
    // The three limits are raised far above the nine requests of each kind, so that none of them
    // cuts a series short.
    START_SERVICE(
        {{QStringLiteral("password_failures_per_15_minutes"), QStringLiteral("1000")},
         {QStringLiteral("password_requests_per_client_per_hour"), QStringLiteral("1000")},
         {QStringLiteral("password_sets_per_number_per_hour"), QStringLiteral("1000")}});
    const QString phone = QStringLiteral("13800000108");
    accountWithPassword(phone, QStringLiteral("the real password"));
    // A wrong password costs one hash; a wrong code must cost none, or any
    // stranger makes the service hash at will. Turns are interleaved and
    // the medians compared with a wide margin.
    const auto timeOf = [this](const QString &path, const QJsonObject &body, int status) {
        // Measures the full round trip, as in the test of the sign-in times, with the expected
        // status passed in because the two endpoints refuse differently.
        QElapsedTimer timer;
        timer.start();
        const HttpResult reply = post(path, body);
        if (reply.status != status)
            qWarning() << "unexpected status" << reply.status << reply.body;
        return timer.nsecsElapsed();
    };
    std::vector<qint64> wrongPassword, wrongCode;
    for (int i = 0; i < 9; ++i) {
        wrongPassword.push_back(timeOf(QStringLiteral("/auth/login/password"),
                                       {{QStringLiteral("phone"), phone},
                                        {QStringLiteral("password"), QStringLiteral("a guess")}},
                                       401));
        wrongCode.push_back(timeOf(QStringLiteral("/auth/password/set"),
                                   {{QStringLiteral("phone"), phone},
                                    {QStringLiteral("code"), QStringLiteral("000000")},
                                    {QStringLiteral("new_password"), QStringLiteral("a guess!")}},
                                   400));
    }
    const auto median = [](std::vector<qint64> values) {
        std::sort(values.begin(), values.end());
        return values.at(values.size() / 2);
    };
    // A wrong code must take less than a third of the time of a wrong password: with 90 ms for the
    // password, the code has to stay below 30 ms.
    QVERIFY2(median(wrongCode) * 3 < median(wrongPassword),
             qPrintable(QStringLiteral("wrong code %1 ns, wrong password %2 ns")
                            .arg(median(wrongCode))
                            .arg(median(wrongPassword))));
}

void TestBackendAbuse::passwordRequestsAreLimitedPerClientAndNumber_data()
{
    // The name of the setting under test. The test also derives the limit from it: 3 if it
    // contains "per_client", otherwise 2.
    QTest::addColumn<QString>("key");
    // "client kind number" per request, with the status each gets.
    QTest::addColumn<QStringList>("requests");
    QTest::addColumn<QList<int>>("statuses");
    // With a limit of 3, the first three requests of client 1 are answered as usual and its next
    // two get 429, so new passwords and sign-ins share one count. Client 2 then sends those same
    // two numbers and gets the usual answers, which shows that the client was refused and not the
    // numbers.
    QTest::newRow("per client address") << QStringLiteral("password_requests_per_client_per_hour")
                                        << QStringList {QStringLiteral("1 set 13800000201"),
                                                        QStringLiteral("1 sign_in 13800000202"),
                                                        QStringLiteral("1 set 13800000203"),
                                                        QStringLiteral("1 set 13800000204"),
                                                        QStringLiteral("1 sign_in 13800000205"),
                                                        QStringLiteral("2 set 13800000204"),
                                                        QStringLiteral("2 sign_in 13800000205")}
                                        << QList<int> {400, 401, 400, 429, 429, 400, 401};
    // Only new passwords with a right code count for the number
    // (newPasswordsWithARightCodeAreLimitedPerNumber): a stranger's wrong
    // codes never lock the owner out.
    QTest::newRow("new passwords per number: wrong codes")
        << QStringLiteral("password_sets_per_number_per_hour")
        << QStringList {QStringLiteral("1 set 13800000201"), QStringLiteral("2 set 13800000201"),
                        QStringLiteral("3 set 13800000201"), QStringLiteral("1 set 13800000210"),
                        QStringLiteral("3 sign_in 13800000201")}
        << QList<int> {400, 400, 400, 400, 401};
}

void TestBackendAbuse::passwordRequestsAreLimitedPerClientAndNumber()
{
    QFETCH(QString, key);
    QFETCH(QStringList, requests);
    QFETCH(QList<int>, statuses);
    // The share is answered as usual (no open code, a wrong password), then
    // 429 for that client or that number alone.
    const QString limit
        = key.contains(QLatin1String("per_client")) ? QStringLiteral("3") : QStringLiteral("2");
    // In the second row the limit is 2, yet three clients in turn send a wrong code for
    // 13800000201 and each gets 400. If wrong codes counted for the number, the third would be a
    // 429.
    START_SERVICE({{key, limit}, {QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    QList<int> answered;
    for (const QString &request : requests) {
        // A request such as "2 set 13800000204" splits into the client, the kind and the number,
        // which passwordRequest takes in another order.
        const QStringList parts = request.split(QLatin1Char(' '));
        const RawHttpExchange *reply
            = passwordRequest(parts.at(1), parts.at(2), parts.at(0).toInt());
        answered << reply->status();
        // A refusal carries the message and nothing else, so it gives no hint about the number or
        // what is left of the share.
        if (reply->status() == 429)
            QVERIFY2(reply->json().keys() == QStringList {QStringLiteral("detail")}
                         && !reply->json().value(QStringLiteral("detail")).toString().isEmpty(),
                     qPrintable(request));
    }
    // Compared as a whole after the loop, so a failure is reported once the full sequence has been
    // sent.
    QCOMPARE(answered, statuses);
}

void TestBackendAbuse::wrongPasswordsCountAlikeAndLockTheirClient_data()
{
    // An empty value stands for a number nobody signed up, "password" for an account with one, and
    // any other text for an account without one.
    QTest::addColumn<QString>("account");
    QTest::newRow("with a password") << QStringLiteral("password");
    QTest::newRow("without a password") << QStringLiteral("code only");
    QTest::newRow("no account") << QString();
}

// Three wrong tries lock a client for this number and five lock the number for all clients. The
// same sequence runs for all three kinds of number and must give the same statuses and messages,
// so that a caller cannot tell them apart.
void TestBackendAbuse::wrongPasswordsCountAlikeAndLockTheirClient()
{
    QFETCH(QString, account);
    START_SERVICE(
        {{QStringLiteral("password_failures_per_15_minutes"), QStringLiteral("3")},
         {QStringLiteral("password_failures_per_number_per_15_minutes"), QStringLiteral("5")},
         {QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const QString phone = QStringLiteral("13800000301");
    const QString password = QStringLiteral("the real password");
    if (account == QLatin1String("password"))
        accountWithPassword(phone, password);
    else if (!account.isEmpty())
        signUpPhone(phone);
    // Sends wrong passwords one after another and checks the message along with the status. A
    // wrong message adds a -1 to the list, which makes it longer than expected, so the caller's
    // comparison fails.
    const auto statusesOf = [&](int client, int count) {
        QList<int> statuses;
        for (int i = 0; i < count; ++i) {
            const RawHttpExchange *reply
                = passwordRequest(QStringLiteral("sign_in"), phone, client);
            statuses << reply->status();
            // The same words for every number.
            const QString detail = reply->json().value(QStringLiteral("detail")).toString();
            if (detail
                != (reply->status() == 401 ? QStringLiteral("手机号或密码错误")
                                           : QStringLiteral("密码错误次数过多，请 15 分钟后再试")))
                statuses << -1;
        }
        return statuses;
    };
    // A stranger's guesses from one address lock that address out, the same
    // way whether the number has a password, an account or neither.
    QCOMPARE(statusesOf(1, 5), (QList<int> {401, 401, 401, 429, 429}));
    // The owner, elsewhere, still signs in.
    if (account == QLatin1String("password"))
        QCOMPARE(passwordRequest(QStringLiteral("sign_in"), phone, 9, password)->status(), 200);
    // Guesses from many addresses together lock the number for everyone.
    QCOMPARE(statusesOf(2, 2), (QList<int> {401, 401}));
    // The number's limit of 5 is reached by three failures of client 1 and two of client 2, so
    // client 3 is refused on its first try. Client 1's two refused tries did not count, or client
    // 2 would have met the lock already. In the row with a password, the owner's sign-in in
    // between did not clear the count either.
    QCOMPARE(statusesOf(3, 1), (QList<int> {429}));
    // The same client and the same password that gave 200 above: the number's lock comes before
    // the password.
    if (account == QLatin1String("password"))
        QCOMPARE(passwordRequest(QStringLiteral("sign_in"), phone, 9, password)->status(), 429);
}

void TestBackendAbuse::eventsAndChatMessagesAreLimitedPerAccount_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QJsonObject>("body");
    // A query that counts what the accepted requests have stored, to compare with the number of
    // 200 answers.
    QTest::addColumn<QString>("stored");
    QTest::newRow("behaviour events")
        << QStringLiteral("events_per_account_per_hour") << QStringLiteral("/assistant/events")
        << QJsonObject {{QStringLiteral("event_type"), QStringLiteral("book.opened")},
                        {QStringLiteral("metadata"),
                         QJsonObject {{QStringLiteral("pad"), QString(2000, QLatin1Char('x'))}}}}
        << QStringLiteral("SELECT COUNT(*) FROM assistant_events");
    // The condition on the role counts what users have sent, so other messages in the same table
    // do not disturb the sum.
    QTest::newRow("chat messages")
        << QStringLiteral("chat_messages_per_account_per_hour")
        << QStringLiteral("/assistant/chat/stream")
        << QJsonObject {{QStringLiteral("message"), QStringLiteral("你是谁")}}
        << QStringLiteral("SELECT COUNT(*) FROM assistant_messages WHERE role = 'user'");
}

void TestBackendAbuse::eventsAndChatMessagesAreLimitedPerAccount()
{
    QFETCH(QString, key);
    QFETCH(QString, path);
    QFETCH(QJsonObject, body);
    QFETCH(QString, stored);
    // The row names the setting to lower, and both kinds of request are then tested with the same
    // limit of 2.
    START_SERVICE({{key, QStringLiteral("2")}});
    const QString ann = signUpPhone(QStringLiteral("13800000401"))
                            .value(QStringLiteral("access_token"))
                            .toString();
    const QString bob = signUpPhone(QStringLiteral("13800000402"))
                            .value(QStringLiteral("access_token"))
                            .toString();
    QCOMPARE(post(path, body, ann).status, 200);
    QCOMPARE(post(path, body, ann).status, 200);
    const HttpResult refused = post(path, body, ann);
    QCOMPARE(refused.status, 429);
    // This holds for the streaming path too: a refusal is a plain JSON object with the message,
    // not the beginning of a stream.
    QCOMPARE(refused.json.keys(), QStringList {QStringLiteral("detail")});
    QVERIFY(!refused.detail().isEmpty());
    // Another account has its own share.
    QCOMPARE(post(path, body, bob).status, 200);
    // Two requests of the first account and one of the second were accepted, which makes 3; the
    // refused one must not be stored.
    QCOMPARE(m_service->query(stored).value(0).toInt(), 3);
}

// The limit is 2 codes per client in all rows, so the place of the first 429 tells which requests
// the service put down to the same client.
void TestBackendAbuse::forwardedLinesAreOneListReadFromTheRight_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("trustedProxies");
    // Per request its "X-Forwarded-For" lines in order, "|" between two.
    QTest::addColumn<QStringList>("requests");
    // One status per request, in the same order.
    QTest::addColumn<QList<int>>("statuses");
    // The client addresses the codes were counted under.
    QTest::addColumn<QStringList>("counted");
    // A proxy keeps the line the client wrote and adds its own below it.
    QTest::newRow("a made-up line above the proxy's")
        << QStringLiteral("127.0.0.1") << QStringLiteral("127.0.0.1")
        << QStringList {QStringLiteral("203.0.113.1|198.51.100.1"),
                        QStringLiteral("203.0.113.2|198.51.100.1"),
                        QStringLiteral("203.0.113.3|198.51.100.1"),
                        QStringLiteral("203.0.113.3|198.51.100.2")}
        << QList<int> {200, 200, 429, 200}
        << QStringList {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")};
    QTest::newRow("made-up lines behind two proxies")
        << QStringLiteral("127.0.0.1") << QStringLiteral("10.0.0.0/8, 127.0.0.1")
        << QStringList {QStringLiteral("203.0.113.1|198.51.100.1, 10.1.2.3"),
                        QStringLiteral("203.0.113.2, 10.9.9.9|198.51.100.1|10.1.2.3"),
                        QStringLiteral("203.0.113.3|198.51.100.1, 10.1.2.3")}
        << QList<int> {200, 200, 429} << QStringList {QStringLiteral("198.51.100.1")};
    QTest::newRow("a proxy trusted in its mapped form")
        << QStringLiteral("127.0.0.1") << QStringLiteral("::ffff:127.0.0.1")
        << QStringList {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.1"),
                        QStringLiteral("198.51.100.2")}
        << QList<int> {200, 200, 200}
        << QStringList {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")};
    QTest::newRow("a network trusted in its mapped form")
        << QStringLiteral("127.0.0.1") << QStringLiteral("::ffff:127.0.0.0/104")
        << QStringList {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.1"),
                        QStringLiteral("198.51.100.2")}
        << QList<int> {200, 200, 200}
        << QStringList {QStringLiteral("198.51.100.1"), QStringLiteral("198.51.100.2")};
    // Both spellings must count as one client, so the third request is refused, and the database
    // holds the address in its IPv4 form.
    QTest::newRow("a client listed in its mapped form")
        << QStringLiteral("127.0.0.1") << QStringLiteral("127.0.0.1")
        << QStringList {QStringLiteral("198.51.100.1"), QStringLiteral("::ffff:198.51.100.1"),
                        QStringLiteral("198.51.100.1")}
        << QList<int> {200, 200, 429} << QStringList {QStringLiteral("198.51.100.1")};
    // On a dual-stack socket an IPv4 peer comes as ::ffff:127.0.0.1.
    QTest::newRow("a peer in its mapped form")
        << QStringLiteral("::") << QStringLiteral("127.0.0.1")
        << QStringList {QString(), QStringLiteral("198.51.100.1"), QString(), QString()}
        << QList<int> {200, 200, 200, 429}
        << QStringList {QStringLiteral("127.0.0.1"), QStringLiteral("198.51.100.1")};
}

// Sends each request of the row with its own set of header lines and checks two things: the
// statuses, and the client addresses stored with the codes. The second check also catches a wrong
// address that happens to give the right statuses.
void TestBackendAbuse::forwardedLinesAreOneListReadFromTheRight()
{
    QFETCH(QString, host);
    QFETCH(QString, trustedProxies);
    QFETCH(QStringList, requests);
    QFETCH(QList<int>, statuses);
    QFETCH(QStringList, counted);
    SQLITE_ONLY("Reading the client's address does not depend on the database");
    // Arguments given here replace the default list, so --dev has to be named again next to the
    // host.
    START_SERVICE({{QStringLiteral("codes_per_client_per_hour"), QStringLiteral("2")},
                   {QStringLiteral("trusted_proxies"), trustedProxies}},
                  {QStringLiteral("--dev"), QStringLiteral("--host"), host});
    QList<int> answered;
    int phone = 0;
    for (const QString &request : requests) {
        QList<std::pair<QByteArray, QByteArray>> lines;
        for (const QString &line : request.split(QLatin1Char('|'), Qt::SkipEmptyParts))
            lines.append({"X-Forwarded-For", line.toUtf8()});
        // The counter gives each request a number of its own, 13800000401, 13800000402 and so on,
        // so the limits per number stay out of play. One digit is appended, which is enough for up
        // to nine requests in a row.
        answered << statusOf(
            m_service->port(),
            RawHttpExchange::post(
                kApi + QStringLiteral("/auth/send-code"),
                {{QStringLiteral("phone"), QStringLiteral("1380000040%1").arg(++phone)}}, lines));
    }
    QCOMPARE(answered, statuses);
    // DISTINCT and ORDER BY make the result one sorted entry per client, so the expected lists
    // have to be sorted as text as well.
    QStringList countedUnder;
    for (const QVariant &address :
         m_service->query(QStringLiteral("SELECT DISTINCT client_address FROM verification_codes"
                                         " ORDER BY client_address")))
        countedUnder << address.toString();
    QCOMPARE(countedUnder, counted);
}

void TestBackendAbuse::passwordChecksAreLimitedPerAccountAndClient_data()
{
    QTest::addColumn<QString>("key");
    // "client account password" per check, with the status each gets.
    QTest::addColumn<QStringList>("checks");
    QTest::addColumn<QList<int>>("statuses");
    // With a limit of 2, the first account's right and wrong check both count. Its next two come
    // from clients 2 and 3 and are still refused, so changing the address does not help. The
    // second account is not affected.
    QTest::newRow("per account") << QStringLiteral("password_verifies_per_account_per_hour")
                                 << QStringList {QStringLiteral("1 ann right"),
                                                 QStringLiteral("1 ann wrong"),
                                                 QStringLiteral("2 ann right"),
                                                 QStringLiteral("3 ann wrong"),
                                                 QStringLiteral("1 bob right")}
                                 << QList<int> {200, 400, 429, 429, 200};
    // With a limit of 3, client 1 uses up its share over both accounts and is then refused for
    // either of them. Client 2 can still check the second account's password.
    QTest::newRow("per client") << QStringLiteral("password_requests_per_client_per_hour")
                                << QStringList {QStringLiteral("1 ann right"),
                                                QStringLiteral("1 bob wrong"),
                                                QStringLiteral("1 ann right"),
                                                QStringLiteral("1 bob right"),
                                                QStringLiteral("1 ann wrong"),
                                                QStringLiteral("2 bob right")}
                                << QList<int> {200, 400, 200, 429, 429, 200};
}

// Runs a list of password checks in order, then compares the statuses with what the database
// holds: a grant for each right password that was looked at and a failure for each wrong one.
void TestBackendAbuse::passwordChecksAreLimitedPerAccountAndClient()
{
    QFETCH(QString, key);
    QFETCH(QStringList, checks);
    QFETCH(QList<int>, statuses);
    const QString limit
        = key.contains(QLatin1String("per_client")) ? QStringLiteral("3") : QStringLiteral("2");
    START_SERVICE({{key, limit}, {QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const QString password = QStringLiteral("the real password");
    const QMap<QString, QString> tokens {
        {QStringLiteral("ann"), accountWithPassword(QStringLiteral("13800000451"), password)},
        {QStringLiteral("bob"), accountWithPassword(QStringLiteral("13800000452"), password)}};
    // Each check counts whatever its outcome, and past the share the answer
    // is 429 before the password is hashed: even the right one earns no
    // grant, and a wrong one counts no failure.
    QList<int> answered;
    for (const QString &check : checks) {
        const QStringList parts = check.split(QLatin1Char(' '));
        // Any word but "right" sends a wrong password. The name of the account picks its token
        // from the map.
        const RawHttpExchange *reply = fromClient(
            parts.at(0).toInt(), QStringLiteral("/auth/password/verify"),
            {{QStringLiteral("password"),
              parts.at(2) == QLatin1String("right") ? password : QStringLiteral("a wrong guess")}},
            tokens.value(parts.at(1)));
        answered << reply->status();
        if (reply->status() == 429)
            QVERIFY2(reply->json().keys() == QStringList {QStringLiteral("detail")}
                         && !reply->json().value(QStringLiteral("detail")).toString().isEmpty(),
                     qPrintable(check));
    }
    QCOMPARE(answered, statuses);
    // In the row per account this means two grants. A third would show that the right password of
    // client 2 had been accepted past the limit.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM verification_grants"))
                 .value(0)
                 .toInt(),
             int(statuses.count(200)));
    // One failure in either row, from the one wrong password that was answered with 400; the wrong
    // one refused with 429 leaves none.
    QCOMPARE(
        m_service->query(QStringLiteral("SELECT COUNT(*) FROM password_failures")).value(0).toInt(),
        int(statuses.count(400)));
}

void TestBackendAbuse::ownersRightCodeOutlastsAStrangersGuesses_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("purpose");
    // Says whether the number must be signed up before the code is requested. For the sign-up row
    // it must still be free.
    QTest::addColumn<bool>("account");
    QTest::newRow("new password") << QStringLiteral("/auth/password/set")
                                  << QStringLiteral("set_password") << true;
    QTest::newRow("sign-in") << QStringLiteral("/auth/login/phone") << QStringLiteral("auth")
                             << true;
    QTest::newRow("sign-up") << QStringLiteral("/auth/signup/phone") << QStringLiteral("auth")
                             << false;
}

// Client 1 sends wrong codes until it is locked out and beyond, then client 9 sends the right one.
// If wrong codes wore out the code itself or locked the number, the last request would fail.
void TestBackendAbuse::ownersRightCodeOutlastsAStrangersGuesses()
{
    QFETCH(QString, path);
    QFETCH(QString, purpose);
    QFETCH(bool, account);
    START_SERVICE({{QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const QString phone = QStringLiteral("13800000501");
    if (account)
        signUpPhone(phone);
    // Requested before the guesses start, so the code is open during all of them and has to
    // survive them.
    const QString code = requestCode(QStringLiteral("phone"), phone, purpose);
    // A stranger at one address guesses while the owner's code is on its
    // way: more guesses than a code allows one client, and than a number
    // may set new passwords in an hour. He locks out only himself.
    QList<int> guesses;
    // The guesses run from 100000 to 100011. Should one of them be the real code, wrongCode puts
    // another in its place, so that the stranger cannot succeed by chance.
    for (int i = 0; i < 12; ++i) {
        const QString guess
            = QString::number(100000 + i) == code ? wrongCode(code) : QString::number(100000 + i);
        guesses
            << fromClient(1, path, codeBody(path, QStringLiteral("phone"), phone, guess))->status();
    }
    // Four wrong codes get 400, the fifth is already answered with 429, and the lock then holds
    // for the remaining seven.
    QCOMPARE(guesses, (QList<int> {400, 400, 400, 400, 429, 429, 429, 429, 429, 429, 429, 429}));
    // The owner, elsewhere, uses the code.
    const RawHttpExchange *owner
        = fromClient(9, path, codeBody(path, QStringLiteral("phone"), phone, code));
    QVERIFY2(owner->status() == 200, qPrintable(QString::number(owner->status())));
    // In the sign-up row the owner's request has just created this user; in the others it is the
    // one from the start, and no second one was added.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM users WHERE phone = ?"), {phone})
                 .value(0)
                 .toInt(),
             1);
}

// The limit is 2 new passwords per number. Three wrong codes come first and would already exceed
// it if they counted; then three right codes show where the limit really falls.
void TestBackendAbuse::newPasswordsWithARightCodeAreLimitedPerNumber()
{
    START_SERVICE({{QStringLiteral("password_sets_per_number_per_hour"), QStringLiteral("2")},
                   {QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const QString phone = QStringLiteral("13800000511");
    signUpPhone(phone);
    // Each call requests a fresh code, so a refusal cannot come from a code that was used before.
    // The callers pass a new client each time, which leaves the number as the only thing the
    // requests have in common.
    const auto setWithRightCode = [&](int client) {
        const QString code
            = requestCode(QStringLiteral("phone"), phone, QStringLiteral("set_password"));
        return fromClient(client, QStringLiteral("/auth/password/set"),
                          codeBody(QStringLiteral("/auth/password/set"), QStringLiteral("phone"),
                                   phone, code))
            ->status();
    };
    // Wrong codes do not use up the number's share; new passwords do, from
    // any client.
    for (int client = 1; client <= 3; ++client)
        QCOMPARE(passwordRequest(QStringLiteral("set"), phone, client)->status(), 400);
    QCOMPARE(setWithRightCode(4), 200);
    QCOMPARE(setWithRightCode(5), 200);
    // The code is right and the client is new, but it would be the number's third new password
    // within the hour.
    QCOMPARE(setWithRightCode(6), 429);
}

// The limit of 3 counts the codes a client has checked, whatever addresses they were for.
// Spreading them over several addresses keeps the lock for a single address from coming first.
void TestBackendAbuse::codeChecksAreLimitedPerClient()
{
    QFETCH(QString, path);
    QFETCH(QString, channel);
    QFETCH(QString, purpose);
    QFETCH(bool, account);
    START_SERVICE({{QStringLiteral("code_checks_per_client_per_hour"), QStringLiteral("3")},
                   {QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const auto address = [&channel](int i) {
        return channel == QLatin1String("phone") ? QStringLiteral("1380000060%1").arg(i)
                                                 : QStringLiteral("reader%1@example.com").arg(i);
    };
    // Only address 0 is signed up. The others need no account, because their wrong codes get 400
    // either way.
    if (account)
        signUp(channel, address(0));
    const QString code = requestCode(channel, address(0), purpose);
    // Three codes for three other addresses use up the client's share; past
    // it even a right code is refused before it is looked at.
    QList<int> statuses;
    for (int i = 1; i <= 3; ++i)
        statuses
            << fromClient(1, path, codeBody(path, channel, address(i), wrongCode(code)))->status();
    // The right code for the right address, sent by the client whose share is used up. Since the
    // same code works for client 2 afterwards, this refusal has not spent it.
    const RawHttpExchange *refused = fromClient(1, path, codeBody(path, channel, address(0), code));
    statuses << refused->status();
    QCOMPARE(statuses, (QList<int> {400, 400, 400, 429}));
    QCOMPARE(refused->json().keys(), QStringList {QStringLiteral("detail")});
    QVERIFY(!refused->json().value(QStringLiteral("detail")).toString().isEmpty());
    // Another client has a share of its own, and the code still works.
    QCOMPARE(fromClient(2, path, codeBody(path, channel, address(0), code))->status(), 200);
}

// Repeats the same wrong code for two addresses that differ in one point, whether a code is open
// for them, and compares the answers one by one. A difference at any try would tell a stranger
// that the owner has just asked for a code.
void TestBackendAbuse::wrongCodesAnswerAlikeWithOrWithoutAnOpenCode()
{
    QFETCH(QString, path);
    QFETCH(QString, channel);
    QFETCH(QString, purpose);
    QFETCH(bool, account);
    START_SERVICE({{QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const bool byPhone = channel == QLatin1String("phone");
    const QString waiting
        = byPhone ? QStringLiteral("13800000701") : QStringLiteral("waiting@example.com");
    const QString idle
        = byPhone ? QStringLiteral("13800000702") : QStringLiteral("idle@example.com");
    // Both addresses get an account or neither does, so that the open code remains the only
    // difference between them.
    if (account) {
        signUp(channel, waiting);
        signUp(channel, idle);
    }
    // Only one of the two addresses has a code on its way to its owner; a
    // stranger's wrong codes are answered alike for both, to the last try.
    const QString code = requestCode(channel, waiting, purpose);
    // Joins the status and the compact JSON into one string per try, so that comparing the lists
    // covers the whole answer and not just the status.
    const auto answersFor = [&](const QString &target) {
        QStringList answers;
        // Six tries go past the point where a client is locked out, so the change from 400 to 429
        // is compared as well.
        for (int i = 0; i < 6; ++i) {
            const RawHttpExchange *reply
                = fromClient(1, path, codeBody(path, channel, target, wrongCode(code)));
            answers << QString::number(reply->status()) + QLatin1Char(' ')
                    + QString::fromUtf8(
                           QJsonDocument(reply->json()).toJson(QJsonDocument::Compact));
        }
        return answers;
    };
    const QStringList withCode = answersFor(waiting);
    // The same client asks for both addresses. Had the lock of the first address applied to the
    // client as a whole, the list for the second would begin with 429 and differ.
    QCOMPARE(answersFor(idle), withCode);
    // Two equal lists could also consist of the same error throughout. These checks make sure that
    // the tries began as wrong codes and ended in the lock.
    QVERIFY2(withCode.first().startsWith(QLatin1String("400 ")), qPrintable(withCode.first()));
    QVERIFY2(withCode.last().startsWith(QLatin1String("429 ")), qPrintable(withCode.last()));
    // The owner's code still works from his own address.
    QCOMPARE(fromClient(2, path, codeBody(path, channel, waiting, code))->status(), 200);
}

void TestBackendAbuse::codeRequestsAnswerAlikeForAnyNumber_data()
{
    // Empty for the log, "command" for a working script and "missing" for a path where no script
    // exists.
    QTest::addColumn<QString>("delivery");
    QTest::addColumn<int>("status");
    QTest::newRow("to the log") << QString() << 200;
    QTest::newRow("by a command") << QStringLiteral("command") << 200;
    // The failure is visible to the caller, but it must be the same for both numbers, so it must
    // not depend on whether a code would really have been sent.
    QTest::newRow("by a command that cannot run") << QStringLiteral("missing") << 503;
}

// Compares the answers for a number with an account and one without under three ways of delivery,
// then looks at the log and the script's output to see that a code went out for the account only.
void TestBackendAbuse::codeRequestsAnswerAlikeForAnyNumber()
{
    QFETCH(QString, delivery);
    QFETCH(int, status);
    SQLITE_ONLY("Delivering a code does not depend on the database");
    QTemporaryDir dir;
    const QString delivered = dir.filePath(QStringLiteral("delivered.txt"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    {
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script writes both its arguments, with the address first, as in "13800000801|" and
        // the second argument. arg() fills in only %1, the output file.
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s|%s\\n' \"$1\" \"$2\" >> '%1'\n")
                       .arg(delivered)
                       .toUtf8());
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // The account is created while the service still runs without a command, so the sign-up code
    // does not end up in the script's output and the sign-up does not depend on the delivery under
    // test.
    START_SERVICE();
    const QString known = QStringLiteral("13800000801");
    const QString unknown = QStringLiteral("13800000899");
    signUpPhone(known);
    m_service->stop();
    QMap<QString, QString> config;
    if (delivery == QLatin1String("command"))
        config.insert(QStringLiteral("code_command"), script);
    else if (delivery == QLatin1String("missing"))
        config.insert(QStringLiteral("code_command"), dir.filePath(QStringLiteral("missing.sh")));
    // The same process object starts again with the new configuration. The account made before the
    // stop must still be there, since the code for it is expected below.
    QVERIFY(m_service->start(config, {QStringLiteral("--dev")}));
    // A new password's code goes only to an account, but the answer is the
    // same for a number without one, whatever becomes of the delivery.
    const auto ask = [this](const QString &phone) {
        HttpResult reply = post(QStringLiteral("/auth/send-code"),
                                {{QStringLiteral("phone"), phone},
                                 {QStringLiteral("purpose"), QStringLiteral("set_password")}});
        // The code differs from one answer to the next. Without it the two JSON objects can be
        // compared in full, values included.
        reply.json.remove(QStringLiteral("debug_code"));
        return reply;
    };
    const HttpResult forKnown = ask(known);
    const HttpResult forUnknown = ask(unknown);
    QCOMPARE(forKnown.status, status);
    QCOMPARE(forUnknown.status, forKnown.status);
    QCOMPARE(forUnknown.json, forKnown.json);
    // With a command that cannot run there is no delivery to look for, so the row ends after
    // comparing the answers.
    if (status != 200)
        return;
    // Delivery still happens, to the account only.
    QTRY_VERIFY(m_service->log().contains(
        QStringLiteral("no set_password code sent to %1: no active account").arg(unknown)));
    // Gives an empty text as long as the script has not created the file, which lets the check
    // below try again.
    const auto deliveredText = [&delivered] {
        QFile file(delivered);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    if (delivery.isEmpty()) {
        QTRY_VERIFY(m_service->log().contains(
            QStringLiteral("verification code for %1 (set_password)").arg(known)));
    } else {
        QTRY_VERIFY(deliveredText().contains(known + QLatin1Char('|')));
        // Checked after the log has said that nothing goes to this number and after the other
        // number's line has arrived, so a late delivery would not be overlooked.
        QVERIFY(!deliveredText().contains(unknown));
    }
    QVERIFY(!m_service->log().contains(QStringLiteral("verification code for ") + unknown));
}

// Uses a delivery that does not end by itself to show that the service neither waits for it before
// answering nor leaves its listening socket with it after stopping.
void TestBackendAbuse::codeDeliveryRunsApartFromTheService()
{
    SQLITE_ONLY("Delivering a code does not depend on the database");
    QTemporaryDir dir;
    const QString started = dir.filePath(QStringLiteral("started.txt"));
    const QString release = dir.filePath(QStringLiteral("release"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    {
        // A delivery that lasts until the test lets it end, or its folder
        // is gone.
        QFile file(script);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // The script first writes the address and then checks 20 times a second for the release
        // file. It also ends when its own output file has disappeared, so it cannot go on after
        // the folder is removed.
        file.write(QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n"
                                  "while [ -e '%1' ] && [ ! -e '%2' ]; do sleep 0.05; done\n")
                       .arg(started, release)
                       .toUtf8());
    }
    QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    // Creates the release file on every way out of the test, also when a check fails and returns
    // early. It is declared after the folder and so runs before the folder is deleted.
    const auto releaseDelivery
        = qScopeGuard([&release] { QFile(release).open(QIODevice::WriteOnly); });
    // The sign-up happens without the command, since otherwise its own code would be handed to the
    // script as well.
    START_SERVICE();
    const QString known = QStringLiteral("13800000921");
    const QString unknown = QStringLiteral("13800000929");
    signUpPhone(known);
    m_service->stop();
    // A short grace: the delivery still running when the service stops is
    // ended then.
    QVERIFY(m_service->start({{QStringLiteral("code_command"), script},
                              {QStringLiteral("shutdown_grace_seconds"), QStringLiteral("1")}},
                             {QStringLiteral("--dev")}));
    // Both numbers are answered while the delivery to the account still
    // runs.
    for (const QString &phone : {unknown, known}) {
        // Each request has its own connection and is answered before the next is sent. The answer
        // for the known number must come although nothing has released its delivery yet.
        const RawHttpExchange asked(
            m_service->port(),
            RawHttpExchange::post(kApi + QStringLiteral("/auth/send-code"),
                                  {{QStringLiteral("phone"), phone},
                                   {QStringLiteral("purpose"), QStringLiteral("set_password")}}));
        QTRY_VERIFY_WITH_TIMEOUT(asked.done(), TestWait::kLimitMs);
        QCOMPARE(asked.status(), 200);
    }
    const auto startedText = [&started] {
        QFile file(started);
        return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
    };
    // The script writes this line before it starts to wait, so from here on a delivery is known to
    // have begun, and it is still held up by the missing release file.
    QTRY_VERIFY(startedText().contains(known));
    QTRY_VERIFY(m_service->log().contains(
        QStringLiteral("no set_password code sent to %1").arg(unknown)));
    // The command is started without a copy of the service: a copy would
    // stall the service's threads while it is made, and would keep every
    // socket the service had open, its listening one too, for as long as
    // the delivery runs. Once the service has stopped, nobody listens on
    // its port.
    const quint16 port = m_service->port();
    // The port was read before the stop because the probe below needs it. The delivery is still
    // waiting at this moment, so this stop has to deal with it.
    m_service->stop();
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, port);
    QVERIFY(!probe.waitForConnected(TestWait::kLimitMs));
    // Refused, and not merely timed out: the system answered that no socket listens there. A child
    // holding an inherited copy of the listening socket would have let the connection through.
    QCOMPARE(probe.error(), QAbstractSocket::ConnectionRefusedError);
    // One line with one number: the command ran once, for the account, and never for the unknown
    // number.
    QCOMPARE(startedText(), known + QLatin1Char('\n'));
}

// A client locks itself out with wrong codes, then the owner requests a second code. If the lock
// belonged to the code and not to the client and the address, the new code would lift it.
void TestBackendAbuse::aClientsCodeLockOutlastsNewCodes()
{
    QFETCH(QString, path);
    QFETCH(QString, channel);
    QFETCH(QString, purpose);
    QFETCH(bool, account);
    START_SERVICE({{QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const QString target = channel == QLatin1String("phone") ? QStringLiteral("13800000901")
                                                             : QStringLiteral("owner@example.com");
    if (account)
        signUp(channel, target);
    const QString first = requestCode(channel, target, purpose);
    QList<int> statuses;
    // The fifth wrong code is the one that meets the lock, so the loop stops exactly there and the
    // client is locked when the new code is made.
    for (int i = 0; i < 5; ++i)
        statuses << fromClient(1, path, codeBody(path, channel, target, wrongCode(first)))->status();
    QCOMPARE(statuses, (QList<int> {400, 400, 400, 400, 429}));
    // The owner asks for a new code. The stranger learns nothing of it and
    // gets no fresh tries: his lock holds, whatever he sends.
    const QString second = requestCode(channel, target, purpose);
    QCOMPARE(fromClient(1, path, codeBody(path, channel, target, wrongCode(second)))->status(),
             429);
    // Even the right code gets the same 429 as the wrong one before it, so the answer does not
    // tell the locked client that it has guessed well. The code is not spent either, as the
    // owner's request shows.
    QCOMPARE(fromClient(1, path, codeBody(path, channel, target, second))->status(), 429);
    // The owner, elsewhere, uses it.
    QCOMPARE(fromClient(9, path, codeBody(path, channel, target, second))->status(), 200);
}

// Shows that two limits work together: 6 codes an hour for the number, and at most half of them,
// 3, for any one client. The refused requests must not count, or the stranger's eleven would use
// up the number's hour for the owner too.
void TestBackendAbuse::oneClientLeavesTheOwnerCodes()
{
    START_SERVICE({{QStringLiteral("codes_per_address_per_hour"), QStringLiteral("6")},
                   {QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1")}});
    const QString phone = QStringLiteral("13800000911");
    // The sign-up already takes one of the number's six codes, requested from 127.0.0.1. With 3
    // for client 1 and 2 for client 9 the sum comes to 6.
    signUpPhone(phone);
    const auto ask = [&](int client, const QString &purpose) {
        return fromClient(client, QStringLiteral("/auth/send-code"),
                          {{QStringLiteral("phone"), phone}, {QStringLiteral("purpose"), purpose}})
            ->status();
    };
    // A stranger at one address asks again and again: he gets half the
    // number's hour at most.
    QList<int> statuses;
    for (int i = 0; i < 11; ++i)
        statuses << ask(1, QStringLiteral("auth"));
    QCOMPARE(statuses, (QList<int> {200, 200, 200, 429, 429, 429, 429, 429, 429, 429, 429}));
    // The owner, elsewhere, still gets his codes, to the number's own limit.
    QCOMPARE(ask(9, QStringLiteral("auth")), 200);
    // A different purpose, but the same count: this is the number's sixth code.
    QCOMPARE(ask(9, QStringLiteral("set_password")), 200);
    // Client 8 has not asked for anything before, so this refusal comes from the number's limit
    // and not from a client's share.
    QCOMPARE(ask(8, QStringLiteral("auth")), 429);
}

// Runs the tests with a QCoreApplication, which provides the event loop that the network classes
// and the waits need, without a display. The include below is needed because a class with Q_OBJECT
// is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestBackendAbuse)
#include "tst_abuse.moc"
