#include "service_log.h"

#include <QDateTime>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <utility>

void ServiceLog::write(const QString &line)
{
    static std::mutex mutex;
    const QByteArray text = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)
                             + QLatin1Char(' ') + line + QLatin1Char('\n'))
                                .toUtf8();
    std::lock_guard lock(mutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

bool RateLimitedLog::due(std::uint64_t *skipped)
{
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::steady_clock::now().time_since_epoch())
                                 .count();
    const std::lock_guard lock(m_mutex);
    if (m_written && now - m_last < 1000) {
        ++m_skipped;
        return false;
    }
    m_written = true;
    m_last = now;
    *skipped = std::exchange(m_skipped, 0);
    return true;
}
