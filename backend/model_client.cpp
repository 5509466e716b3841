/*
 * Sends one prepared body by HTTP POST to a configured model service and passes the streamed
 * answer on piece by piece. A call runs as a chain of asynchronous steps: resolve, connect, a TLS
 * handshake for https, write, read the header, then a loop that reads body bytes, cuts them into
 * lines and gives each line to the stream parser. Every failure, the normal end and a cancel meet
 * in done(), which closes the socket and reports at most once. The state has no lock, so the
 * executor must run a call's handlers one at a time.
 */
#include "model_client.h"

#include "services/native_llm_stream_parser.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QUrl>

#include <array>
#include <chrono>
#include <limits>
#include <mutex>

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

namespace {

// Bounds the unfinished line kept between reads, since the answer as a whole has no cap.
constexpr std::size_t kMaxLineBytes = 4 * 1024 * 1024;

// One TLS context for the process: the system's authorities, peers checked.
ssl::context &tlsContext()
{
    // Built on first use; C++ makes that initialisation happen once even when several threads
    // arrive together. Streams made from it take over its verify mode, but the check of the host
    // name is set per stream in onConnected().
    static ssl::context context = [] {
        ssl::context c(ssl::context::tls_client);
        c.set_default_verify_paths();
        c.set_verify_mode(ssl::verify_peer);
        // With these versions off, TLS 1.2 is the oldest a handshake can settle on.
        c.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2
                      | ssl::context::no_sslv3 | ssl::context::no_tlsv1 | ssl::context::no_tlsv1_1);
        return c;
    }();
    return context;
}

QString describe(const beast::error_code &ec)
{
    return QString::fromStdString(ec.message());
}

} // namespace

// One request and its answer. Each pending operation holds a shared_ptr to the call, so it
// outlives its owner's interest until the last handler has run. It must be owned by a shared_ptr
// before start(), because shared_from_this() does not work in the constructor.
class ModelCall : public std::enable_shared_from_this<ModelCall>
{
public:
    // Copies what it needs from the configuration, which need not outlive the constructor. Exactly
    // one of the two streams is created here, and m_tls tells the other methods which.
    ModelCall(asio::any_io_executor executor, const ServiceConfig &config, QByteArray body,
              ModelClient::PieceHandler onPiece, ModelClient::DoneHandler onDone)
        : m_executor(executor)
        , m_resolver(executor)
        , m_firstPieceTimer(executor)
        , m_timeout(std::chrono::seconds(config.modelTimeoutSeconds))
        , m_firstPieceSeconds(config.modelFirstPieceTimeoutSeconds)
        , m_onPiece(std::move(onPiece))
        , m_onDone(std::move(onDone))
    {
        const QUrl url(ModelClient::endpointUrl(config));
        m_tls = url.scheme() == QLatin1String("https");
        m_host = url.host().toStdString();
        // The URL's own port wins; without one, https gives 443 and anything else 80.
        m_port = std::to_string(url.port(m_tls ? 443 : 80));
        std::string target = url.path(QUrl::FullyEncoded).toStdString();
        if (url.hasQuery())
            target += "?" + url.query(QUrl::FullyEncoded).toStdString();
        m_request.method(http::verb::post);
        m_request.target(target);
        m_request.version(11);
        // QUrl gives -1 when the URL names no port. The Host header carries the port only when it
        // differs from the scheme's: https with 8443 sends "host:8443", https with 443 or none
        // sends the bare host.
        const bool defaultPort = url.port() < 0 || url.port() == (m_tls ? 443 : 80);
        m_request.set(http::field::host, defaultPort ? m_host : m_host + ":" + m_port);
        m_request.set(http::field::user_agent, "brindova-backend");
        m_request.set(http::field::content_type, "application/json; charset=utf-8");
        m_request.set(http::field::accept, "text/event-stream");
        if (!config.modelApiKey.isEmpty())
            m_request.set(http::field::authorization, "Bearer " + config.modelApiKey.toStdString());
        m_request.body() = body.toStdString();
        // Derives Content-Length from the body, so it has to come after the body is set.
        m_request.prepare_payload();
        if (m_tls)
            m_tlsStream.emplace(executor, tlsContext());
        else
            m_tcpStream.emplace(executor);
    }

    void start()
    {
        // A model that takes too long to begin its answer is given up well
        // before the client gives up on us, so the local answer still
        // reaches the reader.
        m_firstPieceTimer.expires_after(std::chrono::seconds(m_firstPieceSeconds));
        // The timer covers everything up to the first piece with text: resolving, connecting, the
        // handshake and the wait for the answer. m_gotPiece is checked as well as the error
        // because an expiry already queued when the timer is cancelled still arrives without one.
        m_firstPieceTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_gotPiece)
                return;
            self->done(QStringLiteral("the model service did not begin its answer within %1 s "
                                      "(timed out)")
                           .arg(self->m_firstPieceSeconds));
        });
        m_resolver.async_resolve(
            m_host, m_port, beast::bind_front_handler(&ModelCall::onResolved, shared_from_this()));
    }

    // Posted rather than done in place, so the call never ends in the middle of one of its own
    // handlers, even when the piece handler is what cancels. The done handler is not called after
    // a cancel that comes before the end.
    void cancel()
    {
        asio::post(m_executor, [self = shared_from_this()] {
            self->m_cancelled = true;
            self->done(std::nullopt);
        });
    }

