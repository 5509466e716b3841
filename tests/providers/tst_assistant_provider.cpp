/*
 * Checks how AssistantNotifier turns a streamed answer into chat messages, stored records and
 * session state. A test queues a Script, sendMessage() leads the notifier to streamMessage() on
 * the fake repository, and play() pushes the scripted events into a sink while moving m_now, the
 * clock the notifier reads as well. Tests that must act in the middle of an answer use a manual
 * Script and push into lastSink themselves. Storage, preferences and memory all come from one
 * OwnModelFixture per test, so a second start() within a test works like a restart over the same
 * data. init() builds the fixture before everything that depends on it, and cleanup() takes the
 * objects down in reverse.
 */
#include "l10n/app_localizations.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_persona_notifier.h"
#include "repositories/assistant_repository.h"
#include "repositories/native_llm_repository.h"
#include "services/backend_auth_store.h"
#include "services/pemmo_memory_facade.h"
#include "services/pemmo_model_store.h"
#include "storage/preference_store.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/own_model_fixture.h"
#include "support/test_wait.h"
#include "utils/logger.h"

#include <QNetworkAccessManager>
#include <QtTest/QtTest>

#include <qcoro/qcorotimer.h>

using namespace std::chrono_literals;

namespace {

// Whether this launch's log has a line ending in `text`.
bool logged(const QString &text)
{
    // The list is kept in a local so that begin() and end() belong to the same container. Matching
    // only the end of a line lets whatever the logger writes before the message vary.
    const QStringList lines = Logger::sessionLogs();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.endsWith(text); });
}

// The fake's home payload carries this greeting as its opening message, so tests recognise the
// opening by comparing with it.
const QString kOpening = QStringLiteral("你好，我是Pemmo");

// The type decides which field receives the piece; a type not named here, such as "start", gets
// only its type and session id. For "error", a null piece leaves the message unset, whereas an
// empty but non-null one would be set as the message.
AssistantStreamEvent streamEvent(const QString &type, const QString &piece = {},
                                 std::optional<qint64> sessionId = std::nullopt)
{
    AssistantStreamEvent e;
    e.type = type;
    e.sessionId = sessionId;
    if (type == QLatin1String("delta"))
        e.delta = piece;
    else if (type == QLatin1String("reasoning_delta"))
        e.reasoningDelta = piece;
    else if (type == QLatin1String("error") && !piece.isNull())
        e.message = piece;
    else if (type == QLatin1String("tool_result_applied"))
        e.toolResultText = piece;
    else if (type == QLatin1String("final")) {
        // A final event nests its data in a result, and the session id stands both there and on
        // the event itself.
        AssistantChatResult result;
        result.sessionId = sessionId;
        result.reply.content = piece;
        // This kind of reply is shown and stored but is not sent back as history. Tests that want
        // an ordinary reply overwrite the type on the finished event, as
        // toolLoopStopShowsItsNotice() does.
        result.reply.messageType = QStringLiteral("knowledge_answer");
        // Stamped by the answering side, after the question.
        result.reply.createdAt = Timestamp::now().addSecs(60);
        e.result = result;
    }
    return e;
}

// One streamed answer: events at given times (ms on the test clock; -1
// leaves the clock), then the end, a failure or nothing (the test drives).
struct Script
{
    using Steps = QList<std::pair<qint64, AssistantStreamEvent>>;
    // Declared because the constructor below suppresses the implicit one, and manual scripts and
    // the fallback in streamMessage() start from an empty Script.
    Script() = default;
    Script(Steps timed, QString failing = {})
        : steps(std::move(timed))
        , failure(std::move(failing))
    {
    }

    // Without a failure text the stream ends normally after the last step. With manual set,
    // neither the steps nor the failure are played, and the test has to finish the sink itself.
    Steps steps;
    QString failure;
    bool manual = false;
};

// A repository whose home payload and answers the test writes.
class FakeAssistantRepository : public AssistantRepository
{
public:
    // The clock is taken by reference because it is the test's own m_now: when play() writes to
    // it, the notifier's next reading of the time changes too.
    FakeAssistantRepository(QNetworkAccessManager &network, BackendAuthStore &auth, qint64 &clock)
        : AssistantRepository(network, auth, QStringLiteral("http://127.0.0.1:9"))
        , m_clock(clock)
    {
    }

    // A coroutine, so the AppError thrown for failHome reaches the notifier when it awaits the
    // task, as a failed request would. The call is counted and its context kept before that, so
    // failed calls count as well.
    QCoro::Task<AssistantHomePayload> fetchHomePayload(AssistantClientContext context) override
    {
        ++homeCalls;
        lastHomeContext = context;
        if (failHome)
            throw AppError(QStringLiteral("home is down"));
        AssistantHomePayload payload;
        payload.quickPrompts = {QStringLiteral("问一")};
        payload.openingMessage.content = kOpening;
        payload.openingMessage.messageType = QStringLiteral("assistant_intro");
        co_return payload;
    }

