#include "http_server.h"

#include "backend_service.h"
#include "event_stream.h"
#include "catalog_service.h"
#include "service_log.h"

#include <boost/asio/dispatch.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <QElapsedTimer>
#include <QJsonDocument>

#include <chrono>
#include <deque>
#include <limits>
#include <memory>
#include <optional>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
constexpr std::size_t kMaxDrainBytes = 8 * 1024 * 1024;

QByteArray toBytes(beast::string_view view)
{
    return QByteArray(view.data(), qsizetype(view.size()));
}

class HttpSession : public std::enable_shared_from_this<HttpSession>
{
public:
    HttpSession(tcp::socket socket, BackendService &service, const CatalogService *catalog)
        : m_stream(std::move(socket))
        , m_service(service)
        , m_catalog(catalog)
    {
        beast::error_code ec;
        const tcp::endpoint remote = m_stream.socket().remote_endpoint(ec);
        if (!ec)
            m_client = QString::fromStdString(remote.address().to_string());
    }

    void start()
    {
        asio::dispatch(m_stream.get_executor(),
                       beast::bind_front_handler(&HttpSession::readHeader, shared_from_this()));
    }

private:
    void readHeader()
    {
        m_parser.emplace();
        m_parser->header_limit(kHeaderLimit);
        // The limit depends on the target: checked once the header is in.
        m_parser->body_limit(std::numeric_limits<std::uint64_t>::max());
        m_stream.expires_after(std::chrono::seconds(m_service.config().idleTimeoutSeconds));
        http::async_read_header(
            m_stream, m_buffer, *m_parser,
            beast::bind_front_handler(&HttpSession::onHeader, shared_from_this()));
    }

    void onHeader(beast::error_code ec, std::size_t)
    {
        if (ec == http::error::body_limit)
            return replyError(413, QStringLiteral("请求体过大"));
        if (ec == http::error::header_limit)
            return replyError(431, QStringLiteral("请求头过大"));
        if (ec)
            return close();
        const auto &header = m_parser->get();
        const qint64 limit = m_service.bodyLimitFor(toBytes(header.target()));
        const auto length = m_parser->content_length();
        // Refused before a byte of the body is read.
        if (length && *length > std::uint64_t(limit))
            return replyError(413, QStringLiteral("请求体过大"));
        m_parser->body_limit(std::uint64_t(limit));
        http::async_read(m_stream, m_buffer, *m_parser,
                         beast::bind_front_handler(&HttpSession::onBody, shared_from_this()));
    }

    void onBody(beast::error_code ec, std::size_t)
    {
        if (ec == http::error::body_limit)
            return replyError(413, QStringLiteral("请求体过大"));
        if (ec)
            return close();
        QElapsedTimer timer;
        timer.start();
        http::request<http::string_body> request = m_parser->release();
        ApiRequest api;
        api.body = QByteArray::fromStdString(request.body());
        api.contentType = toBytes(request[http::field::content_type]);
        api.authorization = toBytes(request[http::field::authorization]);
        api.clientAddress = m_client;
        api.forwardedFor = toBytes(request["X-Forwarded-For"]);
        const QByteArray target = toBytes(request.target());
        if (m_catalog && CatalogService::serves(target))
            return serveCatalog(request, target, timer);
        // Answered on the service's workers, never on this socket thread;
        // the reply goes out on this connection's strand.
        m_service.runBlocking(target,
                              [self = shared_from_this(), request = std::move(request), target,
                               api = std::move(api), timer,
                               work = asio::make_work_guard(m_stream.get_executor())]() mutable {
                                  ApiResponse response = self->m_service.handle(
                                      toBytes(request.method_string()), target, std::move(api));
                                  asio::post(self->m_stream.get_executor(),
                                             [self, request = std::move(request), target, timer,
                                              response = std::move(response)] {
                                                 self->answer(request, target, response, timer);
                                             });
                              });
    }

