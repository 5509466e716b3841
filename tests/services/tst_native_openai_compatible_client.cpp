/*
 * Drives NativeOpenAiCompatibleClient over real local HTTP and checks both what it sends and how
 * it reads answers. A test queues replies on a ScriptedChatServer, builds a profile that points to
 * it with profileFor, and starts a request. One-shot requests are waited for with awaitTask or
 * awaitError, streamed ones are gathered by the stream helper into items and an error. Replies are
 * used up in queue order, so they must be queued before the request that needs them, and a retry
 * takes the next one. The tests also count the server's recorded requests, which is how retries
 * and unsent requests show up.
 */
#include "services/native_openai_compatible_client.h"
#include "support/await_task.h"
#include "support/collect_stream.h"
#include "support/scripted_chat_server.h"

#include <QNetworkAccessManager>
#include <QTcpServer>
#include <QtTest/QtTest>

using Server = ScriptedChatServer;
// Needed for the tables that use a whole scripted reply as a column, since the values travel
// through QVariant.
Q_DECLARE_METATYPE(ScriptedChatServer::Reply)

namespace {

// The model name is padded with spaces on purpose: headersAndBodyOrder expects it trimmed in the
// request. The base address comes from the running server, so the profile is of use only while
// that server lives.
PemmoModelProfile profileFor(const Server &server)
{
    PemmoModelProfile profile = PemmoModelProfile::create(
        QStringLiteral("p1"), QStringLiteral("Scripted"), server.baseUrl(), QStringLiteral("ref"),
        QStringLiteral("  scripted-model  "), true);
    profile.timeoutSeconds = 5;
    return profile;
}

// Frames one server-sent event. The blank line made by the second line feed ends the event.
QByteArray sse(const QByteArray &payload)
{
    return "data: " + payload + "\n\n";
}

// Sends the chunks as given, with no framing added, so a test can place chunk borders, comments
// and broken text where it likes. The pause between chunks makes it likelier that they arrive as
// separate reads.
Server::Reply rawEvents(const QList<QByteArray> &chunks)
{
    Server::Reply reply;
    reply.contentType = "text/event-stream";
    reply.chunks = chunks;
    reply.chunkDelayMs = 5;
    return reply;
}

// Items without content stay in the list as empty strings, so its length also shows reasoning
// pieces and the closing item.
QStringList contents(const QList<NativeLlmResponse> &items)
{
    QStringList list;
    for (const NativeLlmResponse &item : items)
        list << item.content;
    return list;
}

} // namespace

class TestNativeOpenAiCompatibleClient : public QObject
{
    Q_OBJECT

private:
    // The manager is declared before the client because members are built in this order and the
    // client takes it in its initializer. It is also destroyed after the client. Both are shared
    // by all tests here.
    QNetworkAccessManager m_network;
    NativeOpenAiCompatibleClient m_client {m_network};

    // Reads a stream to its end, or until stopAfter items have come. The default 0 sets no such
    // limit. The stream is moved in, so it can be read only once, and a failure is returned in the
    // error field beside the items that came before it.
    CollectedStream<NativeLlmResponse> stream(EventStream<NativeLlmResponse> events,
                                              int stopAfter = 0)
    {
        return awaitTask(collectStream(std::move(events), stopAfter), 20000);
    }

private slots:
    void requestAddress_data()
    {
        QTest::addColumn<QString>("baseUrl");
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("expected");
        // An empty path stands for the default, chat/completions.
        QTest::newRow("no base path, empty path") << "https://llm.test"
                                                  << ""
                                                  << "https://llm.test/chat/completions";
        // A path of blanks counts as empty, so it must not end up in the address as spaces.
        QTest::newRow("base path, empty path") << "https://llm.test/openai"
                                               << "  "
                                               << "https://llm.test/openai/chat/completions";
        // A missing slash between base and path is put in, and a path other than the default is
        // used as it is.
        QTest::newRow("path without slash") << "https://llm.test/openai"
                                            << "responses"
                                            << "https://llm.test/openai/responses";
        QTest::newRow("base ending in slash") << "https://llm.test/openai/"
                                              << "chat/completions"
                                              << "https://llm.test/openai/chat/completions";
        // One slash is taken off the end of the base, not all of them: "openai//" becomes
        // "openai/", and with "/chat/completions" the double slash is back.
        QTest::newRow("two slashes lose one") << "https://llm.test/openai//"
                                              << "/chat/completions"
                                              << "https://llm.test/openai//chat/completions";
        // Both parts are trimmed first. The path is joined to the base path and not to the end of
        // the text, so /v1 and /chat give /v1/chat and the query still follows.
        QTest::newRow("port and query stay") << "  http://127.0.0.1:8080/v1?api-version=2 "
                                             << " /chat "
                                             << "http://127.0.0.1:8080/v1/chat?api-version=2";
    }

