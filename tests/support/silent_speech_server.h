#pragma once

#include <QList>
#include <QLocalServer>
#include <QLocalSocket>
#include <QString>

// A speech-dispatcher that takes every connection and never answers (it
// happens on real desktops): a speech engine connecting to it hangs in its
// creation. Point clients at it with SPEECHD_ADDRESS set to address().
class SilentSpeechServer
{
public:
    explicit SilentSpeechServer(const QString &socketPath)
    {
        m_listening = m_server.listen(socketPath);
        QObject::connect(&m_server, &QLocalServer::newConnection, &m_server, [this] {
            while (QLocalSocket *client = m_server.nextPendingConnection())
                m_clients << client; // and say nothing
        });
    }

    bool isListening() const { return m_listening; }
    QByteArray address() const { return "unix_socket:" + m_server.fullServerName().toLocal8Bit(); }
    // The connections taken so far (owned by the server).
    const QList<QLocalSocket *> &clients() const { return m_clients; }

    // Hangs up on every client, so that each can give up, and stops taking
    // connections.
    void hangUp()
    {
        for (QLocalSocket *client : std::as_const(m_clients))
            client->abort();
        m_server.close();
    }

private:
    QLocalServer m_server;
    QList<QLocalSocket *> m_clients;
    bool m_listening = false;
};
