#include "body_room.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <optional>
#include <set>
#include <unordered_set>

std::shared_ptr<BodyBudget::Hold> BodyBudget::acquire(std::uint64_t bytes,
                                                      const std::string &client,
                                                      std::weak_ptr<void> owner, Granted granted,
                                                      std::uint64_t *ticket, Waiting waiting)
{
    std::vector<Grant> grants;
    std::vector<std::function<void()>> asks;
    std::shared_ptr<Hold> own;
    {
        const std::lock_guard lock(m_mutex);
        const std::uint64_t id = ++m_lastId;
        m_waiting.push_back({id, bytes, client, std::move(owner), std::move(granted), waiting});
        m_waitingById.emplace(id, std::prev(m_waiting.end()));
        if (ticket)
            *ticket = id;
        grants = grantWaiting(asks);
        // The new request's own hold is handed back here, not through
        // its callback.
        const auto ownGrant = std::find_if(grants.begin(), grants.end(),
                                           [id](const Grant &grant) { return grant.id == id; });
        if (ownGrant != grants.end()) {
            own = std::move(ownGrant->hold);
            grants.erase(ownGrant);
        }
    }
    for (Grant &grant : grants)
        grant.granted(std::move(grant.hold));
    for (const auto &ask : asks)
        ask();
    return own;
}

void BodyBudget::cancel(std::uint64_t ticket)
{
    std::optional<Waiter> dropped;
    const std::lock_guard lock(m_mutex);
    const auto it = m_waitingById.find(ticket);
    if (it == m_waitingById.end())
        return;
    // Destroyed after the lock: its callback may hold the last of its owner.
    dropped.emplace(std::move(*it->second));
    m_waiting.erase(it->second);
    m_waitingById.erase(it);
}

void BodyBudget::close()
{
    std::list<Waiter> dropped;
    std::map<std::uint64_t, Yielder> offers;
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_waiting);
        m_waitingById.clear();
        offers.swap(m_yielders);
        m_asked = 0;
    }
}

std::uint64_t BodyBudget::offerYield(const std::string &client, Yield yield,
                                     std::shared_ptr<const Pace> pace)
{
    std::vector<Grant> grants;
    std::vector<std::function<void()>> asks;
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(m_mutex);
        id = ++m_lastId;
        m_yielders.emplace(id, Yielder {client, std::move(yield), std::move(pace)});
        // It may be what a client kept waiting needs.
        if (!m_waiting.empty())
            grants = grantWaiting(asks);
    }
    for (Grant &grant : grants)
        grant.granted(std::move(grant.hold));
    for (const auto &ask : asks)
        ask();
    return id;
}

void BodyBudget::withdrawYield(std::uint64_t ticket)
{
    std::vector<Grant> grants;
    std::vector<std::function<void()>> asks;
    // Destroyed after the lock: it may hold the last of its holder.
    Yield dropped;
    {
        const std::lock_guard lock(m_mutex);
        const auto it = m_yielders.find(ticket);
        if (it == m_yielders.end())
            return;
        const bool asked = it->second.asked;
        dropped = std::move(it->second.yield);
        m_yielders.erase(it);
        if (asked) {
            // Yielded, or kept its room after all: another may be asked.
            --m_asked;
            grants = grantWaiting(asks);
        }
    }
    for (Grant &grant : grants)
        grant.granted(std::move(grant.hold));
    for (const auto &ask : asks)
        ask();
}

std::uint64_t BodyBudget::heldBy(const std::string &client) const
{
    const auto it = m_perClient.find(client);
    return it == m_perClient.end() ? 0 : it->second;
}

bool BodyBudget::clientHasRoom(const Waiter &waiter) const
{
    if (m_limits.perClient == 0)
        return true;
    const auto it = m_perClient.find(waiter.client);
    return it == m_perClient.end() || it->second + waiter.bytes <= m_limits.perClient;
}