    // Not a coroutine itself: the question is recorded and its script taken at the moment of the
    // call, so asks and scripts pair up in call order. With no script queued, the answer is an
    // empty stream that simply finishes.
    EventStream<AssistantStreamEvent> streamMessage(AssistantClientContext context,
                                                    JsonArray history,
                                                    QList<AssistantImageInput> imageInputs,
                                                    QString message,
                                                    std::optional<qint64> sessionId) override
    {
        Asked asked {context, history, imageInputs, message, sessionId};
        asks << asked;
        Script script = scripts.isEmpty() ? Script {} : scripts.takeFirst();
        // The producer captures the script by value because it may run after this call has
        // returned. Storing the sink is also the signal manual tests wait for: a non-null lastSink
        // means the stream has begun.
        return EventStream<AssistantStreamEvent>([this, script](auto sink) {
            lastSink = sink;
            if (!script.manual)
                play(sink, script, &m_clock);
        });
    }

    // The sink and script are taken by value, so they live in the coroutine's frame across each
    // sleep, after the producer has returned. The task is not kept by the caller; the coroutine
    // goes on from the event loop by itself.
    static QCoro::Task<void> play(std::shared_ptr<EventSink<AssistantStreamEvent>> sink,
                                  Script script, qint64 *clock)
    {
        for (const auto &[ms, e] : script.steps) {
            // The reader takes each event before the clock moves on.
            co_await QCoro::sleepFor(3ms);
            // Checked after each sleep, since the notifier may have been destroyed meanwhile.
            // Returning here leaves the clock alone and neither finishes nor fails a stream nobody
            // reads.
            if (sink->isCancelled())
                co_return;
            // Script times are milliseconds while the clock counts microseconds, so a step at 48
            // sets it to 48000. The clock moves before the push, so the notifier sees the event at
            // its own time.
            if (ms >= 0)
                *clock = ms * 1000;
            sink->push(e);
        }
        // One more pause lets the last event be handled before the end or the failure arrives, so
        // the changes they cause stay apart.
        co_await QCoro::sleepFor(3ms);
        if (!script.failure.isEmpty())
            sink->fail(std::make_exception_ptr(UnsupportedAssistantOperation(script.failure)));
        else
            sink->finish();
    }

    // The arguments of one streamMessage() call, kept so that tests can check exactly what was
    // sent along with a question.
    struct Asked
    {
        AssistantClientContext context;
        JsonArray history;
        QList<AssistantImageInput> images;
        QString message;
        std::optional<qint64> sessionId;
    };
    QList<Asked> asks;
    QList<Script> scripts;
    std::shared_ptr<EventSink<AssistantStreamEvent>> lastSink;
    int homeCalls = 0;
    AssistantClientContext lastHomeContext;
    bool failHome = false;

private:
    // Points into the test object, which outlives the fake.
    qint64 &m_clock;
};

// What the chat would have drawn at each change while sending.
struct Frame
{
    QString content;
    QString reasoning;
    QString type;
};

} // namespace

using Steps = Script::Steps;
// Lets a whole list of timed events be a column of a test table, because QTest keeps table values
// by metatype.
Q_DECLARE_METATYPE(Steps)

class TestAssistantProvider : public QObject
{
    Q_OBJECT

private:
    // Test time in microseconds. It moves only when play() or ask() writes it, so real delays on a
    // slow machine do not alter when text is merged.
    qint64 m_now = 0;
    QNetworkAccessManager m_network;
    std::unique_ptr<OwnModelFixture> m_own;
    std::unique_ptr<PemmoPersonaNotifier> m_persona;
    std::unique_ptr<PemmoMemoryFacade> m_facade;
    std::unique_ptr<FakeAssistantRepository> m_fake;
    std::unique_ptr<AssistantNotifier> m_notifier;
    QList<Frame> m_frames;

    // A fresh conversation (as after a start of the program), loaded.
    AssistantNotifier &start()
    {
        // The new notifier is built before the old one is destroyed by the assignment. References
        // from an earlier start() are invalid afterwards, so tests that restart take the new
        // return value or go through m_notifier.
        m_notifier = std::make_unique<AssistantNotifier>(*m_fake, *m_facade, *m_persona,
                                                         m_own->native, m_own->shelf.repository());
        // Clock and listener are attached before build(), so loading already runs on test time and
        // no change is missed.
        m_notifier->setClock([this] { return m_now; });
        connect(m_notifier.get(), &AssistantNotifier::changed, this, [this] {
            const AssistantHomeState &state = m_notifier->state();
            // Only changes during sending are recorded, when the last message is the reply being
            // written. Loading, clearing and the change that ends the sending leave no frame.
            if (state.isSending && !state.messages.isEmpty())
                m_frames << Frame {state.messages.last().content,
                                   state.messages.last().reasoningContent,
                                   state.messages.last().messageType};
        });
        m_notifier->build();
        // Waits for the status to leave Loading, not for Data, so a failed load returns as well
        // and failedLoadEndsInErrorAndRecovers() can use the same path.
        if (!QTest::qWaitFor(
                [this] { return m_notifier->status() != AssistantNotifier::Status::Loading; },
                TestWait::kLimitMs))
            qWarning("the conversation did not load");
        return *m_notifier;
    }

    void ask(const QString &text, const Script &script)
    {
        // The script must be queued before sendMessage(), because the fake takes it when the
        // question arrives. Clock and frames are reset for each question, so step times count from
        // 0 and m_frames holds one answer only.
        m_fake->scripts << script;
        m_now = 0;
        m_frames.clear();
        awaitTask(m_notifier->sendMessage(text), 20000);
    }

