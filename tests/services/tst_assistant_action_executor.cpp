/*
 * Runs assistant operations through AssistantActionExecutor against an app container and a fake
 * screen, and checks the reply, the log and the side effects. A test builds a Fixture, makes an
 * operation with proposed() or toolCall() and hands it to Fixture::run(), which waits for the
 * coroutine to end. What was opened is then read from FakeHost, what was stored from the
 * repository, preferences and notifiers. Together the tests fix an order: whitelist and arguments
 * first, then the confirmation, then the action, with checks in between that the screen is still
 * there.
 */
#include "services/assistant_action_executor.h"

#include "app/app_container.h"
#include "services/assistant_action_catalog.h"
#include "support/await_task.h"
#include "support/reader_fixtures.h"
#include "utils/logger.h"

#include <QSignalSpy>
#include <QtTest/QtTest>

namespace {

// Answers dialogs at once and records what the executor opened.
class FakeHost final : public AssistantActionHost
{
public:
    // How many more isAlive() calls answer true; negative: always alive.
    mutable int aliveChecksLeft = -1;
    // What confirm() answers; a test sets it to false to play a user who declines.
    bool answer = true;
    // The screen goes away while its dialog is up.
    bool dieWhileAsking = false;

    // Title and text of each dialog, in the order asked. An empty list is how tests prove that no
    // dialog came up.
    QList<std::pair<QString, QString>> confirmations;
    QList<Book> books;
    // The book is empty for a free note; the second part is the comment text the draft starts
    // with.
    QList<std::pair<std::optional<Book>, QString>> noteDrafts;
    QList<AssistantFeedbackRequest> feedbacks;
    int autoScanPages = 0;

    bool isAlive() const override
    {
        // The negative default is not counted down, so a test that sets nothing has a screen that
        // stays open.
        if (aliveChecksLeft < 0)
            return true;
        if (aliveChecksLeft == 0)
            return false;
        // Counts down inside a const method, hence the mutable field. With 1 the first check
        // answers true and leaves 0, and the second and later ones answer false: the screen closes
        // between two checks of a single operation.
        --aliveChecksLeft;
        return true;
    }
    QCoro::Task<bool> confirm(QString title, QString text) override
    {
        confirmations.append({title, text});
        // Takes effect after the question is recorded but before the answer returns, so the
        // executor gets its yes from a screen that is already gone.
        if (dieWhileAsking)
            aliveChecksLeft = 0;
        // Nothing is awaited here, yet the co_return is needed: it makes the method a coroutine
        // that yields a Task.
        co_return answer;
    }
    QCoro::Task<void> openBook(Book book) override
    {
        books << book;
        co_return;
    }
    QCoro::Task<void> openNoteDraft(std::optional<Book> book, QString comment) override
    {
        noteDrafts.append({book, comment});
        co_return;
    }
    QCoro::Task<void> openFeedback(AssistantFeedbackRequest request) override
    {
        feedbacks << request;
        co_return;
    }
    QCoro::Task<void> openAutoScanSettings() override
    {
        // A counter is enough, as this page takes no input that could be compared.
        ++autoScanPages;
        co_return;
    }
};

// Turns a JSON literal into a payload object. Broken JSON or a value that is not an object, such
// as a list, aborts the whole run through qFatal: that is a mistake in the test itself, not a
// result to report.
JsonObject json(const char *text)
{
    const std::optional<JsonValue> value = JsonValue::parse(QString::fromUtf8(text));
    if (!value || !value->isObject())
        qFatal("bad test JSON: %s", text);
    // Returns the object by value, so it outlives the local parse result.
    return value->objectRef();
}

AssistantProposedOperation proposed(const QString &type, const JsonObject &payload,
                                    const QString &label = QStringLiteral("操作"))
{
    // Goes through the catalog, so the operation carries the whitelist's risk, confirmation flag
    // and message, as opposed to toolCall(), which fills in its own. A type off the list also gets
    // an operation here; refusing it is left to the executor.
    return AssistantActionCatalog::buildOperation(label, QString(), type, payload);
}

// A confirmed tool call of the model as the chat screen hands it over.
AssistantProposedOperation toolCall(const QString &type, const JsonObject &arguments)
{
    // Built by hand and not by the catalog: whatever the type, it claims to be safe and to need no
    // confirmation. Tests use it to see that the executor consults the whitelist instead of
    // believing the operation.
    AssistantProposedOperation operation;
    operation.type = type;
    // The type doubles as the label, so a dialog for such a call has the bare type name as its
    // title.
    operation.label = type;
    operation.riskLevel = QStringLiteral("safe");
    operation.requiresConfirmation = false;
    operation.payload = arguments;
    return operation;
}

bool logged(const QString &line)
{
    // Compares only the end of each line, which leaves room for whatever the logger writes in
    // front of the message. The expected text must therefore run to the end of the line; a piece
    // from the middle does not match.
    const QStringList lines = Logger::sessionLogs();
    return std::any_of(lines.cbegin(), lines.cend(),
                       [&](const QString &l) { return l.endsWith(line); });
}

// The reply to a value of the wrong kind; it says that the content was malformed and nothing was
// run. A missing value gets a more specific message instead.
const QString kBadPayload = QStringLiteral("这次的操作内容格式不对，我没有执行。");
// The reply when the screen closed before the operation was done.
const QString kClosed = QStringLiteral("当前页面已经关闭。");

} // namespace

class TestAssistantActionExecutor : public QObject
{
    Q_OBJECT

public:
    // A container with one book "Walden" (id 1) and one note (id 1).
    struct Fixture
    {
        ReaderFixtures::Session session;
        FakeHost host;
        Book book;
        Note note;

