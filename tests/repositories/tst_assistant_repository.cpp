/*
 * Drives AssistantRepository against two scripted HTTP servers, one standing for the backend and
 * one for the user's own model, and checks who is asked and what the caller gets. init() builds
 * the fixture, both servers and the repository anew; a test then signs in or configures the model,
 * queues replies and calls ask(), which collects the whole event stream. Backend chat failures
 * have to arrive as an error event inside the stream, while a picture question that cannot be
 * answered fails the stream itself. Local answers are compared with what AssistantLocalResponder
 * gives for the same context.
 */
#include "repositories/assistant_repository.h"
#include "repositories/native_llm_repository.h"
#include "services/assistant_local_responder.h"
#include "services/backend_auth_store.h"
#include "services/pemmo_model_store.h"
#include "storage/preference_store.h"
#include "support/assistant_events.h"
#include "support/await_task.h"
#include "support/collect_stream.h"
#include "support/in_memory_secure_key_store.h"
#include "support/own_model_fixture.h"
#include "support/scripted_chat_server.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QtTest/QtTest>

using Server = ScriptedChatServer;
using Events = CollectedStream<AssistantStreamEvent>;

namespace {

// A recognisable text: the stream test looks for it in the Authorization header and makes sure
// that body and target do not contain it.
const QString kToken = QStringLiteral("tok-ABC.123");
// Used both to build the repository's base address and to pick out requests by path, so the two
// cannot drift apart.
const QString kApiPrefix = QStringLiteral("/brindova/api/v1");

// Adds up the delta of all events whatever their type, so a start or final event that carried text
// would show up in the comparison.
QString deltas(const Events &events)
{
    QString text;
    for (const AssistantStreamEvent &event : events.items)
        text += event.delta;
    return text;
}

// A backend reply body: one line per event.
Server::Reply lines(const QList<QByteArray> &chunks, int delayMs = 0)
{
    // No newline is added here: the chunks must bring their own, which lets a test cut a line, or
    // even a character, at a chosen byte.
    Server::Reply reply;
    reply.contentType = "application/x-ndjson";
    reply.chunks = chunks;
    reply.chunkDelayMs = delayMs;
    return reply;
}

// Tests call this again to get the value they expect in a request or from the local responder. The
// update time is therefore a constant and not the current time, which would make two calls differ.
AssistantClientContext sampleContext()
{
    AssistantClientContext context;
    AssistantBookContext book;
    book.bookId = 3;
    book.title = QStringLiteral("三体");
    context.currentBook = book;
    context.personaId = QStringLiteral("study_coach");
    context.personaName = QStringLiteral("学习教练");
    context.userMemory.updatedAt = Timestamp::fromLocal(2024, 5, 1, 8, 0);
    return context;
}

} // namespace

class TestAssistantRepository : public QObject
{
    Q_OBJECT

private:
    // Declared first and so destroyed last: the fixture and the repositories are built on it.
    QNetworkAccessManager m_network;
    // Owns the key store, the auth store and the native repository that m_repository is given, so
    // it has to outlive m_repository.
    std::unique_ptr<OwnModelFixture> m_own;
    std::unique_ptr<Server> m_backend;
    std::unique_ptr<Server> m_model;
    std::unique_ptr<AssistantRepository> m_repository;

    // The access token alone makes the repository count as signed in; no session entry is written.
    void signIn() { awaitTask(m_own->keys.write(BackendAuthStore::kAccessTokenKey, kToken)); }

    // Points the user's own model at the second server. Until this is called, the repository runs
    // without an own model.
    void configureModel() { m_own->configure(m_model->baseUrl(), QStringLiteral("sk-model")); }

    // Asks the same question in session 7 with one earlier message as history. Error events and
    // local answers are expected to bring the 7 back, and the stream test uses the history text to
    // see that it stays out of the backend request.
    Events ask(const QList<AssistantImageInput> &images = {},
               const AssistantClientContext &context = sampleContext())
    {
        const JsonArray history {JsonObject {{QStringLiteral("role"), "user"},
                                             {QStringLiteral("content"), "earlier question"}}};
        return awaitTask(collectStream(m_repository->streamMessage(
                             context, history, images, QStringLiteral("这本书讲什么？"), 7)),
                         20000);
    }