bool BodyBudget::hasRoom(std::uint64_t bytes) const
{
    if (m_held == 0)
        return true;
    if (m_held + bytes > m_limits.total)
        return false;
    return !isLarge(bytes) || m_heldLarge + bytes <= m_largeLimit;
}

std::vector<BodyBudget::Grant> BodyBudget::grantWaiting(std::vector<std::function<void()>> &asks)
{
    std::vector<Grant> grants;
    if (m_closed)
        return grants;
    // Clients holding less go first; among equals, in the order they came.
    std::vector<std::pair<std::uint64_t, std::list<Waiter>::iterator>> order;
    order.reserve(m_waiting.size());
    for (auto it = m_waiting.begin(); it != m_waiting.end();) {
        if (it->owner.expired()) {
            m_waitingById.erase(it->id);
            it = m_waiting.erase(it);
            continue;
        }
        order.emplace_back(heldBy(it->client), it);
        ++it;
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto &a, const auto &b) { return a.first < b.first; });
    bool ordinaryWait = false;
    bool largeWait = false;
    // Waiters the room keeps waiting (not their own share).
    std::vector<std::list<Waiter>::iterator> unserved;
    for (const auto &[held, it] : order) {
        const bool large = isLarge(it->bytes);
        bool &kindWaits = large ? largeWait : ordinaryWait;
        // A client at its share waits for its own holds alone.
        if (!clientHasRoom(*it))
            continue;
        if (kindWaits || !hasRoom(it->bytes)) {
            kindWaits = true;
            unserved.push_back(it);
            continue;
        }
        // A client holding nothing begins only with room for all it will
        // take: waiters that each took a first part of the room, none with
        // room to go on, would wait on one another. It holds up nobody.
        if (held == 0 && it->waiting.whole > it->bytes && !hasRoom(it->waiting.whole)) {
            unserved.push_back(it);
            continue;
        }
        m_held += it->bytes;
        if (large)
            m_heldLarge += it->bytes;
        m_perClient[it->client] += it->bytes;
        if (it->waiting.offer != 0) {
            const auto offer = m_yielders.find(it->waiting.offer);
            if (offer != m_yielders.end())
                offer->second.held += it->bytes;
        }
        grants.push_back({it->id, std::move(it->granted),
                          std::make_shared<Hold>(shared_from_this(), it->bytes, it->client)});
        m_waitingById.erase(it->id);
        m_waiting.erase(it);
    }
    // Clients are told apart only where each has a share.
    if (!unserved.empty() && m_limits.perClient != 0 && m_yielders.size() > m_asked)
        askYields(unserved, asks);
    return grants;
}

namespace {

// How much more slowly for what it holds another request must come than
// the one first in line to give way, to give way in its stead.
constexpr double kFarSlower = 8;

} // namespace

// Bytes a second for each byte held, from the holder's first byte (a second
// at least, so a request that has just begun counts as one that came in a
// second).
double BodyBudget::paceOf(const Yielder &yielder, std::chrono::steady_clock::time_point now)
{
    if (!yielder.pace || yielder.held == 0)
        return std::numeric_limits<double>::infinity();
    const double seconds
        = std::max(1.0, std::chrono::duration<double>(now - yielder.pace->since).count());
    return double(yielder.pace->bytes.load(std::memory_order_relaxed)) / seconds
        / double(yielder.held);
}

