/*
 * Checks a repository that puts questions to a model server of the user's own, with a scripted
 * HTTP server in the model's place. A test stores a profile that points at that server, queues the
 * replies in the order the requests will come, and then asks. The question's events are gathered
 * in a list, a thrown error is kept beside them, and the server's record shows what was sent.
 * Questions without pictures run through a tool loop that may take several requests, while those
 * with pictures are streamed in a single one. The rest covers plain text generation, the
 * connection test and the wording of the prompts.
 */
#include "repositories/native_llm_repository.h"
#include "services/assistant_local_responder.h"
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

namespace {

using Events = CollectedStream<AssistantStreamEvent>;

// Takes content and comment as optionals so that a note can lack either or both, which decides
// what directPrompts expects to be quoted for it.
AssistantNoteContext noteContext(const QString &bookTitle, const std::optional<QString> &content,
                                 const std::optional<QString> &comment)
{
    AssistantNoteContext note;
    note.bookTitle = bookTitle;
    note.content = content;
    note.comment = comment;
    return note;
}

} // namespace

class TestNativeLlmRepository : public QObject
{
    Q_OBJECT

private:
    // Shared by all tests, unlike the fixture and the server, which init() builds anew. It is
    // declared before the fixture that uses it and is therefore destroyed after it.
    QNetworkAccessManager m_network;
    std::unique_ptr<OwnModelFixture> m_own;
    std::unique_ptr<Server> m_server;
    // Set only by an OwnModelError. It stays empty when the question succeeds or ends in some
    // other exception, so it has to be checked before it is read.
    std::optional<ModelFailure> m_lastFailure; // of the last ask()

    // Stores one profile for the scripted server with this key, switch on.
    PemmoModelProfile configure(const std::optional<QString> &key = QStringLiteral("  sk-live  "),
                                bool enabled = true)
    {
        // The default key has blanks around it on purpose: the tests that look at the
        // Authorization header expect "Bearer sk-live". The returned profile can be changed and
        // stored again through upsertProfile, as failuresAreDescribed does.
        return m_own->configure(m_server->baseUrl(), key, enabled);
    }

    // Asks one fixed question and reads until the stream ends or throws. Events that came before a
    // failure stay in the result, so a test can tell an early failure from a late one. The
    // callback runs between two reads, while the question is still open.
    Events ask(const QList<AssistantImageInput> &images = {},
               const AssistantClientContext &context = {},
               std::function<void(const AssistantStreamEvent &)> onEvent = {})
    {
        // The text of this turn serves as a marker: tests search the request body for it to learn
        // whether the history was sent.
        const JsonArray history {JsonObject {{QStringLiteral("role"), "user"},
                                             {QStringLiteral("content"), "earlier question"}}};
        // The lambda is kept in a named variable because the coroutine reaches its captures
        // through the lambda object each time it resumes. The object and the locals it refers to
        // have to outlive the task, which they do as awaitTask returns only afterwards.
        auto drive = [&]() -> QCoro::Task<Events> {
            Events result;
            EventStream<AssistantStreamEvent> stream = m_own->native.streamMessage(
                context, history, images, QStringLiteral("这本书讲什么？"), 7);
            try {
                while (true) {
                    QCoro::Task<std::optional<AssistantStreamEvent>> reading = stream.next();
                    std::optional<AssistantStreamEvent> event = co_await reading;
                    // An empty optional is the regular end of the stream; failures arrive as
                    // exceptions from the co_await above.
                    if (!event)
                        break;
                    result.items << *event;
                    if (onEvent)
                        onEvent(*event);
                }
            } catch (const OwnModelError &error) {
                result.error = error.message();
                m_lastFailure = error.failure();
            } catch (const std::exception &error) {
                result.error = QString::fromUtf8(error.what());
            }
            co_return result;
        };
        // A test may ask more than once, and without this a question that succeeds would still
        // show the failure of the one before.
        m_lastFailure.reset();
        return awaitTask(drive(), 20000);
    }

private slots:
    void init()
    {
        // Qt Test calls this before each test function and also before each data row, so no row
        // sees the profiles, keys or queued replies of another.
        m_own = std::make_unique<OwnModelFixture>(m_network);
        m_server = std::make_unique<Server>();
    }

