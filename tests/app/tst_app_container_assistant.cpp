/*
 * Runs the assistant through a real container and checks what the user would see and what is
 * stored. Each test makes a TestEnvironment, starts the program in it, waits for the notifier to
 * have data and then sends messages or clears the chat. A scripted server stands in for the user's
 * own model, and its answers are queued before the requests that use them. Tests about persistence
 * start the container a second time on the same environment. Effects that may land after a call
 * returns are polled with the QTRY macros.
 */
#include "app/app_container.h"
#include "providers/assistant_provider.h"
#include "repositories/assistant_repository.h"
#include "services/assistant_local_responder.h"
#include "services/pemmo_memory_facade.h"
#include "services/pemmo_model_store.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/in_memory_secure_key_store.h"
#include "support/scripted_chat_server.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "utils/logger.h"

#include <QtTest/QtTest>

namespace {

// Whether this launch's log has a line ending in `text`.
bool logged(const QString &text)
{
    // Matches the end of a line, so whatever the logger puts before the message doesn't matter.
    const QStringList lines = Logger::sessionLogs();
    return std::any_of(lines.begin(), lines.end(),
                       [&](const QString &line) { return line.endsWith(text); });
}

} // namespace

// The conversation as the running program wires it: the container's
// repository, memory, persona and own model, the stored chat, and the
// assistant-home signal that rebuilds the learner memory as the user reads.
class TestAppContainerAssistant : public QObject
{
    Q_OBJECT

private:
    // Keeps the event loop running until the notifier has data. Gives false when the limit passes,
    // so callers wrap it in QVERIFY to stop the test there.
    static bool waitForData(AssistantNotifier &notifier)
    {
        return QTest::qWaitFor([&] { return notifier.hasData(); }, TestWait::kLimitMs);
    }

    AppContainerFixture m_program;

private slots:
    // Runs before each test and clears the log, so logged() can't be satisfied by a line from an
    // earlier test.
    void init() { Logger::resetForTests(); }

    // Without an account or a model of the user's own, the home still has content, and a question
    // gets an error message as its reply instead of none.
    void newUserWithoutAccountOrModel()
    {
        // Declared before the container, so it is destroyed after it.
        TestEnvironment env;
        auto container = m_program.start(env);
        AssistantNotifier &notifier = container->assistantController();
        // Asking twice must give the same object; otherwise the test would watch another state
        // than the program's.
        QCOMPARE(&notifier, &container->assistantController());
        QVERIFY(waitForData(notifier));
        // The home comes from the local responder.
        const AssistantHomePayload local
            = AssistantLocalResponder::buildHomePayload(notifier.state().context);
        QCOMPARE(notifier.state().messages.last().content, local.openingMessage.content);
        QCOMPARE(notifier.state().payload.quickPrompts, local.quickPrompts);

        awaitTask(notifier.sendMessage(QStringLiteral("你好")));
        const AssistantMessage reply = notifier.state().messages.last();
        QCOMPARE(reply.messageType, QStringLiteral("assistant_error"));
        QCOMPARE(reply.content,
                 AssistantNotifier::kErrorPrefix + AssistantRepository::kSignInForCloudChat);
        // The question and the error reply are both stored. Polled, because the writing may finish
        // after the send does.
        QTRY_COMPARE(awaitTask(container->repository().loadChatHistory(10)).size(), 2);
    }

    // Checks the learner summary in three steps: nothing read, one book read, one note added. Each
    // step saves a record, sends the refresh signal and waits for the sentence to change.
    void memoryFollowsReading()
    {
        TestEnvironment env;
        auto container = m_program.start(env);
        AssistantNotifier &notifier = container->assistantController();
        QVERIFY(waitForData(notifier));
        // Reads the state anew on each call, so QTRY_COMPARE sees the rebuilt memory and not an
        // old copy.
        const auto summary = [&] {
            return notifier.state().context.userMemory.learningFocusSummary;
        };
        // The sentence for a learner with no books or notes yet.
        QCOMPARE(summary(), QStringLiteral("你最近正在逐步积累自己的阅读与提问记录。"));

        Book book;
        book.title = QStringLiteral("人类简史");
        book.author = QStringLiteral("赫拉利");
        book.format = QStringLiteral("epub");
        book.filePath = QStringLiteral("sapiens.epub");
        // Progress and a recent reading time mark the book as being read.
        book.progress = 0.4;
        book.lastReadAt = Timestamp::now();
        awaitTask(container->repository().saveBook(book));
        container->notifyAssistantHomeRefresh();
        QTRY_COMPARE(summary(), QStringLiteral("你最近主要在读《人类简史》。"));

        Note note;
        note.bookId = book.id;
        note.bookTitle = book.title;
        note.setBlocks({NoteBlock::makeText(QStringLiteral("认知革命"))});
        awaitTask(container->repository().saveNote(note));
        container->notifyAssistantHomeRefresh();
        // The book part stays and the count of the one note is added to it.
        QTRY_COMPARE(summary(), QStringLiteral("你最近主要在读《人类简史》，最近记了 1 条笔记。"));
        // The stored file is the record the context carries.
        QCOMPARE(
            awaitTask(container->pemmoMemoryFacade().getCurrentUserMemory())->learningFocusSummary,
            summary());
    }

