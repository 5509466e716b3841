#include "http_server.h"

#include "backend_service.h"
#include "body_room.h"
#include "body_spool.h"
#include "http_connection.h"
#include "service_log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>

#include <QDir>

#include <malloc.h>
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {

// Descriptors kept free of connections: the database, model calls, files.
constexpr int kReservedFiles = 64;

const QString kStopping = QStringLiteral("服务正在停止，请稍后再试");

// For the log of a refusal that found no descriptor kept for it.
QString closedAtOnce(bool answered)
{
    return answered ? QString()
                    : QStringLiteral("; closed at once, as the refusals being answered hold "
                                     "every descriptor kept for them");
}

// Which connection gave way to a newcomer, for the log.
QString givingWay(ServerConnections::Activity activity)
{
    switch (activity) {
    case ServerConnections::Activity::Idle:
        return QStringLiteral("longest idle connection after an answer");
    case ServerConnections::Activity::Header:
        return QStringLiteral("oldest connection whose header stopped coming");
    default:
        return QStringLiteral("oldest silent connection");
    }
}

// Refuses a connection past a limit with `status` and `detail`, and logs it
// through `log`: `line` takes the client (%1), the connections it counted
// (%2) and whether the refusal was closed at once (%3).
void refuseOverLimit(tcp::socket socket, int status, const QString &detail,
                     const std::shared_ptr<ServerConnections> &connections, RateLimitedLog &log,
                     const QString &line, const std::string &client, int open)
{
    const bool answered = refuseConnection(std::move(socket), status, detail, connections);
    log.write([&] {
        return line.arg(QString::fromStdString(client), QString::number(open),
                        closedAtOnce(answered));
    });
}

// The most connections the file limit leaves room for: besides its socket,
// each may hold its body's file and a model call or a file being sent.
constexpr rlim_t kFilesPerConnection = 3;
// Descriptors kept for refusals being answered (each holds its socket for
// up to two seconds): a quarter of those left for connections, at most
// this many. Refusals past them are closed at once.
constexpr rlim_t kMostRefusalFiles = 64;

struct FileBudget
{
    int connections = 0;
    int refusals = 0;
};

// How the file limit is shared between connections (at most `wanted`) and
// refusals.
FileBudget filesTheLimitAllows(int wanted)
{
    constexpr int kUnbounded = std::numeric_limits<int>::max();
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return {wanted, kUnbounded};
    const rlim_t files = limit.rlim_cur > rlim_t(2 * kReservedFiles)
        ? limit.rlim_cur - kReservedFiles
        : limit.rlim_cur / 2;
    const rlim_t refusalFiles = std::max<rlim_t>(1, std::min(kMostRefusalFiles, files / 4));
    const rlim_t connections = std::min<rlim_t>(
        rlim_t(wanted), (files - std::min(files, refusalFiles)) / kFilesPerConnection);
    const rlim_t refusals = files - connections * kFilesPerConnection;
    return {int(connections), int(std::min<rlim_t>(refusals, rlim_t(kUnbounded)))};
}

// How long a failed accept must stay the last one before the service
// tells that it accepts connections again.
constexpr std::chrono::seconds kAcceptCalm {5};

} // namespace

