#include "platform/single_instance.h"

#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalServer>
#include <QLocalSocket>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace {

constexpr char kAnswer[] = "ok\n";

QByteArray encodeMessage(const QStringList &files)
{
    QJsonObject message;
    message.insert(QStringLiteral("files"), QJsonArray::fromStringList(files));
    return QJsonDocument(message).toJson(QJsonDocument::Compact) + '\n';
}

// Only absolute paths are taken: the sender resolved them in its own folder.
std::optional<QStringList> decodeMessage(const QByteArray &line)
{
    QJsonParseError error;
    const QJsonDocument document = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !document.isObject())
        return std::nullopt;
    const QJsonValue files = document.object().value(QStringLiteral("files"));
    if (!files.isArray())
        return std::nullopt;
    QStringList paths;
    for (const QJsonValue &value : files.toArray()) {
        const QString path = value.toString();
        if (!path.isEmpty() && QDir::isAbsolutePath(path))
            paths.append(path);
    }
    return paths;
}

} // namespace

SingleInstance::SingleInstance(QString serverName, QObject *parent)
    : QObject(parent)
    , m_serverName(std::move(serverName))
{
}

SingleInstance::~SingleInstance()
{
    if (m_lockFd >= 0 && !m_claimUntilExit)
        ::close(m_lockFd);
}

QString SingleInstance::defaultServerName(const QString &documentsDir)
{
    const QByteArray key = QDir(documentsDir).absolutePath().toUtf8();
    const QString name = QStringLiteral("brindova-")
        + QString::fromLatin1(QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(16));
    // The runtime folder belongs to the user alone; the temporary folder,
    // where Qt puts bare names, is shared.
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return name;
    return QDir(runtime).filePath(name);
}

QStringList SingleInstance::filesFromArguments(const QStringList &arguments,
                                               const QString &workingDir)
{
    QStringList files;
    bool optionsEnded = false;
    const QDir base(workingDir);
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument.startsWith(QLatin1Char('-')))
            continue;
        if (argument.isEmpty())
            continue;
        if (argument.startsWith(QLatin1String("file:"), Qt::CaseInsensitive)) {
            const QUrl url(argument);
            const bool onThisHost = url.host().isEmpty() || url.host() == QLatin1String("localhost");
            if (url.isLocalFile() && onThisHost)
                files.append(QDir::cleanPath(url.toLocalFile()));
            continue;
        }
        files.append(QDir::cleanPath(base.absoluteFilePath(argument)));
    }
    return files;
}

bool SingleInstance::forwardToRunningInstance(const QStringList &files, int timeoutMs)
{
    return handOver(files, timeoutMs, timeoutMs);
}

bool SingleInstance::handOver(const QStringList &files, int connectTimeoutMs, int answerTimeoutMs)
{
    QLocalSocket socket;
    socket.connectToServer(m_serverName);
    if (!socket.waitForConnected(connectTimeoutMs))
        return false;
    const QByteArray message = encodeMessage(files);
    if (message.size() > kMaxMessageBytes)
        return false;
    socket.write(message);
    if (!socket.waitForBytesWritten(answerTimeoutMs))
        return false;
    QByteArray answer;
    while (!answer.contains('\n')) {
        if (!socket.waitForReadyRead(answerTimeoutMs))
            return false;
        answer += socket.readAll();
    }
    socket.disconnectFromServer();
    return answer.startsWith(kAnswer);
}

SingleInstance::Start SingleInstance::forwardOrListen(const QStringList &files, int timeoutMs)
{
    const QDeadlineTimer deadline(timeoutMs);
    bool waitingLogged = false;
    while (true) {
        // Once the files are sent, their answer is waited for for as long as
        // the running instance keeps the connection, however long its start
        // takes on a busy machine: sent again they would be handed over
        // twice, and a launch that gave up would run as a second window on
        // the same books. An instance that ends without answering closes
        // the connection, and its lock is then taken over below.
        const int connectWait = int(std::clamp<qint64>(deadline.remainingTime(), 1000, 60000));
        const bool connected = handOver(files, connectWait, -1);
        if (connected)
            return Start::handedOver;
        if (listen() || !m_metAnother)
            return Start::running;
        if (!waitingLogged) {
            // Its lock is held and it took no files: it is ending, or
            // starting before it listens.
            qInfo("[System][Instance] Another Brindova is ending or starting on this data "
                  "folder; waiting for it");
            waitingLogged = true;
        }
        if (deadline.hasExpired())
            return Start::otherStillThere;
        QThread::msleep(50);
    }
}

bool SingleInstance::listen()
{
    m_metAnother = false;
    if (m_server && m_server->isListening())
        return true;
    // One launch at a time sets the socket up, and the one that did keeps
    // the lock while its process lives: launches at the same moment would
    // otherwise each put a socket in place and all run, and a launch while
    // it ends would run beside it. The system releases the lock when its
    // process ends, however it ends.
    if (m_lockFd < 0) {
        const QString lockPath
            = (QDir::isAbsolutePath(m_serverName) ? m_serverName
                                                  : QDir::temp().filePath(m_serverName))
            + QStringLiteral(".lock");
        const int fd
            = ::open(QFile::encodeName(lockPath).constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd >= 0) {
            if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
                m_lockFd = fd;
            } else {
                const int error = errno;
                ::close(fd);
                if (error == EWOULDBLOCK) {
                    m_metAnother = true;
                    return false;
                }
            }
        }
        // Any other failure (a folder that cannot be written): go on
        // without the lock, as before there was one.
    }
    if (!m_server) {
        m_server = new QLocalServer(this);
        m_server->setSocketOptions(QLocalServer::UserAccessOption);
        connect(m_server, &QLocalServer::newConnection, this, &SingleInstance::acceptConnection);
    }
    // Listening for the user only puts the socket in place by renaming,
    // which would take it from a running instance: ask first. Only a socket
    // nobody answers on is left over from a crash.
    {
        QLocalSocket probe;
        probe.connectToServer(m_serverName);
        if (probe.waitForConnected(500)) {
            m_metAnother = true;
            return false;
        }
    }
    if (m_server->listen(m_serverName))
        return true;
    if (m_server->serverError() != QAbstractSocket::AddressInUseError)
        return false;
    QLocalServer::removeServer(m_serverName);
    return m_server->listen(m_serverName);
}

bool SingleInstance::isListening() const
{
    return m_server && m_server->isListening();
}

void SingleInstance::stopListening()
{
    // Connections not yet taken are dropped: their launches wait for the
    // lock and run once this process has ended.
    if (m_server)
        m_server->close();
}

void SingleInstance::keepClaimUntilExit()
{
    m_claimUntilExit = true;
}

void SingleInstance::acceptConnection()
{
    while (QLocalSocket *socket = m_server->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        connect(socket, &QLocalSocket::readyRead, this, [this, socket] { readMessage(socket); });
        if (socket->bytesAvailable() > 0)
            readMessage(socket);
    }
}

void SingleInstance::readMessage(QLocalSocket *socket)
{
    if (!socket->canReadLine()) {
        if (socket->bytesAvailable() > kMaxMessageBytes)
            socket->abort();
        return;
    }
    const QByteArray line = socket->readLine(kMaxMessageBytes + 1);
    const std::optional<QStringList> files = decodeMessage(line.trimmed());
    if (!files) {
        socket->abort();
        return;
    }
    socket->write(kAnswer);
    socket->flush();
    socket->disconnectFromServer();
    emit filesReceived(*files);
}