    // Polls the stored history until it has the expected number of records, for at most 5 seconds.
    // On a timeout the last records read are returned, so it is the caller's size comparison that
    // fails.
    QList<ChatMessageRecord> stored(qsizetype expected)
    {
        QList<ChatMessageRecord> records;
        (void)QTest::qWaitFor(
            [&] {
                records = awaitTask(m_own->shelf.repository().loadChatHistory(500));
                return records.size() == expected;
            },
            5000);
        return records;
    }

    // The minute sets the record's place in time, which is what the restoring tests rely on for
    // order and for which records count as newest.
    void storeRecord(const QString &content, const QString &type, const QString &role, int minute)
    {
        AssistantMessage message;
        message.role = role;
        message.content = content;
        message.messageType = type;
        message.createdAt = Timestamp::fromLocal(2024, 1, 1, 8, 0).addSecs(minute * 60);
        awaitTask(
            m_own->shelf.repository().saveChatMessages({ChatMessageRecord::fromMessage(message)}));
    }

private slots:
    void init()
    {
        // The log is reset first so that logged() is judged on the current test. The fixture comes
        // next because persona, memory and fake are all built from its parts.
        Logger::resetForTests();
        m_own = std::make_unique<OwnModelFixture>(m_network);
        m_persona = std::make_unique<PemmoPersonaNotifier>(m_own->preferences);
        m_facade
            = std::make_unique<PemmoMemoryFacade>(m_own->shelf.repository(), m_own->preferences);
        m_fake = std::make_unique<FakeAssistantRepository>(m_network, m_own->auth, m_now);
        m_frames.clear();
    }

    void cleanup()
    {
        // The notifier goes first, which cancels any stream it was reading. A play() still asleep
        // for its 3 ms then wakes within the wait, sees the cancelled sink and returns before the
        // fake is gone.
        m_notifier.reset();
        QTest::qWait(20); // let cancelled producers wind down
        m_fake.reset();
        m_facade.reset();
        m_persona.reset();
        m_own.reset();
    }

    void loadsWithTheOpeningAndPersona()
    {
        AssistantNotifier &notifier = start();
        QVERIFY(notifier.hasData());
        // With nothing stored, the opening is the only message. The visible count is a limit and
        // not a count of what exists, so it starts at 10 even with one message.
        const AssistantHomeState &state = notifier.state();
        QCOMPARE(state.messages.size(), 1);
        QCOMPARE(state.messages.first().content, kOpening);
        QCOMPARE(state.visibleCount, 10);
        QVERIFY(!state.sessionId && !state.isSending && !state.pendingToolCall);
        QCOMPARE(state.context.personaId, std::optional<QString>("warm_companion"));
        QCOMPARE(m_fake->lastHomeContext.personaName, state.context.personaName);
        // Every context build rebuilds and saves the learner memory.
        QVERIFY(awaitTask(m_facade->getCurrentUserMemory()));
    }

    void blankQuestionDoesNothing()
    {
        AssistantNotifier &notifier = start();
        QSignalSpy changes(&notifier, &AssistantNotifier::changed);
        // Only spaces and a tab: the text is blank once trimmed, so no signal, request or record
        // may come of it.
        awaitTask(notifier.sendMessage(QStringLiteral("  \t ")));
        QCOMPARE(changes.count(), 0);
        QVERIFY(m_fake->asks.isEmpty());
        QCOMPARE(stored(0).size(), 0);
    }

    void merging_data()
    {
        QTest::addColumn<Steps>("steps");
        // The first frame is the empty reply added when sending starts. The end of the stream
        // gives one more frame even if nothing is left to merge, hence the repeated last text in
        // several rows.
        QTest::addColumn<QStringList>("frames"); // the reply's text at each change
        QTest::addColumn<QString>("reasoning");

        const auto d = [](const char *piece) {
            return streamEvent(QStringLiteral("delta"), QString::fromUtf8(piece));
        };
        // Text is shown once 48 ms have passed since the last merge, counted from 0 at the start.
        // The pieces at 10, 20 and 47 wait, the one at 48 releases "abcd", and "e" at 50 is only 2
        // ms later, so it waits for the end.
        QTest::newRow("held back until 48 ms, rest at the end")
            << Steps {{10, d("a")}, {20, d("b")}, {47, d("c")}, {48, d("d")}, {50, d("e")}}
            << QStringList {"", "abcd", "abcde"} << QString();
        QTest::newRow("60 ms apart each appears at once")
            << Steps {{60, d("a")}, {120, d("b")}, {180, d("c")}}
            << QStringList {"", "a", "ab", "abc", "abc"} << QString();
        // "a" at 50 is shown and restarts the interval. "b" at 90 is 40 ms later and waits; "c" at
        // 98 is exactly 48 ms later, so both appear together. Counted in fixed steps of 48 from 0,
        // "b" would have waited for 96 instead.
        QTest::newRow("the timer counts from the last merge")
            << Steps {{50, d("a")}, {90, d("b")}, {98, d("c")}}
            << QStringList {"", "a", "abc", "abc"} << QString();
        // The waiting "ab" is shown first although only 30 ms have passed, and then the final text
        // takes its place as a whole instead of being added to it.
        QTest::newRow("final merges, then replaces")
            << Steps {{10, d("a")},
                      {20, d("b")},
                      {30, streamEvent(QStringLiteral("final"), QStringLiteral("最终答案"), 5)}}
            << QStringList {"", "ab", "最终答案", "最终答案"} << QString();
        QTest::newRow("error merges, then replaces")
            << Steps {{10, d("a")},
                      {20, streamEvent(QStringLiteral("error"), QStringLiteral("坏了"))}}
            << QStringList {"", "a", "Pemmo云端对话暂时不可用：坏了",
                            "Pemmo云端对话暂时不可用：坏了"}
            << QString();
        // Both reasoning pieces wait with the text and arrive with the merge at 60, so the joined
        // reasoning never causes a frame of its own here.
        QTest::newRow("reasoning merges beside the text")
            << Steps {{10, streamEvent(QStringLiteral("reasoning_delta"), QStringLiteral("想"))},
                      {20, streamEvent(QStringLiteral("reasoning_delta"), QStringLiteral("一想"))},
                      {60, d("答")}}
            << QStringList {"", "答", "答"} << QStringLiteral("想一想");
        // "a" is still waiting when the tool result replaces the shown text at 20, and it is not
        // lost: "b" joins it, and the final event at 40 first adds "ab" behind the tool text
        // before replacing everything.
        QTest::newRow("tool result replaces without merging, final replaces all")
            << Steps {{10, d("a")},
                      {20,
                       streamEvent(QStringLiteral("tool_result_applied"),
                                   QStringLiteral("已打开书架"))},
                      {30, d("b")},
                      {40, streamEvent(QStringLiteral("final"), QStringLiteral("完成"))}}
            << QStringList {"", "已打开书架", "已打开书架ab", "完成", "完成"} << QString();
    }

