#include "body_room.h"

#include <algorithm>
#include <optional>

std::shared_ptr<BodyBudget::Hold> BodyBudget::acquire(std::uint64_t bytes,
                                                      const std::string &client,
                                                      std::weak_ptr<void> owner, Granted granted,
                                                      std::uint64_t *ticket)
{
    std::vector<Grant> grants;
    std::shared_ptr<Hold> own;
    {
        const std::lock_guard lock(m_mutex);
        const std::uint64_t id = ++m_lastId;
        m_waiting.push_back({id, bytes, client, std::move(owner), std::move(granted)});
        m_waitingById.emplace(id, std::prev(m_waiting.end()));
        if (ticket)
            *ticket = id;
        grants = grantWaiting();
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
    {
        const std::lock_guard lock(m_mutex);
        m_closed = true;
        dropped.swap(m_waiting);
        m_waitingById.clear();
    }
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

std::vector<BodyBudget::Grant> BodyBudget::grantWaiting()
{
    std::vector<Grant> grants;
    bool ordinaryWait = false;
    bool largeWait = false;
    for (auto it = m_waiting.begin(); !m_closed && it != m_waiting.end();) {
        if (it->owner.expired()) {
            m_waitingById.erase(it->id);
            it = m_waiting.erase(it);
            continue;
        }
        const bool large = isLarge(it->bytes);
        bool &kindWaits = large ? largeWait : ordinaryWait;
        // A client at its share waits for its own bodies alone.
        if (kindWaits || !clientHasRoom(*it)) {
            ++it;
            continue;
        }
        if (!hasRoom(it->bytes)) {
            kindWaits = true;
            ++it;
            continue;
        }
        m_held += it->bytes;
        if (large)
            m_heldLarge += it->bytes;
        m_perClient[it->client] += it->bytes;
        grants.push_back({it->id, std::move(it->granted),
                          std::make_shared<Hold>(shared_from_this(), it->bytes, it->client)});
        m_waitingById.erase(it->id);
        it = m_waiting.erase(it);
    }
    return grants;
}

void BodyBudget::release(std::uint64_t bytes, const std::string &client)
{
    std::vector<Grant> grants;
    {
        const std::lock_guard lock(m_mutex);
        m_held -= bytes;
        m_released.fetch_add(bytes, std::memory_order_relaxed);
        if (isLarge(bytes))
            m_heldLarge -= bytes;
        const auto it = m_perClient.find(client);
        if (it != m_perClient.end() && (it->second -= bytes) == 0)
            m_perClient.erase(it);
        grants = grantWaiting();
    }
    for (Grant &grant : grants)
        grant.granted(std::move(grant.hold));
}
