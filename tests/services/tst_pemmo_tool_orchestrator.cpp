/*
 * Runs the assistant's tool-calling loop against a scripted chat server and checks both sides of
 * it: the events a reader of the stream gets, and the message lists the model is sent. A test
 * queues the server's answers in the order the loop will ask for them, builds an orchestrator, and
 * lets run() read the stream until it ends, fails or is cancelled. The answers have to be queued
 * before the run, because the requests are made while it goes on. What became of a tool call is
 * then read from the next recorded request, where the results stand as tool messages.
 */
#include "services/native_openai_compatible_client.h"
#include "services/pemmo_tool_orchestrator.h"
#include "support/assistant_events.h"
#include "support/await_task.h"
#include "support/collect_stream.h"
#include "support/model_shelf_fixture.h"
#include "support/scripted_chat_server.h"

#include <QNetworkAccessManager>
#include <QtTest/QtTest>

#include <functional>

using Server = ScriptedChatServer;

namespace {

using Events = CollectedStream<AssistantStreamEvent>;

// Reads the loop's events; `onEvent` may answer a waiting action tool.
QCoro::Task<Events> drive(EventStream<AssistantStreamEvent> stream,
                          std::function<bool(const AssistantStreamEvent &)> onEvent)
{
    Events result;
    try {
        while (true) {
            QCoro::Task<std::optional<AssistantStreamEvent>> reading = stream.next();
            std::optional<AssistantStreamEvent> event = co_await reading;
            if (!event)
                break;
            // The event is stored before the callback sees it, so the event that makes a test
            // leave is still the last item of the result.
            result.items.append(*event);
            // An empty callback means read on to the end. A callback that returns false plays a
            // reader who leaves: the stream is cancelled and nothing more is read from it.
            if (onEvent && !onEvent(*event)) {
                stream.cancel();
                break;
            }
        }
    } catch (const std::exception &error) {
        // A failure of the loop arrives as an exception from next(). The events read before it are
        // kept, so a test can check both the events and the error text.
        result.error = QString::fromUtf8(error.what());
    }
    co_return result;
}

// Builds the tool calls of one model turn. The ids count from "call-1" in list order and start
// again with each use of this helper, so the calls of different turns can share an id.
JsonArray calls(std::initializer_list<std::pair<const char *, const char *>> list)
{
    JsonArray array;
    int n = 0;
    for (const auto &[name, arguments] : list) {
        // The parse result is dereferenced unchecked, so the arguments must be valid JSON. A test
        // that needs broken arguments has to build its call by hand.
        array.push_back(Server::toolCall(QStringLiteral("call-%1").arg(++n),
                                         QString::fromLatin1(name),
                                         JsonValue::parse(QByteArray(arguments))->toObject()));
    }
    return array;
}

// The tool results (content texts) of a request's message list, in order.
QStringList toolResults(const Server::Request &request)
{
    QStringList list;
    for (const JsonValue &message : request.messages()) {
        if (message.objectRef().value(u"role").toString() == QLatin1String("tool"))
            list << message.objectRef().value(u"content").toString();
    }
    return list;
}

// The roles alone show the layout of a request: which turns were sent, in what order, and how many
// tool messages follow each assistant turn.
QStringList roles(const Server::Request &request)
{
    QStringList list;
    for (const JsonValue &message : request.messages())
        list << message.objectRef().value(u"role").toString();
    return list;
}

} // namespace

// The book shelf is made once and shared by the tests, while the server is new for each test. A
// test can therefore count requests from zero, but whatever it writes to the shelf stays there for
// the tests after it.
class TestPemmoToolOrchestrator : public QObject
{
    Q_OBJECT

private:
    // Declared before m_client, whose initialiser uses it; members are initialised in the order
    // they are declared.
    QNetworkAccessManager m_network;
    NativeOpenAiCompatibleClient m_client {m_network};
    std::unique_ptr<ModelShelf> m_shelf;
    // Holds the queued answers and the recorded requests of the current test. An orchestrator
    // takes its address from here, so it fits only the test it was built in.
    std::unique_ptr<Server> m_server;
    Book m_book;

