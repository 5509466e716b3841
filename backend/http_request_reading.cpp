#include "http_session_p.h"

#include "backend_service.h"
#include "service_log.h"

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include <QDateTime>
#include <QList>

#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <limits>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

namespace http_connection_detail {

namespace {

// The most read from the socket at once into a header.
constexpr std::size_t kHeaderReadBytes = 4 * 1024;
// The most read from the socket at once of a body.
constexpr std::size_t kBodyReadBytes = 16 * 1024;
// A header of more lines is refused 431: each field costs far more memory
// than its bytes, and a header of many tiny lines would pass the room its
// request holds.
constexpr int kMaxHeaderLines = 100;
// What one request may hold in memory, taken from the request room as it
// comes: while its header is read, blocks of kHeaderReadBytes for the bytes
// read so far and the next read's; once the header is whole, the rest of
// this for the header's fields (its bytes and what each of up to
// kMaxHeaderLines costs), a body up to kBodyMemoryBytes and the answer.
// Sign-ins, code requests and the like fit in it whole and never wait
// behind other clients' uploads.
constexpr std::uint64_t kRequestRoom = 64 * 1024;
constexpr char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";

// The parser found the request itself broken (as opposed to the client
// going away or falling silent).
bool isMalformed(const beast::error_code &ec)
{
    if (ec.category() != beast::error_code(http::error::bad_method).category())
        return false;
    return ec != http::error::end_of_stream && ec != http::error::partial_message
        && ec != http::error::need_more && ec != http::error::need_buffer;
}

// The path of a request target: a query string is never logged.
QByteArray pathWithoutQuery(const QByteArray &target)
{
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

} // namespace

void HttpSession::readHeader()
{
    releaseRequest();
    m_waitedBeforeBody = {};
    if (m_connections->draining && m_buffer.size() == 0) {
        // A request that came as the server stopped is told so, and so is
        // a new connection whose request may be on its way.
        beast::error_code ec;
        if ((m_stream.socket().available(ec) > 0 && !ec) || !m_requestCame)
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
    if (m_buffer.size() > 0)
        return takeRequestRoom();
    // An idle connection holds nothing but its socket until its next
    // request's first byte arrives; one that has sent nothing yet holds it
    // only a short time. At the cap, an idle one gives way to a newcomer.
    if (m_requestCame && !m_connections->moveTo(this, ServerConnections::Activity::Idle))
        return refuseInstead();
    const ServiceConfig &config = m_service.config();
    waitFor(
        Waiting::Bytes, [self = shared_from_this()] { self->close(); },
        std::chrono::seconds(m_requestCame ? config.idleTimeoutSeconds
                                           : config.silentTimeoutSeconds));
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

// The request's first bytes are here: they take their room before they
// are read, and the request offers it back until its header is read and
// its room whole.
void HttpSession::takeRequestRoom()
{
    // Silent or idle until now, it may have lost its place to a newcomer.
    if (!m_connections->moveTo(this, ServerConnections::Activity::Header))
        return refuseInstead();
    m_requestCame = true;
    offerRoom();
    // The header must come within the time-out from its first byte.
    renewDeadline();
    holdRequestRoom(headerRoom(), &HttpSession::parseHeader);
}

// The room a header being read needs: its bytes so far and the next
// read's, in whole blocks.
std::uint64_t HttpSession::headerRoom() const
{
    const std::uint64_t bytes = m_buffer.size() + kHeaderReadBytes;
    return std::min(kRequestRoom,
                    (bytes + kHeaderReadBytes - 1) / kHeaderReadBytes * kHeaderReadBytes);
}

// Holds `bytes` of room for the request before going on with `then`. What
// it lacks is taken now when there is room; otherwise the request waits
// for it (clients holding less first, never behind a client at its share),
// at most the idle time-out, and is then answered 503.
void HttpSession::holdRequestRoom(std::uint64_t bytes, void (HttpSession::*then)())
{
    if (m_requestRoomBytes >= bytes)
        return (this->*then)();
    const std::uint64_t more = bytes - m_requestRoomBytes;
    // While it waits, its offer to give way stands for nothing; and once
    // served, it holds the whole of its room.
    const BodyBudget::Waiting waiting {m_yieldTicket, kRequestRoom - m_requestRoomBytes};
    std::shared_ptr<BodyBudget::Hold> hold = m_rooms.requests->acquire(
        more, m_clientKey, weak_from_this(),
        [weak = weak_from_this(), executor = m_stream.get_executor(), more,
         then](std::shared_ptr<BodyBudget::Hold> granted) {
            asio::post(executor, [weak, granted = std::move(granted), more, then]() mutable {
                const auto self = weak.lock();
                if (!self || self->m_waiting != Waiting::RequestRoom)
                    return; // gave up meantime: the room goes back
                self->endWaiting();
                self->keepRequestRoom(std::move(granted), more);
                // The request must go on within the time-out from now.
                self->renewDeadline();
                (self.get()->*then)();
            });
        },
        &m_requestRoomTicket, waiting);
    if (hold) {
        m_requestRoomTicket = 0;
        keepRequestRoom(std::move(hold), more);
        return (this->*then)();
    }
    logNoRequestRoom();
    waitFor(Waiting::RequestRoom, [self = shared_from_this()] {
        ServiceLog::write(QStringLiteral("a request from %1 refused: no room among the "
                                         "requests being read")
                              .arg(self->m_client));
        self->replyError(503, QStringLiteral("服务繁忙，请稍后再试"));
    });
}

void HttpSession::keepRequestRoom(std::shared_ptr<BodyBudget::Hold> hold, std::uint64_t bytes)
{
    m_requestRoom.push_back(std::move(hold));
    m_requestRoomBytes += bytes;
}

// Once a second at most: requests wait for room.
void HttpSession::logNoRequestRoom()
{
    static std::atomic<qint64> lastLogged {0};
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    qint64 last = lastLogged.load();
    if (now - last >= 1000 && lastLogged.compare_exchange_strong(last, now))
        ServiceLog::write(QStringLiteral("requests being read hold all their room: new ones "
                                         "wait for it"));
}

// The header is parsed only once it is whole; until then its bytes are
// read into the buffer, which never grows past the header limit, each
// read once its room is held.
void HttpSession::readHeaderBytes()
{
    if (m_buffer.size() >= kReadBufferLimit)
        return onHeader(http::error::header_limit);
    holdRequestRoom(headerRoom(), &HttpSession::readHeaderBlock);
}

void HttpSession::readHeaderBlock()
{
    const std::size_t space = kReadBufferLimit - std::min(kReadBufferLimit, m_buffer.size());
    m_readingHeader = true;
    m_stream.async_read_some(m_buffer.prepare(std::min(space, kHeaderReadBytes)),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                 self->m_readingHeader = false;
                                 self->m_buffer.commit(n);
                                 self->m_pace->bytes += n;
                                 // Closed meantime: nothing is parsed any more.
                                 if (!self->m_parser)
                                     return;
                                 if (self->m_placeLost)
                                     return self->refuseInstead();
                                 if (self->m_yielded)
                                     return self->giveWay();
                                 // The client shut its sending side with
                                 // the header not whole.
                                 if (ec == asio::error::eof && self->m_buffer.size() > 0)
                                     return self->onHeader(http::error::partial_message);
                                 if (ec)
                                     return self->onHeader(ec);
                                 self->parseHeader();
                             });
}

void HttpSession::parseHeader()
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
bool HttpSession::transferCodingUnderstood(const http::fields &header)
{
    QList<QByteArray> codings;
    const auto [begin, end] = header.equal_range(http::field::transfer_encoding);
    for (auto it = begin; it != end; ++it)
        for (const QByteArray &coding : toBytes(it->value()).split(','))
            if (!coding.trimmed().isEmpty())
                codings << coding.trimmed().toLower();
    return codings.isEmpty() || codings == QList<QByteArray> {"chunked"};
}

void HttpSession::onHeader(beast::error_code ec)
{
    // Its header is in (or never will be): it no longer gives way to a
    // newcomer, unless it did meanwhile.
    if (!m_connections->moveTo(this, ServerConnections::Activity::Busy))
        return refuseInstead();
    if (ec == http::error::partial_message) {
        ServiceLog::write(QStringLiteral("a request from %1 400: its header was cut short, the "
                                         "client closed its sending side after %2 bytes")
                              .arg(m_client, QString::number(m_pace->bytes.load())));
        return replyError(400, QStringLiteral("请求格式不正确"));
    }
    if (ec == http::error::body_limit)
        return replyError(413, QStringLiteral("请求体过大"));
    if (ec == http::error::header_limit) {
        ServiceLog::write(
            QStringLiteral("a request from %1 431: its header passes %2 bytes or "
                           "%3 lines")
                .arg(m_client, QString::number(kHeaderLimit), QString::number(kMaxHeaderLines)));
        return replyError(431, QStringLiteral("请求头过大"));
    }
    if (isMalformed(ec)) {
        ServiceLog::write(QStringLiteral("a request from %1 400: its header is malformed (%2)")
                              .arg(m_client, QString::fromStdString(ec.message())));
        return replyError(400, QStringLiteral("请求格式不正确"));
    }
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
                     QString::fromUtf8(toBytes(header[http::field::transfer_encoding]))
                         .left(200)));
        return replyError(501, QStringLiteral("不支持的传输编码"));
    }
    // Never more than the room among the bodies handled lets one take.
    const std::uint64_t limit = std::min(
        std::uint64_t(m_service.bodyLimitFor(toBytes(header.target()))), m_rooms.bodies->largest());
    const auto length = m_parser->content_length();
    // Refused before a byte of the body is read.
    if (length && *length > limit)
        return replyError(413, QStringLiteral("请求体过大"));
    m_parser->body_limit(limit);
    // The request takes the rest of its room before it goes on.
    holdRequestRoom(kRequestRoom, &HttpSession::startBody);
}

