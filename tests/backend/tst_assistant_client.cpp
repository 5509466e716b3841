// The program's conversation against the real service on a loopback port, as
// a new user meets it: signed out the cloud chat asks for a sign-in; after
// signing up the answer streams from the service under a backend session;
// after a restart the chat is back, without that session.
#include "app/app_container.h"
#include "platform/secure_key_store.h"
#include "providers/assistant_provider.h"
#include "providers/auth_provider.h"
#include "repositories/assistant_repository.h"
#include "services/backend_config.h"
#include "support/app_container_fixture.h"
#include "support/await_task.h"
#include "support/backend_process.h"
#include "support/in_memory_secure_key_store.h"
#include "support/test_env.h"
#include "support/test_wait.h"

#include <QtTest/QtTest>

// Both runs of the program share one service and one TestEnvironment, so what the second run shows
// comes from what the first left in them.
class TestAssistantClient : public QObject
{
    Q_OBJECT

private:
    AppContainerFixture m_program;

private slots:
    void signInStreamRestart()
    {
        BackendProcess service(QStringLiteral("sqlite"));
        QVERIFY2(service.start({}, {QStringLiteral("--dev")}), qPrintable(service.lastError()));
        // Made outside the two blocks below, each of which is one run of the program: a new
        // environment in the second block would start it with no history and no account.
        TestEnvironment env;
        const QString question = QStringLiteral("你是谁");
        QString answer;
        {
            auto program = m_program.start(env, service.baseUrl());
            AssistantNotifier &chat = program->assistantController();
            // The chat is used only once its state has loaded; the same wait opens the second run.
            QVERIFY(QTest::qWaitFor([&] { return chat.hasData(); }, TestWait::kLimitMs));

            // Signed out: the cloud chat asks for an account.
            awaitTask(chat.sendMessage(QStringLiteral("在吗")));
            // The refusal arrives as the last message of the conversation, not as a failed call,
            // so its exact text is compared.
            QCOMPARE(chat.state().messages.last().content,
                     AssistantNotifier::kErrorPrefix + AssistantRepository::kSignInForCloudChat);
            chat.clearConversation();
            // The stored history must be empty before the real conversation starts: the count of 4
            // and the positions checked later rest on it.
            QTRY_COMPARE(awaitTask(program->repository().loadChatHistory(10)).size(), 0);

            AuthNotifier &account = program->authController();
            QTRY_VERIFY(!account.isLoading());
            const PhoneCodeResponse code = awaitTask(
                account.sendCode(QStringLiteral("13800000026"), QStringLiteral("auth")));
            QVERIFY(code.debugCode);
            // The code is an optional, dereferenced here only because the check above has found it
            // set.
            awaitTask(account.signupWithPhone(QStringLiteral("13800000026"), *code.debugCode,
                                              QStringLiteral("读者")));
            int updates = 0;
            // Connected after the signed-out attempt, so that its changes are not counted; changes
            // outside a send are left out too.
            connect(&chat, &AssistantNotifier::changed, this, [&] {
                if (chat.state().isSending)
                    ++updates;
            });
            awaitTask(chat.sendMessage(question), 30000);
            const AssistantHomeState &state = chat.state();
            const AssistantMessage &reply = state.messages.last();
            // A failure also ends as a message with text, so the type is checked before the
            // content.
            QVERIFY2(reply.messageType != QLatin1String("assistant_error"),
                     qPrintable(reply.content));
            QVERIFY(!reply.content.trimmed().isEmpty());
            QVERIFY(state.sessionId && *state.sessionId > 0);
            QVERIFY(updates >= 2); // the question, then the streamed reply
            answer = reply.content;
            const qint64 session = *state.sessionId;

            // The next question continues the backend session.
            awaitTask(chat.sendMessage(QStringLiteral("总结一下我最近的阅读")), 30000);
            QCOMPARE(chat.state().sessionId, std::optional<qint64>(session));
            // Two questions and their two replies make four records.
            QTRY_COMPARE(awaitTask(program->repository().loadChatHistory(10)).size(), 4);
            const QList<ChatMessageRecord> records
                = awaitTask(program->repository().loadChatHistory(10));
            // Record 1 is the first reply, stored with the session that produced it.
            QCOMPARE(records.at(1).backendSessionId, std::optional<qint64>(session));
        }
        {
            auto program = m_program.start(env, service.baseUrl());
            AssistantNotifier &chat = program->assistantController();
            QVERIFY(QTest::qWaitFor([&] { return chat.hasData(); }, TestWait::kLimitMs));
            const QList<AssistantMessage> &messages = chat.state().messages;
            // The four stored messages return with one more; the question at 0 shows that nothing
            // was put in front of them.
            QCOMPARE(messages.size(), 5);
            QCOMPARE(messages.at(0).content, question);
            QCOMPARE(messages.at(1).content, answer);
            // The session is gone although the stored records carry its number, while the account
            // is still signed in.
            QVERIFY(!chat.state().sessionId);
            QTRY_VERIFY(!program->authController().isLoading());
            QVERIFY(program->authController().session());
        }
    }
};

QTEST_GUILESS_MAIN(TestAssistantClient)
#include "tst_assistant_client.moc"