private:
    beast::tcp_stream &lowest()
    {
        return m_tls ? beast::get_lowest_layer(*m_tlsStream) : *m_tcpStream;
    }

    // The operation is a generic lambda, compiled for both stream types. The deadline is set anew
    // for each step, so the time-out limits one write or read and not the whole answer; a long
    // answer may go on as long as bytes keep coming.
    template<typename Operation> void withStream(Operation &&operation)
    {
        lowest().expires_after(m_timeout);
        if (m_tls)
            operation(*m_tlsStream);
        else
            operation(*m_tcpStream);
    }

    void onResolved(beast::error_code ec, tcp::resolver::results_type results)
    {
        if (ec)
            return done(QStringLiteral("cannot resolve the model host: ") + describe(ec));
        lowest().expires_after(m_timeout);
        lowest().async_connect(
            results, beast::bind_front_handler(&ModelCall::onConnected, shared_from_this()));
    }

    void onConnected(beast::error_code ec, const tcp::endpoint &)
    {
        if (ec)
            return done(QStringLiteral("cannot connect to the model service: ") + describe(ec));
        if (!m_tls)
            return write();
        // The name for the certificate check and for servers with several names.
        if (SSL_ctrl(m_tlsStream->native_handle(), SSL_CTRL_SET_TLSEXT_HOSTNAME,
                     TLSEXT_NAMETYPE_host_name, const_cast<char *>(m_host.c_str()))
            != 1)
            return done(QStringLiteral("TLS: cannot set the server name"));
        // The context checks only that the certificate leads to a known authority. This ties it to
        // the host asked for, and must be in place before the handshake starts.
        m_tlsStream->set_verify_callback(ssl::host_name_verification(m_host));
        lowest().expires_after(m_timeout);
        m_tlsStream->async_handshake(
            ssl::stream_base::client,
            beast::bind_front_handler(&ModelCall::onHandshake, shared_from_this()));
    }

    void onHandshake(beast::error_code ec)
    {
        if (ec)
            return done(QStringLiteral("TLS handshake with the model service failed: ")
                        + describe(ec));
        write();
    }

    void write()
    {
        withStream([this](auto &stream) {
            http::async_write(stream, m_request,
                              beast::bind_front_handler(&ModelCall::onWritten, shared_from_this()));
        });
    }

    void onWritten(beast::error_code ec, std::size_t)
    {
        if (ec)
            return done(QStringLiteral("sending to the model service failed: ") + describe(ec));
        // No cap on the answer's length, whichever way it is framed (an
        // empty optional would refuse every declared Content-Length).
        m_parser.body_limit(std::numeric_limits<std::uint64_t>::max());
        withStream([this](auto &stream) {
            http::async_read_header(
                stream, m_buffer, m_parser,
                beast::bind_front_handler(&ModelCall::onHeader, shared_from_this()));
        });
    }

    void onHeader(beast::error_code ec, std::size_t)
    {
        if (ec)
            return done(QStringLiteral("reading the model service's answer failed: ")
                        + describe(ec));
        const unsigned status = m_parser.get().result_int();
        // Redirects are not followed: a 3xx ends the call as an error, like 4xx and 5xx, and its
        // body is not read.
        if (status < 200 || status > 299)
            return done(QStringLiteral("the model service answered HTTP %1").arg(status));
        readSome();
    }

    void readSome()
    {
        // The parser moves this pointer and lowers the size as it fills the chunk, so both are set
        // back before every read.
        m_parser.get().body().data = m_chunk.data();
        m_parser.get().body().size = m_chunk.size();
        withStream([this](auto &stream) {
            http::async_read_some(
                stream, m_buffer, m_parser,
                beast::bind_front_handler(&ModelCall::onBody, shared_from_this()));
        });
    }

    void onBody(beast::error_code ec, std::size_t)
    {
        // The chunk is full, which is no failure: its bytes are used and the next read offers the
        // space again.
        if (ec == http::error::need_buffer)
            ec = {};
        // The size now tells the space left over: of 16384 bytes with 16000 left, 384 were filled.
        const std::size_t filled = m_chunk.size() - m_parser.get().body().size;
        if (filled > 0 && !feed(QByteArray(m_chunk.data(), qsizetype(filled))))
            return;
        if (m_stopped)
            return;
        if (ec == http::error::end_of_stream || (!ec && m_parser.is_done())) {
            // The last line may come without a newline, so feed() still holds it.
            if (!m_line.isEmpty() && !feedLine(m_line))
                return;
            // A body that ends without "[DONE]" still ends the answer.
            return done(std::nullopt);
        }
        if (ec)
            return done(QStringLiteral("reading the model service's answer failed: ")
                        + describe(ec));
        readSome();
    }

    // Splits the body into lines; false once the call has ended.
    bool feed(const QByteArray &bytes)
    {
        // Lines are cut as bytes and decoded only when whole, so a UTF-8 character split between
        // two reads stays intact. With "a\nb\nc" the loop feeds "a" and "b", start ends at 4, and
        // "c" waits for the next read.
        m_line += bytes;
        qsizetype start = 0;
        for (qsizetype end = m_line.indexOf('\n'); end >= 0; end = m_line.indexOf('\n', start)) {
            const QByteArray line = m_line.mid(start, end - start);
            start = end + 1;
            if (!feedLine(line))
                return false;
        }
        m_line.remove(0, start);
        // Checked after the complete lines are gone, so only the unfinished rest counts.
        if (m_line.size() > qsizetype(kMaxLineBytes)) {
            done(QStringLiteral("the model service sent an overlong line"));
            return false;
        }
        return true;
    }

    bool feedLine(const QByteArray &line)
    {
        if (m_stopped || m_cancelled)
            return false;
        try {
            const std::optional<NativeLlmResponse> piece
                = m_lines.feedLine(QString::fromUtf8(line));
            // A chunk with neither content nor reasoning is not passed on and does not stop the
            // first-piece timer.
            if (piece && (!piece->content.isEmpty() || !piece->reasoning.isEmpty())) {
                if (!m_gotPiece) {
                    m_gotPiece = true;
                    m_firstPieceTimer.cancel();
                }
                m_onPiece(piece->content, piece->reasoning);
            }
        } catch (const std::exception &) {
            done(QStringLiteral("the model service sent a line that is not a JSON chunk"));
            return false;
        }
        // Looked at after the piece is delivered, so text that comes with the end is not lost.
        if (m_lines.isDone()) {
            done(std::nullopt);
            return false;
        }
        return !m_stopped;
    }

    // Ends the call once. The handlers are let go here: they hold the
    // chat stream (and through it the client's connection), which holds
    // this call.
    void done(const std::optional<QString> &error)
    {
        if (m_stopped)
            return;
        // Set before anything is closed: stream operations aborted by the close come back with an
        // error and call done() again, which then returns at once.
        m_stopped = true;
        m_firstPieceTimer.cancel();
        m_resolver.cancel();
        beast::error_code ignored;
        lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
        lowest().socket().close(ignored);
        m_onPiece = nullptr;
        // Moved to a local first, so the member is already empty while the handler runs and what
        // it holds is released on return.
        const ModelClient::DoneHandler onDone = std::move(m_onDone);
        m_onDone = nullptr;
        if (!m_cancelled && onDone)
            onDone(error);
    }

    asio::any_io_executor m_executor;
    tcp::resolver m_resolver;
    asio::steady_timer m_firstPieceTimer;
    std::chrono::steady_clock::duration m_timeout;
    int m_firstPieceSeconds;
    bool m_gotPiece = false;
    ModelClient::PieceHandler m_onPiece;
    ModelClient::DoneHandler m_onDone;
    bool m_tls = false;
    std::string m_host;
    std::string m_port;
    std::optional<beast::tcp_stream> m_tcpStream;
    std::optional<beast::ssl_stream<beast::tcp_stream>> m_tlsStream;
    http::request<http::string_body> m_request;
    http::response_parser<http::buffer_body> m_parser;
    // Carried from the header read to the body reads, as it may already hold body bytes that came
    // with the header.
    beast::flat_buffer m_buffer;
    std::array<char, 16 * 1024> m_chunk {};
    QByteArray m_line;
    NativeLlmStreamParser m_lines;
    bool m_stopped = false;
    bool m_cancelled = false;
};

// Dropping the returned client does not stop the call, which its pending operations keep alive;
// only cancel() ends it early.
std::shared_ptr<ModelClient> ModelClient::start(asio::any_io_executor executor,
                                                const ServiceConfig &config, QByteArray body,
                                                PieceHandler onPiece, DoneHandler onDone)
{
    auto client = std::make_shared<ModelClient>();
    client->m_call = std::make_shared<ModelCall>(executor, config, std::move(body),
                                                 std::move(onPiece), std::move(onDone));
    client->m_call->start();
    return client;
}

void ModelClient::cancel()
{
    if (m_call)
        m_call->cancel();
}

// Takes one trailing slash off the base path, so "/v1" and "/v1/" give the same address; modelPath
// has to bring its own leading slash. A query in the base URL is kept and ends up in the request
// target.
QString ModelClient::endpointUrl(const ServiceConfig &config)
{
    QUrl url(config.modelBaseUrl);
    QString path = url.path();
    if (path.endsWith(QLatin1Char('/')))
        path.chop(1);
    url.setPath(path + config.modelPath);
    return url.toString();
}