void HttpSession::startBody()
{
    // Its room whole, the request keeps it until it is answered, unless
    // it gives way while its body is still coming.
    const auto &header = m_parser->get();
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
void HttpSession::checkBeforeBody()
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
                           self->m_waitedBeforeBody = std::chrono::steady_clock::now() - handedOver;
                           if (self->m_yielded)
                               return self->giveWay();
                           if (!refusal)
                               return self->continueToBody();
                           self->withdrawRoomOffer();
                           ServiceLog::write(
                               QStringLiteral("%1 %2 before its body")
                                   .arg(self->m_requestLine, QString::number(refusal->status)));
                           // The body is unread: the connection ends
                           // after the answer (what the client sends
                           // meanwhile is dropped).
                           self->send(refusal->status, refusal->body, false,
                                      self->m_parser->get().version(), true);
                       });
        });
}

void HttpSession::continueToBody()
{
    const auto &header = m_parser->get();
    // A client that waits for leave to send its body gets it now.
    if (!m_parser->is_done() && header.version() >= 11
        && beast::iequals(header[http::field::expect], "100-continue")) {
        renewDeadline();
        m_sendingContinue = true;
        return asio::async_write(m_stream, asio::buffer(kContinue, sizeof kContinue - 1),
                                 [self = shared_from_this()](beast::error_code error, std::size_t) {
                                     self->m_sendingContinue = false;
                                     if (error)
                                         return self->close();
                                     if (self->m_yielded)
                                         return self->giveWay();
                                     self->readBody();
                                 });
    }
    readBody();
}

