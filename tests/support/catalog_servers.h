#pragma once

#include "support/backend_process.h"

#include <QByteArray>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTcpServer>
#include <QTemporaryDir>

#include <memory>

class QTcpSocket;

// The real brindova-backend serving the remote EPUB catalog over a folder.
class CatalogBackend
{
public:
    // Starts over `folder`; false (with a warning) when it did not start.
    bool start(const QString &folder);
    void stop();
    // "http://127.0.0.1:PORT": the catalog's base address.
    QString baseUrl() const;
    BackendProcess *process() const { return m_process.get(); }

private:
    std::unique_ptr<BackendProcess> m_process;
};

// A folder of `count` links named "copy_NNN.epub" to one sample book, for
// catalogs of many entries; empty path when links cannot be made.
QString makeLinkedCatalogFolder(QTemporaryDir &dir, const QString &book, int count);

// A loopback HTTP server for replies the catalog never sends: wrong types,
// empty bodies, error statuses, Content-Disposition forms, stalls and cut
// transfers. Each request path takes its reply from the table (404 when
// none); every raw request target is recorded.
class CatalogFaultServer : public QObject
{
    Q_OBJECT
public:
    struct Reply
    {
        int status = 200;
        QList<std::pair<QByteArray, QByteArray>> headers;
        QByteArray body;
        int headerDelayMs = 0; // pause before answering
        bool stallAfterBody = false; // promise more, then send nothing
        bool cutAfterBody = false; // promise more, then close
    };

    explicit CatalogFaultServer(QObject *parent = nullptr);

    static Reply json(const QByteArray &body, int status = 200);
    void set(const QByteArray &path, const Reply &reply) { m_replies.insert(path, reply); }

    QString baseUrl() const;
    const QList<QByteArray> &targets() const { return m_targets; }
    int requestCount(const QByteArray &path) const;

private:
    void onReadable(QTcpSocket *socket);
    void answer(QTcpSocket *socket, const Reply &reply);

    QTcpServer m_server;
    QHash<QByteArray, Reply> m_replies;
    QList<QByteArray> m_targets;
};
