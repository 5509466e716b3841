// The assistant endpoints of the real service, on SQLite and PostgreSQL: the
// home context, the chat stream's framing and history, the whitelist, the
// caps, and answers from an OpenAI-compatible model (a scripted one here).
#include "backend_test_base.h"

#include "services/assistant_action_catalog.h"
#include "support/scripted_chat_server.h"
#include "support/test_wait.h"

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QTcpSocket>

namespace {

// A chat stream as the test saw it: every event in order with the time it
// arrived, counted from the request.
struct ChatStream
{
    // Stays 0 when no response head arrived before the time limit, because a missing status
    // attribute converts to 0. Comparing it with 200 therefore also catches a service that never
    // answered.
    int status = 0;
    QByteArray contentType;
    // Filled just for a status other than 200. A refusal comes as one plain JSON body and not as
    // event lines, so it is kept raw here while `events` stays empty.
    QByteArray errorBody;
    QList<QJsonObject> events;
    // Runs parallel to `events`: the entry at an index is the time of the event at the same index.
    // Both lists are appended together and must stay that way. Events that came in one network
    // read get nearly the same time, which is how buffering shows.
    QList<qint64> arrivedMs;
    // False means the time limit ended the wait and the lists hold what had arrived by then.
    bool finished = false;

    // An event without a type gives an empty string and is not skipped, so a malformed event still
    // shows up when a test compares the whole sequence.
    QStringList types() const
    {
        QStringList list;
        for (const QJsonObject &event : events)
            list << event.value(QStringLiteral("type")).toString();
        return list;
    }
    // Joins the answer's pieces in order of arrival. The type must be exactly "delta", so the text
    // of a "reasoning_delta" is left out and the result can be compared with the content of the
    // final reply.
    QString text() const
    {
        QString text;
        for (const QJsonObject &event : events) {
            if (event.value(QStringLiteral("type")).toString() == QLatin1String("delta"))
                text += event.value(QStringLiteral("delta")).toString();
        }
        return text;
    }
    // Read from the first event, so it is known even when the stream later ends in an error. It is
    // 0 if there are no events or the field is missing, hence the checks for a value above 0
    // before the id is used again.
    qint64 sessionId() const
    {
        return events.isEmpty() ? 0
                                : events.first().value(QStringLiteral("session_id")).toInteger();
    }
    // Taken from the last event, since the whole reply comes at the end of a stream. A stream that
    // ended with an error event, or had no events, gives an empty object, and lookups in it yield
    // empty values.
    QJsonObject reply() const
    {
        return events.isEmpty() ? QJsonObject()
                                : events.last().value(QStringLiteral("reply")).toObject();
    }
};

// A reader with one book, one note and a remembered focus. The tests rely on these values: the
// progress of 0.375 is what the home page shows as 38%, and the title turns up in the opening
// message and in the system message sent to the model. The note refers to the same book, so the
// two parts agree.
QJsonObject bookContext(qint64 bookId = 3, const QString &title = QStringLiteral("三体"))
{
    return QJsonObject {
        {QStringLiteral("current_book"),
         QJsonObject {{QStringLiteral("book_id"), bookId},
                      {QStringLiteral("title"), title},
                      {QStringLiteral("format"), QStringLiteral("epub")},
                      {QStringLiteral("progress"), 0.375}}},
        {QStringLiteral("recent_notes"),
         QJsonArray {QJsonObject {{QStringLiteral("note_id"), 9},
                                  {QStringLiteral("book_id"), bookId},
                                  {QStringLiteral("book_title"), title},
                                  {QStringLiteral("content"), QStringLiteral("黑暗森林")}}}},
        {QStringLiteral("recent_events"), QJsonArray {}},
        {QStringLiteral("user_memory"),
         QJsonObject {{QStringLiteral("learning_focus_summary"), QStringLiteral("在读科幻")}}},
        {QStringLiteral("persona_id"), QStringLiteral("warm_companion")},
        {QStringLiteral("persona_name"), QStringLiteral("温和陪伴")}};
}

} // namespace

class TestBackendAssistant : public BackendTestBase
{
    Q_OBJECT
private slots:
    // These are global rows: each test runs once per row, with a service of its own. SQLITE_ONLY()
    // reads the same "backend" column to leave rows out.
    void initTestCase_data() { addBackendRows(); }
    // Runs after each test and data row, also when a check failed and returned early, so no
    // service is carried over into the next one. By then the scripted model, a local of the test,
    // is already gone.
    void cleanup() { m_service.reset(); }

    void homeContext();
    void chatHistoryBelongsToTheAccount();
    // Qt Test calls a slot ending in _data to fill the table for the slot of the same name without
    // that ending, so the two names must be changed together.
    void chatRequestErrors_data();
    void chatRequestErrors();
    void streamFraming();
    void operationsAreWhitelisted_data();
    void operationsAreWhitelisted();
    void bodyCaps();
    void modelAnswersWithHistory();
    void modelPiecesAreFlushedAsTheyArrive();
    void modelFailureFallsBackToTheLocalResponder();
    void modelAnswerFramings_data();
    void modelAnswerFramings();
    void hungModelGivesWayBeforeTheClientGivesUp();
    void modelChatsKeepNoMemory();
    void runningAnswersFinishOnSigterm();

private:
    QString signUp(const QString &phone)
    {
        return signUpPhone(phone).value(QStringLiteral("access_token")).toString();
    }