    // An answer from the user's own model is shown and stored, a second start brings it back, and
    // clearing removes it and has the model write the summary.
    void ownModelAnswersAndTheChatIsKept()
    {
        // Outlives both containers below, so the second start finds what the first one stored.
        TestEnvironment env;
        ScriptedChatServer model;
        {
            auto container = m_program.start(env);
            PemmoModelProfile profile = PemmoModelProfile::create(
                QStringLiteral("p1"), QStringLiteral("Scripted"), model.baseUrl(),
                QStringLiteral("ref-1"), QStringLiteral("scripted-model"), true);
            // Shorter than the 20000 ms allowed for the send below, so an unanswered request can
            // run into its own limit before the test's.
            profile.timeoutSeconds = 5;
            awaitTask(container->pemmoModelStore().upsertProfile(profile, QStringLiteral("sk-1")));
            awaitTask(container->pemmoModelStore().setCustomModelEnabled(true));
            model.enqueue(ScriptedChatServer::completion(QStringLiteral("这是模型的回答")));

            AssistantNotifier &notifier = container->assistantController();
            QVERIFY(waitForData(notifier));
            awaitTask(notifier.sendMessage(QStringLiteral("黑暗森林是什么")), 20000);
            const AssistantMessage reply = notifier.state().messages.last();
            QCOMPARE(reply.content, QStringLiteral("这是模型的回答"));
            QCOMPARE(reply.messageType, QStringLiteral("assistant_reply"));
            QTRY_COMPARE(awaitTask(container->repository().loadChatHistory(10)).size(), 2);
        }
        {
            // The next start restores the chat before the opening message.
            auto container = m_program.start(env);
            AssistantNotifier &notifier = container->assistantController();
            QVERIFY(waitForData(notifier));
            const QList<AssistantMessage> &messages = notifier.state().messages;
            // The stored question and answer, followed by the opening message of this start.
            QCOMPARE(messages.size(), 3);
            QCOMPARE(messages.at(0).content, QStringLiteral("黑暗森林是什么"));
            QCOMPARE(messages.at(1).content, QStringLiteral("这是模型的回答"));

            // With the own model on, clearing has it rewrite the summary.
            model.enqueue(ScriptedChatServer::completion(QStringLiteral("你在研究黑暗森林。")));
            notifier.clearConversation();
            // The view is cleared within the call, so this is compared directly; the stored chat
            // may follow later and is polled.
            QCOMPARE(notifier.state().messages.size(), 1);
            QTRY_COMPARE(awaitTask(container->repository().loadChatHistory(10)).size(), 0);
            // The summary is rewritten in the background. Waiting for this line keeps the next
            // check from reading the old one.
            QTRY_VERIFY(logged(QStringLiteral("[Pemmo][Memory] LLM summary refreshed")));
            QCOMPARE(awaitTask(container->pemmoMemoryFacade().getCurrentUserMemory())
                         ->learningFocusSummary,
                     QStringLiteral("你在研究黑暗森林。"));
        }
    }

