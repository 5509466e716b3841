/*
 * Checks JSON reading and writing through JsonValue: integers and reals stay distinct, object keys
 * keep their order, and malformed text is refused with an error message. Two slots are
 * table-driven, and Qt Test fills their rows from the matching _data slot before running them.
 * Parsing gives an optional value, so tests check that it is set before looking inside.
 */
#include "utils/json_value.h"

#include <QtTest/QtTest>

class TestJsonValue : public QObject
{
    Q_OBJECT
private slots:
    void keepsKeyOrderAndNumberKinds();
    void writesRealsWithPointOrExponent_data();
    void writesRealsWithPointOrExponent();
    void escapesLikeAStandardEncoder();
    void rejectsMalformedText_data();
    void rejectsMalformedText();
    void readsNumbersByTheirForm();
    void readsEscapesAndUtf8();
};

void TestJsonValue::keepsKeyOrderAndNumberKinds()
{
    // The keys are not in alphabetical order and the text has no spaces, so it only comes back
    // unchanged if the writer is compact and does not sort.
    const QString text
        = QStringLiteral(R"({"zeta":1,"alpha":1.5,"mid":[true,null,"x"],"obj":{"b":2,"a":3}})");
    const std::optional<JsonValue> parsed = JsonValue::parse(text);
    QVERIFY(parsed);
    QCOMPARE(parsed->toJsonText(), text);
    QVERIFY(parsed->objectRef().value(u"zeta").isInteger());
    QVERIFY(parsed->objectRef().value(u"alpha").isReal());

    JsonObject object {{QStringLiteral("b"), 1}, {QStringLiteral("a"), 2.0}};
    // Inserting an existing key replaces its value in place: "b" stays ahead of "a" and is not
    // written twice.
    object.insert(QStringLiteral("b"), QStringLiteral("replaced"));
    QCOMPARE(JsonValue(object).toJsonText(), QStringLiteral(R"({"b":"replaced","a":2.0})"));
}

void TestJsonValue::writesRealsWithPointOrExponent_data()
{
    QTest::addColumn<double>("value");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole") << 1.0 << QStringLiteral("1.0");
    QTest::newRow("zero") << 0.0 << QStringLiteral("0.0");
    QTest::newRow("fraction") << 0.35 << QStringLiteral("0.35");
    QTest::newRow("negative") << -2.5 << QStringLiteral("-2.5");
    QTest::newRow("large whole") << 4294961979.0 << QStringLiteral("4294961979.0");
    // Very large and very small reals switch to an exponent: 0.000001 is still written out, while
    // 1e-7 is not.
    QTest::newRow("1e21") << 1e21 << QStringLiteral("1e+21");
    QTest::newRow("tiny") << 1e-7 << QStringLiteral("1e-7");
    QTest::newRow("small") << 0.000001 << QStringLiteral("0.000001");
    // The sum is not the same double as 0.3, so all 17 digits are needed to read the same value
    // back.
    QTest::newRow("shortest") << 0.1 + 0.2 << QStringLiteral("0.30000000000000004");
}

void TestJsonValue::writesRealsWithPointOrExponent()
{
    QFETCH(double, value);
    QFETCH(QString, expected);
    QCOMPARE(JsonValue(value).toJsonText(), expected);
    const std::optional<JsonValue> back = JsonValue::parse(expected);
    // The point or exponent is what keeps the kind: "1.0" must read back as a real, where "1"
    // would be an integer.
    QVERIFY(back && back->isReal());
    QCOMPARE(back->toReal(), value);
}

void TestJsonValue::escapesLikeAStandardEncoder()
{
    const QString text = QStringLiteral("a\"b\\c\n\t\x01/汉字😀") + QChar(0xD800);
    QCOMPARE(JsonValue(text).toJsonText(),
             QStringLiteral("\"a\\\"b\\\\c\\n\\t\\u0001/汉字😀\\ud800\""));
}

void TestJsonValue::rejectsMalformedText_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("trailing comma") << QStringLiteral("[1,]");
    QTest::newRow("comment") << QStringLiteral("[1] // x");
    QTest::newRow("single quotes") << QStringLiteral("['a']");
    QTest::newRow("two values") << QStringLiteral("{} {}");
    QTest::newRow("leading zero") << QStringLiteral("01");
    QTest::newRow("bare word") << QStringLiteral("x");
    QTest::newRow("unterminated") << QStringLiteral("\"abc");
    // The C++ escape puts a real line break inside the JSON string, where only the escaped form is
    // allowed.
    QTest::newRow("raw newline") << QStringLiteral("\"a\nb\"");
    // The 600 brackets match up, so this text is refused for its nesting depth alone.
    QTest::newRow("deep") << QString(600, QLatin1Char('[')) + QString(600, QLatin1Char(']'));
}

void TestJsonValue::rejectsMalformedText()
{
    QFETCH(QString, text);
    QString error;
    QVERIFY(!JsonValue::parse(text, &error));
    QVERIFY(!error.isEmpty());
}

void TestJsonValue::readsNumbersByTheirForm()
{
    // The form decides the kind, not the value: 2e0 is whole but real. 9223372036854775807 is the
    // largest qint64, and one more no longer fits, so it becomes a real.
    const auto parsed = JsonValue::parse(
        QStringLiteral("[2,2.0,2e0,-7,9223372036854775807,9223372036854775808,2.7,-2.7]"));
    QVERIFY(parsed);
    const JsonArray &a = parsed->arrayRef();
    QVERIFY(a[0].isInteger());
    QVERIFY(a[1].isReal());
    QVERIFY(a[2].isReal());
    QCOMPARE(a[3].toInteger(), -7);
    QCOMPARE(a[4].toInteger(), std::numeric_limits<qint64>::max());
    QVERIFY(a[5].isReal());
    QCOMPARE(a[6].toTruncatedInteger(), 2);
    // Truncation goes toward zero: -2.7 gives -2, where rounding down would give -3.
    QCOMPARE(a[7].toTruncatedInteger(), -2);
}

void TestJsonValue::readsEscapesAndUtf8()
{
    const auto parsed = JsonValue::parse(
        QByteArray("\xEF\xBB\xBF[\"\\u6c49\\ud83d\\ude00\\/\", \"\xe5\xad\x97\"]"));
    QVERIFY(parsed);
    QCOMPARE(parsed->arrayRef()[0].toString(), QStringLiteral("汉😀/"));
    QCOMPARE(parsed->arrayRef()[1].toString(), QStringLiteral("字"));
    QString error;
    // The byte 0xFF never occurs in UTF-8, so the text fails before its JSON form matters.
    QVERIFY(!JsonValue::parse(QByteArray("[\"\xff\"]"), &error));
    QVERIFY(error.contains(QStringLiteral("UTF-8")));
}

QTEST_GUILESS_MAIN(TestJsonValue)
#include "tst_json_value.moc"