    // Posts a question and reads the stream until it ends.
    ChatStream chat(const QString &token, const QJsonObject &body,
                    int timeoutMs = TestWait::kLimitMs)
    {
        QNetworkRequest request {QUrl(url(QStringLiteral("/assistant/chat/stream")))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        // Started before the request is posted, so the arrival times include connecting and the
        // service's own work, not just the gaps between events.
        QElapsedTimer clock;
        clock.start();
        QNetworkReply *reply
            = m_network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
        ChatStream stream;
        QByteArray buffer;
        // Runs for each portion of data and once more after the wait. It refers to locals of this
        // function; the connections hang on `loop`, which is declared after them and so destroyed
        // first, and no late signal can reach a dead local.
        const auto readLines = [&] {
            stream.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
            stream.contentType = reply->rawHeader("Content-Type");
            // The body of a refusal is left unread in the reply, so that the read after the loop
            // gets it in one piece.
            if (stream.status != 200)
                return;
            buffer += reply->readAll();
            // A network read can end in the middle of a line. Whole lines are taken out and the
            // tail waits in `buffer` for the next read: from `data: {"a":1}`, two newlines and
            // `da`, one event is read and `da` stays.
            qsizetype end = 0;
            while ((end = buffer.indexOf('\n')) >= 0) {
                const QByteArray line = buffer.left(end).trimmed();
                buffer.remove(0, end + 1);
                // An event is closed by an empty line, so an empty line separates events and is no
                // event itself.
                if (line.isEmpty())
                    continue;
                // Inside a lambda this check returns from the lambda only. The test is marked as
                // failed, but the chat goes on with the lines that follow. The prefix is six
                // characters long, which is what mid(6) below cuts off.
                QVERIFY2(line.startsWith("data: "), line.constData());
                const QJsonDocument event = QJsonDocument::fromJson(line.mid(6));
                QVERIFY2(event.isObject(), line.constData());
                stream.events.append(event.object());
                stream.arrivedMs.append(clock.elapsed());
            }
        };
        // A nested event loop lets the reply's signals arrive while the caller waits. It ends when
        // the reply finishes or the limit passes, whichever comes first.
        QEventLoop loop;
        connect(reply, &QNetworkReply::readyRead, &loop, readLines);
        connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
        // A reply that is already finished will not emit finished() again; entering the loop then
        // would wait for the full time limit.
        if (!reply->isFinished())
            loop.exec();
        // Picks up what came together with the end of the reply. It also sets the status when no
        // data signal was ever emitted, as with an empty body.
        readLines();
        stream.finished = reply->isFinished();
        if (stream.status != 200)
            stream.errorBody = reply->readAll();
        reply->deleteLater();
        return stream;
    }

    // The session id is a JSON value, not a number, so that null can be sent: null begins a new
    // session, a number continues that one. Null is the default, so chats in a loop do not pile up
    // history in one session.
    QJsonObject question(const QString &message, const QJsonValue &sessionId = QJsonValue::Null,
                         const QJsonObject &context = bookContext())
    {
        return {{QStringLiteral("message"), message},
                {QStringLiteral("session_id"), sessionId},
                {QStringLiteral("scene"), QStringLiteral("home")},
                {QStringLiteral("context"), context}};
    }

    // The model's address is taken from the scripted server, so it has to exist before the service
    // is configured. The timeout matters when the script falls silent: tests that provoke this
    // pass a few seconds, or they would wait for the full 20.
    QMap<QString, QString> modelConfig(const ScriptedChatServer &model, int timeoutSeconds = 20)
    {
        return {{QStringLiteral("model_base_url"), model.baseUrl()},
                {QStringLiteral("model_name"), QStringLiteral("reader-model")},
                {QStringLiteral("model_api_key"), QStringLiteral("sk-secret-4f9a7c")},
                {QStringLiteral("model_timeout_seconds"), QString::number(timeoutSeconds)}};
    }

    // Looks for the beginning of the key, so a shortened key in the log is found as well. It
    // judges just what the log holds when called and therefore belongs after the chats it is to
    // cover.
    void verifyKeyNeverLogged() { QVERIFY(!m_service->log().contains(QLatin1String("sk-secret"))); }
};

// Tests of the transport and the model call, which do not depend on the
// database, run on SQLite alone.
#define SQLITE_ONLY()                                                                              \
    do {                                                                                           \
        QFETCH_GLOBAL(QString, backend);                                                           \
        if (backend != QLatin1String("sqlite"))                                                    \
            QSKIP("Does not depend on the database");                                              \
    } while (false)

void TestBackendAssistant::homeContext()
{
    START_SERVICE();
    const QString token = signUp(QStringLiteral("13900000001"));

    // A book, notes and a remembered focus give seven prompts; six are sent.
    HttpResult home = post(QStringLiteral("/assistant/home-context"),
                           {{QStringLiteral("context"), bookContext()}}, token);
    // Checked before the fields, because an error body would otherwise show up as puzzling empty
    // values below.
    QCOMPARE(home.status, 200);
    const QJsonArray prompts = home.json.value(QStringLiteral("quick_prompts")).toArray();
    QCOMPARE(prompts.size(), 6);
    QCOMPARE(prompts.first().toString(), QStringLiteral("回顾一下你记住的我的学习重点"));
    QCOMPARE(home.json.value(QStringLiteral("current_book"))
                 .toObject()
                 .value(QStringLiteral("title"))
                 .toString(),
             QStringLiteral("三体"));
    const QJsonObject opening = home.json.value(QStringLiteral("opening_message")).toObject();
    QCOMPARE(opening.value(QStringLiteral("role")).toString(), QStringLiteral("assistant"));
    QCOMPARE(opening.value(QStringLiteral("message_type")).toString(),
             QStringLiteral("reading_summary"));
    // The progress of 0.375 is 37.5%, which has to be rounded up to 38 and not cut to 37. Only the
    // beginning is fixed, so the rest of the message may change without touching the test.
    QVERIFY(opening.value(QStringLiteral("content"))
                .toString()
                .startsWith(QStringLiteral("你最近在读《三体》，读到 38% 了。")));
    // The trailing Z marks the time as UTC, so a client in another time zone does not read it as
    // local time.
    QVERIFY(opening.value(QStringLiteral("created_at")).toString().endsWith(QLatin1Char('Z')));
    QVERIFY(opening.value(QStringLiteral("proposed_operations")).toArray().isEmpty());

    // Without a context: the newcomer's opening and the four fixed prompts.
    home = post(QStringLiteral("/assistant/home-context"), {}, token);
    QCOMPARE(home.status, 200);
    QCOMPARE(home.json.value(QStringLiteral("quick_prompts")).toArray().size(), 4);
    // isNull() is false for a missing key, so this demands that the field is present with the
    // value null.
    QVERIFY(home.json.value(QStringLiteral("current_book")).isNull());

    // A context of the wrong kind is refused with a detail.
    for (const QJsonValue &wrong :
         {QJsonValue(QStringLiteral("book")),
          QJsonValue(QJsonObject {{QStringLiteral("recent_notes"), QStringLiteral("x")}}),
          QJsonValue(QJsonObject {{QStringLiteral("persona_id"), 7}})}) {
        // The three values are wrong at different depths: the context itself a text, a list inside
        // it a text, and a text inside it a number. Checking the outermost type alone would let
        // the last two through.
        home = post(QStringLiteral("/assistant/home-context"), {{QStringLiteral("context"), wrong}},
                    token);
        QCOMPARE(home.status, 400);
        QVERIFY(!home.detail().isEmpty());
    }
}

void TestBackendAssistant::chatHistoryBelongsToTheAccount()
{
    START_SERVICE();
    const QString ann = signUp(QStringLiteral("13900000002"));
    const QString bob = signUp(QStringLiteral("13900000003"));

    // Without a session id a new session begins.
    const ChatStream first = chat(ann, question(QStringLiteral("你是谁")));
    QCOMPARE(first.status, 200);
    // Everything below depends on this id. Had the event lacked it, the value would be 0, so it is
    // checked before it is sent back.
    const qint64 session = first.sessionId();
    QVERIFY(session > 0);
    const ChatStream second = chat(ann, question(QStringLiteral("接下来怎么读"), session));
    QCOMPARE(second.status, 200);
    QCOMPARE(second.sessionId(), session);
    for (const QJsonObject &event : second.events)
        QCOMPARE(event.value(QStringLiteral("session_id")).toInteger(), session);
    // The same account asks again without an id. This must open another session and not slip into
    // the latest one; it is also why the query below expects four messages in the first session
    // and not six.
    const ChatStream fresh = chat(ann, question(QStringLiteral("你是谁")));
    QVERIFY(fresh.sessionId() > 0);
    QVERIFY(fresh.sessionId() != session);

    // The history is in the database, question and reply in turn.
    QCOMPARE(m_service->query(QStringLiteral("SELECT role FROM assistant_messages"
                                             " WHERE session_id = ? ORDER BY id"),
                              {session}),
             (QVariantList {QStringLiteral("user"), QStringLiteral("assistant"),
                            QStringLiteral("user"), QStringLiteral("assistant")}));
    // Row 1 is the second answer, as rows count from 0. What was stored must equal what the reader
    // was sent, or a reopened conversation would differ from the one first seen.
    QCOMPARE(m_service
                 ->query(QStringLiteral("SELECT content FROM assistant_messages"
                                        " WHERE session_id = ? AND role = 'assistant' ORDER BY id"),
                         {session})
                 .value(1)
                 .toString(),
             second.reply().value(QStringLiteral("content")).toString());

    // Another account cannot continue it, nor can anyone continue a session
    // that does not exist; both are refused alike and nothing is stored.
    const qint64 before
        = m_service->query(QStringLiteral("SELECT COUNT(*) FROM assistant_messages"))
              .value(0)
              .toLongLong();
    // The first id exists but is Ann's; the second lies far beyond the few sessions made here. The
    // same status for both keeps the answer from telling Bob which ids exist.
    for (const qint64 foreign : {session, session + 1000}) {
        const ChatStream refused = chat(bob, question(QStringLiteral("你是谁"), foreign));
        QCOMPARE(refused.status, 404);
        QVERIFY(refused.events.isEmpty());
        // The refusal must come before the stream begins: once a 200 and the first event are out,
        // the status can no longer be changed. So the body is a plain JSON object with a detail.
        QVERIFY(!QJsonDocument::fromJson(refused.errorBody)
                     .object()
                     .value(QStringLiteral("detail"))
                     .toString()
                     .isEmpty());
    }
    // Counted over all sessions, not just Ann's, so a refused question stored under a new session
    // would be noticed too.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM assistant_messages"))
                 .value(0)
                 .toLongLong(),
             before);
    // Bob's own sessions are his.
    const ChatStream bobs = chat(bob, question(QStringLiteral("你是谁")));
    // Two refusals do not stop Bob from chatting. Ann owns two sessions by now and Bob one, so the
    // query counts distinct owners, not sessions.
    QCOMPARE(bobs.status, 200);
    QCOMPARE(
        m_service->query(QStringLiteral("SELECT COUNT(DISTINCT user_id) FROM assistant_sessions"))
            .value(0)
            .toInt(),
        2);
}

