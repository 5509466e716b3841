/*
 * Drives all the streams from one thread: plain sockets send hand-built HTTP requests, and their
 * handlers run inside a local event loop that blocks the caller. The state of every stream sits in
 * one vector, and a shared count of open streams ends the loop when the last one finishes; a timer
 * ends it otherwise. After the loop the states are folded into one result, whose time lists cover
 * successful streams only.
 */
#pragma once

// Many chat streams at once against the service: every stream opens its own
// connection at the same moment, posts one question and reads the events to
// the end. Reports the time to the first event and to the end of the
// stream, and every stream that did not end with a "final" event.

#include <QByteArray>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QStringList>
#include <QTcpSocket>
#include <QTimer>

#include <algorithm>
#include <memory>
#include <vector>

struct ChatLoadResult
{
    int streams = 0;
    int failed = 0;
    qint64 elapsedMs = 0;
    // Both lists get one entry per successful stream, in milliseconds since the common start, not
    // since that stream's own connection.
    std::vector<double> firstEventMs;
    std::vector<double> completeMs;
    QStringList failures; // the first few reasons
};

// `tokens` are used in turn; `port` is the service's loopback port.
inline ChatLoadResult runChatStreams(quint16 port, const QString &basePath,
                                     const QStringList &tokens, int streams, int timeoutMs = 120000)
{
    struct Stream
    {
        std::unique_ptr<QTcpSocket> socket;
        QByteArray received;
        // Nanoseconds on the shared clock; -1 means the moment has not come.
        qint64 firstEventNs = -1;
        qint64 completeNs = -1;
        bool ended = false;
        bool ok = false;
        QString failure;
    };
    ChatLoadResult result;
    result.streams = streams;
    // Sized once and not grown afterwards, because handlers and `finish` work on the elements in
    // place.
    std::vector<Stream> all(size_t(std::max(0, streams)));
    QElapsedTimer clock;
    clock.start();
    int open = streams;
    QEventLoop loop;

    const auto finish = [&](Stream &stream, bool ok, const QString &failure) {
        // Only the first outcome counts. A second pass would lower `open` twice for one stream and
        // end the loop while others still run.
        if (stream.ended)
            return;
        stream.ended = true;
        stream.ok = ok;
        stream.failure = failure;
        stream.completeNs = clock.nsecsElapsed();
        stream.socket->abort();
        if (--open == 0)
            loop.quit();
    };

    for (int i = 0; i < streams; ++i) {
        Stream &stream = all[size_t(i)];
        stream.socket = std::make_unique<QTcpSocket>();
        QTcpSocket *socket = stream.socket.get();
        const QByteArray body
            = QJsonDocument(
                  QJsonObject {
                      {QStringLiteral("message"),
                       i % 2 ? QStringLiteral("你是谁") : QStringLiteral("总结我最近的阅读重点")},
                      {QStringLiteral("session_id"), QJsonValue::Null},
                      {QStringLiteral("scene"), QStringLiteral("home")},
                      {QStringLiteral("context"),
                       QJsonObject {{QStringLiteral("current_book"),
                                     QJsonObject {{QStringLiteral("book_id"), i + 1},
                                                  {QStringLiteral("title"), QStringLiteral("三体")},
                                                  {QStringLiteral("progress"), 0.4}}}}}})
                  .toJson(QJsonDocument::Compact);
        // Stream i takes token i modulo the list size, so `tokens` must not be empty when there
        // are streams to open.
        const QByteArray request = "POST " + basePath.toUtf8()
            + "/assistant/chat/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/json\r\nAuthorization: Bearer "
            + tokens.at(i % tokens.size()).toUtf8()
            + "\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n\r\n" + body;
        // The request is copied into the handler, as the connection completes in the event loop,
        // after this iteration's locals are gone.
        QObject::connect(socket, &QTcpSocket::connected, socket,
                         [socket, request] { socket->write(request); });
        QObject::connect(socket, &QTcpSocket::readyRead, socket, [&, socket] {
            // The handler outlives the loop iteration, so it finds its stream again by the socket
            // pointer it copied.
            Stream &s = *std::find_if(all.begin(), all.end(), [socket](const Stream &candidate) {
                return candidate.socket.get() == socket;
            });
            s.received += socket->readAll();
            const qsizetype headEnd = s.received.indexOf("\r\n\r\n");
            if (headEnd < 0)
                return;
            if (!s.received.startsWith("HTTP/1.1 200"))
                return finish(s, false,
                              QString::fromUtf8(s.received.left(s.received.indexOf('\r'))));
            // The search starts at the end of the head, so header text cannot pass for an event.
            if (s.firstEventNs < 0 && s.received.indexOf("data: ", headEnd) > 0)
                s.firstEventNs = clock.nsecsElapsed();
            // A zero-length chunk ends a chunked body. The connection may stay open after it, so
            // the end is read from these bytes, not from a close.
            if (s.received.endsWith("\r\n0\r\n\r\n")) {
                // A stream with both event types fails as "error event". The reason is passed for
                // a success too, but is read only for failures.
                const bool final = s.received.contains("\"type\":\"final\"");
                const bool error = s.received.contains("\"type\":\"error\"");
                finish(s, final && !error,
                       final ? QStringLiteral("error event") : QStringLiteral("no final event"));
            }
        });
        QObject::connect(socket, &QTcpSocket::errorOccurred, socket, [&, socket] {
            Stream &s = *std::find_if(all.begin(), all.end(), [socket](const Stream &candidate) {
                return candidate.socket.get() == socket;
            });
            finish(s, false, socket->errorString());
        });
        socket->connectToHost(QHostAddress::LocalHost, port);
    }
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    // A quit() before exec() has no effect, so with nothing open the loop would wait for the
    // timer.
    if (open > 0)
        loop.exec();
    result.elapsedMs = clock.elapsed();
    for (Stream &stream : all) {
        // Still open here means the timer ended the loop.
        if (!stream.ended)
            stream.failure = QStringLiteral("timed out");
        if (!stream.ended || !stream.ok) {
            ++result.failed;
            if (result.failures.size() < 5)
                result.failures << stream.failure;
            continue;
        }
        result.firstEventMs.push_back(double(stream.firstEventNs) / 1e6);
        result.completeMs.push_back(double(stream.completeNs) / 1e6);
    }
    return result;
}