    void cleanup()
    {
        // The fixture goes first, so that the repository is gone before the server it talks to.
        m_own.reset();
        m_server.reset();
    }

    void isConfigured_data()
    {
        // The number picks a case in the switch of isConfigured(). Row 0 has no case there and
        // leaves the fixture as init() made it.
        QTest::addColumn<int>("setup");
        QTest::addColumn<bool>("configured");
        QTest::newRow("nothing stored") << 0 << false;
        QTest::newRow("switch off") << 1 << false;
        // The key is not read to decide: a question with it fails
        // ("API key is missing", below).
        QTest::newRow("key of spaces") << 2 << true;
        QTest::newRow("profile disabled") << 3 << false;
        QTest::newRow("broken configuration") << 4 << false; // neither: it throws
        QTest::newRow("ready") << 5 << true;
    }

    void isConfigured()
    {
        QFETCH(int, setup);
        QFETCH(bool, configured);
        switch (setup) {
        case 1:
            // The profile itself is complete and enabled here, and only the general switch is off.
            // Setup 3 is the reverse, with the switch on and the profile disabled.
            configure();
            awaitTask(m_own->models.setCustomModelEnabled(false));
            break;
        case 2:
            configure();
            // Overwrites the entry that configure() has just made, which leaves a valid profile
            // whose key holds nothing but blanks.
            awaitTask(m_own->keys.write(QStringLiteral("pemmo_model_api_key_ref-1"),
                                        QStringLiteral("   ")));
            break;
        case 3:
            configure(QStringLiteral("sk"), false);
            break;
        case 4:
            // Cut-off JSON under the store's own preference key makes the reading itself fail,
            // which is a different outcome from finding no profile.
            m_own->preferences.setString(PemmoModelStore::kPreferenceKey,
                                         QStringLiteral("{broken"));
            break;
        case 5:
            configure();
            break;
        }
        if (setup == 4) {
            // Settings that cannot be read say neither yes nor no: the
            // caller tells the user.
            QVERIFY_THROWS_EXCEPTION(ModelConfigError, awaitTask(m_own->native.isConfigured()));
            return;
        }
        QCOMPARE(awaitTask(m_own->native.isConfigured()), configured);
    }

    void notConfiguredQuestionsFailBeforeAnyEvent()
    {
        // Two separate refusals are checked: with no profile at all, and then with a profile whose
        // key has been removed. Each has its own text, and in the first the error comes before
        // even the start event.
        Events events = ask();
        QCOMPARE(events.error, NativeLlmRepository::kNotConfigured);
        QVERIFY(events.items.isEmpty());
        configure();
        awaitTask(m_own->keys.remove(QStringLiteral("pemmo_model_api_key_ref-1")));
        events = ask();
        QCOMPARE(events.error, NativeLlmRepository::kKeyMissing);
        // Covers both questions. No reply was queued for either, since neither may get as far as
        // the server.
        QVERIFY(m_server->requests().isEmpty());
    }