        // Stores the book first because the note copies its id and title. Each Fixture sets up its
        // own session, and the payloads in the tables rely on both records having id 1.
        Fixture()
        {
            book.title = QStringLiteral("Walden");
            book.author = QStringLiteral("Thoreau");
            book.format = QStringLiteral("epub");
            book.filePath = QStringLiteral("walden.epub");
            book.lastReadAt = Timestamp::now();
            awaitTask(container().repository().saveBook(book));
            note.bookId = book.id;
            note.bookTitle = book.title;
            note.setBlocks({NoteBlock::makeText(QStringLiteral("A sentence"))});
            awaitTask(container().repository().saveNote(note));
        }
        AppContainer &container() { return session.container(); }
        // Runs one operation to its end and returns the result. Waiting inside this call matters:
        // the coroutine works with the fixture's host, the operation and a home state that may be
        // a temporary from the default argument, and all of them are still alive until awaitTask()
        // returns.
        AssistantActionExecutionResult
        run(const AssistantProposedOperation &operation, const AssistantHomeState &home = {},
            AssistantActionExecutor::Confirmation confirmation
            = AssistantActionExecutor::Confirmation::AskWhenNeeded)
        {
            return awaitTask(AssistantActionExecutor::executeOperation(
                host, operation, container().assistantActionContext(), home, confirmation));
        }
        // Reads the tags back from the repository, not from the `book` member, which keeps the
        // state it had when the fixture was built. The names stay in the order the repository
        // gives, and tests compare that order too.
        QStringList tagsOfBook()
        {
            QStringList names;
            // Keep the book: a loop over a member of the temporary would
            // outlive it.
            const std::optional<Book> stored
                = awaitTask(container().repository().getBookById(book.id));
            // A missing book looks the same as one without tags: an empty list.
            if (!stored)
                return names;
            for (const Tag &tag : stored->tags)
                names << tag.name;
            return names;
        }
        QStringList tagsOfNote()
        {
            QStringList names;
            // Here the loop runs over the returned list itself, which the range-for keeps alive,
            // so it needs no named copy as in tagsOfBook().
            for (const Note &n : awaitTask(container().repository().getAllNotes()))
                if (n.id == note.id)
                    for (const Tag &tag : n.tags)
                        names << tag.name;
            return names;
        }
        // Counts instead of answering yes or no, so that a tag created twice shows up as 2.
        int storedTagsNamed(const QString &name)
        {
            const TagList tags = awaitTask(container().repository().getAllTags());
            return static_cast<int>(std::count_if(tags.cbegin(), tags.cend(),
                                                  [&](const Tag &t) { return t.name == name; }));
        }
    };

private slots:
    // Qt Test calls this before each test function and each data row. Without it logged() could
    // match a line that an earlier row wrote.
    void init() { Logger::resetForTests(); }

    void handlers_data();
    void handlers();

    void operationsOffTheWhitelistAreRefusedWithoutDialog();
    void confirmationTexts_data();
    void confirmationTexts();
    void cancelledConfirmationRunsNothing();
    void goneScreenStopsTheOperation_data();
    void goneScreenStopsTheOperation();
    void deletionIsRefusedAfterConfirmation();
    void anAlreadyConfirmedActionIsNotAskedAgain();
    void argumentsAreCheckedBeforeAsking_data();
    void argumentsAreCheckedBeforeAsking();

    void openTabSwitchesTabsAndRefreshesHome();
    void searchesSwitchTabAndIssueCommands();
    void themeAndReaderModeAreApplied();
    void pagesAndSheetsGetTheirInputs();
    void feedbackDraftFallsBackToTheCurrentBook();
    void tagsAreReplacedAndDuplicatesCreatedOnce();
    void existingTagIsReturnedUnchanged();
};