    // Call this inside a test, once init() has made the server, because the profile takes the
    // server's base URL. Each call gives a new loop with no pending call left over from another.
    std::shared_ptr<NativeToolOrchestrator> orchestrator()
    {
        PemmoModelProfile profile = PemmoModelProfile::create(
            QStringLiteral("p"), QStringLiteral("p"), m_server->baseUrl(), QStringLiteral("r"),
            QStringLiteral("m"), true);
        profile.enableReasoning = true; // the message-list requests never carry it
        return std::make_shared<NativeToolOrchestrator>(QStringLiteral("sk-test"), m_client,
                                                        profile, m_shelf->repository());
    }

    // The two history messages and the question are fixed, and tests count on them. With the
    // system prompt in front they fill indexes 0 to 3 of each request, so the first assistant turn
    // with tool calls is message 4 and its first result message 5. The caller keeps its own
    // pointer to the loop, through which the callback can answer a pending call.
    Events run(const std::shared_ptr<PemmoToolOrchestrator> &loop,
               std::function<bool(const AssistantStreamEvent &)> onEvent = {})
    {
        const JsonArray history {
            JsonObject {{QStringLiteral("role"), "user"}, {QStringLiteral("content"), "earlier"}},
            JsonObject {{QStringLiteral("role"), "assistant"},
                        {QStringLiteral("content"), "reply"}},
        };
        return awaitTask(drive(loop->runRaw(history, 42, QStringLiteral("用户问题：hi")), onEvent),
                         20000);
    }

    void checkShapes()
    {
        // A failed QVERIFY2 returns from this helper only. The test is marked as failed, but its
        // remaining lines would still run, so the tests call this last.
        QVERIFY2(m_server->shapeProblems().isEmpty(),
                 qPrintable(m_server->shapeProblems().join('\n')));
    }

private slots:
    void initTestCase()
    {
        m_shelf = std::make_unique<ModelShelf>();
        // The title and the note text are what the query tools must bring back in
        // twoQueryToolsThenTheAnswer(). The book comes first because the note needs its id.
        m_book = m_shelf->addBook(QStringLiteral("Sample"), QStringLiteral("epub"),
                                  QStringLiteral("sample.epub"), 0.5);
        m_shelf->addNote(m_book.id, m_book.title, QStringLiteral("a note"));
    }

    // Qt Test calls this before each test function and again before each row of a data-driven one,
    // so rows don't see each other's requests.
    void init() { m_server = std::make_unique<Server>(); }

    void anAnswerWithoutToolsEndsAtOnce()
    {
        // The blanks around the text are deliberate: the reply must carry them unchanged. The
        // third argument is the reasoning text, which has to come out in reasoningContent.
        m_server->enqueue(
            Server::completion(QStringLiteral("  Hello  "), {}, QStringLiteral("why")));
        const Events events = run(orchestrator());
        QCOMPARE(events.error, QString());
        QCOMPARE(eventTypes(events), QStringList({"start", "final"}));
        QCOMPARE(events.items.first().sessionId, 42);
        const AssistantMessage &reply = events.items.last().result->reply;
        QCOMPARE(reply.content, QStringLiteral("  Hello  "));
        QCOMPARE(reply.reasoningContent, QStringLiteral("why"));
        QCOMPARE(reply.messageType, QStringLiteral("assistant_reply"));
        QVERIFY(!reply.llmMetadata);
        QCOMPARE(events.items.last().result->sessionId, 42);
        QCOMPARE(m_server->requests().size(), 1);
        const Server::Request &request = m_server->requests().first();
        QCOMPARE(roles(request), QStringList({"system", "user", "assistant", "user"}));
        QCOMPARE(request.messages().front().objectRef().value(u"content").toString(),
                 PemmoToolOrchestrator::kSystemPrompt);
        // The profile built by orchestrator() has reasoning switched on, so the missing
        // "reasoning" key shows that the loop leaves it out and not that the profile does.
        QVERIFY(request.bodyKeys().contains("tools"));
        QVERIFY(!request.bodyKeys().contains("reasoning"));
        // The number of tools offered to the model. Adding or removing a tool changes it, and this
        // line must follow. The cast gives both sides of QCOMPARE the same type.
        QCOMPARE(request.json().value(u"tools").arrayRef().size(), size_t(16));
        checkShapes();
    }

