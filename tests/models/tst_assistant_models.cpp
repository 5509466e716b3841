/*
 * Checks how the assistant's records are read from JSON, written back, copied and shown. Most
 * cases are table rows of JSON text: object() parses them, a fromJson() reads them, and the result
 * is compared as text or field by field. Together they record where reading is lenient, with
 * defaults for missing or null values and dropped list entries, and where a wrong type raises
 * JsonFormatError. Further tests cover the fallback to the current time, the context sent with a
 * request, the copyWith() rules and the window of visible messages.
 */
#include "models/assistant_json.h"
#include "models/assistant_models.h"
#include "models/note.h"
#include "utils/app_error.h"

#include <QtTest/QtTest>

namespace {

JsonObject object(const QString &json)
{
    const auto parsed = JsonValue::parse(json);
    // Broken test data is a mistake in the table and not a case to check, so it stops the whole
    // run instead of failing one row.
    if (!parsed || !parsed->isObject())
        qFatal("test JSON is not an object: %s", qPrintable(json));
    return parsed->objectRef();
}

QString text(const JsonObject &json)
{
    // Comparing text also checks the order of the keys and the form of numbers, such as 0.0
    // against 0.
    return JsonValue(json).toJsonText();
}

// Reads the object as the named record and writes it back.
QString roundTrip(const QString &record, const JsonObject &json)
{
    // The names match the first column of recordsReadAndWrite_data(); a new record type needs a
    // branch here as well as its rows.
    if (record == u"source")
        return text(AssistantSource::fromJson(json).toJson());
    if (record == u"action")
        return text(AssistantAction::fromJson(json).toJson());
    if (record == u"operation")
        return text(AssistantProposedOperation::fromJson(json).toJson());
    if (record == u"metadata")
        return text(LlmCallMetadata::fromJson(json).toJson());
    if (record == u"book")
        return text(AssistantBookContext::fromJson(json).toJson());
    if (record == u"note")
        return text(AssistantNoteContext::fromJson(json).toJson());
    if (record == u"event")
        return text(AssistantEvent::fromJson(json).toJson());
    if (record == u"message")
        return text(AssistantMessage::fromJson(json).toJson());
    // qFatal() does not return, so no result is needed after it.
    qFatal("unknown record %s", qPrintable(record));
}

// Marks rows whose read must fail. It cannot be mistaken for a result, since written records start
// with a brace.
const QString kThrows = QStringLiteral("throws");

} // namespace

class TestAssistantModels : public QObject
{
    Q_OBJECT
private slots:
    void recordsReadAndWrite_data();
    void recordsReadAndWrite();
    void messageTimesAndMetadata();
    void streamEventsAndResults_data();
    void streamEventsAndResults();
    void homePayloadReadsLoosely();
    void noteContextFromStoredNote();
    void clientContextAndImageWriteTheirKeys();
    void copyWithRules();
    void visibleMessagesWindow_data();
    void visibleMessagesWindow();
};