    // The conversation is cleared while an answer is on its way (held by the
    // model service until then): nothing of it comes back, not when the
    // answer would have arrived, not in the stored chat, not on the next
    // start; and the chat takes the next question.
    void clearingWhileAnsweringKeepsTheChatCleared()
    {
        TestEnvironment env;
        ScriptedChatServer model;
        // Gives the stored texts in the order they are loaded. The limit of 50 is far above what
        // this test writes, so nothing is cut off.
        const auto storedChat = [](AppContainer &container) {
            QStringList contents;
            for (const ChatMessageRecord &record :
                 awaitTask(container.repository().loadChatHistory(50)))
                contents << record.content;
            return contents;
        };
        {
            auto container = m_program.start(env);
            PemmoModelProfile profile = PemmoModelProfile::create(
                QStringLiteral("p1"), QStringLiteral("Scripted"), model.baseUrl(),
                QStringLiteral("ref-1"), QStringLiteral("scripted-model"), true);
            // Long enough that the held answer doesn't run into the time limit before the test
            // releases it.
            profile.timeoutSeconds = 120;
            awaitTask(container->pemmoModelStore().upsertProfile(profile, QStringLiteral("sk-1")));
            awaitTask(container->pemmoModelStore().setCustomModelEnabled(true));
            AssistantNotifier &notifier = container->assistantController();
            QVERIFY(waitForData(notifier));
            // Kept to tell the opening message from any other single message later on.
            const QString opening = notifier.state().messages.last().content;

            model.enqueue(ScriptedChatServer::completion(QStringLiteral("第一个回答")));
            awaitTask(notifier.sendMessage(QStringLiteral("第一个问题")));
            // Sets up a stored chat that the clearing has to remove, besides the answer still
            // under way.
            QCOMPARE(storedChat(*container),
                     (QStringList {QStringLiteral("第一个问题"), QStringLiteral("第一个回答")}));

            // The second answer waits at the service; the summary the own
            // model writes on clearing comes whenever it is asked for.
            model.holdReplies();
            // Queued in the order needed: first the late answer to the second question, then the
            // summary asked for by the clearing.
            model.enqueue(ScriptedChatServer::completion(QStringLiteral("迟到的回答")));
            model.enqueue(ScriptedChatServer::completion(QStringLiteral("你在读书。")));
            // Counted before sending, so that one request more means the second question has
            // reached the service.
            const qsizetype asked = model.requests().size();
            // Keeps the running task so that it can be awaited after the clearing; awaiting it
            // here would block, since the answer is held.
            auto asking = std::make_unique<QCoro::Task<void>>(
                notifier.sendMessage(QStringLiteral("第二个问题")));
            QVERIFY(model.waitForRequests(asked + 1, TestWait::kLimitMs));
            // Makes sure the clearing really falls in the middle of an answer; otherwise the rest
            // would prove nothing.
            QVERIFY(notifier.state().isSending);
            QCOMPARE(notifier.state().messages.size(), 5);

            notifier.clearConversation();
            // Checks the text as well as the count, since a late answer that replaced the opening
            // would also leave one message.
            const auto onlyOpening = [&] {
                const QList<AssistantMessage> &messages = notifier.state().messages;
                return messages.size() == 1 && messages.first().content == opening;
            };
            QVERIFY(onlyOpening());

            // Released only now, so the answer can't arrive before the chat was cleared.
            model.releaseHeld();
            // The question's task ends either way: with the answer, or
            // given up.
            awaitTask(std::move(*asking));
            // On failure the last message is printed, which shows what came back.
            QVERIFY2(onlyOpening(), qPrintable(notifier.state().messages.last().content));
            QCOMPARE(storedChat(*container), QStringList());
            QVERIFY(!notifier.state().isSending);
            // The summary also comes from the model after the clearing. Once it is done, the view
            // and the store are checked again, in case it brought something back.
            QTRY_VERIFY(logged(QStringLiteral("[Pemmo][Memory] LLM summary refreshed")));
            QVERIFY(onlyOpening());
            QCOMPARE(storedChat(*container), QStringList());

            // The next question is answered as usual.
            model.enqueue(ScriptedChatServer::completion(QStringLiteral("第三个回答")));
            awaitTask(notifier.sendMessage(QStringLiteral("第三个问题")));
            // The opening, the third question and its answer.
            QCOMPARE(notifier.state().messages.size(), 3);
            QCOMPARE(notifier.state().messages.last().content, QStringLiteral("第三个回答"));
            QCOMPARE(storedChat(*container),
                     (QStringList {QStringLiteral("第三个问题"), QStringLiteral("第三个回答")}));
        }
        {
            // The next start restores what was said after the clearing, and
            // nothing before it.
            auto container = m_program.start(env);
            AssistantNotifier &notifier = container->assistantController();
            QVERIFY(waitForData(notifier));
            QStringList shown;
            for (const AssistantMessage &message : notifier.state().messages)
                shown << message.content;
            // Compares the first two only; the third is the opening message of this start, which
            // the size check below accounts for.
            QCOMPARE(shown.mid(0, 2),
                     (QStringList {QStringLiteral("第三个问题"), QStringLiteral("第三个回答")}));
            QCOMPARE(shown.size(), 3);
        }
    }
};

// Runs with a core application and no display, so widgets can't be created in these tests. The moc
// include has to follow because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestAppContainerAssistant)
#include "tst_app_container_assistant.moc"