    void twoQueryToolsThenTheAnswer()
    {
        // Both calls come in one model turn. The loop must answer both before it asks again, which
        // makes two requests in all and not three.
        m_server->enqueue(Server::completion(
            QString(),
            calls({{"get_library_books", "{}"}, {"get_recent_notes", R"({"limit": 3})"}})));
        m_server->enqueue(Server::completion(QStringLiteral("You have one book.")));
        const Events events = run(orchestrator());
        QCOMPARE(events.error, QString());
        QCOMPARE(eventTypes(events),
                 QStringList({"start", "tool_result_applied", "tool_result_applied", "final"}));
        QCOMPARE(events.items.at(1).toolResultText,
                 QStringLiteral("🔍 已执行查询：get_library_books"));
        QCOMPARE(events.items.at(2).toolResultText,
                 QStringLiteral("🔍 已执行查询：get_recent_notes"));
        QCOMPARE(events.items.last().result->reply.content, QStringLiteral("You have one book."));

        const Server::Request &second = m_server->requests().at(1);
        QCOMPARE(roles(second),
                 QStringList({"system", "user", "assistant", "user", "assistant", "tool", "tool"}));
        const JsonObject turn = second.messages().at(4).toObject();
        // A turn with tool calls and no text goes back without an empty string as its content; it
        // compares equal to a default JsonValue.
        QCOMPARE(turn.value(u"content"), JsonValue());
        // Compared as text, which also fixes the order of the keys. The arguments are a string
        // holding compact JSON, so {"limit": 3} is expected here without the space.
        QCOMPARE(JsonValue(turn.value(u"tool_calls")).toJsonText(),
                 QStringLiteral("[{\"id\":\"call-1\",\"type\":\"function\",\"function\":{\"name\":"
                                "\"get_library_books\",\"arguments\":\"{}\"}},{\"id\":\"call-2\","
                                "\"type\":\"function\",\"function\":{\"name\":\"get_recent_notes\","
                                "\"arguments\":\"{\\\"limit\\\":3}\"}}]"));
        const QStringList results = toolResults(second);
        // Results stand in the order of the calls: index 0 holds the library, index 1 the notes.
        QVERIFY(results.at(0).contains(QLatin1String(R"("title":"Sample")")));
        QVERIFY(results.at(1).contains(QLatin1String(R"("content":"a note")")));
        // The id ties a result to its call. Message 5 answers call-1, the first call of message 4.
        QCOMPARE(second.messages().at(5).objectRef().value(u"tool_call_id"), JsonValue("call-1"));
        checkShapes();
    }

    void threeToolTurnsStopTheLoop()
    {
        // Each answer asks for another tool, so the loop would never end by itself. It stops after
        // the third turn without a fourth request, and no further answer is queued for one.
        for (int i = 0; i < 3; ++i) {
            m_server->enqueue(Server::completion(QStringLiteral("thinking aloud"),
                                                 calls({{"get_user_memory", "{}"}}),
                                                 QStringLiteral("r%1").arg(i + 1)));
        }
        const Events events = run(orchestrator());
        QCOMPARE(events.error, QString());
        // The tool of the third turn still runs and reports its result, although no request
        // follows that could carry it to the model.
        QCOMPARE(eventTypes(events),
                 QStringList({"start", "tool_result_applied", "tool_result_applied",
                              "tool_result_applied", "tool_loop_stopped", "final"}));
        QCOMPARE(events.items.at(4).message, QStringLiteral("已达到最大工具调用轮次"));
        // The text that came with the tool calls is not taken as the answer, so the final content
        // is empty. The reasoning of the turns is joined in order, without a separator.
        QCOMPARE(events.items.last().result->reply.content, QString());
        QCOMPARE(events.items.last().result->reply.reasoningContent, QStringLiteral("r1r2r3"));
        QCOMPARE(m_server->requests().size(), 3);
        // The third request: system, history, user, then two turns with results.
        QCOMPARE(roles(m_server->requests().at(2)),
                 QStringList({"system", "user", "assistant", "user", "assistant", "tool",
                              "assistant", "tool"}));
        // Unlike an empty text, a text that came along with tool calls is sent back to the model
        // with that turn.
        QCOMPARE(m_server->requests().at(2).messages().at(4).objectRef().value(u"content"),
                 JsonValue("thinking aloud"));
        checkShapes();
    }

