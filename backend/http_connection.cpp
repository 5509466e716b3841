#include "http_connection.h"

#include "body_room.h"
#include "body_spool.h"

#include "backend_service.h"
#include "catalog_service.h"
#include "event_stream.h"
#include "service_log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <QDateTime>
#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// What the parser may keep unconsumed while a body is read: a chunk's size
// line with its extensions, or the trailer. The body itself is taken from
// the read buffer as it comes.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
// A connection's read buffer never grows past this: a whole header, or a
// chunk line, with what came after it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kChunkLineLimit;
// The most read from the socket at once into a header.
constexpr std::size_t kHeaderReadBytes = 4 * 1024;
// A header of more lines is refused 431: each field costs far more memory
// than its bytes, and a header of many tiny lines would pass the room its
// request holds.
constexpr int kMaxHeaderLines = 100;
// What one request being read may hold in memory, taken from the request
// room when its first byte arrives: the read buffer, the header's fields
// (its bytes and what each of up to kMaxHeaderLines costs), a body up to
// kBodyMemoryBytes and the answer. Sign-ins, code requests and the like fit
// in it whole and never wait behind other clients' uploads.
constexpr std::uint64_t kRequestRoom = 64 * 1024;
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;
constexpr std::size_t kDrainBlockBytes = 1024;
// A file goes out in blocks of this size: few system calls per megabyte,
// little memory per download.
constexpr std::size_t kFileBlockBytes = 256 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
// The answer to a request that never starts because the service stops.
const QString kStoppingDetail = QStringLiteral("服务正在停止，请稍后再试");

// The parser found the request itself broken (as opposed to the client
// going away or falling silent).
bool isMalformed(const beast::error_code &ec)
{
    if (ec.category() != beast::error_code(http::error::bad_method).category())
        return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message
        && ec != http::error::need_more && ec != http::error::need_buffer;
}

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
        if (connections)
            connections->holdRefusal();
    }
    ~Refusal()
    {
        if (connections)
            connections->releaseRefusal();
    }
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

void refuse(tcp::socket socket, int status, const QString &detail,
            std::shared_ptr<ServerConnections> connections)
{
    auto refusal = std::make_shared<Refusal>(std::move(socket), std::move(connections));
    const std::string body = QJsonDocument(QJsonObject {{QStringLiteral("detail"), detail}})
                                 .toJson(QJsonDocument::Compact)
                                 .toStdString();
    refusal->text = "HTTP/1.1 " + statusLine(status)
        + "\r\nServer: brindova-backend\r\nContent-Type: application/json; charset=utf-8\r\n"
          "Retry-After: 1\r\nConnection: close\r\nContent-Length: "
        + std::to_string(body.size()) + "\r\n\r\n" + body;
    refusal->stream.expires_after(std::chrono::seconds(2));
    asio::async_write(refusal->stream, asio::buffer(refusal->text),
                      [refusal](beast::error_code ec, std::size_t) {
                          beast::error_code ignored;
                          if (ec)
                              return refusal->stream.socket().close(ignored);
                          refusal->stream.socket().shutdown(tcp::socket::shutdown_send, ignored);
                          drainRefused(refusal);
                      });
}

QByteArray toBytes(beast::string_view view)
{
    return QByteArray(view.data(), qsizetype(view.size()));
}