    void requestAddress()
    {
        QFETCH(QString, baseUrl);
        QFETCH(QString, path);
        QFETCH(QString, expected);
        PemmoModelProfile profile;
        profile.baseUrl = baseUrl;
        profile.path = path;
        // buildUri is static and works on the profile alone, so no server is needed here.
        QCOMPARE(NativeOpenAiCompatibleClient::buildUri(profile).toString(), expected);
    }

    void requestGoesToTheAddressAndMalformedOnesFailFirst()
    {
        Server server;
        server.enqueue(Server::completion(QStringLiteral("OK")));
        PemmoModelProfile profile = profileFor(server);
        profile.baseUrl = server.baseUrl(QStringLiteral("/openai/"));
        profile.path = QStringLiteral("chat/completions");
        awaitTask(m_client.testConnection(QStringLiteral("sk"), profile));
        // Confirms that the address from buildUri is the one used on the wire, again with the
        // slash at the end of the base not doubled.
        QCOMPARE(server.requests().first().path(), QByteArray("/openai/chat/completions"));

        // The host contains a space and the port is above 65535. Only the start of the error is
        // compared, as the rest may describe the address.
        profile.baseUrl = QStringLiteral("http://exa mple.test:99999/");
        QVERIFY(awaitError(m_client.testConnection(QStringLiteral("sk"), profile))
                    .startsWith(QLatin1String("Invalid base address")));
        // Still the one request from above: the malformed address was refused before anything was
        // sent.
        QCOMPARE(server.requests().size(), 1);
    }

    void headersAndBodyOrder()
    {
        Server server;
        server.enqueue(Server::completion(QStringLiteral("OK")));
        PemmoModelProfile profile = profileFor(server);
        profile.enableReasoning = true;
        profile.reasoningEffort = QStringLiteral("high");
        // Zero is a real setting and must be written out. A client that took 0.0 for "not set"
        // would leave the key out and let the host choose.
        profile.temperature = 0.0;
        profile.topP = 1.0;
        profile.customHeaders = {{QStringLiteral("X-Trace"), QStringLiteral("t-1")}};
        awaitTask(m_client.testConnection(QStringLiteral("sk-key"), profile));

        const Server::Request &request = server.requests().first();
        QVERIFY2(server.shapeProblems().isEmpty(), qPrintable(server.shapeProblems().join('\n')));
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-key"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(request.header("X-Trace"), QByteArray("t-1"));
        // The order of keys is compared, not just their presence. The plain settings come first
        // and the two reasoning keys last.
        QCOMPARE(
            request.bodyKeys(),
            QStringList({"model", "messages", "stream", "temperature", "top_p", "presence_penalty",
                         "frequency_penalty", "reasoning_effort", "reasoning"}));
        // Looks at the raw bytes because a parsed body would no longer tell 0.0 from 0. The effort
        // is sent twice, as a flat key and inside an object.
        QVERIFY(request.body.contains(
            R"("stream":false,"temperature":0.0,"top_p":1.0,"presence_penalty":0.0,"frequency_penalty":0.0,"reasoning_effort":"high","reasoning":{"effort":"high"})"));
        // The spaces that profileFor put around the name are gone.
        QCOMPARE(request.json().value(u"model").toString(), QStringLiteral("scripted-model"));
        // The connection test brings its own fixed system and user messages; the caller supplies
        // only key and profile.
        QCOMPARE(
            JsonValue(request.messages()).toJsonText(),
            QStringLiteral(
                R"([{"role":"system","content":"You are a connection test responder."},{"role":"user","content":"Reply with exactly: OK"}])"));
    }

    // The name is written in lower case here and still replaces the Authorization header made from
    // the key, so names are matched without regard to case. A repeated Content-Type must likewise
    // leave one plain value and not a doubled one.
    void customHeadersReplaceTheFirstTwo()
    {
        Server server;
        server.enqueue(Server::completion(QStringLiteral("OK")));
        PemmoModelProfile profile = profileFor(server);
        profile.customHeaders
            = {{QStringLiteral("authorization"), QStringLiteral("Token abc")},
               {QStringLiteral("Content-Type"), QStringLiteral("application/json; charset=utf-8")}};
        awaitTask(
            m_client.chat(QStringLiteral("sk"), profile, QStringLiteral("s"), QStringLiteral("u")));
        const Server::Request &request = server.requests().first();
        QCOMPARE(request.header("Authorization"), QByteArray("Token abc"));
        QCOMPARE(request.header("Content-Type"), QByteArray("application/json; charset=utf-8"));
        QCOMPARE(request.body.count("Bearer"), 0);
    }