// One row per outcome of a handler: the payload goes in as JSON text, the reply comes out word for
// word. Rows whose type needs a confirmation pass it silently, since FakeHost says yes by default;
// the dialogs have their own tests.
void TestAssistantActionExecutor::handlers_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("logLine"); // empty: none checked

    // Converts from UTF-8 so that payloads with Chinese text survive. A row without a log line
    // leaves the last column empty, and handlers() then skips that check.
    auto row = [](const char *name, const char *type, const char *payload, bool success,
                  const QString &message, const QString &log = QString()) {
        QTest::newRow(name) << QString::fromUtf8(type) << QString::fromUtf8(payload) << success
                            << message << log;
    };

    row("open_book", "open_book", R"({"book_id": 1})", true,
        QStringLiteral("我已经帮你打开《Walden》。"),
        QStringLiteral("[Pemmo][Action] Opened book: id=1, title=Walden"));
    // A model may send an id as a real number. The fraction is dropped, not rounded: 1.9 finds
    // book 1, whereas rounding would look for book 2.
    row("open_book real id", "open_book", R"({"book_id": 1.9})", true,
        QStringLiteral("我已经帮你打开《Walden》。"));
    row("open_book without id", "open_book", "{}", false,
        QStringLiteral("这次没有拿到要打开的书。"));
    // An id that is well formed but unknown is a different failure from a missing id, with its own
    // reply.
    row("open_book missing", "open_book", R"({"book_id": 99})", false,
        QStringLiteral("没有找到这本书，可能已经被删除了。"));

    row("open_tab home", "open_tab", R"({"destination": "home"})", true,
        QStringLiteral("我已经帮你切到首页。"),
        QStringLiteral("[Pemmo][Action] Opened tab: destination=home"));
    // The target may come under "tab" as well as under "destination".
    row("open_tab library by tab", "open_tab", R"({"tab": "library"})", true,
        QStringLiteral("我已经帮你切到书架。"));
    row("open_tab notes", "open_tab", R"({"destination": "notes"})", true,
        QStringLiteral("我已经帮你切到笔记。"));
    row("open_tab settings", "open_tab", R"({"tab": "settings"})", true,
        QStringLiteral("我已经帮你切到设置。"));
    // A text that names no tab is the right kind of value, so the reply is the same as for no
    // target at all, not kBadPayload.
    row("open_tab unknown", "open_tab", R"({"tab": "shelf"})", false,
        QStringLiteral("这个页面入口我还没识别出来。"));
    row("open_tab none", "open_tab", "{}", false, QStringLiteral("这个页面入口我还没识别出来。"));

    // The name is trimmed before use: "  科幻 " is stored, answered and logged as "科幻".
    row("create_tag", "create_tag", R"({"name": "  科幻 ", "category": "类型"})", true,
        QStringLiteral("标签「科幻」已经准备好了。"),
        QStringLiteral("[Pemmo][Action] Created tag: name=科幻"));
    row("create_tag blank name", "create_tag", R"({"name": "  "})", false,
        QStringLiteral("这次没有识别出标签名。"));

    // Names are trimmed and blank ones dropped, so three entries leave two tags, "a" and "b".
    row("set_book_tags", "set_book_tags", R"({"book_id": 1, "tag_names": ["a", " b ", ""]})", true,
        QStringLiteral("已为《Walden》设置标签：a、b。"),
        QStringLiteral("[Pemmo][Action] Set book tags: bookId=1 tags=[a, b]"));
    row("set_book_tags without id", "set_book_tags", R"({"tag_names": ["a"]})", false,
        QStringLiteral("这次没有识别出要设置标签的书籍。"));
    row("set_book_tags missing book", "set_book_tags", R"({"book_id": 42, "tag_names": []})", false,
        QStringLiteral("没有找到 ID 为 42 的书籍。"));

    row("set_note_tags", "set_note_tags", R"({"note_id": 1, "tag_names": ["x"]})", true,
        QStringLiteral("已为笔记设置标签：x。"),
        QStringLiteral("[Pemmo][Action] Set note tags: noteId=1 tags=[x]"));
    // An empty list is a valid request that succeeds and names no tags, in contrast to a list of
    // the wrong kind further down, which is refused.
    row("set_note_tags empty list", "set_note_tags", R"({"note_id": 1, "tag_names": []})", true,
        QStringLiteral("已为笔记设置标签：。"),
        QStringLiteral("[Pemmo][Action] Set note tags: noteId=1 tags=[]"));
    row("set_note_tags without id", "set_note_tags", "{}", false,
        QStringLiteral("这次没有识别出要设置标签的笔记。"));
    // The payload has no tag_names and still gets as far as looking up the note, so the missing
    // list itself is no error.
    row("set_note_tags missing note", "set_note_tags", R"({"note_id": 9})", false,
        QStringLiteral("没有找到 ID 为 9 的笔记。"));

    row("draft_note of a book", "draft_note", R"({"book_id": 1, "comment": "想法"})", true,
        QStringLiteral("我已经帮你打开《Walden》的笔记草稿。"),
        QStringLiteral("[Pemmo][Action] Opened note draft: book=Walden"));
    // Without a book the draft is a free note, and the log says "free" where the title would
    // stand.
    row("draft_note free", "draft_note", R"({"content": "想法"})", true,
        QStringLiteral("我已经帮你打开自由笔记草稿。"),
        QStringLiteral("[Pemmo][Action] Opened note draft: book=free"));
    // Unlike open_book, an unknown id does not fail here: the user's text is worth keeping, so the
    // draft opens without a book.
    row("draft_note of a missing book", "draft_note", R"({"book_id": 77})", true,
        QStringLiteral("我已经帮你打开自由笔记草稿。"));

    row("open_feedback", "open_feedback", "{}", true, QStringLiteral("我已经帮你打开意见反馈页。"),
        QStringLiteral("[Pemmo][Action] Opened feedback page"));
    row("draft_feedback", "draft_feedback", R"({"category": "ui", "description": "d"})", true,
        QStringLiteral("我已经帮你打开反馈页，并把内容预填好了。"),
        QStringLiteral("[Pemmo][Action] Opened feedback draft"));

    row("switch_reader_mode paginated", "switch_reader_mode", R"({"mode": "paginated"})", true,
        QStringLiteral("我已经把 EPUB 阅读模式切换为左右翻页。"),
        QStringLiteral("[Pemmo][Action] Switched reader mode: mode=paginated"));
    row("switch_reader_mode scrolled", "switch_reader_mode", R"({"mode": " scrolled "})", true,
        QStringLiteral("我已经把 EPUB 阅读模式切换为连续滚动。"));
    row("switch_reader_mode unknown", "switch_reader_mode", R"({"mode": "vertical"})", false,
        QStringLiteral("这次没有识别出要切换到哪种阅读模式。"));
    row("switch_reader_mode none", "switch_reader_mode", "{}", false,
        QStringLiteral("这次没有识别出要切换到哪种阅读模式。"));

    row("open_auto_scan_settings", "open_auto_scan_settings", "{}", true,
        QStringLiteral("我已经帮你打开自动扫描导入设置。"),
        QStringLiteral("[Pemmo][Action] Opened auto scan settings"));

    row("search_books", "search_books", R"({"query": " 三体 "})", true,
        QStringLiteral("我已经在书架里帮你搜索“三体”。"),
        QStringLiteral("[Pemmo][Action] Search books: query=三体"));
    // Without a query the search still succeeds: it opens the shelf with an empty search and
    // answers with another text.
    row("search_books empty", "search_books", "{}", true,
        QStringLiteral("我已经帮你打开书架搜索。"));
    row("search_notes", "search_notes", R"({"query": "句子"})", true,
        QStringLiteral("我已经在笔记里帮你搜索“句子”。"),
        QStringLiteral("[Pemmo][Action] Search notes: query=句子"));
    row("search_notes empty", "search_notes", R"({"query": "  "})", true,
        QStringLiteral("我已经帮你打开笔记搜索。"));

    row("switch_app_theme", "switch_app_theme", R"({"theme": "darkElegant"})", true,
        QStringLiteral("我已经把应用主题切换了。"),
        QStringLiteral("[Pemmo][Action] Switched app theme: theme=darkElegant"));
    // Theme names must match in full: "dark" is not taken as short for "darkElegant".
    row("switch_app_theme unknown", "switch_app_theme", R"({"theme": "dark"})", false,
        QStringLiteral("这次没有识别出要切换到哪个主题。"));
    row("switch_app_theme none", "switch_app_theme", "{}", false,
        QStringLiteral("这次没有识别出要切换到哪个主题。"));

    // Deletions are never carried out from here; the reply sends the user to the page in question
    // and names the target. The rows below show where that name comes from.
    const QString refusal
        = QStringLiteral("删除类动作目前还没有开放给Pemmo直接执行。你可以在对应页面手动删除，目标");
    row("delete_book", "delete_book", R"({"book_id": 1, "book_title": " Walden "})", false,
        refusal + QStringLiteral("书籍是“Walden”。"),
        QStringLiteral(
            "[Pemmo][Action] Dangerous action blocked by feature gate: type=delete_book"));
    // With both a book title and an excerpt in the payload, the title names the note; the next
    // rows fall back to the trimmed excerpt and then to the operation's label.
    row("delete_note of a book", "delete_note",
        R"({"note_id": 1, "note_excerpt": "摘录", "book_title": "Walden"})", false,
        refusal + QStringLiteral("笔记是“Walden”。"));
    row("delete_note excerpt", "delete_note", R"({"note_excerpt": " 摘录 "})", false,
        refusal + QStringLiteral("笔记是“摘录”。"));
    row("delete_note by label", "delete_note", "{}", false,
        refusal + QStringLiteral("笔记是“操作”。"));

    // Payloads come from a model: values of the wrong kind are refused.
    const QString bad = QStringLiteral("[Pemmo][Action][Warning] Invalid payload rejected: type=");
    // "1" in quotes is refused, not converted. The log names both the type and the key that was
    // wrong.
    row("wrong: book_id text", "open_book", R"({"book_id": "1"})", false, kBadPayload,
        bad + QStringLiteral("open_book, key=book_id"));
    // A number no id can hold is treated like a wrong kind of value; it must not be forced into an
    // integer and reach some other book.
    row("wrong: book_id out of range", "open_book", R"({"book_id": 1e300})", false, kBadPayload);
    row("wrong: tab number", "open_tab", R"({"tab": 1})", false, kBadPayload);
    row("wrong: destination list", "open_tab", R"({"destination": ["home"]})", false, kBadPayload);
    row("wrong: tag name number", "create_tag", R"({"name": 5})", false, kBadPayload);
    row("wrong: category object", "create_tag", R"({"name": "a", "category": {}})", false,
        kBadPayload);
    row("wrong: tag_names text", "set_book_tags", R"({"book_id": 1, "tag_names": "a"})", false,
        kBadPayload, bad + QStringLiteral("set_book_tags, key=tag_names"));
    // The entries of the list are checked too, not only that it is a list.
    row("wrong: tag_names of numbers", "set_book_tags", R"({"book_id": 1, "tag_names": [1]})",
        false, kBadPayload);
    row("wrong: note_id bool", "set_note_tags", R"({"note_id": true, "tag_names": []})", false,
        kBadPayload);
    row("wrong: comment list", "draft_note", R"({"comment": ["a"]})", false, kBadPayload);
    // Being optional does not excuse a malformed id: draft_note opens a free note for an unknown
    // book, but refuses this one.
    row("wrong: draft_note book_id text", "draft_note", R"({"book_id": "x"})", false, kBadPayload);
    row("wrong: feedback book_id text", "draft_feedback", R"({"book_id": "x"})", false,
        kBadPayload);
    row("wrong: mode number", "switch_reader_mode", R"({"mode": 1})", false, kBadPayload);
    row("wrong: query number", "search_books", R"({"query": 3})", false, kBadPayload);
    row("wrong: theme object", "switch_app_theme", R"({"theme": {}})", false, kBadPayload);
}

