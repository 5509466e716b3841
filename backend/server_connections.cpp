#include "server_connections.h"

#include <iterator>
#include <vector>

ServerConnections::ServerConnections(int cap, int perClientCap, int refusalCap)
    : m_cap(cap)
    , m_perClientCap(perClientCap)
    , m_refusalCap(refusalCap)
{
}

int ServerConnections::openFrom(const std::string &client) const
{
    const auto it = m_perClient.find(client);
    return it == m_perClient.end() ? 0 : it->second;
}

void ServerConnections::unindex(const std::string &client)
{
    m_silentClients.erase({openFrom(client), client});
}

void ServerConnections::index(const std::string &client)
{
    const auto it = m_silent.find(client);
    if (it != m_silent.end() && !it->second.empty())
        m_silentClients.emplace(openFrom(client), client);
}

void ServerConnections::forgetSilent(Tracked &tracked)
{
    if (tracked.silentSince == 0)
        return;
    unindex(tracked.client);
    const auto it = m_silent.find(tracked.client);
    if (it != m_silent.end()) {
        it->second.erase(tracked.silentSince);
        if (it->second.empty())
            m_silent.erase(it);
    }
    tracked.silentSince = 0;
    index(tracked.client);
}

ServerConnections::Decision ServerConnections::admit(const std::string &client)
{
    Decision decision;
    const std::lock_guard lock(m_mutex);
    const int fromClient = openFrom(client);
    const bool clientHasRoom = m_perClientCap == 0 || fromClient < m_perClientCap;
    if (m_total >= m_cap) {
        // The oldest silent connection of the address holding most, when
        // it holds more than the newcomer's would with it. With no cap per
        // address, addresses tell no clients apart (all may come through
        // one proxy): none gives way.
        if (!clientHasRoom || m_perClientCap == 0 || m_silentClients.empty()
            || std::prev(m_silentClients.end())->first <= fromClient + 1) {
            decision.admission = Admission::TooMany;
            decision.open = m_total;
            return decision;
        }
        const std::string victimClient = std::prev(m_silentClients.end())->second;
        const void *victim = m_silent.at(victimClient).begin()->second;
        Tracked &tracked = m_sessions.at(victim);
        decision.evictedClient = victimClient;
        decision.evictedOpen = openFrom(victimClient);
        forgetSilent(tracked);
        tracked.placeGiven = true;
        unindex(victimClient);
        if (--m_perClient[victimClient] <= 0)
            m_perClient.erase(victimClient);
        index(victimClient);
        --m_total;
        decision.evict = [notice = tracked.notice] {
            notice(Notice::GiveUpPlace);
        };
    }
    if (!clientHasRoom) {
        decision.admission = Admission::TooManyFromClient;
        decision.open = fromClient;
        return decision;
    }
    unindex(client);
    ++m_perClient[client];
    index(client);
    ++m_total;
    return decision;
}

void ServerConnections::track(const void *session, const std::string &client,
                              std::function<void(Notice)> notice)
{
    const std::lock_guard lock(m_mutex);
    Tracked &tracked = m_sessions[session];
    tracked.client = client;
    tracked.notice = std::move(notice);
    tracked.silentSince = ++m_lastSilent;
    unindex(client);
    m_silent[client].emplace(tracked.silentSince, session);
    index(client);
}

bool ServerConnections::heard(const void *session)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end())
        return true;
    forgetSilent(it->second);
    return !it->second.placeGiven;
}

void ServerConnections::release(const void *session, const std::string &client)
{
    std::function<void()> empty;
    {
        const std::lock_guard lock(m_mutex);
        bool counted = true;
        const auto it = m_sessions.find(session);
        if (it != m_sessions.end()) {
            forgetSilent(it->second);
            counted = !it->second.placeGiven;
            m_sessions.erase(it);
        }
        if (counted) {
            unindex(client);
            const auto from = m_perClient.find(client);
            if (from != m_perClient.end() && --from->second <= 0)
                m_perClient.erase(from);
            index(client);
            --m_total;
        }
        empty = emptied();
    }
    if (empty)
        empty();
}

bool ServerConnections::holdRefusal()
{
    const std::lock_guard lock(m_mutex);
    if (m_refusing >= m_refusalCap)
        return false;
    ++m_refusing;
    return true;
}

void ServerConnections::releaseRefusal()
{
    std::function<void()> empty;
    {
        const std::lock_guard lock(m_mutex);
        --m_refusing;
        empty = emptied();
    }
    if (empty)
        empty();
}

int ServerConnections::refusalsAnswered()
{
    const std::lock_guard lock(m_mutex);
    return m_refusing;
}

std::function<void()> ServerConnections::emptied()
{
    if (m_total + m_refusing == 0 && draining)
        return m_onEmpty;
    return {};
}

int ServerConnections::count()
{
    const std::lock_guard lock(m_mutex);
    return m_total + m_refusing;
}

void ServerConnections::shutDownAll(bool cutNow)
{
    std::vector<std::function<void(Notice)>> calls;
    {
        const std::lock_guard lock(m_mutex);
        draining = true;
        if (cutNow)
            cut = true;
        for (const auto &[session, tracked] : m_sessions)
            if (!tracked.placeGiven)
                calls.push_back(tracked.notice);
    }
    for (const auto &call : calls)
        call(cutNow ? Notice::Cut : Notice::Drain);
}

void ServerConnections::setOnEmpty(std::function<void()> callback)
{
    const std::lock_guard lock(m_mutex);
    m_onEmpty = std::move(callback);
}
