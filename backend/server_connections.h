#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>

// Every connection the server holds: counted in all and per client address
// against the caps, and reachable while the server shuts down; and the
// refusals being answered, counted against the descriptors kept for them.
// Sessions leave it from their destructors, on any thread.
//
// A connection that has sent nothing yet is silent: when the connections
// are at their cap, a newcomer whose address holds fewer than another
// takes the place of the oldest silent connection of the address holding
// most (among those that have one), unless there is no cap per address.
class ServerConnections
{
public:
    enum class Admission { Admitted, TooMany, TooManyFromClient };
    // What a session is told, on the server's strand.
    enum class Notice {
        Drain, // the server begins to shut down
        Cut, // its grace period is over
        GiveUpPlace, // a silent connection whose place went to a newcomer
    };
    struct Decision
    {
        Admission admission = Admission::Admitted;
        // The connections open in all (TooMany) or from the client
        // (TooManyFromClient), for the log.
        int open = 0;
        // A silent connection whose place the newcomer took: its client,
        // how many it had open, and its notice, to call once admit() is
        // done.
        std::string evictedClient;
        int evictedOpen = 0;
        std::function<void()> evict;
    };

    // Connections open at once, in all and from one client address (0: no
    // cap per address), and refusals being answered at once.
    ServerConnections(int cap, int perClientCap, int refusalCap);

    int cap() const { return m_cap; }
    int perClientCap() const { return m_perClientCap; }

    std::atomic<bool> draining {false};
    // The grace period is over: work that has not started is dropped.
    std::atomic<bool> cut {false};

    Decision admit(const std::string &client);

    // A new session, silent until heard() (called on the server's strand).
    void track(const void *session, const std::string &client, std::function<void(Notice)> notice);
    // The session's first byte came: false when its place went to another
    // meanwhile (it is then told GiveUpPlace, or was already).
    bool heard(const void *session);
    void release(const void *session, const std::string &client);

    // A refusal about to be answered: false when those being answered hold
    // every descriptor kept for them (it is then closed at once).
    bool holdRefusal();
    void releaseRefusal();
    int refusalsAnswered();

    // Connections and refusals open.
    int count();

    // Begins the shutdown (every tracked session is told to drain), or,
    // with `cutNow`, ends its grace period.
    void shutDownAll(bool cutNow);

    // Called when the last connection goes while draining.
    void setOnEmpty(std::function<void()> callback);

private:
    struct Tracked
    {
        std::string client;
        std::function<void(Notice)> notice;
        // Its turn among the silent connections (0: it has spoken).
        std::uint64_t silentSince = 0;
        // Its place went to another connection: it counts no more.
        bool placeGiven = false;
    };

    // With the lock held: how many connections `client` has open, and the
    // index of clients with silent connections kept in step with it.
    int openFrom(const std::string &client) const;
    void unindex(const std::string &client);
    void index(const std::string &client);
    void forgetSilent(Tracked &tracked);
    std::function<void()> emptied();

    const int m_cap;
    const int m_perClientCap;
    const int m_refusalCap;
    std::mutex m_mutex;
    int m_total = 0;
    int m_refusing = 0;
    std::unordered_map<std::string, int> m_perClient;
    std::unordered_map<const void *, Tracked> m_sessions;
    // Each client's silent connections, oldest first; clients with any, by
    // the connections they have open.
    std::unordered_map<std::string, std::map<std::uint64_t, const void *>> m_silent;
    std::set<std::pair<int, std::string>> m_silentClients;
    std::uint64_t m_lastSilent = 0;
    std::function<void()> m_onEmpty;
};