    void aQuestionWithoutPicturesGoesThroughTheToolLoop()
    {
        configure();
        m_own->shelf.addBook(QStringLiteral("白鲸记"));
        // The loop needs two replies. The first asks for a tool, which is run on the shelf filled
        // above; the second answers the request that carries the tool's result, and its text
        // becomes the reply.
        m_server->enqueue(Server::completion(
            QString(),
            JsonArray {
                Server::toolCall(QStringLiteral("c1"), QStringLiteral("get_library_books"), {})}));
        m_server->enqueue(Server::completion(QStringLiteral("一本关于捕鲸的书。")));
        std::shared_ptr<PemmoToolOrchestrator> during;
        // The orchestrator can be had only while the question runs, so it is fetched at the first
        // event. The shared pointer keeps it alive for the check below, after the repository has
        // let go of its own.
        const Events events = ask({}, {}, [&](const AssistantStreamEvent &) {
            if (!during)
                during = m_own->native.currentToolOrchestrator();
        });
        QCOMPARE(events.error, QString());
        // Listing the books runs without a tool_call_pending_confirm event, whereas open_tab in
        // aNewQuestionAnswersAWaitingActionNo has to wait for consent.
        QCOMPARE(eventTypes(events), QStringList({"start", "tool_result_applied", "final"}));
        const AssistantMessage &reply = events.items.last().result->reply;
        QCOMPARE(reply.content, QStringLiteral("一本关于捕鲸的书。"));
        QVERIFY(reply.sources.isEmpty());
        QVERIFY(!reply.llmMetadata);
        QVERIFY(during);
        QVERIFY(!m_own->native.currentToolOrchestrator());
        // The stored key is sent trimmed; the loop sends tools and the history.
        QCOMPARE(m_server->requests().first().header("Authorization"),
                 QByteArray("Bearer sk-live"));
        QVERIFY(m_server->requests().first().bodyKeys().contains("tools"));
        QVERIFY(m_server->requests().first().body.contains("earlier question"));
        QVERIFY(m_server->shapeProblems().isEmpty());
    }

    void aQuestionWithAPictureStreamsDirectly()
    {
        configure();
        // The first argument of delta is answer text and the second is reasoning. The usage chunk
        // causes no event of its own: four chunks give one reasoning_delta and two deltas, between
        // start and final. Its total of 35 turns up in the metadata of the reply.
        m_server->enqueue(Server::events({
            Server::delta(QString(), QStringLiteral("看图")),
            Server::delta(QStringLiteral("这是一只")),
            Server::delta(QStringLiteral("猫。")),
            Server::usageChunk(30, 5, 35),
        }));
        AssistantClientContext context;
        context.personaId = QStringLiteral("calm_reliable");
        const Events events = ask({samplePicture()}, context);
        QCOMPARE(events.error, QString());
        QCOMPARE(eventTypes(events),
                 QStringList({"start", "reasoning_delta", "delta", "delta", "final"}));
        QCOMPARE(events.items.at(1).reasoningDelta, QStringLiteral("看图"));
        // Index 3 is the second piece of text, after start, the reasoning and the first piece. A
        // delta holds just its own piece; the joined text is found in the final reply.
        QCOMPARE(events.items.at(3).delta, QStringLiteral("猫。"));
        const AssistantMessage &reply = events.items.last().result->reply;
        QCOMPARE(reply.content, QStringLiteral("这是一只猫。"));
        QCOMPARE(reply.reasoningContent, QStringLiteral("看图"));
        QCOMPARE(reply.messageType, QStringLiteral("assistant_reply"));
        QVERIFY(reply.llmMetadata);
        QCOMPARE(reply.llmMetadata->source, QStringLiteral("native"));
        QCOMPARE(reply.llmMetadata->requestId, QStringLiteral("chunk-1"));
        QCOMPARE(reply.llmMetadata->totalTokens, 35);
        QCOMPARE(reply.llmMetadata->modelName, std::nullopt);
        // The local responder's reply gives the sources and operations.
        const AssistantMessage local
            = AssistantLocalResponder::replyFor(context, QStringLiteral("这本书讲什么？"));
        // The comparison holds because replyFor was given the same context and the same question
        // text that ask() sent.
        QCOMPARE(reply.sources, local.sources);
        QCOMPARE(reply.proposedOperations, local.proposedOperations);
        QVERIFY(!m_own->native.currentToolOrchestrator());

        const Server::Request &request = m_server->requests().first();
        QVERIFY(m_server->shapeProblems().isEmpty());
        // Tools and history belong to the tool loop alone. Without them the request is down to two
        // messages, the system prompt and the question.
        QVERIFY(!request.bodyKeys().contains("tools"));
        QVERIFY(!request.body.contains("earlier question"));
        const JsonArray messages = request.messages();
        QCOMPARE(messages.size(), size_t(2));
        QCOMPARE(messages.at(0).objectRef().value(u"content").toString(),
                 NativeLlmRepository::buildSystemPrompt(QStringLiteral("calm_reliable")));
        // The content of the user message is a list of parts and not a string. The picture is the
        // part at index 1 and is sent as its data URI, unchanged.
        QCOMPARE(messages.at(1)
                     .objectRef()
                     .value(u"content")
                     .arrayRef()
                     .at(1)
                     .objectRef()
                     .value(u"image_url")
                     .objectRef()
                     .value(u"url"),
                 JsonValue(samplePicture().dataUri));
    }