void TestAssistantActionExecutor::handlers()
{
    QFETCH(QString, type);
    QFETCH(QString, payload);
    QFETCH(bool, success);
    QFETCH(QString, message);
    QFETCH(QString, logLine);

    // A new fixture for every row, so no row sees tags, tabs or searches left by the one before.
    Fixture f;
    const AssistantActionExecutionResult result
        = f.run(proposed(type, json(payload.toUtf8().constData())));
    // A failed comparison ends the test function, so the message comes first: its text tells more
    // about what went wrong than a bare true or false.
    QCOMPARE(result.message, message);
    QCOMPARE(result.success, success);
    if (!logLine.isEmpty())
        QVERIFY2(logged(logLine), qPrintable(Logger::sessionLogs().join(u'\n')));
}

void TestAssistantActionExecutor::operationsOffTheWhitelistAreRefusedWithoutDialog()
{
    Fixture f;
    AssistantProposedOperation operation = proposed(QStringLiteral("format_disk"), {});
    // Asks for a dialog on purpose. The refusal has to come before it, so that the user is not
    // asked about an action that cannot run.
    operation.requiresConfirmation = true;
    const AssistantActionExecutionResult result = f.run(operation);
    QCOMPARE(result,
             (AssistantActionExecutionResult {
                 false, QStringLiteral("这个动作当前不在Pemmo的白名单里。")}));
    QVERIFY(f.host.confirmations.isEmpty());
    QVERIFY(logged(QStringLiteral(
        "[Pemmo][Action][Warning] Unsupported operation rejected: type=format_disk")));
}

