/*
 * Runs the backend service as a child process for tests, on a SQLite file or a PostgreSQL database
 * made for the object, and looks at it from outside through HTTP, SQL and /proc. A start picks the
 * database once, writes a fresh settings file, launches the program and reads the port from its
 * output; the base URL depends on that port. A separate cluster object drives a PostgreSQL server
 * through a shell script and can freeze it with signals. The HTTP helpers at the end block the
 * caller in a local event loop.
 */
#include "support/backend_process.h"
#include "support/test_wait.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QNetworkReply>
#include <QRegularExpression>
#include <QSettings>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimer>
#include <QUrl>
#include <QUuid>

#include <sys/resource.h>

#include <csignal>

// The result of opening is not returned: callers notice a failed connection when their query
// fails. Without dbName the URL's path names the database, so "/postgres" gives "postgres".
QSqlDatabase openPostgres(const QString &url, const QString &connectionName, const QString &dbName)
{
    const QUrl parsed(url);
    QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connectionName);
    db.setHostName(parsed.host());
    db.setPort(parsed.port(5432));
    db.setUserName(parsed.userName());
    db.setPassword(parsed.password());
    db.setDatabaseName(dbName.isEmpty() ? parsed.path().mid(1) : dbName);
    db.open();
    return db;
}

namespace {

QString withDatabase(const QString &url, const QString &dbName)
{
    QUrl parsed(url);
    parsed.setPath(QLatin1Char('/') + dbName);
    return parsed.toString();
}

} // namespace

QString BackendProcess::executable()
{
    return QStringLiteral(BRINDOVA_BACKEND_EXECUTABLE);
}

// A variable that is set but empty counts as absent.
bool BackendProcess::postgresAvailable()
{
    return !qEnvironmentVariableIsEmpty(kPostgresUrlVariable);
}

BackendProcess::BackendProcess(const QString &kind)
    : m_kind(kind)
    , m_postgresUrl(qEnvironmentVariable(kPostgresUrlVariable))
{
}

// The service ends before its database is dropped; FORCE closes sessions that are still connected,
// which would otherwise make the drop fail.
BackendProcess::~BackendProcess()
{
    stop();
    if (!m_pgDatabaseName.isEmpty()) {
        const QString name = QStringLiteral("drop-") + m_pgDatabaseName;
        {
            QSqlDatabase admin = openPostgres(m_postgresUrl, name);
            QSqlQuery(admin).exec(
                QStringLiteral("DROP DATABASE IF EXISTS %1 WITH (FORCE)").arg(m_pgDatabaseName));
        }
        QSqlDatabase::removeDatabase(name);
    }
}