void TestAssistantModels::recordsReadAndWrite_data()
{
    QTest::addColumn<QString>("record");
    QTest::addColumn<QString>("input");
    QTest::addColumn<QString>("output"); // kThrows: the read fails

    // A bare member without braces, to be joined into larger objects. Message rows that are
    // written back need it, because a message without a time takes the current one and its text
    // could not be predicted.
    const QString t = QStringLiteral(R"("created_at":"2024-05-01T08:30:00Z")");

    QTest::newRow("source defaults") << "source"
                                     << "{}"
                                     << R"({"type":"","title":"","snippet":""})";
    // A number is not turned into text; a wrong type is an error, while a missing title is just
    // empty.
    QTest::newRow("source number title") << "source"
                                         << R"({"title":3})" << kThrows;
    // The input has its keys in reverse. The record writes its own fields in a fixed order, but
    // the payload keeps the order it came in, "b" before "a".
    QTest::newRow("action full")
        << "action"
        << R"({"payload":{"b":1,"a":2},"target":"book","label":"L","type":"open_book"})"
        << R"({"type":"open_book","label":"L","target":"book","payload":{"b":1,"a":2}})";
    // A null payload is written as an empty object, whereas the missing target is written as null.
    QTest::newRow("action null payload") << "action"
                                         << R"({"payload":null})"
                                         << R"({"type":"","label":"","target":null,"payload":{}})";
    QTest::newRow("action text payload") << "action"
                                         << R"({"payload":"x"})" << kThrows;
    // A missing risk level becomes "cautious", and a null confirmation flag reads as false.
    QTest::newRow("operation defaults")
        << "operation"
        << R"({"requires_confirmation":null})"
        << R"({"type":"","label":"","preview_text":"","risk_level":"cautious",)"
           R"("requires_confirmation":false,"confirmation_message":"","payload":{}})";
    QTest::newRow("operation full")
        << "operation"
        << R"({"type":"delete_book","label":"删除","preview_text":"p","risk_level":"dangerous",)"
           R"("requires_confirmation":true,"confirmation_message":"m","payload":{"book_id":3}})"
        << R"({"type":"delete_book","label":"删除","preview_text":"p","risk_level":"dangerous",)"
           R"("requires_confirmation":true,"confirmation_message":"m","payload":{"book_id":3}})";
    QTest::newRow("operation text flag") << "operation"
                                         << R"({"requires_confirmation":"yes"})" << kThrows;
    // This record uses camel-case keys, unlike the others in the table.
    QTest::newRow("metadata defaults")
        << "metadata"
        << "{}"
        << R"({"requestId":null,"modelName":null,"promptTokens":null,)"
           R"("completionTokens":null,"totalTokens":null,"finishReason":null,"source":"local"})";
    // Fractions are cut towards zero, not rounded down: 12.9 gives 12 and -3.5 gives -3.
    QTest::newRow("metadata tokens truncated")
        << "metadata"
        << R"({"requestId":"r","modelName":"m","promptTokens":12.9,"completionTokens":-3.5,)"
           R"("totalTokens":9,"finishReason":"stop","source":"native"})"
        << R"({"requestId":"r","modelName":"m","promptTokens":12,"completionTokens":-3,)"
           R"("totalTokens":9,"finishReason":"stop","source":"native"})";
    // Digits in quotes are not parsed as a number.
    QTest::newRow("metadata text tokens") << "metadata"
                                          << R"({"promptTokens":"12"})" << kThrows;
    // Progress is a fraction and is written "0.0", while the page numbers are whole.
    QTest::newRow("book defaults")
        << "book"
        << "{}"
        << R"({"book_id":null,"content_key":null,"title":"","author":"",)"
           R"("format":"","progress":0.0,"epub_cfi":null,"current_page":0,)"
           R"("total_pages":0,"last_read_at":null})";
    // Three conversions at once: the id 7.8 is cut to 7, the whole number 1 becomes 1.0 as
    // progress, and 10:30 at +02:00 becomes 08:30 in UTC with milliseconds.
    QTest::newRow("book full, offset time in UTC")
        << "book"
        << R"({"book_id":7.8,"content_key":"k","title":"T","author":"A","format":"epub","progress":1,)"
           R"("epub_cfi":"/6/4","current_page":3,"total_pages":10,"last_read_at":"2024-05-01T10:30:00+02:00"})"
        << R"({"book_id":7,"content_key":"k","title":"T","author":"A","format":"epub","progress":1.0,)"
           R"("epub_cfi":"/6/4","current_page":3,"total_pages":10,"last_read_at":"2024-05-01T08:30:00.000Z"})";
    // Dates are more lenient than texts: a number here gives no date, where a number as a title
    // raises an error.
    QTest::newRow("book number date reads none")
        << "book"
        << R"({"last_read_at":5})"
        << R"({"book_id":null,"content_key":null,"title":"","author":"",)"
           R"("format":"","progress":0.0,"epub_cfi":null,"current_page":0,)"
           R"("total_pages":0,"last_read_at":null})";
    QTest::newRow("book text progress") << "book"
                                        << R"({"progress":"0.5"})" << kThrows;
    // With no plain text or summary of its own, the note takes content for the first and comment
    // for the second. Tags that are not text are written out as text, even null, and the compact
    // date form is understood.
    QTest::newRow("note falls back to content and comment")
        << "note"
        << R"({"note_id":2,"content":"正文","comment":"评论","tags":["a",1,null],"created_at":"20240501T083000Z"})"
        << R"({"note_id":2,"book_id":null,"book_title":"","content":"正文","comment":"评论","title":"",)"
           R"("plain_text":"正文","summary":"评论","document_type":"note","source_progress":null,)"
           R"("source_cfi":null,"created_at":"2024-05-01T08:30:00.000Z","tags":["a","1","null"]})";
    // A plain text that is present wins over the content "c". The date "yesterday" cannot be
    // parsed and becomes null, since a note may lack a time.
    QTest::newRow("note keeps own plain text, bad date")
        << "note"
        << R"({"content":"c","plain_text":"p","created_at":"yesterday"})"
        << R"({"note_id":null,"book_id":null,"book_title":"","content":"c","comment":null,"title":"",)"
           R"("plain_text":"p","summary":"","document_type":"note","source_progress":null,)"
           R"("source_cfi":null,"created_at":null,"tags":[]})";
    QTest::newRow("note tags not a list") << "note"
                                          << R"({"tags":"a"})" << kThrows;
    // Event metadata comes out sorted by key, "a" before "z", unlike the payload of an action.
    QTest::newRow("event full")
        << "event"
        << R"({"event_type":"book.opened","book_id":4.2,"metadata":{"z":1,"a":"x"},)" + t + "}"
        << R"({"event_type":"book.opened","book_id":4,"note_id":null,"metadata":{"a":"x","z":1},)"
           R"("created_at":"2024-05-01T08:30:00.000Z"})";
    QTest::newRow("event list metadata") << "event"
                                         << R"({"metadata":[]})" << kThrows;
    // Entries that are not objects ("x", 1 and null) are left out without an error, and the
    // objects beside them are read with their defaults.
    QTest::newRow("message lists skip non-objects")
        << "message"
        << R"({"role":"assistant","content":"c","sources":["x",{"type":"book"}],)"
           R"("suggested_actions":[1,{"type":"review_notes"}],"proposed_operations":[null],)"
            + t + "}"
        << R"({"role":"assistant","content":"c","message_type":"assistant_reply","reasoning_content":"",)"
           R"("sources":[{"type":"book","title":"","snippet":""}],)"
           R"("suggested_actions":[{"type":"review_notes","label":"","target":null,"payload":{}}],)"
           R"("proposed_operations":[],"created_at":"2024-05-01T08:30:00.000Z"})";
    // An explicit null acts like a missing key, so the role falls back to "assistant" and the
    // lists are empty.
    QTest::newRow("message null fields")
        << "message"
        << R"({"role":null,"message_type":null,"sources":null,)" + t + "}"
        << R"({"role":"assistant","content":"","message_type":"assistant_reply",)"
           R"("reasoning_content":"","sources":[],"suggested_actions":[],)"
           R"("proposed_operations":[],"created_at":"2024-05-01T08:30:00.000Z"})";
    QTest::newRow("message number content") << "message"
                                            << R"({"content":1})" << kThrows;
    // Leniency ends at the list itself: single entries may be wrong, but an object in place of the
    // list is an error.
    QTest::newRow("message object sources") << "message"
                                            << R"({"sources":{}})" << kThrows;
}