    void aBlankAnswerFallsBackToTheLocalReply()
    {
        configure();
        // The blanks do arrive as a delta, but an answer made up of nothing else counts as no
        // answer, and the final reply takes the local responder's text. The picture sends the
        // question down the direct path.
        m_server->enqueue(Server::events({Server::delta(QStringLiteral("   "))}, true));
        const Events events = ask({samplePicture()});
        const AssistantMessage local
            = AssistantLocalResponder::replyFor({}, QStringLiteral("这本书讲什么？"));
        QCOMPARE(events.items.last().result->reply.content, local.content);
    }

    void errorTextsReachTheQuestion()
    {
        // The same refusal is queued once for each path, because the two report it differently.
        // The tool loop takes the message out of the JSON.
        configure();
        m_server->enqueue(
            Server::json(401, QByteArray(R"({"error":{"message":"Incorrect API key provided"}})")));
        QCOMPARE(ask().error, QStringLiteral("Incorrect API key provided"));
        m_server->enqueue(
            Server::json(401, QByteArray(R"({"error":{"message":"Incorrect API key provided"}})")));
        // The direct path passes on the body as it came, so whoever shows this text gets the JSON
        // around the message too.
        QCOMPARE(ask({samplePicture()}).error,
                 QStringLiteral(R"({"error":{"message":"Incorrect API key provided"}})"));
        QVERIFY(!m_own->native.currentToolOrchestrator());
    }

    // The tool loop, which answers every question without pictures, speaks
    // in the persona's style as the direct path does.
    void theToolLoopCarriesThePersonasStyle_data()
    {
        // ownRule is a line of the persona's own style. An unknown persona has none and must get
        // the common rules alone.
        QTest::addColumn<QString>("personaId");
        QTest::addColumn<QString>("ownRule"); // empty: none of the three
        QTest::newRow("calm reliable")
            << QStringLiteral("calm_reliable")
            << QStringLiteral("- 不使用语气词；不做情绪共情，直接进内容");
        QTest::newRow("study coach")
            << QStringLiteral("study_coach") << QStringLiteral("- 有上下文时提及用户已完成的进度");
        QTest::newRow("warm companion")
            << QStringLiteral("warm_companion")
            << QStringLiteral("- 可用语气词（嗯、啊、其实）；用户有负面情绪时先一句共情再进内容");
        QTest::newRow("unknown") << QStringLiteral("pirate") << QString();
    }

