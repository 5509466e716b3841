/*
 * Drives the Pemmo chat screen through real widgets over a test container, with a scripted HTTP
 * model and a scripted speech engine in place of the outside world. The usual path is to store
 * data or enqueue model replies, open the screen, act through a click, a key, a signal or a direct
 * call, then compare the notifier's state, the bubbles shown and the requests the model received.
 * History and model settings go in before the screen opens, because the first fill and the first
 * question read them. Work that finishes later is polled with the QTRY macros or awaited, while
 * effects expected within the same call are compared directly.
 */
#include "models/chat_message_record.h"
#include "models/pemmo_model_profile.h"
#include "models/pemmo_persona.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_persona_notifier.h"
#include "repositories/assistant_event_logger.h"
#include "screens/home/chat_assistant_bridge.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/home/pemmo_chat_sheets.h"
#include "screens/home/pemmo_message_bubble.h"
#include "screens/main_tab_screen.h"
#include "screens/readers/reader_router_host.h"
#include "services/assistant_event_store.h"
#include "services/assistant_local_responder.h"
#include "services/pemmo_model_store.h"
#include "support/await_task.h"
#include "support/fake_speech_engine.h"
#include "support/reader_fixtures.h"
#include "support/scripted_chat_server.h"
#include "support/test_wait.h"
#include "support/ui_test_helpers.h"
#include "theme/ui/active_theme.h"
#include "utils/logger.h"
#include "widgets/assistant_markdown_view.h"
#include "widgets/bottom_sheet.h"
#include "widgets/confirm_dialog.h"
#include "widgets/navigator.h"
#include "widgets/snackbar.h"
#include "widgets/tool_action_confirm_sheet.h"

#include <QApplication>
#include <QJsonDocument>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QSignalSpy>
#include <QTimer>
#include <QToolButton>
#include <QtTest/QtTest>

namespace {

// A chat screen as the root of a navigator window over a test container.
class ChatWindow
{
public:
    // The default size is used by the tests that check behaviour alone; several of those that also
    // save pictures pass 520 x 900 instead. The size is applied in open(), so a test that installs
    // another root screen has to resize the navigator itself.
    explicit ChatWindow(QSize size = QSize(480, 800))
        : m_size(size)
    {
    }

    AppContainer &container() { return m_session.container(); }
    AssistantNotifier &notifier() { return container().assistantController(); }
    Navigator &navigator() { return m_navigator; }
    PemmoChatScreen &screen() { return *m_screen; }

    // Builds the screen and returns once its chat body shows. Call it after storeHistory(),
    // useModel() and any persona choice, so that the first fill finds them. Until it has run
    // m_screen is null, and screen() must not be used.
    PemmoChatScreen &open()
    {
        m_screen = new PemmoChatScreen(container());
        m_navigator.replace(m_screen);
        m_navigator.resize(m_size);
        m_navigator.show();
        // The QTRY macros leave the enclosing function with a bare return when they fail, which
        // does not compile in a function that returns a reference. The lambda gives them a void
        // function to leave. A timeout is therefore recorded as a failure, but open() itself still
        // goes on and returns the screen.
        [&] {
            QTRY_COMPARE_WITH_TIMEOUT(m_screen->shownBody(), QStringLiteral("chat"),
                                      TestWait::kLimitMs);
        }();
        return *m_screen;
    }

    // Answers questions through a scripted own model.
    void useModel(ScriptedChatServer &model, qint64 timeoutSeconds = 5)
    {
        // The profile points at the scripted server's address and is stored with the key sk-1, the
        // text that the failure tests later look for in messages and logs. Both steps are awaited:
        // first the profile is stored, then use of an own model is switched on, so a question sent
        // afterwards goes to the server. The timeout is in seconds; the hang rows pass 1 to keep
        // the wait short.
        PemmoModelProfile profile = PemmoModelProfile::create(
            QStringLiteral("p1"), QStringLiteral("Scripted"), model.baseUrl(),
            QStringLiteral("ref-1"), QStringLiteral("scripted-model"), true);
        profile.timeoutSeconds = timeoutSeconds;
        awaitTask(container().pemmoModelStore().upsertProfile(profile, QStringLiteral("sk-1")));
        awaitTask(container().pemmoModelStore().setCustomModelEnabled(true));
    }

    // Stored chat records, oldest first, one minute apart.
    void storeHistory(int count, const QString &replyText = QStringLiteral("答复"))
    {
        // Even positions are user questions and odd ones are replies, each carrying its index, so
        // a test can tell from the text which record a bubble shows. For example, storeHistory(4)
        // stores 问题 0, 答复 1, 问题 2, 答复 3. A count of 25 ends with a question, a count of 40 with a
        // reply.
        QList<ChatMessageRecord> records;
        // The records start an hour back and advance one minute each, so 40 of them end 21 minutes
        // before now and stay older than the opening message. Index 60 would fall on the present
        // moment, and a count above 61 would put records in the future, where they could sort
        // after messages made during the test.
        const Timestamp start = Timestamp::now().addSecs(-3600);
        for (int i = 0; i < count; ++i) {
            AssistantMessage message = i % 2 == 0
                ? AssistantMessage::user(QStringLiteral("问题 %1").arg(i))
                : AssistantMessage {};
            if (i % 2 == 1)
                message.content = replyText + QStringLiteral(" %1").arg(i);
            message.createdAt = start.addSecs(60 * i);
            records << ChatMessageRecord::fromMessage(message, std::nullopt);
        }
        awaitTask(container().repository().saveChatMessages(records));
    }

private:
    QSize m_size;
    // Members are destroyed in reverse order of declaration, so the navigator goes before the
    // session. Keep that order: the screen is built with a reference to the session's container
    // and must not outlive it.
    ReaderFixtures::Session m_session;
    Navigator m_navigator;
    PemmoChatScreen *m_screen = nullptr;
};

// Mixes a heading, paragraphs, a list, a table, a code block and a quote, so that a reply is tall
// and its height depends on real Markdown layout. The last paragraph is short plain text because
// storeHistory() appends the index to it: the second record ends with 结尾 1. Appending there leaves
// the table and the code block intact.
const QString kLongMarkdownReply
    = QStringLiteral("## 阅读计划\n\n"
                     "这是一段比较长的解释，用来模拟真实回答的长度，重点放在理解而不是记忆。"
                     "这是一段比较长的解释，用来模拟真实回答的长度，重点放在理解而不是记忆。\n\n"
                     "- 第一步：通读第三章\n- 第二步：写下三个问题\n- 第三步：和笔记对照\n\n"
                     "| 章节 | 进度 |\n|---|---|\n| 第一章 | 100% |\n| 第二章 | 60% |\n\n"
                     "```cpp\nint main() {\n    return read(\"book.epub\");\n}\n```\n\n"
                     "> 读书不是为了记住，而是为了理解。\n\n结尾");

QStringList contents(const QList<AssistantMessage> &messages)
{
    QStringList out;
    for (const AssistantMessage &m : messages)
        out << m.content;
    return out;
}

// Counts the visible sheets under the window. A sheet that was closed may still be a child of the
// window for a while, so counting the objects alone would report sheets the user no longer sees.
int openSheets(QWidget &window)
{
    int count = 0;
    for (BottomSheet *sheet : window.findChildren<BottomSheet *>())
        count += sheet->isVisible() ? 1 : 0;
    return count;
}

// Looks through the 50 most recent events for one of the given type whose metadata holds the value
// under the key. The value is compared as text, so a missing key counts as an empty string and
// does not match the non-empty values the tests pass.
bool hasEvent(AppContainer &container, const QString &type, const QString &key,
              const QString &value)
{
    const QList<AssistantEvent> events
        = container.assistantEventLogger().store().loadRecentEvents(50);
    return std::any_of(events.begin(), events.end(), [&](const AssistantEvent &e) {
        return e.eventType == type && e.metadata.value(key).toString() == value;
    });
}

// The tool-call sheet that shows in `window`, if any.
ToolActionConfirmSheet *shownToolSheet(QWidget &window)
{
    for (ToolActionConfirmSheet *sheet : window.findChildren<ToolActionConfirmSheet *>()) {
        if (sheet->isVisible())
            return sheet;
    }
    return nullptr;
}

// Returns what the model was last told about a tool call. The search runs from the end of the
// request because each round adds to the messages, and the newest tool result is the one a test
// asks about. With no tool message, or with content that is not JSON, the result is an empty
// object, whose fields read as empty text. A check that a field differs from something therefore
// passes on it, and needs a second check that a field equals something.
JsonObject parsedToolMessage(const ScriptedChatServer::Request &request)
{
    const JsonArray messages = request.messages();
    for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
        const JsonObject message = it->toObject();
        if (message.value(u"role").toString() == QLatin1String("tool")) {
            const std::optional<JsonValue> parsed
                = JsonValue::parse(QStringView(message.value(u"content").stringRef()));
            return parsed ? parsed->toObject() : JsonObject {};
        }
    }
    return {};
}

} // namespace