void TestAssistantModels::recordsReadAndWrite()
{
    QFETCH(QString, record);
    QFETCH(QString, input);
    QFETCH(QString, output);
    if (output == kThrows) {
        // The exception must come up to the caller; a record filled with defaults would hide the
        // bad input.
        QVERIFY_THROWS_EXCEPTION(JsonFormatError, roundTrip(record, object(input)));
        return;
    }
    const QString written = roundTrip(record, object(input));
    QCOMPARE(written, output);
    // What was written reads back to the same text.
    QCOMPARE(roundTrip(record, object(written)), output);
}

void TestAssistantModels::messageTimesAndMetadata()
{
    // Taken before the reads, so a time filled in by fromJson() can be equal or later but not
    // earlier. The three inputs are a missing, an unreadable and an empty date.
    const Timestamp before = Timestamp::now();
    QVERIFY(AssistantMessage::fromJson({}).createdAt >= before);
    QVERIFY(AssistantMessage::fromJson(object(R"({"created_at":"later"})")).createdAt >= before);
    QVERIFY(AssistantMessage::fromJson(object(R"({"created_at":""})")).createdAt >= before);

    const AssistantMessage utc = AssistantMessage::fromJson(
        object(R"({"created_at":"2024-05-01T08:30:00Z","llmMetadata":{"source":"native"}})"));
    QCOMPARE(utc.createdAt, *Timestamp::parseIso8601(u"2024-05-01T08:30:00Z"));
    QVERIFY(utc.createdAt.isUtc());
    QCOMPARE(utc.llmMetadata->source, QStringLiteral("native"));
    // The metadata was read from the input, yet toJson() leaves it out, so a message loses it when
    // written and read again.
    QVERIFY(!utc.toJson().contains(u"llmMetadata"));

    // Metadata of the wrong type is ignored here, while an event with a list as metadata fails to
    // read.
    for (const char *loose : {R"({"llmMetadata":"m"})", R"({"llmMetadata":[1]})"})
        QVERIFY(!AssistantMessage::fromJson(object(QString::fromUtf8(loose))).llmMetadata);

    // The same local moment: a message writes it as it is, an event in UTC.
    AssistantMessage local;
    // The last argument is in microseconds: 250 is written as ".000250" below.
    local.createdAt = Timestamp::fromLocal(2024, 5, 1, 8, 30, 0, 250);
    AssistantEvent event;
    event.createdAt = local.createdAt;
    const QString messageTime = local.toJson().value(u"created_at").stringRef();
    const QString eventTime = event.toJson().value(u"created_at").stringRef();
    QCOMPARE(messageTime, QStringLiteral("2024-05-01T08:30:00.000250"));
    QVERIFY(eventTime.endsWith(u'Z'));
    // The text is in UTC and the original is local, so equality goes by the moment. It also shows
    // that the 250 microseconds survive the writing.
    QCOMPARE(*Timestamp::parseIso8601(eventTime), local.createdAt);
    // The upload form keeps the local time without a "Z", unlike toJson() on the same event.
    QVERIFY(!event.toUploadJson().value(u"created_at").stringRef().endsWith(u'Z'));
    // A missing date becomes JSON null and not an empty text.
    QCOMPARE(AssistantJson::apiDate(std::nullopt), JsonValue());
}

