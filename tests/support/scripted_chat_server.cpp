/*
 * Parses requests off loopback TCP sockets, records them and writes scripted replies back. The
 * socket's bytes gather in onReadable() until a whole request is in; it is then checked, recorded
 * and paired with a reply, which goes to answer() or waits in m_held. answer() writes the head and
 * writeChunks() the body, with timers for the pauses. The static builders just make Reply and JSON
 * values and touch no server state. The sockets and timers need a running event loop, which
 * waitForRequests() provides while it waits.
 */
#include "support/scripted_chat_server.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QTcpSocket>
#include <QTimer>

#include <memory>
#include <utility>

// ---- Request

QByteArray ScriptedChatServer::Request::header(const QByteArray &name) const
{
    // The first match wins when a header is repeated. A missing header and an empty one both give
    // an empty array.
    for (const auto &[key, value] : headers) {
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    }
    return {};
}

QByteArray ScriptedChatServer::Request::path() const
{
    // "/v1/models?limit=5" gives "/v1/models".
    const qsizetype query = target.indexOf('?');
    return query < 0 ? target : target.left(query);
}

JsonObject ScriptedChatServer::Request::json() const
{
    const std::optional<JsonValue> value = JsonValue::parse(body);
    return value ? value->toObject() : JsonObject();
}

QStringList ScriptedChatServer::Request::bodyKeys() const
{
    QStringList keys;
    // json() returns a temporary; the range-for keeps it alive for the whole loop.
    for (const auto &member : json())
        keys.append(member.first);
    return keys;
}

// ---- Replies

ScriptedChatServer::Reply ScriptedChatServer::json(int status, const QByteArray &body)
{
    Reply reply;
    reply.status = status;
    // An empty body must leave no chunk: framed as a chunk it would read "0\r\n\r\n", which
    // already ends a chunked body.
    if (!body.isEmpty())
        reply.chunks.append(body);
    return reply;
}

ScriptedChatServer::Reply ScriptedChatServer::json(int status, const JsonObject &body)
{
    return json(status, JsonValue(body).toJsonBytes());
}

ScriptedChatServer::Reply ScriptedChatServer::completion(const QString &content,
                                                         const JsonArray &toolCalls,
                                                         const QString &reasoning,
                                                         const QString &id)
{
    // Content is null when there are tool calls and no text. An empty text without tool calls
    // stays an empty string.
    JsonObject message {
        {QStringLiteral("role"), "assistant"},
        {QStringLiteral("content"),
         content.isEmpty() && !toolCalls.empty() ? JsonValue() : JsonValue(content)}};
    if (!reasoning.isEmpty())
        message.insert(QStringLiteral("reasoning_content"), reasoning);
    if (!toolCalls.empty())
        message.insert(QStringLiteral("tool_calls"), toolCalls);
    // finish_reason follows from the tool calls. The usage is the same for every completion, 11 +
    // 7 = 18, so tests can expect fixed numbers.
    const JsonObject body {
        {QStringLiteral("id"), id},
        {QStringLiteral("object"), "chat.completion"},
        {QStringLiteral("model"), "scripted-model"},
        {QStringLiteral("choices"),
         JsonArray {JsonObject {
             {QStringLiteral("index"), 0},
             {QStringLiteral("message"), message},
             {QStringLiteral("finish_reason"), toolCalls.empty() ? "stop" : "tool_calls"},
         }}},
        {QStringLiteral("usage"),
         JsonObject {{QStringLiteral("prompt_tokens"), 11},
                     {QStringLiteral("completion_tokens"), 7},
                     {QStringLiteral("total_tokens"), 18}}},
    };
    return json(200, body);
}

JsonObject ScriptedChatServer::toolCall(const QString &id, const QString &name,
                                        const JsonObject &arguments)
{
    // The arguments travel as JSON text inside a string, not as a nested object: {"q":"x"} is sent
    // as "{\"q\":\"x\"}".
    return JsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("type"), "function"},
        {QStringLiteral("function"),
         JsonObject {{QStringLiteral("name"), name},
                     {QStringLiteral("arguments"), JsonValue(arguments).toJsonText()}}},
    };
}

