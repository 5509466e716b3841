/*
 * Checks a time value with microsecond precision: writing it as ISO 8601 text, reading such text
 * back and refusing text that is no date. A value also knows whether it is UTC or local, which
 * decides whether its text ends in Z. Local cases are compared with values built by fromLocal, so
 * the tests do not depend on the time zone of the machine.
 */
#include "utils/timestamp.h"

#include <QtTest/QtTest>

class TestTimestamp : public QObject
{
    Q_OBJECT
private slots:
    void writesMillisecondsAndMicrosecondsOnlyWhenSet_data();
    void writesMillisecondsAndMicrosecondsOnlyWhenSet();
    void parsesIso8601Forms_data();
    void parsesIso8601Forms();
    void rejectsTextsThatAreNotDates_data();
    void rejectsTextsThatAreNotDates();
    void roundTripsLocalAndUtcText();
    void keepsMicrosecondsBeforeTheEpoch();
};

// The argument holds the whole fraction of the second in microseconds. Three digits are written
// even for zero, and six as soon as the last three are not zero: 123000 gives .123, and 7 gives
// .000007.
void TestTimestamp::writesMillisecondsAndMicrosecondsOnlyWhenSet_data()
{
    QTest::addColumn<int>("micro");
    QTest::addColumn<QString>("expected");
    QTest::newRow("whole second") << 0 << QStringLiteral("2024-05-01T08:30:00.000");
    QTest::newRow("milliseconds") << 123000 << QStringLiteral("2024-05-01T08:30:00.123");
    QTest::newRow("microseconds") << 123456 << QStringLiteral("2024-05-01T08:30:00.123456");
    QTest::newRow("micro only") << 7 << QStringLiteral("2024-05-01T08:30:00.000007");
}

void TestTimestamp::writesMillisecondsAndMicrosecondsOnlyWhenSet()
{
    QFETCH(int, micro);
    QFETCH(QString, expected);
    const Timestamp local = Timestamp::fromLocal(2024, 5, 1, 8, 30, 0, micro);
    QCOMPARE(local.toIso8601(), expected);
    QVERIFY(!local.isUtc());
}

void TestTimestamp::parsesIso8601Forms_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<qint64>("utcMicros"); // -1: compare with local reference
    QTest::addColumn<bool>("utc");

    // Milliseconds times 1000 give the microseconds that the UTC rows expect.
    const qint64 base
        = QDateTime(QDate(2024, 5, 1), QTime(8, 30), Qt::UTC).toMSecsSinceEpoch() * 1000;
    QTest::newRow("Z") << QStringLiteral("2024-05-01T08:30:00.000Z") << base << true;
    // An offset is converted and not kept: 16:30 at +08:00 and 03:30 at -0500 are both 08:30 UTC,
    // and the result counts as UTC.
    QTest::newRow("offset") << QStringLiteral("2024-05-01T16:30:00+08:00") << base << true;
    QTest::newRow("negative offset") << QStringLiteral("2024-05-01T03:30:00-0500") << base << true;
    QTest::newRow("micro Z") << QStringLiteral("2024-05-01T08:30:00.123456Z") << base + 123456
                             << true;
    // The seventh digit is cut off, not rounded, or the result would end in 457.
    QTest::newRow("nano cut") << QStringLiteral("2024-05-01T08:30:00.1234567Z") << base + 123456
                              << true;
    QTest::newRow("basic format") << QStringLiteral("20240501T083000Z") << base << true;
    QTest::newRow("blank separator") << QStringLiteral("2024-05-01 08:30Z") << base << true;
    QTest::newRow("local") << QStringLiteral("2024-05-01T08:30:00.000") << qint64(-1) << false;
    // -2 marks a date without a time, which reads as local midnight.
    QTest::newRow("local date only") << QStringLiteral("2024-05-01") << qint64(-2) << false;
}

void TestTimestamp::parsesIso8601Forms()
{
    QFETCH(QString, text);
    QFETCH(qint64, utcMicros);
    QFETCH(bool, utc);
    const std::optional<Timestamp> parsed = Timestamp::parseIso8601(text);
    // This check ends the slot for an unparsed text before the optional is dereferenced below.
    QVERIFY(parsed.has_value());
    QCOMPARE(parsed->isUtc(), utc);
    if (utcMicros == -1)
        QCOMPARE(*parsed, Timestamp::fromLocal(2024, 5, 1, 8, 30));
    else if (utcMicros == -2)
        QCOMPARE(*parsed, Timestamp::fromLocal(2024, 5, 1));
    else
        QCOMPARE(parsed->microsSinceEpoch(), utcMicros);
}

// Impossible dates are refused and not carried over, so April 31 does not become May 1. Year
// 300000 is some 9.4e18 microseconds from 1970, more than the 9.22e18 a signed 64-bit number
// holds, so it must fail instead of wrapping around.
void TestTimestamp::rejectsTextsThatAreNotDates_data()
{
    QTest::addColumn<QString>("text");
    QTest::newRow("empty") << QString();
    QTest::newRow("words") << QStringLiteral("yesterday");
    QTest::newRow("month 13") << QStringLiteral("2024-13-01T00:00:00");
    QTest::newRow("day 31 of April") << QStringLiteral("2024-04-31");
    QTest::newRow("too far ahead for microseconds") << QStringLiteral("+300000-01-01T00:00:00Z");
    QTest::newRow("too far back for microseconds") << QStringLiteral("-300000-01-01T00:00:00");
    QTest::newRow("trailing junk") << QStringLiteral("2024-05-01T08:30:00x");
}

void TestTimestamp::rejectsTextsThatAreNotDates()
{
    QFETCH(QString, text);
    QVERIFY(!Timestamp::parseIso8601(text).has_value());
}

void TestTimestamp::roundTripsLocalAndUtcText()
{
    // One reading of the clock serves the whole slot; a second call would give another time and
    // break the comparisons.
    const Timestamp now = Timestamp::now();
    QCOMPARE(Timestamp::parseIso8601(now.toIso8601()), std::optional<Timestamp>(now));
    // The parsed value is UTC while the original is local, so equality goes by the moment and not
    // by the flag.
    QCOMPARE(Timestamp::parseIso8601(now.toUtcIso8601()), std::optional<Timestamp>(now));
    QVERIFY(now.toUtcIso8601().endsWith(QLatin1Char('Z')));
    QVERIFY(Timestamp::parseIso8601(now.toUtcIso8601())->isUtc());
    QCOMPARE(Timestamp::parseIso8601(now.toUtcIso8601())->toLocalIso8601(), now.toIso8601());
}

// One microsecond before 1970 must round down to millisecond -1 with 999 microseconds, since -1 *
// 1000 + 999 = -1. Plain integer division would give millisecond 0.
void TestTimestamp::keepsMicrosecondsBeforeTheEpoch()
{
    const Timestamp t = Timestamp::fromMicrosSinceEpoch(-1, true);
    QCOMPARE(t.toIso8601(), QStringLiteral("1969-12-31T23:59:59.999999Z"));
    QCOMPARE(t.msecsSinceEpoch(), qint64(-1));
    QCOMPARE(t.microsOfMillisecond(), 999);
}

QTEST_GUILESS_MAIN(TestTimestamp)
#include "tst_timestamp.moc"