// Two things are tested: whether a dialog appears, and which text it shows. The operation's own
// message comes first, then the whitelist's or the preview, then a general question.
void TestAssistantActionExecutor::confirmationTexts_data()
{
    QTest::addColumn<AssistantProposedOperation>("operation");
    QTest::addColumn<QString>("title");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("logLine");

    const JsonObject tag = json(R"({"name": "科幻"})");
    // The preview "预览" is set as well, but the confirmation message wins over it.
    QTest::newRow("proposed create_tag")
        << AssistantActionCatalog::buildOperation(QStringLiteral("创建标签「科幻」"),
                                                  QStringLiteral("预览"),
                                                  QStringLiteral("create_tag"), tag)
        << QStringLiteral("创建标签「科幻」") << QStringLiteral("将创建一个新的标签。")
        << QStringLiteral("[Pemmo][Action] Execute request: type=create_tag, risk=cautious, "
                          "requiresConfirmation=true");
    // The whitelist still asks although the confirmed tool call does not.
    QTest::newRow("confirmed tool call create_tag")
        << toolCall(QStringLiteral("create_tag"), tag) << QStringLiteral("create_tag")
        << QStringLiteral("将创建一个新的标签。")
        << QStringLiteral("[Pemmo][Action] Execute request: type=create_tag, risk=safe, "
                          "requiresConfirmation=true");

    // The whitelist does not ask for search_books, so the dialog comes from the operation's own
    // flag alone. Either side can demand a confirmation; neither can switch off the other's.
    AssistantProposedOperation withPreview
        = proposed(QStringLiteral("search_books"), {}, QStringLiteral("搜索"));
    withPreview.requiresConfirmation = true;
    withPreview.previewText = QStringLiteral("搜索书架");
    QTest::newRow("own flag, preview text")
        << withPreview << QStringLiteral("搜索") << QStringLiteral("搜索书架") << QString();

    // Starts from the row above and keeps its preview, to show that the message is preferred to
    // it.
    AssistantProposedOperation withMessage = withPreview;
    withMessage.confirmationMessage = QStringLiteral("真的吗？");
    QTest::newRow("own message first")
        << withMessage << QStringLiteral("搜索") << QStringLiteral("真的吗？") << QString();

    AssistantProposedOperation bare = withPreview;
    bare.previewText.clear();
    QTest::newRow("no text at all")
        << bare << QStringLiteral("搜索") << QStringLiteral("确认执行这个操作吗？") << QString();
}

void TestAssistantActionExecutor::confirmationTexts()
{
    QFETCH(AssistantProposedOperation, operation);
    QFETCH(QString, title);
    QFETCH(QString, text);
    QFETCH(QString, logLine);

    Fixture f;
    // Success shows that the yes from the dialog led on to the action, and the count of one that
    // it was asked just once.
    QVERIFY(f.run(operation).success);
    QCOMPARE(f.host.confirmations.size(), 1);
    QCOMPARE(f.host.confirmations.first().first, title);
    QCOMPARE(f.host.confirmations.first().second, text);
    if (!logLine.isEmpty())
        QVERIFY(logged(logLine));
}

void TestAssistantActionExecutor::cancelledConfirmationRunsNothing()
{
    // The real dialog answers no for "取消" and for any other way of closing it.
    Fixture f;
    f.host.answer = false;
    const AssistantActionExecutionResult result
        = f.run(proposed(QStringLiteral("create_tag"), json(R"({"name": "科幻"})")));
    QCOMPARE(result,
             (AssistantActionExecutionResult {
                 false, QStringLiteral("这次先不执行，我会保留这个操作建议。")}));
    // The dialog must have been shown; otherwise an operation that failed earlier would also leave
    // no tag behind.
    QCOMPARE(f.host.confirmations.size(), 1);
    QCOMPARE(f.storedTagsNamed(QStringLiteral("科幻")), 0);
    QVERIFY(logged(QStringLiteral("[Pemmo][Action] User cancelled operation: type=create_tag")));
}

// Closes the screen at different moments of an operation. The `aliveChecks` column is the number
// of checks that still pass, so 0 fails the first one and 1 the second. These rows depend on how
// often the executor calls isAlive(): one more or one fewer check moves the point where it stops.
void TestAssistantActionExecutor::goneScreenStopsTheOperation_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<int>("aliveChecks");
    QTest::addColumn<bool>("dieWhileAsking");
    QTest::addColumn<QString>("message");

    QTest::newRow("before anything") << "search_books"
                                     << "{}" << 0 << false << kClosed;
    // The count stays at -1 and the dialog itself closes the screen. The user's yes no longer
    // counts, and the tag is not created.
    QTest::newRow("while asking") << "create_tag"
                                  << R"({"name": "科幻"})" << -1 << true << kClosed;
    // The first check passes, the book is loaded, and the second check stops the operation before
    // the draft opens.
    QTest::newRow("after loading the note's book") << "draft_note"
                                                   << R"({"book_id": 1})" << 1 << false << kClosed;
    QTest::newRow("before the feedback page") << "open_feedback"
                                              << "{}" << 1 << false << kClosed;
    QTest::newRow("before the feedback draft") << "draft_feedback"
                                               << "{}" << 1 << false << kClosed;
    QTest::newRow("before the scan page") << "open_auto_scan_settings"
                                          << "{}" << 1 << false << kClosed;
    // A closed screen gives the same reply here as an unknown book, not kClosed.
    QTest::newRow("after loading the book") << "open_book"
                                            << R"({"book_id": 1})" << 1 << false
                                            << QStringLiteral("没有找到这本书，可能已经被删除了。");
}

void TestAssistantActionExecutor::goneScreenStopsTheOperation()
{
    QFETCH(QString, type);
    QFETCH(QString, payload);
    QFETCH(int, aliveChecks);
    QFETCH(bool, dieWhileAsking);
    QFETCH(QString, message);

    Fixture f;
    f.host.aliveChecksLeft = aliveChecks;
    f.host.dieWhileAsking = dieWhileAsking;
    // Connected after the fixture is complete, so only tab changes made by the operation are
    // counted.
    QSignalSpy tabs(&f.container().appTabIndex(), &AppTabIndexNotifier::changed);
    const AssistantActionExecutionResult result
        = f.run(proposed(type, json(payload.toUtf8().constData())));
    QCOMPARE(result, (AssistantActionExecutionResult {false, message}));
    // The same checks serve every row: whichever type ran, nothing may have opened, no tab may
    // have changed and no tag may exist.
    QVERIFY(f.host.books.isEmpty());
    QVERIFY(f.host.noteDrafts.isEmpty());
    QVERIFY(f.host.feedbacks.isEmpty());
    QCOMPARE(f.host.autoScanPages, 0);
    QCOMPARE(tabs.count(), 0);
    QCOMPARE(f.storedTagsNamed(QStringLiteral("科幻")), 0);
}

