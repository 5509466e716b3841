/*
 * Checks how tool calls, a name plus JSON arguments, are answered with JSON text from a small
 * library of books and notes. The library and executor are built once and shared by all tests, so
 * expected counts depend on what the setup and earlier tests put there. Query tools report bad
 * arguments or missing books as an error object inside the answer, while action tools throw
 * because they are to be handled elsewhere. Many answers are compared as whole texts, which fixes
 * member order and number format as well as values. The tool descriptions handed to the model are
 * compared the same way.
 */
#include "services/pemmo_tool_executor.h"
#include "services/pemmo_tool_registry.h"
#include "support/await_task.h"
#include "support/model_shelf_fixture.h"
#include "support/scripted_chat_server.h"

#include <QtTest/QtTest>

namespace {

// The arguments must be valid JSON, since the parse result is dereferenced without a check.
LlmToolCall call(const QString &name, const QString &arguments = QStringLiteral("{}"))
{
    LlmToolCall c;
    c.id = QStringLiteral("call-1");
    c.name = name;
    c.arguments = JsonValue::parse(QStringView(arguments))->toObject();
    return c;
}

} // namespace

class TestPemmoToolExecutor : public QObject
{
    Q_OBJECT

private:
    std::unique_ptr<ModelShelf> m_shelf;
    // Works on the shelf's repository, so it is declared after the shelf and destroyed first.
    std::unique_ptr<PemmoToolExecutor> m_executor;
    Book m_epub;
    Book m_pdf;

    // Returns the answer as an object for tests that look at single members. An answer that is not
    // JSON only logs a warning and yields an empty object, so the caller's comparisons are what
    // fail.
    JsonObject run(const QString &name, const QString &arguments = QStringLiteral("{}"))
    {
        const ToolResult result = awaitTask(m_executor->execute(call(name, arguments)));
        const std::optional<JsonValue> json = JsonValue::parse(QStringView(result.content));
        if (!json || !json->isObject())
            qWarning() << "not a JSON object:" << result.content;
        return json ? json->toObject() : JsonObject();
    }

    // Returns the answer untouched, for tests where the exact text matters, such as error messages
    // and member order.
    QString runText(const QString &name, const QString &arguments = QStringLiteral("{}"))
    {
        return awaitTask(m_executor->execute(call(name, arguments))).content;
    }

private slots:
    // Runs once before all tests and before their data functions, which is why a data row can use
    // m_pdf.id.
    void initTestCase()
    {
        m_shelf = std::make_unique<ModelShelf>();
        m_shelf->writeSampleEpub(QStringLiteral("sample.epub"));
        // The format is in capitals here and in lower case in later tests; the content search has
        // to accept both. The progress of 0.425 is what libraryBooks expects as "42.5".
        m_epub = m_shelf->addBook(QStringLiteral("Sample"), QStringLiteral("EPUB"),
                                  QStringLiteral("sample.epub"), 0.425);
        m_pdf = m_shelf->addBook(QStringLiteral("Paper"), QStringLiteral("pdf"),
                                 QStringLiteral("paper.pdf"), 1.0);
        // Odd numbers go to the EPUB and even ones to the PDF, 16 notes each. Note 31 is the
        // newest, belongs to the EPUB and is the only one with a comment. The total of 32 lies
        // above the limit of 30 for recent notes, so that limit can be seen to cut.
        for (int i = 0; i < 32; ++i) {
            m_shelf->addNote(i % 2 ? m_epub.id : m_pdf.id, i % 2 ? m_epub.title : m_pdf.title,
                             QStringLiteral("note %1").arg(i),
                             i == 31 ? QStringLiteral("my comment") : QString(), i);
        }
        m_executor = std::make_unique<PemmoToolExecutor>(m_shelf->repository());
    }