    void merging()
    {
        QFETCH(Steps, steps);
        QFETCH(QStringList, frames);
        QFETCH(QString, reasoning);
        AssistantNotifier &notifier = start();
        ask(QStringLiteral("问题"), Script {steps});
        QStringList seen;
        for (const Frame &frame : m_frames)
            seen << frame.content;
        QCOMPARE(seen, frames);
        const AssistantHomeState &state = notifier.state();
        QVERIFY(!state.isSending);
        // The opening, the question and a single reply, however many events the stream had.
        QCOMPARE(state.messages.size(), 3);
        QCOMPARE(state.messages.last().content, frames.last());
        QCOMPARE(state.messages.last().reasoningContent, reasoning);
    }

    void streamWithoutFinalKeepsMergedTextAndSession()
    {
        AssistantNotifier &notifier = start();
        // The spaces around the question are there to show that the trimmed text is used in the
        // chat, the stored record and the request alike.
        ask(QStringLiteral("  讲讲这本书  "),
            Script {{{0, streamEvent(QStringLiteral("start"), {}, 77)},
                     {5, streamEvent(QStringLiteral("delta"), QStringLiteral("部分"))}}});
        const AssistantHomeState &state = notifier.state();
        QCOMPARE(state.sessionId, std::optional<qint64>(77));
        QCOMPARE(state.messages.at(1).content, QStringLiteral("讲讲这本书"));
        QCOMPARE(state.messages.last().content, QStringLiteral("部分"));
        QCOMPARE(state.messages.last().messageType, QStringLiteral("assistant_reply"));
        // The session id arrives with the answer, so the stored question has none while the stored
        // reply carries 77.
        const QList<ChatMessageRecord> records = stored(2);
        QCOMPARE(records.size(), 2);
        QCOMPARE(records.first().content, QStringLiteral("讲讲这本书"));
        QVERIFY(!records.first().backendSessionId);
        QCOMPARE(records.last().content, QStringLiteral("部分"));
        QCOMPARE(records.last().backendSessionId, std::optional<qint64>(77));
        QCOMPARE(m_fake->asks.first().message, QStringLiteral("讲讲这本书"));
        // The payload is fetched again for the question's context.
        QCOMPARE(m_fake->homeCalls, 2);
    }

    void errorEventWithoutMessage()
    {
        AssistantNotifier &notifier = start();
        // Neither message nor session is set, so the reply must fall back to the general network
        // text behind the usual prefix, and its metadata names the backend with no request id or
        // model.
        AssistantStreamEvent bare;
        bare.type = QStringLiteral("error");
        ask(QStringLiteral("在吗"), Script {{{1, bare}}});
        const AssistantMessage reply = notifier.state().messages.last();
        QCOMPARE(reply.messageType, QStringLiteral("assistant_error"));
        QCOMPARE(reply.role, QStringLiteral("assistant"));
        QCOMPARE(reply.content,
                 QStringLiteral("Pemmo云端对话暂时不可用：网络请求失败，请稍后再试。"));
        QVERIFY(reply.llmMetadata);
        QCOMPARE(reply.llmMetadata->source, QStringLiteral("backend"));
        QVERIFY(!reply.llmMetadata->requestId && !reply.llmMetadata->modelName);
        QCOMPARE(stored(2).last().llmSource, std::optional<QString>("backend"));
    }

