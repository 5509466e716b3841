#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

// Room in memory shared by every connection, in bytes: the server keeps one
// for the requests being read (taken as their bytes come, held until they
// are answered) and one for whole bodies read back from their files to be
// handled. Three bounds keep one client from holding up everyone: all holds
// together stay within the limit; one client's within its share; and holds
// larger than the ordinary size (uploads, or bodies of unknown length on
// routes with a larger cap) leave a quarter of the limit to ordinary ones,
// so a sign-in or an event never waits behind uploads. A hold that finds no
// room waits: clients holding less before those holding more, in turn among
// equals, never behind a client that is at its share, and never behind a
// larger kind. One larger than a client's share goes when that client holds
// nothing else; none is larger than largest(). Holders may offer to give
// their room back (requests still being read): where each client has a
// share, and a client is kept waiting by a full room while another holds
// more than it would once served (counting what the offers already taken
// up give back), an offer of another client is taken up: the oldest of the
// client holding most, unless another has come far more slowly for what
// it holds, and then the slowest. An offer whose holder waits for room
// itself is never taken up: giving way, it would free nothing.
class BodyBudget : public std::enable_shared_from_this<BodyBudget>
{
public:
    struct Limits
    {
        std::uint64_t total = 0;
        std::uint64_t perClient = 0;
        // Bodies up to this size are ordinary ones.
        std::uint64_t ordinary = 0;
    };

    // Bytes held; given back when it goes.
    class Hold
    {
    public:
        Hold(std::shared_ptr<BodyBudget> budget, std::uint64_t bytes, std::string client)
            : m_budget(std::move(budget))
            , m_bytes(bytes)
            , m_client(std::move(client))
        {
        }
        ~Hold() { m_budget->release(m_bytes, m_client); }
        Hold(const Hold &) = delete;
        Hold &operator=(const Hold &) = delete;

    private:
        std::shared_ptr<BodyBudget> m_budget;
        std::uint64_t m_bytes;
        std::string m_client;
    };
    // Called on the thread that made room, with the bytes already held.
    using Granted = std::function<void(std::shared_ptr<Hold>)>;

    explicit BodyBudget(const Limits &limits)
        : m_limits(limits)
        , m_largeLimit(limits.total - limits.total / 4)
    {
    }

    // Who waits, beyond its client: the offer to yield of the holder that
    // waits (0: none), and what it takes in all before it is served, this
    // hold's bytes and what it will ask for after it (0: these bytes alone).
    struct Waiting
    {
        std::uint64_t offer;
        std::uint64_t whole;
    };

    // The hold for `client`, at once when there is room and nobody waits
    // before it. Otherwise nothing: `granted` is called once there is room,
    // unless `owner` is gone or the wait cancelled by then; `*ticket` (when
    // given) then names the wait.
    std::shared_ptr<Hold> acquire(std::uint64_t bytes, const std::string &client,
                                  std::weak_ptr<void> owner, Granted granted,
                                  std::uint64_t *ticket = nullptr, Waiting waiting = {0, 0});
    // Ends a wait that is no longer wanted (nothing when it is over): the
    // waiter keeps nothing of its owner alive.
    void cancel(std::uint64_t ticket);

    // The largest body that may be held: a larger one would take the
    // quarter kept for ordinary bodies.
    std::uint64_t largest() const { return std::max(m_limits.ordinary, m_largeLimit); }

    // The server is going: nobody waits any more.
    void close();

    // How fast a holder's bytes come: those so far, since its first.
    struct Pace
    {
        std::chrono::steady_clock::time_point since = std::chrono::steady_clock::now();
        std::atomic<std::uint64_t> bytes {0};
    };

    // A holder of `client` that gives its room back when asked: `yield` is
    // called with the offer's ticket (on the thread that found the room
    // short, at most once) until the offer is withdrawn. Its holds are those
    // acquired with the offer named in their Waiting; `pace` tells how fast
    // it comes. Returns the ticket.
    using Yield = std::function<void(std::uint64_t ticket)>;
    std::uint64_t offerYield(const std::string &client, Yield yield,
                             std::shared_ptr<const Pace> pace = {});
    // Ends the offer (nothing when it is over): call it once the holder gave
    // back what it yields, or holds it for good (its request is handled).
    void withdrawYield(std::uint64_t ticket);

    // Bytes given back so far, in all: a rise tells that memory was freed.
    std::uint64_t releasedSoFar() const { return m_released.load(std::memory_order_relaxed); }

private:
    struct Waiter
    {
        std::uint64_t id;
        std::uint64_t bytes;
        std::string client;
        std::weak_ptr<void> owner;
        Granted granted;
        Waiting waiting;
    };
    struct Grant
    {
        std::uint64_t id;
        Granted granted;
        std::shared_ptr<Hold> hold;
    };

    struct Yielder
    {
        std::string client;
        Yield yield;
        std::shared_ptr<const Pace> pace;
        // What the holder holds, granted under this offer.
        std::uint64_t held = 0;
        bool asked = false;
    };
    // An offer that may be taken up, and how fast its holder comes for
    // what it holds (bytes a second for each byte held).
    struct Candidate
    {
        double pace;
        std::uint64_t id;
    };

    bool isLarge(std::uint64_t bytes) const { return bytes > m_limits.ordinary; }

    std::uint64_t heldBy(const std::string &client) const;

    bool clientHasRoom(const Waiter &waiter) const;

    bool hasRoom(std::uint64_t bytes) const;

    // With the lock held: takes the room of every waiter that may have it
    // now, in turn; asks holders to yield (into `asks`, called once the
    // lock is let go) for those kept waiting by clients holding more.
    std::vector<Grant> grantWaiting(std::vector<std::function<void()>> &asks);
    void askYields(const std::vector<std::list<Waiter>::iterator> &unserved,
                   std::vector<std::function<void()>> &asks);
    static double paceOf(const Yielder &yielder, std::chrono::steady_clock::time_point now);

    void release(std::uint64_t bytes, const std::string &client);

    std::mutex m_mutex;
    const Limits m_limits;
    // What large bodies may hold together.
    const std::uint64_t m_largeLimit;
    std::uint64_t m_held = 0;
    std::uint64_t m_heldLarge = 0;
    std::unordered_map<std::string, std::uint64_t> m_perClient;
    std::uint64_t m_lastId = 0;
    bool m_closed = false;
    std::list<Waiter> m_waiting;
    std::unordered_map<std::uint64_t, std::list<Waiter>::iterator> m_waitingById;
    std::atomic<std::uint64_t> m_released {0};
    // Offers to yield, oldest first, and how many were asked and are not
    // withdrawn yet.
    std::map<std::uint64_t, Yielder> m_yielders;
    std::size_t m_asked = 0;
};