    void messageRequestsCarryToolsAndNoReasoning()
    {
        Server server;
        // The first call is complete and the second has a type and a function but no id.
        const JsonArray calls {
            Server::toolCall(QStringLiteral("call-1"), QStringLiteral("get_library_books"), {}),
            JsonObject {{QStringLiteral("type"), "function"},
                        {QStringLiteral("function"),
                         JsonObject {{QStringLiteral("name"), "get_user_memory"},
                                     {QStringLiteral("arguments"), "{}"}}}},
        };
        server.enqueue(Server::completion(QString(), calls));
        PemmoModelProfile profile = profileFor(server);
        // Reasoning is switched on in the profile, yet the key list below has no reasoning keys:
        // requests that carry a message list leave them out.
        profile.enableReasoning = true;
        const JsonArray tools {JsonObject {
            {QStringLiteral("type"), "function"},
            {QStringLiteral("function"),
             JsonObject {{QStringLiteral("name"), "get_library_books"},
                         {QStringLiteral("description"), "d"},
                         {QStringLiteral("parameters"), JsonObject {}}}},
        }};
        const JsonArray messages {
            JsonObject {{QStringLiteral("role"), "user"}, {QStringLiteral("content"), "hi"}}};
        const NativeLlmResponse answer
            = awaitTask(m_client.chatWithMessages(QStringLiteral("sk"), messages, profile, tools));
        // The call without an id is dropped.
        QCOMPARE(answer.toolCalls.size(), 1);
        QCOMPARE(answer.toolCalls.first().name, QStringLiteral("get_library_books"));
        QCOMPARE(answer.finishReason, QStringLiteral("tool_calls"));
        const Server::Request &request = server.requests().first();
        QVERIFY2(server.shapeProblems().isEmpty(), qPrintable(server.shapeProblems().join('\n')));
        // With tools given, both tools and tool_choice are added after the number settings.
        QCOMPARE(request.bodyKeys(),
                 QStringList({"model", "messages", "stream", "temperature", "top_p",
                              "presence_penalty", "frequency_penalty", "tools", "tool_choice"}));
        // The caller's messages go out unchanged, with no system message put in front.
        QCOMPARE(request.messages(), messages);
    }

    void oneShotReadsTheAnswer()
    {
        Server server;
        // Content may be a list of parts. Their texts are joined, "Hel" and "lo" giving "Hello",
        // while the bare string and the part whose text is the number 7 are passed over. Reasoning
        // is read from inside its object, and the fractional token count 3.9 is cut to 3.
        server.enqueue(Server::json(
            200,
            QByteArray(
                R"({"id":"r-9","model":"m-x","choices":[{"message":{"content":[{"type":"text","text":"Hel"},"skip",{"text":7},{"text":"lo"}],"reasoning":{"content":"think"},"tool_calls":[{"id":"c","function":{"name":"get_user_memory","arguments":"{}"}}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":3.9,"completion_tokens":2,"total_tokens":5}})")));
        const NativeLlmResponse answer = awaitTask(m_client.chat(
            QStringLiteral("sk"), profileFor(server), QStringLiteral("s"), QStringLiteral("u")));
        QCOMPARE(answer.content, QStringLiteral("Hello"));
        QCOMPARE(answer.reasoning, QStringLiteral("think"));
        QCOMPARE(answer.id, QStringLiteral("r-9"));
        QCOMPARE(answer.model, QStringLiteral("m-x"));
        QCOMPARE(answer.promptTokens, 3);
        QCOMPARE(answer.completionTokens, 2);
        QCOMPARE(answer.totalTokens, 5);
        QCOMPARE(answer.finishReason, QStringLiteral("stop"));
        // Only the message-list request reads tool calls.
        QVERIFY(answer.toolCalls.isEmpty());
    }

