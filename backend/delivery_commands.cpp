#include "delivery_commands.h"

#include "service_log.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <optional>
#include <vector>

extern char **environ;

namespace {

using Clock = std::chrono::steady_clock;

// How long, past the stop, the watch waits for ended commands to be reaped
// (one stuck in the kernel may never be).
constexpr auto kCommandReapAfterStop = std::chrono::seconds(3);

// Between SIGTERM and SIGKILL for a command that is ended.
constexpr auto kCommandKillAfter = std::chrono::seconds(1);
// What one pass of the watch reads of one command's output at most, so a
// command that writes without pause holds up no other.
constexpr qint64 kCommandReadPerPass = 1024 * 1024;

// A descriptor that becomes readable when the process ends; -1 where the
// kernel has none (the watch then looks every 100 ms).
int openProcessFd(pid_t pid)
{
#ifdef SYS_pidfd_open
    const long fd = ::syscall(SYS_pidfd_open, pid, 0);
    return fd >= 0 ? int(fd) : -1;
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

int millisecondsUntil(Clock::time_point when, Clock::time_point now)
{
    if (when == Clock::time_point::max())
        return -1;
    if (when <= now)
        return 0;
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(when - now).count();
    return int(std::min<qint64>(wait, INT_MAX));
}

} // namespace

struct DeliveryCommands::Run
{
    QString client;
    QString target;
    QStringList arguments;
    bool blank = false;
    Started started;
    Finished finished;
    // The latest moment its turn may come.
    Clock::time_point startBy;
    // Its start plus the time limit.
    Clock::time_point deadline;
    pid_t pid = -1;
    int processFd = -1;
    int outputFd = -1;
    QByteArray head;
    qint64 dropped = 0;
    bool exited = false;
    int status = 0;
    // Set when the watch ends the command: why.
    std::optional<Outcome> endedAs;
    Clock::time_point killAt;
    bool killed = false;
};

namespace {

// Sends `signal` to the process group and the session that `leader`
// started, whatever process groups its members made since. The leader must
// not be reaped yet: until it is, its id names nobody else.
void signalSession(pid_t leader, int signal)
{
    ::kill(-leader, signal);
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        const pid_t pid = pid_t(entry.toLongLong(&number));
        if (!number || pid == leader)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid pgrp session ...": the fields after the
        // command's closing parenthesis.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 3 && fields.at(3).toLongLong() == leader)
            ::kill(pid, signal);
    }
}

} // namespace

DeliveryCommands::DeliveryCommands(QString program, int maxRunning, std::chrono::seconds turnWait,
                                   std::chrono::seconds timeLimit)
    : m_program(std::move(program))
    , m_maxRunning(std::max(1, maxRunning))
    , m_turnWait(turnWait)
    , m_timeLimit(timeLimit)
    , m_wakeFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
{
    m_thread = std::thread([this] { watch(); });
}

DeliveryCommands::~DeliveryCommands()
{
    finish(Clock::now());
    if (m_wakeFd >= 0)
        ::close(m_wakeFd);
}

void DeliveryCommands::run(const QString &client, const QString &target,
                           const QStringList &arguments, bool blank, Started started,
                           Finished finished)
{
    auto run = std::make_unique<Run>();
    run->client = client;
    run->target = target;
    run->arguments = arguments;
    run->blank = blank;
    run->started = std::move(started);
    run->finished = std::move(finished);
    run->startBy = Clock::now() + m_turnWait;
    QString why;
    {
        const std::lock_guard lock(m_mutex);
        std::deque<std::unique_ptr<Run>> &waiting = m_waiting[client];
        if (m_done || (m_finishing && Clock::now() + m_timeLimit > m_finishBy)) {
            why = QStringLiteral("the service is stopping");
        } else if (qsizetype(waiting.size()) >= m_maxRunning) {
            why = QStringLiteral("%1 of the client's codes wait already").arg(waiting.size());
        } else {
            if (waiting.empty())
                m_turns.push_back(client);
            waiting.push_back(std::move(run));
            wake();
            return;
        }
        if (waiting.empty())
            m_waiting.erase(client);
    }
    refuse(*run, why);
}