    void registryDescribesSixteenTools()
    {
        QStringList names;
        QStringList types;
        for (const AppTool &tool : PemmoToolRegistry::tools()) {
            names << tool.name;
            types << appToolTypeText(tool.type);
        }
        // The order matters: the type checks and the indexes used below count on it.
        QCOMPARE(names,
                 QStringList({"get_library_books", "get_notes_for_book", "get_recent_notes",
                              "get_reading_progress", "get_user_memory", "search_book_content",
                              "open_book", "search_books", "search_notes", "switch_reader_mode",
                              "switch_app_theme", "draft_note", "open_tab", "create_tag",
                              "set_book_tags", "set_note_tags"}));
        // The first six tools are queries and the other ten are actions, which together make the
        // sixteen.
        QCOMPARE(types.mid(0, 6), QStringList(6, QStringLiteral("AppToolType.query")));
        QCOMPARE(types.mid(6), QStringList(10, QStringLiteral("AppToolType.action")));
        // Lookup by name is case-sensitive.
        QVERIFY(PemmoToolRegistry::find(u"open_tab"));
        QVERIFY(!PemmoToolRegistry::find(u"Open_Tab"));

        const JsonArray functions = PemmoToolRegistry::toOpenAiTools();
        QCOMPARE(functions.size(), size_t(16));
        // Index 5 is search_book_content. Its max_results is described but left out of "required",
        // which is how an optional parameter appears.
        QCOMPARE(
            JsonValue(functions.at(5)).toJsonText(),
            QStringLiteral(
                R"({"type":"function","function":{"name":"search_book_content","description":"在指定书籍的正文内容中搜索关键词，返回匹配片段及其所在章节。仅支持 EPUB 格式书籍。","parameters":{"type":"object","properties":{"book_id":{"type":"integer","description":"书籍 ID"},"query":{"type":"string","description":"搜索关键词"},"max_results":{"type":"integer","description":"最大返回结果数，默认 5"}},"required":["book_id","query"]}}})"));
        // Index 10 is switch_app_theme, the case of a parameter limited to a fixed set of values.
        QCOMPARE(
            JsonValue(
                functions.at(10).objectRef().value(u"function").objectRef().value(u"parameters"))
                .toJsonText(),
            QStringLiteral(
                R"({"type":"object","properties":{"theme":{"type":"string","enum":["cleanMinimal","warmScholarly","darkElegant","vibrantYouth"],"description":"主题名称"}},"required":["theme"]})"));
        // Index 14 is set_book_tags, the case of a list parameter, which must also state the type
        // of its items.
        QCOMPARE(
            JsonValue(
                functions.at(14).objectRef().value(u"function").objectRef().value(u"parameters"))
                .toJsonText(),
            QStringLiteral(
                R"({"type":"object","properties":{"book_id":{"type":"integer","description":"书籍 ID"},"tag_names":{"type":"array","items":{"type":"string"},"description":"标签名称列表"}},"required":["book_id","tag_names"]})"));
        // A tool without parameters still gets a full schema, with an empty "properties" and an
        // empty "required".
        QCOMPARE(
            JsonValue(
                functions.at(0).objectRef().value(u"function").objectRef().value(u"parameters"))
                .toJsonText(),
            QStringLiteral(R"({"type":"object","properties":{},"required":[]})"));
    }

    // Two kinds of refusal: a known action tool throws, since running it is the orchestrator's
    // task, while an unknown name comes back as an ordinary answer with an error text.
    void actionAndUnknownTools()
    {
        QVERIFY_THROWS_EXCEPTION(PemmoToolExecutorException,
                                 awaitTask(m_executor->execute(call(QStringLiteral("open_book")))));
        try {
            awaitTask(m_executor->execute(call(QStringLiteral("create_tag"))));
        } catch (const PemmoToolExecutorException &error) {
            QCOMPARE(QString::fromUtf8(error.what()),
                     QStringLiteral("PemmoToolExecutorException: Action tool create_tag must be "
                                    "handled by orchestrator"));
        }
        // Names are matched exactly, so the wrong case makes this an unknown tool.
        QCOMPARE(runText(QStringLiteral("Get_Library_Books")),
                 QStringLiteral(R"({"error":"工具不存在: Get_Library_Books"})"));
    }

    // Expects exactly the two books of the setup. QtTest runs the slots in declared order, so this
    // has to stay above the tests that add books to the shared shelf.
    void libraryBooks()
    {
        const JsonObject result = run(QStringLiteral("get_library_books"));
        QCOMPARE(result.value(u"total"), JsonValue(2));
        const JsonArray books = result.value(u"books").toArray();
        // Walking the members shows their order in the answer and would reveal any extra one.
        QStringList keys;
        for (const auto &member : books.at(0).objectRef())
            keys << member.first;
        QCOMPARE(keys,
                 QStringList({"id", "title", "author", "format", "progress", "last_read_at"}));
        for (const JsonValue &book : books) {
            // Finds the book by id, so the test does not depend on the order of the list. Progress
            // is a percentage given as text with one decimal: 0.425 becomes "42.5".
            if (book.objectRef().value(u"id") == JsonValue(m_epub.id)) {
                QCOMPARE(book.objectRef().value(u"progress"), JsonValue("42.5"));
                QCOMPARE(book.objectRef().value(u"last_read_at"),
                         JsonValue("2024-05-01T08:30:00.000"));
            }
        }
    }