// Those kept waiting by another client holding more than they would once
// served (their client's holds and all that their request still takes),
// counting what the offers taken up give back: an offer of another client
// yields for each of them, the asks under way counting for those first in
// line. First in line to yield is the oldest offer of the client holding
// most; one that comes far more slowly for what it holds yields in its
// stead (the slowest), so that clients spread over many addresses, each
// holding little, cannot choose who gives way.
void BodyBudget::askYields(const std::vector<std::list<Waiter>::iterator> &unserved,
                           std::vector<std::function<void()>> &asks)
{
    // A holder that waits for room itself would free nothing.
    std::unordered_set<std::uint64_t> waitingOffers;
    for (const Waiter &waiter : m_waiting)
        if (waiter.waiting.offer != 0)
            waitingOffers.insert(waiter.waiting.offer);
    const auto now = std::chrono::steady_clock::now();
    // What each client holds once the offers taken up are given back; the
    // offers that may be taken up, by client, oldest first, and all of
    // them, the slowest first.
    std::unordered_map<std::string, std::uint64_t> left;
    std::unordered_map<std::string, std::deque<std::uint64_t>> offers;
    std::vector<Candidate> slowest;
    for (const auto &[id, yielder] : m_yielders) {
        std::uint64_t &holds = left.try_emplace(yielder.client, heldBy(yielder.client)).first->second;
        if (yielder.asked) {
            holds -= std::min(holds, yielder.held);
            continue;
        }
        if (yielder.held == 0 || waitingOffers.count(id) != 0)
            continue;
        offers[yielder.client].push_back(id);
        slowest.push_back({paceOf(yielder, now), id});
    }
    if (slowest.empty())
        return;
    const auto faster = [](const Candidate &a, const Candidate &b) {
        return a.pace > b.pace || (a.pace == b.pace && a.id > b.id);
    };
    std::make_heap(slowest.begin(), slowest.end(), faster);
    // The clients with offers, by what they hold.
    std::set<std::pair<std::uint64_t, const std::string *>> holding;
    for (const auto &[client, ids] : offers)
        holding.emplace(left[client], &client);
    std::size_t underWay = m_asked;
    for (const auto &it : unserved) {
        if (holding.empty())
            return;
        const std::uint64_t served = heldBy(it->client) + std::max(it->bytes, it->waiting.whole);
        auto most = std::prev(holding.end());
        if (*most->second == it->client) {
            if (most == holding.begin())
                continue;
            --most;
        }
        if (most->first <= served)
            continue;
        if (underWay > 0) {
            --underWay;
            continue;
        }
        std::uint64_t id = offers[*most->second].front();
        // The slowest offer of another client than the waiter's, unless
        // taken up already.
        std::vector<Candidate> own;
        while (!slowest.empty()
               && (m_yielders.at(slowest.front().id).asked
                   || m_yielders.at(slowest.front().id).client == it->client)) {
            if (!m_yielders.at(slowest.front().id).asked)
                own.push_back(slowest.front());
            std::pop_heap(slowest.begin(), slowest.end(), faster);
            slowest.pop_back();
        }
        if (!slowest.empty()
            && slowest.front().pace * kFarSlower < paceOf(m_yielders.at(id), now))
            id = slowest.front().id;
        for (const Candidate &candidate : own) {
            slowest.push_back(candidate);
            std::push_heap(slowest.begin(), slowest.end(), faster);
        }
        Yielder &yielder = m_yielders.at(id);
        yielder.asked = true;
        ++m_asked;
        asks.push_back([yield = yielder.yield, id] { yield(id); });
        // Its client holds that much less once it yields.
        const auto entry = offers.find(yielder.client);
        holding.erase({left[yielder.client], &entry->first});
        std::uint64_t &holds = left[yielder.client];
        holds -= std::min(holds, yielder.held);
        std::deque<std::uint64_t> &ids = entry->second;
        ids.erase(std::find(ids.begin(), ids.end(), id));
        if (!ids.empty())
            holding.emplace(holds, &entry->first);
    }
}

void BodyBudget::release(std::uint64_t bytes, const std::string &client)
{
    std::vector<Grant> grants;
    std::vector<std::function<void()>> asks;
    {
        const std::lock_guard lock(m_mutex);
        m_held -= bytes;
        m_released.fetch_add(bytes, std::memory_order_relaxed);
        if (isLarge(bytes))
            m_heldLarge -= bytes;
        const auto it = m_perClient.find(client);
        if (it != m_perClient.end() && (it->second -= bytes) == 0)
            m_perClient.erase(it);
        grants = grantWaiting(asks);
    }
    for (Grant &grant : grants)
        grant.granted(std::move(grant.hold));
    for (const auto &ask : asks)
        ask();
}