void HttpSession::readBody()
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
        m_lastChunkCame = false;
        m_bodyBytes = 0;
        // Each parse takes all the bytes there are: a body of many small
        // chunks costs a pass over its bytes, not a read per chunk.
        m_parser->eager(true);
        if (!m_chunkLineCheck)
            m_chunkLineCheck
                = [this](std::uint64_t size, beast::string_view extensions, beast::error_code &ec) {
                      checkChunkLine(size, extensions, ec);
                  };
        m_parser->on_chunk_header(m_chunkLineCheck);
        watchBodyRate();
    }
    if (m_buffer.size() > 0)
        return parseBody();
    readBodyBytes();
}

// The body's bytes are read into the buffer, parsed and taken from it (to
// memory or the body's file) at once: what stays in it is the start of a
// chunk line or of the trailer, which may not grow past kChunkLineLimit.
void HttpSession::readBodyBytes()
{
    renewDeadline();
    m_buffer.max_size(std::max(m_buffer.size(), kReadBufferLimit));
    const std::size_t space = kReadBufferLimit - std::min(kReadBufferLimit, m_buffer.size());
    m_stream.async_read_some(m_buffer.prepare(std::min(space, kBodyReadBytes)),
                             [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                 self->m_buffer.commit(n);
                                 self->m_pace->bytes += n;
                                 if (self->m_yielded)
                                     return self->giveWay();
                                 if (self->m_bodyTooSlow || self->m_bodyCut)
                                     return self->onBody(ec, 0);
                                 // The client stopped sending before the
                                 // body was whole.
                                 if (ec == asio::error::eof)
                                     return self->onBody(http::error::partial_message, 0);
                                 if (ec)
                                     return self->onBody(ec, 0);
                                 self->parseBody();
                             });
}

