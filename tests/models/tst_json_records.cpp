/*
 * Pins how user memories, reading annotations and OCR pages pass between JSON and their C++
 * records. The object helper turns a JSON literal into a JsonObject, a record's fromJson reads it,
 * and the test compares fields or whole records, or expects a JsonFormatError. The memory has two
 * written forms: toJson, which must read back to an equal record, and toApiJson, with snake-case
 * keys and a UTC time. The tests share no state, so their order does not matter.
 */
#include "models/image_ocr_page.h"
#include "models/pemmo_user_memory.h"
#include "models/reading_annotation.h"
#include "utils/app_error.h"

#include <QtTest/QtTest>

namespace {

JsonObject object(const QString &json)
{
    // Text that does not parse becomes an empty object, which a memory reads as plain defaults
    // without throwing. A typo in a rejection row therefore shows up as a missing exception, not
    // as a parse error.
    const auto parsed = JsonValue::parse(json);
    return parsed ? parsed->objectRef() : JsonObject();
}

} // namespace

// QtTest runs the private slots as tests. A slot with a matching _data slot runs once for each row
// that slot adds, so the two names must stay in step.
class TestJsonRecords : public QObject
{
    Q_OBJECT
private slots:
    void memoryWritesKeysInOrderAndReadsBack();
    void memoryReadsSnakeCaseFallbacksAndDefaults();
    void memoryRejectsWrongKinds_data();
    void memoryRejectsWrongKinds();
    void memoryApiFormLeavesOutSamplesAndWritesUtc();
    void annotationAndPageNumberRules();
};

void TestJsonRecords::memoryWritesKeysInOrderAndReadsBack()
{
    PemmoUserMemory memory;
    memory.version = 3;
    memory.learningFocusSummary = QStringLiteral("历史");
    memory.subjectPreferences = {QStringLiteral("a")};
    memory.activeBookIds = {1, 2};
    memory.recentBookSamples = {QStringLiteral("b")};
    memory.confidence = 1.0;
    memory.updatedAt = Timestamp::fromLocal(2024, 5, 1, 8, 30, 0, 123456);
    const QString json = JsonValue(memory.toJson()).toJsonText();
    // The comparison is on text, so key order, the ".0" of a whole confidence and the six fraction
    // digits of the local time all count. Empty lists are written as [], not left out.
    const QString expected = QString::fromUtf8(
        R"({"version":3,"learningFocusSummary":"历史","subjectPreferences":["a"],)"
        R"("difficultyPatterns":[],"explanationPreferences":[],"activeBookIds":[1,2],)"
        R"("activeBookTitles":[],"recentTopicKeywords":[],"recentQuestionSamples":[],)"
        R"("recentNoteSamples":[],"recentBookSamples":["b"],"confidence":1.0,)"
        R"("updatedAt":"2024-05-01T08:30:00.123456"})");
    QCOMPARE(json, expected);
    QCOMPARE(PemmoUserMemory::fromJson(object(json)), memory);
}

void TestJsonRecords::memoryReadsSnakeCaseFallbacksAndDefaults()
{
    // Taken before the read, because a missing updatedAt is filled with the current time and can
    // only be checked against a lower bound.
    const Timestamp before = Timestamp::now();
    const PemmoUserMemory empty = PemmoUserMemory::fromJson(JsonObject());
    QCOMPARE(empty.version, 1);
    QCOMPARE(empty.confidence, 0.0);
    QVERIFY(empty.updatedAt >= before);

    // Fractions are cut, not rounded: version 2.9 gives 2 and book id 3.7 gives 3. List entries
    // that are not text are turned into text, so null becomes "null" and is not dropped.
    const PemmoUserMemory snake = PemmoUserMemory::fromJson(object(QString::fromUtf8(
        R"({"version":2.9,"learning_focus_summary":"s","subject_preferences":[1,null,"x"],)"
        R"("active_book_ids":[3.7],"recent_question_samples":["ignored"],"confidence":1,)"
        R"("updated_at":"2024-05-01T08:30:00Z"})")));
    QCOMPARE(snake.version, 2);
    QCOMPARE(snake.learningFocusSummary, QStringLiteral("s"));
    QCOMPARE(snake.subjectPreferences,
             QStringList({QStringLiteral("1"), QStringLiteral("null"), QStringLiteral("x")}));
    QCOMPARE(snake.activeBookIds, QList<qint64>({3}));
    QCOMPARE(snake.recentQuestionSamples, QStringList()); // camel-case keys only
    QCOMPARE(snake.confidence, 1.0);
    QCOMPARE(snake.updatedAt, *Timestamp::parseIso8601(u"2024-05-01T08:30:00Z"));

    // Text that is no time falls back to the current time, while a number in the same field
    // throws, as the "number time" row shows.
    const PemmoUserMemory badTime
        = PemmoUserMemory::fromJson(object(QStringLiteral(R"({"updatedAt":"soon"})")));
    QVERIFY(badTime.updatedAt >= before);
}