// May be called again after a stop: the database is kept, so data survives a restart, while the
// settings file is written anew. Returns true once the service has announced its port.
bool BackendProcess::start(const QMap<QString, QString> &config, const QStringList &extraArgs)
{
    if (m_database.isEmpty()) {
        if (m_kind == QLatin1String("postgresql")) {
            // Id128 gives 32 hex digits without braces or dashes, so the name needs no quoting in
            // SQL.
            m_pgDatabaseName = QStringLiteral("t_") + QUuid::createUuid().toString(QUuid::Id128);
            const QString name = QStringLiteral("create-") + m_pgDatabaseName;
            {
                // The inner block destroys the query and the handle first, because Qt wants no
                // user of a connection left when removeDatabase() is called.
                QSqlDatabase admin = openPostgres(m_postgresUrl, name);
                QSqlQuery create(admin);
                if (!create.exec(QStringLiteral("CREATE DATABASE %1").arg(m_pgDatabaseName))) {
                    m_error = create.lastError().text();
                    // The empty name reports the failure past the block and also keeps the
                    // destructor from dropping a database that was never made.
                    m_pgDatabaseName.clear();
                }
            }
            QSqlDatabase::removeDatabase(name);
            if (m_pgDatabaseName.isEmpty())
                return false;
            m_database = withDatabase(m_postgresUrl, m_pgDatabaseName);
        } else {
            m_database
                = QStringLiteral("sqlite:") + m_dir.filePath(QStringLiteral("backend.sqlite3"));
        }
    }
    const QString configPath = m_dir.filePath(QStringLiteral("backend.ini"));
    {
        QSettings ini(configPath, QSettings::IniFormat);
        // Drops keys left by an earlier start, so a setting holds for one start only.
        ini.clear();
        // Tests run many code requests from one address in a moment.
        ini.setValue(QStringLiteral("code_resend_seconds"), 0);
        ini.setValue(QStringLiteral("codes_per_client_per_hour"), 1000);
        ini.setValue(QStringLiteral("code_checks_per_client_per_hour"), 1000);
        ini.setValue(QStringLiteral("codes_per_address_per_hour"), 100);
        ini.setValue(QStringLiteral("threads"), 2);
        // Written after the defaults, so the test's own values win.
        for (auto it = config.cbegin(); it != config.cend(); ++it)
            ini.setValue(it.key(), it.value());
        ini.sync();
    }
    m_process = std::make_unique<QProcess>();
    if (m_fileLimit || m_childSetUp) {
        std::optional<rlimit> limit;
        if (m_fileLimit)
            limit = rlimit {rlim_t(m_fileLimit->first), rlim_t(m_fileLimit->second)};
        // Runs in the child between fork and exec, so the limit binds the service and not the test
        // program. Code here, the caller's set-up included, should keep to async-signal-safe
        // calls.
        m_process->setChildProcessModifier([limit, setUp = m_childSetUp] {
            if (limit)
                ::setrlimit(RLIMIT_NOFILE, &*limit);
            if (setUp)
                setUp();
        });
    }
    if (!m_environment.isEmpty()) {
        // Starts from the test's own environment, since a process environment set here replaces
        // the inherited one as a whole.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        for (auto it = m_environment.cbegin(); it != m_environment.cend(); ++it)
            environment.insert(it.key(), it.value());
        m_process->setProcessEnvironment(environment);
    }
    m_stderr.clear();
    m_port = 0;
    // Port 0 lets the system choose a free port, so services running side by side don't collide;
    // the real number is read from the output below.
    QStringList args {QStringLiteral("--config"),   configPath,
                      QStringLiteral("--port"),     QStringLiteral("0"),
                      QStringLiteral("--database"), m_database};
    args << extraArgs;
    m_process->start(executable(), args);
    QDeadlineTimer deadline(TestWait::kLimitMs);
    QByteArray out;
    static const QRegularExpression listening(
        QStringLiteral("listening on (?:127\\.0\\.0\\.1|::):(\\d+)"));
    while (!deadline.hasExpired()) {
        // The wait also returns false when 200 ms pass in silence; only a process that has ended
        // breaks the loop early.
        if (!m_process->waitForReadyRead(200) && m_process->state() == QProcess::NotRunning)
            break;
        out += m_process->readAllStandardOutput();
        m_stderr += m_process->readAllStandardError();
        const QRegularExpressionMatch match = listening.match(QString::fromUtf8(out));
        if (match.hasMatch()) {
            m_port = quint16(match.captured(1).toUInt());
            return true;
        }
    }
    m_stderr += m_process->readAllStandardError();
    m_error = QStringLiteral("service did not start: ") + QString::fromUtf8(out + m_stderr);
    return false;
}

// Asks politely first and waits up to 10 s, then kills and waits 5 s more. Does nothing when no
// process is running.
void BackendProcess::stop()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    m_process->terminate();
    if (!m_process->waitForFinished(10000)) {
        m_process->kill();
        m_process->waitForFinished(5000);
    }
    m_stderr += m_process->readAllStandardError();
}

// SIGKILL leaves the service no chance to clean up, as in a crash.
void BackendProcess::kill()
{
    if (!m_process || m_process->state() == QProcess::NotRunning)
        return;
    ::kill(pid_t(m_process->processId()), SIGKILL);
    m_process->waitForFinished(5000);
    m_stderr += m_process->readAllStandardError();
}

// Only sends the request and returns at once; waitForExit() tells when the process is gone.
void BackendProcess::terminate()
{
    if (m_process && m_process->state() == QProcess::Running)
        m_process->terminate();
}