// A deletion is still asked about with its warning, and then refused even after a yes. Book and
// note must both be there afterwards.
void TestAssistantActionExecutor::deletionIsRefusedAfterConfirmation()
{
    Fixture f;
    const AssistantActionExecutionResult result = f.run(
        proposed(QStringLiteral("delete_book"), json(R"({"book_id": 1, "book_title": "Walden"})"),
                 QStringLiteral("删除《Walden》")));
    QVERIFY(!result.success);
    QCOMPARE(f.host.confirmations.size(), 1);
    QCOMPARE(f.host.confirmations.first().second,
             QStringLiteral("这是删除操作，需要你再次确认具体要删除的书籍。"));
    QVERIFY(awaitTask(f.container().repository().getBookById(f.book.id)));
    QCOMPARE(awaitTask(f.container().repository().getAllNotes()).size(), 1);
}

void TestAssistantActionExecutor::anAlreadyConfirmedActionIsNotAskedAgain()
{
    // The user said yes on the tool sheet: the whitelist's confirmation of
    // create_tag is that same yes, not a second dialog.
    Fixture f;
    // The operation is the same as in the confirmed tool call row above; only the last argument
    // differs, and it turns the dialog off.
    const AssistantActionExecutionResult result
        = f.run(toolCall(QStringLiteral("create_tag"), json(R"({"name": "科幻"})")), {},
                AssistantActionExecutor::Confirmation::AlreadyGiven);
    QCOMPARE(result,
             (AssistantActionExecutionResult {true, QStringLiteral("标签「科幻」已经准备好了。")}));
    QVERIFY(f.host.confirmations.isEmpty());
    QCOMPARE(f.storedTagsNamed(QStringLiteral("科幻")), 1);
    // The logged flag is the final decision, not the whitelist's: false here, true for the same
    // call without AlreadyGiven.
    QVERIFY(logged(QStringLiteral("[Pemmo][Action] Execute request: type=create_tag, risk=safe, "
                                  "requiresConfirmation=false")));
}

void TestAssistantActionExecutor::argumentsAreCheckedBeforeAsking_data()
{
    QTest::addColumn<QString>("type");
    QTest::addColumn<QString>("payload");
    QTest::addColumn<QString>("message");
    QTest::newRow("create_tag without name")
        << "create_tag" << R"({"category": "类型"})" << QStringLiteral("这次没有识别出标签名。");
    QTest::newRow("create_tag with a number for a name")
        << "create_tag" << R"({"name": 7})" << kBadPayload;
    // The empty message marks the one row that gets through the argument check. A title only helps
    // to name the target, so a malformed one does not stop the deletion from being asked about.
    QTest::newRow("delete_book with a list for a title")
        << "delete_book" << R"({"book_title": ["Walden"]})" << QString();
    QTest::newRow("set_book_tags without book")
        << "set_book_tags" << R"({"tag_names": ["a"]})"
        << QStringLiteral("这次没有识别出要设置标签的书籍。");
    QTest::newRow("set_note_tags with a text for the names")
        << "set_note_tags" << R"({"note_id": 1, "tag_names": "a"})" << kBadPayload;
    QTest::newRow("open_tab elsewhere")
        << "open_tab" << R"({"tab": "shelf"})" << QStringLiteral("这个页面入口我还没识别出来。");
    QTest::newRow("switch_app_theme dark")
        << "switch_app_theme" << R"({"theme": "dark"})"
        << QStringLiteral("这次没有识别出要切换到哪个主题。");
}

void TestAssistantActionExecutor::argumentsAreCheckedBeforeAsking()
{
    QFETCH(QString, type);
    QFETCH(QString, payload);
    QFETCH(QString, message);
    Fixture f;
    AssistantProposedOperation operation = proposed(type, json(payload.toUtf8().constData()));
    // Forces a dialog even for types the whitelist runs without one, such as open_tab. If the
    // arguments were checked too late, the question would then be recorded.
    operation.requiresConfirmation = true;
    const AssistantActionExecutionResult result = f.run(operation);
    QVERIFY(!result.success);
    if (message.isEmpty()) {
        // Only naming the target: a deletion is still asked about and refused.
        QCOMPARE(f.host.confirmations.size(), 1);
        return;
    }
    QCOMPARE(result.message, message);
    // Nobody is asked about what could not be done anyway.
    QVERIFY(f.host.confirmations.isEmpty());
    // checkOperation() gives the same text without running anything, so a caller can reject
    // arguments beforehand with the very reply the executor would give.
    QCOMPARE(AssistantActionExecutor::checkOperation(type, operation.payload),
             std::optional<QString>(message));
}

void TestAssistantActionExecutor::openTabSwitchesTabsAndRefreshesHome()
{
    Fixture f;
    AppContainer &c = f.container();
    QSignalSpy home(&c.assistantHomeRefresh(), &RefreshSignal::changed);
    QVERIFY(f.run(toolCall(QStringLiteral("open_tab"), json(R"({"tab": "library"})"))).success);
    QCOMPARE(c.appTabIndex().value(), AppTabIndexNotifier::kLibrary);
    // Only a switch to the home tab refreshes the home page: none after the library, one after
    // "home".
    QCOMPARE(home.count(), 0);
    QVERIFY(
        f.run(proposed(QStringLiteral("open_tab"), json(R"({"destination": "home"})"))).success);
    QCOMPARE(c.appTabIndex().value(), AppTabIndexNotifier::kHome);
    QCOMPARE(home.count(), 1);
    // "destination" wins over "tab".
    QVERIFY(f.run(proposed(QStringLiteral("open_tab"),
                           json(R"({"destination": "notes", "tab": "settings"})")))
                .success);
    QCOMPARE(c.appTabIndex().value(), AppTabIndexNotifier::kNotes);
}

