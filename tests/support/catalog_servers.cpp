/*
 * Gives catalog tests two loopback HTTP endpoints: the real service started over a folder of
 * books, and a scripted server that answers each path with a prepared reply. The scripted one runs
 * on its owner's event loop: a request is buffered until its head is complete, recorded, matched
 * to a reply by path and answered from a timer. Tests therefore have to keep events running while
 * they wait for an answer.
 */
#include "support/catalog_servers.h"

#include <QDir>
#include <QFile>
#include <QPointer>
#include <QTcpSocket>
#include <QTimer>

bool CatalogBackend::start(const QString &folder)
{
    m_process = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    if (!m_process->start({}, {QStringLiteral("--catalog"), folder})) {
        qWarning().noquote() << m_process->lastError();
        return false;
    }
    return true;
}

void CatalogBackend::stop()
{
    if (m_process)
        m_process->stop();
}

QString CatalogBackend::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_process ? m_process->port() : 0);
}

QString makeLinkedCatalogFolder(QTemporaryDir &dir, const QString &book, int count)
{
    for (int i = 0; i < count; ++i) {
        // The number is padded to three digits, so 7 gives copy_007.epub and names sort in numeric
        // order up to 999.
        const QString link
            = dir.filePath(QStringLiteral("copy_%1.epub").arg(i, 3, 10, QLatin1Char('0')));
        if (!QFile::link(book, link))
            return {};
    }
    return dir.path();
}

CatalogFaultServer::CatalogFaultServer(QObject *parent)
    : QObject(parent)
{
    m_server.listen(QHostAddress::LocalHost, 0);
    connect(&m_server, &QTcpServer::newConnection, this, [this] {
        // One newConnection signal can stand for several waiting clients, so the queue is drained.
        while (QTcpSocket *socket = m_server.nextPendingConnection()) {
            socket->setParent(this);
            connect(socket, &QTcpSocket::readyRead, this, [this, socket] { onReadable(socket); });
            connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        }
    });
}

CatalogFaultServer::Reply CatalogFaultServer::json(const QByteArray &body, int status)
{
    Reply reply;
    reply.status = status;
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
}

QString CatalogFaultServer::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1").arg(m_server.serverPort());
}

int CatalogFaultServer::requestCount(const QByteArray &path) const
{
    int count = 0;
    for (const QByteArray &target : m_targets) {
        // The query is cut off before comparing, so "/list?page=2" counts for "/list".
        if (target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?')) == path)
            ++count;
    }
    return count;
}

void CatalogFaultServer::onReadable(QTcpSocket *socket)
{
    // A request head may arrive in pieces; the part read so far waits in a property of the socket
    // until the blank line comes.
    QByteArray buffer = socket->property("buffer").toByteArray() + socket->readAll();
    const qsizetype end = buffer.indexOf("\r\n\r\n");
    if (end < 0) {
        socket->setProperty("buffer", buffer);
        return;
    }
    socket->setProperty("buffer", QByteArray());
    const QList<QByteArray> requestLine = buffer.left(buffer.indexOf("\r\n")).split(' ');
    const QByteArray target = requestLine.value(1);
    m_targets.append(target);
    const QByteArray path
        = target.left(target.indexOf('?') < 0 ? target.size() : target.indexOf('?'));
    Reply reply;
    reply.status = 404;
    reply.body = "{\"detail\":\"Not Found\"}";
    reply = m_replies.value(path, reply);
    // The client may hang up during the delay, which deletes the socket; the guard is then null
    // and no answer is written.
    QPointer<QTcpSocket> guard(socket);
    QTimer::singleShot(reply.headerDelayMs, this, [this, guard, reply] {
        if (guard)
            answer(guard, reply);
    });
}

void CatalogFaultServer::answer(QTcpSocket *socket, const Reply &reply)
{
    QByteArray head = "HTTP/1.1 " + QByteArray::number(reply.status) + " Status\r\n";
    for (const auto &[name, value] : reply.headers)
        head += name + ": " + value + "\r\n";
    // Promising 100000 bytes more than are sent keeps the client waiting: a 20-byte body is
    // announced as 100020.
    const qint64 length
        = reply.body.size() + (reply.stallAfterBody || reply.cutAfterBody ? 100000 : 0);
    head += "Content-Length: " + QByteArray::number(length) + "\r\n";
    head += "Connection: close\r\n\r\n";
    socket->write(head + reply.body);
    socket->flush();
    // The pause lets the flushed bytes reach the client before abort() drops the connection. When
    // both flags are set, the cut wins over the stall.
    if (reply.cutAfterBody)
        QTimer::singleShot(50, socket, [socket] { socket->abort(); });
    else if (!reply.stallAfterBody)
        socket->disconnectFromHost();
}
