/*
 * Pins how a tool call is read from JSON whose arguments arrive as text holding more JSON. Each
 * row goes through the object helper and LlmToolCall::fromJson, then id, name, arguments and the
 * logged failure are compared. Bad arguments are tolerated and become an empty object, while a
 * wrong type for the id, the function or its name throws JsonFormatError. The Logger is state
 * shared by the rows, so it is reset before each one.
 */
#include "models/llm_tool_call.h"
#include "utils/app_error.h"
#include "utils/logger.h"

#include <QtTest/QtTest>

namespace {

JsonObject object(const QString &json)
{
    const auto parsed = JsonValue::parse(json);
    return parsed ? parsed->objectRef() : JsonObject();
}

} // namespace

class TestLlmToolCall : public QObject
{
    Q_OBJECT
private slots:
    // QtTest calls init before every row. Without the reset, the failure logged by the "not JSON"
    // row could still be found by later rows that expect none.
    void init() { Logger::resetForTests(); }
    void readsCall_data();
    void readsCall();
    void wrongTypesFail_data();
    void wrongTypesFail();
};

void TestLlmToolCall::readsCall_data()
{
    QTest::addColumn<QString>("json");
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("arguments");
    QTest::addColumn<bool>("logsFailure");

    // "name" comes before "category", so a reader that sorted keys would swap them and fail this
    // row.
    QTest::newRow("full call, argument order kept")
        << QStringLiteral(R"({"id":"call_1","type":"function","function":{"name":"create_tag",)"
                          R"("arguments":"{\"name\":\"历史\",\"category\":\"学科\"}"}})")
        << "call_1"
        << "create_tag" << QStringLiteral(R"({"name":"历史","category":"学科"})") << false;
    QTest::newRow("empty object text")
        << QStringLiteral(R"({"id":"c","function":{"name":"n","arguments":"{}"}})") << "c"
        << "n"
        << "{}" << false;
    // Empty text is not valid JSON, yet it counts as no arguments and must not be logged as a
    // failure.
    QTest::newRow("empty text") << QStringLiteral(
        R"({"id":"c","function":{"name":"n","arguments":""}})")
                                << "c"
                                << "n"
                                << "{}" << false;
    // The one row that expects a log line: the text cannot be parsed at all. In the next row
    // "[1,2]" parses but is no object, so it gives {} silently.
    QTest::newRow("not JSON logs and gives none")
        << QStringLiteral(R"({"id":"c","function":{"name":"n","arguments":"{name:"}})") << "c"
        << "n"
        << "{}" << true;
    QTest::newRow("JSON that is not an object")
        << QStringLiteral(R"({"id":"c","function":{"name":"n","arguments":"[1,2]"}})") << "c"
        << "n"
        << "{}" << false;
    // The arguments must be text. An object sent directly is dropped, so {"a":1} does not reach
    // the call.
    QTest::newRow("arguments sent as an object count as none")
        << QStringLiteral(R"({"id":"c","function":{"name":"n","arguments":{"a":1}}})") << "c"
        << "n"
        << "{}" << false;
    QTest::newRow("no id, null name") << QStringLiteral(R"({"function":{"name":null}})") << ""
                                      << ""
                                      << "{}" << false;
    // A null function is treated like a missing one and leaves the name empty. A list in its place
    // throws, as wrongTypesFail checks.
    QTest::newRow("no function") << QStringLiteral(R"({"id":"x","function":null})") << "x"
                                 << ""
                                 << "{}" << false;
}

void TestLlmToolCall::readsCall()
{
    QFETCH(QString, json);
    QFETCH(QString, id);
    QFETCH(QString, name);
    QFETCH(QString, arguments);
    QFETCH(bool, logsFailure);

    const LlmToolCall call = LlmToolCall::fromJson(object(json));
    QCOMPARE(call.id, id);
    QCOMPARE(call.name, name);
    QCOMPARE(JsonValue(call.arguments).toJsonText(), arguments);
    const QStringList logs = Logger::sessionLogs();
    // first() needs a non-empty list, so the emptiness test must come first. Only the first log
    // line is examined, which relies on the reset in init.
    const bool logged = !logs.isEmpty()
        && logs.first().contains(QStringLiteral("[LlmToolCall] Failed to parse arguments JSON: "));
    QCOMPARE(logged, logsFailure);
}

void TestLlmToolCall::wrongTypesFail_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("numeric id") << QStringLiteral(R"({"id":7,"function":{"name":"n"}})");
    QTest::newRow("list function") << QStringLiteral(R"({"id":"c","function":[]})");
    QTest::newRow("numeric name") << QStringLiteral(R"({"id":"c","function":{"name":3}})");
}

void TestLlmToolCall::wrongTypesFail()
{
    QFETCH(QString, json);
    QVERIFY_THROWS_EXCEPTION(JsonFormatError, LlmToolCall::fromJson(object(json)));
}

QTEST_GUILESS_MAIN(TestLlmToolCall)
#include "tst_llm_tool_call.moc"