    // The requests the backend saw on this path.
    QList<Server::Request> backendRequests(const QString &endpoint) const
    {
        // The whole path has to match. As init() ends the base with "/", a join that doubled the
        // slash, as in "/api/v1//assistant/home-context", would leave this list empty and fail the
        // counts.
        QList<Server::Request> found;
        for (const Server::Request &request : m_backend->requests()) {
            if (request.path() == (kApiPrefix + endpoint).toUtf8())
                found << request;
        }
        return found;
    }

private slots:
    void init()
    {
        // The repository comes last because it takes parts of the fixture and the address of the
        // running backend server.
        m_own = std::make_unique<OwnModelFixture>(m_network);
        m_backend = std::make_unique<Server>();
        m_model = std::make_unique<Server>();
        m_repository = std::make_unique<AssistantRepository>(
            m_network, m_own->auth, m_backend->baseUrl(kApiPrefix + QLatin1Char('/')),
            &m_own->native);
    }

    void cleanup()
    {
        // The repository goes first, since it still refers to the auth store and the native
        // repository inside m_own.
        m_repository.reset();
        m_backend.reset();
        m_model.reset();
        m_own.reset();
    }

    void endpointAddresses_data()
    {
        QTest::addColumn<QString>("base");
        QTest::addColumn<QString>("url");
        // The slash at the end of the base and the one at the start of the endpoint must become
        // one.
        QTest::newRow("absolute with trailing slash")
            << "https://example.test:8443/x/api/v1/"
            << "https://example.test:8443/x/api/v1/assistant/events";
        // The endpoint goes in front of the "?", so the query of the base stays a query and does
        // not swallow the path.
        QTest::newRow("absolute with a query")
            << "http://127.0.0.1:8787/brindova/api/v1?tenant=a"
            << "http://127.0.0.1:8787/brindova/api/v1/assistant/events?tenant=a";
        // A relative base stays relative: no scheme, host or leading slash is added.
        QTest::newRow("relative") << "api/v1"
                                  << "api/v1/assistant/events";
        QTest::newRow("relative with trailing slash") << "api/v1/"
                                                      << "api/v1/assistant/events";
    }

    void endpointAddresses()
    {
        QFETCH(QString, base);
        QFETCH(QString, url);
        QCOMPARE(AssistantRepository::uri(base, QStringLiteral("/assistant/events")).toString(),
                 url);
    }

