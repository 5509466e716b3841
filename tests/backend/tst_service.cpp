// The service as a whole: request errors, body caps, behaviour events,
// feedback, the schema, durability when the process is killed, and recovery
// when PostgreSQL restarts under it.
#include "backend_test_base.h"
#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QTcpSocket>

// Runs the backend as a separate process and checks it from outside: tests send HTTP requests,
// then read the answers, the process log and, through SQL, the tables. Qt Test calls the private
// slots in turn, once per backend row and, where a slot has a matching _data function, once per
// row of that too. The shared state is m_service, which a test must start before it uses post() or
// query() and which cleanup() drops afterwards. Tests therefore build their own accounts and
// cannot rely on what an earlier test stored.
class TestBackendService : public BackendTestBase
{
    Q_OBJECT
private slots:
    // The rows added here are global data: every test function runs once for each of them, and
    // QFETCH_GLOBAL reads the current one.
    void initTestCase_data() { addBackendRows(); }
    // Qt Test calls this after each test function and each data row, even when a QVERIFY or
    // QCOMPARE has returned early, so tests need no teardown of their own. Resetting an empty
    // m_service does nothing, which covers the tests that skip or never start it.
    void cleanup() { m_service.reset(); }

    void commandLine();
    void requestErrors_data();
    void requestErrors();
    void bodyCaps();
    void eventsAreStoredPerUser();
    void feedback_data();
    void feedback();
    void feedbackKeepsTheAccountAndAttachments();
    void unstorableCharactersAreRefused_data();
    void unstorableCharactersAreRefused();
    void schemaIsVersionedAndMigratedOnce();
    void nothingIsLostWhenKilledDuringSignUps();
    void postgresRestartCostsNoFailedRequest();
    void aStatementThatFailsIsNotRunAgain();

private:
    // `count` home requests of the account at once, each on a connection of
    // its own; their statuses.
    QList<int> homeRequestsAtOnce(const QString &token, int count)
    {
        // The request is built once and the same bytes go out on every connection. The path is
        // written in full because the exchange gets only a port, not an address made by url().
        const QByteArray request
            = RawHttpExchange::post(QStringLiteral("/brindova/api/v1/assistant/home-context"), {},
                                    {{"Authorization", "Bearer " + token.toUtf8()}});
        // The vector owns the exchanges, so their connections last until the statuses are read and
        // go when the function returns. Holding them by pointer keeps each object in place while
        // the vector grows.
        std::vector<std::unique_ptr<RawHttpExchange>> exchanges;
        for (int i = 0; i < count; ++i)
            exchanges.push_back(std::make_unique<RawHttpExchange>(m_service->port(), request));
        // qWaitFor keeps the event loop turning while it polls, so the exchanges can proceed side
        // by side instead of one after another. It gives up after kLimitMs and returns false.
        const bool done = QTest::qWaitFor(
            [&exchanges] {
                return std::all_of(exchanges.cbegin(), exchanges.cend(),
                                   [](const auto &exchange) { return exchange->done(); });
            },
            TestWait::kLimitMs);
        // A timeout only warns here, because QVERIFY cannot return from a function that has a
        // result. The callers compare the whole list with 200s and fail there.
        if (!done)
            qWarning("not every request was answered");
        // The statuses stand in the order in which the exchanges were created, not in the order of
        // the answers.
        QList<int> statuses;
        for (const auto &exchange : exchanges)
            statuses << exchange->status();
        return statuses;
    }
};