// Each private slot is one test, and Qt Test runs a slot ending in _data first to fill the table
// for the slot of the same name, which then runs once per row. The tests build their own window
// and container, so no conversation carries over from one to the next.
class TestPemmoChatScreen : public QObject
{
    Q_OBJECT

private slots:
    void openingMessageAndChipsPerPersona_data()
    {
        QTest::addColumn<QString>("personaId");
        QTest::addColumn<QStringList>("chips");
        // The warm companion's list serves two rows: its own and the unknown id pirate, which has
        // to fall back to that same list instead of showing no chips.
        const QStringList warm {QStringLiteral("今天怎么样？"), QStringLiteral("帮我总结最近笔记"),
                                QStringLiteral("继续上次的阅读"), QStringLiteral("随便聊聊")};
        QTest::newRow("warm companion") << QStringLiteral("warm_companion") << warm;
        QTest::newRow("calm reliable")
            << QStringLiteral("calm_reliable")
            << QStringList {QStringLiteral("帮我总结最近笔记"), QStringLiteral("我想复习一下"),
                            QStringLiteral("继续上次的阅读"),
                            QStringLiteral("分析一下我的学习情况")};
        QTest::newRow("study coach")
            << QStringLiteral("study_coach")
            << QStringList {QStringLiteral("继续上次的阅读"), QStringLiteral("制定今天计划"),
                            QStringLiteral("帮我总结最近笔记"), QStringLiteral("复盘最近问题")};
        QTest::newRow("unknown id") << QStringLiteral("pirate") << warm;
    }

    void openingMessageAndChipsPerPersona()
    {
        QFETCH(QString, personaId);
        QFETCH(QStringList, chips);
        // The chips are checked twice: here as a plain function of the id, and further down on the
        // open screen, which has to get the persona from the container first.
        QCOMPARE(PemmoChatScreen::chipsForPersona(personaId), chips);

        ChatWindow window;
        // The persona is chosen and awaited before the screen opens, so the opening message, the
        // chips and the badge are already made for it when they are compared.
        awaitTask(window.container().pemmoPersona().selectPersona(personaId));
        PemmoChatScreen &screen = window.open();
        QCOMPARE(screen.bubbles().size(), 1);
        const AssistantMessage &opening = screen.bubbles().first()->message();
        QCOMPARE(opening.role, QStringLiteral("assistant"));
        QVERIFY(!opening.content.isEmpty());
        QCOMPARE(screen.promptChips(), chips);
        // The expected name comes from the catalogue's own lookup, so the pirate row accepts
        // whatever persona the catalogue resolves an unknown id to, without naming it here.
        QCOMPARE(screen.personaBadgeText(), PemmoPersonaCatalog::resolveById(personaId).name);
        QVERIFY(!screen.loadMoreButton()->isVisible());
        QCOMPARE(screen.inputField()->placeholderText(), QStringLiteral("Ask Pemmo..."));
        // The language changes while the screen is open. The placeholder and the button text have
        // to follow on the same widgets, with no reopening and no wait in between.
        window.container().locale().setLocale(QStringLiteral("zh"));
        QCOMPARE(screen.inputField()->placeholderText(), QStringLiteral("问Pemmo..."));
        QCOMPARE(screen.loadMoreButton()->text(), QStringLiteral("加载更早的消息"));
    }

    // The opening speaks of the shelf as it is: after a book arrives (the
    // home refresh that imports and restores raise) the shown opening is the
    // new one, not the empty shelf's, without Clear or a restart.
    void openingFollowsTheHomeRefresh()
    {
        ChatWindow window;
        PemmoChatScreen &screen = window.open();
        QCOMPARE(screen.bubbles().size(), 1);
        // On an empty shelf the opening invites the user to import a book. This phrase is the
        // marker for the old opening: it must be there now and gone after the refresh.
        QVERIFY(screen.bubbles().first()->message().content.contains(QStringLiteral("导本书进来")));

        Book book;
        book.title = QStringLiteral("三体");
        book.author = QStringLiteral("刘慈欣");
        book.format = QStringLiteral("epub");
        book.filePath = QStringLiteral("santi.epub");
        book.progress = 0.4;
        // A book that is partly read and has a reading time gives the new opening a title to speak
        // of.
        book.lastReadAt = Timestamp::now();
        awaitTask(window.container().repository().saveBook(book));
        window.container().notifyBooksChanged();
        window.container().notifyNotesChanged();
        window.container().notifyAssistantHomeRefresh();
        // The refresh ends later, so the condition is polled. It asks for exactly one bubble as
        // well as the new title: an opening added below the old one, instead of replacing it,
        // would leave two bubbles and never satisfy it.
        QTRY_VERIFY_WITH_TIMEOUT(
            screen.bubbles().size() == 1
                && screen.bubbles().first()->message().content.contains(QStringLiteral("《三体》")),
            TestWait::kLimitMs);
        QVERIFY(
            !screen.bubbles().first()->message().content.contains(QStringLiteral("导本书进来")));
        // The message list and the payload each hold an opening. Here nothing has followed the
        // opening yet, so both have to carry the same new text.
        QCOMPARE(window.notifier().state().messages.size(), 1);
        QCOMPARE(window.notifier().state().messages.last().content,
                 window.notifier().state().payload.openingMessage.content);
        grabTo(window.navigator(), QStringLiteral("chat_opening_after_import.png"));

        // An opening that something followed is history: it stays as said.
        window.notifier().appendAssistantMessage(QStringLiteral("已打开书架"));
        // The copy takes over the first book's fields, so its id is reset to have it stored as a
        // new book. Its reading time is a minute later than the first one's, which makes it the
        // latest read and the one the next opening names.
        Book other = book;
        other.id = RecordId::autoIncrement;
        other.title = QStringLiteral("球状闪电");
        other.filePath = QStringLiteral("qiu.epub");
        other.lastReadAt = Timestamp::now().addSecs(60);
        awaitTask(window.container().repository().saveBook(other));
        awaitTask(window.notifier().refreshHome());
        const AssistantHomeState &state = window.notifier().state();
        // From here the two copies differ on purpose. The payload holds the fresh opening with
        // 《球状闪电》, while the conversation keeps its first message with 《三体》, because rewriting it
        // would change something the user has already seen and that a later message followed.
        QVERIFY(state.payload.openingMessage.content.contains(QStringLiteral("《球状闪电》")));
        QCOMPARE(state.messages.size(), 2);
        QVERIFY(state.messages.first().content.contains(QStringLiteral("《三体》")));
        QCOMPARE(state.messages.last().content, QStringLiteral("已打开书架"));
    }

    void chipSendsItsText()
    {
        ChatWindow window;
        PemmoChatScreen &screen = window.open();
        // Text already in the field shows whether a chip sends its own words directly or goes
        // through the input field. In the second case this draft would be overwritten or cleared.
        screen.inputField()->setPlainText(QStringLiteral("留在输入框"));
        // Chip 1 is the second one, 帮我总结最近笔记, in the warm companion's order.
        QTest::mouseClick(screen.promptChipButtons().at(1), Qt::LeftButton);
        // Three messages are the opening, the chip's text and the reply. No own model is set up,
        // so the answer comes from the local responder. Waiting for isSending to drop afterwards
        // makes sure that the exchange is over before the rest is compared.
        QTRY_VERIFY_WITH_TIMEOUT(window.notifier().state().messages.size() >= 3,
                                 TestWait::kLimitMs);
        QTRY_VERIFY(!window.notifier().state().isSending);
        QCOMPARE(window.notifier().state().messages.at(1).content,
                 QStringLiteral("帮我总结最近笔记"));
        QVERIFY(hasEvent(window.container(), QStringLiteral("assistant.prompt_used"),
                         QStringLiteral("source"), QStringLiteral("chat_home")));
        // The chips leave once the user has spoken; the field is not touched.
        QVERIFY(screen.promptChips().isEmpty());
        QCOMPARE(screen.inputField()->toPlainText(), QStringLiteral("留在输入框"));
    }

    void sendsWithButtonOrEnter_data()
    {
        QTest::addColumn<bool>("withEnter");
        QTest::newRow("send button") << false;
        QTest::newRow("enter key") << true;
    }

    void sendsWithButtonOrEnter()
    {
        QFETCH(bool, withEnter);
        ScriptedChatServer model;
        ChatWindow window;
        window.useModel(model);
        ScriptedChatServer::Reply slow = ScriptedChatServer::completion(QStringLiteral("这是回答"));
        // The server holds its answer back for 600 ms. Without the delay the reply could arrive
        // before the checks of the waiting state have run.
        slow.headerDelayMs = 600;
        model.enqueue(slow);
        PemmoChatScreen &screen = window.open();

        screen.inputField()->setFocus();
        // The spaces around the question are deliberate. The message sent has to be trimmed, while
        // the field keeps the text exactly as typed until the reply is done.
        screen.inputField()->insertPlainText(QStringLiteral("  黑暗森林是什么  "));
        if (withEnter)
            QTest::keyClick(screen.inputField(), Qt::Key_Return);
        else
            QTest::mouseClick(screen.sendButton(), Qt::LeftButton);

        // While the reply is on its way the question waits in the disabled
        // field, and the list ends with the reply bubble and the progress row.
        QTRY_VERIFY(window.notifier().state().isSending);
        QVERIFY(!screen.inputField()->isEnabled());
        QVERIFY(!screen.sendButton()->isEnabled());
        QCOMPARE(screen.inputField()->toPlainText(), QStringLiteral("  黑暗森林是什么  "));
        QVERIFY(screen.showsProgressRow());
        // The three bubbles are the opening, the question and the reply still on its way. The
        // question is therefore at index 1.
        QCOMPARE(screen.bubbles().size(), 3);
        QCOMPARE(screen.bubbles().at(1)->message().content, QStringLiteral("黑暗森林是什么"));
        // The field says that it waits: typing now would go nowhere.
        QVERIFY(screen.inputWaitingHint()->isVisible());
        QCOMPARE(screen.inputWaitingHint()->text(),
                 QStringLiteral("Pemmo is answering… You can type again when the reply is done."));
        // Taken at once: the reply is on its way for only a moment.
        if (const QString dir = qEnvironmentVariable("BRINDOVA_SCREENSHOT_DIR");
            !withEnter && !dir.isEmpty())
            window.navigator().grab().save(dir + QStringLiteral("/chat_waiting_for_reply_en.png"));

        QTRY_VERIFY_WITH_TIMEOUT(!window.notifier().state().isSending, TestWait::kLimitMs);
        // The field is emptied as part of finishing the send, which may come a moment after
        // isSending drops, so this is polled. The checks after it rely on that step being over.
        QTRY_COMPARE(screen.inputField()->toPlainText(), QString());
        QVERIFY(screen.inputField()->isEnabled());
        QVERIFY(!screen.showsProgressRow());
        QVERIFY(!screen.inputWaitingHint()->isVisible());
        window.container().locale().setLocale(QStringLiteral("zh"));
        QCOMPARE(screen.inputWaitingHint()->text(),
                 QStringLiteral("Pemmo正在回答…回答结束后可以继续输入。"));
        QCOMPARE(screen.bubbles().last()->message().content, QStringLiteral("这是回答"));
        // A single request shows that one click or one Enter sends the question once.
        QCOMPARE(model.requests().size(), 1);
    }