void DeliveryCommands::refuse(Run &run, const QString &why)
{
    ServiceLog::write(
        QStringLiteral("code delivery command not started for %1: %2").arg(run.target, why));
    try {
        run.started(false);
    } catch (...) {
    }
}

std::unique_ptr<DeliveryCommands::Run>
DeliveryCommands::nextInTurn(int free, const std::map<QString, int> &held)
{
    // The first client in the order of the turns among those holding the
    // fewest commands; one that holds some takes another slot only while
    // more than it holds stay free. A run that starts nothing takes its turn
    // under the same rule, so its answer comes when a real one's would.
    auto chosen = m_turns.end();
    int fewest = INT_MAX;
    for (auto turn = m_turns.begin(); turn != m_turns.end(); ++turn) {
        const auto it = held.find(*turn);
        const int holds = it == held.end() ? 0 : it->second;
        if (holds >= fewest || (holds > 0 && free <= holds))
            continue;
        chosen = turn;
        fewest = holds;
        if (holds == 0)
            break;
    }
    if (chosen == m_turns.end())
        return nullptr;
    const QString client = *chosen;
    m_turns.erase(chosen);
    const auto it = m_waiting.find(client);
    if (it == m_waiting.end() || it->second.empty())
        return nextInTurn(free, held);
    std::unique_ptr<Run> run = std::move(it->second.front());
    it->second.pop_front();
    if (it->second.empty())
        m_waiting.erase(it);
    else
        m_turns.push_back(client);
    return run;
}

void DeliveryCommands::stopBy(Clock::time_point deadline)
{
    {
        const std::lock_guard lock(m_mutex);
        m_finishBy = m_finishing ? std::min(m_finishBy, deadline) : deadline;
        m_finishing = true;
    }
    wake();
}

void DeliveryCommands::finish(Clock::time_point deadline)
{
    stopBy(deadline);
    {
        std::unique_lock lock(m_mutex);
        m_over.wait(lock, [this] { return m_done; });
    }
    if (m_thread.joinable())
        m_thread.join();
}

void DeliveryCommands::killAll()
{
    const std::lock_guard lock(m_mutex);
    for (const pid_t group : m_groups)
        signalSession(group, SIGKILL);
}

void DeliveryCommands::wake()
{
    const std::uint64_t one = 1;
    if (m_wakeFd >= 0) {
        [[maybe_unused]] const ssize_t written = ::write(m_wakeFd, &one, sizeof one);
    }
}

bool DeliveryCommands::start(Run &run)
{
    QList<QByteArray> encoded {QFile::encodeName(m_program)};
    for (const QString &argument : run.arguments)
        encoded << QFile::encodeName(argument);
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    int output[2];
    if (::pipe2(output, O_CLOEXEC) != 0)
        return false;
    ::fcntl(output[0], F_SETFL, ::fcntl(output[0], F_GETFL) | O_NONBLOCK);
    // No input, the pipe for both outputs, none of the service's open files
    // (no client's connection, no listening socket, no database file), a
    // session of its own (so it and what it starts are ended together) and
    // the default signal handling. posix_spawn neither copies the service
    // nor holds up its other threads while the child starts.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, output[1], STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    int error = 0;
    {
        // Known to killAll() from the moment it exists.
        const std::lock_guard lock(m_mutex);
        error = ::posix_spawnp(&pid, encoded.first().constData(), &actions, &attributes,
                               argv.data(), environ);
        if (error == 0)
            m_groups.insert(pid);
    }
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    ::close(output[1]);
    if (error != 0) {
        ::close(output[0]);
        return false;
    }
    run.pid = pid;
    run.outputFd = output[0];
    run.processFd = openProcessFd(pid);
    return true;
}