HttpServer::HttpServer(BackendService &service, const QString &host, int port)
    : m_service(service)
    , m_strand(asio::make_strand(m_io))
    , m_acceptor(m_strand)
    , m_acceptRetry(m_strand)
    , m_acceptCalm(m_strand)
    , m_grace(m_strand)
    , m_trim(m_strand)
{
    const auto fail = [&](const QString &why) {
        throw std::runtime_error(QStringLiteral("cannot listen on %1 port %2 (--host, --port): %3")
                                     .arg(host, QString::number(port), why)
                                     .toStdString());
    };
    beast::error_code ec;
    const asio::ip::address address = asio::ip::make_address(host.toStdString(), ec);
    if (ec)
        throw std::runtime_error(
            QStringLiteral("host \"%1\" (--host, or host in the config file) is not an IP address")
                .arg(host)
                .toStdString());
    const tcp::endpoint endpoint(address, quint16(port));
    m_acceptor.open(endpoint.protocol(), ec);
    if (!ec)
        m_acceptor.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec)
        m_acceptor.bind(endpoint, ec);
    if (!ec)
        m_acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec)
        fail(QString::fromStdString(ec.message()));
    const ServiceConfig &config = service.config();
    const FileBudget files = filesTheLimitAllows(config.maxConnections);
    m_connections = std::make_shared<ServerConnections>(
        files.connections, config.maxConnectionsPerClient, files.refusals,
        std::chrono::seconds(config.silentTimeoutSeconds));
    BodyBudget::Limits bodyLimits;
    bodyLimits.total = std::uint64_t(config.maxBodyBytesHeld);
    bodyLimits.perClient = std::uint64_t(config.maxBodyBytesHeldPerClient);
    bodyLimits.ordinary = std::uint64_t(config.maxBodyBytes);
    m_bodies = std::make_shared<BodyBudget>(bodyLimits);
    // Requests being read: an eighth of their room for one client, unless
    // every reader comes from one address (a load balancer's).
    BodyBudget::Limits requestLimits;
    requestLimits.total = std::uint64_t(config.maxRequestBytesHeld);
    requestLimits.perClient = config.maxConnectionsPerClient > 0 ? requestLimits.total / 8 : 0;
    requestLimits.ordinary = requestLimits.total;
    m_requests = std::make_shared<BodyBudget>(requestLimits);
    m_disk = std::make_shared<DiskRoom>(std::uint64_t(config.maxBodyDiskBytes),
                                        std::uint64_t(config.maxBodyDiskBytesPerClient));
    m_bodyFolder = config.bodyFolder.isEmpty() ? QDir::tempPath() : config.bodyFolder;
    if (!QDir().mkpath(m_bodyFolder))
        throw std::runtime_error(
            QStringLiteral("cannot make the body folder %1 (body_folder in the config file)")
                .arg(m_bodyFolder)
                .toStdString());
    // A service killed in the moment between making a body's file and
    // unlinking it leaves that file behind.
    if (const int removed = BodyFile::removeLeftovers(m_bodyFolder))
        ServiceLog::write(
            QStringLiteral("removed %1 body file(s) left in %2").arg(removed).arg(m_bodyFolder));
    const qint64 largest = qint64(m_bodies->largest());
    for (const auto &[key, cap] :
         {std::pair {"max_feedback_body_bytes", config.maxFeedbackBodyBytes},
          std::pair {"max_assistant_body_bytes", config.maxAssistantBodyBytes}})
        if (cap > largest)
            ServiceLog::write(
                QStringLiteral("%1 (%2) is above three quarters of max_body_bytes_held: "
                               "bodies over %3 bytes are refused 413")
                    .arg(QLatin1String(key))
                    .arg(cap)
                    .arg(largest));
}

HttpServer::~HttpServer()
{
    // Sessions that go with the io_context must not call back into it.
    m_connections->setOnEmpty(nullptr);
    m_bodies->close();
    m_requests->close();
}

quint16 HttpServer::port() const
{
    return m_acceptor.local_endpoint().port();
}

QString HttpServer::host() const
{
    return QString::fromStdString(m_acceptor.local_endpoint().address().to_string());
}

int HttpServer::connectionCap() const
{
    return m_connections->cap();
}

void HttpServer::accept()
{
    m_acceptor.async_accept(
        asio::make_strand(m_io),
        [this](beast::error_code ec, tcp::socket socket) { onAccepted(ec, std::move(socket)); });
}

