/*
 * Writes log lines to standard error, each escaped and stamped with UTC time, and reports how many
 * repeats of a rate-limited line were dropped. A log that drops its first line since the last
 * report wakes a single background thread, which asks the registered logs how long their counts
 * must wait and sleeps until the earliest is due. Locks nest in one order: the registry's mutex,
 * then a log's own, then the one around the write.
 */
#include "service_log.h"

#include <QDateTime>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace {

// One line at a time. Not a local static: it must outlive LeftOutWriter,
// whose thread may write until it is ended as the process exits.
std::mutex writeMutex;

bool needsEscape(char32_t c)
{
    // Printable ASCII skips the category lookup. The backslash is escaped too, so a literal
    // backslash followed by n in the input cannot pass for an escaped line break.
    if (c >= 0x20 && c < 0x7f)
        return c == '\\';
    switch (QChar::category(c)) {
    case QChar::Other_Control: // C0, DEL, C1 (NEL among them)
    case QChar::Other_Format: // bidirectional controls, zero-width marks
    case QChar::Separator_Line: // U+2028
    case QChar::Separator_Paragraph: // U+2029
    case QChar::Other_Surrogate: // half of a pair
        return true;
    default:
        return false;
    }
}

void appendEscape(QString &out, char32_t c)
{
    switch (c) {
    case '\n':
        out += QLatin1String("\\n");
        return;
    case '\r':
        out += QLatin1String("\\r");
        return;
    case '\t':
        out += QLatin1String("\\t");
        return;
    case '\\':
        out += QLatin1String("\\\\");
        return;
    default:
        break;
    }
    if (c > 0xffff)
        out += QStringLiteral("\\U%1").arg(uint(c), 8, 16, QLatin1Char('0'));
    else
        out += QStringLiteral("\\u%1").arg(uint(c), 4, 16, QLatin1Char('0'));
}

// Writes the counts of the lines RateLimitedLog left out once their second
// has passed, on a thread of its own that sleeps while there are none.
class LeftOutWriter
{
public:
    static LeftOutWriter &instance()
    {
        static LeftOutWriter writer;
        return writer;
    }

    ~LeftOutWriter()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        // The mutex is free again here because run() must retake it to see m_stopping and return;
        // joining while holding it would deadlock.
        m_wake.notify_all();
        if (m_thread.joinable())
            m_thread.join();
    }

    void add(RateLimitedLog *log)
    {
        const std::lock_guard lock(m_mutex);
        m_logs.insert(log);
    }
    void remove(RateLimitedLog *log)
    {
        // run() and writeAll() hold this mutex while they use the logs, so once the erase is done
        // neither can still be touching the log being destroyed.
        const std::lock_guard lock(m_mutex);
        m_logs.erase(log);
    }
    // A log has left a line out: its count is due within a second.
    void wake()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_woken = true;
            // The thread starts with the first line left out, so a process that drops none has no
            // extra thread, and none starts once stopping has begun.
            if (!m_thread.joinable() && !m_stopping)
                m_thread = std::thread([this] { run(); });
        }
        m_wake.notify_one();
    }
    void writeAll()
    {
        const std::lock_guard lock(m_mutex);
        for (RateLimitedLog *log : m_logs)
            log->writeLeftOut(true);
    }

private:
    LeftOutWriter() = default;

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            // Cleared before the scan. A wake() during the scan blocks on the mutex until the wait
            // releases it, then sets the flag, so it is not lost.
            m_woken = false;
            std::int64_t next = -1;
            for (RateLimitedLog *log : m_logs) {
                const std::int64_t due = log->writeLeftOut(false);
                // Keeps the shortest wait: logs answering 700 and 300 make the thread sleep 300
                // ms, then scan all again.
                if (due >= 0 && (next < 0 || due < next))
                    next = due;
            }
            const auto woken = [this] { return m_stopping || m_woken; };
            if (next < 0)
                m_wake.wait(lock, woken);
            else
                m_wake.wait_for(lock, std::chrono::milliseconds(next), woken);
        }
    }

    // Taken before a log's own mutex, never after it.
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::set<RateLimitedLog *> m_logs;
    std::thread m_thread;
    bool m_woken = false;
    bool m_stopping = false;
};

} // namespace

QString ServiceLog::escaped(QStringView text)
{
    qsizetype first = 0;
    // A surrogate counts as needing an escape, so text with characters beyond the first plane
    // leaves this fast path and has its pairs joined below.
    while (first < text.size() && !needsEscape(text.at(first).unicode()))
        ++first;
    if (first == text.size())
        return text.toString();
    QString out = text.left(first).toString();
    for (qsizetype i = first; i < text.size(); ++i) {
        char32_t c = text.at(i).unicode();
        // A valid pair is judged as one character, so an emoji stays readable; a lone half keeps
        // its surrogate value and is escaped.
        if (QChar::isHighSurrogate(c) && i + 1 < text.size() && text.at(i + 1).isLowSurrogate()) {
            c = QChar::surrogateToUcs4(text.at(i), text.at(i + 1));
            ++i;
        }
        if (needsEscape(c))
            appendEscape(out, c);
        else
            out += QString::fromUcs4(&c, 1);
    }
    return out;
}

void ServiceLog::write(const QString &line)
{
    const QByteArray text = (QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs)
                             + QLatin1Char(' ') + escaped(line) + QLatin1Char('\n'))
                                .toUtf8();
    const std::lock_guard lock(writeMutex);
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
}

void ServiceLog::writeLeftOut()
{
    LeftOutWriter::instance().writeAll();
}

RateLimitedLog::RateLimitedLog()
{
    LeftOutWriter::instance().add(this);
}

RateLimitedLog::~RateLimitedLog()
{
    LeftOutWriter::instance().remove(this);
}

std::int64_t RateLimitedLog::nowMs()
{
    // A steady clock, so setting the system time neither stretches nor shortens the one-second
    // gap.
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool RateLimitedLog::due()
{
    const std::int64_t now = nowMs();
    // m_written lets the first line through whatever the clock reads. After a line at 5000 ms, one
    // at 5999 is left out and one at 6000 is written.
    if (m_written && now - m_last < 1000)
        return false;
    m_written = true;
    m_last = now;
    return true;
}

void RateLimitedLog::writeWithLeftOut(const QString &line)
{
    // Taking the count also resets it, so the background thread does not report the same lines
    // again.
    const std::uint64_t skipped = std::exchange(m_skipped, 0);
    if (skipped == 0)
        return ServiceLog::write(line);
    ServiceLog::write(
        line + QStringLiteral(" (and %1 more like it since the last such line)").arg(skipped));
}

void RateLimitedLog::leftOutSince()
{
    LeftOutWriter::instance().wake();
}

std::int64_t RateLimitedLog::writeLeftOut(bool now)
{
    const std::lock_guard lock(m_mutex);
    if (m_skipped == 0)
        return -1;
    // With the last line at 5000 ms and now 5300, 700 ms remain. Writing the count leaves m_last
    // alone, so it does not delay the next real line.
    const std::int64_t wait = m_last + 1000 - nowMs();
    if (!now && wait > 0)
        return wait;
    // The line they were like is the last one written.
    ServiceLog::write(QStringLiteral("(and %1 more like it since the last such line: %2)")
                          .arg(std::exchange(m_skipped, 0))
                          .arg(m_lastLine));
    return -1;
}