    void backendStreamPassesEventsOnAsRead()
    {
        signIn();
        // The cuts are the point. The first line ends in CR LF; the second chunk has a "data: "
        // prefix, a ": ping" comment line and a blank line; the three bytes of 好 are split 1 + 2
        // over the next two chunks; a CR ends one chunk and its LF starts the next; and the last
        // line has no newline at all.
        m_backend->enqueue(
            lines({R"({"type":"start","session_id":41})"
                   "\r\n",
                   "data: {\"type\":\"delta\",\"delta\":\"你\"}\n: ping\n\n",
                   "{\"type\":\"delta\",\"delta\":\"\xe5", // a character cut between chunks
                   "\xa5\xbd\"}\r",
                   "\n{\"type\":\"final\",\"session_id\":41,\"reply\":{\"content\":\"你好\"}}"},
                  5));
        const Events events = ask();
        QVERIFY2(events.error.isEmpty(), qPrintable(events.error));
        // Four events from five chunks: the ping, the blank line and the divided CR LF add none.
        QCOMPARE(eventTypes(events), (QStringList {"start", "delta", "delta", "final"}));
        QCOMPARE(deltas(events), QStringLiteral("你好"));
        QCOMPARE(events.items.first().sessionId, std::optional<qint64>(41));
        QCOMPARE(events.items.last().result->reply.content, QStringLiteral("你好"));

        const QList<Server::Request> requests = backendRequests(u"/assistant/chat/stream"_qs);
        QCOMPARE(requests.size(), 1);
        const Server::Request &request = requests.first();
        QCOMPARE(request.method, QByteArray("POST"));
        QCOMPARE(request.header("Authorization"), "Bearer " + kToken.toUtf8());
        QVERIFY(request.header("Content-Type").startsWith("application/json"));
        // An exact list, so a new field in the body needs a change here. History is not among the
        // keys although ask() passes one.
        QCOMPARE(request.bodyKeys(), (QStringList {"message", "session_id", "scene", "context"}));
        const JsonObject body = request.json();
        QCOMPARE(body.value(u"message").toString(), QStringLiteral("这本书讲什么？"));
        QCOMPARE(body.value(u"session_id").toInteger(), 7);
        // Neither ask() nor sampleContext() sets a scene, so this is the value sent by default.
        QCOMPARE(body.value(u"scene").toString(), QStringLiteral("home"));
        QCOMPARE(JsonValue(body.value(u"context").toObject()).toJsonText(),
                 JsonValue(sampleContext().toJson()).toJsonText());
        // The token travels only in its header; history and pictures never.
        QVERIFY(!request.body.contains(kToken.toUtf8()));
        QVERIFY(!request.body.contains("earlier question"));
        QVERIFY(!request.target.contains(kToken.toUtf8()));
    }

    void backendFailuresEndWithOneErrorEvent_data()
    {
        // The message column shows the order of choice: a text in detail, then message, then
        // error, and with none of these the status code. A body that is not JSON is shown as it
        // came.
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("message");
        const QByteArray json = "application/json";
        QTest::newRow("401 with a detail")
            << 401 << json << QByteArray(R"({"detail":"登录已过期"})")
            << QStringLiteral("登录已过期");
        QTest::newRow("500 without a body")
            << 500 << json << QByteArray() << QStringLiteral("请求失败 (500)");
        QTest::newRow("502 HTML page")
            << 502 << QByteArray("text/html") << QByteArray("<html><h1>Bad gateway</h1></html>")
            << QStringLiteral("<html><h1>Bad gateway</h1></html>");
        // A detail that is neither text nor null is not searched for a readable part; the whole
        // body becomes the message.
        QTest::newRow("400 detail is a list")
            << 400 << json << QByteArray(R"({"detail":[{"msg":"bad"}]})")
            << QStringLiteral(R"({"detail":[{"msg":"bad"}]})");
        // Null counts as absent, so the search goes on, and message is taken before error: the "x"
        // is not shown.
        QTest::newRow("null detail, then message")
            << 429 << json << QByteArray(R"({"detail":null,"message":"太频繁了","error":"x"})")
            << QStringLiteral("太频繁了");
        QTest::newRow("error only")
            << 503 << json << QByteArray(R"({"error":"维护中"})") << QStringLiteral("维护中");
        QTest::newRow("object without any")
            << 500 << json << QByteArray(R"({"code":7})") << QStringLiteral("请求失败 (500)");
        // Valid JSON, but not an object: the body is dropped for the status text, unlike the HTML
        // page above.
        QTest::newRow("JSON list")
            << 400 << json << QByteArray("[1]") << QStringLiteral("请求失败 (400)");
        // An empty text is not skipped as null is: the result is kNetworkFailed and not "请求失败
        // (400)".
        QTest::newRow("empty detail reads as a network failure")
            << 400 << json << QByteArray(R"({"detail":""})") << AssistantRepository::kNetworkFailed;
    }