    void theToolLoopCarriesThePersonasStyle()
    {
        QFETCH(QString, personaId);
        QFETCH(QString, ownRule);
        configure();
        // A completion without tool calls ends the loop in its first round, which is why exactly
        // one request is expected.
        m_server->enqueue(Server::completion(QStringLiteral("好的。")));
        AssistantClientContext context;
        context.personaId = personaId;
        const Events events = ask({}, context);
        QCOMPARE(events.error, QString());
        QCOMPARE(m_server->requests().size(), 1);
        const JsonArray messages = m_server->requests().first().messages();
        const QString system = messages.at(0).objectRef().value(u"content").toString();
        QCOMPARE(system, NativeLlmRepository::buildToolLoopSystemPrompt(personaId));
        QVERIFY(system.startsWith(PemmoToolOrchestrator::kSystemPrompt));
        QVERIFY(system.contains(QStringLiteral("【对话风格约束】")));
        QVERIFY(system.contains(QStringLiteral("- 禁止重复用户的问题作为开场")));
        // The rule must close the prompt or be followed by a line break, so a longer line that
        // merely begins with the same words does not pass.
        if (!ownRule.isEmpty())
            QVERIFY(system.endsWith(ownRule) || system.contains(ownRule + QLatin1Char('\n')));
        // The style of another persona is not in it.
        for (const QString &other :
             {QStringLiteral("- 结论更明确，立场更清晰"), QStringLiteral("- 肯定感代替情绪共情")}) {
            // Skips a line that belongs to the persona under test. With calm_reliable the first of
            // the two is its own, as directPrompts also shows, so only the second must be absent.
            // With an unknown persona nothing is skipped and both must be absent.
            if (!ownRule.isEmpty()
                && NativeLlmRepository::buildStyleBlock(personaId).contains(other))
                continue;
            QVERIFY2(!system.contains(other), qPrintable(other));
        }
        QVERIFY(m_server->shapeProblems().isEmpty());
    }

    // What the own model's failures come to, for the chat and the log: the
    // kind, the status or time-out, the words, and never the key.
    void failuresAreDescribed_data()
    {
        // The script is either an HTTP status in digits or the name of a branch in
        // failuresAreDescribed(). A status of 0 means that the failure carries none: an answer
        // that cannot be parsed has 0 although it came with 200, while a web page keeps its 200.
        // Seconds are given for the time-out alone.
        QTest::addColumn<QString>("script");
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("seconds");
        QTest::newRow("key refused")
            << QStringLiteral("401") << int(ModelFailure::Kind::Refused) << 401 << qint64(0);
        QTest::newRow("forbidden")
            << QStringLiteral("403") << int(ModelFailure::Kind::Refused) << 403 << qint64(0);
        QTest::newRow("server error")
            << QStringLiteral("500") << int(ModelFailure::Kind::Status) << 500 << qint64(0);
        QTest::newRow("hang") << QStringLiteral("hang") << int(ModelFailure::Kind::Timeout) << 0
                              << qint64(1);
        QTest::newRow("broken json")
            << QStringLiteral("broken") << int(ModelFailure::Kind::BadAnswer) << 0 << qint64(0);
        QTest::newRow("second round broken")
            << QStringLiteral("second round") << int(ModelFailure::Kind::BadAnswer) << 0
            << qint64(0);
        QTest::newRow("second round a web page")
            << QStringLiteral("second round page") << int(ModelFailure::Kind::WebPage) << 200
            << qint64(0);
        QTest::newRow("nobody listening")
            << QStringLiteral("closed") << int(ModelFailure::Kind::Connection) << 0 << qint64(0);
    }

