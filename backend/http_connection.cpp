#include "http_session_p.h"

#include "backend_service.h"
#include "catalog_service.h"
#include "event_stream.h"
#include "service_log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <poll.h>
#include <sys/socket.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

std::string statusLine(int status)
{
    return std::to_string(status) + " " + std::string(http::obsolete_reason(http::status(status)));
}

// A connection the caps leave no room for.
struct Refusal
{
    Refusal(tcp::socket socket, std::shared_ptr<ServerConnections> counted)
        : stream(std::move(socket))
        , connections(std::move(counted))
    {
    }
    ~Refusal() { connections->releaseRefusal(); }
    beast::tcp_stream stream;
    std::shared_ptr<ServerConnections> connections;
    std::string text;
    std::array<char, 4096> sink {};
    std::size_t drained = 0;
};

// Whatever the client sent is read and dropped after the answer, so closing
// does not reset the connection before the client has read the answer.
void drainRefused(const std::shared_ptr<Refusal> &refusal)
{
    refusal->stream.async_read_some(asio::buffer(refusal->sink),
                                    [refusal](beast::error_code ec, std::size_t n) {
                                        refusal->drained += n;
                                        if (ec || refusal->drained > 64 * 1024) {
                                            beast::error_code ignored;
                                            refusal->stream.socket().close(ignored);
                                            return;
                                        }
                                        drainRefused(refusal);
                                    });
}

std::string refusalText(int status, const QString &detail)
{
    const std::string body = QJsonDocument(QJsonObject {{QStringLiteral("detail"), detail}})
                                 .toJson(QJsonDocument::Compact)
                                 .toStdString();
    return "HTTP/1.1 " + statusLine(status)
        + "\r\nServer: brindova-backend\r\nContent-Type: application/json; charset=utf-8\r\n"
          "Retry-After: 1\r\nConnection: close\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
}

// No descriptor is kept for this refusal: what the client sent so far is
// read (so that closing does not reset the connection for it), the answer
// is handed to the system as far as it takes it now, and the connection
// is closed, all without waiting.
void refuseAtOnce(tcp::socket socket, int status, const QString &detail)
{
    const int fd = socket.native_handle();
    std::array<char, 4096> sink {};
    for (int reads = 0; reads < 16; ++reads)
        if (::recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) <= 0)
            break;
    const std::string text = refusalText(status, detail);
    [[maybe_unused]] const ssize_t sent
        = ::send(fd, text.data(), text.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    socket.close(ignored);
}

bool refuse(tcp::socket socket, int status, const QString &detail,
            const std::shared_ptr<ServerConnections> &connections)
{
    if (!connections->holdRefusal()) {
        refuseAtOnce(std::move(socket), status, detail);
        return false;
    }
    auto refusal = std::make_shared<Refusal>(std::move(socket), connections);
    refusal->text = refusalText(status, detail);
    refusal->stream.expires_after(std::chrono::seconds(2));
    asio::async_write(refusal->stream, asio::buffer(refusal->text),
                      [refusal](beast::error_code ec, std::size_t) {
                          beast::error_code ignored;
                          if (ec)
                              return refusal->stream.socket().close(ignored);
                          refusal->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          drainRefused(refusal);
                      });
    return true;
}

} // namespace