void TestAssistantModels::streamEventsAndResults_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QString>("type");
    QTest::addColumn<qint64>("sessionId"); // -1: none
    QTest::addColumn<QString>("delta");
    QTest::addColumn<QString>("reasoningDelta");
    QTest::addColumn<QString>("replyType"); // empty: no result
    QTest::addColumn<QString>("message"); // "<none>": none

    // A marker of its own, so that a missing message stays distinct from an empty one.
    const QString none = QStringLiteral("<none>");
    QTest::newRow("start, session truncated") << R"({"type":"start","session_id":12.9})"
                                              << "start" << qint64(12) << ""
                                              << ""
                                              << "" << none;
    QTest::newRow("delta") << R"({"type":"delta","delta":"你"})"
                           << "delta" << qint64(-1) << "你"
                           << ""
                           << "" << none;
    // Both kinds of text arrive under "delta"; the type decides whether they land in delta or in
    // reasoningDelta, and the other field stays empty.
    QTest::newRow("reasoning shares the delta key") << R"({"type":"reasoning_delta","delta":"想"})"
                                                    << "reasoning_delta" << qint64(-1) << ""
                                                    << "想"
                                                    << "" << none;
    // The delta is dropped because an error event does not carry reply text; its message is read
    // instead.
    QTest::newRow("delta key on another type ignored")
        << R"({"type":"error","delta":"x","message":"失败"})"
        << "error" << qint64(-1) << ""
        << ""
        << ""
        << "失败";
    // A final event yields a result even without a reply, and that reply has the default message
    // type. An empty type in this column therefore means that there is no result.
    QTest::newRow("final without reply") << R"({"type":"final","session_id":3})"
                                         << "final" << qint64(3) << ""
                                         << ""
                                         << "assistant_reply" << none;
    QTest::newRow("final with reply")
        << R"({"type":"final","reply":{"message_type":"note_review","content":"c"}})"
        << "final" << qint64(-1) << ""
        << ""
        << "note_review" << none;
    // A missing type gives an empty one, not an error.
    QTest::newRow("no type") << "{}"
                             << "" << qint64(-1) << ""
                             << ""
                             << "" << none;
}