    void historyAndSessionTravelWithTheNextQuestion()
    {
        // Five records of which two may become history: the error, the reading summary and the
        // blank reply are shown after loading but not sent. Together with the opening they make
        // the six messages checked below.
        storeRecord(QStringLiteral("早先的问题"), QStringLiteral("user"), QStringLiteral("user"),
                    0);
        storeRecord(QStringLiteral("  早先的回答  "), QStringLiteral("assistant_reply"),
                    QStringLiteral("assistant"), 1);
        storeRecord(QStringLiteral("出错了"), QStringLiteral("assistant_error"),
                    QStringLiteral("assistant"), 2);
        storeRecord(QStringLiteral("本地总结"), QStringLiteral("reading_summary"),
                    QStringLiteral("assistant"), 3);
        storeRecord(QStringLiteral("   "), QStringLiteral("assistant_reply"),
                    QStringLiteral("assistant"), 4);
        AssistantNotifier &notifier = start();
        QCOMPARE(notifier.state().messages.size(), 6);
        QVERIFY(!notifier.state().sessionId); // a restored chat does not resume its session
        // An appended operation result joins the chat but must appear neither in the history sent
        // nor, as restoredAfterRestart() shows, in storage.
        notifier.appendAssistantMessage(QStringLiteral("已切换主题"));

        ask(QStringLiteral("第一问"),
            Script {{{1, streamEvent(QStringLiteral("final"), QStringLiteral("第一答"), 31)}}});
        ask(QStringLiteral("第二问"),
            Script {{{1, streamEvent(QStringLiteral("delta"), QStringLiteral("第二答"))}}});

        // Flattens each entry to "role|content", so one comparison covers order, roles and the
        // trimmed text.
        const auto pairs = [](const JsonArray &history) {
            QStringList list;
            for (const JsonValue &item : history)
                list << item.toObject().value(u"role").toString() + QLatin1Char('|')
                        + item.toObject().value(u"content").toString();
            return list;
        };
        // The question being asked is not part of its own history; it travels separately as the
        // message.
        QCOMPARE(pairs(m_fake->asks.at(0).history),
                 (QStringList {"user|早先的问题", "assistant|早先的回答"}));
        QVERIFY(!m_fake->asks.at(0).sessionId);
        // A local reply kind is not history, even as a final reply.
        QCOMPARE(pairs(m_fake->asks.at(1).history),
                 (QStringList {"user|早先的问题", "assistant|早先的回答", "user|第一问"}));
        // Session 31 came with the first final event. The second answer has no session id, and
        // that must not erase the known one.
        QCOMPARE(m_fake->asks.at(1).sessionId, std::optional<qint64>(31));
        QCOMPARE(notifier.state().sessionId, std::optional<qint64>(31));
    }

    void restoredAfterRestart()
    {
        AssistantNotifier *notifier = &start();
        ask(QStringLiteral("问"),
            Script {{{1, streamEvent(QStringLiteral("final"), QStringLiteral("答"), 8)}}});
        notifier->appendAssistantMessage(QStringLiteral("操作结果"));
        // Waits until both records are written before the restart; the appended result would make
        // a third if it were stored.
        QCOMPARE(stored(2).size(), 2);

        notifier = &start();
        QStringList contents;
        for (const AssistantMessage &message : notifier->state().messages)
            contents << message.content;
        // Operation results are not kept; the opening follows the history.
        QCOMPARE(contents, (QStringList {"问", "答", kOpening}));
        QCOMPARE(notifier->state().messages.at(1).messageType, QStringLiteral("knowledge_answer"));
        QVERIFY(!notifier->state().sessionId);
    }

    void restoreKeepsTheNewestFiftyAndNoRepeatedOpening()
    {
        // Records m0 to m58 and the stored opening make 60. The newest 50 are m10 to m58, which is
        // 49, plus the opening. As the opening already stands last, it is not added again, which
        // would make 51.
        for (int i = 0; i < 59; ++i)
            storeRecord(QStringLiteral("m%1").arg(i), QStringLiteral("user"),
                        QStringLiteral("user"), i);
        storeRecord(kOpening, QStringLiteral("assistant_intro"), QStringLiteral("assistant"), 59);
        AssistantNotifier &notifier = start();
        const QList<AssistantMessage> &messages = notifier.state().messages;
        QCOMPARE(messages.size(), 50);
        QCOMPARE(messages.first().content, QStringLiteral("m10"));
        QCOMPARE(messages.last().content, kOpening);
        QCOMPARE(notifier.state().visibleMessages().size(), 10);

        notifier.loadMoreMessages();
        QCOMPARE(notifier.state().visibleCount, 20);
        // Each call adds 10, so the limit goes from 20 to 50, the number of messages. At that
        // point a further call changes nothing and must not signal either.
        for (int i = 0; i < 3; ++i)
            notifier.loadMoreMessages();
        QCOMPARE(notifier.state().visibleCount, 50);
        QSignalSpy changes(&notifier, &AssistantNotifier::changed);
        notifier.loadMoreMessages();
        QCOMPARE(notifier.state().visibleCount, 50);
        QCOMPARE(changes.count(), 0);
    }

    void clearingStartsOver()
    {
        AssistantNotifier &notifier = start();
        ask(QStringLiteral("问"),
            Script {{{1, streamEvent(QStringLiteral("final"), QStringLiteral("答"), 12)}}});
        notifier.loadMoreMessages();
        QCOMPARE(stored(2).size(), 2);
        // Clearing has to reach the messages, the visible count, the session and the stored
        // records; a record left behind would come back with the next start().
        notifier.clearConversation();
        QCOMPARE(notifier.state().messages.size(), 1);
        QCOMPARE(notifier.state().messages.first().content, kOpening);
        QCOMPARE(notifier.state().visibleCount, 10);
        QVERIFY(!notifier.state().sessionId);
        QCOMPARE(stored(0).size(), 0);

        ask(QStringLiteral("再问"),
            Script {{{1, streamEvent(QStringLiteral("delta"), QStringLiteral("x"))}}});
        QVERIFY(!m_fake->asks.last().sessionId);
        // Only the opening stood before this question, and the opening is not history.
        QCOMPARE(m_fake->asks.last().history.size(), 0);

        start();
        QCOMPARE(m_notifier->state().messages.size(), 3); // 再问, x, opening
    }