namespace http_connection_detail {

// `client` is the peer's address, already admitted under `connections`.
HttpSession::HttpSession(tcp::socket socket, std::string client, BackendService &service,
                         const CatalogService *catalog, asio::thread_pool *catalogThreads,
                         std::shared_ptr<ServerConnections> connections,
                         const ConnectionRooms &rooms)
    : m_stream(std::move(socket))
    , m_roomWait(m_stream.get_executor())
    , m_bodyTimer(m_stream.get_executor())
    , m_rooms(rooms)
    , m_buffer(kReadBufferLimit)
    , m_service(service)
    , m_catalog(catalog)
    , m_catalogThreads(catalogThreads)
    , m_client(QString::fromStdString(client))
    , m_clientKey(std::move(client))
    , m_connections(std::move(connections))
{
}

HttpSession::~HttpSession()
{
    cancelRoomWaits();
    withdrawRoomOffer();
    m_connections->release(this, m_clientKey);
}

void HttpSession::start()
{
    // Called on the server's strand: what the session does is decided on
    // its own, from what it is doing there.
    m_connections->track(this, m_clientKey,
                         [weak = weak_from_this()](ServerConnections::Notice notice) {
                             if (const auto self = weak.lock())
                                 asio::post(self->m_stream.get_executor(), [self, notice] {
                                     switch (notice) {
                                     case ServerConnections::Notice::Drain:
                                         return self->drainForShutdown();
                                     case ServerConnections::Notice::Cut:
                                         return self->cutForShutdown();
                                     case ServerConnections::Notice::GiveUpPlace:
                                         return self->giveUpPlace();
                                     }
                                 });
                         });
    asio::dispatch(m_stream.get_executor(),
                   beast::bind_front_handler(&HttpSession::readHeader, shared_from_this()));
}

// A connection that was not in the middle of being answered when the
// connections were at their cap: its place went to a newcomer. It is
// refused like a connection past the cap (answered 503, its descriptor
// counted with the refusals'), so that a request on its way meanwhile is
// answered, not reset. One idle after an answer with no next request on
// its way is closed, as at shutdown: an answer it never asked for would be
// taken by its client for that of its next request, where a closed
// kept-alive connection is one it simply opens again. A header being read
// gives way once its read ends; one whose header came whole meanwhile
// finds out itself (see onHeader()), and so does one whose next request
// began (see takeRequestRoom()).
void HttpSession::giveUpPlace()
{
    if (m_placeGiven)
        return;
    if (m_waiting == Waiting::Bytes) {
        beast::error_code ec;
        if (m_requestCame && !(m_stream.socket().available(ec) > 0 && !ec)) {
            m_placeGiven = true;
            return close();
        }
        return refuseInstead();
    }
    if (!m_parser || m_parser->is_header_done())
        return;
    if (m_readingHeader) {
        m_placeLost = true;
        beast::error_code ignored;
        m_stream.socket().cancel(ignored);
        return;
    }
    if (m_waiting == Waiting::RequestRoom)
        refuseInstead();
}

void HttpSession::refuseInstead()
{
    m_placeGiven = true;
    endWaiting();
    releaseRequest();
    beast::error_code ignored;
    m_stream.socket().cancel(ignored);
    m_stream.expires_never();
    refuseConnection(m_stream.release_socket(), 503, QStringLiteral("服务繁忙，请稍后再试"),
                     m_connections);
}

// The server shuts down. A request that has come but waits for room is
// answered 503; so is one whose first bytes are here unread, and a new
// connection that has sent nothing yet (its request may be on its way).
// A connection that waits for its next request after answering one
// closes now. One whose request is being read, handled or answered goes
// on: its answer is its last.
void HttpSession::drainForShutdown()
{
    if (m_waiting == Waiting::RequestRoom) {
        endWaiting();
        return replyError(503, kStoppingDetail);
    }
    if (m_waiting != Waiting::Bytes)
        return;
    beast::error_code ec;
    const bool bytesCame = m_stream.socket().available(ec) > 0 && !ec;
    endWaiting();
    if (bytesCame || !m_requestCame)
        return replyError(503, kStoppingDetail);
    close();
}

// The grace period is over: a request still waiting for a worker, or
// for room for its body, is dropped and answered 503; a stream under way
// ends with an error event instead of being cut mid-body.
void HttpSession::cutForShutdown()
{
    if (m_waiting == Waiting::BodyRoom || m_waiting == Waiting::RequestRoom) {
        endWaiting();
        logDropped();
        return replyError(503, kStoppingDetail);
    }
    if (m_queued && m_queued->drop())
        return answerDropped();
    if (m_readingBody) {
        // The read under way ends, and onBody() answers.
        m_bodyCut = true;
        beast::error_code ignored;
        m_stream.socket().cancel(ignored);
        return;
    }
    interruptStream();
}

void HttpSession::logDropped()
{
    ServiceLog::write(QStringLiteral("%1 dropped: it had not started when the grace period ended")
                          .arg(m_requestLine));
}

// The queued request was dropped, here or on the worker that found the
// grace period over: its client learns so.
void HttpSession::answerDropped()
{
    endWait();
    logDropped();
    send(503, QJsonObject {{QStringLiteral("detail"), kStoppingDetail}}, false, m_queuedVersion,
         m_queuedBeforeBody);
}

// Ends the stream under way with an error event. Its model call is let
// go now: the call and the stream hold each other until the call ends,
// and once the service stops nothing would end it.
void HttpSession::interruptStream()
{
    if (const std::shared_ptr<EventStream> stream = m_activeStream.lock()) {
        m_streamKeepAlive = false;
        stream->interrupt();
    }
}

// Every read or write that makes progress restarts the idle time-out.
void HttpSession::renewDeadline()
{
    m_stream.expires_after(std::chrono::seconds(m_service.config().idleTimeoutSeconds));
}

// Waits for `what` at most `limit` (by default the idle time-out); then
// `expired` runs.
void HttpSession::waitFor(Waiting what, std::function<void()> expired,
                          std::optional<std::chrono::seconds> limit)
{
    m_waiting = what;
    m_roomWait.expires_after(
        limit.value_or(std::chrono::seconds(m_service.config().idleTimeoutSeconds)));
    m_roomWait.async_wait(
        [self = shared_from_this(), what, expired = std::move(expired)](beast::error_code error) {
            if (error || self->m_waiting != what)
                return;
            self->m_waiting = Waiting::Nothing;
            expired();
        });
}

void HttpSession::endWaiting()
{
    m_waiting = Waiting::Nothing;
    m_roomWait.cancel();
    cancelRoomWaits();
}

// A wait for room given up: the room's queue lets go of this session.
void HttpSession::cancelRoomWaits()
{
    if (m_requestRoomTicket)
        m_rooms.requests->cancel(std::exchange(m_requestRoomTicket, 0));
    if (m_bodyRoomTicket)
        m_rooms.bodies->cancel(std::exchange(m_bodyRoomTicket, 0));
}

// While its request is read, the connection offers its room back: the
// offer is taken up when the room is full, this client holds the most
// and another client waits.
void HttpSession::offerRoom()
{
    if (m_yieldTicket)
        return;
    // How fast the request comes tells which gives way first.
    m_pace = std::make_shared<BodyBudget::Pace>();
    m_yieldTicket = m_rooms.requests->offerYield(
        m_clientKey,
        [weak = weak_from_this(), executor = m_stream.get_executor()](std::uint64_t ticket) {
            asio::post(executor, [weak, ticket] {
                if (const auto self = weak.lock())
                    self->yieldRoom(ticket);
            });
        },
        m_pace);
}

void HttpSession::withdrawRoomOffer()
{
    if (m_yieldTicket)
        m_rooms.requests->withdrawYield(std::exchange(m_yieldTicket, 0));
}

// Asked to make room for another client: a request still being read (its
// header or its body) gives way, answered 503. What is under way ends
// first: a read is cut short, a check on a worker that has begun or a
// "100 Continue" being written is let finish, and then the request gives
// way.
void HttpSession::yieldRoom(std::uint64_t ticket)
{
    // An offer of a request that is over (or of none).
    if (ticket != m_yieldTicket || !m_parser)
        return;
    if (m_readingHeader || m_readingBody) {
        m_yielded = true;
        beast::error_code ignored;
        m_stream.socket().cancel(ignored);
        return;
    }
    if (m_queued && m_queuedBeforeBody) {
        if (!m_queued->drop()) {
            m_yielded = true;
            return;
        }
        m_queued.reset();
        return giveWay();
    }
    if (m_sendingContinue) {
        m_yielded = true;
        return;
    }
    if (m_waiting == Waiting::RequestRoom || m_waiting == Waiting::BodyRoom)
        return giveWay();
    // Nothing else runs while the offer stands: another is asked.
    withdrawRoomOffer();
}

void HttpSession::giveWay()
{
    static RateLimitedLog log;
    log.write([this] {
        return QStringLiteral("a request from %1 answered 503: the requests being read hold all "
                              "their room, its client the most of it, and another client waits")
            .arg(m_client);
    });
    m_yielded = false;
    endWaiting();
    m_readingBody = false;
    m_bodyTooSlow = false;
    m_bodyTimer.cancel();
    // Its room goes back before the offer ends, so that it is the waiting
    // client that has it, not another asked to yield for it.
    m_requestRoom.clear();
    m_requestRoomBytes = 0;
    withdrawRoomOffer();
    replyError(503, QStringLiteral("服务繁忙，请稍后再试"));
}

// The request answered: what it held in memory goes back, and so does
// its room. Bytes of a next request already read stay.
void HttpSession::releaseRequest()
{
    m_yielded = false;
    m_parser.reset();
    if (m_buffer.size() == 0)
        m_buffer.shrink_to_fit();
    withdrawRoomOffer();
    m_requestRoom.clear();
    m_requestRoomBytes = 0;
}

// The whole request is in: it goes to a worker.
void HttpSession::handOver()
{
    // The request is read: it keeps its room until it is answered.
    withdrawRoomOffer();
    QElapsedTimer timer;
    timer.start();
    Request request = m_parser->release();
    ApiRequest api;
    std::shared_ptr<BodyFile> bodyFile;
    if (request.body().inFile)
        bodyFile = std::move(request.body().file);
    else
        api.body = QByteArray::fromStdString(request.body().memory);
    // One copy of the body is enough.
    request.body() = {};
    std::shared_ptr<BodyBudget::Hold> hold = std::move(m_bodyHold);
    api.contentType = toBytes(request[http::field::content_type]);
    api.authorization = toBytes(request[http::field::authorization]);
    api.clientAddress = m_client;
    api.forwardedFor = forwardedFor(request);
    const QByteArray target = toBytes(request.target());
    m_queued = std::make_shared<QueuedRequest>();
    m_queuedVersion = request.version();
    m_queuedBeforeBody = false;
    // Read whole only after the grace period ended: it never starts.
    if (m_connections->cut && m_queued->drop())
        return answerDropped();
    // Answered on worker threads, never on this socket thread: the
    // catalog's own, or the service's. The reply goes out on this
    // connection's strand.
    if (m_catalog && CatalogService::serves(target)) {
        asio::post(*m_catalogThreads,
                   [self = shared_from_this(), queued = m_queued, request = std::move(request),
                    target, timer, hold = std::move(hold), bodyFile = std::move(bodyFile),
                    work = asio::make_work_guard(m_stream.get_executor())]() mutable {
                       hold.reset();
                       bodyFile.reset();
                       if (!self->startQueued(queued))
                           return;
                       CatalogReply reply
                           = self->m_catalog->handle(toBytes(request.method_string()), target);
                       asio::post(
                           self->m_stream.get_executor(),
                           [self, request = std::move(request), timer, reply = std::move(reply)] {
                               self->serveCatalog(request, reply, timer);
                           });
                   });
    } else {
        m_service.runBlocking(
            target,
            [self = shared_from_this(), queued = m_queued, request = std::move(request), target,
             api = std::move(api), timer, hold = std::move(hold), bodyFile = std::move(bodyFile),
             work = asio::make_work_guard(m_stream.get_executor())]() mutable {
                if (!self->startQueued(queued)) {
                    api = {};
                    bodyFile.reset();
                    hold.reset();
                    return;
                }
                ApiResponse response;
                std::optional<QByteArray> bytes;
                if (bodyFile)
                    bytes = bodyFile->readAll();
                else
                    bytes = std::move(api.body);
                // Its disk goes back as soon as it is read.
                bodyFile.reset();
                if (bytes) {
                    api.body = std::move(*bytes);
                    response = self->m_service.handle(toBytes(request.method_string()), target,
                                                      std::move(api));
                } else {
                    ServiceLog::write(QStringLiteral("%1: its body's file could not be read")
                                          .arg(self->m_requestLine));
                    response = ApiResponse(
                        500,
                        QJsonObject {{QStringLiteral("detail"), QStringLiteral("服务器内部错误")}});
                }
                // The body is gone with its handling.
                hold.reset();
                self->answerLater(std::move(request), std::move(response), timer);
            },
            m_waitedBeforeBody);
    }
    watchClient();
}

// On a worker thread: the answer goes out on the connection's strand,
// now or, when the service gives it later, once it is known.
void HttpSession::answerLater(Request request, ApiResponse response, const QElapsedTimer &timer)
{
    if (!response.later) {
        asio::post(m_stream.get_executor(),
                   [self = shared_from_this(), request = std::move(request), timer,
                    response = std::move(response)] { self->answer(request, response, timer); });
        return;
    }
    auto later = std::move(response.later);
    auto held = std::make_shared<Request>(std::move(request));
    later([self = shared_from_this(), held, timer](ApiResponse known) {
        asio::post(self->m_stream.get_executor(), [self, held, timer, known = std::move(known)] {
            self->answer(*held, known, timer);
        });
    });
}

// On a worker thread: whether the request may run. Once the grace period
// of a shutdown is over, none starts any more: whichever drops it first,
// this worker or the connection, answers it 503.
bool HttpSession::startQueued(const std::shared_ptr<QueuedRequest> &queued)
{
    if (m_connections->cut) {
        if (queued->drop())
            asio::post(m_stream.get_executor(), [self = shared_from_this(), queued] {
                if (queued == self->m_queued)
                    self->answerDropped();
            });
        return false;
    }
    return queued->start();
}

// While its request waits for an answer, the connection is watched: a
// client that is gone (its connection reset, or shut in both
// directions) drops the request if it has not started yet, so a queue
// of abandoned requests costs no work. A client that only shut its
// sending side has said all it will say and still reads the answer: the
// watch then waits for a reset alone. A pipelined next request ends the
// watch; it is read after the answer.
void HttpSession::watchClient(bool sendingShut)
{
    m_stream.socket().async_wait(
        sendingShut ? tcp::socket::wait_error : tcp::socket::wait_read,
        [self = shared_from_this(), queued = m_queued, sendingShut](beast::error_code ec) {
            if (ec || queued != self->m_queued)
                return;
            const int fd = self->m_stream.socket().native_handle();
            pollfd state {fd, POLLIN, 0};
            if (::poll(&state, 1, 0) < 0)
                return self->watchClient(sendingShut);
            if (!(state.revents & (POLLERR | POLLHUP))) {
                char byte = 0;
                const ssize_t n = ::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
                if (n > 0)
                    return;
                // 0: the client shut its side (or nothing new yet).
                if (n == 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)
                    return self->watchClient(sendingShut || n == 0);
            }
            if (!queued->drop())
                return; // under way: its answer finds the connection closed
            ServiceLog::write(
                QStringLiteral("%1 dropped: the client went away").arg(self->m_requestLine));
            self->endWait();
            self->close();
        });
}

// The request's answer is here (or it was dropped): the watch ends.
void HttpSession::endWait()
{
    m_queued.reset();
    beast::error_code ignored;
    m_stream.socket().cancel(ignored);
}

} // namespace http_connection_detail

void serveConnection(tcp::socket socket, std::string client, BackendService &service,
                     const CatalogService *catalog, asio::thread_pool *catalogThreads,
                     std::shared_ptr<ServerConnections> connections, const ConnectionRooms &rooms)
{
    std::make_shared<http_connection_detail::HttpSession>(std::move(socket), std::move(client),
                                                          service, catalog, catalogThreads,
                                                          std::move(connections), rooms)
        ->start();
}

bool refuseConnection(tcp::socket socket, int status, const QString &detail,
                      const std::shared_ptr<ServerConnections> &connections)
{
    return refuse(std::move(socket), status, detail, connections);
}