void TestAssistantActionExecutor::searchesSwitchTabAndIssueCommands()
{
    Fixture f;
    AppContainer &c = f.container();
    QVERIFY(f.run(proposed(QStringLiteral("search_books"), {})).success);
    QCOMPARE(c.appTabIndex().value(), AppTabIndexNotifier::kLibrary);
    QCOMPARE(c.librarySearchCommand().value().query, QString());
    // The serial rises with every command. The second search has the same empty query, yet 2 after
    // 1 makes it a new command and not a value that did not change.
    QCOMPARE(c.librarySearchCommand().value().serial, qint64(1));
    QVERIFY(f.run(proposed(QStringLiteral("search_books"), {})).success);
    QCOMPARE(c.librarySearchCommand().value().serial, qint64(2));

    QVERIFY(
        f.run(proposed(QStringLiteral("search_notes"), json(R"({"query": " 句子 "})"))).success);
    QCOMPARE(c.appTabIndex().value(), AppTabIndexNotifier::kNotes);
    QCOMPARE(c.notesSearchCommand().value().query, QStringLiteral("句子"));
    // Library and notes count separately: the first notes search has serial 1, and the library
    // stays at 2.
    QCOMPARE(c.notesSearchCommand().value().serial, qint64(1));
    QCOMPARE(c.librarySearchCommand().value().serial, qint64(2));
}

void TestAssistantActionExecutor::themeAndReaderModeAreApplied()
{
    Fixture f;
    AppContainer &c = f.container();
    QVERIFY(
        !f.run(proposed(QStringLiteral("switch_app_theme"), json(R"({"theme": "dark"})"))).success);
    // After the refused name the theme is still the one a new container starts with.
    QCOMPARE(c.appTheme().value().style(), AppThemeStyle::cleanMinimal);
    QVERIFY(
        f.run(proposed(QStringLiteral("switch_app_theme"), json(R"({"theme": " vibrantYouth "})")))
            .success);
    QCOMPARE(c.appTheme().value().style(), AppThemeStyle::vibrantYouth);
    // The choice is also written to the preferences under this key, not just applied to the
    // running app.
    QCOMPARE(c.preferences().getString(QStringLiteral("app_theme_style")),
             std::optional<QString>(QStringLiteral("vibrantYouth")));

    QVERIFY(
        !f.run(proposed(QStringLiteral("switch_reader_mode"), json(R"({"mode": "x"})"))).success);
    // Still unset: a refused mode must not reach the preferences, not even as a default.
    QVERIFY(!c.preferences().getString(QStringLiteral("epub_v3_reader_mode")));
    QVERIFY(f.run(proposed(QStringLiteral("switch_reader_mode"), json(R"({"mode": "scrolled"})")))
                .success);
    QCOMPARE(c.preferences().getString(QStringLiteral("epub_v3_reader_mode")),
             std::optional<QString>(QStringLiteral("scrolled")));
}

void TestAssistantActionExecutor::pagesAndSheetsGetTheirInputs()
{
    Fixture f;
    QVERIFY(f.run(toolCall(QStringLiteral("open_book"), json(R"({"book_id": 1})"))).success);
    QCOMPARE(f.host.books.size(), 1);
    QCOMPARE(f.host.books.first().id, f.book.id);
    QCOMPARE(f.host.books.first().title, QStringLiteral("Walden"));

    // A model's draft sends "content"; the local responder "comment".
    QVERIFY(
        f.run(toolCall(QStringLiteral("draft_note"), json(R"({"content": "  一段话 "})"))).success);
    // Both keys are present and "comment" wins, so "别的" is dropped.
    QVERIFY(f.run(proposed(QStringLiteral("draft_note"),
                           json(R"({"book_id": 1, "comment": "评论", "content": "别的"})")))
                .success);
    QCOMPARE(f.host.noteDrafts.size(), 2);
    // No book_id in the first payload, so no book; the second draft carries the stored one.
    QVERIFY(!f.host.noteDrafts[0].first);
    QCOMPARE(f.host.noteDrafts[0].second, QStringLiteral("一段话"));
    QCOMPARE(f.host.noteDrafts[1].first->id, f.book.id);
    QCOMPARE(f.host.noteDrafts[1].second, QStringLiteral("评论"));

    QVERIFY(f.run(proposed(QStringLiteral("open_feedback"), {})).success);
    QCOMPARE(f.host.feedbacks.size(), 1);
    // Without input the page gets a default request. The two lines after this spell out its
    // defaults, so that changing them in the struct does not go unnoticed here.
    QCOMPARE(f.host.feedbacks.first(), AssistantFeedbackRequest {});
    QCOMPARE(f.host.feedbacks.first().sourcePage, QStringLiteral("assistant"));
    QCOMPARE(f.host.feedbacks.first().category, QStringLiteral("bug"));

    QVERIFY(f.run(proposed(QStringLiteral("open_auto_scan_settings"), {})).success);
    QCOMPARE(f.host.autoScanPages, 1);
}