void HttpSession::parseBody()
{
    beast::error_code ec;
    const auto data = m_buffer.data();
    m_parsing = static_cast<const char *>(data.data());
    m_parsingEnd = m_parsing + data.size();
    const std::size_t used = m_parser->put(data, ec);
    m_parsing = m_parsingEnd = nullptr;
    m_buffer.consume(used);
    // Only the body counts as coming: chunk sizes, extensions and the
    // trailer do not.
    m_bodyBytes = m_parser->get().body().size();
    if (ec == http::error::need_more)
        ec = {};
    if (ec || m_bodyTooSlow || m_bodyCut || m_parser->is_done())
        return onBody(ec, 0);
    if (m_parser->chunked() && m_buffer.size() > 0) {
        const auto data = m_buffer.data();
        const std::string_view rest(static_cast<const char *>(data.data()), data.size());
        // A line that ends in a bare LF would never be taken as ended: it
        // is refused now, not once its connection times out.
        for (std::size_t at = rest.find('\n'); at != std::string_view::npos;
             at = rest.find('\n', at + 1)) {
            if (at == 0 || rest[at - 1] != '\r')
                return onBody(http::error::bad_line_ending, 0);
        }
        // What is left is a line still coming (after the end of the chunk
        // before it): once it passes the bound, the line will too.
        const std::string_view line = rest.substr(rest.substr(0, 2) == "\r\n" ? 2 : 0);
        if (line.size() >= kChunkLineLimit)
            return onBody(http::error::buffer_overflow, 0);
        if (!m_lastChunkCame && isLastChunk(line))
            awaitBodyEnd();
    }
    readBodyBytes();
}

// Whether the chunk line at the start of `line` is whole and the last
// one (its size zero): the body has come, only the trailer is to come.
bool HttpSession::isLastChunk(std::string_view line)
{
    const std::size_t end = line.find("\r\n");
    if (end == std::string_view::npos)
        return false;
    const std::string_view size = line.substr(0, std::min(end, line.find(';')));
    return !size.empty() && size.find_first_not_of('0') == std::string_view::npos;
}

// The last chunk has come: the trailer and the empty line that ends the
// body must follow within the body time-out (they bring no body bytes,
// so the rate would only tell after a span more), or 408.
void HttpSession::awaitBodyEnd()
{
    m_lastChunkCame = true;
    m_bodyTimer.expires_after(std::chrono::seconds(m_service.config().bodyTimeoutSeconds));
    m_bodyTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
        if (ec || !self->m_readingBody)
            return;
        // The read under way ends, and onBody() answers.
        self->m_bodyTooSlow = true;
        beast::error_code ignored;
        self->m_stream.socket().cancel(ignored);
    });
}

// A chunk line, with its CRLF, may take kChunkLineLimit bytes, and so may
// the last chunk's line with the trailer after it and the empty line that
// ends them: whether it came whole or a piece at a time (see parseBody()).
// The parser calls this once it has the whole line (and for the last
// chunk, the whole trailer), all of it among the bytes it is parsing.
void HttpSession::checkChunkLine(std::uint64_t size, beast::string_view extensions,
                                 beast::error_code &ec)
{
    if (!m_parsing)
        return;
    // The line begins with the chunk's size, in hex digits (any number of
    // them: leading zeros are allowed), after the end of the chunk before
    // it or at the start of the bytes.
    const char *line = extensions.data();
    while (line > m_parsing && std::isxdigit(static_cast<unsigned char>(line[-1])))
        --line;
    const char *end = extensions.data() + extensions.size();
    if (size == 0) {
        const std::string_view rest(end, std::size_t(m_parsingEnd - end));
        const std::size_t emptyLine = rest.find("\r\n\r\n");
        end = emptyLine == std::string_view::npos ? m_parsingEnd : end + emptyLine + 4;
    } else {
        end += 2;
    }
    if (std::size_t(end - line) > kChunkLineLimit)
        ec = http::error::buffer_overflow;
}