    // Shows the order in which an error text is chosen: the message inside the error object, then
    // a plain error text, then the whole body, and the status alone when the body is empty. Rows
    // with status 200 cover answers that arrive but cannot be used.
    void oneShotErrors_data()
    {
        QTest::addColumn<int>("status");
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QString>("error");
        QTest::newRow("401 error object")
            << 401
            << QByteArray(
                   R"({"error":{"message":"Incorrect API key provided","type":"invalid_request_error"}})")
            << "Incorrect API key provided";
        // A message that is not text is turned into text, so 42 is reported as "42" and the body
        // is not shown instead.
        QTest::newRow("error object with number message")
            << 400 << QByteArray(R"({"error":{"message":42}})") << "42";
        QTest::newRow("error text") << 429 << QByteArray(R"({"error":"slow down"})") << "slow down";
        // The error object has no message, so the body is given as it came and the code is not
        // lost.
        QTest::newRow("error object without message")
            << 400 << QByteArray(R"({"error":{"code":1}})") << R"({"error":{"code":1}})";
        QTest::newRow("502 not JSON") << 502 << QByteArray("Bad gateway") << "Bad gateway";
        // A page's markup is of no use: what it was is said instead.
        QTest::newRow("502 web page") << 502 << QByteArray("<html>Bad gateway</html>")
                                      << "A web page came back (502), not a model's answer";
        // The status does not matter for this rule: a page sent with 200 is named as a page too,
        // and not as bad JSON.
        QTest::newRow("200 web page")
            << 200 << QByteArray("<!DOCTYPE html>\n<html><body>Welcome</body></html>")
            << "A web page came back (200), not a model's answer";
        QTest::newRow("502 empty") << 502 << QByteArray() << "Model request failed (502)";
        QTest::newRow("not an object") << 200 << QByteArray("[1]") << "Invalid response payload";
        QTest::newRow("no choices")
            << 200 << QByteArray(R"({"choices":[]})") << "No model choices returned";
        // A choices value of the wrong type is treated like an empty list, unlike id and usage
        // below, where the wrong type is an error that names the key.
        QTest::newRow("choices not a list")
            << 200 << QByteArray(R"({"choices":{}})") << "No model choices returned";
        QTest::newRow("id of the wrong type")
            << 200 << QByteArray(R"({"id":5,"choices":[{"message":{"content":"x"}}]})")
            << "\"id\" is not a text";
        QTest::newRow("usage of the wrong type")
            << 200 << QByteArray(R"({"choices":[{"message":{"content":"x"}}],"usage":[1]})")
            << "\"usage\" is not an object";
    }

    void oneShotErrors()
    {
        QFETCH(int, status);
        QFETCH(QByteArray, body);
        QFETCH(QString, error);
        Server server;
        server.enqueue(Server::json(status, body));
        QCOMPARE(awaitError(m_client.chat(QStringLiteral("sk"), profileFor(server), "s", "u")),
                 error);
        // None of these errors leads to a second request.
        QCOMPARE(server.requests().size(), 1);
    }

    void oneShotBadJsonFailsWithTheDecoderError()
    {
        Server server;
        // The JSON breaks off inside the list. The wording comes from the decoder, so the test
        // asks only that there is some error.
        server.enqueue(Server::json(200, QByteArray("{\"choices\": [")));
        QVERIFY(!awaitError(m_client.chat(QStringLiteral("sk"), profileFor(server), "s", "u"))
                     .isEmpty());
    }

