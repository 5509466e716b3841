#pragma once

#include <QFile>
#include <QString>

#include <atomic>
#include <chrono>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

// A named pipe that nothing writes to, as a file the program is given: a
// reader that opens it waits until something writes to it. A watcher lets
// any reader go at once (it opens the pipe for writing and closes it again,
// so the reader sees its end) and remembers that someone opened it: a test
// of a way in that opens what it is given fails on that, instead of hanging.
class NamedPipe
{
public:
    explicit NamedPipe(const QString &path)
        : m_path(QFile::encodeName(path))
    {
        m_made = ::mkfifo(m_path.constData(), 0600) == 0;
        if (m_made)
            m_watcher = std::thread([this] { watch(); });
    }
    ~NamedPipe()
    {
        m_stop = true;
        if (m_watcher.joinable())
            m_watcher.join();
        if (m_made)
            ::unlink(m_path.constData());
    }
    NamedPipe(const NamedPipe &) = delete;
    NamedPipe &operator=(const NamedPipe &) = delete;

    bool made() const { return m_made; }
    // Whether anything opened the pipe to read it.
    bool wasOpened() const { return m_opened; }

private:
    void watch()
    {
        while (!m_stop) {
            // Opening for writing without blocking succeeds only while a
            // reader has it open (or waits in its open).
            const int fd = ::open(m_path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            if (fd >= 0) {
                m_opened = true;
                ::close(fd);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

    QByteArray m_path;
    bool m_made = false;
    std::atomic<bool> m_opened {false};
    std::atomic<bool> m_stop {false};
    std::thread m_watcher;
};
