#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QMap>
#include <QNetworkAccessManager>
#include <QProcess>
#include <QSqlDatabase>
#include <QString>
#include <QTemporaryDir>

#include <functional>
#include <memory>
#include <optional>

// The real brindova-backend executable on a free loopback port, for tests.
// The database is a fresh SQLite file or, for "postgresql", a fresh database
// in the throw-away cluster named by $BRINDOVA_TEST_POSTGRES_URL (or the one
// given to setPostgresUrl()).
class BackendProcess
{
public:
    static constexpr auto kPostgresUrlVariable = "BRINDOVA_TEST_POSTGRES_URL";
    static QString executable();
    static bool postgresAvailable();

    // kind: "sqlite" or "postgresql". Config keys go into the INI file.
    explicit BackendProcess(const QString &kind);
    ~BackendProcess();

    // Starts with a fresh database on first call, or the same database again.
    // Returns false (with the log in lastError()) when the service did not
    // report its port.
    bool start(const QMap<QString, QString> &config = {}, const QStringList &extraArgs = {});
    void stop(); // SIGTERM and wait
    void kill(); // SIGKILL, no clean-up in the service
    bool isRunning() const;
    // SIGTERM without waiting; then waitForExit() and exitCode().
    void terminate();
    bool waitForExit(int timeoutMs);
    int exitCode() const; // -1 unless it exited by itself
    qint64 processId() const;
    // For the next start(): the descriptor limit the service starts with,
    // and variables set in its environment.
    void setFileLimit(quint64 soft, quint64 hard);
    void setEnvironmentValue(const QString &name, const QString &value);
    // For the next start(): runs in the service's process before its
    // program starts (after the fork: system calls only, no allocation).
    void setChildSetUp(std::function<void()> setUp) { m_childSetUp = std::move(setUp); }
    // Before the first start(): the cluster to make the database in.
    void setPostgresUrl(const QString &url) { m_postgresUrl = url; }

    QString baseUrl() const; // "http://127.0.0.1:PORT/brindova/api/v1"
    quint16 port() const { return m_port; }
    QString databaseTarget() const { return m_database; }
    QString log() const; // everything the service wrote to stderr so far
    QString lastError() const { return m_error; }
    QString tempPath(const QString &name) const { return m_dir.filePath(name); }
    // The service's resident memory in KiB, from the kernel; -1 when unknown.
    qint64 residentKiB() const;
    // The sockets the service holds open (its connections and listener).
    int openSockets() const;

    // One query on the service's database, from the test, for checks: the
    // first column of every row. Without values it runs unprepared (DDL).
    QVariantList query(const QString &sql, const QVariantList &values = {});

private:
    QString m_kind;
    QTemporaryDir m_dir;
    QString m_database;
    QString m_pgDatabaseName;
    QString m_postgresUrl;
    std::unique_ptr<QProcess> m_process;
    quint16 m_port = 0;
    QString m_error;
    std::optional<std::pair<quint64, quint64>> m_fileLimit;
    std::function<void()> m_childSetUp;
    QMap<QString, QString> m_environment;
    mutable QByteArray m_stderr;
};

// A throw-away PostgreSQL cluster of one test's own (scripts/
// pg-test-cluster.sh), for tests that restart it while the shared one of the
// test run stays up for the others. Stopped and removed when destroyed.
class PostgresCluster
{
public:
    PostgresCluster() = default;
    ~PostgresCluster();
    PostgresCluster(const PostgresCluster &) = delete;
    PostgresCluster &operator=(const PostgresCluster &) = delete;

    bool start(); // false with the script's output in lastError()
    // A fast restart: every connection to it is cut; returns once it
    // accepts connections again.
    bool restart();
    // Stops every process of the server (SIGSTOP), as when its machine
    // hangs: connections stay open and nothing answers. resume() (and the
    // destructor) lets them go on.
    bool pause();
    void resume();
    QString url() const { return m_url; }
    QString lastError() const { return m_error; }

private:
    bool script(const QString &command, QByteArray *out = nullptr);

    QString m_dir;
    QList<qint64> m_paused;
    QString m_url;
    QString m_error;
};

// A connection, opened, to the PostgreSQL database of `url` (or to `dbName`
// on its server).
QSqlDatabase openPostgres(const QString &url, const QString &connectionName,
                          const QString &dbName = {});

// A blocking JSON POST for tests of the service.
struct HttpResult
{
    int status = 0;
    QByteArray body;
    QJsonObject json; // empty when the body is not a JSON object
    QString networkError;
    QString detail() const { return json.value(QStringLiteral("detail")).toString(); }
};

HttpResult postJson(QNetworkAccessManager &network, const QString &url, const QJsonObject &body,
                    const QString &token = {});
HttpResult postRaw(QNetworkAccessManager &network, const QString &url, const QByteArray &body,
                   const QByteArray &contentType, const QByteArray &method = "POST",
                   const QByteArray &authorization = {});
