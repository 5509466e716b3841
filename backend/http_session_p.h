#pragma once

// Internal to the service's HTTP connections: the session that serves one
// connection, whose steps are shared by the files that read its requests
// (http_request_reading.cpp), hand them to workers (http_connection.cpp) and
// answer them (http_answering.cpp). Not for use elsewhere.

#include "body_room.h"
#include "body_spool.h"
#include "http_connection.h"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <QByteArray>
#include <QString>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

class BackendService;
class CatalogService;
class EventStream;
class QElapsedTimer;
class QJsonObject;
struct ApiResponse;
struct CatalogReply;

namespace http_connection_detail {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::uint32_t kHeaderLimit = 16 * 1024;
// What the parser may keep unconsumed while a body is read: a chunk's size
// line with its extensions, or the trailer. The body itself is taken from
// the read buffer as it comes.
constexpr std::size_t kChunkLineLimit = 4 * 1024;
// A connection's read buffer never grows past this: a whole header, or a
// chunk line, with what came after it.
constexpr std::size_t kReadBufferLimit = kHeaderLimit + kChunkLineLimit;
// The answer to a request that never starts because the service stops.
inline const QString kStoppingDetail = QStringLiteral("服务正在停止，请稍后再试");

inline QByteArray toBytes(beast::string_view view)
{
    return QByteArray(view.data(), qsizetype(view.size()));
}

// Every "X-Forwarded-For" line of the request, in order, as one list: a
// proxy keeps the line its client sent and adds its own below it.
inline QByteArray forwardedFor(const http::fields &request)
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
    HttpSession(tcp::socket socket, std::string client, BackendService &service,
                const CatalogService *catalog, asio::thread_pool *catalogThreads,
                std::shared_ptr<ServerConnections> connections, const ConnectionRooms &rooms);
    ~HttpSession();
    void start();

private:
    // What the connection waits for before it reads or hands over a request.
    enum class Waiting {
        Nothing,
        Bytes, // the first byte of its next request
        RequestRoom, // room in memory to read the request
        BodyRoom, // room in memory to hand over its whole body
    };
    // A streamed answer's sink, and a file being sent (http_answering.cpp).
    class ChunkSink;
    struct FileSend;

    // The session's life, its shutdown, its waits and the hand-over of its
    // requests to workers: http_connection.cpp.
    void drainForShutdown();
    void giveUpPlace();
    void refuseInstead();
    void cutForShutdown();
    void logDropped();
    void answerDropped();
    void interruptStream();
    void renewDeadline();
    void waitFor(Waiting what, std::function<void()> expired,
                 std::optional<std::chrono::seconds> limit = std::nullopt);
    void endWaiting();
    void cancelRoomWaits();
    void offerRoom();
    void withdrawRoomOffer();
    void yieldRoom(std::uint64_t ticket);
    void giveWay();
    void releaseRequest();
    void handOver();
    void answerLater(Request request, ApiResponse response, const QElapsedTimer &timer);
    bool startQueued(const std::shared_ptr<QueuedRequest> &queued);
    void watchClient(bool sendingShut = false);
    void endWait();

    // Reading a request: its header, its body and their room:
    // http_request_reading.cpp.
    void readHeader();
    void takeRequestRoom();
    std::uint64_t headerRoom() const;
    void holdRequestRoom(std::uint64_t bytes, void (HttpSession::*then)());
    void keepRequestRoom(std::shared_ptr<BodyBudget::Hold> hold, std::uint64_t bytes);
    static void logNoRequestRoom();
    void readHeaderBytes();
    void readHeaderBlock();
    void parseHeader();
    static bool transferCodingUnderstood(const http::fields &header);
    void onHeader(beast::error_code ec);
    void startBody();
    void checkBeforeBody();
    void continueToBody();
    void readBody();
    void readBodyBytes();
    void parseBody();
    void checkChunkLine(std::uint64_t size, beast::string_view extensions, beast::error_code &ec);
    static bool isLastChunk(std::string_view line);
    void awaitBodyEnd();
    void watchBodyRate();
    void onBody(beast::error_code ec, std::size_t);
    QString whyNotKept(const beast::error_code &ec) const;

