#pragma once

#include <atomic>
#include <chrono>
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
// When the connections are at their cap (and there is a cap per address),
// a connection that is not in the middle of being answered gives way to a
// newcomer: first one idle after an answer (kept alive), the longest idle
// of the address holding most, whatever the counts; else, where an address
// holds more than the newcomer's would with it, the oldest of that
// address's connections with only part of a header after the header
// grace (silent_timeout_seconds, counted over all the headers the
// connection has sent), or else its oldest silent one (it has
// sent nothing yet). An address's only connection never gives way but
// when idle after an answer.
class ServerConnections
{
public:
    enum class Admission { Admitted, TooMany, TooManyFromClient };
    // What a session is told, on the server's strand.
    enum class Notice {
        Drain, // the server begins to shut down
        Cut, // its grace period is over
        GiveUpPlace, // a connection whose place went to a newcomer
    };
    // What a connection does, as far as giving way goes.
    enum class Activity {
        Silent, // it has sent nothing yet
        Header, // part of a request's header has come
        Idle, // answered, it waits for its next request
        Busy, // its request is being read past its header, handled or answered
    };
    struct Decision
    {
        Admission admission = Admission::Admitted;
        // The connections open in all (TooMany) or from the client
        // (TooManyFromClient), for the log.
        int open = 0;
        // A connection whose place the newcomer took: its client, how many
        // it had open, what it was doing, and its notice, to call once
        // admit() is done.
        std::string evictedClient;
        int evictedOpen = 0;
        Activity evictedActivity = Activity::Silent;
        std::function<void()> evict;
    };

    // Connections open at once, in all and from one client address (0: no
    // cap per address), and refusals being answered at once; how long a
    // header may be coming before its connection may give way.
    ServerConnections(int cap, int perClientCap, int refusalCap,
                      std::chrono::steady_clock::duration headerGrace = std::chrono::seconds(5));

    int cap() const { return m_cap; }
    int perClientCap() const { return m_perClientCap; }

    std::atomic<bool> draining {false};
    // The grace period is over: work that has not started is dropped.
    std::atomic<bool> cut {false};

    Decision admit(const std::string &client);

    // A new session, silent until it says otherwise (called on the
    // server's strand).
    void track(const void *session, const std::string &client, std::function<void(Notice)> notice);
    // The session now does `activity`: false when its place went to
    // another meanwhile (it is then told GiveUpPlace, or was already).
    bool moveTo(const void *session, Activity activity);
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
    using Clock = std::chrono::steady_clock;
    // The connections that may give way, of one kind: each client's, oldest
    // first, and the clients with any, by the connections they have open.
    enum Kind { kIdle, kStaleHeader, kSilent, kKinds };
    struct Candidates
    {
        std::unordered_map<std::string, std::map<std::uint64_t, const void *>> byClient;
        std::set<std::pair<int, std::string>> clients;
    };
    struct Tracked
    {
        std::string client;
        std::function<void(Notice)> notice;
        Activity activity = Activity::Silent;
        // Its turn among the candidates of `kind` (0: none), or among the
        // headers not yet past their grace.
        std::uint64_t turn = 0;
        int kind = kKinds;
        bool freshHeader = false;
        Clock::time_point headerSince;
        // When its header's grace is over: the grace is the connection's,
        // shared by the headers of all its requests, so that one that keeps
        // a slow header coming, request after request, gives way like one
        // whose single header stalls.
        Clock::time_point headerDeadline;
        Clock::duration headerTime {};
        // Its place went to another connection: it counts no more.
        bool placeGiven = false;
    };

    // With the lock held: how many connections `client` has open, and the
    // indexes of clients with candidates kept in step with it.
    int openFrom(const std::string &client) const;
    void unindex(const std::string &client);
    void index(const std::string &client);
    void addCandidate(const void *session, Tracked &tracked, int kind);
    void forget(Tracked &tracked);
    // Headers past their grace become candidates.
    void ageHeaders();
    // The connection that gives way to a newcomer from an address with
    // `fromClient` open, if any.
    const void *chooseToGiveWay(int fromClient) const;
    std::function<void()> emptied();

    const int m_cap;
    const int m_perClientCap;
    const int m_refusalCap;
    const Clock::duration m_headerGrace;
    std::mutex m_mutex;
    int m_total = 0;
    int m_refusing = 0;
    std::unordered_map<std::string, int> m_perClient;
    std::unordered_map<const void *, Tracked> m_sessions;
    Candidates m_candidates[kKinds];
    // Headers still within their grace, by the end of it.
    std::map<std::pair<Clock::time_point, std::uint64_t>, const void *> m_freshHeaders;
    std::uint64_t m_lastTurn = 0;
    std::function<void()> m_onEmpty;
};