    // The model reads what really became of an approved action, and the
    // action is answered before the query after it runs.
    void actionResultsReachTheModel_data()
    {
        // The user's answer and the runner's behaviour vary separately, and the expected text is
        // the exact tool message the model must read.
        QTest::addColumn<bool>("approve");
        QTest::addColumn<int>("runner"); // 0 none, 1 success, 2 failure, 3 throws
        QTest::addColumn<QString>("expected");
        // The runner would succeed here, so a call that slipped past the refusal would show up in
        // the list of calls that ran.
        QTest::newRow("declined") << false << 1
                                  << R"({"status":"cancelled","reason":"用户已取消此操作"})";
        QTest::newRow("approved and carried out")
            << true << 1
            << R"({"status":"executed","tool":"open_book","message":"我已经帮你打开《Sample》。"})";
        QTest::newRow("approved but refused")
            << true << 2
            << R"({"status":"failed","tool":"open_book","error":"没有找到这本书，可能已经被删除了。"})";
        QTest::newRow("approved, the executor fails")
            << true << 3 << R"({"status":"failed","tool":"open_book","error":"boom"})";
        // Approval alone is not enough. Without a runner the call still gets a tool message, so no
        // call of the turn is left unanswered.
        QTest::newRow("approved, nothing to run it")
            << true << 0
            << R"({"status":"failed","tool":"open_book","error":"这个操作现在无法执行。"})";
    }

    void actionResultsReachTheModel()
    {
        QFETCH(bool, approve);
        QFETCH(int, runner);
        QFETCH(QString, expected);
        m_server->enqueue(Server::completion(
            QString(), calls({{"open_book", R"({"book_id": 1})"}, {"get_user_memory", "{}"}})));
        m_server->enqueue(Server::completion(QStringLiteral("done")));
        auto loop = orchestrator();
        QList<LlmToolCall> ran;
        if (runner > 0) {
            // This lambda is a coroutine, and its captures live in the closure and not in the
            // coroutine frame, so the closure must outlive the task. The list it refers to is a
            // local of this test, which waits for the run to end. The call is taken by value, so
            // the frame has its own copy.
            loop->setActionToolRunner(
                [&ran, runner](LlmToolCall call) -> QCoro::Task<ActionToolOutcome> {
                    ran << call;
                    // The call is noted before the throw, so it counts as run. The exception is
                    // kept in the task and comes out where the task is awaited.
                    if (runner == 3)
                        throw std::runtime_error("boom");
                    co_return runner == 1
                        ? ActionToolOutcome {true, QStringLiteral("我已经帮你打开《Sample》。")}
                        : ActionToolOutcome {false,
                                             QStringLiteral("没有找到这本书，可能已经被删除了。")};
                });
        }
        std::optional<QString> pendingId;
        const Events events = run(loop, [&](const AssistantStreamEvent &event) {
            if (event.type == QLatin1String("tool_call_pending_confirm")) {
                // Read before the call is confirmed, because the id is gone once the call has been
                // answered; after the run it must be empty.
                pendingId = loop->pendingToolCallId();
                // This wrong id says yes even in the declined row. If the loop took it for the
                // waiting call, the action would run there and the row would fail.
                loop->confirmToolCall(QStringLiteral("unknown"), true); // ignored
                loop->confirmToolCall(event.pendingToolCall->id, approve);
            }
            return true;
        });
        QCOMPARE(events.error, QString());
        // The one tool_result_applied belongs to the query. An action tool sends no such event,
        // whatever its outcome.
        QCOMPARE(
            eventTypes(events),
            QStringList({"start", "tool_call_pending_confirm", "tool_result_applied", "final"}));
        QCOMPARE(events.items.at(1).pendingToolCall->name, QStringLiteral("open_book"));
        QCOMPARE(events.items.at(1).pendingToolCall->arguments.value(u"book_id"), JsonValue(1));
        QCOMPARE(pendingId, QStringLiteral("call-1"));
        QCOMPARE(loop->pendingToolCallId(), std::nullopt);
        // Declined gives 0 although a runner is set, approved without a runner gives 0, and the
        // three other rows give 1, the throwing one included.
        QCOMPARE(ran.size(), approve && runner > 0 ? 1 : 0);
        const QStringList results = toolResults(m_server->requests().at(1));
        QCOMPARE(results.size(), 2);
        QCOMPARE(results.at(0), expected);
        QVERIFY(results.at(1).startsWith(QLatin1String(R"({"memory":)"))
                || results.at(1).startsWith(QLatin1String(R"({"summary":)")));
        checkShapes();
    }