    void notesForBook()
    {
        QCOMPARE(runText(QStringLiteral("get_notes_for_book")),
                 QStringLiteral(R"({"error":"book_id is required"})"));
        // A fractional id is cut, not rounded: for a book with id 1 the argument is 1.9 and still
        // means book 1.
        const JsonObject result = run(QStringLiteral("get_notes_for_book"),
                                      QStringLiteral(R"({"book_id": %1.9})").arg(m_epub.id));
        QCOMPARE(result.value(u"total"), JsonValue(16));
        const JsonObject newest = result.value(u"notes").toArray().front().toObject();
        // The note's id is taken from the answer itself, so only the other members and the layout
        // are really tested.
        QCOMPARE(
            JsonValue(newest).toJsonText(),
            QStringLiteral(
                R"({"id":%1,"content":"note 31","comment":"my comment","source_progress":0.25,"created_at":"2024-06-01T09:31:00.000"})")
                .arg(newest.value(u"id").toInteger()));
        // An unknown book simply has no notes here, whereas get_reading_progress treats it as an
        // error.
        QCOMPARE(run(QStringLiteral("get_notes_for_book"), QStringLiteral(R"({"book_id": 999})"))
                     .value(u"total"),
                 JsonValue(0));
        // A number given as text is not converted. Only the start of the message is compared, as
        // the rest carries the detail of the failure.
        QVERIFY(runText(QStringLiteral("get_notes_for_book"), QStringLiteral(R"({"book_id": "1"})"))
                    .startsWith(QStringLiteral("{\"error\":\"查询失败: ")));
    }

