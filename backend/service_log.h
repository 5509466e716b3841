#pragma once

#include <QString>

#include <cstdint>
#include <mutex>

// The service's log: one line per call on standard error, with a UTC time.
// Callers never pass tokens, passwords or request bodies.
namespace ServiceLog {
void write(const QString &line);
}

// A kind of line written at most once a second, however often it happens
// (a client may make it happen thousands of times): the next line written
// tells how many were left out before it.
class RateLimitedLog
{
public:
    // `line()` makes the line, only when it is written.
    template<typename MakeLine> void write(MakeLine line)
    {
        std::uint64_t skipped = 0;
        if (!due(&skipped))
            return;
        QString text = line();
        if (skipped > 0)
            text += QStringLiteral(" (and %1 more like it since the last such line)").arg(skipped);
        ServiceLog::write(text);
    }

private:
    bool due(std::uint64_t *skipped);

    std::mutex m_mutex;
    std::int64_t m_last = 0;
    bool m_written = false;
    std::uint64_t m_skipped = 0;
};
