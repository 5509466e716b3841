#pragma once

#include <QByteArray>
#include <QHostAddress>
#include <QJsonDocument>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QTcpSocket>

#include <sys/socket.h>

#include <utility>

// One HTTP/1.1 exchange on a connection of its own, written raw: many run
// at once (a network manager opens only a few connections per host), and
// any header can be sent. The service closes the connection after the
// reply ("Connection: close"); done() is then true.
class RawHttpExchange
{
public:
    // `from`: the local address to connect from (127.0.0.2, ... stand for
    // other clients on loopback); any when null.
    RawHttpExchange(quint16 port, const QByteArray &request, const QHostAddress &from = {})
    {
        QObject::connect(&m_socket, &QTcpSocket::readyRead,
                         [this] { m_received += m_socket.readAll(); });
        QObject::connect(&m_socket, &QTcpSocket::disconnected, [this] {
            if (m_socket.isOpen())
                m_received += m_socket.readAll();
            m_done = true;
        });
        QObject::connect(&m_socket, &QTcpSocket::errorOccurred, [this] { m_done = true; });
        if (!from.isNull())
            m_socket.bind(from);
        m_socket.connectToHost(QHostAddress::LocalHost, port);
        m_socket.write(request);
    }
    RawHttpExchange(const RawHttpExchange &) = delete;
    RawHttpExchange &operator=(const RawHttpExchange &) = delete;

    bool done() const { return m_done; }
    // The whole request has left for the service.
    bool sent() const
    {
        return m_socket.state() == QAbstractSocket::ConnectedState && m_socket.bytesToWrite() == 0;
    }
    // Hangs up without waiting for the reply.
    void abort()
    {
        m_socket.disconnect();
        m_socket.abort();
        m_done = true;
    }
    // Resets the connection (SO_LINGER 0): the client is gone for certain,
    // where a plain close only says it sends nothing more.
    void reset()
    {
        const qintptr fd = m_socket.socketDescriptor();
        if (fd >= 0) {
            const linger now {1, 0};
            ::setsockopt(int(fd), SOL_SOCKET, SO_LINGER, &now, sizeof now);
        }
        abort();
    }
    // Once the request is sent, says it will send nothing more (a
    // half-close, SHUT_WR); the reply is still read.
    void shutWritingWhenSent()
    {
        const auto shutIfSent = [this] {
            if (m_socket.state() != QAbstractSocket::ConnectedState || m_socket.bytesToWrite() > 0
                || m_shut)
                return;
            m_shut = true;
            ::shutdown(int(m_socket.socketDescriptor()), SHUT_WR);
        };
        QObject::connect(&m_socket, &QTcpSocket::bytesWritten, shutIfSent);
        shutIfSent();
    }
    // Sends more of the request.
    void write(const QByteArray &data) { m_socket.write(data); }
    // 0 until a status line has come.
    int status() const
    {
        return m_received.startsWith("HTTP/1.") ? m_received.mid(9, 3).toInt() : 0;
    }
    // The answers (and interim ones) that have come.
    int answers() const { return int(m_received.count("HTTP/1.")); }
    // The status of the last answer, after any interim one (100 Continue).
    int finalStatus() const
    {
        const qsizetype last = m_received.lastIndexOf("HTTP/1.");
        return last < 0 ? 0 : m_received.mid(last + 9, 3).toInt();
    }
    QJsonObject json() const
    {
        const qsizetype end = m_received.indexOf("\r\n\r\n");
        return end < 0 ? QJsonObject() : QJsonDocument::fromJson(m_received.mid(end + 4)).object();
    }

    // A JSON POST that closes the connection after its reply.
    static QByteArray post(const QString &path, const QJsonObject &body,
                           const QList<std::pair<QByteArray, QByteArray>> &headers = {})
    {
        const QByteArray json = QJsonDocument(body).toJson(QJsonDocument::Compact);
        QByteArray request = "POST " + path.toUtf8()
            + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
              "Connection: close\r\nContent-Length: "
            + QByteArray::number(json.size()) + "\r\n";
        for (const auto &[name, value] : headers)
            request += name + ": " + value + "\r\n";
        return request + "\r\n" + json;
    }
    static QByteArray get(const QByteArray &target)
    {
        return "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    }

private:
    QTcpSocket m_socket;
    QByteArray m_received;
    bool m_done = false;
    bool m_shut = false;
};