    void unknownNamesAreAnsweredWithAnError()
    {
        // The name differs from a real tool only in its capitals, and that is enough to make it
        // unknown. The second call is built by hand because calls() can't hold malformed
        // arguments.
        JsonArray list = calls({{"Get_Library_Books", "{}"}});
        // Arguments that do not parse go back as "{}".
        list.push_back(JsonObject {
            {QStringLiteral("id"), "call-2"},
            {QStringLiteral("type"), "function"},
            {QStringLiteral("function"),
             JsonObject {{QStringLiteral("name"), "get_user_memory"},
                         {QStringLiteral("arguments"), "{not json"}}},
        });
        m_server->enqueue(Server::completion(QString(), list));
        m_server->enqueue(Server::completion(QStringLiteral("ok")));
        const Events events = run(orchestrator());
        // The single tool_result_applied is that of get_user_memory, which runs in spite of its
        // broken arguments. The unknown name gets an error message for the model but no event.
        QCOMPARE(eventTypes(events), QStringList({"start", "tool_result_applied", "final"}));
        const Server::Request &second = m_server->requests().at(1);
        QCOMPARE(toolResults(second).first(),
                 QStringLiteral(R"({"error":"工具不存在: Get_Library_Books"})"));
        QCOMPARE(second.messages()
                     .at(4)
                     .objectRef()
                     .value(u"tool_calls")
                     .arrayRef()
                     .at(1)
                     .objectRef()
                     .value(u"function")
                     .objectRef()
                     .value(u"arguments"),
                 JsonValue("{}"));
    }

    // A waiting action always has a way out: the reader leaving answers no
    // and the loop stops without calling the model again; cancelling the
    // pending calls answers no and the model hears "cancelled".
    void pendingConfirmationsAlwaysEnd()
    {
        m_server->enqueue(Server::completion(
            QString(), calls({{"switch_app_theme", R"({"theme":"darkElegant"})"}})));
        auto loop = orchestrator();
        // Returning false on the pending event makes drive() cancel the stream while the action
        // still waits for its answer.
        const Events left = run(loop, [](const AssistantStreamEvent &event) {
            return event.type != QLatin1String("tool_call_pending_confirm");
        });
        QCOMPARE(eventTypes(left), QStringList({"start", "tool_call_pending_confirm"}));
        // Lets the event loop run on for a moment, so that a request wrongly sent after the cancel
        // would be counted below.
        QTest::qWait(100);
        QCOMPARE(loop->pendingToolCallId(), std::nullopt);
        QCOMPARE(m_server->requests().size(), 1);

        // The server is the same as in the first half, so its request list goes on: index 0 is the
        // first loop's, 1 and 2 are the second's. The cancelled result is therefore looked for at
        // index 2.
        m_server->enqueue(
            Server::completion(QString(), calls({{"create_tag", R"({"name":"x"})"}})));
        m_server->enqueue(Server::completion(QStringLiteral("ok")));
        auto second = orchestrator();
        const Events dismissed = run(second, [&](const AssistantStreamEvent &event) {
            if (event.type == QLatin1String("tool_call_pending_confirm"))
                second->cancelPendingToolCalls();
            return true;
        });
        QCOMPARE(eventTypes(dismissed),
                 QStringList({"start", "tool_call_pending_confirm", "final"}));
        QCOMPARE(toolResults(m_server->requests().at(2)).first(),
                 QStringLiteral(R"({"status":"cancelled","reason":"用户已取消此操作"})"));
    }

