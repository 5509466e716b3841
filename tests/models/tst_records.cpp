/*
 * Checks the default values of newly built records and the conversion between chat messages and
 * their stored form. A message passes through ChatMessageRecord::fromMessage(), which spreads its
 * call metadata over separate fields, and toMessage() puts it together again. The round trip loses
 * sources, suggested actions and proposed operations, and metadata comes back only when certain
 * fields are set. Each test builds its own records in memory.
 */
#include "models/book.h"
#include "models/chat_message_record.h"
#include "models/image_ocr_page.h"
#include "models/note.h"
#include "models/reading_annotation.h"
#include "models/scan_records.h"
#include "models/tag.h"

#include <QtTest/QtTest>

class TestRecords : public QObject
{
    Q_OBJECT
private slots:
    void newRecordsHoldTheirDefaults();
    void chatRecordKeepsMessageFieldsAndMetadata();
    // Qt Test pairs this with the slot of the same name without the _data suffix and runs that
    // slot once for each row.
    void chatRecordRebuildsMetadataOnlyFromKeyFields_data();
    void chatRecordRebuildsMetadataOnlyFromKeyFields();
};

void TestRecords::newRecordsHoldTheirDefaults()
{
    // Read before the book is built, since its creation time is set during construction and must
    // not be earlier than this.
    const Timestamp before = Timestamp::now();
    const Book book;
    // A new book carries the auto-increment marker as its id, which is also what makes isStored()
    // return false.
    QCOMPARE(book.id, RecordId::autoIncrement);
    QVERIFY(!book.isStored());
    QCOMPARE(book.format, QStringLiteral("txt"));
    QCOMPARE(book.importSourceType, QStringLiteral("manual"));
    QCOMPARE(book.progress, 0.0);
    QCOMPARE(book.currentPage, 0);
    QCOMPARE(book.totalPages, 0);
    QVERIFY(book.filePaths.isEmpty());
    QVERIFY(book.tags.isEmpty());
    // These fields are optional, and unset is a different state from an empty text.
    QVERIFY(!book.coverPath && !book.epubCfi && !book.sourceFingerprint && !book.importedAt);
    QVERIFY(book.createdAt >= before);

    const Note note;
    // A plain Note starts with book id 0; the record itself does not mark a note as belonging to
    // no book.
    QCOMPARE(note.bookId, 0);
    QCOMPARE(note.documentType, QStringLiteral("note"));
    QCOMPARE(note.metadataJson, QStringLiteral("{}"));
    QCOMPARE(note.sectionTreeJson, QStringLiteral("[]"));
    // The JSON fields start as valid empty documents rather than empty text, so they can be parsed
    // without a special case.
    QCOMPARE(note.bodyJson, QStringLiteral(R"({"version":1,"blocks":[]})"));
    QCOMPARE(note.sourceType, QStringLiteral("free"));

    const Tag tag;
    QCOMPARE(tag.category, QStringLiteral("未分组"));
    // The colour has its top bit set and does not fit a signed 32-bit integer. The cast to qint64
    // keeps it positive and gives QCOMPARE the same type on both sides.
    QCOMPARE(tag.colorCode, qint64(0xFF9E9E9E));

    QVERIFY(ScanWatchFolder().isEnabled);
    QVERIFY(!ScanWatchFolder().lastScannedAt);
    const ScanImportRecord scan;
    QCOMPARE(scan.importStatus, QStringLiteral("success"));
    // A scan record starts as a success, with neither a book nor a reason for failure attached.
    QVERIFY(!scan.bookId && !scan.failReason);

    const ReadingAnnotation annotation;
    QCOMPARE(annotation.id, -1);
    QCOMPARE(annotation.format, QStringLiteral("epub"));
    QCOMPARE(annotation.annotationType, QStringLiteral("underline"));
    QCOMPARE(annotation.colorValue, qint64(0xFFFFEB3B));
    QCOMPARE(annotation.lineStyle, QStringLiteral("solid"));
    QCOMPARE(annotation.lineWeight, QStringLiteral("normal"));
    QCOMPARE(annotation.fillStyle, QStringLiteral("marker"));
    QCOMPARE(annotation.opacity, 0.35);

    const ImageOcrPage page;
    QCOMPARE(page.id, -1);
    QCOMPARE(page.status, QStringLiteral("pending"));
    QCOMPARE(page.languageHintsJson, QStringLiteral("[]"));
    QCOMPARE(page.blocksJson, QStringLiteral("[]"));

    const AssistantMessage question = AssistantMessage::user(QStringLiteral("hi"));
    QCOMPARE(question.role, QStringLiteral("user"));
    QCOMPARE(question.messageType, QStringLiteral("user"));
    // A question typed by the user has no model call behind it, so its metadata is unset rather
    // than filled with blanks.
    QVERIFY(!question.llmMetadata && question.sources.isEmpty()
            && question.reasoningContent.isEmpty());
}