// A body must keep coming: every few bytes restart the idle time-out,
// but the body is only read on while each span of
// `body_timeout_seconds` brings at least `body_min_bytes_per_second` for
// each of its seconds. Otherwise the request is answered 408 and what
// it held given back.
void HttpSession::watchBodyRate()
{
    const ServiceConfig &config = m_service.config();
    m_bodyBytesAtSpan = m_bodyBytes;
    m_bodyTimer.expires_after(std::chrono::seconds(config.bodyTimeoutSeconds));
    m_bodyTimer.async_wait([self = shared_from_this()](beast::error_code ec) {
        // Once the last chunk has come, its own time-out runs instead.
        if (ec || !self->m_readingBody || self->m_lastChunkCame)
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

// Why a body's file took no more of it, for the log.
QString HttpSession::whyNotKept(const beast::error_code &ec) const
{
    const std::shared_ptr<BodyFile> &file = m_parser->get().body().file;
    if (ec.value() == EDQUOT && file) {
        switch (file->passedBound()) {
        case DiskRoom::Bound::Total:
            return QStringLiteral("the bodies on disk would pass max_body_disk_bytes (%1 bytes)")
                .arg(m_rooms.disk->total());
        case DiskRoom::Bound::PerClient:
            return QStringLiteral("the client's bodies on disk would pass "
                                  "max_body_disk_bytes_per_client (%1 bytes)")
                .arg(m_rooms.disk->perClient());
        case DiskRoom::Bound::None:
            break;
        }
    }
    const QString message = QString::fromStdString(ec.message());
    if (ec.value() == ENOSPC)
        return QStringLiteral("the disk of the body folder %1 is full (%2)")
            .arg(m_rooms.bodyFolder, message);
    if (ec.value() == EMFILE || ec.value() == ENFILE) {
        rlimit limit {};
        ::getrlimit(RLIMIT_NOFILE, &limit);
        return QStringLiteral("%1 (file limit %2)")
            .arg(message, QString::number(qulonglong(limit.rlim_cur)));
    }
    return message;
}

void HttpSession::onBody(beast::error_code ec, std::size_t)
{
    m_readingBody = false;
    m_bodyTimer.cancel();
    if (m_bodyTooSlow) {
        m_bodyTooSlow = false;
        if (m_lastChunkCame)
            ServiceLog::write(QStringLiteral("%1 408: its last chunk came, and its trailer did "
                                             "not end within %2 s (%3 bytes; from %4)")
                                  .arg(m_requestLine,
                                       QString::number(m_service.config().bodyTimeoutSeconds),
                                       QString::number(m_bodyBytes), m_client));
        else
            ServiceLog::write(QStringLiteral("%1 408: its body came too slowly (%2 bytes; from %3)")
                                  .arg(m_requestLine, QString::number(m_bodyBytes), m_client));
        return replyError(408, QStringLiteral("请求体发送过慢，请重试"));
    }
    if (m_bodyCut) {
        m_bodyCut = false;
        logDropped();
        return replyError(503, kStoppingDetail);
    }
    if (ec == http::error::buffer_overflow) {
        ServiceLog::write(
            QStringLiteral("%1 400: a chunk line or the trailer is longer than %2 bytes (from %3)")
                .arg(m_requestLine, QString::number(kChunkLineLimit), m_client));
        return replyError(400, QStringLiteral("请求格式不正确"));
    }
    if (ec == http::error::body_limit)
        return replyError(413, QStringLiteral("请求体过大"));
    if (ec == http::error::partial_message) {
        ServiceLog::write(QStringLiteral("%1 400: its body was cut short, the client closed its "
                                         "sending side after %2 body bytes%3 (from %4)")
                              .arg(m_requestLine, QString::number(m_bodyBytes),
                                   m_lastChunkCame ? QStringLiteral(" and its last chunk")
                                                   : QString(),
                                   m_client));
        return replyError(400, QStringLiteral("请求格式不正确"));
    }
    if (ec.category() == boost::system::generic_category()) {
        // Its file found no room: the service's bound on body files passed,
        // or the disk itself full, or no descriptor left for it.
        ServiceLog::write(QStringLiteral("%1 503: its body could not be kept past %2 bytes: %3")
                              .arg(m_requestLine, QString::number(m_bodyBytes), whyNotKept(ec)));
        return replyError(503, QStringLiteral("服务繁忙，请稍后再试"));
    }
    if (ec == http::error::bad_line_ending) {
        ServiceLog::write(
            QStringLiteral("%1 400: a chunk line or the trailer ends in a bare LF (from %2)")
                .arg(m_requestLine, m_client));
        return replyError(400, QStringLiteral("请求格式不正确"));
    }
    if (isMalformed(ec)) {
        ServiceLog::write(QStringLiteral("%1 400: its body's framing is malformed (%2; from %3)")
                              .arg(m_requestLine, QString::fromStdString(ec.message()), m_client));
        return replyError(400, QStringLiteral("请求格式不正确"));
    }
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

} // namespace http_connection_detail