// Starts the executable directly, without m_service: once for its help text, then with settings it
// must refuse. Each refusal has to end the process with exit code 2 and name the culprit on
// standard error.
void TestBackendService::commandLine()
{
    // The checks would be the same for every backend row, so only the sqlite row runs them and the
    // others are reported as skipped.
    QFETCH_GLOBAL(QString, backend);
    if (backend != QLatin1String("sqlite"))
        QSKIP("The command line does not depend on the database");
    QProcess help;
    help.start(BackendProcess::executable(), {QStringLiteral("--help")});
    QVERIFY(help.waitForFinished(TestWait::kLimitMs));
    const QString text = QString::fromUtf8(help.readAllStandardOutput());
    // The list mixes switches, an address scheme and configuration keys, all of which the help
    // must mention. The option is also the failure message, so a failing run says which one is
    // absent.
    for (const char *option :
         {"--port", "--database", "--dev", "--config", "--code-command", "postgresql://",
          "--model-base-url", "--model-name", "--model-api-key-file", "model_api_key",
          "password_requests_per_client_per_hour", "password_sets_per_number_per_hour",
          "password_failures_per_number_per_15_minutes", "events_per_account_per_hour",
          "chat_messages_per_account_per_hour"})
        QVERIFY2(text.contains(QLatin1String(option)), option);
    // --threads sets the threads that serve sockets; the request workers are
    // another setting.
    const QString threadsLine
        = text.section(QLatin1String("--threads"), 1).section(QLatin1Char('\n'), 0, 0);
    // threadsLine is what follows the first "--threads" up to the end of that line. If the option
    // were not in the help, the section would be empty and this check would fail too.
    QVERIFY2(threadsLine.contains(QLatin1String("serve sockets")), qPrintable(threadsLine));
    QVERIFY2(!text.contains(QLatin1String("Worker threads")), qPrintable(text));

    QProcess bad;
    // The scheme is the only thing wrong here. The process must end by itself; one that started
    // serving would run into the limit of waitForFinished.
    bad.start(BackendProcess::executable(),
              {QStringLiteral("--database"), QStringLiteral("mysql://x")});
    QVERIFY(bad.waitForFinished(TestWait::kLimitMs));
    QCOMPARE(bad.exitCode(), 2);
    QVERIFY(QString::fromUtf8(bad.readAllStandardError()).contains(QLatin1String("database")));

    // A model needs an http(s) address and a name; a key file must be readable.
    const QList<QStringList> badModels = {
        {QStringLiteral("--model-base-url"), QStringLiteral("ftp://127.0.0.1/v1"),
         QStringLiteral("--model-name"), QStringLiteral("m")},
        {QStringLiteral("--model-base-url"), QStringLiteral("http://127.0.0.1:9/v1")},
        {QStringLiteral("--model-base-url"), QStringLiteral("http://127.0.0.1:9/v1"),
         QStringLiteral("--model-name"), QStringLiteral("m"),
         QStringLiteral("--model-api-key-file"), QStringLiteral("/nonexistent/key")},
    };
    // Each list breaks one rule and keeps the rest valid. The third has a good address and name,
    // for example, so only the key path can be the reason for the refusal.
    for (const QStringList &args : badModels) {
        QProcess model;
        model.start(BackendProcess::executable(), args);
        QVERIFY(model.waitForFinished(TestWait::kLimitMs));
        QCOMPARE(model.exitCode(), 2);
        QVERIFY(QString::fromUtf8(model.readAllStandardError()).contains(QLatin1String("model")));
    }
}

// The values streamed into a row must follow the order and the types of the columns declared
// first, since requestErrors() fetches them by name and type.
void TestBackendService::requestErrors_data()
{
    QTest::addColumn<QByteArray>("method");
    QTest::addColumn<QString>("path");
    QTest::addColumn<QByteArray>("contentType");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");

    // A QByteArray on purpose: Qt Test stores a plain char literal streamed into a row as a
    // QString, which would not fit the contentType column.
    const QByteArray json = "application/json";
    QTest::newRow("unknown endpoint")
        << QByteArray("POST") << QStringLiteral("/auth/nothing") << json << QByteArray("{}") << 404;
    // With the base path /brindova/api/v1, the two ".." steps lead to /brindova/auth/send-code.
    // That lies outside the base, so the existing send-code endpoint must not answer.
    QTest::newRow("outside the base path")
        << QByteArray("POST") << QStringLiteral("/../../auth/send-code") << json << QByteArray("{}")
        << 404;
    // The endpoint exists but takes another method, so the answer is 405 and not the 404 of an
    // unknown path.
    QTest::newRow("GET") << QByteArray("GET") << QStringLiteral("/auth/send-code") << QByteArray()
                         << QByteArray() << 405;
    QTest::newRow("not JSON content type")
        << QByteArray("POST") << QStringLiteral("/auth/send-code") << QByteArray("text/plain")
        << QByteArray("{}") << 415;
    // This body breaks off in the middle, while the next row is well-formed JSON that is a list
    // and not an object. Both must end in 400.
    QTest::newRow("broken JSON") << QByteArray("POST") << QStringLiteral("/auth/send-code") << json
                                 << QByteArray("{\"phone\":") << 400;
    QTest::newRow("JSON list") << QByteArray("POST") << QStringLiteral("/auth/send-code") << json
                               << QByteArray("[1]") << 400;
    // The digits are those of the number that requestErrors() later sends with success. Only the
    // kind is wrong, a JSON number in place of a string.
    QTest::newRow("phone of wrong kind") << QByteArray("POST") << QStringLiteral("/auth/send-code")
                                         << json << QByteArray("{\"phone\":13800000000}") << 400;
    QTest::newRow("phone missing") << QByteArray("POST") << QStringLiteral("/auth/send-code")
                                   << json << QByteArray("{}") << 400;
    QTest::newRow("phone with letters") << QByteArray("POST") << QStringLiteral("/auth/send-code")
                                        << json << QByteArray("{\"phone\":\"138abc\"}") << 400;
    QTest::newRow("SQL in the phone") << QByteArray("POST") << QStringLiteral("/auth/send-code")
                                      << json << QByteArray("{\"phone\":\"1' OR '1'='1\"}") << 400;
    QTest::newRow("unknown purpose")
        << QByteArray("POST") << QStringLiteral("/auth/send-code") << json
        << QByteArray("{\"phone\":\"13800000000\",\"purpose\":\"admin\"}") << 400;
    QTest::newRow("bad e-mail") << QByteArray("POST") << QStringLiteral("/auth/email/send-code")
                                << json << QByteArray("{\"email\":\"no-at-sign\"}") << 400;
    QTest::newRow("code of five digits")
        << QByteArray("POST") << QStringLiteral("/auth/login/phone") << json
        << QByteArray("{\"phone\":\"13800000000\",\"code\":\"12345\"}") << 400;
    // The code has the right shape, unlike the five digits above, but this row never asks for one,
    // so there is nothing it could match.
    QTest::newRow("code never sent")
        << QByteArray("POST") << QStringLiteral("/auth/login/phone") << json
        << QByteArray("{\"phone\":\"13800000000\",\"code\":\"123456\"}") << 400;
    QTest::newRow("display name too long")
        << QByteArray("POST") << QStringLiteral("/auth/signup/phone") << json
        << QByteArray("{\"phone\":\"13800000000\",\"code\":\"123456\",\"display_name\":\"")
            + QByteArray(65, 'x') + "\"}"
        << 400;
}