void TestAssistantModels::streamEventsAndResults()
{
    QFETCH(QString, line);
    QFETCH(QString, type);
    QFETCH(qint64, sessionId);
    QFETCH(QString, delta);
    QFETCH(QString, reasoningDelta);
    QFETCH(QString, replyType);
    QFETCH(QString, message);

    const AssistantStreamEvent event = AssistantStreamEvent::fromJson(object(line));
    QCOMPARE(event.type, type);
    QCOMPARE(event.sessionId.value_or(-1), sessionId);
    QCOMPARE(event.delta, delta);
    QCOMPARE(event.reasoningDelta, reasoningDelta);
    QCOMPARE(event.result ? event.result->reply.messageType : QString(), replyType);
    // The result repeats the session id of its event, including its absence, as in the row that
    // has a reply but no session.
    if (event.result)
        QCOMPARE(event.result->sessionId.value_or(-1), sessionId);
    QCOMPARE(event.message.value_or(QStringLiteral("<none>")), message);
    // None of the rows may set these two, whatever the type of the event.
    QVERIFY(!event.pendingToolCall && !event.toolResultText);

    // These two checks do not use the row. They show that the session id must be a number and the
    // reply an object.
    QVERIFY_THROWS_EXCEPTION(JsonFormatError,
                             AssistantStreamEvent::fromJson(object(R"({"session_id":"1"})")));
    QVERIFY_THROWS_EXCEPTION(JsonFormatError,
                             AssistantChatResult::fromJson(object(R"({"reply":"hi"})")));
}

void TestAssistantModels::homePayloadReadsLoosely()
{
    const Timestamp before = Timestamp::now();
    // Prompts that are not text are written out as text, a current book of the wrong type counts
    // as none, and the unknown key "extra" is ignored. The missing opening message is built from
    // defaults with the current time.
    const AssistantHomePayload loose = AssistantHomePayload::fromJson(
        object(R"({"quick_prompts":[1,null,"问"],"current_book":"x","extra":true})"));
    QCOMPARE(loose.quickPrompts,
             QStringList({QStringLiteral("1"), QStringLiteral("null"), QStringLiteral("问")}));
    QVERIFY(!loose.currentBook);
    QCOMPARE(loose.openingMessage.messageType, QStringLiteral("assistant_reply"));
    QCOMPARE(loose.openingMessage.role, QStringLiteral("assistant"));
    QVERIFY(loose.openingMessage.createdAt >= before);

    const AssistantHomePayload full = AssistantHomePayload::fromJson(
        object(R"({"current_book":{"title":"T"},"opening_message":{"content":"嗨"}})"));
    QCOMPARE(full.currentBook->title, QStringLiteral("T"));
    QCOMPARE(full.openingMessage.content, QStringLiteral("嗨"));

    // The opening message is stricter than the current book: a list in its place raises an error.
    QVERIFY_THROWS_EXCEPTION(JsonFormatError,
                             AssistantHomePayload::fromJson(object(R"({"opening_message":[]})")));
    QVERIFY_THROWS_EXCEPTION(JsonFormatError,
                             AssistantHomePayload::fromJson(object(R"({"quick_prompts":"a"})")));
}