    void failuresAreDescribed()
    {
        QFETCH(QString, script);
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(qint64, seconds);
        PemmoModelProfile profile = configure();
        if (script == QLatin1String("hang")) {
            profile.timeoutSeconds = 1;
            // Passing no key leaves the stored one in place. Otherwise the question would stop at
            // the missing key and never run into the time-out.
            awaitTask(m_own->models.upsertProfile(profile, std::nullopt));
            m_server->enqueue(Server::stall());
        } else if (script == QLatin1String("broken")) {
            m_server->enqueue(Server::json(200, QByteArray(R"({"choices":[{"message":)")));
        } else if (script.startsWith(QLatin1String("second round"))) {
            // The first round succeeds with a tool call, so the failure comes in the middle of the
            // loop, after events have been sent. Of the two bodies, the one that looks like HTML
            // is told apart as a web page.
            m_server->enqueue(Server::completion(
                QString(),
                JsonArray {Server::toolCall(QStringLiteral("c1"),
                                            QStringLiteral("get_library_books"), {})}));
            m_server->enqueue(Server::json(200,
                                           script.endsWith(QLatin1String("page"))
                                               ? QByteArray("<html>not json</html>")
                                               : QByteArray("not json")));
        } else if (script == QLatin1String("closed")) {
            // Listening makes the system choose a free port. Once the socket is closed nothing
            // answers there, and the connection is refused.
            QTcpServer unused;
            QVERIFY(unused.listen(QHostAddress::LocalHost));
            profile.baseUrl = QStringLiteral("http://127.0.0.1:%1/v1").arg(unused.serverPort());
            unused.close();
            awaitTask(m_own->models.upsertProfile(profile, std::nullopt));
        } else {
            // The service quotes the key it refuses.
            m_server->enqueue(Server::json(
                script.toInt(),
                QByteArray(R"({"error":{"message":"Incorrect API key provided: sk-live"}})")));
        }
        // For the status rows the server's message contains the key in the form in which it was
        // sent, so the check below proves that the key is taken out of the text before it reaches
        // the reader.
        const Events events = ask();
        QVERIFY(!events.error.isEmpty());
        QVERIFY2(!events.error.contains(QLatin1String("sk-live")), qPrintable(events.error));
        // The failure travels with the error: what the assistant repository
        // turns into the chat's notice.
        QVERIFY(m_lastFailure);
        QCOMPARE(int(m_lastFailure->kind), kind);
        QCOMPARE(m_lastFailure->status, status);
        QCOMPARE(m_lastFailure->timeoutSeconds, seconds);
        // The detail has to equal the text just checked, which keeps the key out of whatever is
        // made from the failure as well.
        QCOMPARE(m_lastFailure->detail, events.error);
    }

    void aNewQuestionAnswersAWaitingActionNo()
    {
        configure();
        // Opening a tab needs the user's consent, so the loop halts after this reply and waits.
        m_server->enqueue(Server::completion(
            QString(),
            JsonArray {Server::toolCall(QStringLiteral("c1"), QStringLiteral("open_tab"),
                                        JsonObject {{QStringLiteral("tab"), "notes"}})}));
        EventStream<AssistantStreamEvent> first
            = m_own->native.streamMessage({}, {}, {}, QStringLiteral("去笔记页"), 1);
        // Two events are enough to reach the waiting call: start, then the request for consent.
        // The stream is moved into the collector and ends with it, as it would for a reader who
        // leaves.
        const auto waiting = awaitTask(collectStream(std::move(first), 2));
        QCOMPARE(waiting.items.last().type, QStringLiteral("tool_call_pending_confirm"));
        // The first reader went away: its pending call was answered no.
        QVERIFY(!m_own->native.currentToolOrchestrator()->pendingToolCallId());

        // The first question used up a single reply, so these two serve the second: another call
        // that needs consent, then the text that follows the refusal.
        m_server->enqueue(Server::completion(
            QString(),
            JsonArray {Server::toolCall(QStringLiteral("c2"), QStringLiteral("open_tab"),
                                        JsonObject {{QStringLiteral("tab"), "home"}})}));
        m_server->enqueue(Server::completion(QStringLiteral("second answer")));
        bool asked = false;
        // Unlike ask() this has no handlers, so an exception leaves through awaitTask and fails
        // the test.
        const auto drive = [&]() -> QCoro::Task<Events> {
            Events result;
            EventStream<AssistantStreamEvent> stream
                = m_own->native.streamMessage({}, {}, {}, QStringLiteral("q"), 2);
            while (true) {
                QCoro::Task<std::optional<AssistantStreamEvent>> reading = stream.next();
                auto event = co_await reading;
                if (!event)
                    break;
                result.items << *event;
                // The call is answered between two reads, while the stream is suspended. The next
                // read then finds the refusal and the loop carries on to its final event.
                if (event->type == QLatin1String("tool_call_pending_confirm") && !asked) {
                    asked = true;
                    // Leaving the screen answers no; the loop goes on.
                    m_own->native.cancelPendingToolCalls();
                }
            }
            co_return result;
        };
        const Events second = awaitTask(drive(), 20000);
        // A refused call gives no tool_result_applied event. The model still hears of it, as the
        // last request body below shows.
        QCOMPARE(eventTypes(second), QStringList({"start", "tool_call_pending_confirm", "final"}));
        const QString lastBody = QString::fromUtf8(m_server->requests().last().body);
        QVERIFY(lastBody.contains(QStringLiteral("用户已取消此操作")));
    }