void HttpServer::onAccepted(const boost::system::error_code &ec, tcp::socket socket)
{
    if (ec == asio::error::operation_aborted)
        return;
    if (!m_acceptor.is_open()) {
        // Taken just as the server began to stop.
        if (!ec)
            refuseConnection(std::move(socket), 503, kStopping, m_connections);
        return;
    }
    if (ec) {
        // Out of descriptors (or another passing failure): accepting again
        // at once would fail at once, over and over. Wait, longer each time.
        // The log tells once when it begins and once when it is over.
        ++m_acceptCalmTurn;
        m_acceptCalming = false;
        m_acceptCalm.cancel();
        if (!m_acceptFailing) {
            m_acceptFailing = true;
            m_failedAccepts = 0;
            m_acceptFailingSince = std::chrono::steady_clock::now();
            ServiceLog::write(QStringLiteral("cannot accept connections: %1; retrying")
                                  .arg(QString::fromStdString(ec.message())));
        }
        ++m_failedAccepts;
        m_lastFailedAccept = std::chrono::steady_clock::now();
        m_acceptDelay = std::clamp(m_acceptDelay * 2, std::chrono::milliseconds(10),
                                   std::chrono::milliseconds(1000));
        m_acceptRetry.expires_after(m_acceptDelay);
        m_acceptRetry.async_wait([this](beast::error_code error) {
            if (!error && m_acceptor.is_open())
                accept();
        });
        return;
    }
    m_acceptDelay = {};
    if (m_acceptFailing && !m_acceptCalming) {
        // Over once no accept has failed for a while.
        m_acceptCalming = true;
        m_acceptCalm.expires_after(kAcceptCalm);
        m_acceptCalm.async_wait([this, turn = m_acceptCalmTurn](beast::error_code error) {
            if (error || turn != m_acceptCalmTurn || !m_acceptFailing)
                return;
            m_acceptCalming = false;
            m_acceptFailing = false;
            const auto failedFor = std::chrono::duration_cast<std::chrono::milliseconds>(
                m_lastFailedAccept - m_acceptFailingSince);
            ServiceLog::write(QStringLiteral("accepting connections again (%1 accepts failed "
                                             "in %2 s)")
                                  .arg(m_failedAccepts)
                                  .arg(double(failedFor.count()) / 1000.0, 0, 'f', 1));
        });
    }
    beast::error_code peerError;
    const tcp::endpoint remote = socket.remote_endpoint(peerError);
    if (peerError) {
        // Its client reset it before it was accepted: there is no one to
        // answer, and it must not count (nor take a silent connection's
        // place) under no address.
        beast::error_code ignored;
        socket.close(ignored);
        return accept();
    }
    // An IPv4 client of a dual-stack socket comes as "::ffff:a.b.c.d": it
    // is counted under its IPv4 address.
    const asio::ip::address address = remote.address();
    std::string client = address.is_v6() && address.to_v6().is_v4_mapped()
        ? asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6()).to_string()
        : address.to_string();
    ServerConnections::Decision decision = m_connections->admit(client);
    if (decision.evict) {
        decision.evict();
        static RateLimitedLog evictions;
        evictions.write([&] {
            return QStringLiteral("the connections are at their cap (%1): the %2 of %3, "
                                  "which had %4 open, closed to take one from %5")
                .arg(m_connections->cap())
                .arg(givingWay(decision.evictedActivity))
                .arg(QString::fromStdString(decision.evictedClient))
                .arg(decision.evictedOpen)
                .arg(QString::fromStdString(client));
        });
    }
    switch (decision.admission) {
    case ServerConnections::Admission::Admitted:
        serveConnection(std::move(socket), std::move(client), m_service, m_catalog,
                        m_catalogThreads.get(), m_connections,
                        ConnectionRooms {m_requests, m_bodies, m_disk, m_bodyFolder});
        break;
    case ServerConnections::Admission::TooMany: {
        static RateLimitedLog refusals;
        refuseOverLimit(std::move(socket), 503, QStringLiteral("服务繁忙，请稍后再试"),
                        m_connections, refusals,
                        QStringLiteral("a connection from %1 refused 503: %2 connections open, "
                                       "the most allowed (max_connections, or what the file "
                                       "limit leaves room for)%3"),
                        client, decision.open);
        break;
    }
    case ServerConnections::Admission::TooManyFromClient: {
        static RateLimitedLog refusals;
        refuseOverLimit(std::move(socket), 429, QStringLiteral("连接过多，请稍后再试"),
                        m_connections, refusals,
                        QStringLiteral("a connection from %1 refused 429: it has %2 connections "
                                       "open, the most one address may have "
                                       "(max_connections_per_client)%3"),
                        client, decision.open);
        break;
    }
    }
    accept();
}

int HttpServer::refuseWaiting()
{
    beast::error_code ec;
    m_acceptor.non_blocking(true, ec);
    int refused = 0;
    while (!ec) {
        tcp::socket socket(asio::make_strand(m_io));
        m_acceptor.accept(socket, ec);
        if (ec)
            break;
        refuseConnection(std::move(socket), 503, kStopping, m_connections);
        ++refused;
    }
    return refused;
}