    // An action whose arguments could not be carried out is not put to the
    // user: the model hears why at once and the loop goes on.
    void actionArgumentsAreCheckedBeforeAsking()
    {
        // Three ways to be unusable: a missing name, a theme that isn't known, and a book id of
        // the wrong type. Each gets its own error text, in the order of the calls.
        m_server->enqueue(Server::completion(
            QString(), calls({{"create_tag", R"({"category":"类型"})"},
                              {"switch_app_theme", R"({"theme":"dark"})"},
                              {"open_book", R"({"book_id":"seven"})"}})));
        m_server->enqueue(Server::completion(QStringLiteral("没能建立标签。")));
        auto loop = orchestrator();
        // The callback reads on but confirms nothing, so an action put to the user here would be
        // left waiting and the final event would not come.
        const Events events = run(loop, [](const AssistantStreamEvent &) { return true; });
        QCOMPARE(eventTypes(events), QStringList({"start", "final"}));
        QCOMPARE(m_server->requests().size(), 2);
        QCOMPARE(toolResults(m_server->requests().at(1)),
                 QStringList({
                     QStringLiteral(
                         R"({"status":"failed","tool":"create_tag","error":"这次没有识别出标签名。"})"),
                     QStringLiteral(R"({"status":"failed","tool":"switch_app_theme","error":)"
                                    R"("这次没有识别出要切换到哪个主题。"})"),
                     QStringLiteral(R"({"status":"failed","tool":"open_book","error":)"
                                    R"("这次的操作内容格式不对，我没有执行。"})"),
                 }));
    }

    void aFailedModelCallEndsTheStream()
    {
        // The first turn works and the second request fails, which shows that a failure in
        // mid-loop keeps the earlier events. The message inside the error body becomes the text of
        // the exception, and no final event is sent.
        m_server->enqueue(Server::completion(QString(), calls({{"get_user_memory", "{}"}})));
        m_server->enqueue(
            Server::json(401, QByteArray(R"({"error":{"message":"Incorrect API key provided"}})")));
        const Events events = run(orchestrator());
        QCOMPARE(eventTypes(events), QStringList({"start", "tool_result_applied"}));
        QCOMPARE(events.error, QStringLiteral("Incorrect API key provided"));
    }

    void userMessage()
    {
        AssistantClientContext context;
        // Only the trailing blank goes; the two in front of the question stay. An empty context
        // adds no paragraphs for book or memory.
        QCOMPARE(NativeToolOrchestrator::buildUserMessage(context, QStringLiteral("  hi ")),
                 QStringLiteral("用户问题：  hi"));
        AssistantBookContext book;
        book.title = QStringLiteral("白鲸记");
        // Progress is a fraction and is shown as a percentage with one decimal: 0.1234 becomes
        // 12.3%.
        book.progress = 0.1234;
        context.currentBook = book;
        context.userMemory.learningFocusSummary = QStringLiteral("最近在读白鲸记");
        QCOMPARE(NativeToolOrchestrator::buildUserMessage(context, QStringLiteral("讲讲")),
                 QStringLiteral("用户问题：讲讲\n\n当前在读：白鲸记（进度 "
                                "12.3%）\n\nPemmo记忆摘要：最近在读白鲸记"));
    }
};

// Starts a QCoreApplication, which gives the network calls and the waits their event loop without
// needing a display.
QTEST_GUILESS_MAIN(TestPemmoToolOrchestrator)
#include "tst_pemmo_tool_orchestrator.moc"