    void shiftEnterAddsALineAndBlankSendsNothing()
    {
        ChatWindow window;
        PemmoChatScreen &screen = window.open();
        ChatInputField *field = screen.inputField();
        // The height of the empty field is the measure for one line. The field has to grow from it
        // when a second line is added.
        const int oneLine = field->height();
        field->setFocus();
        field->insertPlainText(QStringLiteral("第一行"));
        QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        field->insertPlainText(QStringLiteral("第二行"));
        QCOMPARE(field->toPlainText(), QStringLiteral("第一行\n第二行"));
        QCOMPARE(field->visibleLines(), 2);
        QVERIFY(field->height() > oneLine);
        // Five more line breaks on top of the two lines make seven, which is past the limit. The
        // field then stops growing at kMaxLines.
        for (int i = 0; i < 5; ++i)
            QTest::keyClick(field, Qt::Key_Return, Qt::ShiftModifier);
        QCOMPARE(field->visibleLines(), ChatInputField::kMaxLines);
        QCOMPARE(window.notifier().state().messages.size(), 1);

        field->setPlainText(QStringLiteral("   \n  "));
        // The send button stays enabled on blank text, so the refusal has to come from the sending
        // itself. Both ways in are tried, the button and Enter.
        QVERIFY(screen.sendButton()->isEnabled());
        QTest::mouseClick(screen.sendButton(), Qt::LeftButton);
        QTest::keyClick(field, Qt::Key_Return);
        // Nothing is expected to happen, so there is no condition to poll. The short wait gives a
        // wrongly started send time to show up as a second message. The blank text also has to
        // stay, since clearing it would look like a send.
        QTest::qWait(100);
        QCOMPARE(window.notifier().state().messages.size(), 1);
        QCOMPARE(field->toPlainText(), QStringLiteral("   \n  "));
    }

    void loadMoreButtonAndTopScroll()
    {
        ChatWindow window;
        window.storeHistory(25);
        PemmoChatScreen &screen = window.open();
        // 25 stored records and the opening make 26 messages. The list shows them ten at a time,
        // counted from the newest: the opening and records 16 to 24 first, then 6 to 24, then all
        // 26.
        QCOMPARE(window.notifier().state().messages.size(), 26);
        QCOMPARE(screen.bubbles().size(), 10);
        QVERIFY(screen.loadMoreButton()->isVisible());
        // The newest ten, the opening message last.
        QCOMPARE(screen.bubbles().first()->message().content, QStringLiteral("问题 16"));

        QTest::mouseClick(screen.loadMoreButton(), Qt::LeftButton);
        QCOMPARE(screen.bubbles().size(), 20);
        QCOMPARE(screen.bubbles().first()->message().content, QStringLiteral("问题 6"));

        QScrollBar *bar = screen.messageList()->verticalScrollBar();
        // The range must be well above the 100 px used below, and it reaches its final size only
        // after layout. Otherwise the next position could be clamped and lie within the zone that
        // loads more.
        QTRY_VERIFY(bar->maximum() > 200);
        // 100 px from the top is still too far away to load anything. Exactly kLoadMoreTopPx from
        // the top is enough, so the limit itself belongs to the loading zone. With the last six
        // messages loaded nothing earlier is left, and the button goes away.
        bar->setValue(bar->minimum() + 100);
        QCOMPARE(screen.bubbles().size(), 20);
        bar->setValue(bar->minimum() + PemmoChatScreen::kLoadMoreTopPx);
        QCOMPARE(screen.bubbles().size(), 26);
        QVERIFY(!screen.loadMoreButton()->isVisible());
    }

    void jumpsOnFirstFillThenFollowsOnlyNearTheBottom()
    {
        ChatWindow window;
        // Nine records and the opening make ten messages, which fit in one page, so scrolling
        // cannot load earlier ones and disturb the positions. The replies are long so that the
        // list is much taller than the window.
        window.storeHistory(9, QStringLiteral("一段很长的回答，").repeated(20));
        PemmoChatScreen &screen = window.open();
        QScrollBar *bar = screen.messageList()->verticalScrollBar();
        // The first fill jumps straight to the bottom.
        QTRY_VERIFY(bar->maximum() > 400);
        QTRY_COMPARE(bar->value(), bar->maximum());

        // Reading older messages: a new one does not move the list.
        const int reading = bar->maximum() - 300;
        bar->setValue(reading);
        // 300 px above the bottom is far outside the 80 px zone, which means the user is reading.
        // The wait after the append gives a delayed or animated scroll time to start before the
        // position is compared.
        QVERIFY(!screen.isNearBottom());
        window.notifier().appendAssistantMessage(QStringLiteral("操作完成"));
        QTest::qWait(400);
        QCOMPARE(bar->value(), reading);

        // Within 80 px of the bottom the list follows.
        bar->setValue(bar->maximum() - 60);
        QVERIFY(screen.isNearBottom());
        window.notifier().appendAssistantMessage(QStringLiteral("又一个操作完成"));
        QTRY_COMPARE(bar->value(), bar->maximum());
        QCOMPARE(screen.bubbles().last()->message().content, QStringLiteral("又一个操作完成"));

        // Cleared: only the opening message, chips again.
        window.notifier().clearConversation();
        QCOMPARE(screen.bubbles().size(), 1);
        QVERIFY(!screen.promptChips().isEmpty());
    }

    // Opening onto long replies renders those in view first and the others
    // just after: all end up with their text, and the list stays at its
    // bottom while the late ones change height.
    void longRepliesAboveTheViewRenderLateAtTheBottom()
    {
        ChatWindow window;
        // 19 records and the opening make 20 messages, of which ten are shown: records 10 to 18
        // and the opening. Among them are four long replies, 11, 13, 15 and 17, enough for some to
        // lie above the view at the bottom.
        window.storeHistory(19, kLongMarkdownReply);
        // Restored before the screen is built, as when the app opens on it.
        QTRY_VERIFY_WITH_TIMEOUT(window.notifier().hasData(), TestWait::kLimitMs);
        PemmoChatScreen &screen = window.open();
        QScrollBar *bar = screen.messageList()->verticalScrollBar();
        // The widgets are held by pointer through the whole test. Rendering late must therefore
        // fill in the text of the existing bubbles and not replace them.
        const QList<PemmoMessageBubble *> bubbles = screen.bubbles();
        QCOMPARE(bubbles.size(), 10);
        // Both halves matter. The bubble at the bottom is in view and has to be complete at once,
        // and at least one other has to be still waiting, or the loop below would have nothing to
        // observe.
        QVERIFY(!bubbles.last()->hasDeferredText());
        QVERIFY(std::any_of(bubbles.begin(), bubbles.end(),
                            [](const PemmoMessageBubble *b) { return b->hasDeferredText(); }));
        // The loop checks the position after each turn of the event loop, not just at the end, so
        // a list that jumps away and comes back is caught too. The limit of ten seconds keeps a
        // bubble that never renders from hanging the test; the check of each bubble afterwards
        // reports it.
        QElapsedTimer timer;
        timer.start();
        while (std::any_of(bubbles.begin(), bubbles.end(),
                           [](const PemmoMessageBubble *b) { return b->hasDeferredText(); })
               && timer.elapsed() < 10000) {
            QCoreApplication::processEvents();
            // Layout requests are delivered now, so the scroll range already includes any bubble
            // that has just changed height when the bar is compared with its maximum.
            QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
            QCOMPARE(bar->value(), bar->maximum());
        }
        const QList<AssistantMessage> visible = window.notifier().state().visibleMessages();
        for (qsizetype i = 0; i < bubbles.size(); ++i) {
            QVERIFY(!bubbles.at(i)->hasDeferredText());
            QCOMPARE(bubbles.at(i)->message(), visible.at(i));
            if (auto *markdown = bubbles.at(i)->findChild<AssistantMarkdownView *>())
                QCOMPARE(markdown->markdownText(), visible.at(i).content);
            // A bubble's height must match what its text needs at its present width. This fails if
            // a late render changed the text but the layout did not follow.
            QTRY_COMPARE(bubbles.at(i)->height(),
                         bubbles.at(i)->heightForWidth(bubbles.at(i)->width()));
        }
        QCOMPARE(bar->value(), bar->maximum());
    }