    void oneShotRetriesWithoutReasoningOnlyWhenTheMessageSaysSo()
    {
        Server server;
        // The capitals check that the search for the word in the message ignores case. Status 400,
        // reasoning switched on and this word together bring the retry.
        server.enqueue(Server::json(
            400, QByteArray(R"({"error":{"message":"Unknown parameter: REASONING_effort"}})")));
        server.enqueue(Server::completion(QStringLiteral("fine")));
        PemmoModelProfile profile = profileFor(server);
        profile.enableReasoning = true;
        QCOMPARE(awaitTask(m_client.chat("sk", profile, "s", "u")).content, QStringLiteral("fine"));
        // The caller sees only the second answer; the first failure is not reported.
        QCOMPARE(server.requests().size(), 2);
        QVERIFY(server.requests().at(0).bodyKeys().contains("reasoning"));
        // The retry must drop both forms of the setting, as a host that refuses one may refuse the
        // other.
        QVERIFY(!server.requests().at(1).bodyKeys().contains("reasoning_effort"));
        QVERIFY(!server.requests().at(1).bodyKeys().contains("reasoning"));

        // The second answer counts, whatever its status.
        server.enqueue(Server::json(400, QByteArray(R"({"error":"bad reasoning value"})")));
        server.enqueue(Server::json(503, QByteArray("busy")));
        // The retry happens once. Its own failure, "busy", is reported, and not the first answer's
        // error. The request count goes from 2 to 4.
        QCOMPARE(awaitError(m_client.chat("sk", profile, "s", "u")), QStringLiteral("busy"));
        QCOMPARE(server.requests().size(), 4);

        // No "reason" in the message: no retry.
        server.enqueue(Server::json(400, QByteArray(R"({"error":{"message":"model not found"}})")));
        // One request is added, from 4 to 5, and the host's message reaches the caller.
        QCOMPARE(awaitError(m_client.chat("sk", profile, "s", "u")),
                 QStringLiteral("model not found"));
        QCOMPARE(server.requests().size(), 5);

        // Reasoning off: never a retry.
        profile.enableReasoning = false;
        // The message does contain the word, but there is nothing to remove from the request, so
        // sending it again could not help.
        server.enqueue(Server::json(400, QByteArray(R"({"error":"reasoning unsupported"})")));
        QCOMPARE(awaitError(m_client.chat("sk", profile, "s", "u")),
                 QStringLiteral("reasoning unsupported"));
        QCOMPARE(server.requests().size(), 6);
        QVERIFY(server.shapeProblems().isEmpty());
    }

    void streamReadsPiecesAndTheClosingItem()
    {
        Server server;
        // Carries an id but neither content nor reasoning. It yields no item of its own, yet its
        // id is remembered for the closing item.
        JsonObject roleOnly = Server::delta(QString(), QString(), QStringLiteral("first-id"));
        // Each chunk tests one reading rule. Comment, event and id lines are skipped, and content
        // parts are joined, "l" and "o" giving "lo". The empty finish reason does not replace the
        // earlier "length". The end mark is accepted without a space after the colon, and the
        // delta behind it is not read.
        server.enqueue(rawEvents({
            sse(JsonValue(roleOnly).toJsonBytes()),
            ": keep-alive comment\n\nevent: message\nid: 3\n",
            sse(JsonValue(
                    Server::delta(QStringLiteral("Hel"), QString(), QStringLiteral("later-id")))
                    .toJsonBytes()),
            sse(R"({"choices":[{"delta":{"content":[{"text":"l"},{"text":"o"}]},"finish_reason":"length"}]})"),
            sse(R"({"choices":[{"delta":{"reasoning":{"content":"hmm"}},"finish_reason":""}]})"),
            sse(JsonValue(Server::usageChunk(10, 4, 14)).toJsonBytes()),
            "data:[DONE]\n\n",
            sse(JsonValue(Server::delta(QStringLiteral("after the end"))).toJsonBytes()),
        }));
        PemmoModelProfile profile = profileFor(server);
        const auto result
            = stream(m_client.streamChat(QStringLiteral("sk"), {}, profile, "s", "u"));
        QCOMPARE(result.error, QString());
        // Four items come from eight chunks: two with text, one with reasoning only, and the
        // closing item, whose content is empty.
        QCOMPARE(contents(result.items), QStringList({"Hel", "lo", "", ""}));
        QCOMPARE(result.items.at(0).model, QStringLiteral("scripted-model"));
        // Pieces carry the model name from the profile but no id. The closing item is the reverse,
        // with an id and no model.
        QCOMPARE(result.items.at(0).id, std::nullopt);
        QCOMPARE(result.items.at(2).reasoning, QStringLiteral("hmm"));
        const NativeLlmResponse &closing = result.items.last();
        // The first id wins; "later-id" from a following event does not replace it.
        QCOMPARE(closing.id, QStringLiteral("first-id"));
        QCOMPARE(closing.promptTokens, 10);
        QCOMPARE(closing.completionTokens, 4);
        QCOMPARE(closing.totalTokens, 14);
        QCOMPARE(closing.finishReason, QStringLiteral("length"));
        QCOMPARE(closing.model, std::nullopt);

        const Server::Request &request = server.requests().first();
        QVERIFY2(server.shapeProblems().isEmpty(), qPrintable(server.shapeProblems().join('\n')));
        // A streamed request adds stream_options right after stream. The other settings keep the
        // order used by one-shot requests.
        QCOMPARE(request.bodyKeys(),
                 QStringList({"model", "messages", "stream", "stream_options", "temperature",
                              "top_p", "presence_penalty", "frequency_penalty"}));
    }

