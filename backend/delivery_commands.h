#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sys/types.h>

// Runs the code delivery command, one run per code, on a thread of its own
// that watches every run: at most `maxRunning` at once (the others wait
// their turn), each ended (with what it started) when it has not finished
// `timeLimit` after it was handed over, its turn's wait included, and each
// reaped the moment it ends. A run's output (standard output and error
// together) is read apart from the service's log: only its first
// kOutputHeadBytes are kept and written to the log as one line marked as the
// command's, the rest is read and dropped.
class DeliveryCommands
{
public:
    static constexpr qsizetype kOutputHeadBytes = 2048;

    enum class Outcome {
        Delivered, // ended with status 0
        Failed, // ended with another status, or by a signal of its own
        TimedOut, // ended at its time limit
        NotStarted, // could not start, or found no turn within its time limit
        Stopped, // ended because the service stopped
    };
    using Finished = std::function<void(Outcome)>;

    // `program`: a name without a slash is looked up on PATH.
    DeliveryCommands(QString program, int maxRunning, std::chrono::seconds timeLimit);
    ~DeliveryCommands();
    DeliveryCommands(const DeliveryCommands &) = delete;
    DeliveryCommands &operator=(const DeliveryCommands &) = delete;

    // From any thread; returns at once. `target` names the run in the log.
    // `finished` is called once, on the watching thread (or on this one,
    // once finish() is over), when the run is over.
    void run(const QString &target, const QStringList &arguments, Finished finished);

    // The service stops: runs still waiting may start and running ones may
    // end until `deadline`; then what still runs is sent SIGTERM, and
    // SIGKILL a second later, and reaped. Returns once nothing runs. Runs
    // handed over afterwards do not start.
    void finish(std::chrono::steady_clock::time_point deadline);

    // The service exits at once: every running command (with what it
    // started) is killed, without waiting for anything.
    void killAll();

private:
    struct Run;
    void watch();
    bool start(Run &run);
    void readOutput(Run &run);
    void conclude(Run &run);
    void wake();

    const QString m_program;
    const int m_maxRunning;
    const std::chrono::seconds m_timeLimit;
    int m_wakeFd = -1;

    std::mutex m_mutex;
    std::condition_variable m_over;
    std::deque<std::unique_ptr<Run>> m_waiting;
    // Process groups of the runs started and not yet reaped.
    std::set<pid_t> m_groups;
    bool m_finishing = false;
    std::chrono::steady_clock::time_point m_finishBy;
    bool m_done = false;
    std::thread m_thread;
};