void TestAssistantModels::noteContextFromStoredNote()
{
    Note note;
    note.id = 9;
    // -1 and, further down, 0 both mean that the note belongs to no book; neither may be passed on
    // as an id.
    note.bookId = -1;
    note.bookTitle = QStringLiteral("书");
    // The spaces around the text block must be gone in the context's content.
    note.setBlocks({NoteBlock::makeText(QStringLiteral(" 摘录 ")),
                    NoteBlock::makeComment(QStringLiteral("想法"))});
    note.sourceProgress = 0.5;
    // Added as "乙" before "甲" so that a sort by name would show; the context has to keep the order
    // of the note.
    Tag b;
    b.name = QStringLiteral("乙");
    Tag a;
    a.name = QStringLiteral("甲");
    note.tags = {b, a};

    const AssistantNoteContext context = AssistantNoteContext::fromNote(note);
    QCOMPARE(context.noteId, 9);
    QVERIFY(!context.bookId);
    QCOMPARE(context.content, QStringLiteral("摘录"));
    QCOMPARE(context.comment, QStringLiteral("想法"));
    QCOMPARE(context.plainText, note.plainText);
    QCOMPARE(context.createdAt, note.createdAt);
    QCOMPARE(context.sourceProgress, 0.5);
    QCOMPARE(context.tags, QStringList({QStringLiteral("乙"), QStringLiteral("甲")}));

    Note unsaved; // id and book id of a fresh record
    unsaved.bookId = 0;
    const AssistantNoteContext fresh = AssistantNoteContext::fromNote(unsaved);
    // Content and comment are missing, not empty, when the note has no blocks.
    QVERIFY(!fresh.noteId && !fresh.bookId && !fresh.content && !fresh.comment);
}

void TestAssistantModels::clientContextAndImageWriteTheirKeys()
{
    AssistantClientContext context;
    // Only the two ends of the text are compared, which leaves the body of user_memory open. Unset
    // values are written as null and empty lists as lists, so the keys are present even in a fresh
    // context.
    QVERIFY(
        text(context.toJson())
            .startsWith(QStringLiteral(
                R"({"current_book":null,"recent_notes":[],"recent_events":[],"user_memory":{)")));
    QVERIFY(text(context.toJson())
                .endsWith(QStringLiteral(R"(,"persona_id":null,"persona_name":null})")));

    AssistantNoteContext note;
    note.noteId = 1;
    // Set so that it can be missed below: inside a client context a note is written in a shorter
    // form, without title, plain_text, summary and document_type, which its own toJson() does
    // write.
    note.title = QStringLiteral("not sent");
    note.createdAt = *Timestamp::parseIso8601(u"2024-05-01T08:30:00Z");
    AssistantEvent event;
    event.eventType = QStringLiteral("note.created");
    // The same moment as the note but in local time, so the check on recent_events shows that it
    // is converted to UTC.
    event.createdAt = note.createdAt->toLocal();
    context.currentBook = AssistantBookContext();
    context.currentBook->title = QStringLiteral("T");
    context.recentNotes = {note};
    context.recentEvents = {event};
    context.userMemory.updatedAt = *note.createdAt;
    context.personaId = QStringLiteral("study_coach");
    context.personaName = QStringLiteral("学习教练");

    const JsonObject json = context.toJson();
    QCOMPARE(json.value(u"current_book").objectRef().value(u"title").stringRef(),
             QStringLiteral("T"));
    QCOMPARE(text(json.value(u"recent_notes").arrayRef().front().objectRef()),
             QStringLiteral(R"({"note_id":1,"book_id":null,"book_title":"","content":null,)"
                            R"("comment":null,"source_progress":null,"source_cfi":null,)"
                            R"("created_at":"2024-05-01T08:30:00.000Z","tags":[]})"));
    QCOMPARE(json.value(u"recent_events").arrayRef().front().objectRef().value(u"created_at"),
             JsonValue("2024-05-01T08:30:00.000Z"));
    const JsonObject &memory = json.value(u"user_memory").objectRef();
    // The user memory uses underscore keys here and leaves out its note samples.
    QVERIFY(memory.contains(u"learning_focus_summary") && !memory.contains(u"recentNoteSamples"));
    QCOMPARE(json.value(u"persona_id"), JsonValue("study_coach"));
    QCOMPARE(json.value(u"persona_name"), JsonValue("学习教练"));

    const AssistantImageInput image {QStringLiteral("data:image/png;base64,AA=="),
                                     QStringLiteral("image/png"), QStringLiteral("images/a.png"),
                                     QStringLiteral("图")};
    QCOMPARE(text(image.toJson()),
             QStringLiteral(R"({"data_uri":"data:image/png;base64,AA==","mime_type":"image/png",)"
                            R"("asset_href":"images/a.png","alt_text":"图"})"));
}

