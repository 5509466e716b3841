/*
 * Feeds streamed reply bodies to the stream reader in many chunkings and checks that where the
 * bytes are cut does not change the events that come out. The rows of framings_data hold a body,
 * the events it should give and whether reading it fails. For each row, framings takes the chunk
 * lists from cuttings, runs them through readChunks with a fresh reader and compares the outcome.
 * The last test skips the chunking and hands one line straight to parseLine.
 */
#include "services/assistant_stream_reader.h"

#include <QtTest/QtTest>

namespace {

// Events and error can both be set: what arrived before an exception stays in the list.
struct ReadResult
{
    QStringList events; // "type:piece" per event
    QString error;
};

// Feeds the chunks in order, then ends the body.
ReadResult readChunks(const QList<QByteArray> &chunks)
{
    ReadResult result;
    AssistantStreamReader reader;
    // A result's content, then a message, replaces the joined deltas. An event with none of them
    // leaves the piece empty, so a start event is recorded as "start:".
    const auto keep = [&result](AssistantStreamEvent event) {
        QString piece = event.delta + event.reasoningDelta;
        if (event.result)
            piece = event.result->reply.content;
        if (event.message)
            piece = *event.message;
        result.events << event.type + QLatin1Char(':') + piece;
    };
    try {
        for (const QByteArray &chunk : chunks)
            reader.feed(chunk, keep);
        // The body may stop without a line end, so its last event can come out here. The call sits
        // inside the try because a body that ends badly must show as an error too.
        reader.finish(keep);
    } catch (const std::exception &error) {
        result.error = QString::fromUtf8(error.what());
    }
    return result;
}

// Every way of cutting the body into two chunks, and one byte at a time.
QList<QList<QByteArray>> cuttings(const QByteArray &body)
{
    // A body of n bytes gives n + 1 entries. For the 6 bytes of "[1,2]\n" that is one uncut, five
    // cut in two and one of single bytes. Cuts fall between bytes, so some split a Chinese
    // character or a "\r\n" pair.
    QList<QList<QByteArray>> all {{body}};
    for (qsizetype at = 1; at < body.size(); ++at)
        all.append({body.left(at), body.mid(at)});
    QList<QByteArray> bytes;
    for (char c : body)
        bytes.append(QByteArray(1, c));
    all.append(bytes);
    return all;
}

QByteArray deltaLine(const char *piece)
{
    // The leading QByteArray makes + join bytes. The piece goes in unescaped, so it must hold no
    // quote or backslash.
    return QByteArray(R"({"type":"delta","delta":")") + piece + R"(","session_id":4})";
}

} // namespace

class TestAssistantStreamReader : public QObject
{
    Q_OBJECT

private slots:
    void framings_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("events");
        QTest::addColumn<bool>("fails");

        const QByteArray a = deltaLine("你");
        const QByteArray b = deltaLine("好");
        const QStringList both {QStringLiteral("delta:你"), QStringLiteral("delta:好")};
        QTest::newRow("line feeds") << a + "\n" + b + "\n" << both << false;
        QTest::newRow("carriage return and line feed") << a + "\r\n" + b + "\r\n" << both << false;
        QTest::newRow("lone carriage returns") << a + "\r" + b + "\r" << both << false;
        // The lone "\r" after "\r\n" makes a blank line, and the second event has no line end at
        // all.
        QTest::newRow("mixed, no end after the last") << a + "\r\n\r" + b << both << false;
        QTest::newRow("server-sent events") << "data: " + a + "\n\ndata:" + b + "\n\n"
                                            << both << false;
        // The second delta follows a colon, which turns its line into a comment, so just the first
        // one is expected.
        QTest::newRow("comments, blank lines, bare data")
            << ": keep-alive\n\n   \ndata:\ndata:   \n" + a + "\n:" + b + "\n"
            << QStringList {QStringLiteral("delta:你")} << false;
        QTest::newRow("padded lines") << "  \t" + a + "  \r\n"
                                      << QStringList {QStringLiteral("delta:你")} << false;
        QTest::newRow("every event type")
            << QByteArray(R"({"type":"start","session_id":9})"
                          "\n"
                          R"({"type":"reasoning_delta","delta":"想"})"
                          "\n"
                          R"({"type":"final","reply":{"content":"答"}})"
                          "\n"
                          R"({"type":"error","message":"坏了"})"
                          "\n"
                          R"({"type":"tool_loop_stopped"})")
            << QStringList {QStringLiteral("start:"), QStringLiteral("reasoning_delta:想"),
                            QStringLiteral("final:答"), QStringLiteral("error:坏了"),
                            QStringLiteral("tool_loop_stopped:")}
            << false;
        // "[DONE]" is not JSON and counts as an error, but the event before it is still delivered.
        QTest::newRow("[DONE] after the events")
            << "data: " + a + "\n\ndata: [DONE]\n\n"
            << QStringList {QStringLiteral("delta:你")} << true;
        // Reading stops at the bad line, so the good delta after it must not appear.
        QTest::newRow("a line that is not JSON")
            << a + "\nnot json\n" + b + "\n"
            << QStringList {QStringLiteral("delta:你")} << true;
        QTest::newRow("a JSON list") << QByteArray("[1,2]\n") << QStringList {} << true;
        QTest::newRow("a field of the wrong type")
            << a + "\n" + QByteArray(R"({"type":"delta","delta":5})") + "\n"
            << QStringList {QStringLiteral("delta:你")} << true;
        QTest::newRow("malformed UTF-8") << a + "\n\xff\xfe\n"
                                         << QStringList {QStringLiteral("delta:你")} << true;
        // These are the first two of the three bytes of a character, so the fault is that the body
        // ends too soon.
        QTest::newRow("a character cut off at the end")
            << a + "\n" + QByteArray("\xe4\xbd") << QStringList {QStringLiteral("delta:你")}
            << true;
    }

    void framings()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, events);
        QFETCH(bool, fails);
        for (const QList<QByteArray> &chunks : cuttings(body)) {
            const ReadResult result = readChunks(chunks);
            const QString cut = QStringLiteral("cut into %1 chunks").arg(chunks.size());
            // The test passes if an error text is present exactly when the row expects failure.
            QVERIFY2(result.error.isEmpty() != fails, qPrintable(cut + ": " + result.error));
            // Malformed bytes fail the whole chunk they arrive in, so only
            // the events of earlier chunks come before the error.
            const bool malformed = QByteArray(QTest::currentDataTag()).contains("UTF-8")
                || QByteArray(QTest::currentDataTag()).contains("cut off");
            // A prefix is enough here: uncut, the body may give no event, while a cut after the
            // first line gives one. Extra events still fail, since mid cannot return more than the
            // expected list holds. The rows are picked by name, so renaming them brings back the
            // strict comparison.
            if (malformed)
                QCOMPARE(result.events, events.mid(0, result.events.size()));
            else
                QCOMPARE(result.events, events);
        }
    }

    void sessionIdAndMessageAreRead()
    {
        // The number 12.9 checks that a fractional id is cut down to 12, not rounded to 13 or
        // refused.
        const std::optional<AssistantStreamEvent> event = AssistantStreamReader::parseLine(
            QStringLiteral(R"(data: {"type":"error","session_id":12.9,"message":"请求失败"})"));
        QVERIFY(event);
        QCOMPARE(event->type, QStringLiteral("error"));
        QCOMPARE(event->sessionId, std::optional<qint64>(12));
        QCOMPARE(event->message, std::optional<QString>(QStringLiteral("请求失败")));
    }
};

QTEST_GUILESS_MAIN(TestAssistantStreamReader)
#include "tst_assistant_stream_reader.moc"