bool BackendProcess::waitForExit(int timeoutMs)
{
    if (!m_process)
        return true;
    // The state is checked first because waitForFinished() returns false for a process that has
    // already ended.
    const bool exited
        = m_process->state() == QProcess::NotRunning || m_process->waitForFinished(timeoutMs);
    m_stderr += m_process->readAllStandardError();
    return exited;
}

// Gives -1 when nothing was started, while the process runs, and after it died from a signal, as
// kill() causes.
int BackendProcess::exitCode() const
{
    if (!m_process || m_process->state() != QProcess::NotRunning
        || m_process->exitStatus() != QProcess::NormalExit)
        return -1;
    return m_process->exitCode();
}

qint64 BackendProcess::processId() const
{
    return m_process ? m_process->processId() : 0;
}

// Takes effect at the next start, as do the environment values; a running service keeps what it
// has.
void BackendProcess::setFileLimit(quint64 soft, quint64 hard)
{
    m_fileLimit = std::make_pair(soft, hard);
}

void BackendProcess::setEnvironmentValue(const QString &name, const QString &value)
{
    m_environment.insert(name, value);
}

bool BackendProcess::isRunning() const
{
    return m_process && m_process->state() == QProcess::Running;
}

QString BackendProcess::baseUrl() const
{
    return QStringLiteral("http://127.0.0.1:%1/brindova/api/v1").arg(m_port);
}

// Drains the pipe into the kept text, so repeated calls return everything since the last start and
// not just the news.
QString BackendProcess::log() const
{
    if (m_process)
        m_stderr += m_process->readAllStandardError();
    return QString::fromUtf8(m_stderr);
}

// Returns the first column of each row, over a connection of its own beside the service's. A
// failed query logs a warning and gives an empty list, the same as no rows.
QVariantList BackendProcess::query(const QString &sql, const QVariantList &values)
{
    QVariantList rows;
    const QString name = QStringLiteral("check-") + QUuid::createUuid().toString(QUuid::Id128);
    {
        QSqlDatabase db;
        if (m_kind == QLatin1String("postgresql")) {
            db = openPostgres(m_postgresUrl, name, m_pgDatabaseName);
        } else {
            db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), name);
            // Cuts the seven characters of "sqlite:", leaving the plain file path.
            db.setDatabaseName(m_database.mid(7));
            db.open();
        }
        QSqlQuery q(db);
        bool ok = false;
        if (values.isEmpty()) {
            ok = q.exec(sql);
        } else {
            q.prepare(sql);
            for (const QVariant &value : values)
                q.addBindValue(value);
            ok = q.exec();
        }
        if (!ok)
            qWarning() << "check query failed:" << q.lastError().text();
        while (q.next())
            rows << q.value(0);
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

qint64 BackendProcess::residentKiB() const
{
    QFile status(QStringLiteral("/proc/%1/status").arg(processId()));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        // A line such as "VmRSS:   20480 kB" is cut to "20480 kB" and gives 20480.
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

int BackendProcess::openSockets() const
{
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(processId()));
    int sockets = 0;
    // These links point to no real file, and QDir lists such links only with the System filter.
    for (const QFileInfo &fd : fds.entryInfoList(QDir::System | QDir::NoDotAndDotDot)) {
        // Qt may put a folder before the raw target "socket:[81234]", so the text is looked for
        // anywhere in it.
        if (fd.symLinkTarget().contains(QLatin1String("socket:")))
            ++sockets;
    }
    return sockets;
}

// A paused server can't act on a shutdown request, so it is woken before the stop.
PostgresCluster::~PostgresCluster()
{
    resume();
    if (!m_dir.isEmpty())
        script(QStringLiteral("stop"));
}

// Blocks until the script ends. A time-out, a crash or a non-zero exit code counts as failure and
// leaves out untouched.
bool PostgresCluster::script(const QString &command, QByteArray *out)
{
    QProcess process;
    process.start(QStringLiteral("bash"),
                  {QStringLiteral(BRINDOVA_SCRIPTS_DIR "/pg-test-cluster.sh"), command, m_dir});
    if (!process.waitForFinished(TestWait::kLimitMs) || process.exitStatus() != QProcess::NormalExit
        || process.exitCode() != 0) {
        m_error = QStringLiteral("pg-test-cluster.sh %1 failed: ").arg(command)
            + QString::fromUtf8(process.readAllStandardError());
        return false;
    }
    if (out)
        *out = process.readAllStandardOutput();
    return true;
}