    // Reading a reply when the ones above it render: it stays in place.
    void lateRepliesAboveDoNotMoveTheTextInView()
    {
        ChatWindow window;
        window.storeHistory(19, kLongMarkdownReply);
        // Restored before the screen is built, as when the app opens on it.
        QTRY_VERIFY_WITH_TIMEOUT(window.notifier().hasData(), TestWait::kLimitMs);
        PemmoChatScreen &screen = window.open();
        QScrollBar *bar = screen.messageList()->verticalScrollBar();
        const QList<PemmoMessageBubble *> bubbles = screen.bubbles();
        // The lowest reply still waiting, and the bubble below it.
        qsizetype waiting = -1;
        // The loop runs to the end and keeps the last match, which is the waiting reply nearest to
        // the bottom. The bubble after it is already rendered, so its own height no longer changes
        // and whatever moves it comes from above. The index plus one is valid because the bottom
        // bubble is rendered at once and so is never the one found.
        for (qsizetype i = 0; i < bubbles.size(); ++i) {
            if (bubbles.at(i)->hasDeferredText())
                waiting = i;
        }
        QVERIFY(waiting >= 0);
        // The pending layout is carried out first, so that y() below is a settled position.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        PemmoMessageBubble *reading = bubbles.at(waiting + 1);
        bar->setValue(reading->y() + 20);
        // Confirms that the bar accepted the position. Had it been clamped to the end of the
        // range, the comparison after the late renders would prove nothing.
        QCOMPARE(bar->value(), reading->y() + 20);
        QTRY_VERIFY(std::none_of(bubbles.begin(), bubbles.end(),
                                 [](const PemmoMessageBubble *b) { return b->hasDeferredText(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The bubble's y is read again here and has grown with the replies above it. If it moved
        // from 1000 to 1400, for example, the bar must have gone from 1020 to 1420, leaving the
        // same line at the top of the view.
        QCOMPARE(bar->value(), reading->y() + 20);
    }

    // Ten earlier long replies loaded at the top: the ones in view come at
    // once, those below it after, and the view does not move meanwhile.
    void earlierRepliesLoadedAtTheTopRenderBelowTheViewLate()
    {
        ChatWindow window;
        // 39 records and the opening make 40 messages. The first page holds records 30 to 38 and
        // the opening; the page loaded at the top adds records 20 to 29, with five long replies
        // among them.
        window.storeHistory(39, kLongMarkdownReply);
        PemmoChatScreen &screen = window.open();
        QScrollBar *bar = screen.messageList()->verticalScrollBar();
        const auto anyWaiting = [&screen] {
            const QList<PemmoMessageBubble *> shown = screen.bubbles();
            return std::any_of(shown.begin(), shown.end(),
                               [](const PemmoMessageBubble *b) { return b->hasDeferredText(); });
        };
        // The first page has to be finished before the scroll to the top. After that, a waiting
        // bubble can only belong to the newly loaded ten.
        QTRY_VERIFY(!anyWaiting());
        // Moving the bar to its minimum is what loads the earlier page, as in the scroll test
        // above. The list of bubbles is read again afterwards because it now has ten more at the
        // front.
        bar->setValue(bar->minimum());
        const QList<PemmoMessageBubble *> bubbles = screen.bubbles();
        QCOMPARE(bubbles.size(), 20);
        QVERIFY(!bubbles.first()->hasDeferredText());
        // The search is limited to the first ten, the ones just loaded. The very first is in view
        // and complete, while a later one among them must still be waiting.
        QVERIFY(std::any_of(bubbles.begin(), bubbles.begin() + 10,
                            [](const PemmoMessageBubble *b) { return b->hasDeferredText(); }));
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The position is taken after the layout has settled and before the late renders. They
        // happen below the view, so neither this value nor the place of the first bubble may
        // change.
        const int top = bar->value();
        QTRY_VERIFY(!anyWaiting());
        QCOMPARE(bar->value(), top);
        QCOMPARE(bubbles.first()->y(), 12);
        const QList<AssistantMessage> visible = window.notifier().state().visibleMessages();
        for (qsizetype i = 0; i < bubbles.size(); ++i) {
            QCOMPARE(bubbles.at(i)->message(), visible.at(i));
            if (auto *markdown = bubbles.at(i)->findChild<AssistantMarkdownView *>())
                QCOMPARE(markdown->markdownText(), visible.at(i).content);
        }
    }

    void streamedMergeUpdatesOnlyTheLastBubble()
    {
        ChatWindow window;
        window.storeHistory(6);
        PemmoChatScreen &screen = window.open();
        const QList<PemmoMessageBubble *> before = screen.bubbles();
        window.notifier().appendAssistantMessage(QStringLiteral("一"));
        const QList<PemmoMessageBubble *> after = screen.bubbles();
        QCOMPARE(after.size(), before.size() + 1);
        // The lists hold pointers, so this compares the widgets themselves. A screen that rebuilt
        // its bubbles with equal text on each change would fail here.
        QCOMPARE(after.mid(0, before.size()), before);
    }

    void pendingToolCallAsksOncePerCall_data()
    {
        QTest::addColumn<QString>("answer");
        QTest::addColumn<QString>("status");
        // An empty status marks the confirmed row, where the outcome depends on the tool.
        // Cancelling and swiping the sheet away have to tell the model the same thing.
        QTest::newRow("confirm") << QStringLiteral("confirm") << QString();
        QTest::newRow("cancel") << QStringLiteral("cancel") << QStringLiteral("cancelled");
        QTest::newRow("dismiss") << QStringLiteral("dismiss") << QStringLiteral("cancelled");
    }

    void pendingToolCallAsksOncePerCall()
    {
        QFETCH(QString, answer);
        QFETCH(QString, status);
        ScriptedChatServer model;
        ChatWindow window;
        window.useModel(model);
        // The first reply asks for the tool. The second one answers once the model has been told
        // the outcome, so the whole exchange takes two requests.
        model.enqueue(ScriptedChatServer::completion(
            QString(),
            JsonArray {ScriptedChatServer::toolCall(
                QStringLiteral("call-1"), QStringLiteral("search_books"),
                JsonObject {{QStringLiteral("query"), QStringLiteral("沙丘")}})}));
        model.enqueue(ScriptedChatServer::completion(QStringLiteral("好的")));
        PemmoChatScreen &screen = window.open();

        // The task is not awaited here, since the sheet first has to be answered by the lines
        // below. The test polls for the sheet instead.
        screen.sendPrompt(QStringLiteral("帮我找沙丘"));
        QTRY_VERIFY_WITH_TIMEOUT(screen.toolCallSheet() != nullptr, TestWait::kLimitMs);
        QCOMPARE(window.notifier().state().pendingToolCall->name, QStringLiteral("search_books"));
        // A state change that keeps the same call opens no second sheet.
        window.notifier().loadMoreMessages();
        window.notifier().appendAssistantMessage(QStringLiteral("别的变化"));
        QTest::qWait(50);
        QCOMPARE(openSheets(window.navigator()), 1);

        // The pointer is taken before the answer, because toolCallSheet() is empty as soon as the
        // call is settled.
        BottomSheet *sheet = screen.toolCallSheet();
        auto *content = qobject_cast<ToolActionConfirmSheet *>(sheet->content());
        QVERIFY(content);
        if (answer == QLatin1String("confirm"))
            emit content->confirmRequested();
        else if (answer == QLatin1String("cancel"))
            emit content->cancelRequested();
        else
            sheet->pop(); // swiped away
        // The call and the screen's sheet pointer are cleared within the answer itself, so a
        // second tap finds nothing left to answer. The sheet widget may take longer to disappear,
        // which is why openSheets() is polled at the end.
        QVERIFY(!window.notifier().state().pendingToolCall);
        QVERIFY(!screen.toolCallSheet());

        QTRY_VERIFY_WITH_TIMEOUT(!window.notifier().state().isSending, TestWait::kLimitMs);
        QCOMPARE(model.requests().size(), 2);
        const JsonObject told = parsedToolMessage(model.requests().at(1));
        if (status.isEmpty()) {
            // The executor ran first: the model hears its real outcome.
            QVERIFY2(told.value(u"status").toString() != QLatin1String("cancelled"),
                     qPrintable(JsonValue(told).toJsonText()));
            // The check above also passes on an empty object, which is what parsedToolMessage()
            // gives when there is no tool message. Naming the tool proves that a result was really
            // sent.
            QCOMPARE(told.value(u"tool").toString(), QStringLiteral("search_books"));
        } else {
            QCOMPARE(told.value(u"status").toString(), status);
        }
        QCOMPARE(window.notifier().state().messages.last().content, QStringLiteral("好的"));
        QTRY_COMPARE(openSheets(window.navigator()), 0);
    }

    // The own model fails: the local responder still answers, and the chat
    // says, in the interface's language, that the user's model failed and
    // why; the log says so too, without the key.
    void ownModelFailuresAreToldInTheChat_data()
    {
        QTest::addColumn<QString>("script");
        QTest::addColumn<QString>("language");
        QTest::addColumn<QString>("notice");
        // The script, the language and the row name are plain ASCII and come in as char pointers.
        // The notice arrives as a QString because it may hold Chinese text.
        const auto row = [](const char *name, const char *script, const char *language,
                            const QString &notice) {
            QTest::newRow(name) << QString::fromLatin1(script) << QString::fromLatin1(language)
                                << notice;
        };
        row("401", "401", "en",
            QStringLiteral("Your model did not answer: the model service refused the key (401). "
                           "Pemmo answered locally instead."));
        row("401 zh", "401", "zh",
            QStringLiteral("你的模型没有回答：模型服务拒绝了密钥（401）。下面是Pemmo的本地回答。"));
        row("hang", "hang", "en",
            QStringLiteral("Your model did not answer: no answer within 1 s. Pemmo answered "
                           "locally instead."));
        row("hang zh", "hang", "zh",
            QStringLiteral("你的模型没有回答：1 秒内没有回答。下面是Pemmo的本地回答。"));
        // This notice stops at the opening bracket, since what follows is the detail of the parse
        // error. The test compares with startsWith for that reason.
        row("broken json", "broken", "en",
            QStringLiteral("Your model did not answer: the model service's answer could not be "
                           "read ("));
        row("broken json zh", "broken", "zh",
            QStringLiteral("你的模型没有回答：模型服务的回答无法读取（"));
        // The first round succeeds with a tool call and the second one gets the 502. The failure
        // has to be told even though the model had already begun to work on the question.
        row("second tool round fails", "second round", "en",
            QStringLiteral("Your model did not answer: the model service answered with an error "
                           "(502): upstream down. Pemmo answered locally instead."));
        row("second tool round fails zh", "second round", "zh",
            QStringLiteral(
                "你的模型没有回答：模型服务返回了错误（502）：upstream down。下面是Pemmo的"
                "本地回答。"));
        row("settings unreadable", "unreadable", "en",
            QStringLiteral("Your model did not answer: your model settings could not be read (set "
                           "them up again in Model settings). Pemmo answered locally instead."));
        row("settings unreadable zh", "unreadable", "zh",
            QStringLiteral("你的模型没有回答：你的模型设置无法读取（请在“使用的模型”里重新设置）。"
                           "下面是Pemmo的本地回答。"));
    }

    void ownModelFailuresAreToldInTheChat()
    {
        QFETCH(QString, script);
        QFETCH(QString, language);
        QFETCH(QString, notice);
        // The log is emptied first, so that a line left by an earlier row cannot satisfy the
        // search for the failure entry below.
        Logger::resetForTests();
        ScriptedChatServer model;
        ChatWindow window(QSize(520, 900));
        window.container().locale().setLocale(language);
        // The hang row allows one second, the figure its notice names. The other rows keep five
        // seconds, so that a slow machine does not turn their failure into a timeout.
        window.useModel(model, script == QLatin1String("hang") ? 1 : 5);
        if (script == QLatin1String("401")) {
            // The server's error text repeats the key on purpose. It makes the later checks that
            // sk-1 appears neither in the chat nor in the log meaningful.
            model.enqueue(ScriptedChatServer::json(
                401, QByteArray(R"({"error":{"message":"Incorrect API key provided: sk-1"}})")));
        } else if (script == QLatin1String("hang")) {
            model.enqueue(ScriptedChatServer::stall());
        } else if (script == QLatin1String("broken")) {
            model.enqueue(ScriptedChatServer::json(200, QByteArray("{\"choices\":[{\"mess")));
        } else if (script == QLatin1String("unreadable")) {
            // Another copy of the program left settings this one cannot read.
            window.container().preferences().setString(PemmoModelStore::kPreferenceKey,
                                                       QStringLiteral("{broken"));
        } else {
            model.enqueue(ScriptedChatServer::completion(
                QString(),
                JsonArray {ScriptedChatServer::toolCall(QStringLiteral("c1"),
                                                        QStringLiteral("get_library_books"), {})}));
            model.enqueue(ScriptedChatServer::json(
                502, QByteArray(R"({"error":{"message":"upstream down"}})")));
        }
        PemmoChatScreen &screen = window.open();
        const QString question = QStringLiteral("这本书讲什么？");
        awaitTask(screen.sendPrompt(question), 20000);

        // Copies: the next question below changes the notifier's list.
        const QList<AssistantMessage> messages = window.notifier().state().messages;
        // The four messages are the opening, the question, the notice about the failure and the
        // local reply, in that order. The notice comes before the answer it explains.
        QCOMPARE(messages.size(), 4);
        QCOMPARE(messages.at(1).content, question);
        const AssistantMessage told = messages.at(2);
        QCOMPARE(told.messageType, QStringLiteral("model_failure"));
        QVERIFY2(told.content.startsWith(notice), qPrintable(told.content));
        QVERIFY(!told.content.contains(QLatin1String("sk-1")));
        // The local reply still answers below it.
        const AssistantMessage &reply = messages.at(3);
        // The expected text is computed again by the local responder from the same context and
        // question, so this holds no fixed wording that would break when the responder's phrases
        // change.
        QCOMPARE(
            reply.content,
            AssistantLocalResponder::replyFor(window.notifier().state().context, question).content);
        QCOMPARE(screen.bubbles().at(2)->message(), told);
        // A bubble made in the same turn as the answer shows on the next.
        QTRY_VERIFY(screen.bubbles().at(2)->isVisible());
        // Logged, never with the key.
        const QStringList lines = Logger::sessionLogs();
        QVERIFY2(std::any_of(lines.cbegin(), lines.cend(),
                             [](const QString &line) {
                                 return line.contains(QLatin1String(
                                     "[Pemmo][Model] Own model failed, answering locally: "));
                             }),
                 qPrintable(lines.join(u'\n')));
        for (const QString &line : lines)
            QVERIFY2(!line.contains(QLatin1String("sk-1")), qPrintable(line));
        if (script == QLatin1String("unreadable")) {
            // With unreadable settings there is no usable profile, so the server is never
            // contacted. The test ends here because the part below reads the last request, and
            // there is none.
            QVERIFY(model.requests().isEmpty());
            grabTo(window.navigator(),
                   QStringLiteral("chat_model_failure_unreadable_%1.png").arg(language));
            return;
        }
        // The notice is not sent to the model as history with the next question.
        model.enqueue(ScriptedChatServer::completion(QStringLiteral("好的")));
        awaitTask(screen.sendPrompt(QStringLiteral("再说说")), 20000);
        // Twelve characters are enough to recognise the notice: in English they are Your model d.
        // The question and the local reply may be part of the history; the notice about the
        // failure may not.
        const QString lastBody = QString::fromUtf8(model.requests().last().body);
        QVERIFY(!lastBody.contains(told.content.left(12)));
        // The script's name becomes part of the file name with its spaces replaced, for example
        // chat_model_failure_second_round_en.png.
        grabTo(window.navigator(),
               QStringLiteral("chat_model_failure_%1_%2.png")
                   .arg(QString(script).replace(QLatin1Char(' '), QLatin1Char('_')), language));
    }

    // A model that calls tools in every round: the loop stops after three,
    // and the chat shows why instead of an empty reply.
    void toolRoundLimitShowsTheStopNotice()
    {
        ScriptedChatServer model;
        ChatWindow window(QSize(520, 900));
        window.useModel(model);
        // Each reply has its own call id and its own reasoning text, so the message at the end
        // shows which round it comes from.
        for (int round = 1; round <= 3; ++round)
            model.enqueue(ScriptedChatServer::completion(
                QString(),
                JsonArray {ScriptedChatServer::toolCall(QStringLiteral("c%1").arg(round),
                                                        QStringLiteral("get_library_books"), {})},
                QStringLiteral("想想第 %1 轮").arg(round)));
        PemmoChatScreen &screen = window.open();
        // Awaiting the prompt covers the three rounds, as get_library_books runs without a sheet.
        // A fourth request would be seen in the count that follows.
        awaitTask(screen.sendPrompt(QStringLiteral("一直查下去")), 20000);
        QCOMPARE(model.requests().size(), 3);
        const AssistantMessage &last = window.notifier().state().messages.last();
        QCOMPARE(last.content, QStringLiteral("已达到最大工具调用轮次"));
        QCOMPARE(last.messageType, QStringLiteral("assistant_error"));
        // The stop notice keeps the reasoning of the last round, so the user can still see what
        // the model was working on.
        QVERIFY(last.reasoningContent.contains(QStringLiteral("想想第 3 轮")));
        QCOMPARE(screen.bubbles().last()->message().content, last.content);
        // Kept like any reply.
        const auto storedLast = [&window] {
            const QList<ChatMessageRecord> stored
                = awaitTask(window.container().repository().loadChatHistory(10));
            return stored.isEmpty() ? QString() : stored.last().content;
        };
        // The message is shown before its storing is known to be done. The lambda reads the
        // history again at each poll, and gives an empty string while nothing is stored.
        QTRY_COMPARE(storedLast(), QStringLiteral("已达到最大工具调用轮次"));
        grabTo(window.navigator(), QStringLiteral("chat_tool_rounds_stopped.png"));
    }

    // create_tag asked for by the model: the tool sheet is the one and only
    // confirmation; arguments that cannot work never reach the user.
    void anActionToolIsConfirmedOnce_data()
    {
        QTest::addColumn<QString>("language");
        QTest::newRow("en") << QStringLiteral("en");
        QTest::newRow("zh") << QStringLiteral("zh");
    }

    void anActionToolIsConfirmedOnce()
    {
        QFETCH(QString, language);
        ScriptedChatServer model;
        ChatWindow window(QSize(520, 900));
        window.container().locale().setLocale(language);
        window.useModel(model);
        // First a call without a name, then a proper one.
        model.enqueue(ScriptedChatServer::completion(
            QString(),
            JsonArray {ScriptedChatServer::toolCall(
                QStringLiteral("bad"), QStringLiteral("create_tag"),
                JsonObject {{QStringLiteral("category"), QStringLiteral("类型")}})}));
        model.enqueue(ScriptedChatServer::completion(
            QString(),
            JsonArray {ScriptedChatServer::toolCall(
                QStringLiteral("good"), QStringLiteral("create_tag"),
                JsonObject {{QStringLiteral("name"), QStringLiteral("科幻")},
                            {QStringLiteral("category"), QStringLiteral("类型")}})}));
        model.enqueue(ScriptedChatServer::completion(QStringLiteral("标签建好了。")));
        PemmoChatScreen &screen = window.open();
        int dialogs = 0;
        // The timer looks for a confirm dialog every 20 ms, counts it and rejects it. Rejecting
        // matters as much as counting: a dialog waiting for an answer would otherwise hold up the
        // action and the test would end in a timeout instead of a clear count.
        QTimer watch;
        connect(&watch, &QTimer::timeout, &watch, [&] {
            for (QWidget *top : QApplication::topLevelWidgets()) {
                if (qobject_cast<ConfirmDialog *>(top) && top->isVisible()) {
                    ++dialogs;
                    static_cast<ConfirmDialog *>(top)->reject();
                }
            }
        });
        watch.start(20);

        screen.sendPrompt(QStringLiteral("建一个科幻标签"));
        QTRY_VERIFY_WITH_TIMEOUT(screen.toolCallSheet() != nullptr, TestWait::kLimitMs);
        // The nameless call was answered to the model without asking anyone.
        QCOMPARE(window.notifier().state().pendingToolCall->id, QStringLiteral("good"));
        // Request 0 carries the question and request 1 the refusal of the nameless call. Request 2
        // follows the confirmation and carries the result of the proper one.
        QCOMPARE(model.requests().size(), 2);
        const JsonObject refused = parsedToolMessage(model.requests().at(1));
        QCOMPARE(refused.value(u"status").toString(), QStringLiteral("failed"));
        // The row's language does not matter here: the model is told the same Chinese text in both
        // rows.
        QCOMPARE(refused.value(u"error").toString(), QStringLiteral("这次没有识别出标签名。"));
        QTest::qWait(300);
        grabTo(window.navigator(), QStringLiteral("sheet_tool_create_tag_%1.png").arg(language));

        auto *content = qobject_cast<ToolActionConfirmSheet *>(screen.toolCallSheet()->content());
        QVERIFY(content);
        emit content->confirmRequested();
        QTRY_VERIFY_WITH_TIMEOUT(!window.notifier().state().isSending, TestWait::kLimitMs);
        // The dialogs are counted after the exchange is over, so one that appeared while the
        // action ran is included.
        QCOMPARE(dialogs, 0);
        const JsonObject told = parsedToolMessage(model.requests().at(2));
        QCOMPARE(told.value(u"status").toString(), QStringLiteral("executed"));
        const TagList tags = awaitTask(window.container().repository().getAllTags());
        // Counting the tags by name, instead of looking for one, also catches an action that was
        // carried out twice.
        QCOMPARE(std::count_if(tags.cbegin(), tags.cend(),
                               [](const Tag &tag) { return tag.name == QStringLiteral("科幻"); }),
                 1);
        QCOMPARE(window.notifier().state().messages.last().content, QStringLiteral("标签建好了。"));
    }

    // An action the model asks for after one that switched the tab is asked
    // where the user now is, over the tab shown (not on the hidden Home),
    // whether it came in the same answer or the next one.
    void aLaterActionIsAskedWhereTheUserIs_data()
    {
        QTest::addColumn<bool>("sameAnswer");
        QTest::addColumn<QString>("language");
        QTest::newRow("same answer") << true << QStringLiteral("en");
        QTest::newRow("next answer") << false << QStringLiteral("en");
        QTest::newRow("next answer zh") << false << QStringLiteral("zh");
    }

    void aLaterActionIsAskedWhereTheUserIs()
    {
        QFETCH(bool, sameAnswer);
        QFETCH(QString, language);
        ScriptedChatServer model;
        ChatWindow window;
        window.container().locale().setLocale(language);
        window.useModel(model);
        const JsonValue openTab = ScriptedChatServer::toolCall(
            QStringLiteral("c1"), QStringLiteral("open_tab"),
            JsonObject {{QStringLiteral("tab"), QStringLiteral("library")}});
        const JsonValue makeTag = ScriptedChatServer::toolCall(
            QStringLiteral("c2"), QStringLiteral("create_tag"),
            JsonObject {{QStringLiteral("name"), QStringLiteral("科幻")},
                        {QStringLiteral("category"), QStringLiteral("类型")}});
        // In one case both calls wait in a single answer, in the other the second call arrives
        // with the next request. The first call switches the tab in both, so Home is hidden by the
        // time the second one needs an answer.
        if (sameAnswer) {
            model.enqueue(ScriptedChatServer::completion(QString(), JsonArray {openTab, makeTag}));
        } else {
            model.enqueue(ScriptedChatServer::completion(QString(), JsonArray {openTab}));
            model.enqueue(ScriptedChatServer::completion(QString(), JsonArray {makeTag}));
        }
        model.enqueue(ScriptedChatServer::completion(QStringLiteral("都办好了。")));
        // The tab screen takes the place of a lone chat screen, so open() is not used here and the
        // window's screen() has nothing to return. The chat is tab 0 and the library tab 1.
        auto *tabs = new MainTabScreen(window.container());
        window.navigator().replace(tabs);
        window.navigator().resize(520, 900);
        window.navigator().show();
        auto *home = qobject_cast<PemmoChatScreen *>(tabs->tabScreen(0));
        QVERIFY(home);
        QTRY_COMPARE_WITH_TIMEOUT(home->shownBody(), QStringLiteral("chat"), TestWait::kLimitMs);

        home->sendPrompt(QStringLiteral("去书架，再建个科幻标签"));
        QTRY_VERIFY_WITH_TIMEOUT(home->toolCallSheet() != nullptr, TestWait::kLimitMs);
        emit qobject_cast<ToolActionConfirmSheet *>(home->toolCallSheet()->content())
            ->confirmRequested();
        QTRY_COMPARE(tabs->currentTab(), 1);
        QVERIFY(!home->isVisible());
        // The sheet is looked up again at each poll, inside the condition. The text is checked
        // too, because the sheet for open_tab may still be visible while it closes, and just the
        // one for the tag mentions 科幻.
        ToolActionConfirmSheet *asked = nullptr;
        QTRY_VERIFY_WITH_TIMEOUT(
            (asked = shownToolSheet(window.navigator()))
                && asked->descriptionLabel()->text().contains(QStringLiteral("科幻")),
            TestWait::kLimitMs);
        QCOMPARE(window.notifier().state().pendingToolCall->id, QStringLiteral("c2"));
        QTRY_COMPARE(openSheets(window.navigator()), 1);
        grabTo(window.navigator(),
               QStringLiteral("tool_sheet_over_library_%1.png")
                   .arg(language + (sameAnswer ? QStringLiteral("_same_answer") : QString())));

        emit asked->confirmRequested();
        QTRY_VERIFY_WITH_TIMEOUT(!window.notifier().state().isSending, TestWait::kLimitMs);
        const TagList tags = awaitTask(window.container().repository().getAllTags());
        QCOMPARE(std::count_if(tags.cbegin(), tags.cend(),
                               [](const Tag &tag) { return tag.name == QStringLiteral("科幻"); }),
                 1);
        QCOMPARE(window.notifier().state().messages.last().content, QStringLiteral("都办好了。"));
        // Creating the tag must not move the user: the library tab is still the current one when
        // the model has finished.
        QCOMPARE(tabs->currentTab(), 1);
        QTRY_COMPARE(openSheets(window.navigator()), 0);
    }

    void runnerWithoutAnApprovingScreenFails()
    {
        ChatWindow window;
        // A chat screen is open, but it never approved this call, so the runner must refuse it. It
        // has to return a failed outcome with a message that can be told to the model, rather than
        // wait for an approval.
        window.open();
        LlmToolCall call;
        call.id = QStringLiteral("nobody");
        call.name = QStringLiteral("search_books");
        const ActionToolOutcome outcome
            = awaitTask(PemmoChatScreen::runApprovedToolCall(window.container(), call));
        QVERIFY(!outcome.success);
        QVERIFY(!outcome.message.isEmpty());
    }

    void operationChipOutcome_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("payload"); // JSON
        QTest::addColumn<bool>("success");
        QTest::newRow("open tab") << QStringLiteral("open_tab")
                                  << QStringLiteral(R"({"destination":"library"})") << true;
        QTest::newRow("not whitelisted")
            << QStringLiteral("format_disk") << QStringLiteral("{}") << false;
        // The operation is a known one, but its book id is text instead of a number. It must end
        // like an operation that is not allowed, and not open some other book.
        QTest::newRow("wrong-typed payload")
            << QStringLiteral("open_book") << QStringLiteral(R"({"book_id":"seven"})") << false;
    }

    void operationChipOutcome()
    {
        QFETCH(QString, type);
        QFETCH(QString, payload);
        QFETCH(bool, success);
        ChatWindow window;
        PemmoChatScreen &screen = window.open();
        AssistantProposedOperation operation;
        operation.type = type;
        operation.label = QStringLiteral("操作");
        operation.riskLevel = QStringLiteral("safe");
        // The parse result is used without a check, so the payload column must hold valid JSON in
        // each row.
        operation.payload = JsonValue::parse(QStringView(payload))->toObject();
        awaitTask(screen.handleOperation(operation));
        const QList<AssistantMessage> &messages = window.notifier().state().messages;
        if (success) {
            // The outcome becomes a message of the chat; no snackbar.
            QCOMPARE(messages.size(), 2);
            QCOMPARE(messages.last().messageType, QStringLiteral("operation_result"));
            QVERIFY(!messages.last().content.isEmpty());
            QCOMPARE(screen.bubbles().last()->message().content, messages.last().content);
            QVERIFY(!Snackbar::current(&screen));
        } else {
            QCOMPARE(messages.size(), 1);
            // A failure is shown in a snackbar and leaves the conversation as it was, so nothing
            // about it enters the history.
            QVERIFY(Snackbar::current(&screen));
            QVERIFY(!Snackbar::current(&screen)->text().isEmpty());
        }
    }

    void suggestedActions_data()
    {
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("payload"); // JSON
        QTest::addColumn<QString>("sent"); // empty: nothing sent
        // The text sent belongs to the type of the action. It is neither the label, which the test
        // sets to 标签, nor part of the payload.
        QTest::newRow("review notes") << QStringLiteral("review_notes") << QStringLiteral("{}")
                                      << QStringLiteral("总结我最近的笔记");
        QTest::newRow("prefill prompt")
            << QStringLiteral("prefill_prompt") << QStringLiteral(R"({"prompt":"讲讲第三章"})")
            << QStringLiteral("讲讲第三章");
        QTest::newRow("prefill without prompt")
            << QStringLiteral("prefill_prompt") << QStringLiteral("{}") << QString();
        QTest::newRow("prefill with empty prompt")
            << QStringLiteral("prefill_prompt") << QStringLiteral(R"({"prompt":""})") << QString();
        // A number is not turned into the text 7. It counts as no prompt, just like a missing or
        // an empty one.
        QTest::newRow("prefill with a number")
            << QStringLiteral("prefill_prompt") << QStringLiteral(R"({"prompt":7})") << QString();
        QTest::newRow("unknown type")
            << QStringLiteral("dance") << QStringLiteral("{}") << QString();
    }

    void suggestedActions()
    {
        QFETCH(QString, type);
        QFETCH(QString, payload);
        QFETCH(QString, sent);
        ChatWindow window;
        PemmoChatScreen &screen = window.open();
        AssistantAction action;
        action.type = type;
        action.label = QStringLiteral("标签");
        action.payload = JsonValue::parse(QStringView(payload))->toObject();
        awaitTask(screen.handleAction(action), 15000);
        // The tap is logged for each row, including the unknown type and the prompts that send
        // nothing.
        QVERIFY(hasEvent(window.container(), QStringLiteral("assistant.action_tapped"),
                         QStringLiteral("action_type"), type));
        const QList<AssistantMessage> &messages = window.notifier().state().messages;
        if (sent.isEmpty()) {
            // One message is the opening alone. Where something is sent there are three: the
            // opening, the text and the local reply.
            QCOMPARE(messages.size(), 1);
        } else {
            QCOMPARE(messages.size(), 3);
            QCOMPARE(messages.at(1).content, sent);
        }
    }

    void openBookActionOpensTheReader()
    {
        ChatWindow window;
        Book book;
        book.title = QStringLiteral("画册");
        book.format = QStringLiteral("png");
        book.filePath = QStringLiteral("album.png");
        awaitTask(window.container().repository().saveBook(book));
        // The factory puts a plain widget in place of the picture reader and names it after the
        // book, so the test can tell which book was opened. It is a static setting that outlives
        // this window, hence the reset at the end.
        WidgetReaderRouterHost::setImageReaderFactory(
            [](AppContainer &, Book opened, std::optional<double>) {
                auto *reader = new QWidget;
                reader->setObjectName(QStringLiteral("reader_") + opened.title);
                return reader;
            });
        PemmoChatScreen &screen = window.open();
        AssistantAction missing;
        missing.type = QStringLiteral("open_book");
        // The store holds one book, so its id plus 100 belongs to none. The action has to end
        // without opening a screen.
        missing.payload = JsonObject {{QStringLiteral("book_id"), book.id + 100}};
        awaitTask(screen.handleAction(missing));
        QCOMPARE(window.navigator().depth(), 1);

        AssistantAction open = missing;
        // The id is passed as a floating-point number here and as an integer above. Both are JSON
        // numbers and the action has to accept this form too.
        open.payload = JsonObject {{QStringLiteral("book_id"), double(book.id)}};
        screen.handleAction(open);
        // The reader opens later and the action's task is not awaited, so the depth is polled: 1
        // is the chat alone, 2 the chat with the reader on top.
        QTRY_COMPARE(window.navigator().depth(), 2);
        QCOMPARE(window.navigator().currentScreen()->objectName(), QStringLiteral("reader_画册"));
        window.navigator().pop();
        WidgetReaderRouterHost::setImageReaderFactory({});
    }

    void readerOpensASecondChatWithAWayBack()
    {
        ChatWindow window;
        PemmoChatScreen &home = window.open();
        ChatAssistantBridge bridge(window.container());
        auto *reader = new QWidget;
        window.navigator().push(reader);
        // The depth is compared right after the call, so the chat is pushed before the task first
        // waits. The task itself is kept and awaited after the chat has been closed.
        QCoro::Task<void> opening = bridge.openChat(reader);
        QCOMPARE(window.navigator().depth(), 3);
        auto *chat = qobject_cast<PemmoChatScreen *>(window.navigator().currentScreen());
        QVERIFY(chat);
        QVERIFY(chat->backButton()->isVisible());
        // Home lies under other screens, where isVisible() is false for its children in any case.
        // isHidden() tells that the button itself was hidden.
        QVERIFY(home.backButton()->isHidden());
        // Both show the one conversation.
        window.notifier().appendAssistantMessage(QStringLiteral("操作完成"));
        QCOMPARE(chat->bubbles().last()->message().content, QStringLiteral("操作完成"));
        QCOMPARE(home.bubbles().last()->message().content, QStringLiteral("操作完成"));
        QTest::keyClick(chat, Qt::Key_Escape);
        QTRY_COMPARE(window.navigator().depth(), 2);
        QCOMPARE(window.navigator().currentScreen(), reader);
        awaitTask(std::move(opening));
    }

    // A question about a passage: the chat that opens over the reader shows
    // the question and then its answer at the bottom, as Home does, however
    // long the history above them.
    void chatOverTheReaderShowsTheNewQuestionAndAnswer()
    {
        ScriptedChatServer model;
        ChatWindow window(QSize(520, 900));
        window.useModel(model);
        window.storeHistory(40, kLongMarkdownReply);
        // The added sentence sets this answer apart from the stored replies, which start with the
        // same long text but end with their index.
        const QString answerText = kLongMarkdownReply + QStringLiteral("\n\n这就是这一段的意思。");
        ScriptedChatServer::Reply answer = ScriptedChatServer::completion(answerText);
        // The delay leaves time to see the question with its reply still missing before the answer
        // arrives.
        answer.headerDelayMs = 400;
        model.enqueue(answer);
        window.open();
        ChatAssistantBridge bridge(window.container());
        auto *reader = new QWidget;
        window.navigator().push(reader);

        // As the reader does: the question goes out, then the chat opens.
        const QString question = QStringLiteral("这一段讲什么？");
        QCoro::Task<ReaderAssistantBridge::SendResult> sending = bridge.sendMessage(question, {});
        QCoro::Task<void> opening = bridge.openChat(reader);
        auto *chat = qobject_cast<PemmoChatScreen *>(window.navigator().currentScreen());
        QVERIFY(chat);
        // Counts from the end: 1 is the last bubble, 2 the one above it. The bubble must hold the
        // expected text and overlap the visible part of the list; its position is translated to
        // the viewport because y() is relative to its own parent. Partly visible is enough, since
        // the long answer can be taller than the window.
        const auto inView = [chat](qsizetype fromEnd, const QString &content) {
            const QList<PemmoMessageBubble *> bubbles = chat->bubbles();
            if (bubbles.size() < fromEnd)
                return false;
            PemmoMessageBubble *bubble = bubbles.at(bubbles.size() - fromEnd);
            if (bubble->message().content != content)
                return false;
            QWidget *viewport = chat->messageList()->viewport();
            const QRect shown(bubble->mapTo(viewport, QPoint(0, 0)), bubble->size());
            return viewport->rect().intersects(shown);
        };
        const auto atBottom = [chat] {
            const QScrollBar *bar = chat->messageList()->verticalScrollBar();
            // A list without layout has both its value and its maximum at 0. The first condition
            // keeps that from passing as being at the bottom.
            return bar->maximum() > 0 && bar->value() == bar->maximum();
        };
        // The question, with the reply on its way under it.
        QTRY_VERIFY_WITH_TIMEOUT(inView(2, question) && atBottom(), TestWait::kLimitMs);
        grabTo(window.navigator(), QStringLiteral("chat_over_reader_question.png"));
        const ReaderAssistantBridge::SendResult sent = awaitTask(std::move(sending), 20000);
        QVERIFY(sent.ok);
        QTRY_VERIFY_WITH_TIMEOUT(inView(1, answerText) && atBottom(), TestWait::kLimitMs);
        // Later layout passes (replies rendered late, text wrapped at the
        // final width) keep it there.
        QTest::qWait(600);
        QVERIFY(inView(1, answerText));
        QVERIFY(atBottom());
        grabTo(window.navigator(), QStringLiteral("chat_over_reader_answer.png"));
        QTest::keyClick(chat, Qt::Key_Escape);
        awaitTask(std::move(opening));
    }

    void readerQuestionWithAPictureNeedsAnOwnModel()
    {
        ChatWindow window;
        window.open();
        ChatAssistantBridge bridge(window.container());
        AssistantImageInput image;
        // No own model is set up in this window, and the local responder has no use for a picture,
        // so the result must say unsupported as well as not ok.
        image.dataUri = QStringLiteral("data:image/png;base64,AA==");
        QList<AssistantImageInput> images;
        images << image;
        const ReaderAssistantBridge::SendResult withPicture
            = awaitTask(bridge.sendMessage(QStringLiteral("这张图讲什么"), images));
        QVERIFY(!withPicture.ok);
        QVERIFY(withPicture.unsupported);
        const ReaderAssistantBridge::SendResult plain
            = awaitTask(bridge.sendMessage(QStringLiteral("这一段讲什么"), {}));
        QVERIFY(plain.ok);
        // Index 0 is the opening, and the question with the picture left messages 1 and 2. The
        // plain question after it therefore stands at 3.
        QCOMPARE(window.notifier().state().messages.at(3).content, QStringLiteral("这一段讲什么"));
    }

    void readAloudToggles()
    {
        auto speech = std::make_shared<ScriptedSpeechEngine::State>();
        // The speech does not finish by itself, so what ends a reading in this test is the screen
        // stopping it.
        speech->autoComplete = false;
        ChatWindow window;
        window.container().setTtsService(ScriptedSpeechEngine::makeService(speech));
        window.storeHistory(4);
        PemmoChatScreen &screen = window.open();
        // Four records give question, reply, question, reply, with the opening after them. Bubbles
        // 1 and 3 are the two replies.
        const AssistantMessage first = screen.bubbles().at(1)->message();
        const AssistantMessage second = screen.bubbles().at(3)->message();
        TtsService &tts = window.container().ttsService();

        QCoro::Task<void> readingFirst = screen.toggleSpeakMessage(first);
        // The key is set as soon as the call returns, before the engine is known to speak, so the
        // button can change at once. Sound may start later and is polled.
        QCOMPARE(screen.speakingMessageKey(), PemmoChatScreen::messageKeyFor(first));
        QTRY_VERIFY(tts.isSpeaking());

        // Another reply stops the first and reads itself.
        QCoro::Task<void> readingSecond = screen.toggleSpeakMessage(second);
        // The task of the first reading ends only after the second has taken over. The key must by
        // then belong to the second reply and must not be cleared by the first one finishing.
        QTRY_COMPARE(screen.speakingMessageKey(), PemmoChatScreen::messageKeyFor(second));
        QTRY_VERIFY(speech->spokenTexts().contains(second.content));
        QTRY_VERIFY(tts.isSpeaking());

        // Its button again stops it.
        awaitTask(screen.toggleSpeakMessage(second));
        QCOMPARE(screen.speakingMessageKey(), std::nullopt);
        QTRY_VERIFY(!tts.isSpeaking());
        // Both readings end with the speech; none is left waiting when the
        // test (or the program) is done.
        awaitTask(std::move(readingFirst), 10000);
        awaitTask(std::move(readingSecond), 10000);
        // Checked once more after both tasks have ended, so a late step of either one cannot bring
        // a key back.
        QCOMPARE(screen.speakingMessageKey(), std::nullopt);
    }
    // Pictures to look at (only with BRINDOVA_SCREENSHOT_DIR set): the chat
    // in a wide and a tall window with a long Markdown reply, in both
    // languages, and every sheet.
    void screenshots()
    {
        if (qEnvironmentVariableIsEmpty("BRINDOVA_SCREENSHOT_DIR"))
            QSKIP("BRINDOVA_SCREENSHOT_DIR is not set");
        const QString markdown = QStringLiteral(
            "## 本周阅读计划\n\n你最近在读**《三体》**，进度 62%。下面是一个小计划：\n\n"
            "1. 先复习第 20 章的笔记\n2. 再读两章，每章写一句总结\n3. 周末做一次回顾\n\n"
            "| 天 | 内容 | 时长 |\n|---|---|---|\n| 周一 | 第 21 章 | 30 分钟 |\n"
            "| 周三 | 第 22 章 | 30 分钟 |\n| 周六 | 回顾 | 20 分钟 |\n\n"
            "```python\nfor chapter in plan:\n    read(chapter)\n```\n\n"
            "> 慢慢读，比读完更重要。\n\n- [x] 第 20 章\n- [ ] 第 21 章\n");
        for (const QString &language : {QStringLiteral("en"), QStringLiteral("zh")}) {
            for (const QSize size : {QSize(1200, 800), QSize(520, 900)}) {
                // Each language and size gets its own session, so the clearing done for one set of
                // pictures does not affect the next.
                ReaderFixtures::Session session;
                AppContainer &container = session.container();
                container.locale().setLocale(language);
                QList<ChatMessageRecord> records;
                records << ChatMessageRecord::fromMessage(
                    AssistantMessage::user(QStringLiteral("帮我规划一下这周的阅读")), std::nullopt);
                AssistantMessage reply;
                reply.content = markdown;
                AssistantAction action;
                action.type = QStringLiteral("review_notes");
                action.label = QStringLiteral("总结笔记");
                reply.suggestedActions << action;
                AssistantProposedOperation operation;
                operation.type = QStringLiteral("open_tab");
                operation.label = QStringLiteral("打开书架");
                reply.proposedOperations << operation;
                // One second later than the question keeps the reply below it when the records are
                // read back in order of time.
                reply.createdAt = Timestamp::now().addSecs(1);
                records << ChatMessageRecord::fromMessage(reply, std::nullopt);
                awaitTask(container.repository().saveChatMessages(records));
                Navigator window;
                auto *tabs = new MainTabScreen(container);
                window.replace(tabs);
                window.resize(size);
                window.show();
                auto *screen = qobject_cast<PemmoChatScreen *>(tabs->tabScreen(0));
                QVERIFY(screen);
                QTRY_COMPARE_WITH_TIMEOUT(screen->shownBody(), QStringLiteral("chat"),
                                          TestWait::kLimitMs);
                const QString tag = language + (size.width() > size.height() ? "_wide" : "_tall");
                grabTo(window, QStringLiteral("chat_%1.png").arg(tag));
                // The wide window yields a picture of the chat alone. The opening and the sheets
                // are taken in the tall one.
                if (size.width() > size.height())
                    continue;
                container.assistantController().clearConversation();
                grabTo(window, QStringLiteral("chat_%1_opening.png").arg(tag));
                screen->showInfoSheet();
                grabTo(window, QStringLiteral("sheet_info_%1.png").arg(language));
                // Each sheet is popped and given 400 ms to leave before the next one opens, so
                // that two sheets do not overlap in a picture.
                BottomSheet::of(window.findChild<PemmoInfoSheet *>())->pop();
                QTest::qWait(400);
                screen->showPersonaSheet();
                grabTo(window, QStringLiteral("sheet_persona_%1.png").arg(language));
                BottomSheet::of(window.findChild<PersonaSheet *>())->pop();
                QTest::qWait(400);
                screen->showMemoryDetailSheet();
                grabTo(window, QStringLiteral("sheet_memory_%1.png").arg(language));
                auto *memory = window.findChild<MemoryDetailSheet *>();
                // The handler is set before the call that opens the dialog, because the test then
                // waits for that call to end. Rejecting the dialog ends it and leaves the data
                // alone.
                whenShown<ConfirmDialog>([](ConfirmDialog *dialog) {
                    grabTo(*dialog, QStringLiteral("dialog_clear_memory.png"));
                    dialog->reject();
                });
                awaitTask(memory->confirmClear());
                BottomSheet::of(memory)->pop();
                QTest::qWait(400);
                whenShown<ConfirmDialog>([language](ConfirmDialog *dialog) {
                    grabTo(*dialog, QStringLiteral("dialog_clear_chat_%1.png").arg(language));
                    dialog->reject();
                });
                awaitTask(screen->confirmClearConversation());
            }
        }
        // A tool call waiting for the user.
        ScriptedChatServer model;
        ChatWindow window(QSize(520, 900));
        window.useModel(model);
        model.enqueue(ScriptedChatServer::completion(
            QString(),
            JsonArray {ScriptedChatServer::toolCall(
                QStringLiteral("call-1"), QStringLiteral("search_books"),
                JsonObject {{QStringLiteral("query"), QStringLiteral("沙丘")}})}));
        model.enqueue(ScriptedChatServer::completion(QStringLiteral("好的")));
        PemmoChatScreen &screen = window.open();
        screen.sendPrompt(QStringLiteral("帮我找沙丘"));
        QTRY_VERIFY_WITH_TIMEOUT(screen.toolCallSheet() != nullptr, TestWait::kLimitMs);
        grabTo(window.navigator(), QStringLiteral("sheet_tool_call.png"));
        // Dismissing the sheet counts as cancelling. The model is told so and sends its second
        // reply, which lets the exchange finish before the window is destroyed.
        screen.toolCallSheet()->pop();
        QTRY_VERIFY_WITH_TIMEOUT(!window.notifier().state().isSending, TestWait::kLimitMs);
    }
};

// Supplies main() with the application object the widgets need and runs the slots of the class.
// The moc include after it is required because a class with Q_OBJECT is defined in this source
// file and not in a header.
QTEST_MAIN(TestPemmoChatScreen)
#include "tst_pemmo_chat_screen.moc"
