#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include <sys/types.h>

// Runs the code delivery command, one run per code, on a thread of its own
// that watches every run: at most `maxRunning` at once. The others wait
// their turn, taken in turn by client (one client's many runs never keep
// another's waiting behind them all), at most `maxRunning` of them from one
// client, and each at most `turnWait`. The slots are shared by client: a
// client with commands running waits behind clients with fewer, and one
// running k commands starts another only while more than k slots are free,
// so one client alone holds at most half of them and another's code finds
// one free. A run starts only within `turnWait`, and
// only with its whole `timeLimit` ahead of it. Each is ended (with all of its
// session) when it has not finished `timeLimit` after its start, and reaped
// the moment it ends; what it left running in its session is ended then too.
// A run's output (standard output and error together) is read apart from the
// service's log: only its first kOutputHeadBytes are kept and written to the
// log as one line marked as the command's, the rest is read and dropped.
class DeliveryCommands
{
public:
    static constexpr qsizetype kOutputHeadBytes = 2048;

    enum class Outcome {
        Delivered, // ended with status 0
        Failed, // ended with another status, or by a signal of its own
        TimedOut, // ended at its time limit
        Stopped, // ended because the service stopped
    };
    // Whether the run started (false: it found no turn in time, could not
    // start, or the service stops first).
    using Started = std::function<void(bool)>;
    using Finished = std::function<void(Outcome)>;

    // `program`: a name without a slash is looked up on PATH.
    DeliveryCommands(QString program, int maxRunning, std::chrono::seconds turnWait,
                     std::chrono::seconds timeLimit);
    ~DeliveryCommands();
    DeliveryCommands(const DeliveryCommands &) = delete;
    DeliveryCommands &operator=(const DeliveryCommands &) = delete;

    // From any thread; returns at once. `client` is whose turn it takes,
    // `target` names the run in the log. `started` is called once, on the
    // watching thread (or on this one), when the run starts or will not;
    // `finished` once after a run that started is over. A `blank` run takes
    // its turn like any other and starts nothing: it is over at once.
    void run(const QString &client, const QString &target, const QStringList &arguments, bool blank,
             Started started, Finished finished);

    // The service stops: runs still waiting start only while their whole
    // time limit ends before `deadline` (the others are refused now), and
    // running ones may end until it; then what still runs is sent SIGTERM,
    // and SIGKILL a second later, and reaped. Returns at once.
    void stopBy(std::chrono::steady_clock::time_point deadline);
    // stopBy(), then returns once nothing runs. Runs handed over afterwards
    // do not start.
    void finish(std::chrono::steady_clock::time_point deadline);

    // The service exits at once: every running command (with what it
    // started) is killed, without waiting for anything.
    void killAll();

private:
    struct Run;
    void watch();
    // With the lock held: the next run whose turn it is, or none, with
    // `free` slots free and the commands each client `held` running.
    std::unique_ptr<Run> nextInTurn(int free, const std::map<QString, int> &held);
    void refuse(Run &run, const QString &why);
    bool start(Run &run);
    void readOutput(Run &run);
    void conclude(Run &run);
    void wake();

    const QString m_program;
    const int m_maxRunning;
    const std::chrono::seconds m_turnWait;
    const std::chrono::seconds m_timeLimit;
    int m_wakeFd = -1;

    std::mutex m_mutex;
    std::condition_variable m_over;
    // The runs waiting, by client, and the clients in the order of their
    // turns: a client has a turn while it has a run waiting.
    std::map<QString, std::deque<std::unique_ptr<Run>>> m_waiting;
    std::deque<QString> m_turns;
    // Process groups of the runs started and not yet reaped.
    std::set<pid_t> m_groups;
    bool m_finishing = false;
    std::chrono::steady_clock::time_point m_finishBy;
    bool m_done = false;
    std::thread m_thread;
};