// Each row starts the service, sends its one request exactly as given and compares the status and
// the form of the answer. A valid request follows, to show that the bad one did no lasting harm.
void TestBackendService::requestErrors()
{
    QFETCH(QByteArray, method);
    QFETCH(QString, path);
    QFETCH(QByteArray, contentType);
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    START_SERVICE();
    const HttpResult reply = postRaw(m_network, url(path), body, contentType, method);
    QCOMPARE(reply.status, status);
    // Every error is {"detail": text}.
    QVERIFY2(!reply.detail().isEmpty(), reply.body.constData());
    // Comparing the whole key list also fails if an error carries any field besides "detail".
    QCOMPARE(reply.json.keys(), QStringList {QStringLiteral("detail")});
    // The service is still there and the tables are whole.
    QCOMPARE(post(QStringLiteral("/auth/send-code"),
                  {{QStringLiteral("phone"), QStringLiteral("13800000000")}})
                 .status,
             200);
}

void TestBackendService::bodyCaps()
{
    // The caps are set low so that one size can fall between them: a text of 4000 characters is
    // above 2048 and well below 65536.
    START_SERVICE({{QStringLiteral("max_body_bytes"), QStringLiteral("2048")},
                   {QStringLiteral("max_feedback_body_bytes"), QStringLiteral("65536")}});
    const QString token = signUpPhone(QStringLiteral("13800000010"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    // The title alone takes 4000 bytes, so the body passes the general cap of 2048 whatever the
    // other fields add. Without the cap this would be an ordinary event.
    const QJsonObject big {
        {QStringLiteral("event_type"), QStringLiteral("book.opened")},
        {QStringLiteral("metadata"),
         QJsonObject {{QStringLiteral("title"), QString(4000, QLatin1Char('x'))}}}};
    QCOMPARE(post(QStringLiteral("/assistant/events"), big, token).status, 413);
    // The feedback form has its own, larger cap: the same size is fine there.
    const QJsonObject report {{QStringLiteral("category"), QStringLiteral("bug")},
                              {QStringLiteral("description"), QString(4000, QLatin1Char('y'))}};
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report).status, 201);
    // The description and the attachment together bring 9000 + 70000 = 79000 characters, above the
    // feedback cap of 65536, so the larger cap is shown to be a limit as well.
    QJsonObject huge = report;
    huge.insert(QStringLiteral("description"), QString(9000, QLatin1Char('z')));
    huge.insert(
        QStringLiteral("attachments"),
        QJsonArray {QJsonObject {{QStringLiteral("file_name"), QStringLiteral("a.log")},
                                 {QStringLiteral("content"), QString(70000, QLatin1Char('l'))}}});
    QCOMPARE(post(QStringLiteral("/feedback/issues"), huge).status, 413);

    // A declared length above the cap is refused before any of the body is sent.
    QTcpSocket socket;
    // A raw socket is used because the test has to promise a length and then send no body, which
    // an ordinary HTTP client call does not do.
    socket.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(socket.waitForConnected(5000));
    // The headers are complete, ending with the blank line, and announce 100000000 bytes of which
    // none follow. A service that waited for the body first would never answer.
    socket.write("POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                 "Content-Type: application/json\r\nContent-Length: 100000000\r\n\r\n");
    QByteArray answer;
    QElapsedTimer waited;
    waited.start();
    // The answer may come in pieces, so they are collected until the blank line that ends its
    // headers. Each wait lasts at most 100 ms and the whole loop about 10 s; after that the check
    // below fails and prints what did arrive.
    while (!answer.contains("\r\n\r\n") && waited.elapsed() < 10000) {
        socket.waitForReadyRead(100);
        answer += socket.readAll();
    }
    QVERIFY2(answer.startsWith("HTTP/1.1 413"), answer.constData());
    // The service goes on serving.
    QCOMPARE(post(QStringLiteral("/auth/send-code"),
                  {{QStringLiteral("phone"), QStringLiteral("13800000011")}})
                 .status,
             200);
}

void TestBackendService::eventsAreStoredPerUser()
{
    START_SERVICE();
    const QString ann = signUpPhone(QStringLiteral("13800000012"))
                            .value(QStringLiteral("access_token"))
                            .toString();
    const QString bob = signUpPhone(QStringLiteral("13800000013"))
                            .value(QStringLiteral("access_token"))
                            .toString();
    // Covers the optional parts in one event: a null note_id, a title outside ASCII and a client
    // time without a zone. All of it must be accepted with 200.
    const QJsonObject event {
        {QStringLiteral("event_type"), QStringLiteral("book.opened")},
        {QStringLiteral("book_id"), 7},
        {QStringLiteral("note_id"), QJsonValue::Null},
        {QStringLiteral("metadata"), QJsonObject {{QStringLiteral("title"), QStringLiteral("书")}}},
        {QStringLiteral("created_at"), QStringLiteral("2024-05-01T08:30:00.000")}};
    QCOMPARE(post(QStringLiteral("/assistant/events"), event, ann).status, 200);
    QCOMPARE(post(QStringLiteral("/assistant/events"), event, ann).status, 200);
    QCOMPARE(post(QStringLiteral("/assistant/events"), event, bob).status, 200);
    // Without a token the event is refused. It must not leave a row either: the counts below would
    // then hold one more group.
    QCOMPARE(post(QStringLiteral("/assistant/events"), event).status, 401);
    // Ann signed up before Bob, and the expected {2, 1} relies on her having the lower user_id:
    // two events of hers, then his one.
    const QVariantList perUser = m_service->query(
        QStringLiteral("SELECT COUNT(*) FROM assistant_events GROUP BY user_id ORDER BY user_id"));
    QCOMPARE(perUser, (QVariantList {2, 1}));
    QCOMPARE(
        m_service->query(QStringLiteral("SELECT metadata FROM assistant_events WHERE book_id = 7"))
            .value(0)
            .toString(),
        QStringLiteral("{\"title\":\"书\"}"));
    // Starting from a copy of the accepted event leaves one wrong field, so the 400 belongs to
    // that field. The copy is taken afresh before the second change.
    QJsonObject wrong = event;
    wrong.insert(QStringLiteral("metadata"), QStringLiteral("text"));
    QCOMPARE(post(QStringLiteral("/assistant/events"), wrong, ann).status, 400);
    wrong = event;
    // A number with a fraction is refused, while the whole number 7 in the same field was accepted
    // above.
    wrong.insert(QStringLiteral("book_id"), 1.5);
    QCOMPARE(post(QStringLiteral("/assistant/events"), wrong, ann).status, 400);
}

void TestBackendService::feedback_data()
{
    QTest::addColumn<QJsonObject>("body");
    QTest::addColumn<int>("status");
    const QJsonObject minimal {
        {QStringLiteral("category"), QStringLiteral("suggestion")},
        {QStringLiteral("description"), QStringLiteral("More themes please")}};
    QTest::newRow("minimal") << minimal << 201;
    // Every refused row starts again from the minimal report that is accepted, then changes one
    // field. Without the reset, an earlier fault would stay in and hide what the later rows are
    // meant to check.
    QJsonObject o = minimal;
    o.insert(QStringLiteral("category"), QStringLiteral("rant"));
    QTest::newRow("unknown category") << o << 400;
    o = minimal;
    // Three spaces are not an empty string, so a check for emptiness alone would let this through.
    o.insert(QStringLiteral("description"), QStringLiteral("   "));
    QTest::newRow("blank description") << o << 400;
    o = minimal;
    o.insert(QStringLiteral("include_logs"), QStringLiteral("yes"));
    QTest::newRow("include_logs of wrong kind") << o << 400;
    o = minimal;
    o.insert(QStringLiteral("attachments"), QJsonObject {});
    QTest::newRow("attachments not a list") << o << 400;
    o = minimal;
    o.insert(QStringLiteral("attachments"),
             QJsonArray {QJsonObject {{QStringLiteral("content"), QStringLiteral("x")}}});
    QTest::newRow("attachment without a name") << o << 400;
    o = minimal;
    o.insert(QStringLiteral("contact"), QString(201, QLatin1Char('c')));
    QTest::newRow("contact too long") << o << 400;
}

void TestBackendService::feedback()
{
    QFETCH(QJsonObject, body);
    QFETCH(int, status);
    START_SERVICE();
    const HttpResult reply = post(QStringLiteral("/feedback/issues"), body);
    QCOMPARE(reply.status, status);
    // The refused rows end here, once the answer is seen to give a reason. What follows holds for
    // a stored report only.
    if (status != 201) {
        QVERIFY(!reply.detail().isEmpty());
        return;
    }
    // Both the number and the id expect the first report in the database, which holds because
    // every row starts its own service and sends a single report.
    QCOMPARE(reply.json.value(QStringLiteral("issue_number")).toString(),
             QStringLiteral("FB-000001"));
    // toInt() gives 0 for anything that is not a JSON number, so an id sent as the string "1"
    // would fail here.
    QCOMPARE(reply.json.value(QStringLiteral("issue_id")).toInt(), 1);
    QCOMPARE(reply.json.value(QStringLiteral("status")).toString(), QStringLiteral("open"));
    // The trailing Z marks the time as UTC in ISO 8601.
    QVERIFY(reply.json.value(QStringLiteral("created_at")).toString().endsWith(QLatin1Char('Z')));
}

void TestBackendService::feedbackKeepsTheAccountAndAttachments()
{
    START_SERVICE();
    const QString token = signUpPhone(QStringLiteral("13800000014"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    // Fills in the optional fields as well, with contact as an explicit null, which must count as
    // not given and not as a wrong kind.
    const QJsonObject report {
        {QStringLiteral("category"), QStringLiteral("bug")},
        {QStringLiteral("description"), QStringLiteral("Crash on open")},
        {QStringLiteral("contact"), QJsonValue::Null},
        {QStringLiteral("page_context"), QStringLiteral("settings")},
        {QStringLiteral("book_id"), 3},
        {QStringLiteral("include_logs"), true},
        {QStringLiteral("attachments"),
         QJsonArray {QJsonObject {{QStringLiteral("type"), QStringLiteral("log")},
                                  {QStringLiteral("file_name"), QStringLiteral("a.log")},
                                  {QStringLiteral("content"), QStringLiteral("line")},
                                  {QStringLiteral("size_bytes"), 4}}}}};
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report, token).status, 201);
    // A token the service does not know files the report without an account.
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report, QStringLiteral("stale")).status, 201);
    // COUNT(user_id) passes over NULLs. Two reports were filed, so a result of 1 means that one is
    // tied to the account and the other has none.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(user_id) FROM feedback_issues"))
                 .value(0)
                 .toInt(),
             1);
    // Both reports keep their attachment, also the one without an account. The two names are
    // equal, so the order of the rows does not matter.
    QCOMPARE(m_service->query(QStringLiteral("SELECT file_name FROM feedback_attachments")),
             (QVariantList {QStringLiteral("a.log"), QStringLiteral("a.log")}));
}