ScriptedChatServer::Reply ScriptedChatServer::events(const QList<JsonObject> &events, bool done,
                                                     int chunkDelayMs)
{
    Reply reply;
    reply.contentType = "text/event-stream";
    reply.chunkDelayMs = chunkDelayMs;
    // The blank line ends an event. One chunk per event puts the chunk delay between events.
    for (const JsonObject &event : events)
        reply.chunks.append("data: " + JsonValue(event).toJsonBytes() + "\n\n");
    // Without the marker the connection still closes normally, so a test can show a stream that
    // ends with no [DONE].
    if (done)
        reply.chunks.append("data: [DONE]\n\n");
    return reply;
}

JsonObject ScriptedChatServer::delta(const QString &content, const QString &reasoning,
                                     const QString &id)
{
    // Empty texts are left out, so a call with neither gives an empty delta object.
    JsonObject delta;
    if (!content.isEmpty())
        delta.insert(QStringLiteral("content"), content);
    if (!reasoning.isEmpty())
        delta.insert(QStringLiteral("reasoning_content"), reasoning);
    return JsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("model"), "scripted-model"},
        {QStringLiteral("choices"),
         JsonArray {JsonObject {{QStringLiteral("index"), 0},
                                {QStringLiteral("delta"), delta},
                                {QStringLiteral("finish_reason"), JsonValue()}}}},
    };
}

JsonObject ScriptedChatServer::usageChunk(int prompt, int completion, int total)
{
    return JsonObject {
        {QStringLiteral("id"), "chunk-usage"},
        {QStringLiteral("choices"), JsonArray {}},
        {QStringLiteral("usage"),
         JsonObject {{QStringLiteral("prompt_tokens"), prompt},
                     {QStringLiteral("completion_tokens"), completion},
                     {QStringLiteral("total_tokens"), total}}},
    };
}

ScriptedChatServer::Reply ScriptedChatServer::stall()
{
    Reply reply;
    // A negative delay makes answer() return before it writes a byte; the connection stays open
    // until the client or closeAll() ends it.
    reply.headerDelayMs = -1;
    return reply;
}

// ---- Server

ScriptedChatServer::ScriptedChatServer(QObject *parent)
    : QObject(parent)
{
    // onReadable() dereferences m_fallback without a check, so it has to hold a reply from the
    // start; setFallback() can replace it but not empty it.
    m_fallback = json(500, QByteArray(R"({"error":{"message":"no scripted reply left"}})"));
    // Port 0 lets the system pick a free port, so several servers can run side by side. A failed
    // listen shows in isListening().
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, &ScriptedChatServer::onConnection);
}

ScriptedChatServer::~ScriptedChatServer()
{
    // The sockets are children of this object and would otherwise be deleted in the QObject
    // destructor, after the members are gone.
    closeAll();
}

QString ScriptedChatServer::baseUrl(const QString &prefix) const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(port()) + prefix;
}

void ScriptedChatServer::enqueue(const Reply &reply)
{
    m_queue.enqueue(reply);
}

