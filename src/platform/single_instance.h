#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
class QLockFile;
class QLocalSocket;

// One running program per user and documents folder. A later launch hands
// the files it was given to the running one over a local socket and exits;
// the running one reports them through `filesReceived`.
//
// The socket lives in the user's runtime folder and is opened for the user
// only. A message is one line of JSON, {"files": [absolute paths]}, at most
// kMaxMessageBytes long; the receiver answers "ok" once it has taken it.
class SingleInstance : public QObject
{
    Q_OBJECT
public:
    static constexpr qint64 kMaxMessageBytes = 1024 * 1024;

    explicit SingleInstance(QString serverName, QObject *parent = nullptr);
    ~SingleInstance() override;

    // Per user (runtime folder) and per documents folder, so that a test run
    // over its own folder never talks to the user's program.
    static QString defaultServerName(const QString &documentsDir);

    // Files named on a command line (arguments after the program name) as
    // absolute paths: "file:" URLs become paths, relative paths are resolved
    // against `workingDir`, options (leading "-") are skipped until "--".
    static QStringList filesFromArguments(const QStringList &arguments, const QString &workingDir);

    // Blocking, for start-up: true when a running instance took the files
    // (an empty list only asks it to come to the front).
    bool forwardToRunningInstance(const QStringList &files, int timeoutMs = 3000);

    // Starts receiving; replaces a socket file left behind by a crashed run.
    // False when the socket cannot be opened (the program then runs alone)
    // or another instance is there or starting up (it holds the start-up
    // lock beside the socket for as long as it runs).
    bool listen();

    // For start-up: hands `files` to the running instance (true: this launch
    // ends) or becomes the running instance. Launches at the same moment
    // agree on one: the others wait up to `timeoutMs` for it to listen. A
    // window still starting up takes the files once its event loop runs,
    // which on a busy machine can be a while: once they are sent, their
    // answer is waited for as long as the window lives.
    bool forwardOrListen(const QStringList &files, int timeoutMs = 60000);
    bool isListening() const;
    QString serverName() const { return m_serverName; }

signals:
    void filesReceived(const QStringList &files);

private:
    // Connects within `connectTimeoutMs`, sends the files and waits up to
    // `answerTimeoutMs` (-1: for as long as the connection stays) for the
    // answer.
    bool handOver(const QStringList &files, int connectTimeoutMs, int answerTimeoutMs);
    void acceptConnection();
    void readMessage(QLocalSocket *socket);

    QString m_serverName;
    QLocalServer *m_server = nullptr;
    std::unique_ptr<QLockFile> m_lock;
    // The last listen() met another instance (running or starting up).
    bool m_metAnother = false;
};