    // The limit is kept between 1 and 30, fractions are cut, and both a missing and a null limit
    // mean 10.
    void recentNotesLimit_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<int>("count");
        QTest::newRow("missing") << "{}" << 10;
        QTest::newRow("0 gives one") << R"({"limit": 0})" << 1;
        QTest::newRow("100 gives thirty") << R"({"limit": 100})" << 30;
        QTest::newRow("7.9 gives seven") << R"({"limit": 7.9})" << 7;
        QTest::newRow("null is the default") << R"({"limit": null})" << 10;
    }

    void recentNotesLimit()
    {
        QFETCH(QString, arguments);
        QFETCH(int, count);
        const JsonObject result = run(QStringLiteral("get_recent_notes"), arguments);
        // "total" counts the notes returned, not the 32 stored, so it must equal the length of the
        // list.
        QCOMPARE(result.value(u"total"), JsonValue(count));
        const JsonArray notes = result.value(u"notes").toArray();
        QCOMPARE(int(notes.size()), count);
        // Newest first: note 31 leads whatever the limit is, even when only one note is returned.
        QCOMPARE(notes.front().objectRef().value(u"content"), JsonValue("note 31"));
        QCOMPARE(notes.front().objectRef().value(u"book_title"), JsonValue("Sample"));
    }

    void readingProgress()
    {
        QCOMPARE(
            runText(QStringLiteral("get_reading_progress"), QStringLiteral(R"({"book_id": 999})")),
            QStringLiteral(R"({"error":"书籍不存在: id=999"})"));
        // Whole progress keeps its decimal, "100.0", and a missing EPUB position is written as
        // null instead of being left out.
        QCOMPARE(
            runText(QStringLiteral("get_reading_progress"),
                    QStringLiteral(R"({"book_id": %1})").arg(m_pdf.id)),
            QStringLiteral(
                R"({"book_id":%1,"title":"Paper","progress_percent":"100.0","current_page":12,"total_pages":40,"epub_cfi":null,"last_read_at":"2024-05-01T08:30:00.000"})")
                .arg(m_pdf.id));
    }

    void userMemory()
    {
        // The shelf is shared, so the memory is cleared first to make sure the empty case is
        // really tested.
        awaitTask(m_shelf->repository().clearPemmoUserMemory());
        QCOMPARE(runText(QStringLiteral("get_user_memory")),
                 QStringLiteral(R"({"memory":null,"summary":""})"));
        PemmoUserMemory memory;
        memory.learningFocusSummary = QStringLiteral("最近在读《Sample》");
        memory.recentTopicKeywords = {QStringLiteral("whale")};
        awaitTask(m_shelf->repository().savePemmoUserMemory(memory));
        // With a memory stored, the "memory" member disappears and only the summary is given; the
        // topic keyword saved with it does not show up.
        QCOMPARE(runText(QStringLiteral("get_user_memory")),
                 QStringLiteral(R"({"summary":"最近在读《Sample》"})"));
    }

    // The query is trimmed and matched without regard to case, so "  ISHMAEL " finds "Ishmael".
    // The answer repeats the trimmed query as typed, and chapter indexes start at 0.
    void searchFindsTextInChapters()
    {
        const JsonObject result
            = run(QStringLiteral("search_book_content"),
                  QStringLiteral(R"({"book_id": %1, "query": "  ISHMAEL "})").arg(m_epub.id));
        // The snippet shows where one block ends and the next begins as a space.
        QCOMPARE(
            JsonValue(result).toJsonText(),
            QStringLiteral(
                R"({"query":"ISHMAEL","results":[{"chapter_title":"Opening","snippet":"Opening Call me Ishmael. x y z first partsecond part","chapter_index":0}],"total":1})"));
    }

    void searchClampsResults_data()
    {
        // A piece of JSON placed right after the query. It brings its own comma, so an empty value
        // leaves the argument out altogether.
        QTest::addColumn<QString>("maxResults");
        QTest::addColumn<int>("total");
        QTest::newRow("default five") << "" << 5;
        // The result count is kept between 1 and 20. The sample book needs at least twenty matches
        // for this row to show the upper bound.
        QTest::newRow("50 keeps twenty") << R"(, "max_results": 50)" << 20;
        QTest::newRow("0 keeps one") << R"(, "max_results": 0)" << 1;
    }

    void searchClampsResults()
    {
        QFETCH(QString, maxResults);
        QFETCH(int, total);
        const JsonObject result = run(QStringLiteral("search_book_content"),
                                      QStringLiteral(R"({"book_id": %1, "query": "whale"%2})")
                                          .arg(m_epub.id)
                                          .arg(maxResults));
        QCOMPARE(result.value(u"total"), JsonValue(total));
        // The first match lies in the second chapter whatever the limit is, so a lower limit drops
        // hits from the end.
        const JsonObject first = result.value(u"results").toArray().front().toObject();
        QCOMPARE(first.value(u"chapter_title"), JsonValue("Whales"));
        QCOMPARE(first.value(u"chapter_index"), JsonValue(1));
    }

    void searchRefusals_data()
    {
        QTest::addColumn<QString>("arguments");
        QTest::addColumn<QString>("expected");
        // A query of spaces counts as missing and gets the same message as an absent book id.
        QTest::newRow("blank query") << R"({"book_id": 1, "query": "   "})"
                                     << R"({"error":"book_id and query are required"})";
        QTest::newRow("no book id") << R"({"query": "whale"})"
                                    << R"({"error":"book_id and query are required"})";
        QTest::newRow("missing book") << R"({"book_id": 999, "query": "whale"})"
                                      << R"({"error":"书籍不存在: id=999"})";
        QTest::newRow("PDF book")
            << QStringLiteral(R"({"book_id": %1, "query": "whale"})").arg(m_pdf.id)
            << R"({"error":"仅支持 EPUB 格式书籍的内容搜索"})";
        // The expected value is only a marker here: the test checks the start of the answer, since
        // the rest depends on the failure.
        QTest::newRow("book id as text") << R"({"book_id": "1", "query": "whale"})"
                                         << "查询失败: ";
    }

    void searchRefusals()
    {
        QFETCH(QString, arguments);
        QFETCH(QString, expected);
        const QString result = runText(QStringLiteral("search_book_content"), arguments);
        if (expected.startsWith(QStringLiteral("查询失败")))
            QVERIFY2(result.startsWith(QStringLiteral("{\"error\":\"查询失败: ")),
                     qPrintable(result));
        else
            QCOMPARE(result, expected);
    }

    void searchOfAnUnreadableFileIsAResult()
    {
        // No file is written for this book, so the search fails on opening it. The failure must
        // arrive as an answer, not as an exception out of awaitTask.
        const Book broken = m_shelf->addBook(QStringLiteral("Gone"), QStringLiteral("epub"),
                                             QStringLiteral("missing.epub"));
        const QString result
            = runText(QStringLiteral("search_book_content"),
                      QStringLiteral(R"({"book_id": %1, "query": "x"})").arg(broken.id));
        QVERIFY2(result.startsWith(QStringLiteral("{\"error\":\"查询失败: ")), qPrintable(result));
    }

    void searchOfARealBook()
    {
        const QString path = TestPaths::corpusBook(QStringLiteral("moby-dick.epub"));
        // Skips instead of failing where the sample book is not present.
        if (!QFileInfo::exists(path))
            QSKIP("The shared sample books are not beside this checkout");
        const Book book
            = m_shelf->addBook(QStringLiteral("Moby Dick"), QStringLiteral("epub"), path);
        const JsonObject result
            = run(QStringLiteral("search_book_content"),
                  QStringLiteral(R"({"book_id": %1, "query": "Ishmael", "max_results": 3})")
                      .arg(book.id));
        QCOMPARE(result.value(u"total"), JsonValue(3));
        // Compared without regard to case because the search itself ignores it, so a snippet may
        // hold another spelling than the query.
        for (const JsonValue &hit : result.value(u"results").arrayRef())
            QVERIFY(hit.objectRef()
                        .value(u"snippet")
                        .toString()
                        .contains(QLatin1String("Ishmael"), Qt::CaseInsensitive));
    }
};

// No GUI is needed, so the tests run under a QCoreApplication.
QTEST_GUILESS_MAIN(TestPemmoToolExecutor)
#include "tst_pemmo_tool_executor.moc"