    // The tool loop ran out of rounds: its stop notice is the reply, not an
    // empty bubble; a reply with text keeps its text.
    void toolLoopStopShowsItsNotice()
    {
        start();
        // The stop event brings the notice, and the final event after it has no text. The notice
        // must then replace the tool text as the reply and mark it as an error, while the
        // reasoning is still taken from the final event.
        AssistantStreamEvent stopped = streamEvent(QStringLiteral("tool_loop_stopped"));
        stopped.message = QStringLiteral("已达到最大工具调用轮次");
        AssistantStreamEvent emptyFinal = streamEvent(QStringLiteral("final"), QString());
        emptyFinal.result->reply.messageType = QStringLiteral("assistant_reply");
        emptyFinal.result->reply.reasoningContent = QStringLiteral("想了三轮");
        ask(QStringLiteral("一直查"),
            Script {{{1,
                      streamEvent(QStringLiteral("tool_result_applied"),
                                  QStringLiteral("🔍 已执行查询：get_library_books"))},
                     {2, stopped},
                     {3, emptyFinal}}});
        const AssistantMessage &reply = m_notifier->state().messages.last();
        QCOMPARE(reply.content, QStringLiteral("已达到最大工具调用轮次"));
        QCOMPARE(reply.messageType, QStringLiteral("assistant_error"));
        QCOMPARE(reply.reasoningContent, QStringLiteral("想了三轮"));
        QCOMPARE(stored(2).last().content, QStringLiteral("已达到最大工具调用轮次"));
    }

    // The own model failed and the local responder answers: a notice in the
    // interface's language stands before that reply, and is never history.
    void modelFailureNoticeStandsBeforeTheLocalReply_data()
    {
        QTest::addColumn<int>("kind");
        QTest::addColumn<int>("status");
        QTest::addColumn<qint64>("seconds");
        QTest::addColumn<QString>("detail");
        QTest::addColumn<QString>("english");
        QTest::addColumn<QString>("chinese");
        const auto row = [](const char *name, ModelFailure::Kind kind, int status, qint64 seconds,
                            const QString &detail, const QString &english, const QString &chinese) {
            // The kind is stored as an int because the column is one; the test casts it back.
            QTest::newRow(name) << int(kind) << status << seconds << detail << english << chinese;
        };
        const QString en = QStringLiteral("Your model did not answer: %1. Pemmo answered locally "
                                          "instead.");
        const QString zh = QStringLiteral("你的模型没有回答：%1。下面是Pemmo的本地回答。");
        // A refusal names only the status, so the detail "bad key" must not show up in the notice.
        // The timeout row likewise uses only the seconds.
        row("refused", ModelFailure::Kind::Refused, 401, 0, QStringLiteral("bad key"),
            en.arg(QStringLiteral("the model service refused the key (401)")),
            zh.arg(QStringLiteral("模型服务拒绝了密钥（401）")));
        row("timeout", ModelFailure::Kind::Timeout, 0, 45, QStringLiteral("timed out"),
            en.arg(QStringLiteral("no answer within 45 s")),
            zh.arg(QStringLiteral("45 秒内没有回答")));
        row("status", ModelFailure::Kind::Status, 500, 0, QStringLiteral("overloaded"),
            en.arg(QStringLiteral("the model service answered with an error (500): overloaded")),
            zh.arg(QStringLiteral("模型服务返回了错误（500）：overloaded")));
        row("connection", ModelFailure::Kind::Connection, 0, 0,
            QStringLiteral("Connection refused"),
            en.arg(QStringLiteral("the model service could not be reached (Connection refused)")),
            zh.arg(QStringLiteral("无法连接模型服务（Connection refused）")));
        // 306 characters long, so the notice must cut it to the first 160, six of the tag and 154
        // of filler, and mark the cut with an ellipsis.
        const QString page = QStringLiteral("<html>") + QString(300, QLatin1Char('x'));
        row("long error page", ModelFailure::Kind::BadAnswer, 0, 0, page,
            en.arg(QStringLiteral("the model service's answer could not be read (%1…)")
                       .arg(page.left(160))),
            zh.arg(QStringLiteral("模型服务的回答无法读取（%1…）").arg(page.left(160))));
    }

    void modelFailureNoticeStandsBeforeTheLocalReply()
    {
        QFETCH(int, kind);
        QFETCH(int, status);
        QFETCH(qint64, seconds);
        QFETCH(QString, detail);
        QFETCH(QString, english);
        QFETCH(QString, chinese);
        ModelFailure failure;
        failure.kind = ModelFailure::Kind(kind);
        failure.status = status;
        failure.timeoutSeconds = seconds;
        failure.detail = detail;
        QCOMPARE(AssistantNotifier::modelFailureNotice(failure, lookupAppLocalizations(u"en")),
                 english);
        QCOMPARE(AssistantNotifier::modelFailureNotice(failure, lookupAppLocalizations(u"zh")),
                 chinese);

        // Without a language given, the chat's notice is Chinese.
        start();
        AssistantStreamEvent failed = streamEvent(QStringLiteral("model_failed"));
        failed.modelFailure = failure;
        ask(QStringLiteral("这本书讲什么"),
            Script {{{1, failed},
                     {2, streamEvent(QStringLiteral("delta"), QStringLiteral("本地"))},
                     {3, streamEvent(QStringLiteral("final"), QStringLiteral("本地回答"))}}});
        const QList<AssistantMessage> &messages = m_notifier->state().messages;
        // Opening, question, notice and reply: the notice gets its own message in front of the
        // reply, so the deltas and the final text that follow do not overwrite it.
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.at(1).content, QStringLiteral("这本书讲什么"));
        QCOMPARE(messages.at(2).messageType, QStringLiteral("model_failure"));
        QCOMPARE(messages.at(2).content, chinese);
        QCOMPARE(messages.at(3).content, QStringLiteral("本地回答"));