void DeliveryCommands::readOutput(Run &run)
{
    char buffer[64 * 1024];
    qint64 budget = kCommandReadPerPass;
    while (run.outputFd >= 0 && budget > 0) {
        const ssize_t n = ::read(run.outputFd, buffer, sizeof buffer);
        if (n > 0) {
            budget -= n;
            const qsizetype kept = std::min<qsizetype>(n, kOutputHeadBytes - run.head.size());
            run.head.append(buffer, kept);
            run.dropped += n - kept;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        // The end of the output (or a pipe that cannot be read).
        ::close(run.outputFd);
        run.outputFd = -1;
    }
}

void DeliveryCommands::conclude(Run &run)
{
    if (run.processFd >= 0)
        ::close(run.processFd);
    run.processFd = -1;
    Outcome outcome = Outcome::Delivered;
    if (run.endedAs)
        outcome = *run.endedAs;
    else if (!WIFEXITED(run.status) || WEXITSTATUS(run.status) != 0)
        outcome = Outcome::Failed;
    // On one line: the log escapes its line ends and controls, so nothing
    // it printed reads as a line of the service's own.
    if (!run.head.isEmpty())
        ServiceLog::write(
            QStringLiteral("code delivery command for %1 wrote: %2%3")
                .arg(run.target, QString::fromUtf8(run.head),
                     run.dropped > 0 ? QStringLiteral(" [%1 more bytes not kept]").arg(run.dropped)
                                     : QString()));
    switch (outcome) {
    case Outcome::Delivered:
        ServiceLog::write(
            QStringLiteral("code delivery command for %1 ended: delivered").arg(run.target));
        break;
    case Outcome::Failed:
        ServiceLog::write(
            QStringLiteral("code delivery command for %1 failed (%2): the code is not sent")
                .arg(run.target,
                     WIFEXITED(run.status)
                         ? QStringLiteral("exit status %1").arg(WEXITSTATUS(run.status))
                         : QStringLiteral("signal %1").arg(WTERMSIG(run.status))));
        break;
    case Outcome::TimedOut:
        ServiceLog::write(QStringLiteral("code delivery command for %1 did not end within %2 s "
                                         "and was ended: the code is not sent")
                              .arg(run.target, QString::number(m_timeLimit.count())));
        break;
    case Outcome::Stopped:
        ServiceLog::write(QStringLiteral("code delivery command for %1 was ended as the service "
                                         "stopped: the code is not sent")
                              .arg(run.target));
        break;
    }
    try {
        run.finished(outcome);
    } catch (...) {
    }
}

void DeliveryCommands::watch()
{
    std::vector<std::unique_ptr<Run>> running;
    for (;;) {
        const Clock::time_point now = Clock::now();
        std::vector<std::pair<std::unique_ptr<Run>, QString>> refused;
        std::vector<std::unique_ptr<Run>> starting;
        bool finishing = false;
        Clock::time_point finishBy;
        Clock::time_point next = Clock::time_point::max();
        {
            const std::lock_guard lock(m_mutex);
            finishing = m_finishing;
            finishBy = m_finishBy;
            // A run starts only with its whole time ahead: once the service
            // stops too soon for that, none waiting will start.
            const bool noMoreStarts = finishing && now + m_timeLimit > finishBy;
            for (auto it = m_waiting.begin(); it != m_waiting.end();) {
                std::deque<std::unique_ptr<Run>> &waiting = it->second;
                for (auto run = waiting.begin(); run != waiting.end();) {
                    if (noMoreStarts || (*run)->startBy <= now) {
                        refused.emplace_back(
                            std::move(*run),
                            noMoreStarts
                                ? QStringLiteral("the service stops before its time would end")
                                : QStringLiteral("no turn within %1 s (%2 running)")
                                      .arg(m_turnWait.count())
                                      .arg(m_maxRunning));
                        run = waiting.erase(run);
                    } else {
                        next = std::min(next, (*run)->startBy);
                        ++run;
                    }
                }
                if (!waiting.empty()) {
                    ++it;
                    continue;
                }
                // Nothing of the client's waits any more: its turn goes
                // too, so a code it asks later takes a turn behind those
                // asked meanwhile.
                m_turns.erase(std::remove(m_turns.begin(), m_turns.end(), it->first),
                              m_turns.end());
                it = m_waiting.erase(it);
            }
            std::map<QString, int> held;
            for (const auto &run : running)
                ++held[run->client];
            int free = m_maxRunning - int(running.size());
            while (free > 0) {
                std::unique_ptr<Run> run = nextInTurn(free, held);
                if (!run)
                    break;
                if (!run->blank) {
                    --free;
                    ++held[run->client];
                }
                starting.push_back(std::move(run));
            }
        }
        for (auto &[run, why] : refused)
            refuse(*run, why);
        for (auto &run : starting) {
            if (run->blank) {
                // A turn and nothing to run: over as it starts.
                try {
                    run->started(true);
                    run->finished(Outcome::Delivered);
                } catch (...) {
                }
                continue;
            }
            if (start(*run)) {
                run->deadline = Clock::now() + m_timeLimit;
                ServiceLog::write(
                    QStringLiteral("code delivery command started for %1").arg(run->target));
                try {
                    run->started(true);
                } catch (...) {
                }
                running.push_back(std::move(run));
                continue;
            }
            refuse(*run, QStringLiteral("it could not start"));
        }
        if (finishing && !running.empty()
            && now >= finishBy + kCommandKillAfter + kCommandReapAfterStop) {
            // Killed and still not gone: the service does not wait for it.
            for (const auto &run : running) {
                ServiceLog::write(QStringLiteral("code delivery command for %1 (process %2) "
                                                 "could not be ended")
                                      .arg(run->target, QString::number(run->pid)));
                if (run->outputFd >= 0)
                    ::close(run->outputFd);
                run->outputFd = -1;
                run->exited = true;
                run->endedAs = Outcome::Stopped;
                run->head.clear();
                conclude(*run);
            }
            running.clear();
        }
        if (finishing && running.empty()) {
            const std::lock_guard lock(m_mutex);
            if (m_waiting.empty()) {
                m_done = true;
                m_over.notify_all();
                return;
            }
            continue;
        }

        // Commands past their time (or the service's stop) are ended, with
        // all they started: SIGTERM, then SIGKILL.
        for (const auto &run : running) {
            if (run->exited)
                continue;
            const Clock::time_point due
                = finishing ? std::min(run->deadline, finishBy) : run->deadline;
            if (!run->endedAs && due <= now) {
                run->endedAs
                    = finishing && finishBy <= run->deadline ? Outcome::Stopped : Outcome::TimedOut;
                signalSession(run->pid, SIGTERM);
                run->killAt = now + kCommandKillAfter;
            }
            if (run->endedAs && !run->killed && run->killAt <= now) {
                signalSession(run->pid, SIGKILL);
                run->killed = true;
            }
            if (!run->endedAs)
                next = std::min(next, due);
            else if (!run->killed)
                next = std::min(next, run->killAt);
            if (run->processFd < 0)
                next = std::min(next, now + std::chrono::milliseconds(100));
        }
        if (finishing)
            next = std::min(next, finishBy + kCommandKillAfter + kCommandReapAfterStop);

        std::vector<pollfd> watched {{m_wakeFd, POLLIN, 0}};
        for (const auto &run : running) {
            if (run->outputFd >= 0)
                watched.push_back({run->outputFd, POLLIN, 0});
            if (!run->exited && run->processFd >= 0)
                watched.push_back({run->processFd, POLLIN, 0});
        }
        ::poll(watched.data(), nfds_t(watched.size()), millisecondsUntil(next, Clock::now()));
        std::uint64_t woken = 0;
        [[maybe_unused]] const ssize_t drained = ::read(m_wakeFd, &woken, sizeof woken);

        for (auto it = running.begin(); it != running.end();) {
            Run &run = **it;
            readOutput(run);
            if (!run.exited) {
                siginfo_t info {};
                // Ended, not yet reaped: its id still names its session, so
                // what it left running there is ended before it is reaped
                // and forgotten (killAll() never signals a reused id).
                if (::waitid(P_PID, id_t(run.pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0
                    && info.si_pid == run.pid) {
                    signalSession(run.pid, SIGKILL);
                    const std::lock_guard lock(m_mutex);
                    int status = 0;
                    if (::waitpid(run.pid, &status, WNOHANG) == run.pid) {
                        run.exited = true;
                        run.status = status;
                        m_groups.erase(run.pid);
                    }
                }
            }
            if (run.exited && run.outputFd >= 0) {
                // What it wrote before it ended is all in the pipe; what it
                // left behind was ended with it and is not waited for.
                readOutput(run);
                if (run.outputFd >= 0) {
                    ::close(run.outputFd);
                    run.outputFd = -1;
                }
            }
            if (run.exited) {
                conclude(run);
                it = running.erase(it);
            } else {
                ++it;
            }
        }
    }
}
