#include "http_session_p.h"

#include "api_types.h"
#include "backend_service.h"
#include "catalog_service.h"
#include "event_stream.h"
#include "service_log.h"

#include <boost/asio/write.hpp>

#include <QElapsedTimer>
#include <QJsonDocument>
#include <QJsonObject>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <utility>

namespace http_connection_detail {

namespace {

constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;
constexpr std::size_t kDrainBlockBytes = 1024;
// A file goes out in blocks of this size: few system calls per megabyte,
// little memory per download.
constexpr std::size_t kFileBlockBytes = 256 * 1024;
// What a stream may have given that its reader has not taken yet (beyond
// what the system's socket buffer holds): a reader that lets more wait is
// not reading, and the stream ends.
constexpr std::size_t kStreamWaitingBytes = 512 * 1024;

} // namespace

void HttpSession::answer(const Request &request, const ApiResponse &response,
                         const QElapsedTimer &timer)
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
class HttpSession::ChunkSink : public EventSink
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

void HttpSession::startStream(int status, const std::shared_ptr<EventStream> &stream,
                              bool keepAlive, unsigned version)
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
    m_waitingBytes = head.size();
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

void HttpSession::queueEvent(const QByteArray &event)
{
    if (m_streamBroken)
        return;
    std::string data = "data: " + event.toStdString() + "\n\n";
    if (m_chunked) {
        char size[32];
        std::snprintf(size, sizeof size, "%zx\r\n", data.size());
        data = size + data + "\r\n";
    }
    m_waitingBytes += data.size();
    if (m_waitingBytes > kStreamWaitingBytes)
        return endUnreadStream();
    m_pending.push_back(std::move(data));
    writePending();
}

// The reader does not take what the stream gives: the connection closes,
// and the stream, whose sink now reads as closed, stops producing (a model
// call ends at its next piece).
void HttpSession::endUnreadStream()
{
    ServiceLog::write(QStringLiteral("%1 ended: its reader at %2 let more than %3 bytes of the "
                                     "stream wait unread")
                          .arg(m_requestLine, m_client, QString::number(kStreamWaitingBytes)));
    m_streamBroken = true;
    m_streamKeepAlive = false;
    m_pending.clear();
    m_waitingBytes = 0;
    close();
}

void HttpSession::finishStream()
{
    m_activeStream.reset();
    if (m_chunked && !m_streamBroken) {
        m_pending.push_back("0\r\n\r\n");
        m_waitingBytes += m_pending.back().size();
    }
    m_streamFinishing = true;
    writePending();
}

void HttpSession::writePending()
{
    if (m_writing)
        return;
    if (m_streamBroken) {
        m_pending.clear();
        m_waitingBytes = 0;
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
                          self->m_waitingBytes -= std::min(self->m_waitingBytes, data->size());
                          if (ec) {
                              self->m_streamBroken = true;
                              self->m_pending.clear();
                              self->m_waitingBytes = 0;
                              if (self->m_streamFinishing)
                                  return self->close();
                              return;
                          }
                          self->writePending();
                      });
}

void HttpSession::logAnswer(int status, const QElapsedTimer &timer)
{
    ServiceLog::write(
        QStringLiteral("%1 %2 %3 ms")
            .arg(m_requestLine, QString::number(status), QString::number(timer.elapsed())));
}

// A file being sent: read in large blocks, each written as the client
// takes it.
struct HttpSession::FileSend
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

// On the connection's strand, with the reply built on a catalog thread.
void HttpSession::serveCatalog(const Request &request, const CatalogReply &reply,
                               const QElapsedTimer &timer)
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
        return send(
            500,
            QJsonObject {{QStringLiteral("detail"), QStringLiteral("The book could not be read")}},
            keepAlive, request.version());
    }
    file->size = std::uint64_t(info.st_size);
    file->path = reply.filePath;
    // The request is over; the download is its own.
    releaseRequest();
    // The header, then the file as it is read, never whole in memory.
    auto head
        = std::make_shared<http::response<http::empty_body>>(http::status::ok, request.version());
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

void HttpSession::sendFile(const std::shared_ptr<FileSend> &file, bool keepAlive)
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
void HttpSession::writeMessage(const std::shared_ptr<Response> &response,
                               std::function<void(beast::error_code)> then)
{
    using Serializer
        = http::response_serializer<typename Response::body_type, typename Response::fields_type>;
    writeSome(response, std::make_shared<Serializer>(*response), std::move(then));
}

template<typename Response, typename Serializer>
void HttpSession::writeSome(const std::shared_ptr<Response> &response,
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
void HttpSession::write(const std::shared_ptr<Response> &response, bool keepAlive)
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
void HttpSession::replyError(int status, const QString &detail)
{
    // Being answered, it gives way to no newcomer.
    m_connections->moveTo(this, ServerConnections::Activity::Busy);
    withdrawRoomOffer();
    m_bodyHold.reset();
    // Nothing more of the request is parsed: what it holds goes now (its
    // room stays taken until the connection is closed).
    m_parser.reset();
    m_buffer.clear();
    m_buffer.shrink_to_fit();
    send(status, QJsonObject {{QStringLiteral("detail"), detail}}, false, 11, true);
}

// The drain ends within a few seconds, however the client trickles.
void HttpSession::drainAndClose()
{
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_stream.expires_after(std::chrono::seconds(5));
    drainSome();
}

void HttpSession::drainSome()
{
    // A small block: thousands of connections may be drained at once.
    m_drain.resize(kDrainBlockBytes);
    m_stream.async_read_some(asio::buffer(m_drain),
                             [self = shared_from_this()](beast::error_code error, std::size_t n) {
                                 self->m_drained += n;
                                 if (error || self->m_drained > kMaxDrainBytes)
                                     return self->close();
                                 self->drainSome();
                             });
}

// `allow`: the methods a 405 names.
void HttpSession::send(int status, const QJsonObject &body, bool keepAlive, unsigned version,
                       bool drain, const char *allow)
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

void HttpSession::close()
{
    m_bodyHold.reset();
    endWaiting();
    m_parser.reset();
    withdrawRoomOffer();
    m_requestRoom.clear();
    m_requestRoomBytes = 0;
    m_readingBody = false;
    m_bodyTimer.cancel();
    beast::error_code ec;
    m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    m_stream.socket().close(ec);
}

} // namespace http_connection_detail