    // Answering and closing: http_answering.cpp.
    void answer(const Request &request, const ApiResponse &response, const QElapsedTimer &timer);
    void startStream(int status, const std::shared_ptr<EventStream> &stream, bool keepAlive,
                     unsigned version);
    void queueEvent(const QByteArray &event);
    void finishStream();
    void endUnreadStream();
    void writePending();
    void logAnswer(int status, const QElapsedTimer &timer);
    void serveCatalog(const Request &request, const CatalogReply &reply,
                      const QElapsedTimer &timer);
    void sendFile(const std::shared_ptr<FileSend> &file, bool keepAlive);
    template<typename Response>
    void writeMessage(const std::shared_ptr<Response> &response,
                      std::function<void(beast::error_code)> then);
    template<typename Response, typename Serializer>
    void writeSome(const std::shared_ptr<Response> &response,
                   const std::shared_ptr<Serializer> &serializer,
                   std::function<void(beast::error_code)> then);
    template<typename Response>
    void write(const std::shared_ptr<Response> &response, bool keepAlive);
    void replyError(int status, const QString &detail);
    void drainAndClose();
    void drainSome();
    void send(int status, const QJsonObject &body, bool keepAlive, unsigned version,
              bool drain = false, const char *allow = nullptr);
    void close();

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
    // Its last chunk has come: the rest must follow within the time-out.
    bool m_lastChunkCame = false;
    // The grace period ended while the body was coming.
    bool m_bodyCut = false;
    std::uint64_t m_bodyBytes = 0;
    std::uint64_t m_bodyBytesAtSpan = 0;
    ConnectionRooms m_rooms;
    // The room the request being read (or answered) holds in memory, taken
    // as its bytes come, and its size.
    std::vector<std::shared_ptr<BodyBudget::Hold>> m_requestRoom;
    std::uint64_t m_requestRoomBytes = 0;
    // While it is read (its header, then its body), the request offers its
    // room back to clients the full room keeps waiting (the oldest request
    // of the client holding most gives way, answered 503): the offer's
    // ticket.
    std::uint64_t m_yieldTicket = 0;
    // Asked to give way while a read, a check before the body or a
    // "100 Continue" was under way: that ends, and then the request gives
    // way.
    bool m_yielded = false;
    // How fast the request being read comes (its bytes read so far), for
    // the room to choose who gives way.
    std::shared_ptr<BodyBudget::Pace> m_pace = std::make_shared<BodyBudget::Pace>();
    // Its place among the connections went to a newcomer while its header
    // was being read: the read ends, and then it is refused (m_placeGiven).
    bool m_placeLost = false;
    bool m_placeGiven = false;
    // A "100 Continue" is being written.
    bool m_sendingContinue = false;
    // A header's bytes are being read.
    bool m_readingHeader = false;
    // A request came on this connection: one that stays idle after it is
    // closed at a shutdown; one that never sent a byte is answered 503, as
    // its request may be on its way.
    bool m_requestCame = false;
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
    // Checks each chunk line the parser takes (the parser holds it by
    // reference), and the bytes it is parsing at the time.
    std::function<void(std::uint64_t, beast::string_view, beast::error_code &)> m_chunkLineCheck;
    const char *m_parsing = nullptr;
    const char *m_parsingEnd = nullptr;
    std::vector<char> m_drain;
    std::size_t m_drained = 0;
    // A streamed answer under way.
    std::deque<std::string> m_pending;
    // Given to the stream's reader and not yet taken: those pending and
    // those being written.
    std::size_t m_waitingBytes = 0;
    bool m_writing = false;
    bool m_chunked = true;
    bool m_streamKeepAlive = false;
    bool m_streamBroken = false;
    bool m_streamFinishing = false;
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

} // namespace http_connection_detail