void TestBackendService::unstorableCharactersAreRefused_data()
{
    // A body with "%1" where a JSON string escape goes, the table that would
    // keep it, the escape that no database stores as sent (half a surrogate
    // pair, or U+0000) and the refusal's words.
    QTest::addColumn<QString>("path");
    // Two kinds of marker are in use. "%1" is filled by arg() at each sending, while "{code}" is
    // replaced once in the test, because a code can only be requested when the service is running.
    QTest::addColumn<QString>("body");
    QTest::addColumn<QString>("stored");
    QTest::addColumn<QString>("escape");
    QTest::addColumn<QString>("detail");
    const QString halfPair = QStringLiteral("字段 %1 含有无效的 Unicode 字符");
    const QString nul = QStringLiteral("字段 %1 不能含有空字符（U+0000）");
    const QString signUp
        = QStringLiteral(R"({"phone":"13800000030","code":"{code}","display_name":"a%1b"})");
    const QString description = QStringLiteral(R"({"category":"bug","description":"%1 crash"})");
    QTest::newRow("sign-up name, first half")
        << QStringLiteral("/auth/signup/phone") << signUp
        << QStringLiteral("SELECT display_name FROM users") << QStringLiteral("\\ud800")
        << halfPair.arg(QLatin1String("display_name"));
    QTest::newRow("feedback, second half")
        << QStringLiteral("/feedback/issues") << description
        << QStringLiteral("SELECT description FROM feedback_issues") << QStringLiteral("\\udc00")
        << halfPair.arg(QLatin1String("description"));
    // Both halves are there, but the low one, de00, comes before the high one, d83d. That makes
    // two lone halves and no pair, so looking only for the presence of both would miss it.
    QTest::newRow("feedback, halves the wrong way round")
        << QStringLiteral("/feedback/issues") << description
        << QStringLiteral("SELECT description FROM feedback_issues")
        << QStringLiteral("\\ude00\\ud83d") << halfPair.arg(QLatin1String("description"));
    // The high half is the last character of the text, so a check that looks at the next character
    // finds none.
    QTest::newRow("attachment, first half at the end")
        << QStringLiteral("/feedback/issues")
        << QStringLiteral(R"({"category":"bug","description":"crash",)"
                          R"("attachments":[{"file_name":"a.log","content":"log %1"}]})")
        << QStringLiteral("SELECT content FROM feedback_attachments") << QStringLiteral("\\ud83d")
        << halfPair.arg(QLatin1String("content"));
    // The fault sits in a key, so there is no sound field name to report and the refusal names the
    // object that holds it, metadata.
    QTest::newRow("event, key of its metadata")
        << QStringLiteral("/assistant/events")
        << QStringLiteral(R"({"event_type":"book.opened","metadata":{"%1":1}})")
        << QStringLiteral("SELECT metadata FROM assistant_events") << QStringLiteral("\\udfff")
        << halfPair.arg(QLatin1String("metadata"));
    // A list element has no name of its own. The refusal names the nearest key above it, tags, and
    // not the outer metadata.
    QTest::newRow("event, metadata in a list")
        << QStringLiteral("/assistant/events")
        << QStringLiteral(R"({"event_type":"book.opened","metadata":{"tags":["x","%1"]}})")
        << QStringLiteral("SELECT metadata FROM assistant_events") << QStringLiteral("\\udbff")
        << halfPair.arg(QLatin1String("tags"));
    QTest::newRow("NUL, sign-up name")
        << QStringLiteral("/auth/signup/phone") << signUp
        << QStringLiteral("SELECT display_name FROM users") << QStringLiteral("\\u0000")
        << nul.arg(QLatin1String("display_name"));
    QTest::newRow("NUL, feedback description")
        << QStringLiteral("/feedback/issues") << description
        << QStringLiteral("SELECT description FROM feedback_issues") << QStringLiteral("\\u0000")
        << nul.arg(QLatin1String("description"));
    QTest::newRow("NUL, feedback contact")
        << QStringLiteral("/feedback/issues")
        << QStringLiteral(R"({"category":"bug","description":"crash","contact":"me%1"})")
        << QStringLiteral("SELECT contact FROM feedback_issues") << QStringLiteral("\\u0000")
        << nul.arg(QLatin1String("contact"));
    QTest::newRow("NUL, attachment name")
        << QStringLiteral("/feedback/issues")
        << QStringLiteral(R"({"category":"bug","description":"crash",)"
                          R"("attachments":[{"file_name":"a%1.log","content":"log"}]})")
        << QStringLiteral("SELECT file_name FROM feedback_attachments")
        << QStringLiteral("\\u0000") << nul.arg(QLatin1String("file_name"));
    QTest::newRow("NUL, event type")
        << QStringLiteral("/assistant/events") << QStringLiteral(R"({"event_type":"book.%1"})")
        << QStringLiteral("SELECT event_type FROM assistant_events") << QStringLiteral("\\u0000")
        << nul.arg(QLatin1String("event_type"));
    // The request calls the field "message" while the table keeps it as "content", so the refusal
    // must use the request's word. The query is limited to the user's role so that only the sent
    // text is counted.
    QTest::newRow("NUL, chat message")
        << QStringLiteral("/assistant/chat/stream")
        << QStringLiteral(R"({"message":"what is %1 this?"})")
        << QStringLiteral("SELECT content FROM assistant_messages WHERE role = 'user'")
        << QStringLiteral("\\u0000") << nul.arg(QLatin1String("message"));
}

