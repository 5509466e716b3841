/*
 * Keeps a point in time as microseconds since the epoch with a UTC flag, and converts it to and
 * from QDateTime and ISO 8601 text. QDateTime stops at milliseconds, so the remaining microseconds
 * are split off and carried separately in both directions. The flag does not move the instant; it
 * decides whether the time is shown as UTC or local.
 */
#include "utils/timestamp.h"

#include <QDebug>
#include <QRegularExpression>

#include <chrono>
#include <limits>

namespace {

constexpr qint64 kMicrosPerMs = 1000;

// C++ division rounds toward zero, which is wrong for times before 1970: -1500 / 1000 gives -1 and
// is corrected to -2.
qint64 floorDiv(qint64 a, qint64 b)
{
    qint64 q = a / b;
    if ((a % b != 0) && ((a < 0) != (b < 0)))
        --q;
    return q;
}

// Never negative for a positive b: -1500 and 1000 give 500, which matches the quotient -2 of
// floorDiv.
qint64 floorMod(qint64 a, qint64 b)
{
    return a - floorDiv(a, b) * b;
}

} // namespace

Timestamp Timestamp::now()
{
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return fromMicrosSinceEpoch(
        std::chrono::duration_cast<std::chrono::microseconds>(since).count());
}

Timestamp Timestamp::fromMSecsSinceEpoch(qint64 msecs, bool utc)
{
    return fromMicrosSinceEpoch(msecs * kMicrosPerMs, utc);
}

Timestamp Timestamp::fromDateTime(const QDateTime &dateTime)
{
    // Only Qt::UTC sets the flag. A time with another zone or offset keeps its instant but not its
    // zone.
    return fromMSecsSinceEpoch(dateTime.toMSecsSinceEpoch(), dateTime.timeSpec() == Qt::UTC);
}

Timestamp Timestamp::fromLocal(int year, int month, int day, int hour, int minute, int second,
                               int micro)
{
    const QDateTime local(QDate(year, month, day), QTime(hour, minute, second, micro / 1000),
                          Qt::LocalTime);
    // QTime takes whole milliseconds, so 123456 microseconds go in as 123 and the other 456 are
    // added here.
    return fromMicrosSinceEpoch(local.toMSecsSinceEpoch() * kMicrosPerMs + micro % 1000);
}

qint64 Timestamp::msecsSinceEpoch() const
{
    return floorDiv(m_micros, kMicrosPerMs);
}

int Timestamp::microsOfMillisecond() const
{
    return static_cast<int>(floorMod(m_micros, kMicrosPerMs));
}

QDateTime Timestamp::toDateTime() const
{
    return QDateTime::fromMSecsSinceEpoch(msecsSinceEpoch(), m_utc ? Qt::UTC : Qt::LocalTime);
}

QString Timestamp::toIso8601() const
{
    QString text = toDateTime().toString(QStringLiteral("yyyy-MM-dd'T'HH:mm:ss.zzz"));
    const int extra = microsOfMillisecond();
    // Follows the three millisecond digits directly, so zero padding is essential: 123 ms and 5 µs
    // must read ".123005", not ".1235".
    if (extra != 0)
        text += QStringLiteral("%1").arg(extra, 3, 10, QLatin1Char('0'));
    if (m_utc)
        text += QLatin1Char('Z');
    return text;
}

namespace {

// Milliseconds as microseconds, or nothing for a time too far from the epoch
// to hold in microseconds (a year past about ±290,000).
std::optional<qint64> microsFromMsecs(qint64 msecs, int extraMicros)
{
    // The spare millisecond leaves room for the up to 999 microseconds added below, so neither
    // step can overflow.
    constexpr qint64 kLimit = std::numeric_limits<qint64>::max() / kMicrosPerMs - 1;
    if (msecs > kLimit || msecs < -kLimit)
        return std::nullopt;
    return msecs * kMicrosPerMs + extraMicros;
}

} // namespace

std::optional<Timestamp> Timestamp::parseIso8601(QStringView text)
{
    // Separators are optional and the time may stop after hours or minutes. A zone is accepted
    // only after a time.
    static const QRegularExpression pattern(QStringLiteral(
        R"(^([+-]?\d{4,6})-?(\d\d)-?(\d\d)(?:[ T](\d\d)(?::?(\d\d)(?::?(\d\d)(?:[.,](\d+))?)?)?)"
        R"(( ?[zZ]| ?([-+])(\d\d)(?::?(\d\d))?)?)?$)"));
    const QRegularExpressionMatch match = pattern.match(text);
    if (!match.hasMatch())
        return std::nullopt;

    // Groups that took no part in the match are empty and give 0, so a date alone means midnight.
    const auto number = [&match](int group, int fallback = 0) {
        const QStringView captured = match.capturedView(group);
        return captured.isEmpty() ? fallback : captured.toInt();
    };

    const QDate date(number(1), number(2), number(3));
    const int hour = number(4);
    const int minute = number(5);
    const int second = number(6);
    int micro = 0;
    const QStringView fraction = match.capturedView(7);
    if (!fraction.isEmpty()) {
        // Scales to six digits: "5" becomes 500000, and digits past the sixth are cut, not
        // rounded.
        QString digits = fraction.left(6).toString();
        while (digits.size() < 6)
            digits += QLatin1Char('0');
        micro = digits.toInt();
    }
    const QTime time(hour, minute, second, micro / 1000);
    // The pattern checks digits only; this turns down February 30 or hour 24.
    if (!date.isValid() || !time.isValid())
        return std::nullopt;

    const bool hasZone = match.capturedLength(8) > 0;
    if (!hasZone) {
        const QDateTime local(date, time, Qt::LocalTime);
        const std::optional<qint64> micros = microsFromMsecs(local.toMSecsSinceEpoch(), micro % 1000);
        if (!micros)
            return std::nullopt;
        return fromMicrosSinceEpoch(*micros);
    }

    qint64 offsetMinutes = 0;
    // Group 9 is the sign, which "Z" lacks, so its offset stays 0.
    if (match.capturedLength(9) > 0) {
        const int offsetHours = number(10);
        const int offsetMins = number(11);
        if (offsetHours > 23 || offsetMins > 59)
            return std::nullopt;
        offsetMinutes = offsetHours * 60 + offsetMins;
        if (match.capturedView(9) == u"-")
            offsetMinutes = -offsetMinutes;
    }
    const QDateTime utc(date, time, Qt::UTC);
    // The clock reading was taken as UTC, so the offset is subtracted: 10:00+02:00 gives 08:00
    // UTC.
    const std::optional<qint64> micros
        = microsFromMsecs(utc.toMSecsSinceEpoch() - offsetMinutes * 60 * 1000, micro % 1000);
    if (!micros)
        return std::nullopt;
    return fromMicrosSinceEpoch(*micros, true);
}

QDebug operator<<(QDebug debug, const Timestamp &timestamp)
{
    // Restores the caller's spacing setting, which nospace changes.
    QDebugStateSaver saver(debug);
    debug.nospace() << "Timestamp(" << timestamp.toIso8601() << ')';
    return debug;
}
