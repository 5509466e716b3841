#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <QString>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

class BackendService;
class BodyBudget;
class CatalogService;
class DiskRoom;

// The room every connection's requests share.
struct ConnectionRooms
{
    // Memory of the requests being read: headers, read buffers and bodies up
    // to kBodyMemoryBytes, taken as each request's bytes come and held until
    // it is answered.
    std::shared_ptr<BodyBudget> requests;
    // Whole bodies read back into memory to be handled.
    std::shared_ptr<BodyBudget> bodies;
    // The disk of bodies written to files as they come, and their folder.
    std::shared_ptr<DiskRoom> disk;
    QString bodyFolder;
};

// Every connection the server holds: counted in all and per client address
// against the caps, and reachable while the server shuts down. Sessions
// leave it from their destructors, on any thread.
struct ServerConnections
{
    enum class Admission { Admitted, TooMany, TooManyFromClient };

    int cap = 0;
    int perClientCap = 0; // 0: none
    std::atomic<bool> draining {false};
    // The grace period is over: work that has not started is dropped.
    std::atomic<bool> cut {false};

    Admission admit(const std::string &client)
    {
        const std::lock_guard lock(mutex);
        if (total >= cap)
            return Admission::TooMany;
        int &fromClient = perClient[client];
        if (perClientCap > 0 && fromClient >= perClientCap) {
            if (fromClient == 0)
                perClient.erase(client);
            return Admission::TooManyFromClient;
        }
        ++fromClient;
        ++total;
        return Admission::Admitted;
    }

    // `shutDown` is called (on the server's strand) when the server begins
    // to shut down (false), and again when its grace period is over (true).
    void track(const void *session, std::function<void(bool cut)> shutDown)
    {
        const std::lock_guard lock(mutex);
        drains.emplace(session, std::move(shutDown));
    }

    void release(const void *session, const std::string &client)
    {
        std::function<void()> empty;
        {
            const std::lock_guard lock(mutex);
            drains.erase(session);
            const auto it = perClient.find(client);
            if (it != perClient.end() && --it->second <= 0)
                perClient.erase(it);
            --total;
            if (total + refusing == 0 && draining)
                empty = onEmpty;
        }
        if (empty)
            empty();
    }

    // A connection answered 503 as the server stops: the server waits for
    // its answer like for any other connection.
    void holdRefusal()
    {
        const std::lock_guard lock(mutex);
        ++refusing;
    }
    void releaseRefusal()
    {
        std::function<void()> empty;
        {
            const std::lock_guard lock(mutex);
            --refusing;
            if (total + refusing == 0 && draining)
                empty = onEmpty;
        }
        if (empty)
            empty();
    }

    int count()
    {
        const std::lock_guard lock(mutex);
        return total + refusing;
    }

    // Begins the shutdown (every tracked session is told to drain), or,
    // with `cutNow`, ends its grace period.
    void shutDownAll(bool cutNow)
    {
        std::vector<std::function<void(bool)>> calls;
        {
            const std::lock_guard lock(mutex);
            draining = true;
            if (cutNow)
                cut = true;
            for (const auto &[session, drain] : drains)
                calls.push_back(drain);
        }
        for (const auto &call : calls)
            call(cutNow);
    }

    void setOnEmpty(std::function<void()> callback)
    {
        const std::lock_guard lock(mutex);
        onEmpty = std::move(callback);
    }

private:
    std::mutex mutex;
    int total = 0;
    int refusing = 0;
    std::unordered_map<std::string, int> perClient;
    std::unordered_map<const void *, std::function<void(bool)>> drains;
    // Called when the last connection goes while draining.
    std::function<void()> onEmpty;
};

// Serves one accepted connection, its client (the peer's address) already
// admitted under `connections`, until it closes.
void serveConnection(boost::asio::ip::tcp::socket socket, std::string client,
                     BackendService &service, const CatalogService *catalog,
                     boost::asio::thread_pool *catalogThreads,
                     std::shared_ptr<ServerConnections> connections, const ConnectionRooms &rooms);

// Answers the connection with `status`, then closes it: the client learns
// why instead of seeing its connection hang. With `connections`, the
// server counts it until it is closed.
void refuseConnection(boost::asio::ip::tcp::socket socket, int status, const QString &detail,
                      std::shared_ptr<ServerConnections> connections = nullptr);