bool PostgresCluster::start()
{
    // The script makes the folder itself (for the cluster's own user).
    m_dir = QDir::temp().filePath(QStringLiteral("brindova-pg-")
                                  + QUuid::createUuid().toString(QUuid::Id128));
    QByteArray out;
    if (!script(QStringLiteral("start"), &out))
        return false;
    m_url = QString::fromUtf8(out).trimmed();
    return true;
}

bool PostgresCluster::restart()
{
    return script(QStringLiteral("restart"));
}

// Freezes the server without closing its connections, so clients wait for answers instead of
// seeing a refusal.
bool PostgresCluster::pause()
{
    QFile pidFile(m_dir + QStringLiteral("/data/postmaster.pid"));
    if (!pidFile.open(QIODevice::ReadOnly)) {
        m_error = QStringLiteral("cannot read %1").arg(pidFile.fileName());
        return false;
    }
    // The first line of this file holds the postmaster's process id.
    const qint64 postmaster = pidFile.readLine().trimmed().toLongLong();
    // The postmaster first, so that it starts no process after the others.
    if (postmaster <= 0 || ::kill(pid_t(postmaster), SIGSTOP) != 0) {
        m_error = QStringLiteral("cannot stop the postmaster %1").arg(postmaster);
        return false;
    }
    // Stored first, so that resume(), which takes from the end, wakes it last.
    m_paused << postmaster;
    const QDir proc(QStringLiteral("/proc"));
    for (const QString &entry : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool isPid = false;
        const qint64 pid = entry.toLongLong(&isPid);
        if (!isPid)
            continue;
        QFile stat(proc.filePath(entry + QStringLiteral("/stat")));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        // The parent is the second field after the command's parenthesis.
        const QByteArray text = stat.readAll();
        // In "812 (postgres) S 800 ..." the cut leaves "S 800 ...", so field 1 is the parent, 800.
        // The last parenthesis is used because a command name may itself contain one.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.value(1).toLongLong() == postmaster && ::kill(pid_t(pid), SIGSTOP) == 0)
            m_paused << pid;
    }
    return true;
}

// Empties the list as it goes, so a second call, such as the destructor's, sends nothing.
void PostgresCluster::resume()
{
    // The postmaster last: it finds its processes running.
    while (!m_paused.isEmpty())
        ::kill(pid_t(m_paused.takeLast()), SIGCONT);
}

HttpResult postRaw(QNetworkAccessManager &network, const QString &url, const QByteArray &body,
                   const QByteArray &contentType, const QByteArray &method,
                   const QByteArray &authorization)
{
    QNetworkRequest request {QUrl(url)};
    if (!contentType.isEmpty())
        request.setRawHeader("Content-Type", contentType);
    if (!authorization.isEmpty())
        request.setRawHeader("Authorization", authorization);
    // Aborts a stalled transfer, which also finishes the reply and so ends the loop below.
    request.setTransferTimeout(30000);
    QNetworkReply *reply = network.sendCustomRequest(request, method, body);
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    // If the reply had already finished, its signal would not come again and the loop would never
    // quit.
    if (!reply->isFinished())
        loop.exec();
    HttpResult result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.body = reply->readAll();
    // Qt also reports statuses such as 404 as errors; networkError is filled only when no HTTP
    // status arrived.
    if (reply->error() != QNetworkReply::NoError && result.status == 0)
        result.networkError = reply->errorString();
    const QJsonDocument document = QJsonDocument::fromJson(result.body);
    if (document.isObject())
        result.json = document.object();
    reply->deleteLater();
    return result;
}

// An empty token becomes an empty value, for which postRaw() sends no Authorization header.
HttpResult postJson(QNetworkAccessManager &network, const QString &url, const QJsonObject &body,
                    const QString &token)
{
    return postRaw(network, url, QJsonDocument(body).toJson(QJsonDocument::Compact),
                   "application/json", "POST",
                   token.isEmpty() ? QByteArray() : "Bearer " + token.toUtf8());
}
