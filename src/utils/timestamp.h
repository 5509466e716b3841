#pragma once

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <compare>
#include <optional>

// A point in time to the microsecond. QDateTime stops at milliseconds, but
// stored times and JSON files keep microseconds, so records carry this.
//
// Like the times of the stored files it remembers whether it was read as UTC
// (a text with a zone) or is a local time; comparisons look at the instant
// only. Text forms:
//   toIso8601():     "2024-05-01T08:30:00.000" (local) or "...000Z" (UTC),
//                    three more digits when the microseconds are not zero
//   toUtcIso8601():  always converted to UTC, always "Z"
//   parseIso8601():  any ISO-8601 date or date-time; no zone means local
class Timestamp
{
public:
    constexpr Timestamp() = default; // the epoch, local

    static Timestamp now();
    static constexpr Timestamp fromMicrosSinceEpoch(qint64 micros, bool utc = false)
    {
        Timestamp t;
        t.m_micros = micros;
        t.m_utc = utc;
        return t;
    }
    static Timestamp fromMSecsSinceEpoch(qint64 msecs, bool utc = false);
    // Keeps the QDateTime's zone kind: Qt::UTC stays UTC, anything else local.
    static Timestamp fromDateTime(const QDateTime &dateTime);
    // A local wall-clock time.
    static Timestamp fromLocal(int year, int month, int day, int hour = 0, int minute = 0,
                               int second = 0, int micro = 0);

    // Any ISO-8601 date-time: date with or without hyphens, "T" or a blank,
    // hours with optional minutes, seconds and fraction (digits past the
    // microseconds are cut), then optional "Z" or a numeric offset.
    static std::optional<Timestamp> parseIso8601(QStringView text);

    constexpr qint64 microsSinceEpoch() const { return m_micros; }
    qint64 msecsSinceEpoch() const; // rounded down
    constexpr bool isUtc() const { return m_utc; }
    Timestamp toUtc() const { return fromMicrosSinceEpoch(m_micros, true); }
    Timestamp toLocal() const { return fromMicrosSinceEpoch(m_micros, false); }
    // Millisecond precision; local or UTC as this one.
    QDateTime toDateTime() const;
    // 0..999: the microseconds beyond the millisecond.
    int microsOfMillisecond() const;

    Timestamp addMicros(qint64 micros) const
    {
        return fromMicrosSinceEpoch(m_micros + micros, m_utc);
    }
    Timestamp addSecs(qint64 secs) const { return addMicros(secs * 1000000); }

    QString toIso8601() const;
    QString toUtcIso8601() const { return toUtc().toIso8601(); }
    QString toLocalIso8601() const { return toLocal().toIso8601(); }

    friend constexpr bool operator==(const Timestamp &a, const Timestamp &b)
    {
        return a.m_micros == b.m_micros;
    }
    friend constexpr std::strong_ordering operator<=>(const Timestamp &a, const Timestamp &b)
    {
        return a.m_micros <=> b.m_micros;
    }

private:
    qint64 m_micros = 0;
    bool m_utc = false;
};

QDebug operator<<(QDebug debug, const Timestamp &timestamp);