void TestJsonRecords::memoryRejectsWrongKinds_data()
{
    QTest::addColumn<QString>("json");
    QTest::newRow("text version") << QStringLiteral(R"({"version":"1"})");
    QTest::newRow("number summary") << QStringLiteral(R"({"learningFocusSummary":5})");
    QTest::newRow("text for list") << QStringLiteral(R"({"subjectPreferences":"a"})");
    // Ids inside the list are checked too: the text "1" is refused although it holds a number.
    QTest::newRow("text in ids") << QStringLiteral(R"({"activeBookIds":["1"]})");
    QTest::newRow("text confidence") << QStringLiteral(R"({"confidence":"high"})");
    QTest::newRow("number time") << QStringLiteral(R"({"updatedAt":5})");
}

void TestJsonRecords::memoryRejectsWrongKinds()
{
    QFETCH(QString, json);
    QVERIFY_THROWS_EXCEPTION(JsonFormatError, PemmoUserMemory::fromJson(object(json)));
}

void TestJsonRecords::memoryApiFormLeavesOutSamplesAndWritesUtc()
{
    PemmoUserMemory memory;
    memory.learningFocusSummary = QStringLiteral("历史");
    memory.difficultyPatterns = {QStringLiteral("概念理解")};
    memory.activeBookIds = {4};
    memory.recentTopicKeywords = {QStringLiteral("唐朝")};
    memory.recentQuestionSamples = {QStringLiteral("q")};
    memory.recentNoteSamples = {QStringLiteral("n")};
    memory.recentBookSamples = {QStringLiteral("b")};
    memory.confidence = 0.5;
    // A local time: the API form converts it.
    memory.updatedAt = *Timestamp::parseIso8601(u"2024-05-01T08:30:00Z");
    memory.updatedAt = memory.updatedAt.toLocal();
    // The three sample lists were filled above and must be absent here. The time went from 08:30
    // UTC to local and must come back as 08:30 with milliseconds and a Z, whatever the zone of the
    // machine.
    QCOMPARE(JsonValue(memory.toApiJson()).toJsonText(),
             QString::fromUtf8(
                 R"({"version":1,"learning_focus_summary":"历史","subject_preferences":[],)"
                 R"("difficulty_patterns":["概念理解"],"explanation_preferences":[],)"
                 R"("active_book_ids":[4],"active_book_titles":[],)"
                 R"("recent_topic_keywords":["唐朝"],"confidence":0.5,)"
                 R"("updated_at":"2024-05-01T08:30:00.000Z"})"));
}

void TestJsonRecords::annotationAndPageNumberRules()
{
    // The colour is above the signed 32-bit maximum of 2147483647, so it needs a 64-bit field, and
    // it must also be accepted when written with a fraction part.
    const ReadingAnnotation a = ReadingAnnotation::fromJson(object(QStringLiteral(
        R"({"id":2.9,"colorValue":4294961979.0,"opacity":1,"sourceProgress":null})")));
    QCOMPARE(a.id, 2);
    QCOMPARE(a.colorValue, qint64(0xFFFFEB3B));
    QCOMPARE(a.opacity, 1.0);
    QVERIFY(!a.sourceProgress);
    QVERIFY_THROWS_EXCEPTION(
        JsonFormatError, ReadingAnnotation::fromJson(object(QStringLiteral(R"({"bookTitle":1})"))));
    // Unlike a memory's updatedAt, an annotation's createdAt has no fallback: unreadable text
    // throws.
    QVERIFY_THROWS_EXCEPTION(
        JsonFormatError,
        ReadingAnnotation::fromJson(object(QStringLiteral(R"({"createdAt":"x"})"))));

    QCOMPARE(
        ImageOcrPage::fromJson(object(QStringLiteral(R"({"pageIndex":3,"averageConfidence":1})")))
            .averageConfidence,
        1.0);
    // Page integers are stricter than annotation ids: 1.5 is refused instead of cut to 1, and even
    // 1e0 is refused although its value is whole. A double field still accepts the integer 1.
    QVERIFY_THROWS_EXCEPTION(
        JsonFormatError, ImageOcrPage::fromJson(object(QStringLiteral(R"({"pageIndex":1.5})"))));
    QVERIFY_THROWS_EXCEPTION(JsonFormatError,
                             ImageOcrPage::fromJson(object(QStringLiteral(R"({"id":1e0})"))));

    // The other fields keep their defaults, so this also proves that a freshly made record
    // survives writing and reading.
    ReadingAnnotation full;
    full.textQuote = QStringLiteral("q");
    full.sourceProgress = 0.5;
    QCOMPARE(ReadingAnnotation::fromJson(full.toJson()), full);
    ImageOcrPage page;
    page.errorCode = QStringLiteral("E");
    QCOMPARE(ImageOcrPage::fromJson(page.toJson()), page);
}

// Builds a main without a GUI application. The .moc include below is needed because the Q_OBJECT
// class is declared in a .cpp file.
QTEST_GUILESS_MAIN(TestJsonRecords)
#include "tst_json_records.moc"