void TestRecords::chatRecordKeepsMessageFieldsAndMetadata()
{
    AssistantMessage reply;
    reply.role = QStringLiteral("assistant");
    reply.content = QStringLiteral("**答**");
    reply.messageType = QStringLiteral("assistant_reply");
    reply.reasoningContent = QStringLiteral("thinking");
    // The last six digits are microseconds. A conversion that went through milliseconds would
    // return 123000 instead of 123456.
    reply.createdAt = Timestamp::fromMicrosSinceEpoch(1714552200123456);
    reply.sources
        = {AssistantSource {QStringLiteral("book"), QStringLiteral("T"), QStringLiteral("s")}};
    reply.suggestedActions
        = {AssistantAction {QStringLiteral("open_book"), QStringLiteral("Open"), std::nullopt, {}}};
    // One default-built operation is enough, because the test needs a list that is not empty to
    // see it vanish.
    reply.proposedOperations = {AssistantProposedOperation {}};
    LlmCallMetadata meta;
    meta.requestId = QStringLiteral("req-1");
    meta.modelName = QStringLiteral("m");
    meta.promptTokens = 10;
    meta.completionTokens = 20;
    meta.totalTokens = 30;
    meta.finishReason = QStringLiteral("stop");
    meta.source = QStringLiteral("native");
    reply.llmMetadata = meta;

    // The session id is no part of the message, so the caller passes it separately. The record has
    // no id of its own yet.
    const ChatMessageRecord record = ChatMessageRecord::fromMessage(reply, 42);
    QCOMPARE(record.id, RecordId::autoIncrement);
    QCOMPARE(record.backendSessionId, std::optional<qint64>(42));
    QCOMPARE(record.llmSource, std::optional<QString>(QStringLiteral("native")));
    QCOMPARE(record.totalTokens, std::optional<qint64>(30));

    // The record does not carry these three lists, so the expected message is the original without
    // them. All else, the metadata included, must match.
    AssistantMessage expected = reply;
    expected.sources.clear();
    expected.suggestedActions.clear();
    expected.proposedOperations.clear();
    QCOMPARE(record.toMessage(), expected);
    // Checked on the raw count as well, so that the precision does not depend on how Timestamp
    // compares.
    QCOMPARE(record.toMessage().createdAt.microsSinceEpoch(), 1714552200123456);

    // Without a session argument the field stays unset, and a message without metadata must not
    // gain an empty one on the way back.
    const ChatMessageRecord question
        = ChatMessageRecord::fromMessage(AssistantMessage::user(QStringLiteral("q")));
    QVERIFY(!question.backendSessionId);
    QVERIFY(!question.llmSource && !question.llmRequestId);
    QVERIFY(!question.toMessage().llmMetadata);
}

void TestRecords::chatRecordRebuildsMetadataOnlyFromKeyFields_data()
{
    QTest::addColumn<int>("field");
    QTest::addColumn<bool>("hasMetadata");
    QTest::addColumn<QString>("source");
    // Completion tokens, total tokens and a finish reason do not bring metadata back when each
    // stands alone. The source column is not read in these rows.
    QTest::newRow("completion tokens only") << 0 << false << QString();
    QTest::newRow("total tokens only") << 1 << false << QString();
    QTest::newRow("finish reason only") << 2 << false << QString();
    // One key field suffices. With the model name "m" and no source stored, the rebuilt metadata
    // reports "local" as its source.
    QTest::newRow("model name, no source") << 3 << true << QStringLiteral("local");
    QTest::newRow("prompt tokens") << 4 << true << QStringLiteral("local");
    QTest::newRow("request id") << 5 << true << QStringLiteral("local");
    // A stored source is itself a key field and is kept as it stands, so "local" does not replace
    // it.
    QTest::newRow("source") << 6 << true << QStringLiteral("backend");
}

void TestRecords::chatRecordRebuildsMetadataOnlyFromKeyFields()
{
    QFETCH(int, field);
    QFETCH(bool, hasMetadata);
    QFETCH(QString, source);
    ChatMessageRecord record;
    record.role = QStringLiteral("assistant");
    // Each row sets a single field and leaves the others unset, so the outcome can be traced to
    // that field. A new row needs a case here, or the record stays without metadata.
    switch (field) {
    case 0:
        record.completionTokens = 5;
        break;
    case 1:
        record.totalTokens = 5;
        break;
    case 2:
        record.finishReason = QStringLiteral("stop");
        break;
    case 3:
        record.modelName = QStringLiteral("m");
        break;
    case 4:
        record.promptTokens = 5;
        break;
    case 5:
        record.llmRequestId = QStringLiteral("r");
        break;
    case 6:
        record.llmSource = QStringLiteral("backend");
        break;
    }
    const AssistantMessage message = record.toMessage();
    QCOMPARE(message.llmMetadata.has_value(), hasMetadata);
    // Guards the access below, since the rows without metadata leave the optional empty.
    if (hasMetadata)
        QCOMPARE(message.llmMetadata->source, source);
}

QTEST_GUILESS_MAIN(TestRecords)
#include "tst_records.moc"