    void generateText()
    {
        // Without a profile there is no text and no request. A server error and a blank answer
        // further down give the same empty result, so a caller sees one outcome for every failure
        // tested here and needs no handler.
        QCOMPARE(awaitTask(m_own->native.generateText(QStringLiteral("facts"))), std::nullopt);
        QVERIFY(m_server->requests().isEmpty());
        PemmoModelProfile profile = configure();
        profile.supportsStreaming = true;
        m_server->enqueue(Server::completion(QStringLiteral("  最近在读白鲸记。 ")));
        QCOMPARE(awaitTask(m_own->native.generateText(QStringLiteral("facts"))),
                 QStringLiteral("最近在读白鲸记。"));
        const Server::Request &request = m_server->requests().first();
        QCOMPARE(request.header("Authorization"), QByteArray("Bearer sk-live"));
        // The answer is wanted in one piece, so the request turns streaming off explicitly.
        QCOMPARE(request.json().value(u"stream"), JsonValue(false));
        QCOMPARE(request.messages().at(0).objectRef().value(u"content").toString(),
                 NativeLlmRepository::kMemorySystemPrompt);
        QCOMPARE(request.messages().at(1).objectRef().value(u"content"), JsonValue("facts"));
        m_server->enqueue(Server::json(500, QByteArray("down")));
        QCOMPARE(awaitTask(m_own->native.generateText(QStringLiteral("facts"))), std::nullopt);
        m_server->enqueue(Server::completion(QStringLiteral("   ")));
        QCOMPARE(awaitTask(m_own->native.generateText(QStringLiteral("facts"))), std::nullopt);
    }

    void testProfileUsesTheGivenKeyAndLetsFailuresThrough()
    {
        // This profile is built by hand and never stored: the connection test has to work from its
        // arguments alone.
        PemmoModelProfile profile = PemmoModelProfile::create(
            QStringLiteral("p"), QStringLiteral("p"), m_server->baseUrl(), QStringLiteral("r"),
            QStringLiteral("m"), true);
        // Keeps the stalled request below short, and the number comes back in the text of its
        // error.
        profile.timeoutSeconds = 1;
        m_server->enqueue(Server::completion(QStringLiteral("OK")));
        const NativeLlmConnectionResult result
            = awaitTask(m_own->native.testProfile(profile, QStringLiteral(" sk-raw ")));
        QVERIFY(result.elapsedMs >= 0);
        // There are two blanks because the given key is not trimmed, unlike a stored one: one
        // follows Bearer and the other is the key's own. The blank at the key's end does not show
        // in the recorded header.
        QCOMPARE(m_server->requests().first().header("Authorization"),
                 QByteArray("Bearer  sk-raw"));

        // Unlike generateText(), the connection test throws, so the user can be told why it
        // failed: the server's message, the time-out or the refused connection.
        m_server->enqueue(
            Server::json(401, QByteArray(R"({"error":{"message":"Incorrect API key provided"}})")));
        QCOMPARE(awaitError(m_own->native.testProfile(profile, QStringLiteral("bad"))),
                 QStringLiteral("Incorrect API key provided"));
        m_server->enqueue(Server::stall());
        QCOMPARE(awaitError(m_own->native.testProfile(profile, QStringLiteral("sk"))),
                 QStringLiteral("Request timed out after 1 seconds"));
        QTcpServer closed;
        closed.listen(QHostAddress::LocalHost, 0);
        profile.baseUrl = QStringLiteral("http://127.0.0.1:%1").arg(closed.serverPort());
        closed.close();
        QVERIFY(awaitError(m_own->native.testProfile(profile, QStringLiteral("sk")))
                    .contains(QLatin1String("refused"), Qt::CaseInsensitive));
    }