void HttpServer::trimLater()
{
    // Thousands of requests read at once leave their headers and buffers
    // spread through the allocator's pools, which keep them for reuse: once
    // that much has been freed, the free pages go back to the system (at
    // most once a second).
    constexpr std::uint64_t kTrimAfterBytes = 4 * 1024 * 1024;
    m_trim.expires_after(std::chrono::seconds(1));
    m_trim.async_wait([this](beast::error_code ec) {
        if (ec || !m_acceptor.is_open())
            return;
        const std::uint64_t released = m_requests->releasedSoFar();
        if (released - m_releasedAtTrim >= kTrimAfterBytes) {
            m_releasedAtTrim = released;
            ::malloc_trim(0);
        }
        trimLater();
    });
}

void HttpServer::reserveSocketStates()
{
    // Asio keeps what it knows of each socket for reuse once the socket
    // closes, never giving it back. Made as connections come, those records
    // would lie scattered between the connections' own memory, one every few
    // KiB, and once thousands of connections had come and gone they would
    // keep every page they lie on from going back to the system. Made for
    // all the connections allowed up front (up to a bound that keeps the
    // start quick), they lie together.
    constexpr int kMostReserved = 16384;
    const int count = std::min(m_connections->cap(), kMostReserved);
    std::vector<tcp::socket> sockets;
    sockets.reserve(std::size_t(count));
    beast::error_code ec;
    for (int i = 0; i < count && !ec; ++i) {
        tcp::socket socket(m_io);
        socket.open(tcp::v4(), ec);
        if (!ec)
            sockets.push_back(std::move(socket));
    }
}

bool HttpServer::run(int threads)
{
    reserveSocketStates();
    // Catalog replies are CPU work (a search through every book, a chapter
    // inflated for its preview): as many threads as serve sockets.
    if (m_catalog)
        m_catalogThreads = std::make_unique<asio::thread_pool>(threads);
    asio::dispatch(m_strand, [this] {
        accept();
        trimLater();
    });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([this] { m_io.run(); });
    m_io.run();
    for (std::thread &thread : pool)
        thread.join();
    // Requests still queued do not start any more. Those under way had the
    // grace period; their answers could not leave now anyway. They get one
    // more moment to end, and are not waited for past it.
    m_connections->cut = true;
    struct Joined
    {
        std::mutex mutex;
        std::condition_variable changed;
        bool done = false;
    };
    const auto joined = std::make_shared<Joined>();
    std::thread joiner([this, joined] {
        if (m_catalogThreads)
            m_catalogThreads->join();
        m_service.joinWorkers();
        const std::lock_guard lock(joined->mutex);
        joined->done = true;
        joined->changed.notify_all();
    });
    std::unique_lock lock(joined->mutex);
    if (!joined->changed.wait_for(lock, m_cut, [&joined] { return joined->done; })) {
        joiner.detach();
        return false;
    }
    lock.unlock();
    joiner.join();
    return true;
}

void HttpServer::shutdown(std::chrono::seconds grace, std::chrono::seconds cut)
{
    asio::post(m_strand, [this, grace, cut] {
        m_cut = cut;
        if (m_connections->draining)
            return;
        m_connections->setOnEmpty([this] { m_io.stop(); });
        // The system completes connections on its own until the listener
        // closes: it closes right after the last waiting one is taken, and
        // the log is written after that.
        const int refused = refuseWaiting();
        beast::error_code ignored;
        m_acceptor.close(ignored);
        if (refused > 0)
            ServiceLog::write(QStringLiteral("%1 connection(s) waiting to be accepted answered 503")
                                  .arg(refused));
        m_acceptRetry.cancel();
        m_trim.cancel();
        m_connections->shutDownAll(false);
        if (m_connections->count() == 0)
            return m_io.stop();
        m_grace.expires_after(grace);
        m_grace.async_wait([this, cut](beast::error_code ec) {
            if (ec)
                return;
            ServiceLog::write(QStringLiteral("%1 connections still busy after the grace period: "
                                             "requests not yet started are dropped, streams end")
                                  .arg(m_connections->count()));
            m_connections->shutDownAll(true);
            if (m_connections->count() == 0)
                return m_io.stop();
            // The last answers leave, then whatever is left is cut.
            m_grace.expires_after(cut);
            m_grace.async_wait([this](beast::error_code error) {
                if (error)
                    return;
                ServiceLog::write(QStringLiteral("%1 connections cut").arg(m_connections->count()));
                m_io.stop();
            });
        });
    });
}