// The path of a request target: a query string is never logged.
QByteArray pathWithoutQuery(const QByteArray &target)
{
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

// Every "X-Forwarded-For" line of the request, in order, as one list: a
// proxy keeps the line its client sent and adds its own below it.
QByteArray forwardedFor(const http::fields &request)
{
    QByteArray list;
    const auto [begin, end] = request.equal_range("X-Forwarded-For");
    for (auto it = begin; it != end; ++it) {
        const QByteArray line = toBytes(it->value()).trimmed();
        if (line.isEmpty())
            continue;
        if (!list.isEmpty())
            list += ", ";
        list += line;
    }
    return list;
}

// A request handed to a worker thread. It starts there at most once; until
// then the connection may drop it (its client went away, or the grace
// period of a shutdown ended), and then it never starts.
class QueuedRequest
{
public:
    bool start() { return move(kStarted); }
    bool drop() { return move(kDropped); }

private:
    enum State { kQueued, kStarted, kDropped };
    bool move(State to)
    {
        int expected = kQueued;
        return m_state.compare_exchange_strong(expected, to);
    }
    std::atomic<int> m_state {kQueued};
};

using Request = http::request<SpooledBody>;

class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    // `client` is the peer's address, already admitted under `connections`.
    HttpSession(tcp::socket socket, std::string client, BackendService &service,
                const CatalogService *catalog, asio::thread_pool *catalogThreads,
                std::shared_ptr<ServerConnections> connections, const ConnectionRooms &rooms)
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

    ~HttpSession()
    {
        cancelRoomWaits();
        m_connections->release(this, m_clientKey);
    }

    void start()
    {
        m_connections->track(this, [weak = weak_from_this()](bool cut) {
            if (const auto self = weak.lock())
                asio::dispatch(self->m_stream.get_executor(), [self, cut] {
                    if (cut)
                        self->cutForShutdown();
                    else
                        self->drainForShutdown();
                });
        });
        asio::dispatch(m_stream.get_executor(),
                       beast::bind_front_handler(&HttpSession::readHeader, shared_from_this()));
    }

private:
    // What the connection waits for before it reads or hands over a request.
    enum class Waiting {
        Nothing,
        Bytes, // the first byte of its next request
        RequestRoom, // room in memory to read the request
        BodyRoom, // room in memory to hand over its whole body
    };

    // The server shuts down: a connection that waits for its next request
    // closes now; one whose request has come but is not read yet is
    // answered 503; one with a request under way closes after its answer.
    void drainForShutdown()
    {
        beast::error_code ec;
        const bool requestCame = m_waiting == Waiting::RequestRoom
            || (m_waiting == Waiting::Bytes && m_stream.socket().available(ec) > 0 && !ec);
        if (requestCame) {
            endWaiting();
            return replyError(503, kStoppingDetail);
        }
        if (m_waitingForRequest && m_buffer.size() == 0)
            close();
    }

    // The grace period is over: a request still waiting for a worker, or
    // for room for its body, is dropped and answered 503; a stream under way
    // ends with an error event instead of being cut mid-body.
    void cutForShutdown()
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

    void logDropped()
    {
        ServiceLog::write(
            QStringLiteral("%1 dropped: it had not started when the grace period ended")
                .arg(m_requestLine));
    }

    // The queued request was dropped, here or on the worker that found the
    // grace period over: its client learns so.
    void answerDropped()
    {
        endWait();
        logDropped();
        send(503, QJsonObject {{QStringLiteral("detail"), kStoppingDetail}}, false, m_queuedVersion,
             m_queuedBeforeBody);
    }

    // Ends the stream under way with an error event. Its model call is let
    // go now: the call and the stream hold each other until the call ends,
    // and once the service stops nothing would end it.
    void interruptStream()
    {
        if (const std::shared_ptr<EventStream> stream = m_activeStream.lock()) {
            m_streamKeepAlive = false;
            stream->interrupt();
        }
    }

    // Every read or write that makes progress restarts the idle time-out.
    void renewDeadline()
    {
        m_stream.expires_after(std::chrono::seconds(m_service.config().idleTimeoutSeconds));
    }

    // Waits for `what` at most the idle time-out; then `expired` runs.
    void waitFor(Waiting what, std::function<void()> expired)
    {
        m_waiting = what;
        m_roomWait.expires_after(std::chrono::seconds(m_service.config().idleTimeoutSeconds));
        m_roomWait.async_wait([self = shared_from_this(), what,
                               expired = std::move(expired)](beast::error_code error) {
            if (error || self->m_waiting != what)
                return;
            self->m_waiting = Waiting::Nothing;
            expired();
        });
    }

    void endWaiting()
    {
        m_waiting = Waiting::Nothing;
        m_roomWait.cancel();
        cancelRoomWaits();
    }

    // A wait for room given up: the room's queue lets go of this session.
    void cancelRoomWaits()
    {
        if (m_requestRoomTicket)
            m_rooms.requests->cancel(std::exchange(m_requestRoomTicket, 0));
        if (m_bodyRoomTicket)
            m_rooms.bodies->cancel(std::exchange(m_bodyRoomTicket, 0));
    }

    // The request answered: what it held in memory goes back, and so does
    // its room. Bytes of a next request already read stay.
    void releaseRequest()
    {
        m_parser.reset();
        if (m_buffer.size() == 0)
            m_buffer.shrink_to_fit();
        m_requestRoom.reset();
    }

    void readHeader()
    {
        releaseRequest();
        m_waitedBeforeBody = {};
        if (m_connections->draining && m_buffer.size() == 0) {
            // A request that came as the server stopped is told so.
            beast::error_code ec;
            if (m_stream.socket().available(ec) > 0 && !ec)
                return replyError(503, kStoppingDetail);
            return close();
        }
        m_parser.emplace();
        m_parser->header_limit(kHeaderLimit);
        m_buffer.max_size(kReadBufferLimit);
        // The limit depends on the target: checked once the header is in.
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        // The header itself must come within the time-out: a client that
        // trickles it in does not hold the connection for ever.
        renewDeadline();
        m_waitingForRequest = true;
        if (m_buffer.size() > 0)
            return takeRequestRoom();
        // An idle connection holds nothing but its socket until its next
        // request's first byte arrives.
        waitFor(Waiting::Bytes, [self = shared_from_this()] { self->close(); });
        m_stream.socket().async_wait(tcp::socket::wait_read,
                                     [self = shared_from_this()](beast::error_code ec) {
                                         if (self->m_waiting != Waiting::Bytes)
                                             return;
                                         self->endWaiting();
                                         if (ec)
                                             return self->close();
                                         self->takeRequestRoom();
                                     });
    }

    // The request's room in memory, taken before a byte of it is read; one
    // that finds none waits for it (in turn, never behind a client at its
    // share), at most the idle time-out, and is then answered 503.
    void takeRequestRoom()
    {
        m_requestRoom = m_rooms.requests->acquire(
            kRequestRoom, m_clientKey, weak_from_this(),
            [weak = weak_from_this(),
             executor = m_stream.get_executor()](std::shared_ptr<BodyBudget::Hold> hold) {
                asio::post(executor, [weak, hold = std::move(hold)]() mutable {
                    const auto self = weak.lock();
                    if (!self || self->m_waiting != Waiting::RequestRoom)
                        return; // gave up meantime: the room goes back
                    self->endWaiting();
                    self->m_requestRoom = std::move(hold);
                    // The header must come within the time-out from now.
                    self->renewDeadline();
                    self->parseHeader();
                });
            },
            &m_requestRoomTicket);
        if (m_requestRoom) {
            renewDeadline();
            return parseHeader();
        }
        logNoRequestRoom();
        waitFor(Waiting::RequestRoom, [self = shared_from_this()] {
            ServiceLog::write(QStringLiteral("a request from %1 refused: no room among the "
                                             "requests being read")
                                  .arg(self->m_client));
            self->replyError(503, QStringLiteral("服务繁忙，请稍后再试"));
        });
    }

    // Once a second at most: requests wait for room.
    static void logNoRequestRoom()
    {
        static std::atomic<qint64> lastLogged {0};
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        qint64 last = lastLogged.load();
        if (now - last >= 1000 && lastLogged.compare_exchange_strong(last, now))
            ServiceLog::write(QStringLiteral("requests being read hold all their room: new ones "
                                             "wait for it"));
    }

    // The header is parsed only once it is whole; until then its bytes are
    // read into the buffer, which never grows past the header limit.
    void readHeaderBytes()
    {
        const std::size_t space = kReadBufferLimit - std::min(kReadBufferLimit, m_buffer.size());
        if (space == 0)
            return onHeader(http::error::header_limit);
        m_stream.async_read_some(m_buffer.prepare(std::min(space, kHeaderReadBytes)),
                                 [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                     self->m_buffer.commit(n);
                                     if (ec == asio::error::eof && self->m_buffer.size() > 0)
                                         return self->onHeader(http::error::partial_message);
                                     if (ec)
                                         return self->onHeader(ec);
                                     self->parseHeader();
                                 });
    }

    void parseHeader()
    {
        const auto data = m_buffer.data();
        // Lines of the header alone: a body sent with it may hold any.
        const std::string_view bytes(static_cast<const char *>(data.data()), data.size());
        const std::size_t headerEnd = bytes.find("\r\n\r\n");
        const std::string_view header
            = headerEnd == std::string_view::npos ? bytes : bytes.substr(0, headerEnd + 4);
        if (std::count(header.begin(), header.end(), '\n') > kMaxHeaderLines + 1)
            return onHeader(http::error::header_limit);
        beast::error_code ec;
        const std::size_t used = m_parser->put(data, ec);
        m_buffer.consume(used);
        if (ec == http::error::need_more)
            return readHeaderBytes();
        onHeader(ec);
    }

    // Only "chunked" alone is understood: a body in another coding would be
    // taken as plain bytes.
    static bool transferCodingUnderstood(const http::fields &header)
    {
        QList<QByteArray> codings;
        const auto [begin, end] = header.equal_range(http::field::transfer_encoding);
        for (auto it = begin; it != end; ++it)
            for (const QByteArray &coding : toBytes(it->value()).split(','))
                if (!coding.trimmed().isEmpty())
                    codings << coding.trimmed().toLower();
        return codings.isEmpty() || codings == QList<QByteArray> {"chunked"};
    }

    void onHeader(beast::error_code ec)
    {
        m_waitingForRequest = false;
        if (ec == http::error::body_limit)
            return replyError(413, QStringLiteral("请求体过大"));
        if (ec == http::error::header_limit)
            return replyError(431, QStringLiteral("请求头过大"));
        if (isMalformed(ec))
            return replyError(400, QStringLiteral("请求格式不正确"));
        if (ec)
            return close();
        const auto &header = m_parser->get();
        m_requestLine = QString::fromLatin1(toBytes(header.method_string())) + QLatin1Char(' ')
            + QString::fromUtf8(pathWithoutQuery(toBytes(header.target())));
        // After the grace period nothing starts any more.
        if (m_connections->cut) {
            logDropped();
            return replyError(503, kStoppingDetail);
        }
        if (!transferCodingUnderstood(header)) {
            ServiceLog::write(
                QStringLiteral("%1 501: transfer coding \"%2\" not understood")
                    .arg(m_requestLine,
                         QString::fromLatin1(toBytes(header[http::field::transfer_encoding]))
                             .left(200)));
            return replyError(501, QStringLiteral("不支持的传输编码"));
        }
        // Never more than the room among the bodies handled lets one take.
        const std::uint64_t limit
            = std::min(std::uint64_t(m_service.bodyLimitFor(toBytes(header.target()))),
                       m_rooms.bodies->largest());
        const auto length = m_parser->content_length();
        // Refused before a byte of the body is read.
        if (length && *length > limit)
            return replyError(413, QStringLiteral("请求体过大"));
        m_parser->body_limit(limit);
        if (m_parser->is_done())
            return readBody();
        // A body past its share of memory goes to a file as it comes, on
        // the disk of the client the limits count (behind a trusted proxy,
        // the one it names).
        ApiRequest client;
        client.clientAddress = m_client;
        client.forwardedFor = forwardedFor(header);
        m_bodyClient = m_service.clientAddressOf(client).toStdString();
        m_parser->get().body().file
            = std::make_shared<BodyFile>(m_rooms.bodyFolder, m_rooms.disk, m_bodyClient);
        checkBeforeBody();
    }

    // A client that has used its share is refused from the request's head:
    // its body is never read. The check runs on a worker (it reads the
    // database); a body that is in already needs none (its handler counts
    // it).
    void checkBeforeBody()
    {
        const auto &header = m_parser->get();
        const QByteArray target = toBytes(header.target());
        const auto length = m_parser->content_length();
        if (!m_service.checksBeforeBody(target) || (length && m_buffer.size() >= *length))
            return continueToBody();
        ApiRequest api;
        api.authorization = toBytes(header[http::field::authorization]);
        api.clientAddress = m_client;
        api.forwardedFor = forwardedFor(header);
        // Until the check starts, it is dropped like a queued request.
        m_queued = std::make_shared<QueuedRequest>();
        m_queuedVersion = header.version();
        m_queuedBeforeBody = true;
        const auto handedOver = std::chrono::steady_clock::now();
        m_service.runBlocking(
            target,
            [self = shared_from_this(), queued = m_queued, target, api = std::move(api), handedOver,
             work = asio::make_work_guard(m_stream.get_executor())]() mutable {
                if (!self->startQueued(queued))
                    return;
                std::optional<ApiResponse> refusal
                    = self->m_service.refusalBeforeBody(target, std::move(api));
                asio::post(self->m_stream.get_executor(),
                           [self, refusal = std::move(refusal), handedOver] {
                               self->m_queued.reset();
                               // The request's wait for a worker and the
                               // database goes on from here on its next hop.
                               self->m_waitedBeforeBody
                                   = std::chrono::steady_clock::now() - handedOver;
                               if (!refusal)
                                   return self->continueToBody();
                               ServiceLog::write(QStringLiteral("%1 %2 before its body")
                                                     .arg(self->m_requestLine)
                                                     .arg(refusal->status));
                               // The body is unread: the connection ends
                               // after the answer (what the client sends
                               // meanwhile is dropped).
                               self->send(refusal->status, refusal->body, false,
                                          self->m_parser->get().version(), true);
                           });
            });
    }

    void continueToBody()
    {
        const auto &header = m_parser->get();
        // A client that waits for leave to send its body gets it now.
        if (!m_parser->is_done() && header.version() >= 11
            && beast::iequals(header[http::field::expect], "100-continue")) {
            renewDeadline();
            return asio::async_write(
                m_stream, asio::buffer(kContinue, sizeof kContinue - 1),
                [self = shared_from_this()](beast::error_code error, std::size_t) {
                    if (error)
                        return self->close();
                    self->readBody();
                });
        }
        readBody();
    }

    void readBody()
    {
        if (m_parser->is_done())
            return onBody({}, 0);
        // A body whose check ended after the grace period is not read.
        if (m_connections->cut) {
            logDropped();
            return replyError(503, kStoppingDetail);
        }
        if (!m_readingBody) {
            m_readingBody = true;
            m_bodyBytes = 0;
            watchBodyRate();
        }
        renewDeadline();
        // In a chunked body, bytes the parser leaves in the buffer are an
        // unfinished chunk line or trailer: they may not grow past the bound.
        // Otherwise the body goes from the buffer to memory or its file as
        // it comes, the buffer never larger than for a header.
        m_buffer.max_size(m_parser->chunked() ? std::max(m_buffer.size(), kChunkLineLimit)
                                              : std::max(m_buffer.size(), kReadBufferLimit));
        http::async_read_some(m_stream, m_buffer, *m_parser,
                              [self = shared_from_this()](beast::error_code ec, std::size_t) {
                                  // Only the body counts as coming: chunk
                                  // sizes, extensions and the trailer do not.
                                  self->m_bodyBytes = self->m_parser->get().body().size();
                                  if (ec || self->m_bodyTooSlow || self->m_bodyCut)
                                      return self->onBody(ec, 0);
                                  self->readBody();
                              });
    }

    // A body must keep coming: every few bytes restart the idle time-out,
    // but the body is only read on while each span of
    // `body_timeout_seconds` brings at least `body_min_bytes_per_second` for
    // each of its seconds. Otherwise the request is answered 408 and what
    // it held given back.
    void watchBodyRate()
    {
        const ServiceConfig &config = m_service.config();
        m_bodyBytesAtSpan = m_bodyBytes;
        m_bodyTimer.expires_after(std::chrono::seconds(config.bodyTimeoutSeconds));
        m_bodyTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || !self->m_readingBody)
                return;
            const ServiceConfig &settings = self->m_service.config();
            const std::uint64_t least = std::uint64_t(settings.bodyMinBytesPerSecond)
                * std::uint64_t(settings.bodyTimeoutSeconds);
            if (self->m_bodyBytes - self->m_bodyBytesAtSpan >= least)
                return self->watchBodyRate();
            // The read under way ends, and onBody() answers.
            self->m_bodyTooSlow = true;
            beast::error_code ignored;
            self->m_stream.socket().cancel(ignored);
        });
    }

    void onBody(beast::error_code ec, std::size_t)
    {
        m_readingBody = false;
        m_bodyTimer.cancel();
        if (m_bodyTooSlow) {
            m_bodyTooSlow = false;
            ServiceLog::write(QStringLiteral("%1 408: its body came too slowly (%2 bytes)")
                                  .arg(m_requestLine)
                                  .arg(m_bodyBytes));
            return replyError(408, QStringLiteral("请求体发送过慢，请重试"));
        }
        if (m_bodyCut) {
            m_bodyCut = false;
            logDropped();
            return replyError(503, kStoppingDetail);
        }
        if (ec == http::error::buffer_overflow) {
            ServiceLog::write(
                QStringLiteral("%1 400: a chunk line or the trailer is longer than %2 bytes")
                    .arg(m_requestLine)
                    .arg(kChunkLineLimit));
            return replyError(400, QStringLiteral("请求格式不正确"));
        }
        if (ec == http::error::body_limit)
            return replyError(413, QStringLiteral("请求体过大"));
        if (ec.category() == boost::system::generic_category()) {
            // Its file found no room on disk (for the client, or in all), or
            // could not be written.
            ServiceLog::write(QStringLiteral("%1 503: its body could not be kept past %2 bytes: %3")
                                  .arg(m_requestLine)
                                  .arg(m_bodyBytes)
                                  .arg(ec.value() == ENOSPC
                                           ? QStringLiteral("no room on disk for the client "
                                                            "or in all")
                                           : QString::fromStdString(ec.message())));
            return replyError(503, QStringLiteral("服务繁忙，请稍后再试"));
        }
        if (isMalformed(ec))
            return replyError(400, QStringLiteral("请求格式不正确"));
        if (ec)
            return close();
        const SpooledBody::value_type &body = m_parser->get().body();
        if (!body.inFile)
            return handOver();
        // A body in a file is read back whole to be handled: it takes its
        // room in memory first, waiting its turn when there is none.
        m_bodyHold = m_rooms.bodies->acquire(
            body.size(), m_bodyClient, weak_from_this(),
            [weak = weak_from_this(),
             executor = m_stream.get_executor()](std::shared_ptr<BodyBudget::Hold> hold) {
                asio::post(executor, [weak, hold = std::move(hold)]() mutable {
                    const auto self = weak.lock();
                    if (!self || self->m_waiting != Waiting::BodyRoom)
                        return; // gave up meantime: the room goes back
                    self->endWaiting();
                    self->m_bodyHold = std::move(hold);
                    self->handOver();
                });
            },
            &m_bodyRoomTicket);
        if (m_bodyHold)
            return handOver();
        waitFor(Waiting::BodyRoom, [self = shared_from_this()] {
            ServiceLog::write(QStringLiteral("%1 refused: no room among the request bodies held")
                                  .arg(self->m_requestLine));
            self->replyError(503, QStringLiteral("服务繁忙，请稍后再试"));
        });
    }

    // The whole request is in: it goes to a worker.
    void handOver()
    {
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
                           asio::post(self->m_stream.get_executor(),
                                      [self, request = std::move(request), timer,
                                       reply = std::move(reply)] {
                                          self->serveCatalog(request, reply, timer);
                                      });
                       });
        } else {
            m_service.runBlocking(
                target,
                [self = shared_from_this(), queued = m_queued, request = std::move(request), target,
                 api = std::move(api), timer, hold = std::move(hold),
                 bodyFile = std::move(bodyFile),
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
                        response = ApiResponse(500,
                                               QJsonObject {{QStringLiteral("detail"),
                                                             QStringLiteral("服务器内部错误")}});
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
    void answerLater(Request request, ApiResponse response, const QElapsedTimer &timer)
    {
        if (!response.later) {
            asio::post(
                m_stream.get_executor(),
                [self = shared_from_this(), request = std::move(request), timer,
                 response = std::move(response)] { self->answer(request, response, timer); });
            return;
        }
        auto later = std::move(response.later);
        auto held = std::make_shared<Request>(std::move(request));
        later([self = shared_from_this(), held, timer](ApiResponse known) {
            asio::post(self->m_stream.get_executor(),
                       [self, held, timer, known = std::move(known)] {
                           self->answer(*held, known, timer);
                       });
        });
    }

    // On a worker thread: whether the request may run. Once the grace period
    // of a shutdown is over, none starts any more: whichever drops it first,
    // this worker or the connection, answers it 503.
    bool startQueued(const std::shared_ptr<QueuedRequest> &queued)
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
    void watchClient(bool sendingShut = false)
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
    void endWait()
    {
        m_queued.reset();
        beast::error_code ignored;
        m_stream.socket().cancel(ignored);
    }

    void answer(const Request &request, const ApiResponse &response, const QElapsedTimer &timer)
    {
        endWait();
        // A shutdown that began while the request was handled makes this
        // answer the connection's last.
        const bool keepAlive = request.keep_alive() && !m_connections->draining;
        logAnswer(response.status, timer);
        if (response.stream)
            return startStream(response.status, response.stream, keepAlive, request.version());
        // Every endpoint of the API takes POST alone.
        send(response.status, response.body, keepAlive, request.version(), false,
             response.status == 405 ? "POST" : nullptr);
    }

    // A streamed answer: chunked on HTTP/1.1 (the connection stays open for
    // the next request), close-delimited on HTTP/1.0. Every event goes out
    // as soon as it is given; events given while a write is under way leave
    // together with the next write.
    class ChunkSink : public EventSink
    {
    public:
        explicit ChunkSink(std::shared_ptr<HttpSession> session)
            : m_session(std::move(session))
        {
        }
        void send(const QByteArray &event) override
        {
            if (!m_finished)
                m_session->queueEvent(event);
        }
        void finish() override
        {
            if (!m_finished) {
                m_finished = true;
                m_session->finishStream();
            }
        }
        bool isClosed() const override { return m_session->m_streamBroken; }

    private:
        std::shared_ptr<HttpSession> m_session;
        bool m_finished = false;
    };

    void startStream(int status, const std::shared_ptr<EventStream> &stream, bool keepAlive,
                     unsigned version)
    {
        // The request is over; the stream is its own.
        releaseRequest();
        m_chunked = version >= 11;
        m_streamKeepAlive = keepAlive && m_chunked;
        m_streamBroken = false;
        m_streamFinishing = false;
        m_activeStream = stream;
        // Small events must not wait for more data to fill a segment.
        beast::error_code ec;
        m_stream.socket().set_option(tcp::no_delay(true), ec);
        std::string head = "HTTP/1." + std::string(m_chunked ? "1 " : "0 ") + std::to_string(status)
            + " OK\r\n"
            + "Server: brindova-backend\r\n"
              "Content-Type: text/event-stream; charset=utf-8\r\n"
              "Cache-Control: no-cache\r\n"
              "X-Accel-Buffering: no\r\n";
        head += m_chunked ? "Transfer-Encoding: chunked\r\n" : "";
        head += m_streamKeepAlive ? "Connection: keep-alive\r\n\r\n" : "Connection: close\r\n\r\n";
        m_pending.push_back(std::move(head));
        // What the stream gives at once leaves with the header in one write:
        // a write's completion waits its turn behind every other request
        // this server is handling, and events queued behind it would too.
        m_writing = true;
        stream->start(std::make_shared<ChunkSink>(shared_from_this()), m_stream.get_executor());
        m_writing = false;
        // An answer that was under way on a worker when the grace period
        // ended starts after it: it ends at once too.
        if (m_connections->cut)
            interruptStream();
        writePending();
    }

    void queueEvent(const QByteArray &event)
    {
        if (m_streamBroken)
            return;
        std::string data = "data: " + event.toStdString() + "\n\n";
        if (m_chunked) {
            char size[32];
            std::snprintf(size, sizeof size, "%zx\r\n", data.size());
            data = size + data + "\r\n";
        }
        m_pending.push_back(std::move(data));
        writePending();
    }

    void finishStream()
    {
        m_activeStream.reset();
        if (m_chunked && !m_streamBroken)
            m_pending.push_back("0\r\n\r\n");
        m_streamFinishing = true;
        writePending();
    }

    void writePending()
    {
        if (m_writing)
            return;
        if (m_streamBroken) {
            m_pending.clear();
            if (m_streamFinishing) {
                m_streamFinishing = false;
                close();
            }
            return;
        }
        if (m_pending.empty()) {
            if (m_streamFinishing) {
                m_streamFinishing = false;
                if (m_streamKeepAlive)
                    return readHeader();
                return close();
            }
            return;
        }
        auto data = std::make_shared<std::string>();
        for (std::string &piece : m_pending)
            *data += piece;
        m_pending.clear();
        m_writing = true;
        renewDeadline();
        asio::async_write(m_stream, asio::buffer(*data),
                          [self = shared_from_this(), data](beast::error_code ec, std::size_t) {
                              self->m_writing = false;
                              if (ec) {
                                  self->m_streamBroken = true;
                                  self->m_pending.clear();
                                  if (self->m_streamFinishing)
                                      return self->close();
                                  return;
                              }
                              self->writePending();
                          });
    }

    void logAnswer(int status, const QElapsedTimer &timer)
    {
        ServiceLog::write(
            QStringLiteral("%1 %2 %3 ms").arg(m_requestLine).arg(status).arg(timer.elapsed()));
    }

    // On the connection's strand, with the reply built on a catalog thread.
    void serveCatalog(const Request &request, const CatalogReply &reply, const QElapsedTimer &timer)
    {
        endWait();
        const bool keepAlive = request.keep_alive() && !m_connections->draining;
        logAnswer(reply.status, timer);
        if (reply.filePath.isEmpty()) {
            auto response = std::make_shared<http::response<http::string_body>>(
                http::status(reply.status), request.version());
            response->set(http::field::server, "brindova-backend");
            response->set(http::field::content_type, reply.contentType.toStdString());
            // The catalog takes GET alone.
            if (reply.status == 405)
                response->set(http::field::allow, "GET");
            response->keep_alive(keepAlive);
            response->body() = reply.body.toStdString();
            response->prepare_payload();
            return write(response, keepAlive);
        }
        auto file = std::make_shared<FileSend>();
        file->fd = ::open(reply.filePath.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        struct stat info
        {
        };
        if (file->fd < 0 || ::fstat(file->fd, &info) != 0) {
            ServiceLog::write(QStringLiteral("catalog: cannot open %1: %2")
                                  .arg(reply.filePath, QString::fromLocal8Bit(strerror(errno))));
            return send(500,
                        QJsonObject {{QStringLiteral("detail"),
                                      QStringLiteral("The book could not be read")}},
                        keepAlive, request.version());
        }
        file->size = std::uint64_t(info.st_size);
        file->path = reply.filePath;
        // The request is over; the download is its own.
        releaseRequest();
        // The header, then the file as it is read, never whole in memory.
        auto head = std::make_shared<http::response<http::empty_body>>(http::status::ok,
                                                                       request.version());
        head->set(http::field::server, "brindova-backend");
        head->set(http::field::content_type, reply.contentType.toStdString());
        head->set(http::field::content_disposition, reply.contentDisposition.toStdString());
        head->keep_alive(keepAlive);
        head->content_length(file->size);
        writeMessage(head, [self = shared_from_this(), file, keepAlive](beast::error_code ec) {
            if (ec)
                return self->close();
            self->sendFile(file, keepAlive);
        });
    }

    // A file being sent: read in large blocks, each written as the client
    // takes it.
    struct FileSend
    {
        ~FileSend()
        {
            if (fd >= 0)
                ::close(fd);
        }
        int fd = -1;
        QString path;
        std::uint64_t size = 0;
        std::uint64_t sent = 0;
        std::unique_ptr<char[]> block;
        std::size_t begin = 0;
        std::size_t end = 0;
    };

    void sendFile(const std::shared_ptr<FileSend> &file, bool keepAlive)
    {
        if (file->begin == file->end) {
            if (file->sent >= file->size)
                return keepAlive ? readHeader() : close();
            if (!file->block)
                file->block = std::make_unique<char[]>(kFileBlockBytes);
            const std::size_t want
                = std::size_t(std::min<std::uint64_t>(kFileBlockBytes, file->size - file->sent));
            ssize_t n = 0;
            do {
                n = ::pread(file->fd, file->block.get(), want, off_t(file->sent));
            } while (n < 0 && errno == EINTR);
            if (n <= 0) {
                // The length is promised already: only a cut connection
                // tells the client that the file is not whole.
                ServiceLog::write(QStringLiteral("catalog: reading %1 failed: %2")
                                      .arg(file->path,
                                           n < 0 ? QString::fromLocal8Bit(strerror(errno))
                                                 : QStringLiteral("the file got shorter")));
                return close();
            }
            file->begin = 0;
            file->end = std::size_t(n);
        }
        renewDeadline();
        m_stream.async_write_some(
            asio::buffer(file->block.get() + file->begin, file->end - file->begin),
            [self = shared_from_this(), file, keepAlive](beast::error_code ec, std::size_t n) {
                if (ec)
                    return self->close();
                file->begin += n;
                file->sent += n;
                self->sendFile(file, keepAlive);
            });
    }

    // Writes a whole message; each part the client takes restarts the idle
    // time-out, so a slow reader is never cut while it keeps reading.
    template<typename Response>
    void writeMessage(const std::shared_ptr<Response> &response,
                      std::function<void(beast::error_code)> then)
    {
        using Serializer = http::response_serializer<typename Response::body_type,
                                                     typename Response::fields_type>;
        writeSome(response, std::make_shared<Serializer>(*response), std::move(then));
    }

    template<typename Response, typename Serializer>
    void writeSome(const std::shared_ptr<Response> &response,
                   const std::shared_ptr<Serializer> &serializer,
                   std::function<void(beast::error_code)> then)
    {
        renewDeadline();
        http::async_write_some(m_stream, *serializer,
                               [self = shared_from_this(), response, serializer,
                                then = std::move(then)](beast::error_code ec, std::size_t) mutable {
                                   if (ec || serializer->is_done())
                                       return then(ec);
                                   self->writeSome(response, serializer, std::move(then));
                               });
    }

    template<typename Response>
    void write(const std::shared_ptr<Response> &response, bool keepAlive)
    {
        writeMessage(response, [self = shared_from_this(), keepAlive](beast::error_code ec) {
            if (ec || !keepAlive)
                return self->close();
            self->readHeader();
        });
    }

    // Answers before the request was read whole, then closes. The rest of
    // the body is read and dropped first (up to a bound), so the client sees
    // the answer instead of a reset connection.
    void replyError(int status, const QString &detail)
    {
        m_bodyHold.reset();
        // Nothing more of the request is parsed: what it holds goes now (its
        // room stays taken until the connection is closed).
        m_parser.reset();
        m_buffer.clear();
        m_buffer.shrink_to_fit();
        send(status, QJsonObject {{QStringLiteral("detail"), detail}}, false, 11, true);
    }

    // The drain ends within a few seconds, however the client trickles.
    void drainAndClose()
    {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.expires_after(std::chrono::seconds(5));
        drainSome();
    }

    void drainSome()
    {
        // A small block: thousands of connections may be drained at once.
        m_drain.resize(kDrainBlockBytes);
        m_stream.async_read_some(
            asio::buffer(m_drain),
            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                self->m_drained += n;
                if (error || self->m_drained > kMaxDrainBytes)
                    return self->close();
                self->drainSome();
            });
    }

    // `allow`: the methods a 405 names.
    void send(int status, const QJsonObject &body, bool keepAlive, unsigned version,
              bool drain = false, const char *allow = nullptr)
    {
        auto response
            = std::make_shared<http::response<http::string_body>>(http::status(status), version);
        response->set(http::field::server, "brindova-backend");
        response->set(http::field::content_type, "application/json; charset=utf-8");
        if (allow)
            response->set(http::field::allow, allow);
        response->keep_alive(keepAlive);
        response->body() = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        response->prepare_payload();
        writeMessage(response, [self = shared_from_this(), keepAlive, drain](beast::error_code ec) {
            if (!ec && drain)
                return self->drainAndClose();
            if (ec || !keepAlive)
                return self->close();
            self->readHeader();
        });
    }

    void close()
    {
        m_bodyHold.reset();
        endWaiting();
        m_parser.reset();
        m_requestRoom.reset();
        m_readingBody = false;
        m_bodyTimer.cancel();
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.socket().close(ec);
    }

    beast::tcp_stream m_stream;
    // Ends a wait for the next request's first byte, or for room, after the
    // idle time-out.
    asio::steady_timer m_roomWait;
    Waiting m_waiting = Waiting::Nothing;
    // The body being read: its bytes so far, and at the start of the span
    // the timer watches.
    asio::steady_timer m_bodyTimer;
    bool m_readingBody = false;
    bool m_bodyTooSlow = false;
    // The grace period ended while the body was coming.
    bool m_bodyCut = false;
    std::uint64_t m_bodyBytes = 0;
    std::uint64_t m_bodyBytesAtSpan = 0;
    ConnectionRooms m_rooms;
    // The room the request being read (or answered) holds in memory.
    std::shared_ptr<BodyBudget::Hold> m_requestRoom;
    // The room its body holds once read back from its file.
    std::shared_ptr<BodyBudget::Hold> m_bodyHold;
    // The waits for room under way, to cancel them when they are given up.
    std::uint64_t m_requestRoomTicket = 0;
    std::uint64_t m_bodyRoomTicket = 0;
    // The client its body's disk counts for.
    std::string m_bodyClient;
    // How long the check before the body took, from its hand-over to a
    // worker until its answer.
    std::chrono::steady_clock::duration m_waitedBeforeBody {};
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<SpooledBody>> m_parser;
    std::vector<char> m_drain;
    std::size_t m_drained = 0;
    // A streamed answer under way.
    std::deque<std::string> m_pending;
    bool m_writing = false;
    bool m_chunked = true;
    bool m_streamKeepAlive = false;
    bool m_streamBroken = false;
    bool m_streamFinishing = false;
    bool m_waitingForRequest = false;
    // The request handed to a worker, until its answer is here.
    std::shared_ptr<QueuedRequest> m_queued;
    unsigned m_queuedVersion = 11;
    // It is the check before the body: the body is unread.
    bool m_queuedBeforeBody = false;
    QString m_requestLine; // "POST /path", for the log
    // The stream being sent, to end it when the grace period is over.
    std::weak_ptr<EventStream> m_activeStream;
    BackendService &m_service;
    const CatalogService *m_catalog;
    asio::thread_pool *m_catalogThreads;
    QString m_client;
    std::string m_clientKey;
    std::shared_ptr<ServerConnections> m_connections;
};

} // namespace

void serveConnection(tcp::socket socket, std::string client, BackendService &service,
                     const CatalogService *catalog, asio::thread_pool *catalogThreads,
                     std::shared_ptr<ServerConnections> connections, const ConnectionRooms &rooms)
{
    std::make_shared<HttpSession>(std::move(socket), std::move(client), service, catalog,
                                  catalogThreads, std::move(connections), rooms)
        ->start();
}

void refuseConnection(tcp::socket socket, int status, const QString &detail,
                      std::shared_ptr<ServerConnections> connections)
{
    refuse(std::move(socket), status, detail, std::move(connections));
}