    void streamLinesSplitAcrossChunks()
    {
        Server server;
        // Lines end in three ways here: with both characters, with a lone carriage return, and
        // with a lone line feed. The last line has no ending at all. There is no blank line
        // between the later events, so each data line has to be read as an event by itself and not
        // joined with the next.
        const QByteArray body
            = QString::fromUtf8(
                  "data: {\"id\":\"x\",\"choices\":[{\"delta\":{\"content\":\"书\"}}]}\r\n\r\n"
                  "data: {\"choices\":[{\"delta\":{\"reasoning_content\":\"想\"}}]}\r"
                  "data: {\"choices\":[{\"delta\":{\"content\":\"页\"}}]}\n"
                  "data: [DONE]")
                  .toUtf8();
        QList<QByteArray> chunks;
        for (qsizetype i = 0; i < body.size(); i += 3)
            chunks << body.mid(i, 3); // splits "\r\n" and the characters
        // One millisecond replaces the usual five because pieces of three bytes make a great many
        // chunks.
        Server::Reply reply = rawEvents(chunks);
        reply.chunkDelayMs = 1;
        server.enqueue(reply);
        const auto result = stream(m_client.streamChat("sk", {}, profileFor(server), "s", "u"));
        QCOMPARE(result.error, QString());
        // The empty second entry is the reasoning piece. The last one is the closing item, present
        // because the first event brought the id "x".
        QCOMPARE(contents(result.items),
                 QStringList({QString::fromUtf8("书"), "", QString::fromUtf8("页"), ""}));
        QCOMPARE(result.items.at(1).reasoning, QString::fromUtf8("想"));
        QCOMPARE(result.items.last().id, QStringLiteral("x"));
    }

    void streamWithoutIdOrUsageHasNoClosingItem()
    {
        Server server;
        // The second event is valid JSON but not an object, and it is passed over without an
        // error. There is no end mark either: the end of the body finishes the stream normally.
        server.enqueue(
            rawEvents({sse(R"({"choices":[{"delta":{"content":"a"}}]})"), sse("[1,2]")}));
        const auto result = stream(m_client.streamChat("sk", {}, profileFor(server), "s", "u"));
        QCOMPARE(result.error, QString());
        // A closing item exists to hand over an id or usage. With neither, none is added.
        QCOMPARE(contents(result.items), QStringList({"a"}));
    }