    void backendFailuresEndWithOneErrorEvent()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, message);
        // Without a token the question would end in the sign-in message before reaching the
        // backend.
        signIn();
        Server::Reply reply = Server::json(status, body);
        // Replaces the type set by Server::json(), so that the HTML row is served as HTML.
        reply.contentType = contentType;
        m_backend->enqueue(reply);
        const Events events = ask();
        // The stream itself ends normally; the failure is told by the event alone, so a caller has
        // one place to look.
        QVERIFY(events.error.isEmpty());
        QCOMPARE(eventTypes(events), QStringList {"error"});
        QCOMPARE(events.items.first().message, std::optional<QString>(message));
        // The backend sent no session id here; the 7 comes from the question.
        QCOMPARE(events.items.first().sessionId, std::optional<qint64>(7));
    }

    void badStreamsEndWithAnErrorAfterTheirEvents_data()
    {
        QTest::addColumn<QList<QByteArray>>("chunks");
        QTest::addColumn<QStringList>("types");
        // "[DONE]" gets no special treatment: it is not JSON, so it counts as a bad line. The
        // delta before it is still delivered.
        QTest::newRow("[DONE] at the end")
            << QList<QByteArray> {"data: {\"type\":\"delta\",\"delta\":\"a\"}\n\n",
                                  "data: [DONE]\n\n"}
            << QStringList {"delta", "error"};
        // The good delta after the bad line must not appear, because reading stops at the first
        // error.
        QTest::newRow("a line that is not JSON")
            << QList<QByteArray> {"{\"type\":\"start\"}\n{oops\n{\"type\":\"delta\"}\n"}
            << QStringList {"start", "error"};
        // The byte ff cannot occur in UTF-8. It has to end the stream and not turn into a
        // replacement character inside the answer.
        QTest::newRow("malformed UTF-8")
            << QList<QByteArray> {"{\"type\":\"start\"}\n",
                                  "{\"type\":\"delta\",\"delta\":\"\xff\"}\n"}
            << QStringList {"start", "error"};
        // Same bytes in one chunk: the good line in front must come out before the error, so a
        // chunk cannot be rejected as a whole.
        QTest::newRow("malformed UTF-8 in the chunk of a good line")
            << QList<QByteArray> {"{\"type\":\"start\"}\n{\"type\":\"delta\",\"delta\":\"\xff\"}\n"}
            << QStringList {"start", "error"};
        // The last line has neither a newline nor a final event after it, and still gives its
        // delta without an error.
        QTest::newRow("no end marker needed")
            << QList<QByteArray> {"{\"type\":\"delta\",\"delta\":\"a\"}"} << QStringList {"delta"};
    }

    void badStreamsEndWithAnErrorAfterTheirEvents()
    {
        QFETCH(QList<QByteArray>, chunks);
        QFETCH(QStringList, types);
        signIn();
        m_backend->enqueue(lines(chunks, 5));
        const Events events = ask();
        QVERIFY(events.error.isEmpty());
        QCOMPARE(eventTypes(events), types);
        // The wording is left open; what matters is that the user gets some text to read.
        if (types.last() == QLatin1String("error"))
            QVERIFY(!events.items.last().message->trimmed().isEmpty());
    }

    void stalledBackendIsGivenUp_data()
    {
        QTest::addColumn<bool>("beforeHeaders");
        // The two rows stop the server at different points: before the response headers, and with
        // the connection open after one line.
        QTest::newRow("no answer at all") << true;
        QTest::newRow("silent after the first line") << false;
    }

    void stalledBackendIsGivenUp()
    {
        QFETCH(bool, beforeHeaders);
        signIn();
        // Short enough for a quick test. The message below gives the limit in whole seconds, and
        // 400 ms must read as 1 second, not 0.
        m_repository->setIdleTimeoutMs(400);
        Server::Reply reply = lines({"{\"type\":\"delta\",\"delta\":\"半\"}\n"});
        reply.ending = Server::Ending::Stall;
        m_backend->enqueue(beforeHeaders ? Server::stall() : reply);
        QElapsedTimer timer;
        timer.start();
        const Events events = ask();
        // The half answer that came before the silence is kept, and the error follows it.
        QCOMPARE(eventTypes(events),
                 (beforeHeaders ? QStringList {"error"} : QStringList {"delta", "error"}));
        QCOMPARE(events.items.last().message,
                 std::optional<QString>(QStringLiteral("等待回复超过 1 秒，请稍后再试。")));
        // A generous bound for slow machines, yet half of the 20000 that ask() passes to
        // awaitTask(), so the repository's own limit must have ended the wait.
        QVERIFY(timer.elapsed() < 10000);
    }

    void unreachableBackendGivesNetworkError()
    {
        signIn();
        // Port 0 lets the system pick a free port. Closing the server again leaves a port number
        // on which nothing listens, so the connection is refused.
        QTcpServer closed;
        QVERIFY(closed.listen(QHostAddress::LocalHost, 0));
        const quint16 port = closed.serverPort();
        closed.close();
        // Takes the place of the repository from init(). The base has no trailing slash this time.
        m_repository = std::make_unique<AssistantRepository>(
            m_network, m_own->auth, QStringLiteral("http://127.0.0.1:%1/brindova/api/v1").arg(port),
            &m_own->native);
        const Events events = ask();
        QCOMPARE(eventTypes(events), QStringList {"error"});
        // The text is not compared, as it may depend on the network layer and the platform.
        QVERIFY(!events.items.first().message->trimmed().isEmpty());
    }

    void routing_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("ownModel");
        QTest::addColumn<bool>("modelAnswers");
        QTest::addColumn<bool>("withPicture");
        // The order behind the rows: a configured model is asked first and, if it fails, a local
        // answer follows, not the backend. Without a model the token decides between the backend
        // and the sign-in message. A picture can go to the model alone and has no fallback.
        QTest::addColumn<QString>("road"); // backend, model, local, sign-in, fails

        QTest::newRow("signed out, no model") << false << false << false << false << "sign-in";
        QTest::newRow("signed in, no model") << true << false << false << false << "backend";
        QTest::newRow("own model wins over the backend")
            << true << true << true << false << "model";
        // Signed in on purpose: the backend could answer, and still must not be asked once an own
        // model is configured.
        QTest::newRow("own model fails: local answer") << true << true << false << false << "local";
        QTest::newRow("picture without a model") << true << false << false << true << "fails";
        QTest::newRow("picture, model fails") << false << true << false << true << "fails";
        QTest::newRow("picture, model answers") << false << true << true << true << "model";
    }

    void routing()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, ownModel);
        QFETCH(bool, modelAnswers);
        QFETCH(bool, withPicture);
        QFETCH(QString, road);
        if (signedIn)
            signIn();
        if (ownModel)
            configureModel();
        // When the model is not to answer, nothing is queued on its server, and that is what makes
        // its request fail.
        if (modelAnswers) {
            if (withPicture) {
                // Two pieces, so the final reply checked below has to be the joined text, "图里是" +
                // "一只猫".
                m_model->enqueue(Server::events({Server::delta(QStringLiteral("图里是")),
                                                 Server::delta(QStringLiteral("一只猫"))}));
            } else {
                m_model->enqueue(Server::completion(QStringLiteral("模型的回答")));
            }
        }
        // Queued on each road, even where the backend must stay out of it: a wrong call would then
        // bring back "云" and be counted.
        m_backend->enqueue(lines({R"({"type":"delta","delta":"云"})"
                                  "\n"}));
        const QList<AssistantImageInput> images = withPicture
            ? QList<AssistantImageInput> {samplePicture()}
            : QList<AssistantImageInput> {};
        const Events events = ask(images);
        const qsizetype backendCalls = backendRequests(u"/assistant/chat/stream"_qs).size();

        if (road == QLatin1String("fails")) {
            // Here the stream itself fails. The text is compared only without a model, where the
            // repository gives its own constant.
            QVERIFY(!events.error.isEmpty());
            if (!ownModel)
                QCOMPARE(events.error, AssistantRepository::kImageNeedsCustomModel);
            QCOMPARE(backendCalls, 0);
            return;
        }
        QVERIFY2(events.error.isEmpty(), qPrintable(events.error));
        if (road == QLatin1String("sign-in")) {
            QCOMPARE(eventTypes(events), QStringList {"error"});
            QCOMPARE(events.items.first().message,
                     std::optional<QString>(AssistantRepository::kSignInForCloudChat));
        } else if (road == QLatin1String("backend")) {
            QCOMPARE(eventTypes(events), QStringList {"delta"});
            QCOMPARE(deltas(events), QStringLiteral("云"));
        } else if (road == QLatin1String("model")) {
            // Only the last event is compared, so the number of pieces in between stays open.
            QCOMPARE(eventTypes(events).last(), QStringLiteral("final"));
            const AssistantMessage reply = events.items.last().result->reply;
            QCOMPARE(reply.content,
                     withPicture ? QStringLiteral("图里是一只猫") : QStringLiteral("模型的回答"));
        } else if (road == QLatin1String("local")) {
            // Must use the same context, session and question as ask(), or the two answers could
            // not be compared.
            const AssistantChatResult local = AssistantLocalResponder::chat(
                sampleContext(), 7, QStringLiteral("这本书讲什么？"));
            QCOMPARE(eventTypes(events).first(), QStringLiteral("start"));
            QCOMPARE(eventTypes(events).last(), QStringLiteral("final"));
            QCOMPARE(deltas(events), local.reply.content);
            // One code point per piece.
            for (const AssistantStreamEvent &event : events.items) {
                // toUcs4() counts code points. A character beyond U+FFFF has size() 2 in a QString
                // but 1 here, so size() would reject a correctly kept pair.
                if (event.type == QLatin1String("delta"))
                    QCOMPARE(event.delta.toUcs4().size(), 1);
            }
            QCOMPARE(events.items.last().result->reply.content, local.reply.content);
            QCOMPARE(events.items.last().result->sessionId, std::optional<qint64>(7));
        }
        if (road != QLatin1String("backend"))
            QCOMPARE(backendCalls, 0);
    }

    void localStreamSplitsSurrogatePairsWhole()
    {
        // Called directly, with no server or stream in between. Each event, not just the first or
        // last, must carry session 5.
        const auto events = AssistantRepository::localMessageEvents(
            sampleContext(), QStringLiteral("总结一下这本书"), 5);
        QString joined;
        for (const AssistantStreamEvent &event : events) {
            QCOMPARE(event.sessionId, std::optional<qint64>(5));
            if (event.type == QLatin1String("delta")) {
                QCOMPARE(event.delta.toUcs4().size(), 1);
                joined += event.delta;
            }
        }
        // The last event has to hold the result, which is read here without a check.
        QCOMPARE(joined, events.back().result->reply.content);
    }

    void homePayload_data()
    {
        QTest::addColumn<bool>("signedIn");
        QTest::addColumn<bool>("ownModel");
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        // Apart from asked, because a bad reply was asked for and still ends in the local payload.
        QTest::addColumn<bool>("fromBackend");
        QTest::addColumn<bool>("asked");

        // The member "extra" is unknown to the client and must not spoil an otherwise good
        // payload.
        const QByteArray good
            = R"({"quick_prompts":["问一","问二"],"opening_message":{"content":"云端你好"},"extra":1})";
        QTest::newRow("signed out") << false << false << 200 << good << false << false;
        QTest::newRow("signed in") << true << false << 200 << good << true << true;
        // As with chat, a configured model keeps the request from the backend even with a token.
        QTest::newRow("own model, signed in") << true << true << 200 << good << false << false;
        QTest::newRow("error status") << true << false << 500 << good << false << true;
        QTest::newRow("not JSON") << true << false << 200 << QByteArray("<html>") << false << true;
        QTest::newRow("a JSON list") << true << false << 200 << QByteArray("[]") << false << true;
        // One field of the wrong type gives up the whole payload; backend and local parts are not
        // mixed.
        QTest::newRow("wrong field type")
            << true << false << 200 << QByteArray(R"({"quick_prompts":"问一"})") << false << true;
        // An empty body with status 200 counts as a backend payload with default values and not as
        // a failure.
        QTest::newRow("empty body") << true << false << 200 << QByteArray() << true << true;
    }

    void homePayload()
    {
        QFETCH(bool, signedIn);
        QFETCH(bool, ownModel);
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(bool, fromBackend);
        QFETCH(bool, asked);
        if (signedIn)
            signIn();
        if (ownModel)
            configureModel();
        m_backend->enqueue(Server::json(status, body));
        const AssistantClientContext context = sampleContext();
        // No row expects an exception: fetchHomePayload() turns failures into the local payload,
        // so callers get something to show.
        const AssistantHomePayload payload = awaitTask(m_repository->fetchHomePayload(context));
        const QList<Server::Request> requests = backendRequests(u"/assistant/home-context"_qs);
        QCOMPARE(requests.size(), asked ? 1 : 0);
        if (asked) {
            QCOMPARE(requests.first().bodyKeys(), QStringList {"context"});
            QCOMPARE(requests.first().json().value(u"context").toObject(), context.toJson());
            QCOMPARE(requests.first().header("Authorization"), "Bearer " + kToken.toUtf8());
        }
        if (!fromBackend) {
            QCOMPARE(payload.quickPrompts,
                     AssistantLocalResponder::buildHomePayload(context).quickPrompts);
            QCOMPARE(payload.openingMessage.content,
                     AssistantLocalResponder::buildHomePayload(context).openingMessage.content);
        } else if (body.isEmpty()) {
            // What an empty object gives: no prompts, and an opening message with the default
            // type. The local payload is not used to fill the gaps.
            QVERIFY(payload.quickPrompts.isEmpty());
            QCOMPARE(payload.openingMessage.messageType, QStringLiteral("assistant_reply"));
        } else {
            QCOMPARE(payload.quickPrompts, (QStringList {"问一", "问二"}));
            QCOMPARE(payload.openingMessage.content, QStringLiteral("云端你好"));
        }
    }

    void stalledHomeRequestFallsBackToLocal()
    {
        signIn();
        // The idle limit holds for this plain request as well as for streams; without it the
        // stalled server would keep the task waiting.
        m_repository->setIdleTimeoutMs(300);
        m_backend->enqueue(Server::stall());
        const AssistantClientContext context = sampleContext();
        const AssistantHomePayload payload
            = awaitTask(m_repository->fetchHomePayload(context), 10000);
        QCOMPARE(payload.openingMessage.content,
                 AssistantLocalResponder::buildHomePayload(context).openingMessage.content);
    }

    void bodiesDecodeByTheirCharacterSet_data()
    {
        QTest::addColumn<QByteArray>("contentType");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("text");
        // The three bytes must become one character; read as Latin-1 they would become three.
        QTest::newRow("JSON without a charset is UTF-8")
            << QByteArray("application/json") << QByteArray("\xe4\xbd\xa0") << QStringLiteral("你");
        // A lone e9 is not valid UTF-8, so this row fails if text/plain is read the way JSON is.
        QTest::newRow("text without a charset is Latin-1")
            << QByteArray("text/plain") << QByteArray("\xe9") << QStringLiteral("é");
        // The quotes belong to the header syntax and have to come off before the name is looked
        // up.
        QTest::newRow("named charset") << QByteArray("text/plain; charset=\"UTF-8\"")
                                       << QByteArray("\xe4\xbd\xa0") << QStringLiteral("你");
    }

    void bodiesDecodeByTheirCharacterSet()
    {
        QFETCH(QByteArray, contentType);
        QFETCH(QByteArray, body);
        QFETCH(QString, text);
        QCOMPARE(AssistantRepository::decodeBody(body, contentType), text);
    }
};

QTEST_GUILESS_MAIN(TestAssistantRepository)
#include "tst_assistant_repository.moc"