void TestAssistantModels::copyWithRules()
{
    AssistantMessage reply = AssistantMessage::fromJson(object(
        R"({"content":"a","sources":[{"type":"book"}],"created_at":"2024-05-01T08:30:00Z"})"));
    LlmCallMetadata metadata;
    metadata.source = QStringLiteral("native");
    // The new content is always given, while the other fields are optional. Those not named keep
    // their old value, which the checks on sources, time and role confirm.
    const AssistantMessage changed = reply.copyWith(
        QStringLiteral("b"),
        {.messageType = QStringLiteral("assistant_error"), .llmMetadata = metadata});
    QCOMPARE(changed.content, QStringLiteral("b"));
    QCOMPARE(changed.messageType, QStringLiteral("assistant_error"));
    QCOMPARE(changed.llmMetadata, metadata);
    QCOMPARE(changed.sources, reply.sources);
    QCOMPARE(changed.createdAt, reply.createdAt);
    QCOMPARE(changed.role, reply.role);
    // The error type and the metadata set above must survive a copy that changes nothing but the
    // content.
    const AssistantMessage plain = changed.copyWith(QString());
    QCOMPARE(plain.messageType, QStringLiteral("assistant_error"));
    QCOMPARE(plain.llmMetadata, metadata);

    AssistantHomeState state;
    QCOMPARE(state.visibleCount, 10);
    // copyWith() returns a new state and leaves the old one as it was, so the result has to be
    // assigned.
    state = state.copyWith({.sessionId = 4, .isSending = true});
    QCOMPARE(state.sessionId, 4);
    QVERIFY(state.isSending);
    // An unset field means "keep", so removing a value needs a flag of its own. When both are
    // given, the flag wins over the new value 5.
    QVERIFY(!state.copyWith({.sessionId = 5, .clearSessionId = true}).sessionId);
    QCOMPARE(state.copyWith({.visibleCount = 20}).sessionId, 4);
    LlmToolCall call;
    call.name = QStringLiteral("create_tag");
    state = state.copyWith({.pendingToolCall = call});
    QCOMPARE(state.pendingToolCall, call);
    // The same rule as for the session id: clearing wins over the call passed with it.
    QVERIFY(
        !state.copyWith({.pendingToolCall = call, .clearPendingToolCall = true}).pendingToolCall);
}

void TestAssistantModels::visibleMessagesWindow_data()
{
    QTest::addColumn<int>("count");
    QTest::addColumn<int>("visible");
    QTest::addColumn<int>("first"); // 1-based number of the first shown message
    QTest::addColumn<int>("shown");
    // The window shows the newest messages: with 25 and room for 10, the first shown is 25 - 10 +
    // 1 = 16.
    QTest::newRow("25 of 10") << 25 << 10 << 16 << 10;
    QTest::newRow("7 of 10") << 7 << 10 << 1 << 7;
    QTest::newRow("exactly 10") << 10 << 10 << 1 << 10;
    // The first number plays no part here, as the loop over the window does not run.
    QTest::newRow("none") << 0 << 10 << 1 << 0;
}

void TestAssistantModels::visibleMessagesWindow()
{
    QFETCH(int, count);
    QFETCH(int, visible);
    QFETCH(int, first);
    QFETCH(int, shown);
    AssistantHomeState state;
    // Each message carries its own position as text, so the contents of the window show which
    // messages were taken and in what order.
    for (int i = 1; i <= count; ++i)
        state.messages.append(AssistantMessage::user(QString::number(i)));
    state.visibleCount = visible;
    const QList<AssistantMessage> window = state.visibleMessages();
    QCOMPARE(window.size(), shown);
    for (int i = 0; i < window.size(); ++i)
        QCOMPARE(window.at(i).content, QString::number(first + i));
}

QTEST_GUILESS_MAIN(TestAssistantModels)
#include "tst_assistant_models.moc"