// Sends the same body twice, first with the bad escape and then with a sound character. The first
// must leave no row and the second exactly one, which shows that the character was the reason for
// the refusal.
void TestBackendService::unstorableCharactersAreRefused()
{
    QFETCH(QString, path);
    QFETCH(QString, body);
    QFETCH(QString, stored);
    QFETCH(QString, escape);
    QFETCH(QString, detail);
    START_SERVICE();
    QString token;
    // What has to exist beforehand depends on the path: assistant requests need an account, a
    // sign-up needs a real code, and feedback goes without either. The sign-up rows must not
    // create an account here, as their query expects an empty users table.
    if (path.startsWith(QLatin1String("/assistant/")))
        token = signUpPhone(QStringLiteral("13800000031"))
                    .value(QStringLiteral("access_token"))
                    .toString();
    else if (path == QLatin1String("/auth/signup/phone"))
        body.replace(QLatin1String("{code}"),
                     requestCode(QStringLiteral("phone"), QStringLiteral("13800000030")));
    // arg() returns a new string and leaves body as it is, so "%1" is still there for the second
    // call. An empty token means that no authorization is passed.
    const auto send = [&](const QString &text) {
        return postRaw(m_network, url(path), body.arg(text).toUtf8(), "application/json", "POST",
                       token.isEmpty() ? QByteArray() : "Bearer " + token.toUtf8());
    };
    // SQLite would keep a broken character or a U+0000, PostgreSQL a "?"
    // or nothing at all (it ends its texts at U+0000).
    const HttpResult refused = send(escape);
    QCOMPARE(refused.status, 400);
    QCOMPARE(refused.json.keys(), QStringList {QStringLiteral("detail")});
    QCOMPARE(refused.detail(), detail);
    // The status alone would not show whether something was written before the refusal, so the
    // table itself must be empty.
    QCOMPARE(m_service->query(stored), QVariantList {});
    // A whole pair (an emoji) is kept as sent.
    const HttpResult accepted = send(QStringLiteral("\\ud83d\\ude00"));
    // A stored report answers 201, while events and sign-ups answer 200.
    QVERIFY2(accepted.status == 200 || accepted.status == 201, accepted.body.constData());
    const QVariantList rows = m_service->query(stored);
    QCOMPARE(rows.size(), 1);
    // The rows put other text around the character, such as "a" and "b" or a whole JSON object, so
    // the check is for containing it and not for equality.
    QVERIFY2(rows.at(0).toString().contains(QStringLiteral("😀")),
             qPrintable(rows.at(0).toString()));
}

