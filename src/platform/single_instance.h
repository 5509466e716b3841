#pragma once

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>

class QLocalServer;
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
    // or another instance is there, starting up or ending (it holds the
    // lock beside the socket, a file lock the system releases when its
    // process ends, however it ends).
    bool listen();

    enum class Start {
        handedOver, // a running instance took the files: this launch ends
        running, // this launch is the instance (or runs alone: no socket here)
        otherStillThere, // another holds the claim and never took the files
    };

    // For start-up: hands `files` to the running instance or becomes the
    // running instance. Launches at the same moment agree on one: the others
    // wait up to `timeoutMs` for it to listen. A window still starting up
    // takes the files once its event loop runs, which on a busy machine can
    // be a while: once they are sent, their answer is waited for as long as
    // the window lives. An instance that is ending takes no files: the
    // launch waits for its process to end and then runs itself, never beside
    // it on the same data.
    Start forwardOrListen(const QStringList &files, int timeoutMs = 60000);
    bool isListening() const;

    // The program is quitting: it takes no more files (a launch now waits for
    // it to end), and keeps its claim until its process has ended.
    void stopListening();
    // The claim outlives this object: it ends with the process.
    void keepClaimUntilExit();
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
    // The lock file, locked (-1: not held).
    int m_lockFd = -1;
    bool m_claimUntilExit = false;
    // The last listen() met another instance (running or starting up).
    bool m_metAnother = false;
};
