#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <QString>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

class BackendService;
class BodyBudget;
class CatalogService;
class DiskRoom;
class ServerConnections;

// HTTP/1.1 over Boost.Beast: keep-alive, a per-route body cap and the
// client's own limits checked before the body is read, a bound on the bytes
// of bodies held at once (in all and per client), a body that must keep
// coming at a minimum rate, an idle time-out that only silence trips, caps on
// the connections open at once (in all and per client address). Sockets are
// served on a fixed pool of threads; requests are answered on worker threads
// (the service's, or the catalog's), and one whose client is gone (its
// connection reset) before it starts is dropped.
class HttpServer
{
public:
    // Throws std::runtime_error naming the address when it cannot listen.
    HttpServer(BackendService &service, const QString &host, int port);
    ~HttpServer();

    // Serves the remote EPUB catalog's GET endpoints beside the API; set
    // before run(), kept alive by the caller.
    void setCatalog(const CatalogService *catalog) { m_catalog = catalog; }

    quint16 port() const;
    QString host() const;
    // The cap on connections open at once that is in force.
    int connectionCap() const;

    // Serves on `threads` threads until it stops. Returns true once every
    // request handed to a worker is over, false when one is still under way
    // a moment after the grace period (a database that does not answer,
    // say): it is not waited for, and the caller ends the process without
    // destroying this server or the service.
    bool run(int threads);
    // From any thread: stops accepting, closes idle connections, lets
    // running requests and streams finish, and stops once none is left or
    // `grace` has passed. Then requests that have not started are dropped
    // (answered 503, whether their connection or a worker finds them first),
    // streams end with an error event, and the service stops once those last
    // answers are out or `cut` has passed.
    void shutdown(std::chrono::seconds grace, std::chrono::seconds cut);

private:
    void accept();
    // As the server stops: connections the system has taken but this server
    // not yet accepted are accepted and answered 503. Returns how many.
    int refuseWaiting();
    // Gives memory freed by requests back to the system, now and then.
    void trimLater();
    void reserveSocketStates();
    void onAccepted(const boost::system::error_code &ec, boost::asio::ip::tcp::socket socket);

    BackendService &m_service;
    const CatalogService *m_catalog = nullptr;
    boost::asio::io_context m_io;
    // The acceptor and its timers: accepting, backing off and shutting
    // down never run at once.
    boost::asio::strand<boost::asio::io_context::executor_type> m_strand;
    boost::asio::ip::tcp::acceptor m_acceptor;
    // Waits before accepting again after a failed accept (no file left).
    boost::asio::steady_timer m_acceptRetry;
    std::chrono::milliseconds m_acceptDelay {0};
    // Accepts fail now and then: since when, and how many; the episode is
    // over once none has failed for a while (the calm timer runs).
    bool m_acceptFailing = false;
    bool m_acceptCalming = false;
    std::uint64_t m_acceptCalmTurn = 0;
    int m_failedAccepts = 0;
    std::chrono::steady_clock::time_point m_acceptFailingSince;
    std::chrono::steady_clock::time_point m_lastFailedAccept;
    boost::asio::steady_timer m_acceptCalm;
    boost::asio::steady_timer m_grace;
    // Set on the strand by shutdown(); read by run() once every thread is
    // done.
    std::chrono::seconds m_cut {1};
    boost::asio::steady_timer m_trim;
    std::uint64_t m_releasedAtTrim = 0;
    std::shared_ptr<ServerConnections> m_connections;
    std::shared_ptr<BodyBudget> m_requests;
    std::shared_ptr<BodyBudget> m_bodies;
    std::shared_ptr<DiskRoom> m_disk;
    QString m_bodyFolder;
    std::unique_ptr<boost::asio::thread_pool> m_catalogThreads;
};