void TestBackendService::schemaIsVersionedAndMigratedOnce()
{
    START_SERVICE();
    signUpPhone(QStringLiteral("13800000015"));
    // The same process object is stopped and started again, so the second start meets a database
    // that already has the schema and one account.
    m_service->stop();
    QVERIFY(m_service->start());
    QCOMPARE(m_service->query(QStringLiteral("SELECT version FROM schema_version")),
             (QVariantList {5}));
    // The second start must find the version current and leave the schema alone, and the account
    // must still be there afterwards.
    QVERIFY(!m_service->log().contains(QLatin1String("schema migrated")));
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM users")).value(0).toInt(), 1);
}

void TestBackendService::nothingIsLostWhenKilledDuringSignUps()
{
    START_SERVICE();
    // Sign-ups run in parallel; the service is killed while they are under
    // way. Every sign-up that was answered must be in the database after a
    // restart, with a session that still works.
    constexpr int kSignUps = 40;
    QList<QPair<QString, QString>> codes; // phone, code
    // All codes are fetched before the first sign-up, so the kill can only fall on sign-ups.
    for (int i = 0; i < kSignUps; ++i) {
        // The index is padded to four digits: 7 becomes "0007" and the phone 13700000007, which
        // keeps all numbers at eleven digits and distinct.
        const QString phone = QStringLiteral("1370000%1").arg(i, 4, 10, QLatin1Char('0'));
        codes.append({phone, requestCode(QStringLiteral("phone"), phone)});
    }
    QHash<QString, QString> answered; // phone -> token
    QList<QNetworkReply *> replies;
    // post() returns at once and the requests move on only while an event loop runs, so all forty
    // are queued before the first is awaited.
    for (const auto &[phone, code] : codes) {
        QNetworkRequest request(QUrl(url(QStringLiteral("/auth/signup/phone"))));
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        QNetworkReply *reply
            = m_network.post(request,
                             QJsonDocument(QJsonObject {{QStringLiteral("phone"), phone},
                                                        {QStringLiteral("code"), code}})
                                 .toJson(QJsonDocument::Compact));
        // Replies finish in any order, so each carries its phone along for the lookup after the
        // kill.
        reply->setProperty("phone", phone);
        replies.append(reply);
    }
    // Let some finish, then kill.
    QTRY_VERIFY_WITH_TIMEOUT(std::count_if(replies.cbegin(), replies.cend(),
                                           [](QNetworkReply *r) { return r->isFinished(); })
                                 >= 5,
                             TestWait::kLimitMs);
    // At least five replies have finished by now, while others may be anywhere between unsent and
    // committed. kill() is used, not stop(), as the test is about an end without an orderly
    // shutdown.
    m_service->kill();
    for (QNetworkReply *reply : replies) {
        // A reply cut off by the kill still has to finish, with an error, and that needs an event
        // loop. The signal cannot slip in between the test and the connect, because it is
        // delivered by this thread's loop, and the timer bounds the wait to 10 s for each reply.
        if (!reply->isFinished()) {
            QEventLoop loop;
            QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
            QTimer::singleShot(10000, &loop, &QEventLoop::quit);
            loop.exec();
        }
        // Only an answer of 200 is a promise that must hold. A reply that never got a status line
        // gives 0 here and is left out.
        if (reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt() == 200) {
            const QJsonObject session = QJsonDocument::fromJson(reply->readAll()).object();
            answered.insert(reply->property("phone").toString(),
                            session.value(QStringLiteral("access_token")).toString());
        }
        reply->deleteLater();
    }
    // Finished replies could also have failed, so this makes sure that there are enough real
    // successes for the checks below to mean something.
    QVERIFY(answered.size() >= 5);

    QVERIFY(m_service->start());
    // There may be more phones than answers: a sign-up can be stored and the process killed before
    // its reply gets out. So the check goes one way, from the answered ones to the table.
    const QVariantList phones = m_service->query(QStringLiteral("SELECT phone FROM users"));
    for (auto it = answered.cbegin(); it != answered.cend(); ++it) {
        QVERIFY2(phones.contains(it.key()), qPrintable(it.key()));
        const HttpResult verify
            = post(QStringLiteral("/auth/password/verify"),
                   {{QStringLiteral("password"), QStringLiteral("x")}}, it.value());
        QCOMPARE(verify.status, 400); // the token is known; there is no password yet
    }
    // Every stored account has exactly one session and its code is used up.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).toInt(),
             phones.size());
    // An account, its session and its used code must be stored together or not at all. Hence both
    // counts are compared with the stored accounts and not with kSignUps: if 12 were stored, 12
    // sessions and 12 used codes are expected.
    QCOMPARE(m_service
                 ->query(QStringLiteral(
                     "SELECT COUNT(*) FROM verification_codes WHERE consumed_at IS NOT NULL"))
                 .value(0)
                 .toInt(),
             phones.size());
}