        ask(QStringLiteral("再问"),
            Script {{{1, streamEvent(QStringLiteral("final"), QStringLiteral("好"))}}});
        // The next question must not carry the notice to the model, though it still stands in the
        // chat.
        for (const JsonValue &item : m_fake->asks.last().history)
            QVERIFY(item.objectRef().value(u"content").toString() != chinese);
    }

    void pendingToolCallWaitsForTheAnswer()
    {
        AssistantNotifier &notifier = start();
        QSignalSpy changes(&notifier, &AssistantNotifier::changed);
        notifier.confirmToolCall(true); // nothing pending
        QCOMPARE(changes.count(), 0);

        LlmToolCall call;
        call.id = QStringLiteral("call-1");
        call.name = QStringLiteral("create_tag");
        AssistantStreamEvent pending = streamEvent(QStringLiteral("tool_call_pending_confirm"));
        pending.pendingToolCall = call;
        Script manual;
        manual.manual = true;
        m_fake->scripts << manual;
        // The task is kept and not awaited, since it cannot complete until this test finishes the
        // sink. QCoro tasks start at once, so the question is already under way when the call
        // returns.
        QCoro::Task<void> asking = notifier.sendMessage(QStringLiteral("建个标签"));
        QVERIFY(QTest::qWaitFor([&] { return m_fake->lastSink != nullptr; }, TestWait::kLimitMs));
        m_fake->lastSink->push(pending);
        QVERIFY(QTest::qWaitFor([&] { return notifier.state().pendingToolCall.has_value(); },
                                TestWait::kLimitMs));
        // A pending call pauses the answer without ending it, so sending stays on until the stream
        // itself is finished.
        QVERIFY(notifier.state().isSending);
        QCOMPARE(notifier.state().pendingToolCall->id, QStringLiteral("call-1"));
        // No tool loop runs here: the answer only clears the pending call.
        notifier.confirmToolCall(false);
        QVERIFY(!notifier.state().pendingToolCall);
        m_fake->lastSink->push(streamEvent(QStringLiteral("final"), QStringLiteral("好的")));
        m_fake->lastSink->finish();
        awaitTask(std::move(asking));
        QVERIFY(!notifier.state().isSending);
        QVERIFY(!notifier.state().pendingToolCall);
    }

    void failingStreamBecomesAnErrorReply()
    {
        AssistantNotifier &notifier = start();
        // Half an answer, then an exception out of the stream instead of an error event. The
        // partial text must give way to the error text.
        m_fake->scripts << Script {
            {{1, streamEvent(QStringLiteral("delta"), QStringLiteral("半"))}},
            AssistantRepository::kImageNeedsCustomModel};
        AssistantImageInput image;
        image.dataUri = QStringLiteral("data:image/png;base64,AA==");
        // sendMessage() passes the exception on to its caller and also leaves an error reply in
        // chat and storage. That reply is the bare text, without the prefix that error events get.
        const QString error
            = awaitError(notifier.sendMessage(QStringLiteral("这张图讲什么"), {image}));
        QCOMPARE(error, AssistantRepository::kImageNeedsCustomModel);
        QCOMPARE(m_fake->asks.first().images.size(), 1);
        const AssistantHomeState &state = notifier.state();
        QVERIFY(!state.isSending);
        QCOMPARE(state.messages.size(), 3);
        QCOMPARE(state.messages.last().messageType, QStringLiteral("assistant_error"));
        QCOMPARE(state.messages.last().content, AssistantRepository::kImageNeedsCustomModel);
        QCOMPARE(stored(2).last().messageType, QStringLiteral("assistant_error"));

        // The chat works again.
        ask(QStringLiteral("那换个问题"),
            Script {{{1, streamEvent(QStringLiteral("final"), QStringLiteral("好"))}}});
        QCOMPARE(notifier.state().messages.last().content, QStringLiteral("好"));
    }

    void secondQuestionIsRefusedWhileOneRuns()
    {
        AssistantNotifier &notifier = start();
        Script manual;
        manual.manual = true;
        m_fake->scripts << manual;
        // Left running so that the later calls meet a busy notifier; its sink is finished by hand
        // further down.
        QCoro::Task<void> first = notifier.sendMessage(QStringLiteral("第一问"));
        // Refused while the first one still builds its context ...
        QCOMPARE(awaitError(notifier.sendMessage(QStringLiteral("插队"))),
                 AssistantNotifier::kBusyMessage);
        QVERIFY(QTest::qWaitFor([&] { return m_fake->lastSink != nullptr; }, TestWait::kLimitMs));
        QVERIFY(notifier.state().isSending);
        // ... and while it streams.
        QCOMPARE(awaitError(notifier.sendMessage(QStringLiteral("插队"))),
                 AssistantNotifier::kBusyMessage);
        // The refused questions reached neither the repository nor, as the count of three messages
        // below shows, the chat.
        QCOMPARE(m_fake->asks.size(), 1);
        m_fake->lastSink->push(streamEvent(QStringLiteral("final"), QStringLiteral("第一答")));
        m_fake->lastSink->finish();
        awaitTask(std::move(first));
        QCOMPARE(notifier.state().messages.size(), 3);
        ask(QStringLiteral("第二问"),
            Script {{{1, streamEvent(QStringLiteral("final"), QStringLiteral("第二答"))}}});
        QCOMPARE(notifier.state().messages.size(), 5);
    }

    void failedLoadEndsInErrorAndRecovers()
    {
        m_fake->failHome = true;
        // start() returns here with the Error status, which leaves the notifier without data for
        // the calls that follow.
        AssistantNotifier &notifier = start();
        QCOMPARE(notifier.status(), AssistantNotifier::Status::Error);
        QCOMPARE(notifier.errorText(), QStringLiteral("home is down"));
        // Nothing is asked or changed without data.
        awaitTask(notifier.sendMessage(QStringLiteral("问")));
        notifier.clearConversation();
        notifier.loadMoreMessages();
        QVERIFY(m_fake->asks.isEmpty());

        QList<AssistantNotifier::Status> statuses;
        connect(&notifier, &AssistantNotifier::changed, this,
                [&] { statuses << notifier.status(); });
        awaitTask(notifier.refreshHome());
        // Exactly two changes: a refresh goes back to Loading before it fails again, so the chat
        // can show that it is trying.
        QCOMPARE(statuses,
                 (QList<AssistantNotifier::Status> {AssistantNotifier::Status::Loading,
                                                    AssistantNotifier::Status::Error}));
        m_fake->failHome = false;
        awaitTask(notifier.handleAuthSessionChanged());
        QCOMPARE(notifier.status(), AssistantNotifier::Status::Data);
        QCOMPARE(notifier.state().messages.first().content, kOpening);
    }

    void refreshesKeepTheConversation()
    {
        AssistantNotifier &notifier = start();
        ask(QStringLiteral("问"),
            Script {{{1, streamEvent(QStringLiteral("final"), QStringLiteral("答"), 3)}}});
        // Adding a book changes what the context is built from, which makes the refresh visible
        // while session and messages must stay as they were.
        m_own->shelf.addBook(QStringLiteral("新书"), QStringLiteral("epub"),
                             QStringLiteral("n.epub"), 0.5);
        awaitTask(notifier.refreshHome());
        QCOMPARE(notifier.state().sessionId, std::optional<qint64>(3));
        QCOMPARE(notifier.state().messages.size(), 3);
        QCOMPARE(notifier.state().context.currentBook->title, QStringLiteral("新书"));
        QVERIFY(notifier.state().context.userMemory.learningFocusSummary.contains(
            QStringLiteral("《新书》")));

        // A changed sign-in drops the backend session but keeps the conversation on screen.
        awaitTask(notifier.handleAuthSessionChanged());
        QVERIFY(!notifier.state().sessionId);
        QCOMPARE(notifier.state().messages.size(), 3);

        // Clearing also refreshes the home. The context may name the current book again, but no
        // stored memory or focus summary may be rebuilt from the same book.
        awaitTask(notifier.clearUserMemory());
        // Cleared, and the refresh after it builds nothing back from what was
        // there; the home still knows the book being read.
        QVERIFY(!awaitTask(m_facade->getCurrentUserMemory()));
        QCOMPARE(notifier.state().context.userMemory.learningFocusSummary, QString());
        QCOMPARE(notifier.state().context.currentBook->title, QStringLiteral("新书"));
        QVERIFY(logged(QStringLiteral("[Pemmo][Memory] Cleared user memory")));
    }

    void destroyedWhileAnswering()
    {
        // The task outlives the notifier on purpose, so its suspended coroutine still has to be
        // resumed after the object it worked for is gone.
        AssistantNotifier &notifier = start();
        Script manual;
        manual.manual = true;
        m_fake->scripts << manual;
        QCoro::Task<void> asking = notifier.sendMessage(QStringLiteral("问"));
        QVERIFY(QTest::qWaitFor([&] { return m_fake->lastSink != nullptr; }, TestWait::kLimitMs));
        m_fake->lastSink->push(streamEvent(QStringLiteral("delta"), QStringLiteral("a")));
        QTest::qWait(10);
        m_notifier.reset();
        // The reader went away: the stream is cancelled and nothing more is
        // touched when it resumes.
        QVERIFY(m_fake->lastSink->isCancelled());
        // The fake shares ownership of the sink, so it can still be pushed to and finished after
        // its reader has gone. Awaiting the task at the end checks that the coroutine completes
        // and does not hang.
        m_fake->lastSink->push(streamEvent(QStringLiteral("delta"), QStringLiteral("b")));
        m_fake->lastSink->finish();
        QTest::qWait(20);
        awaitTask(std::move(asking), 5000);
    }
};

// The guiless main gives the event loop that timers and coroutines need without a display. The moc
// include has to follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestAssistantProvider)
#include "tst_assistant_provider.moc"
