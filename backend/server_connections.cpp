/*
 * Keeps count of open connections, in all and per client, and picks which may be closed to make
 * room for a newcomer. admit counts a place, track attaches the session and its notice, moveTo
 * follows what the session is doing, and release gives the place back. Candidates are ordered by
 * their client's open count, then by how long they have waited. One mutex guards this state;
 * helpers such as index and forget expect it to be held, while notices and the empty callback run
 * after it is let go.
 */
#include "server_connections.h"

#include <iterator>
#include <vector>

ServerConnections::ServerConnections(int cap, int perClientCap, int refusalCap,
                                     Clock::duration headerGrace)
    : m_cap(cap)
    , m_perClientCap(perClientCap)
    , m_refusalCap(refusalCap)
    , m_headerGrace(headerGrace)
{
}

int ServerConnections::openFrom(const std::string &client) const
{
    const auto it = m_perClient.find(client);
    return it == m_perClient.end() ? 0 : it->second;
}

// The open count is part of the sort key, so this must run before a client's count or candidates
// change, and index() after. Raising the count from 3 to 4 first would leave the entry {3, client}
// behind.
void ServerConnections::unindex(const std::string &client)
{
    const int open = openFrom(client);
    for (Candidates &candidates : m_candidates)
        candidates.clients.erase({open, client});
}

void ServerConnections::index(const std::string &client)
{
    const int open = openFrom(client);
    for (Candidates &candidates : m_candidates) {
        const auto it = candidates.byClient.find(client);
        if (it != candidates.byClient.end() && !it->second.empty())
            candidates.clients.emplace(open, client);
    }
}

void ServerConnections::addCandidate(const void *session, Tracked &tracked, int kind)
{
    tracked.kind = kind;
    // Turns only grow, so a client's first entry is its longest-waiting candidate.
    tracked.turn = ++m_lastTurn;
    unindex(tracked.client);
    m_candidates[kind].byClient[tracked.client].emplace(tracked.turn, session);
    index(tracked.client);
}

void ServerConnections::forget(Tracked &tracked)
{
    if (tracked.freshHeader) {
        m_freshHeaders.erase({tracked.headerDeadline, tracked.turn});
        tracked.freshHeader = false;
    }
    // kKinds stands for no kind: busy connections and fresh headers have it.
    if (tracked.kind != kKinds) {
        Candidates &candidates = m_candidates[tracked.kind];
        unindex(tracked.client);
        const auto it = candidates.byClient.find(tracked.client);
        if (it != candidates.byClient.end()) {
            it->second.erase(tracked.turn);
            if (it->second.empty())
                candidates.byClient.erase(it);
        }
        index(tracked.client);
        tracked.kind = kKinds;
    }
    tracked.turn = 0;
}

// No timer runs: overdue headers become candidates only when admit needs a place. The earliest
// deadline comes first, so the loop stops at the first one still ahead.
void ServerConnections::ageHeaders()
{
    const Clock::time_point now = Clock::now();
    while (!m_freshHeaders.empty() && m_freshHeaders.begin()->first.first <= now) {
        const void *session = m_freshHeaders.begin()->second;
        Tracked &tracked = m_sessions.at(session);
        m_freshHeaders.erase(m_freshHeaders.begin());
        tracked.freshHeader = false;
        addCandidate(session, tracked, kStaleHeader);
    }
}

// Closing a connection idle after an answer costs its client nothing but a
// new connection: it goes first, whatever the counts. A header that stalls,
// or a connection that has sent nothing yet, gives way only for an address
// holding more than the newcomer's would with it.
const void *ServerConnections::chooseToGiveWay(int fromClient) const
{
    for (int kind = kIdle; kind < kKinds; ++kind) {
        const Candidates &candidates = m_candidates[kind];
        if (candidates.clients.empty())
            continue;
        // The last entry has the highest count, so if it does not qualify, no other of this kind
        // does. A newcomer with 2 open would hold 3: a client with 3 keeps its connections, one
        // with 4 gives one up and both end at 3.
        const auto &[open, client] = *std::prev(candidates.clients.end());
        if (kind != kIdle && open <= fromClient + 1)
            continue;
        return candidates.byClient.at(client).begin()->second;
    }
    return nullptr;
}

