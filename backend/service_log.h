#pragma once

#include <QString>
#include <QStringView>

#include <cstdint>
#include <mutex>

// The service's log: one line per call on standard error, with a UTC time.
// Callers never pass tokens, passwords or request bodies.
namespace ServiceLog {
// Every line is written escaped (escaped() below), so a value from outside
// (a path, a header, a file name, a title) can neither break the line nor
// turn its text around.
void write(const QString &line);
// The text with every line break of any kind (CR, LF, VT, FF, NEL, U+2028,
// U+2029), every other control character, every invisible format mark
// (bidirectional controls among them) and the backslash written as an
// escape: "\n", "\r", "\t", "\\", or "\u" and four hex digits ("\U" and
// eight beyond the first plane).
QString escaped(QStringView text);
// Writes the counts of lines left out by every RateLimitedLog, whose second
// has passed or not: the service stops.
void writeLeftOut();
} // namespace ServiceLog

// A kind of line written at most once a second, however often it happens
// (a client may make it happen thousands of times): the next line written
// tells how many were left out before it, and when none comes within the
// second, a line of its own tells it then (or when the service stops).
class RateLimitedLog
{
public:
    RateLimitedLog();
    ~RateLimitedLog();
    RateLimitedLog(const RateLimitedLog &) = delete;
    RateLimitedLog &operator=(const RateLimitedLog &) = delete;

    // `line()` makes the line, only when it is written.
    template<typename MakeLine> void write(MakeLine line)
    {
        std::unique_lock lock(m_mutex);
        if (!due()) {
            const bool first = ++m_skipped == 1;
            lock.unlock();
            if (first)
                leftOutSince();
            return;
        }
        m_lastLine = line();
        writeWithLeftOut(m_lastLine);
    }

    // Writes the count of lines left out since the last one written, when
    // there is one and its second has passed (any time with `now`). Returns
    // the milliseconds until the count is due, or -1 with none to write.
    std::int64_t writeLeftOut(bool now);

private:
    static std::int64_t nowMs();
    // Under m_mutex: whether a line is due now.
    bool due();
    // Under m_mutex.
    void writeWithLeftOut(const QString &line);
    // The first line left out since the last written: its count is written
    // once the second has passed.
    void leftOutSince();

    std::mutex m_mutex;
    std::int64_t m_last = 0;
    bool m_written = false;
    std::uint64_t m_skipped = 0;
    QString m_lastLine;
};
