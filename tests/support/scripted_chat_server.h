#pragma once

#include "utils/json_value.h"

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPointer>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QTcpServer>

#include <optional>

class QTcpSocket;

// A small HTTP server on 127.0.0.1 that speaks the OpenAI-compatible
// chat-completions interface from a script: each request takes the next
// queued reply (one-shot JSON, a stream of server-sent events, a stall, a body
// cut short). It records every request and checks it against the request
// shapes the client must send (headers, key order of the body, messages,
// pictures, tools); shapeProblems() lists what did not fit.
class ScriptedChatServer : public QObject
{
    Q_OBJECT
public:
    struct Request
    {
        QByteArray method;
        QByteArray target; // path and query as sent
        QList<std::pair<QByteArray, QByteArray>> headers; // in the order sent
        QByteArray body;

        QByteArray header(const QByteArray &name) const; // case-insensitive
        QByteArray path() const; // target without the query
        JsonObject json() const; // the body as an object (empty when not)
        QStringList bodyKeys() const;
        JsonArray messages() const { return json().value(u"messages").toArray(); }
    };

    enum class Ending {
        Complete, // all chunks, then the connection closes normally
        Cut, // a longer body is promised; the connection closes after the chunks
        Stall, // the chunks are sent, then nothing more ever comes
        Endless, // the chunks are sent again and again, as fast as they are taken
    };

    // How the body's end is told: chunked, a Content-Length (a buffering
    // proxy's way), or the connection's close.
    enum class Framing { Chunked, ContentLength, CloseDelimited };

    struct Reply
    {
        int status = 200;
        QByteArray contentType = "application/json";
        QList<QByteArray> chunks; // the body, written piece by piece
        int chunkDelayMs = 0; // pause before each piece after the first
        int headerDelayMs = 0; // pause before the status line (-1: never answer)
        Ending ending = Ending::Complete;
        Framing framing = Framing::Chunked;
    };

    // A JSON body with its status.
    static Reply json(int status, const QByteArray &body);
    static Reply json(int status, const JsonObject &body);
    // A 200 chat completion: one choice whose message has the content (and
    // reasoning and tool calls when given), with id, model and usage.
    static Reply completion(const QString &content, const JsonArray &toolCalls = {},
                            const QString &reasoning = {}, const QString &id = "cmpl-1");
    // One tool call item as a completion message carries it.
    static JsonObject toolCall(const QString &id, const QString &name, const JsonObject &arguments);
    // A 200 event stream: one "data: " line per event, each its own chunk,
    // then "data: [DONE]" when `done`.
    static Reply events(const QList<JsonObject> &events, bool done = true, int chunkDelayMs = 5);
    // A streamed chunk with a content and/or reasoning delta.
    static JsonObject delta(const QString &content, const QString &reasoning = {},
                            const QString &id = "chunk-1");
    // A usage-only chunk (empty choices).
    static JsonObject usageChunk(int prompt, int completion, int total);
    // A request that is never answered.
    static Reply stall();

    explicit ScriptedChatServer(QObject *parent = nullptr);
    ~ScriptedChatServer() override;

    bool isListening() const { return m_server.isListening(); }
    quint16 port() const { return m_server.serverPort(); }
    // "http://127.0.0.1:<port>" + prefix.
    QString baseUrl(const QString &prefix = QStringLiteral("/v1")) const;

    void enqueue(const Reply &reply);
    // The reply for requests when the queue is empty (a 500 by default).
    void setFallback(const Reply &reply) { m_fallback = reply; }
    qsizetype pendingReplies() const { return m_queue.size(); }

    const QList<Request> &requests() const { return m_requests; }
    // Waits (running the event loop) until `count` requests have arrived.
    // The default limit is the tests' safety net (TestWait::kLimitMs): the
    // wait ends as soon as the requests are in.
    bool waitForRequests(qsizetype count, int timeoutMs = 120000);

    // Every way in which a received request differs from the shapes the
    // client must send; empty when all fit.
    const QStringList &shapeProblems() const { return m_problems; }
    static QStringList checkShape(const Request &request);

    // Drops open connections (a server that dies).
    void closeAll();
    // Connections a client holds open.
    int openConnections() const;

    // From now on a request that arrives takes its reply from the queue but
    // gets nothing until releaseHeld(): the test decides when the answer
    // comes. releaseHeld() answers every held request whose connection is
    // still open and stops holding.
    void holdReplies() { m_holding = true; }
    void releaseHeld();
    qsizetype heldCount() const { return m_held.size(); }

signals:
    void requestReceived();

private:
    void onConnection();
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Reply &reply);
    void writeChunks(QPointer<QTcpSocket> socket, Reply reply, int index);

    QTcpServer m_server;
    QQueue<Reply> m_queue;
    std::optional<Reply> m_fallback;
    QList<Request> m_requests;
    QStringList m_problems;
    bool m_holding = false;
    QList<std::pair<QPointer<QTcpSocket>, Reply>> m_held;
};