// Fills the service's request threads with open connections, restarts the database under them and
// expects every later request to succeed. The scope guard is declared after the cluster and so
// runs before the cluster is destroyed; cleanup() would come only after that.
void TestBackendService::postgresRestartCostsNoFailedRequest()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend != QLatin1String("postgresql"))
        QSKIP("PostgreSQL restarts under the service; SQLite is a file");
    if (!BackendProcess::postgresAvailable())
        QSKIP("BRINDOVA_TEST_POSTGRES_URL is not set: run through scripts/test.sh, which starts a "
              "throw-away PostgreSQL");
    // A cluster of this test's own: the other tests keep the shared one.
    PostgresCluster cluster;
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    // The service and its database go before the cluster does.
    const auto stopService = qScopeGuard([this] { m_service.reset(); });
    // The service is set up by hand here because it must be pointed at the private cluster before
    // it starts.
    m_service = std::make_unique<BackendProcess>(backend);
    m_service->setPostgresUrl(cluster.url());
    constexpr int kWorkers = 4;
    // The number of request threads is fixed so that the test knows how many connections to wait
    // for.
    QVERIFY2(m_service->start({{QStringLiteral("worker_threads"), QString::number(kWorkers)}},
                              {QStringLiteral("--dev")}),
             qPrintable(m_service->lastError()));
    const QString token = signUpPhone(QStringLiteral("13800000031"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    QVERIFY(!token.isEmpty());
    // Every request thread has its connection open.
    const auto connections = [this] {
        // Counts the sessions on the service's database. The query itself runs in a session there,
        // which the pid condition leaves out.
        return m_service
            ->query(
                QStringLiteral("SELECT COUNT(*) FROM pg_stat_activity"
                               " WHERE datname = current_database() AND pid <> pg_backend_pid()"))
            .value(0)
            .toInt();
    };
    // One wave of 16 requests may be served by fewer than four threads, so waves are repeated
    // until four connections are seen, 50 at most. Requests in these waves must succeed too.
    for (int wave = 0; wave < 50 && connections() < kWorkers; ++wave)
        QCOMPARE(homeRequestsAtOnce(token, 4 * kWorkers), QList<int>(4 * kWorkers, 200));
    QVERIFY(connections() >= kWorkers);

    QVERIFY2(cluster.restart(), qPrintable(cluster.lastError()));
    // Each thread finds its connection dead at its next statement, opens a
    // new one and carries on: no request fails for it.
    const QList<int> afterRestart = homeRequestsAtOnce(token, 4 * kWorkers);
    // Logged before the comparison, which returns from the test when it fails and shows only where
    // the lists first differ.
    qInfo("after the restart: %lld of %d requests answered 503", afterRestart.count(503),
          4 * kWorkers);
    QCOMPARE(afterRestart, QList<int>(4 * kWorkers, 200));
    // Work that writes is done once.
    for (int i = 0; i < kWorkers; ++i) {
        // Gives the phones 13800000040 to 13800000043, none of which is the one signed up above.
        const QString phone = QStringLiteral("1380000004%1").arg(i);
        const QJsonObject session = signUpPhone(phone);
        QVERIFY2(session.contains(QStringLiteral("access_token")), qPrintable(phone));
    }
    // The first account and one for each of the four sign-ups make 5. A sign-up lost in the
    // reconnection, or stored twice, would change the count.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM users")).value(0).toInt(),
             1 + kWorkers);
    // Proves that the restart did reach the service's connections; without this line the test
    // could pass with nothing having been lost. The spaces around 503 keep longer numbers from
    // matching.
    QVERIFY(m_service->log().contains(QLatin1String("database connection lost")));
    QVERIFY(!m_service->log().contains(QLatin1String(" 503 ")));
}