void TestAssistantActionExecutor::feedbackDraftFallsBackToTheCurrentBook()
{
    Fixture f;
    AssistantHomeState home;
    AssistantBookContext current;
    // An id that is not in the repository: the details must come from the home state, not from a
    // lookup.
    current.bookId = 5;
    current.title = QStringLiteral("三体");
    current.format = QStringLiteral("epub");
    home.payload.currentBook = current;

    QVERIFY(f.run(proposed(QStringLiteral("draft_feedback"), json(R"({"description": " 卡住 "})")),
                  home)
                .success);
    AssistantFeedbackRequest expected;
    // The payload holds only a description, which is trimmed; the book fields come from the
    // current book, and the context says so.
    expected.description = QStringLiteral("卡住");
    expected.readerContext = QStringLiteral("assistant_home");
    expected.bookId = 5;
    expected.bookTitle = QStringLiteral("三体");
    expected.bookFormat = QStringLiteral("epub");
    QCOMPARE(f.host.feedbacks.last(), expected);

    // Each field in the payload replaces the one from the current book, and 2.5 becomes id 2.
    QVERIFY(f.run(proposed(QStringLiteral("draft_feedback"),
                           json(R"({"category": "ui", "book_id": 2.5, "book_title": "Walden",
                                    "book_format": "pdf"})")),
                  home)
                .success);
    // The expected request is reused, so the context "assistant_home" is still required: it
    // depends on there being a current book, not on whose details are sent.
    expected.category = QStringLiteral("ui");
    // The second payload has no description; the one from the first run must not linger.
    expected.description.clear();
    expected.bookId = 2;
    expected.bookTitle = QStringLiteral("Walden");
    expected.bookFormat = QStringLiteral("pdf");
    QCOMPARE(f.host.feedbacks.last(), expected);

    // No current book: no reader context, only what the payload names.
    QVERIFY(
        f.run(proposed(QStringLiteral("draft_feedback"), json(R"({"book_title": "X"})"))).success);
    // Only the title differs from a default request, so id, format and context have to be left as
    // they were.
    AssistantFeedbackRequest bare;
    bare.bookTitle = QStringLiteral("X");
    QCOMPARE(f.host.feedbacks.last(), bare);
}

void TestAssistantActionExecutor::tagsAreReplacedAndDuplicatesCreatedOnce()
{
    Fixture f;
    AppContainer &c = f.container();
    QSignalSpy home(&c.assistantHomeRefresh(), &RefreshSignal::changed);
    QSignalSpy notes(&c.notesRefresh(), &RefreshSignal::changed);

    // Five names, two distinct after trimming. The first occurrence decides the place, which gives
    // "科幻", "经典", and each tag is stored once.
    const AssistantActionExecutionResult result = f.run(toolCall(
        QStringLiteral("set_book_tags"),
        json(R"({"book_id": 1, "tag_names": ["科幻", " 科幻 ", "经典", "科幻", "经典"]})")));
    QCOMPARE(result.message, QStringLiteral("已为《Walden》设置标签：科幻、经典。"));
    QCOMPARE(f.tagsOfBook(), (QStringList {QStringLiteral("科幻"), QStringLiteral("经典")}));
    QCOMPARE(f.storedTagsNamed(QStringLiteral("科幻")), 1);
    QCOMPARE(f.storedTagsNamed(QStringLiteral("经典")), 1);
    QVERIFY(logged(QStringLiteral("[Pemmo][Action] Set book tags: bookId=1 tags=[科幻, 经典]")));

    // Replaced, not added to.
    QVERIFY(f.run(toolCall(QStringLiteral("set_book_tags"),
                           json(R"({"book_id": 1, "tag_names": ["经典"]})")))
                .success);
    QCOMPARE(f.tagsOfBook(), QStringList {QStringLiteral("经典")});

    QVERIFY(f.run(toolCall(QStringLiteral("set_note_tags"),
                           json(R"({"note_id": 1, "tag_names": ["red", "新", "新"]})")))
                .success);
    QCOMPARE(f.tagsOfNote(), (QStringList {QStringLiteral("red"), QStringLiteral("新")}));
    QCOMPARE(f.storedTagsNamed(QStringLiteral("新")), 1);
    // Leaving the list out counts as an empty one and removes the tags of the note.
    QVERIFY(f.run(toolCall(QStringLiteral("set_note_tags"), json(R"({"note_id": 1})"))).success);
    QVERIFY(f.tagsOfNote().isEmpty());

    // One refresh for each of the four successful runs above, two for the book and two for the
    // note. The refused run below comes after this count.
    QCOMPARE(home.count(), 4);
    // The notes tab is not told of tag changes made by the assistant.
    QCOMPARE(notes.count(), 0);

    // A malformed list leaves the tags alone instead of clearing them.
    QVERIFY(!f.run(toolCall(QStringLiteral("set_book_tags"),
                            json(R"({"book_id": 1, "tag_names": "科幻"})")))
                 .success);
    QCOMPARE(f.tagsOfBook(), QStringList {QStringLiteral("经典")});
}

void TestAssistantActionExecutor::existingTagIsReturnedUnchanged()
{
    Fixture f;
    // Creates the tag directly in the repository and before the spy is connected, so this step
    // adds nothing to the count below.
    awaitTask(
        f.container().repository().getOrCreateTag(QStringLiteral("科幻"), QStringLiteral("类型")));
    QSignalSpy home(&f.container().assistantHomeRefresh(), &RefreshSignal::changed);
    QVERIFY(f.run(proposed(QStringLiteral("create_tag"),
                           json(R"({"name": "科幻", "category": "别的"})")))
                .success);
    QVERIFY(
        f.run(proposed(QStringLiteral("create_tag"), json(R"({"name": "新", "category": " "})")))
            .success);
    const TagList tags = awaitTask(f.container().repository().getAllTags());
    for (const Tag &tag : tags) {
        if (tag.name == QLatin1String("科幻"))
            QCOMPARE(tag.category, QStringLiteral("类型"));
        // A blank category is replaced by the default "自定义", while the existing tag above keeps
        // "类型" whatever the payload says.
        if (tag.name == QLatin1String("新"))
            QCOMPARE(tag.category, QStringLiteral("自定义"));
    }
    QCOMPARE(f.storedTagsNamed(QStringLiteral("科幻")), 1);
    // Both runs refresh the home page, including the first, which found the tag already there.
    QCOMPARE(home.count(), 2);
}

// Unlike the catalog test this one does not use the guiless main. The moc file has to be included
// below because the test class is declared in this source file.
QTEST_MAIN(TestAssistantActionExecutor)
#include "tst_assistant_action_executor.moc"