    void directPrompts()
    {
        const QString calm
            = NativeLlmRepository::buildSystemPrompt(QStringLiteral("calm_reliable"));
        // Both marks around the name are U+201D, the closing form; an opening mark in the prompt
        // would fail here.
        QVERIFY(calm.startsWith(
            QStringLiteral("你是Brindova里的 AI 助手\u201DPemmo\u201D。\n你属于Brindova")));
        QVERIFY(calm.contains(
            QStringLiteral("不要编造。\n\n【对话风格约束】\n- 禁止\"首先…其次…最后…\"结构\n")));
        QVERIFY(calm.endsWith(QStringLiteral(
            "（\"你说的是 X 这个意思吧？\"）\n- 不使用语气词；不做情绪共情，直接进内容\n- "
            "结论更明确，立场更清晰\n- 直接说\"这个我没法确定，建议你…\"，不用模糊表达兜底")));
        // An unknown persona is treated like none. The prompt then stops at the last common rule,
        // where the calm one goes on with three lines of its own.
        const QString unknown = NativeLlmRepository::buildSystemPrompt(QStringLiteral("pirate"));
        QCOMPARE(unknown, NativeLlmRepository::buildSystemPrompt(std::nullopt));
        QVERIFY(unknown.endsWith(QStringLiteral("（\"你说的是 X 这个意思吧？\"）")));

        AssistantClientContext context;
        AssistantBookContext book;
        book.title = QStringLiteral("白鲸记");
        book.author = QStringLiteral("梅尔维尔");
        book.format = QStringLiteral("epub");
        book.progress = 0.5;
        context.currentBook = book;
        // Each note tests one rule. A has both texts and its comment wins, with the CR LF turned
        // into a single blank; B falls back to its content, with the line break replaced in the
        // same way; C has neither and is dropped. F and G are usable but left out, because the
        // list is limited.
        context.recentNotes = {
            noteContext(QStringLiteral("A"), QStringLiteral("content a"),
                        QStringLiteral("comment\r\na")),
            noteContext(QStringLiteral("B"), QStringLiteral("line\nbreak"), std::nullopt),
            noteContext(QStringLiteral("C"), std::nullopt, std::nullopt),
            noteContext(QStringLiteral("D"), QStringLiteral("d"), std::nullopt),
            noteContext(QStringLiteral("E"), QStringLiteral("e"), std::nullopt),
            noteContext(QStringLiteral("F"), QStringLiteral("f"), std::nullopt),
            noteContext(QStringLiteral("G"), QStringLiteral("g"), std::nullopt),
        };
        context.userMemory.learningFocusSummary = QStringLiteral("专注海洋文学");
        // The parts come in a fixed order with an empty line between them: question, book, notes,
        // memory. The progress is a fraction shown as a percentage with one decimal, so 0.5
        // becomes 50.0%.
        QCOMPARE(NativeLlmRepository::buildUserPrompt(context, QStringLiteral("讲讲")),
                 QStringLiteral(
                     "用户问题：讲讲\n\n当前在读：\n- 书名：白鲸记\n- 作者：梅尔维尔\n- "
                     "格式：epub\n- 进度：50.0%\n\n"
                     "最近笔记：\n- 《A》 comment a\n- 《B》 line break\n- 《D》 d\n- 《E》 e\n\n"
                     "Pemmo记忆摘要：专注海洋文学"));
    }
};

// Runs the tests under a QCoreApplication, which supplies the event loop that network replies need
// without requiring a display.
QTEST_GUILESS_MAIN(TestNativeLlmRepository)
#include "tst_native_llm_repository.moc"