bool ScriptedChatServer::waitForRequests(qsizetype count, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    // `count` is the total since construction, not the number of new requests: after two requests,
    // wait for the next one with 3. Each round ends on a request or after 20 ms, so the time limit
    // is checked even when nothing arrives.
    while (m_requests.size() < count && timer.elapsed() < timeoutMs) {
        QEventLoop loop;
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        connect(this, &ScriptedChatServer::requestReceived, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // Judged by the requests and not the clock, so one that came in during the last round still
    // counts.
    return m_requests.size() >= count;
}

void ScriptedChatServer::closeAll()
{
    // m_server keeps listening, so a client can connect again afterwards. Deletion is deferred
    // because a socket may still be in the middle of a signal.
    for (QTcpSocket *socket : findChildren<QTcpSocket *>()) {
        socket->abort();
        socket->deleteLater();
    }
}

int ScriptedChatServer::openConnections() const
{
    int open = 0;
    // A closed socket stays a child until its deferred deletion runs, so the state has to be
    // looked at.
    for (const QTcpSocket *socket : findChildren<QTcpSocket *>())
        open += socket->state() == QAbstractSocket::ConnectedState ? 1 : 0;
    return open;
}

void ScriptedChatServer::onConnection()
{
    // One newConnection signal can stand for several waiting connections, so the queue is emptied.
    while (QTcpSocket *socket = m_server.nextPendingConnection()) {
        // QTcpServer makes its sockets its own children; closeAll() and openConnections() look for
        // them among the children of this object.
        socket->setParent(this);
        connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
    }
}

void ScriptedChatServer::onReadable(QTcpSocket *socket)
{
    // A request can arrive in pieces of any size. What has come so far is kept as a property of
    // the socket and goes away with it; the first read finds it unset, which gives an empty array.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    socket->setProperty("buffer", buffer);
    // One request per connection, in line with the "Connection: close" in the reply. Without the
    // mark, further bytes would record the same request again.
    if (socket->property("answered").toBool())
        return;
    const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
    if (headEnd < 0)
        return;
    Request request;
    // Splitting at '\n' leaves a '\r' on each line, which trimmed() removes. value() gives an
    // empty array where the request line has too few parts.
    const QList<QByteArray> lines = buffer.left(headEnd).split('\n');
    const QList<QByteArray> requestLine = lines.value(0).trimmed().split(' ');
    request.method = requestLine.value(0);
    request.target = requestLine.value(1);
    // Without a Content-Length the request counts as complete once its head is in.
    qsizetype length = 0;
    for (qsizetype i = 1; i < lines.size(); ++i) {
        const QByteArray line = lines.at(i).trimmed();
        const qsizetype colon = line.indexOf(':');
        if (colon <= 0)
            continue;
        const QByteArray name = line.left(colon).trimmed();
        const QByteArray value = line.mid(colon + 1).trimmed();
        request.headers.append({name, value});
        if (name.compare("content-length", Qt::CaseInsensitive) == 0)
            length = value.toLongLong();
    }
    // The 4 is the blank line "\r\n\r\n": with headEnd 200 and a length of 50, 254 bytes are
    // needed.
    if (buffer.size() < headEnd + 4 + length)
        return;
    request.body = buffer.mid(headEnd + 4, length);
    socket->setProperty("answered", true);
    // Problems are numbered from 1, and the request is appended after this, hence the + 1.
    for (const QString &problem : checkShape(request))
        m_problems.append(QStringLiteral("request %1: %2").arg(m_requests.size() + 1).arg(problem));
    m_requests.append(request);
    // The reply is taken now even when it will be held, so replies follow the order of arrival.
    // The request is recorded before the signal because waitForRequests() counts m_requests when
    // it wakes.
    const Reply reply = m_queue.isEmpty() ? *m_fallback : m_queue.dequeue();
    emit requestReceived();
    if (m_holding)
        m_held.append({QPointer<QTcpSocket>(socket), reply});
    else
        answer(socket, reply);
}

void ScriptedChatServer::releaseHeld()
{
    // Holding ends and the list is moved out before the walk, so whatever these answers set off
    // cannot change the list being walked.
    m_holding = false;
    const QList<std::pair<QPointer<QTcpSocket>, Reply>> held = std::exchange(m_held, {});
    for (const auto &[socket, reply] : held) {
        // A client that gave up has closed its connection.
        if (socket && socket->state() == QAbstractSocket::ConnectedState)
            answer(socket, reply);
    }
}

void ScriptedChatServer::answer(QTcpSocket *socket, const Reply &reply)
{
    if (reply.headerDelayMs < 0)
        return; // a stalled service: the client's deadline has to end it
    // The delayed start can run after the socket is gone, so it holds a guarded pointer, and its
    // own copy of the reply because the caller's may no longer exist.
    QPointer<QTcpSocket> guard(socket);
    auto start = [this, guard, reply] {
        if (!guard)
            return;
        QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Scripted\r\n";
        head += "Content-Type: " + reply.contentType + "\r\n";
        switch (reply.framing) {
        case Framing::Chunked:
            head += "Transfer-Encoding: chunked\r\n";
            break;
        case Framing::ContentLength: {
            // Chunks of 10 and 20 bytes promise 30, or 1030 when the reply is cut.
            qsizetype length = 0;
            for (const QByteArray &chunk : reply.chunks)
                length += chunk.size();
            // A reply cut short promises more than it sends.
            head += "Content-Length: "
                + QByteArray::number(length + (reply.ending == Ending::Cut ? 1000 : 0)) + "\r\n";
            break;
        }
        // With no length announced, the close is the end of the body, so Complete and Cut look the
        // same to the client here.
        case Framing::CloseDelimited:
            break;
        }
        head += "Connection: close\r\n\r\n";
        guard->write(head);
        // Pushes the head out before the body, so that the client can see the status while chunks
        // are still to come.
        guard->flush();
        writeChunks(guard, reply, 0);
    };
    if (reply.headerDelayMs > 0)
        QTimer::singleShot(reply.headerDelayMs, this, start);
    else
        start();
}

void ScriptedChatServer::writeChunks(QPointer<QTcpSocket> socket, Reply reply, int index)
{
    // Checked on every entry, since the client may have left during the pause.
    if (!socket)
        return;
    // The size is in hexadecimal: a chunk of 26 bytes goes out after "1a\r\n". Under the other
    // framings the bytes go out as they are.
    const auto framed = [&reply](const QByteArray &chunk) {
        return reply.framing == Framing::Chunked
            ? QByteArray::number(chunk.size(), 16) + "\r\n" + chunk + "\r\n"
            : chunk;
    };
    while (index < reply.chunks.size()) {
        socket->write(framed(reply.chunks.at(index)));
        socket->flush();
        ++index;
        // The index has already moved on, so the resumed call starts with the next chunk. There is
        // no pause after the last one: three chunks at 5 ms make two pauses, and the ending
        // follows at once.
        if (reply.chunkDelayMs > 0 && index < reply.chunks.size()) {
            QTimer::singleShot(reply.chunkDelayMs, this,
                               [this, socket, reply, index] { writeChunks(socket, reply, index); });
            return;
        }
    }
    switch (reply.ending) {
    case Ending::Complete:
        // The zero-size chunk marks the end of a chunked body. disconnectFromHost() closes once
        // the pending bytes are written.
        if (reply.framing == Framing::Chunked)
            socket->write("0\r\n\r\n");
        socket->disconnectFromHost();
        break;
    case Ending::Cut:
        // The promised end never comes: the connection just closes.
        socket->disconnectFromHost();
        break;
    // The connection stays open with the body unfinished.
    case Ending::Stall:
        break;
    case Ending::Endless: {
        // Once a round has been taken, the next follows, for as long as the
        // client reads.
        QByteArray round;
        for (const QByteArray &chunk : reply.chunks)
            round += framed(chunk);
        // The limit keeps the write buffer from growing without bound when the client reads
        // slowly: with a round of 100 KiB and nothing taken yet, it stops after three. An empty
        // round would loop forever, hence the check.
        const auto refill = [socket, round] {
            while (socket && !round.isEmpty() && socket->state() == QAbstractSocket::ConnectedState
                   && socket->bytesToWrite() < 256 * 1024)
                socket->write(round);
        };
        // Later rounds are driven by the bytes going out. The direct call below starts the cycle,
        // as the chunks sent above may already have been reported as written.
        connect(socket, &QTcpSocket::bytesWritten, socket, refill);
        refill();
        break;
    }
    }
}