void TestBackendService::aStatementThatFailsIsNotRunAgain()
{
    QFETCH_GLOBAL(QString, backend);
    if (backend != QLatin1String("postgresql"))
        QSKIP("Only PostgreSQL connections are opened again");
    START_SERVICE();
    const QString token = signUpPhone(QStringLiteral("13800000051"))
                              .value(QStringLiteral("access_token"))
                              .toString();
    // A statement refused on a live connection fails once, as it is.
    m_service->query(QStringLiteral("ALTER TABLE assistant_events ADD CONSTRAINT refused_type"
                                    " CHECK (event_type <> 'refused')"));
    // The service itself accepts "refused" as a type; only the constraint added above turns it
    // down, so the failure arises in the database while the connection stays up.
    const auto event = [&](const QString &type) {
        return post(QStringLiteral("/assistant/events"), {{QStringLiteral("event_type"), type}},
                    token)
            .status;
    };
    QCOMPARE(event(QStringLiteral("refused")), 503);
    // The failed statement must not spoil the connection or the service for the next request.
    QCOMPARE(event(QStringLiteral("accepted")), 200);
    const QString log = m_service->log();
    // Running the statement again would meet the same constraint and log a second failure, so a
    // count of exactly 1 shows a single attempt.
    QCOMPARE(log.count(QLatin1String("database error: statement failed")), 1);
    // A refused statement must not be taken for a broken connection, which is the case where
    // opening a new one is right.
    QVERIFY(!log.contains(QLatin1String("database connection lost")));
    QCOMPARE(m_service->query(QStringLiteral("SELECT event_type FROM assistant_events")),
             QVariantList({QStringLiteral("accepted")}));
}

// The guiless main gives the tests an event loop, which the network calls need, without a display.
// The moc include below is needed because the class with Q_OBJECT is defined in a source file.
QTEST_GUILESS_MAIN(TestBackendService)
#include "tst_service.moc"