void TestBackendAssistant::chatRequestErrors_data()
{
    // Raw bytes, so that each body goes out exactly as written, with a fraction or a wrong type in
    // it, and no JSON builder stands in between.
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<int>("status");
    QTest::newRow("no message") << QByteArray(R"({"session_id":null})") << 400;
    QTest::newRow("blank message") << QByteArray(R"({"message":"   "})") << 400;
    QTest::newRow("message not a text") << QByteArray(R"({"message":5})") << 400;
    QTest::newRow("session id a text") << QByteArray(R"({"message":"hi","session_id":"1"})") << 400;
    QTest::newRow("session id a fraction")
        << QByteArray(R"({"message":"hi","session_id":1.5})") << 400;
    QTest::newRow("context a list") << QByteArray(R"({"message":"hi","context":[]})") << 400;
    QTest::newRow("book of the wrong kind")
        << QByteArray(R"({"message":"hi","context":{"current_book":{"title":3}}})") << 400;
    QTest::newRow("SQL in the session id")
        << QByteArray(R"({"message":"hi","session_id":"1 OR 1=1"})") << 400;
    // The raw string pieces form the JSON around 8001 letters. They are ASCII, so characters and
    // bytes come to the same number and the row does not depend on which of the two is counted.
    QTest::newRow("message too long")
        << QByteArray(R"({"message":")") + QByteArray(8001, 'x') + R"("})" << 400;
}

void TestBackendAssistant::chatRequestErrors()
{
    QFETCH(QByteArray, body);
    QFETCH(int, status);
    START_SERVICE();
    const QString token = signUp(QStringLiteral("13900000004"));
    const HttpResult reply = postRaw(m_network, url(QStringLiteral("/assistant/chat/stream")), body,
                                     "application/json", "POST", "Bearer " + token.toUtf8());
    QCOMPARE(reply.status, status);
    // The detail is the only key: no session id or half-made reply may come along with a refusal.
    QCOMPARE(reply.json.keys(), QStringList {QStringLiteral("detail")});
    // The token is checked before anything else.
    QCOMPARE(postRaw(m_network, url(QStringLiteral("/assistant/chat/stream")), body,
                     "application/json", "POST")
                 .status,
             401);
    // Neither the refused body nor the request without a token may leave a session behind, so a
    // session must not be created until the body has passed its checks.
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM assistant_sessions"))
                 .value(0)
                 .toInt(),
             0);
}