    void streamCarriesPictures()
    {
        Server server;
        server.enqueue(Server::events({Server::delta(QStringLiteral("A cat."))}));
        AssistantImageInput first;
        first.dataUri = QStringLiteral("data:image/png;base64,AAAA");
        AssistantImageInput second;
        second.dataUri = QStringLiteral("data:image/jpeg;base64,BBBB");
        const auto result = stream(
            m_client.streamChat("sk", {first, second}, profileFor(server), "sys", "What is it?"));
        QCOMPARE(result.error, QString());
        QVERIFY2(server.shapeProblems().isEmpty(), qPrintable(server.shapeProblems().join('\n')));
        // Message 0 is the system message and this is the user's. With pictures its content
        // becomes a list, the text first and then the pictures in the order given, each with its
        // data address unchanged.
        QCOMPARE(
            JsonValue(server.requests().first().messages().at(1)).toJsonText(),
            QStringLiteral(
                R"({"role":"user","content":[{"type":"text","text":"What is it?"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AAAA"}},{"type":"image_url","image_url":{"url":"data:image/jpeg;base64,BBBB"}}]})"));
    }

    void streamRetriesAnyBadRequestWhileReasoning()
    {
        Server server;
        // This message does not contain "reason", and a one-shot request would not try again. A
        // stream with reasoning on does so for any 400, whatever the text says.
        server.enqueue(Server::json(400, QByteArray(R"({"error":{"message":"model not found"}})")));
        server.enqueue(Server::events({Server::delta(QStringLiteral("ok"))}));
        PemmoModelProfile profile = profileFor(server);
        profile.enableReasoning = true;
        const auto result = stream(m_client.streamChat("sk", {}, profile, "s", "u"));
        QCOMPARE(result.error, QString());
        // Only the first item is compared, so a closing item after it does not matter.
        QCOMPARE(contents(result.items).first(), QStringLiteral("ok"));
        QCOMPARE(server.requests().size(), 2);
        QVERIFY(server.requests().at(0).bodyKeys().contains("reasoning_effort"));
        QVERIFY(!server.requests().at(1).bodyKeys().contains("reasoning_effort"));

        // The message-list stream never asks for reasoning, so never retries.
        server.enqueue(Server::json(400, QByteArray(R"({"error":{"message":"reasoning"}})")));
        const JsonArray messages {
            JsonObject {{QStringLiteral("role"), "user"}, {QStringLiteral("content"), "q"}}};
        const auto plain = stream(m_client.streamChatWithMessages("sk", messages, profile));
        // The streamed error is the body as it came, not the message taken out of it as for
        // one-shot requests.
        QCOMPARE(plain.error, QStringLiteral(R"({"error":{"message":"reasoning"}})"));
        QCOMPARE(server.requests().size(), 3);
        QVERIFY(server.shapeProblems().isEmpty());
    }

    // The last column counts the items that must arrive before the failure. An asterisk as the
    // error accepts any text that is not empty, for wording that comes from the network or the
    // decoder.
    void streamErrors_data()
    {
        QTest::addColumn<Server::Reply>("reply");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("itemsBefore");
        QTest::newRow("5xx with body")
            << Server::json(500, QByteArray(R"({"error":{"message":"x"}})"))
            << R"({"error":{"message":"x"}})" << 0;
        QTest::newRow("5xx empty")
            << Server::json(503, QByteArray()) << "Model request failed" << 0;
        // The first event is complete and the second stops in the middle. The connection is then
        // cut, which must count as an error and not as a normal end.
        Server::Reply cut
            = rawEvents({sse(R"({"choices":[{"delta":{"content":"a"}}]})"), "data: {\"choi"});
        cut.ending = Server::Ending::Cut;
        QTest::newRow("body cut mid-event") << cut << "*" << 1;
        // One broken event ends the stream with an error, but the item before it has already been
        // delivered.
        QTest::newRow("event not JSON")
            << rawEvents({sse(R"({"choices":[{"delta":{"content":"a"}}]})"), sse("{nope")}) << "*"
            << 1;
        // The byte ff cannot occur in valid UTF-8. It is reported as an error and not replaced
        // with a substitute character.
        QTest::newRow("not UTF-8") << rawEvents(
            {QByteArray("data: {\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}\n\n")})
                                   << "The answer is not valid UTF-8" << 0;
        // Here the finish reason is a number. An empty text is accepted, as the stream test above
        // shows, but another type is not.
        QTest::newRow("finish reason of the wrong type")
            << rawEvents({sse(R"({"choices":[{"delta":{},"finish_reason":1}]})")})
            << "\"finish_reason\" is not a text" << 0;
    }

    void streamErrors()
    {
        QFETCH(Server::Reply, reply);
        QFETCH(QString, error);
        QFETCH(int, itemsBefore);
        Server server;
        server.enqueue(reply);
        const auto result = stream(m_client.streamChat("sk", {}, profileFor(server), "s", "u"));
        // Checked before the error, so a row fails if earlier items are lost or if extra ones slip
        // through.
        QCOMPARE(result.items.size(), itemsBefore);
        if (error == QLatin1String("*"))
            QVERIFY(!result.error.isEmpty());
        else
            QCOMPARE(result.error, error);
    }

    void withoutStreamingOneAnswerIsTheOnlyItem()
    {
        Server server;
        server.enqueue(
            Server::completion(QStringLiteral("whole"), {}, QString(), QStringLiteral("id-7")));
        PemmoModelProfile profile = profileFor(server);
        // streamChat can still be called on such a profile. It then sends a one-shot request and
        // wraps the answer in a stream.
        profile.supportsStreaming = false;
        const auto result = stream(m_client.streamChat("sk", {}, profile, "s", "u"));
        QCOMPARE(result.error, QString());
        // The single item holds content, id and usage together, so no closing item follows it.
        QCOMPARE(result.items.size(), 1);
        QCOMPARE(result.items.first().content, QStringLiteral("whole"));
        QCOMPARE(result.items.first().id, QStringLiteral("id-7"));
        QCOMPARE(result.items.first().totalTokens, 18);
        // The body must say false outright, so that the host does not answer in events.
        QCOMPARE(server.requests().first().json().value(u"stream"), JsonValue(false));
    }

    // One-shot: the whole answer must come in time, even when it trickles.
    void oneShotDeadlineCoversTheWholeAnswer_data()
    {
        QTest::addColumn<Server::Reply>("reply");
        QTest::newRow("no answer at all") << Server::stall();
        Server::Reply trickle = Server::completion(QStringLiteral("slow"));
        const QByteArray body = trickle.chunks.first();
        trickle.chunks.clear();
        // The step is a little more than a sixth, so there are at most six pieces. A body of 300
        // bytes has a step of 51: five full pieces and one of 45. Five gaps of 400 ms make two
        // seconds, twice the deadline set below.
        for (qsizetype i = 0; i < body.size(); i += body.size() / 6 + 1)
            trickle.chunks << body.mid(i, body.size() / 6 + 1);
        trickle.chunkDelayMs = 400; // never quiet for a second, but longer than one in all
        QTest::newRow("an answer that trickles") << trickle;
    }

    void oneShotDeadlineCoversTheWholeAnswer()
    {
        QFETCH(Server::Reply, reply);
        Server server;
        server.enqueue(reply);
        PemmoModelProfile profile = profileFor(server);
        // One second keeps the test short and is the figure that appears in the expected error
        // text.
        profile.timeoutSeconds = 1;
        // A deadline for each piece instead would let the trickle through
        // whole: the answer would come, not this error.
        QCOMPARE(awaitError(m_client.chat("sk", profile, "s", "u")),
                 QStringLiteral("Request timed out after 1 seconds"));
    }

    // Streamed: only the response's start is bounded.
    void streamDeadlineCoversOnlyTheStart()
    {
        Server server;
        // The server never starts its response, which is the one part of a stream that the
        // deadline covers.
        server.enqueue(Server::stall());
        PemmoModelProfile profile = profileFor(server);
        profile.timeoutSeconds = 1;
        QCOMPARE(stream(m_client.streamChat("sk", {}, profile, "s", "u")).error,
                 QStringLiteral("Request timed out after 1 seconds"));

        QList<JsonObject> events;
        for (int i = 0; i < 5; ++i)
            events << Server::delta(QString::number(i));
        // Five pieces 350 ms apart take at least 1400 ms, longer than the one second allowed. The
        // stream must still run to its end, as its response started in time.
        server.enqueue(Server::events(events, true, 350));
        const auto result = stream(m_client.streamChat("sk", {}, profile, "s", "u"));
        QCOMPARE(result.error, QString());
        // Takes the first five items so that a closing item after them does not matter.
        QCOMPARE(contents(result.items).mid(0, 5), QStringList({"0", "1", "2", "3", "4"}));
    }

    void deadServerFailsWithTheConnectionError()
    {
        QTcpServer closed;
        // Port 0 lets the system choose a free port. Closing the listener afterwards leaves a port
        // number on which nothing is listening, so a connection is refused at once and does not
        // run into the timeout.
        closed.listen(QHostAddress::LocalHost, 0);
        const quint16 port = closed.serverPort();
        closed.close();
        PemmoModelProfile profile;
        profile.baseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(port);
        profile.timeoutSeconds = 5;
        const QString error = awaitError(m_client.chat("sk", profile, "s", "u"));
        // The wording comes from the network layer, so the test looks for one word in any case.
        // The streamed request below has to fail with the same kind of error.
        QVERIFY2(error.contains(QLatin1String("refused"), Qt::CaseInsensitive), qPrintable(error));
        QVERIFY(stream(m_client.streamChat("sk", {}, profile, "s", "u"))
                    .error.contains(QLatin1String("refused"), Qt::CaseInsensitive));
    }

    void cancellingAStreamStopsIt()
    {
        Server server;
        // Fifty pieces at 20 ms would take about a second, so the server is still sending when the
        // reader stops after two.
        QList<JsonObject> events;
        for (int i = 0; i < 50; ++i)
            events << Server::delta(QString::number(i));
        server.enqueue(Server::events(events, true, 20));
        const auto result = stream(m_client.streamChat("sk", {}, profileFor(server), "s", "u"), 2);
        // Exactly the two items asked for are delivered, although more were on their way.
        QCOMPARE(contents(result.items), QStringList({"0", "1"}));
        // A stream nobody reads sends nothing.
        {
            // The stream is made and destroyed without being read, so creating one must not be
            // what sends the request.
            EventStream<NativeLlmResponse> unread
                = m_client.streamChat("sk", {}, profileFor(server), "s", "u");
        }
        // Keeps the event loop running for a moment, so that a request sent by mistake would reach
        // the server before the count. The one request recorded is that of the cancelled stream.
        QTest::qWait(50);
        QCOMPARE(server.requests().size(), 1);
    }
};

// The client and the server both need a running event loop, which QCoreApplication provides
// without a display.
QTEST_GUILESS_MAIN(TestNativeOpenAiCompatibleClient)
#include "tst_native_openai_compatible_client.moc"