    void answer(const http::request<http::string_body> &request, const QByteArray &target,
                const ApiResponse &response, const QElapsedTimer &timer)
    {
        // The path only: a query string is never logged.
        QByteArray path = target;
        if (path.indexOf('?') >= 0)
            path.truncate(path.indexOf('?'));
        ServiceLog::write(
            QStringLiteral("%1 %2 %3 %4 ms")
                .arg(QString::fromLatin1(toBytes(request.method_string())), QString::fromUtf8(path))
                .arg(response.status)
                .arg(timer.elapsed()));
        if (response.stream)
            return startStream(response.status, response.stream, request.keep_alive(),
                               request.version());
        send(response.status, response.body, request.keep_alive(), request.version());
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
        m_chunked = version >= 11;
        m_streamKeepAlive = keepAlive && m_chunked;
        m_streamBroken = false;
        m_streamFinishing = false;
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
        m_stream.expires_after(std::chrono::seconds(m_service.config().idleTimeoutSeconds));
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

    void serveCatalog(const http::request<http::string_body> &request, const QByteArray &target,
                      const QElapsedTimer &timer)
    {
        const CatalogReply reply = m_catalog->handle(toBytes(request.method_string()), target);
        QByteArray path = target;
        if (path.indexOf('?') >= 0)
            path.truncate(path.indexOf('?'));
        ServiceLog::write(
            QStringLiteral("%1 %2 %3 %4 ms")
                .arg(QString::fromLatin1(toBytes(request.method_string())), QString::fromUtf8(path))
                .arg(reply.status)
                .arg(timer.elapsed()));
        const bool keepAlive = request.keep_alive();
        if (reply.filePath.isEmpty()) {
            auto response = std::make_shared<http::response<http::string_body>>(
                http::status(reply.status), request.version());
            response->set(http::field::server, "brindova-backend");
            response->set(http::field::content_type, reply.contentType.toStdString());
            response->keep_alive(keepAlive);
            response->body() = reply.body.toStdString();
            response->prepare_payload();
            return write(response, keepAlive);
        }
        http::file_body::value_type file;
        beast::error_code ec;
        file.open(reply.filePath.toLocal8Bit().constData(), beast::file_mode::scan, ec);
        if (ec) {
            ServiceLog::write(QStringLiteral("catalog: cannot open %1: %2")
                                  .arg(reply.filePath, QString::fromStdString(ec.message())));
            return send(500,
                        QJsonObject {{QStringLiteral("detail"),
                                      QStringLiteral("The book could not be read")}},
                        keepAlive, request.version());
        }
        // The file goes out as it is read, never whole in memory.
        auto response = std::make_shared<http::response<http::file_body>>(
            std::piecewise_construct, std::make_tuple(std::move(file)),
            std::make_tuple(http::status::ok, request.version()));
        response->set(http::field::server, "brindova-backend");
        response->set(http::field::content_type, reply.contentType.toStdString());
        response->set(http::field::content_disposition, reply.contentDisposition.toStdString());
        response->keep_alive(keepAlive);
        response->prepare_payload();
        write(response, keepAlive);
    }

    template<typename Response>
    void write(const std::shared_ptr<Response> &response, bool keepAlive)
    {
        http::async_write(
            m_stream, *response,
            [self = shared_from_this(), response, keepAlive](beast::error_code ec, std::size_t) {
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
        send(status, QJsonObject {{QStringLiteral("detail"), detail}}, false, 11, true);
    }

    void drainAndClose()
    {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.expires_after(std::chrono::seconds(5));
        m_drain.resize(64 * 1024);
        m_stream.async_read_some(
            asio::buffer(m_drain),
            [self = shared_from_this()](beast::error_code error, std::size_t n) {
                self->m_drained += n;
                if (error || self->m_drained > kMaxDrainBytes)
                    return self->close();
                self->drainAndClose();
            });
    }

    void send(int status, const QJsonObject &body, bool keepAlive, unsigned version,
              bool drain = false)
    {
        auto response
            = std::make_shared<http::response<http::string_body>>(http::status(status), version);
        response->set(http::field::server, "brindova-backend");
        response->set(http::field::content_type, "application/json; charset=utf-8");
        response->keep_alive(keepAlive);
        response->body() = QJsonDocument(body).toJson(QJsonDocument::Compact).toStdString();
        response->prepare_payload();
        http::async_write(m_stream, *response,
                          [self = shared_from_this(), response, keepAlive,
                           drain](beast::error_code ec, std::size_t) {
                              if (!ec && drain)
                                  return self->drainAndClose();
                              if (ec || !keepAlive)
                                  return self->close();
                              self->readHeader();
                          });
    }

    void close()
    {
        beast::error_code ec;
        m_stream.socket().shutdown(tcp::socket::shutdown_send, ec);
        m_stream.socket().close(ec);
    }

    beast::tcp_stream m_stream;
    beast::flat_buffer m_buffer;
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::vector<char> m_drain;
    std::size_t m_drained = 0;
    // A streamed answer under way.
    std::deque<std::string> m_pending;
    bool m_writing = false;
    bool m_chunked = true;
    bool m_streamKeepAlive = false;
    bool m_streamBroken = false;
    bool m_streamFinishing = false;
    BackendService &m_service;
    const CatalogService *m_catalog;
    QString m_client;
};

} // namespace

HttpServer::HttpServer(BackendService &service, const QString &host, int port)
    : m_service(service)
    , m_acceptor(m_io)
{
    const tcp::endpoint endpoint(asio::ip::make_address(host.toStdString()), quint16(port));
    m_acceptor.open(endpoint.protocol());
    m_acceptor.set_option(asio::socket_base::reuse_address(true));
    m_acceptor.bind(endpoint);
    m_acceptor.listen(asio::socket_base::max_listen_connections);
}

HttpServer::~HttpServer() = default;

quint16 HttpServer::port() const
{
    return m_acceptor.local_endpoint().port();
}

QString HttpServer::host() const
{
    return QString::fromStdString(m_acceptor.local_endpoint().address().to_string());
}

void HttpServer::accept()
{
    m_acceptor.async_accept(
        asio::make_strand(m_io), [this](beast::error_code ec, tcp::socket socket) {
            if (!ec)
                std::make_shared<HttpSession>(std::move(socket), m_service, m_catalog)->start();
            if (m_acceptor.is_open())
                accept();
        });
}

void HttpServer::run(int threads)
{
    accept();
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i)
        pool.emplace_back([this] { m_io.run(); });
    m_io.run();
    for (std::thread &thread : pool)
        thread.join();
    m_service.joinWorkers();
}

void HttpServer::stop()
{
    m_io.stop();
}
