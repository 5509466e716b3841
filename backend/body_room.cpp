#include "body_room.h"

#include <algorithm>
#include <optional>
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

std::uint64_t BodyBudget::offerYield(const std::string &client, Yield yield)
{
    std::vector<Grant> grants;
    std::vector<std::function<void()>> asks;
    std::uint64_t id = 0;
    {
        const std::lock_guard lock(m_mutex);
        id = ++m_lastId;
        m_yielders.emplace(id, Yielder {client, std::move(yield)});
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
        m_held += it->bytes;
        if (large)
            m_heldLarge += it->bytes;
        m_perClient[it->client] += it->bytes;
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

// Those kept waiting by a client holding more than they would once served
// (their client's holds and all that their request still takes): that
// client yields, its oldest offer for each of them, the asks under way
// counting for those first in line.
void BodyBudget::askYields(const std::vector<std::list<Waiter>::iterator> &unserved,
                           std::vector<std::function<void()>> &asks)
{
    // A holder that waits for room itself would free nothing.
    std::unordered_set<std::uint64_t> waitingOffers;
    for (const Waiter &waiter : m_waiting)
        if (waiter.waiting.offer != 0)
            waitingOffers.insert(waiter.waiting.offer);
    // The offers that may be asked, by client, oldest first; the clients
    // holding most first.
    std::unordered_map<std::string, std::vector<std::uint64_t>> offers;
    for (const auto &[id, yielder] : m_yielders)
        if (!yielder.asked && waitingOffers.count(id) == 0)
            offers[yielder.client].push_back(id);
    std::vector<std::pair<std::uint64_t, const std::string *>> clients;
    clients.reserve(offers.size());
    for (const auto &[client, ids] : offers)
        clients.emplace_back(heldBy(client), &client);
    std::sort(clients.begin(), clients.end(),
              [](const auto &a, const auto &b) { return a.first > b.first; });
    auto client = clients.begin();
    std::size_t next = 0;
    std::size_t underWay = m_asked;
    for (const auto &it : unserved) {
        if (client == clients.end())
            return;
        const std::uint64_t served = heldBy(it->client) + std::max(it->bytes, it->waiting.whole);
        if (client->first <= served)
            continue;
        if (underWay > 0) {
            --underWay;
            continue;
        }
        const std::vector<std::uint64_t> &ids = offers[*client->second];
        const std::uint64_t id = ids[next];
        if (++next == ids.size()) {
            ++client;
            next = 0;
        }
        Yielder &yielder = m_yielders.at(id);
        yielder.asked = true;
        ++m_asked;
        asks.push_back([yield = yielder.yield, id] { yield(id); });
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