void TestBackendAssistant::streamFraming()
{
    START_SERVICE();
    const QString token = signUp(QStringLiteral("13900000005"));
    // A bare socket is used because QNetworkAccessManager takes the chunks apart before the test
    // could see them. Here the bytes are checked as they travel.
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(socket.waitForConnected(5000));
    const auto request
        = [&](const QByteArray &path, const QByteArray &body, const QByteArray &version) {
              // The length is the size of the UTF-8 bytes, not of the characters. The question is
              // in Chinese, so the two differ, and a count of characters would cut the body short.
              socket.write("POST /brindova/api/v1" + path + " HTTP/" + version
                           + "\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                             "Authorization: Bearer "
                           + token.toUtf8() + "\r\nContent-Length: "
                           + QByteArray::number(body.size()) + "\r\n\r\n" + body);
          };
    // Works for one answer at a time: the end is looked for at the very end of the data, which
    // holds because the service sends nothing more until the next request. After 15 s it returns
    // what it has, and the checks that follow fail with it.
    const auto readUntil = [&](const QByteArray &end) {
        QByteArray data;
        QElapsedTimer waited;
        waited.start();
        while (!data.endsWith(end) && waited.elapsed() < 15000) {
            socket.waitForReadyRead(100);
            data += socket.readAll();
        }
        return data;
    };
    // One question with two wishes: "who are you" decides the kind of message, "go to the
    // settings" brings the proposed operation. Both are checked at the end of the stream.
    const QByteArray body
        = QJsonDocument(question(QStringLiteral("你是谁，去设置"))).toJson(QJsonDocument::Compact);

    request("/assistant/chat/stream", body, "1.1");
    // The first line break closes the last data chunk; then come the chunk of size zero and an
    // empty line. With the leading break included, the 0 is a whole size line and not the last
    // digit of a longer one.
    const QByteArray answer = readUntil("\r\n0\r\n\r\n");
    const qsizetype headEnd = answer.indexOf("\r\n\r\n");
    // Header names may be written in either case, so the head is lowered before the comparisons.
    const QByteArray head = answer.left(headEnd).toLower();
    QVERIFY2(head.startsWith("http/1.1 200"), head.constData());
    QVERIFY(head.contains("content-type: text/event-stream"));
    QVERIFY(head.contains("transfer-encoding: chunked"));
    // A length and chunks exclude each other in HTTP/1.1, and the length of a stream is not known
    // when its head is sent.
    QVERIFY(!head.contains("content-length"));

    // Every chunk is one whole event line: nothing waits for a later event
    // to fill a buffer, and there is no end marker but the body's end.
    QByteArray rest = answer.mid(headEnd + 4);
    QStringList types;
    QString text;
    QJsonObject final;
    while (true) {
        // Takes one chunk apart: a size in hexadecimal, a line break, the data, a line break. For
        // "1a" the line end is at 2, the data are 26 bytes from position 4, and 2 + 2 + 26 + 2 =
        // 32 bytes are removed before the next round.
        const qsizetype lineEnd = rest.indexOf("\r\n");
        // Fails on -1, when no size line is left, and on 0, when the line is empty. Without it a
        // broken body would be misread further on instead of stopping here.
        QVERIFY(lineEnd > 0);
        bool ok = false;
        const qsizetype size = rest.left(lineEnd).toLongLong(&ok, 16);
        QVERIFY(ok);
        if (size == 0)
            break;
        const QByteArray chunk = rest.mid(lineEnd + 2, size);
        QCOMPARE(rest.mid(lineEnd + 2 + size, 2), QByteArray("\r\n"));
        rest.remove(0, lineEnd + 2 + size + 2);
        QVERIFY2(chunk.startsWith("data: {") && chunk.endsWith("}\n\n"), chunk.constData());
        // Both line breaks belong to the end checked above, so there is none inside the chunk: it
        // holds a single event, with its JSON on one line.
        QCOMPARE(chunk.count('\n'), 2);
        QVERIFY(!chunk.contains("[DONE]"));
        const QJsonObject event = QJsonDocument::fromJson(chunk.mid(6)).object();
        types << event.value(QStringLiteral("type")).toString();
        if (types.last() == QLatin1String("delta"))
            text += event.value(QStringLiteral("delta")).toString();
        else if (types.last() == QLatin1String("final"))
            final = event;
    }
    // At least four events, so besides the start and the final one there are two pieces or more:
    // the answer is sent in parts and not in one lump.
    QVERIFY(types.size() > 3);
    QCOMPARE(types.first(), QStringLiteral("start"));
    QCOMPARE(types.last(), QStringLiteral("final"));
    // With the first and the last event taken off, every other one has to be a piece of the text.
    // An event of another kind in between would make the counts differ.
    QCOMPARE(types.count(QStringLiteral("delta")), types.size() - 2);
    const QJsonObject reply = final.value(QStringLiteral("reply")).toObject();
    // A client that shows the pieces as they come and then puts the final reply in their place
    // must not see the text change.
    QCOMPARE(text, reply.value(QStringLiteral("content")).toString());
    QCOMPARE(reply.value(QStringLiteral("message_type")).toString(),
             QStringLiteral("assistant_intro"));
    QCOMPARE(reply.value(QStringLiteral("proposed_operations"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QStringLiteral("type"))
                 .toString(),
             QStringLiteral("open_tab"));

    // The connection stays open for the next request.
    request("/assistant/home-context", "{}", "1.1");
    // Can return early, since data may happen to end at an inner brace. That is enough here: only
    // the status line is looked at, and nothing more is asked on this socket.
    const QByteArray next = readUntil("}");
    QVERIFY2(next.startsWith("HTTP/1.1 200"), next.constData());

    // An HTTP/1.0 client gets the events close-delimited.
    QTcpSocket old;
    old.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(old.waitForConnected(5000));
    old.write("POST /brindova/api/v1/assistant/chat/stream HTTP/1.0\r\nContent-Type: "
              "application/json\r\nAuthorization: Bearer "
              + token.toUtf8() + "\r\nContent-Length: " + QByteArray::number(body.size())
              + "\r\n\r\n" + body);
    QByteArray whole;
    QElapsedTimer waited;
    waited.start();
    // There is neither a length nor a last chunk to look for, so the closing of the connection is
    // the end of the answer. The time limit keeps a connection left open from hanging the test.
    while (old.state() == QAbstractSocket::ConnectedState && waited.elapsed() < 15000) {
        old.waitForReadyRead(100);
        whole += old.readAll();
    }
    // Bytes can still lie in the socket's buffer after it has been disconnected.
    whole += old.readAll();
    QVERIFY2(whole.startsWith("HTTP/1.0 200"), whole.left(200).constData());
    QVERIFY(!whole.toLower().contains("transfer-encoding"));
    QVERIFY(whole.contains("data: {\"type\":\"start\""));
    // The body stops right after the last event's empty line. A closing zero chunk would follow it
    // here if the service framed its answer for HTTP/1.1.
    QVERIFY(whole.endsWith("}\n\n"));
    QVERIFY(whole.contains("\"type\":\"final\""));
}

void TestBackendAssistant::operationsAreWhitelisted_data()
{
    QTest::addColumn<QString>("message");
    QTest::addColumn<QStringList>("types");
    // The message touches a suggestion, something to write down, the settings and the notes, yet
    // three operations are expected. The lists are compared whole, so their order counts as well.
    QTest::newRow("three at most")
        << QStringLiteral("帮我记下来这条建议，去设置，再打开笔记")
        << QStringList {QStringLiteral("draft_feedback"), QStringLiteral("draft_note"),
                        QStringLiteral("open_tab")};
    // Even a dangerous wish is answered with a proposal, not carried out. What makes it dangerous
    // is in the risk and confirmation fields, which the test compares with the catalog.
    QTest::newRow("dangerous") << QStringLiteral("删除这本书")
                               << QStringList {QStringLiteral("delete_book")};
    QTest::newRow("confirmed tag")
        << QStringLiteral("创建标签“科幻”") << QStringList {QStringLiteral("create_tag")};
    QTest::newRow("theme") << QStringLiteral("换成深色精致主题")
                           << QStringList {QStringLiteral("switch_app_theme")};
    // Guards against operations nobody asked for. The loop over the operations does not run for an
    // empty list, so the last comparison is what decides here.
    QTest::newRow("none") << QStringLiteral("今天天气不错") << QStringList {};
}

void TestBackendAssistant::operationsAreWhitelisted()
{
    QFETCH(QString, message);
    QFETCH(QStringList, types);
    START_SERVICE();
    const QString token = signUp(QStringLiteral("13900000006"));
    const ChatStream stream = chat(token, question(message));
    QCOMPARE(stream.status, 200);
    const QJsonArray operations
        = stream.reply().value(QStringLiteral("proposed_operations")).toArray();
    QStringList got;
    for (const QJsonValue &value : operations) {
        const QJsonObject operation = value.toObject();
        const QString type = operation.value(QStringLiteral("type")).toString();
        got << type;
        // Each carries exactly the whitelist's risk and confirmation.
        const std::optional<AssistantActionSpec> spec = AssistantActionCatalog::specFor(type);
        // An unknown type gives an empty optional. The check returns from the test, so the lines
        // below never look into a spec that is not there. The expected values come from the
        // catalog itself, so a changed risk needs no change here.
        QVERIFY2(spec, qPrintable(type));
        QCOMPARE(operation.value(QStringLiteral("risk_level")).toString(), spec->riskLevel);
        QCOMPARE(operation.value(QStringLiteral("requires_confirmation")).toBool(),
                 spec->requiresConfirmation);
        QCOMPARE(operation.value(QStringLiteral("confirmation_message")).toString(),
                 spec->confirmationMessage);
    }
    QCOMPARE(got, types);
}

void TestBackendAssistant::bodyCaps()
{
    // Both caps are set low, so short bodies are enough to reach them. The sizes below are chosen
    // around 2048 and 16384 and have to move along if these numbers change.
    START_SERVICE({{QStringLiteral("max_body_bytes"), QStringLiteral("2048")},
                   {QStringLiteral("max_assistant_body_bytes"), QStringLiteral("16384")}});
    const QString token = signUp(QStringLiteral("13900000007"));
    // The assistant's requests carry the reader's context: they have their
    // own cap, above the general one.
    QJsonObject context = bookContext();
    QJsonArray notes;
    for (int i = 0; i < 3; ++i)
        notes.append(QJsonObject {{QStringLiteral("content"), QString(1500, QLatin1Char('n'))}});
    // Replaces the note that bookContext() put there. Three notes of 1500 ASCII letters are 4500
    // bytes: over the general cap of 2048, under the assistant's 16384, so a 200 proves that the
    // larger one is used.
    context.insert(QStringLiteral("recent_notes"), notes);
    QCOMPARE(chat(token, question(QStringLiteral("你是谁"), QJsonValue::Null, context)).status,
             200);
    QCOMPARE(post(QStringLiteral("/assistant/home-context"), {{QStringLiteral("context"), context}},
                  token)
                 .status,
             200);
    // With this note the letters alone make 4500 + 15000 = 19500 bytes, past 16384. Both endpoints
    // must refuse it, so the chat and the home page are held to the same cap.
    notes.append(QJsonObject {{QStringLiteral("content"), QString(15000, QLatin1Char('n'))}});
    context.insert(QStringLiteral("recent_notes"), notes);
    const ChatStream tooBig
        = chat(token, question(QStringLiteral("你是谁"), QJsonValue::Null, context));
    QCOMPARE(tooBig.status, 413);
    const HttpResult home = post(QStringLiteral("/assistant/home-context"),
                                 {{QStringLiteral("context"), context}}, token);
    QCOMPARE(home.status, 413);
    QVERIFY(!home.detail().isEmpty());
    // The service goes on serving.
    QCOMPARE(chat(token, question(QStringLiteral("你是谁"))).status, 200);
}

void TestBackendAssistant::modelAnswersWithHistory()
{
    ScriptedChatServer model;
    // Without a listening model the service would answer from its local rules, and the failures
    // further down would not point to the cause.
    QVERIFY(model.isListening());
    START_SERVICE(modelConfig(model));
    const QString token = signUp(QStringLiteral("13900000008"));

    // One answer as the model sends it: a piece of reasoning with no text, two pieces of text and
    // a count of tokens. The reasoning has to reach the reader as an event of its own kind, and
    // the count as no event at all.
    model.enqueue(
        ScriptedChatServer::events({ScriptedChatServer::delta(QString(), QStringLiteral("想想")),
                                    ScriptedChatServer::delta(QStringLiteral("《三体》")),
                                    ScriptedChatServer::delta(QStringLiteral("讲的是文明。")),
                                    ScriptedChatServer::usageChunk(10, 5, 15)}));
    const ChatStream first = chat(token, question(QStringLiteral("这本书讲了什么？去设置")));
    QCOMPARE(first.status, 200);
    QCOMPARE(
        first.types(),
        (QStringList {QStringLiteral("start"), QStringLiteral("reasoning_delta"),
                      QStringLiteral("delta"), QStringLiteral("delta"), QStringLiteral("final")}));
    QCOMPARE(first.text(), QStringLiteral("《三体》讲的是文明。"));
    const QJsonObject reply = first.reply();
    QCOMPARE(reply.value(QStringLiteral("content")).toString(), first.text());
    QCOMPARE(reply.value(QStringLiteral("message_type")).toString(),
             QStringLiteral("assistant_reply"));
    QCOMPARE(reply.value(QStringLiteral("reasoning_content")).toString(), QStringLiteral("想想"));
    // Sources, chips and operations come from the local rules.
    QCOMPARE(reply.value(QStringLiteral("proposed_operations"))
                 .toArray()
                 .first()
                 .toObject()
                 .value(QStringLiteral("type"))
                 .toString(),
             QStringLiteral("open_tab"));
    QVERIFY(!reply.value(QStringLiteral("sources")).toArray().isEmpty());

    // The request the model got: the key, the model, the reader's context in
    // the system message, then the question.
    QCOMPARE(model.requests().size(), 1);
    const ScriptedChatServer::Request &sent = model.requests().first();
    QCOMPARE(sent.path(), QByteArray("/v1/chat/completions"));
    QCOMPARE(sent.header("Authorization"), QByteArray("Bearer sk-secret-4f9a7c"));
    QVERIFY2(model.shapeProblems().isEmpty(), qPrintable(model.shapeProblems().join(u'\n')));
    QCOMPARE(sent.json().value(u"model").toString(), QStringLiteral("reader-model"));
    // Two messages, as the session is new: the system message and the question. The question is
    // the last one, word for word as the reader typed it.
    JsonArray messages = sent.messages();
    QCOMPARE(messages.size(), size_t(2));
    QVERIFY(messages.front()
                .objectRef()
                .value(u"content")
                .toString()
                .contains(QStringLiteral("《三体》")));
    QCOMPARE(messages.back().objectRef().value(u"content").toString(),
             QStringLiteral("这本书讲了什么？去设置"));

    // The session goes on after a restart: its history comes from the
    // database, not from the process.
    m_service->stop();
    // The access token from before the restart is used again below, so both the sign-in and the
    // history have to outlive the process. The model keeps running in the test, so its address
    // stays the same.
    QVERIFY(m_service->start(modelConfig(model)));
    model.enqueue(
        ScriptedChatServer::events({ScriptedChatServer::delta(QStringLiteral("好的。"))}));
    const ChatStream second = chat(token, question(QStringLiteral("再说说"), first.sessionId()));
    QCOMPARE(second.status, 200);
    QCOMPARE(second.text(), QStringLiteral("好的。"));
    // Requests are counted from 0 and the model outlives the service, so the second chat is entry
    // 1 even after the restart.
    messages = model.requests().at(1).messages();
    QStringList turns;
    for (const JsonValue &message : messages)
        turns << message.objectRef().value(u"role").toString() + QLatin1Char(':')
                + message.objectRef().value(u"content").toString();
    // The system message is left off, as its wording is not fixed here. The earlier answer goes
    // back to the model with its text alone: the reasoning is not part of the history.
    QCOMPARE(turns.mid(1),
             (QStringList {QStringLiteral("user:这本书讲了什么？去设置"),
                           QStringLiteral("assistant:《三体》讲的是文明。"),
                           QStringLiteral("user:再说说")}));
    QCOMPARE(m_service->query(QStringLiteral("SELECT answered_by FROM assistant_messages"
                                             " WHERE role = 'assistant' ORDER BY id")),
             (QVariantList {QStringLiteral("model"), QStringLiteral("model")}));
    verifyKeyNeverLogged();
}

void TestBackendAssistant::modelPiecesAreFlushedAsTheyArrive()
{
    ScriptedChatServer model;
    START_SERVICE(modelConfig(model, 3));
    const QString token = signUp(QStringLiteral("13900000009"));
    // Two pieces, then the model falls silent: they must reach the reader
    // at once, long before the service gives up on the model.
    ScriptedChatServer::Reply stalled
        = ScriptedChatServer::events({ScriptedChatServer::delta(QStringLiteral("第一句。")),
                                      ScriptedChatServer::delta(QStringLiteral("第二句。"))},
                                     false, 50);
    // The model keeps the connection open and says nothing more, so the service's own timeout of 3
    // s has to end the chat.
    stalled.ending = ScriptedChatServer::Ending::Stall;
    model.enqueue(stalled);
    const ChatStream stream = chat(token, question(QStringLiteral("讲讲")));
    QCOMPARE(stream.status, 200);
    // After the first piece there is no fallback: the local responder's answer would be joined to
    // text the reader has already seen. So the stream closes with an error event, whereas a
    // failure before the first piece ends with a local answer.
    QCOMPARE(stream.types(),
             (QStringList {QStringLiteral("start"), QStringLiteral("delta"),
                           QStringLiteral("delta"), QStringLiteral("error")}));
    QCOMPARE(stream.text(), QStringLiteral("第一句。第二句。"));
    // Every event arrived on its own, the pieces well before the end.
    QVERIFY2(
        stream.arrivedMs.at(2) + 2000 <= stream.arrivedMs.at(3),
        qPrintable(
            QStringLiteral("%1 / %2").arg(stream.arrivedMs.at(2)).arg(stream.arrivedMs.at(3))));
    // The event has to carry a text that can be shown to the reader.
    QVERIFY(!stream.events.last().value(QStringLiteral("message")).toString().isEmpty());
    // The log line reaches the test through a pipe, maybe after the reply did.
    QTRY_VERIFY_WITH_TIMEOUT(m_service->log().contains(QLatin1String("assistant model failed")),
                             TestWait::kLimitMs);
    // A reply cut short is not kept as an answer.
    QCOMPARE(m_service->query(QStringLiteral("SELECT role FROM assistant_messages")),
             (QVariantList {QStringLiteral("user")}));
    verifyKeyNeverLogged();
}

void TestBackendAssistant::modelFailureFallsBackToTheLocalResponder()
{
    ScriptedChatServer model;
    START_SERVICE(modelConfig(model, 3));
    const QString token = signUp(QStringLiteral("13900000010"));
    // A refusal, a model that never answers, and a stream of nonsense: the
    // local responder answers each time.
    model.enqueue(ScriptedChatServer::json(401, QByteArray(R"({"error":{"message":"bad key"}})")));
    // This one costs the test about 3 s, the timeout given above.
    model.enqueue(ScriptedChatServer::stall());
    ScriptedChatServer::Reply nonsense;
    nonsense.contentType = "text/event-stream";
    nonsense.chunks = {"data: {not json\n\n"};
    model.enqueue(nonsense);
    // The scripted replies are used up in the order they were queued, one per chat. The reader
    // must not notice any of the three failures: status, events and kind of message are those of
    // an ordinary local answer.
    for (int i = 0; i < 3; ++i) {
        const ChatStream stream = chat(token, question(QStringLiteral("你是谁")));
        QCOMPARE(stream.status, 200);
        QCOMPARE(stream.types().first(), QStringLiteral("start"));
        QCOMPARE(stream.types().last(), QStringLiteral("final"));
        QCOMPARE(stream.reply().value(QStringLiteral("message_type")).toString(),
                 QStringLiteral("assistant_intro"));
        // The text holds the local answer and nothing else, so no scrap of the model's broken
        // stream was passed on before it.
        QCOMPARE(stream.text(), stream.reply().value(QStringLiteral("content")).toString());
    }
    const QString log = m_service->log();
    QVERIFY(
        log.contains(QLatin1String("assistant model failed: the model service answered HTTP 401")));
    QVERIFY(log.contains(QLatin1String("timed out")) || log.contains(QLatin1String("timeout")));
    // The log names the status, but not the text the model service sent along: such a text is
    // foreign and may repeat parts of the request.
    QVERIFY(!log.contains(QLatin1String("bad key")));
    // No order is asked for, since the three values are the same.
    QCOMPARE(
        m_service->query(QStringLiteral("SELECT answered_by FROM assistant_messages"
                                        " WHERE role = 'assistant'")),
        (QVariantList {QStringLiteral("local"), QStringLiteral("local"), QStringLiteral("local")}));
    verifyKeyNeverLogged();

    // A model service that is not there at all.
    const quint16 port = model.port();
    m_service->stop();
    // The address has to differ from the scripted model's, so port 1 is used, or 2 if the model
    // should have 1. There is no key and no timeout in this configuration, and the service has to
    // start without them.
    QVERIFY(m_service->start({{QStringLiteral("model_base_url"),
                               QStringLiteral("http://127.0.0.1:%1/v1").arg(port == 1 ? 2 : 1)},
                              {QStringLiteral("model_name"), QStringLiteral("reader-model")}}));
    const ChatStream offline = chat(token, question(QStringLiteral("你是谁")));
    QCOMPARE(offline.types().last(), QStringLiteral("final"));
}

void TestBackendAssistant::modelAnswerFramings_data()
{
    using Framing = ScriptedChatServer::Framing;
    // Carried as a number and turned back into the enum in the test.
    QTest::addColumn<int>("framing");
    QTest::addColumn<int>("status");
    QTest::newRow("chunked") << int(Framing::Chunked) << 200;
    QTest::newRow("content length") << int(Framing::ContentLength) << 200;
    QTest::newRow("close-delimited") << int(Framing::CloseDelimited) << 200;
    // A refusal is tested with both ways of ending a body because the status must be reported
    // either way. If the closing of the connection were taken for a fault, the log would name that
    // and not HTTP 401.
    QTest::newRow("refusal with a length") << int(Framing::ContentLength) << 401;
    QTest::newRow("refusal close-delimited") << int(Framing::CloseDelimited) << 401;
}

void TestBackendAssistant::modelAnswerFramings()
{
    // Stands first, so a row that is left out starts neither a model nor a service. Skipping works
    // by returning from the test, which is why this is a macro and not a function.
    SQLITE_ONLY();
    QFETCH(int, framing);
    QFETCH(int, status);
    ScriptedChatServer model;
    START_SERVICE(modelConfig(model));
    const QString token = signUp(QStringLiteral("13900000011"));
    // However the model's server ends its body, the answer reaches the
    // reader, and a refusal is told apart from a transport failure.
    ScriptedChatServer::Reply reply = status == 200
        ? ScriptedChatServer::events({ScriptedChatServer::delta(QStringLiteral("整段")),
                                      ScriptedChatServer::delta(QStringLiteral("到达。"))})
        : ScriptedChatServer::json(status, QByteArray(R"({"error":{"message":"bad key"}})"));
    // Applied to both kinds of reply, so the answer and the refusal go through the same ways of
    // ending a body.
    reply.framing = ScriptedChatServer::Framing(framing);
    model.enqueue(reply);
    const ChatStream stream = chat(token, question(QStringLiteral("你是谁")));
    QCOMPARE(stream.status, 200);
    QCOMPARE(stream.types().last(), QStringLiteral("final"));
    // The client sees a 200 and a final event in either case, so the kind of message tells who
    // answered: "assistant_reply" is the model's, "assistant_intro" the local responder's for this
    // question.
    if (status == 200) {
        QCOMPARE(stream.text(), QStringLiteral("整段到达。"));
        QCOMPARE(stream.reply().value(QStringLiteral("message_type")).toString(),
                 QStringLiteral("assistant_reply"));
        QVERIFY2(!m_service->log().contains(QLatin1String("assistant model failed")),
                 qPrintable(m_service->log()));
    } else {
        QCOMPARE(stream.reply().value(QStringLiteral("message_type")).toString(),
                 QStringLiteral("assistant_intro"));
        QTRY_VERIFY2_WITH_TIMEOUT(
            m_service->log().contains(
                QLatin1String("assistant model failed: the model service answered HTTP 401")),
            qPrintable(m_service->log()), TestWait::kLimitMs);
    }
}

void TestBackendAssistant::hungModelGivesWayBeforeTheClientGivesUp()
{
    SQLITE_ONLY();
    ScriptedChatServer model;
    // The shipped deadlines: the program gives up on a silent service after
    // 60 s, so the local answer must come well before that.
    QMap<QString, QString> config = modelConfig(model);
    // modelConfig() sets a timeout every time, so it has to be taken out for the service to use
    // its own default.
    config.remove(QStringLiteral("model_timeout_seconds"));
    START_SERVICE(config);
    const QString token = signUp(QStringLiteral("13900000012"));
    model.enqueue(ScriptedChatServer::stall());
    QElapsedTimer clock;
    clock.start();
    // The wait ends 2 s before the program's limit of 60 s. An answer between 45 and 58 s still
    // comes back and fails below with its measured time; a later one fails as no answer.
    const ChatStream stream = chat(token, question(QStringLiteral("你是谁")), 58000);
    QVERIFY2(stream.finished, "no answer within the program's silence limit");
    QCOMPARE(stream.types().last(), QStringLiteral("final"));
    QCOMPARE(stream.reply().value(QStringLiteral("message_type")).toString(),
             QStringLiteral("assistant_intro"));
    // Leaves 15 s to the program's limit, so a slower machine or network does not use up the
    // margin.
    QVERIFY2(clock.elapsed() < 45000, qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(m_service->log().contains(QLatin1String("timed out")),
                             TestWait::kLimitMs);
}

void TestBackendAssistant::modelChatsKeepNoMemory()
{
    SQLITE_ONLY();
    ScriptedChatServer model;
    // The fallback answers whenever nothing is queued, so the 200 chats need no script of their
    // own.
    model.setFallback(ScriptedChatServer::events(
        {ScriptedChatServer::delta(QStringLiteral("记住了。"))}, true, 0));
    // Built by hand because the environment has to be set between creating the process and
    // starting it.
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    // The sanitizer's allocator holds freed memory back for reuse checks:
    // kept small here, the process's size is what it really keeps.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    // Options that are already set are kept, with a colon in between: `a=1` becomes
    // `a=1:quarantine_size_mb=1`. With none set, no colon is put in front.
    m_service->setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"),
                                   asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=1");
    // Every request thread keeps a database connection with its own page
    // cache, which fills as the chats are stored: two threads keep that
    // small beside what a leak would show.
    QMap<QString, QString> config = modelConfig(model);
    config.insert(QStringLiteral("worker_threads"), QStringLiteral("2"));
    QVERIFY2(m_service->start(config, {QStringLiteral("--dev")}),
             qPrintable(m_service->lastError()));
    const QString token = signUp(QStringLiteral("13900000013"));
    // A reader with a long context: every chat carries about 200 KB.
    QJsonObject context = bookContext();
    // The character takes 3 bytes in UTF-8, so 65,536 of them make 196,608 bytes in each request.
    context.insert(
        QStringLiteral("recent_notes"),
        QJsonArray {QJsonObject {{QStringLiteral("note_id"), 9},
                                 {QStringLiteral("book_id"), 3},
                                 {QStringLiteral("content"), QString(64 * 1024, QChar(0x4E66))}}});
    // Reports by its result and not by a check inside, which would end only the lambda and let the
    // measuring go on. Each chat opens a new session, so the requests do not grow with the
    // history.
    const auto chats = [&](int count) {
        for (int i = 0; i < count; ++i) {
            const ChatStream stream = chat(
                token, question(QStringLiteral("第 %1 问").arg(i), QJsonValue::Null, context));
            // value() gives an empty string for the position -1 of an empty list, where last()
            // would be out of bounds. A chat without events thus counts as failed.
            if (stream.types().value(stream.types().size() - 1) != QLatin1String("final"))
                return false;
        }
        return true;
    };
    // Warmed up first: caches, pools and the database reach their size.
    QVERIFY(chats(40));
    const qint64 before = m_service->residentKiB();
    // A size of zero or less means the reading failed, and the difference below would then say
    // nothing.
    QVERIFY(before > 0);
    QVERIFY(chats(160));
    const qint64 after = m_service->residentKiB();
    qInfo("resident: %lld KiB after the warm-up, %lld KiB after 160 more chats", before, after);
    // Each chat left behind would keep its request and context (over
    // 400 KB here): 160 of them far more than this.
    QVERIFY2(after - before < 16 * 1024,
             qPrintable(QStringLiteral("%1 KiB -> %2 KiB").arg(before).arg(after)));
    // 40 + 160 chats, each asking the model exactly once. Without this the test could pass on
    // local answers, which end with a final event as well, and never measure the model call.
    QCOMPARE(model.requests().size(), 200);
}

void TestBackendAssistant::runningAnswersFinishOnSigterm()
{
    SQLITE_ONLY();
    ScriptedChatServer model;
    START_SERVICE(modelConfig(model));
    const QString token = signUp(QStringLiteral("13900000014"));
    constexpr int kChats = 4;
    QStringList pieces;
    for (int i = 0; i < 8; ++i)
        pieces << QStringLiteral("第%1句。").arg(i);
    QList<JsonObject> events;
    for (const QString &piece : pieces)
        events << ScriptedChatServer::delta(piece);
    // One script per chat, as a queued reply is used up by the request it answers.
    for (int i = 0; i < kChats; ++i)
        model.enqueue(ScriptedChatServer::events(events, true, 400));

    // Several answers under way when the service is told to stop.
    struct Running
    {
        QNetworkReply *reply = nullptr;
        QByteArray body;
    };
    // Sized here and never grown. The lambdas below keep references to its elements, and adding
    // one could move them all in memory.
    std::vector<Running> running(kChats);
    for (Running &one : running) {
        QNetworkRequest request {QUrl(url(QStringLiteral("/assistant/chat/stream")))};
        request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
        request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
        one.reply = m_network.post(
            request,
            QJsonDocument(question(QStringLiteral("讲讲"))).toJson(QJsonDocument::Compact));
        connect(one.reply, &QNetworkReply::readyRead, this,
                [&one] { one.body += one.reply->readAll(); });
    }
    // Every chat must be under way before the service is told to stop. One still waiting to be
    // accepted could rightly be turned away, and the test would blame the shutdown for it.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(running.cbegin(), running.cend(),
                    [](const Running &one) { return one.body.contains("\"type\":\"delta\""); }),
        TestWait::kLimitMs);
    // Asks the process to end and does not wait, so the chats can be watched while it shuts down.
    m_service->terminate();
    // It takes no new connection...
    QTRY_VERIFY_WITH_TIMEOUT(
        [&] {
            QTcpSocket probe;
            probe.connectToHost(QHostAddress::LocalHost, m_service->port());
            return !probe.waitForConnected(1000);
        }(),
        TestWait::kLimitMs);
    // ...and every answer under way ends whole, then the service exits cleanly.
    QTRY_VERIFY_WITH_TIMEOUT(
        std::all_of(running.cbegin(), running.cend(),
                    [](const Running &one) { return one.reply->isFinished(); }),
        TestWait::kLimitMs);
    // The signal handler has collected most of each body; this takes what came with the end. No
    // error means the body was closed properly, and the eighth piece, number 7, shows that nothing
    // was dropped from the tail.
    for (Running &one : running) {
        one.body += one.reply->readAll();
        QCOMPARE(one.reply->error(), QNetworkReply::NoError);
        QVERIFY2(one.body.contains("\"type\":\"final\""), one.body.right(300).constData());
        QVERIFY(one.body.contains("第7句。"));
        one.reply->deleteLater();
    }
    QVERIFY(m_service->waitForExit(20000));
    // A crash or a forced end would give another code, even if all the answers had come through.
    QCOMPARE(m_service->exitCode(), 0);
    QVERIFY(m_service->log().contains(QLatin1String("stopped")));
    // The process has already ended, so this reads what it left in the database: a finished answer
    // must be stored before the exit, not just sent.
    QCOMPARE(m_service
                 ->query(QStringLiteral("SELECT answered_by FROM assistant_messages"
                                        " WHERE role = 'assistant'"))
                 .size(),
             kChats);

    // An answer that outlasts the grace period ends with it: with an error
    // event and a whole body, not cut off.
    QMap<QString, QString> shortGrace = modelConfig(model);
    // One second of grace against the model timeout of 20 s from modelConfig(), so the shutdown
    // and not the timeout has to end this chat.
    shortGrace.insert(QStringLiteral("shutdown_grace_seconds"), QStringLiteral("1"));
    QVERIFY(m_service->start(shortGrace, {QStringLiteral("--dev")}));
    model.enqueue(ScriptedChatServer::stall());
    QNetworkRequest request {QUrl(url(QStringLiteral("/assistant/chat/stream")))};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    QNetworkReply *stalled = m_network.post(
        request, QJsonDocument(question(QStringLiteral("讲讲"))).toJson(QJsonDocument::Compact));
    // The model has seen the four earlier requests, so the fifth is this chat's. Waiting for it
    // makes sure the service is in the middle of the call when it is told to stop.
    QVERIFY(model.waitForRequests(kChats + 1));
    QElapsedTimer clock;
    clock.start();
    m_service->terminate();
    QVERIFY(m_service->waitForExit(20000));
    QCOMPARE(m_service->exitCode(), 0);
    // Stays below the 20 s model timeout: a service that merely waited for the silent model would
    // exceed it.
    QVERIFY2(clock.elapsed() < 15000, qPrintable(QString::number(clock.elapsed())));
    QTRY_VERIFY_WITH_TIMEOUT(stalled->isFinished(), TestWait::kLimitMs);
    const QByteArray body = stalled->readAll();
    QCOMPARE(stalled->error(), QNetworkReply::NoError);
    QVERIFY2(body.trimmed().endsWith("}"), body.right(300).constData());
    // The empty line after the last event is trimmed away, so the last part after splitting is
    // that event's own line.
    const QByteArray last = body.trimmed().split('\n').last();
    QVERIFY(last.startsWith("data: "));
    QCOMPARE(QJsonDocument::fromJson(last.mid(6)).object().value(QStringLiteral("type")).toString(),
             QStringLiteral("error"));
    stalled->deleteLater();
}

// Runs with an event loop but without a display, which the network classes need and a build
// machine may lack.
QTEST_GUILESS_MAIN(TestBackendAssistant)
#include "tst_assistant.moc"