ServerConnections::Decision ServerConnections::admit(const std::string &client)
{
    Decision decision;
    const std::lock_guard lock(m_mutex);
    const int fromClient = openFrom(client);
    const bool clientHasRoom = m_perClientCap == 0 || fromClient < m_perClientCap;
    if (m_total >= m_cap) {
        // With no cap per address, addresses tell no clients apart (all
        // may come through one proxy): none gives way.
        const void *victim = nullptr;
        if (clientHasRoom && m_perClientCap != 0) {
            ageHeaders();
            victim = chooseToGiveWay(fromClient);
        }
        if (!victim) {
            decision.admission = Admission::TooMany;
            decision.open = m_total;
            return decision;
        }
        Tracked &tracked = m_sessions.at(victim);
        const std::string victimClient = tracked.client;
        decision.evictedClient = victimClient;
        decision.evictedOpen = openFrom(victimClient);
        decision.evictedActivity = tracked.activity;
        forget(tracked);
        // The place is taken from the victim now, not when its connection closes; this flag keeps
        // release from counting it down again.
        tracked.placeGiven = true;
        unindex(victimClient);
        if (--m_perClient[victimClient] <= 0)
            m_perClient.erase(victimClient);
        index(victimClient);
        --m_total;
        // The notice is copied so that the caller can run it after the mutex is free, even if the
        // session is released meanwhile.
        decision.evict = [notice = tracked.notice] {
            notice(Notice::GiveUpPlace);
        };
    }
    if (!clientHasRoom) {
        decision.admission = Admission::TooManyFromClient;
        decision.open = fromClient;
        return decision;
    }
    // The place is counted before a session is tracked. release therefore takes the client too,
    // and can give back a place that track never saw.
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
    tracked.activity = Activity::Silent;
    addCandidate(session, tracked, kSilent);
}

// Returns false once the place has been given away; the session can then become neither busy nor a
// candidate again. An unknown session gets true.
bool ServerConnections::moveTo(const void *session, Activity activity)
{
    const std::lock_guard lock(m_mutex);
    const auto it = m_sessions.find(session);
    if (it == m_sessions.end())
        return true;
    Tracked &tracked = it->second;
    if (tracked.placeGiven)
        return false;
    // A repeated report must not renew the turn or the running header's deadline.
    if (tracked.activity == activity)
        return true;
    if (tracked.activity == Activity::Header)
        tracked.headerTime += Clock::now() - tracked.headerSince;
    // forget finds the old entries by the current turn, so it runs before a new one is drawn.
    forget(tracked);
    tracked.activity = activity;
    switch (activity) {
    case Activity::Silent:
        addCandidate(session, tracked, kSilent);
        break;
    case Activity::Idle:
        addCandidate(session, tracked, kIdle);
        break;
    case Activity::Header:
        // A candidate once the connection's grace is over (see
        // ageHeaders()): what is left of it after its earlier headers.
        tracked.headerSince = Clock::now();
        if (tracked.headerTime >= m_headerGrace) {
            addCandidate(session, tracked, kStaleHeader);
            break;
        }
        tracked.turn = ++m_lastTurn;
        tracked.freshHeader = true;
        // Time spent on earlier headers is taken off: with a grace of 10 s and 4 s used, the
        // deadline is 6 s from now.
        tracked.headerDeadline = tracked.headerSince + (m_headerGrace - tracked.headerTime);
        m_freshHeaders.emplace(std::make_pair(tracked.headerDeadline, tracked.turn), session);
        break;
    case Activity::Busy:
        // With no entry in either index, a busy connection cannot be chosen to give way.
        break;
    }
    return true;
}

void ServerConnections::release(const void *session, const std::string &client)
{
    std::function<void()> empty;
    {
        const std::lock_guard lock(m_mutex);
        bool counted = true;
        const auto it = m_sessions.find(session);
        if (it != m_sessions.end()) {
            forget(it->second);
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
    // Runs outside the mutex, so the callback may call methods here that lock it.
    if (empty)
        empty();
}

bool ServerConnections::holdRefusal()
{
    const std::lock_guard lock(m_mutex);
    if (m_refusing >= m_refusalCap)
        return false;
    // Each true needs one releaseRefusal later; a false took nothing and must not be released.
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
    // The refusals held at this moment, not a running total.
    return m_refusing;
}

std::function<void()> ServerConnections::emptied()
{
    // Refusals count too, so the callback waits until their answers are done. Until draining is
    // set nothing is returned, however empty the service is.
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
        // Notices are collected under the mutex and called after it, so one may call release, and
        // one may also arrive after its session's release. Sessions that gave up their place are
        // left out, as admit has already handed their notice to its caller.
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
