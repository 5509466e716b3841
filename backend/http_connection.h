#pragma once

#include "server_connections.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/thread_pool.hpp>

#include <QString>

#include <memory>
#include <string>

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

// Serves one accepted connection, its client (the peer's address) already
// admitted under `connections`, until it closes.
void serveConnection(boost::asio::ip::tcp::socket socket, std::string client,
                     BackendService &service, const CatalogService *catalog,
                     boost::asio::thread_pool *catalogThreads,
                     std::shared_ptr<ServerConnections> connections, const ConnectionRooms &rooms);

// Answers the connection with `status`, then closes it: the client learns
// why instead of seeing its connection hang. The server counts it until it
// is closed; when the refusals being answered already hold every
// descriptor kept for them, it is answered as far as the system takes the
// answer at once and closed at once. Returns false then.
bool refuseConnection(boost::asio::ip::tcp::socket socket, int status, const QString &detail,
                      const std::shared_ptr<ServerConnections> &connections);
