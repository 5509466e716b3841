#include "database.h"

#include "api_types.h"
#include "service_log.h"

#include <QFile>
#include <QScopeGuard>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlRecord>
#include <QUuid>

#include <libpq-fe.h>
#include <sqlite3.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>
#include <unordered_map>

namespace {

// Each step moves the schema one version up. Steps are never edited once
// shipped; a change is a new step. "{ID}" becomes the dialect's id column.
const QList<QStringList> &migrationSteps()
{
    static const QList<QStringList> steps = {
        {
            QStringLiteral("CREATE TABLE users ("
                           " id {ID},"
                           " phone TEXT UNIQUE,"
                           " email TEXT UNIQUE,"
                           " display_name TEXT NOT NULL DEFAULT '',"
                           " password_hash TEXT,"
                           " is_active INTEGER NOT NULL DEFAULT 1,"
                           " phone_verified_at BIGINT,"
                           " email_verified_at BIGINT,"
                           " password_updated_at BIGINT,"
                           " last_login_at BIGINT,"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE sessions ("
                           " id {ID},"
                           " token_hash TEXT NOT NULL UNIQUE,"
                           " user_id BIGINT NOT NULL REFERENCES users(id),"
                           " created_at BIGINT NOT NULL,"
                           " expires_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE verification_codes ("
                           " id {ID},"
                           " channel TEXT NOT NULL,"
                           " target TEXT NOT NULL,"
                           " purpose TEXT NOT NULL,"
                           " code_hash TEXT NOT NULL,"
                           " client_address TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL,"
                           " expires_at BIGINT NOT NULL,"
                           " attempts INTEGER NOT NULL DEFAULT 0,"
                           " consumed_at BIGINT)"),
            QStringLiteral("CREATE INDEX verification_codes_target"
                           " ON verification_codes (channel, target, purpose, created_at)"),
            QStringLiteral("CREATE INDEX verification_codes_client"
                           " ON verification_codes (client_address, created_at)"),
            QStringLiteral("CREATE TABLE password_failures ("
                           " id {ID},"
                           " user_id BIGINT NOT NULL REFERENCES users(id),"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral(
                "CREATE INDEX password_failures_user ON password_failures (user_id, created_at)"),
            QStringLiteral("CREATE TABLE verification_grants ("
                           " id {ID},"
                           " token_hash TEXT NOT NULL UNIQUE,"
                           " user_id BIGINT NOT NULL REFERENCES users(id),"
                           " purpose TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL,"
                           " expires_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE assistant_events ("
                           " id {ID},"
                           " user_id BIGINT NOT NULL REFERENCES users(id),"
                           " event_type TEXT NOT NULL,"
                           " book_id BIGINT,"
                           " note_id BIGINT,"
                           " metadata TEXT NOT NULL,"
                           " created_at TEXT,"
                           " received_at BIGINT NOT NULL)"),
            QStringLiteral(
                "CREATE INDEX assistant_events_user ON assistant_events (user_id, received_at)"),
            QStringLiteral("CREATE TABLE feedback_issues ("
                           " id {ID},"
                           " user_id BIGINT REFERENCES users(id),"
                           " category TEXT NOT NULL,"
                           " description TEXT NOT NULL,"
                           " contact TEXT,"
                           " page_context TEXT,"
                           " reader_context TEXT,"
                           " book_id BIGINT,"
                           " book_title TEXT,"
                           " book_format TEXT,"
                           " app_version TEXT,"
                           " build_number TEXT,"
                           " platform TEXT,"
                           " device_model TEXT,"
                           " os_version TEXT,"
                           " include_logs INTEGER NOT NULL DEFAULT 0,"
                           " anonymous_id TEXT,"
                           " status TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE TABLE feedback_attachments ("
                           " id {ID},"
                           " issue_id BIGINT NOT NULL REFERENCES feedback_issues(id),"
                           " type TEXT NOT NULL,"
                           " file_name TEXT NOT NULL,"
                           " content TEXT NOT NULL,"
                           " size_bytes BIGINT NOT NULL)"),
        },
        {
            // The assistant's conversations: one row per chat session, owned
            // by one account, and its messages in order.
            QStringLiteral("CREATE TABLE assistant_sessions ("
                           " id {ID},"
                           " user_id BIGINT NOT NULL REFERENCES users(id),"
                           " scene TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL,"
                           " updated_at BIGINT NOT NULL)"),
            QStringLiteral(
                "CREATE INDEX assistant_sessions_user ON assistant_sessions (user_id, updated_at)"),
            QStringLiteral("CREATE TABLE assistant_messages ("
                           " id {ID},"
                           " session_id BIGINT NOT NULL REFERENCES assistant_sessions(id),"
                           " role TEXT NOT NULL,"
                           " message_type TEXT NOT NULL,"
                           " content TEXT NOT NULL,"
                           " message_json TEXT,"
                           " answered_by TEXT,"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral(
                "CREATE INDEX assistant_messages_session ON assistant_messages (session_id, id)"),
        },
        {
            // Feedback is limited per client address and per account.
            QStringLiteral("ALTER TABLE feedback_issues ADD COLUMN client_address TEXT"),
            QStringLiteral("CREATE INDEX feedback_issues_client"
                           " ON feedback_issues (client_address, created_at)"),
            QStringLiteral(
                "CREATE INDEX feedback_issues_user ON feedback_issues (user_id, created_at)"),
        },
        {
            // Wrong passwords count per number and client address, for
            // every number alike, with or without an account; the failures
            // counted so far stay, from no known address.
            QStringLiteral("CREATE TABLE password_failures_by_number ("
                           " id {ID},"
                           " phone TEXT NOT NULL,"
                           " client_address TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral(
                "INSERT INTO password_failures_by_number (phone, client_address,"
                " created_at) SELECT users.phone, '', password_failures.created_at"
                " FROM password_failures JOIN users ON users.id = password_failures.user_id"
                " WHERE users.phone IS NOT NULL"),
            QStringLiteral("DROP TABLE password_failures"),
            QStringLiteral("ALTER TABLE password_failures_by_number RENAME TO password_failures"),
            QStringLiteral("CREATE INDEX password_failures_number"
                           " ON password_failures (phone, created_at)"),
            QStringLiteral("CREATE INDEX password_failures_client"
                           " ON password_failures (phone, client_address, created_at)"),
            // Requests to sign in with a password or set one, limited per
            // client address and, for new passwords, per number.
            QStringLiteral("CREATE TABLE password_requests ("
                           " id {ID},"
                           " purpose TEXT NOT NULL,"
                           " phone TEXT NOT NULL,"
                           " client_address TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE INDEX password_requests_client"
                           " ON password_requests (client_address, created_at)"),
            QStringLiteral("CREATE INDEX password_requests_number"
                           " ON password_requests (phone, purpose, created_at)"),
            // Chat questions are limited per account and hour.
            QStringLiteral("CREATE INDEX assistant_messages_time"
                           " ON assistant_messages (session_id, created_at)"),
        },
        {
            // Codes checked, limited per client address; wrong codes,
            // counted per address and client until a new code is sent.
            QStringLiteral("CREATE TABLE code_checks ("
                           " id {ID},"
                           " client_address TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral(
                "CREATE INDEX code_checks_client ON code_checks (client_address, created_at)"),
            QStringLiteral("CREATE TABLE code_failures ("
                           " id {ID},"
                           " channel TEXT NOT NULL,"
                           " target TEXT NOT NULL,"
                           " purpose TEXT NOT NULL,"
                           " client_address TEXT NOT NULL,"
                           " created_at BIGINT NOT NULL)"),
            QStringLiteral("CREATE INDEX code_failures_target"
                           " ON code_failures (channel, target, purpose, created_at)"),
            // Checks of an account's own password are limited per account.
            QStringLiteral("ALTER TABLE password_requests ADD COLUMN user_id BIGINT"),
            QStringLiteral("CREATE INDEX password_requests_account"
                           " ON password_requests (user_id, purpose, created_at)"),
        },
    };
    return steps;
}

// Calls to PostgreSQL under way, each with the time its answer is due. The
// connection of a call whose answer is late is shut down from this watch's
// own thread: libpq, waiting on it in the caller's thread, then fails the
// call at once, as on a lost connection. Neither keep-alives nor a time-out
// on the socket would end that wait: the kernel of a server whose processes
// hang still acknowledges every byte.
class LateAnswers
{
public:
    static LateAnswers &instance()
    {
        static LateAnswers watch;
        return watch;
    }

    // `late` is set when the socket is cut; `call` is its key until unwatch().
    void watch(const void *call, int socket, std::chrono::steady_clock::time_point due,
               std::atomic<bool> *late)
    {
        {
            const std::lock_guard lock(m_mutex);
            m_calls[call] = {socket, due, late};
        }
        m_changed.notify_one();
    }

    // After this the socket is never touched again, so its connection may
    // close it.
    void unwatch(const void *call)
    {
        const std::lock_guard lock(m_mutex);
        m_calls.erase(call);
    }

private:
    struct Call
    {
        int socket;
        std::chrono::steady_clock::time_point due;
        std::atomic<bool> *late;
    };

    LateAnswers()
        : m_thread([this] { run(); })
    {
    }

    ~LateAnswers()
    {
        {
            const std::lock_guard lock(m_mutex);
            m_stopping = true;
        }
        m_changed.notify_one();
        m_thread.join();
    }

    void run()
    {
        std::unique_lock lock(m_mutex);
        while (!m_stopping) {
            const auto now = std::chrono::steady_clock::now();
            auto next = std::chrono::steady_clock::time_point::max();
            for (auto it = m_calls.begin(); it != m_calls.end();) {
                if (it->second.due <= now) {
                    it->second.late->store(true);
                    ::shutdown(it->second.socket, SHUT_RDWR);
                    it = m_calls.erase(it);
                } else {
                    next = std::min(next, it->second.due);
                    ++it;
                }
            }
            if (next == std::chrono::steady_clock::time_point::max())
                m_changed.wait(lock);
            else
                m_changed.wait_until(lock, next);
        }
    }

    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unordered_map<const void *, Call> m_calls;
    bool m_stopping = false;
    std::thread m_thread;
};

} // namespace

Database::Database(DatabaseTarget target, std::chrono::seconds wait)
    : m_target(std::move(target))
    , m_wait(wait)
    , m_connectionName(QStringLiteral("backend-")
                       + QUuid::createUuid().toString(QUuid::WithoutBraces))
{
}

Database::~Database()
{
    {
        QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
        if (db.isValid())
            db.close();
    }
    QSqlDatabase::removeDatabase(m_connectionName);
}

void Database::ensureOpen()
{
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (db.isValid() && db.isOpen() && !m_broken)
        return;
    if (db.isValid()) {
        db.close();
        db = QSqlDatabase();
        QSqlDatabase::removeDatabase(m_connectionName);
    }
    m_broken = false;
    if (m_target.kind == DatabaseTarget::Kind::Sqlite) {
        // The file holds every account: only this service's user may read
        // it. SQLite gives its journal files the file's own mode.
        const int fd = ::open(QFile::encodeName(m_target.sqlitePath).constData(),
                              O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0)
            ::close(fd);
        db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_connectionName);
        db.setDatabaseName(m_target.sqlitePath);
        // Another process that holds the file's lock is waited for as long
        // as the database may take.
        db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=%1")
                                 .arg(std::chrono::milliseconds(m_wait).count()));
    } else {
        db = QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), m_connectionName);
        db.setHostName(m_target.host);
        db.setPort(m_target.port);
        db.setUserName(m_target.user);
        db.setPassword(m_target.password);
        db.setDatabaseName(m_target.name);
        // Connecting to a server that does not answer ends with the wait (an
        // address's own connect_timeout wins); libpq waits two seconds at least.
        QStringList options;
        if (!m_target.options.isEmpty())
            options << m_target.options;
        if (!m_target.options.contains(QLatin1String("connect_timeout=")))
            options << QStringLiteral("connect_timeout=%1").arg(m_wait.count());
        db.setConnectOptions(options.join(QLatin1Char(';')));
    }
    if (!db.open()) {
        m_broken = true;
        fail(QStringLiteral("cannot open %1").arg(m_target.describe()), db.lastError());
    }
    if (!isPostgres()) {
        // WAL lets readers go on beside the one writer; FULL syncs every
        // commit, so an account once answered survives a crash or power cut.
        exec(QStringLiteral("PRAGMA journal_mode=WAL"));
        exec(QStringLiteral("PRAGMA synchronous=FULL"));
        exec(QStringLiteral("PRAGMA foreign_keys=ON"));
    }
}

Database::Outcome Database::run(QSqlQuery &query, const QString &sql, const QVariantList &values)
{
    if (values.isEmpty()) {
        // Statements without values run as they are: PostgreSQL cannot
        // prepare DDL or transaction control.
        return query.exec(sql) ? Outcome::Done : Outcome::ExecFailed;
    }
    if (!query.prepare(sql))
        return Outcome::PrepareFailed;
    for (const QVariant &value : values)
        query.addBindValue(value);
    return query.exec() ? Outcome::Done : Outcome::ExecFailed;
}

int Database::postgresSocket() const
{
    if (!isPostgres())
        return -1;
    const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.isValid() || !db.driver())
        return -1;
    // Qt names the type by what PGconn stands for.
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid()
        || (qstrcmp(handle.typeName(), "PGconn*") != 0
            && qstrcmp(handle.typeName(), "pg_conn*") != 0))
        return -1;
    PGconn *connection = *static_cast<PGconn *const *>(handle.constData());
    return connection ? PQsocket(connection) : -1;
}

Database::Outcome Database::runInTime(QSqlQuery &query, const QString &sql,
                                      const QVariantList &values)
{
    m_late = false;
    const int socket = postgresSocket();
    if (socket < 0)
        return run(query, sql, values);
    LateAnswers::instance().watch(this, socket, std::chrono::steady_clock::now() + m_wait, &m_late);
    const auto unwatch = qScopeGuard([this] { LateAnswers::instance().unwatch(this); });
    return run(query, sql, values);
}

// Each thread keeps its connection between requests, so after a PostgreSQL
// restart every one of them is dead and only its next statement finds out.
// That statement runs again on a new connection when running it twice
// cannot do anything twice: the connection is dead (a statement that failed
// on a live one failed for its own reason), no transaction was open (its
// earlier statements died with the connection), and the statement did
// nothing: it never got past being prepared, or it only reads, or it begins
// a transaction.
bool Database::retriesOnNewConnection(const QString &sql, Outcome outcome) const
{
    if (!isPostgres() || m_inTransaction
        || QSqlDatabase::database(m_connectionName, false).isOpen())
        return false;
    if (outcome == Outcome::PrepareFailed)
        return true;
    const QString verb = sql.trimmed().section(QLatin1Char(' '), 0, 0).toUpper();
    return verb == QLatin1String("SELECT") || verb == QLatin1String("BEGIN");
}

QSqlQuery Database::exec(const QString &sql, const QVariantList &values)
{
    ensureOpen();
    QSqlQuery query(QSqlDatabase::database(m_connectionName, false));
    Outcome outcome = runInTime(query, sql, values);
    // A server that did not answer in time is not asked again: the
    // connection was cut for it, not lost.
    if (outcome != Outcome::Done && !m_late && retriesOnNewConnection(sql, outcome)) {
        ServiceLog::write(QStringLiteral("database connection lost (%1); reconnecting")
                              .arg(query.lastError().text().simplified()));
        m_broken = true;
        query = QSqlQuery();
        ensureOpen();
        query = QSqlQuery(QSqlDatabase::database(m_connectionName, false));
        outcome = runInTime(query, sql, values);
    }
    if (m_late) {
        // Cut as its answer came: the answer stands, the connection is gone,
        // and with it any transaction open on it: what the transaction did
        // is lost, so it fails rather than go on on a new connection.
        m_broken = true;
        if (outcome != Outcome::Done || m_inTransaction) {
            ServiceLog::write(QStringLiteral("database error: %1 did not answer within %2 s")
                                  .arg(m_target.describe(), QString::number(m_wait.count())));
            throw ApiError(503, QStringLiteral("服务暂时不可用，请稍后再试"));
        }
    }
    if (outcome == Outcome::PrepareFailed)
        fail(QStringLiteral("prepare failed"), query.lastError());
    if (outcome == Outcome::ExecFailed) {
        const QSqlError error = query.lastError();
        const QString code = error.nativeErrorCode();
        if (code == QLatin1String("23505") || code == QLatin1String("2067")
            || code == QLatin1String("1555")
            || (code == QLatin1String("19")
                && error.databaseText().contains(QLatin1String("UNIQUE"))))
            throw DuplicateError("duplicate key");
        fail(QStringLiteral("statement failed"), error);
    }
    return query;
}

qint64 Database::insertReturningId(const QString &sql, const QVariantList &values)
{
    QSqlQuery query = exec(sql, values);
    const qint64 id = query.next() ? query.value(0).toLongLong() : 0;
    query.finish();
    if (id <= 0) {
        ServiceLog::write(QStringLiteral("database error: an insert returned no id"));
        throw ApiError(503, QStringLiteral("服务暂时不可用，请稍后再试"));
    }
    return id;
}

namespace {

// SQLite lets one writer in at a time and makes the others poll with
// growing sleeps; the threads of one process queue here instead, so a write
// starts the moment the one before it ends. Other processes on the same file
// still meet SQLite's own lock and its busy time-out.
std::timed_mutex &sqliteWriters()
{
    static std::timed_mutex mutex;
    return mutex;
}

} // namespace

namespace {

// The arrival of the request this thread answers, until its first wait.
thread_local std::optional<std::chrono::steady_clock::time_point> requestArrival;

} // namespace

RequestArrival::RequestArrival(std::chrono::steady_clock::time_point at)
    : m_outer(requestArrival)
{
    requestArrival = at;
}

RequestArrival::~RequestArrival()
{
    requestArrival = m_outer;
}

std::chrono::steady_clock::time_point RequestArrival::waitEnds(std::chrono::seconds wait)
{
    if (!requestArrival)
        return std::chrono::steady_clock::now() + wait;
    const auto ends = *requestArrival + wait;
    requestArrival.reset();
    return ends;
}

void Database::setSqliteBusyWait(std::chrono::milliseconds wait)
{
    const QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (isPostgres() || !db.isValid() || !db.driver())
        return;
    const QVariant handle = db.driver()->handle();
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    if (sqlite3 *connection = *static_cast<sqlite3 *const *>(handle.constData()))
        sqlite3_busy_timeout(connection, int(std::max<qint64>(wait.count(), 1)));
}

void Database::begin()
{
    if (isPostgres()) {
        exec(QStringLiteral("BEGIN"));
        m_inTransaction = true;
        return;
    }
    // One deadline for both waits: behind a file that another process keeps
    // locked, the threads queued here would otherwise each wait their whole
    // time-out in turn, the last one the time-out times the threads. A
    // request's first transaction counts it from the request's arrival: one
    // that queued for a worker behind others waiting for the same lock has
    // waited already. Past the deadline the lock is still tried once, so a
    // free database takes the write whatever the queue was.
    const auto deadline = RequestArrival::waitEnds(m_wait);
    std::unique_lock<std::timed_mutex> writer(sqliteWriters(), deadline);
    if (!writer.owns_lock()) {
        ServiceLog::write(QStringLiteral("database error: no turn to write to %1 within %2 s")
                              .arg(m_target.describe(), QString::number(m_wait.count())));
        throw ApiError(503, QStringLiteral("服务暂时不可用，请稍后再试"));
    }
    ensureOpen();
    setSqliteBusyWait(std::chrono::ceil<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now()));
    const auto restore = qScopeGuard([this] { setSqliteBusyWait(m_wait); });
    m_writeLock = std::move(writer);
    try {
        exec(QStringLiteral("BEGIN IMMEDIATE"));
    } catch (...) {
        m_writeLock = {};
        throw;
    }
    m_inTransaction = true;
}

void Database::commit()
{
    // Over however the commit goes: a failed one is rolled back.
    m_inTransaction = false;
    exec(QStringLiteral("COMMIT"));
    if (m_writeLock.owns_lock())
        m_writeLock.unlock();
}

void Database::rollback()
{
    m_inTransaction = false;
    // Released however the rollback goes.
    const std::unique_lock<std::timed_mutex> release = std::move(m_writeLock);
    QSqlDatabase db = QSqlDatabase::database(m_connectionName, false);
    if (!db.isValid() || !db.isOpen())
        return;
    QSqlQuery query(db);
    runInTime(query, QStringLiteral("ROLLBACK"), {});
    if (m_late)
        m_broken = true;
}

QString Database::forUpdate() const
{
    return isPostgres() ? QStringLiteral(" FOR UPDATE") : QString();
}

int Database::schemaVersion()
{
    QSqlQuery query = exec(QStringLiteral("SELECT version FROM schema_version"));
    return query.next() ? query.value(0).toInt() : 0;
}

void Database::migrate()
{
    ensureOpen();
    // Creating the version table is harmless to repeat; PostgreSQL may race
    // two creators, so that one ignores a clash.
    try {
        exec(
            QStringLiteral("CREATE TABLE IF NOT EXISTS schema_version (version INTEGER NOT NULL)"));
    } catch (const DuplicateError &) {
    }
    Transaction transaction(*this);
    if (isPostgres())
        exec(QStringLiteral("SELECT pg_advisory_xact_lock(7274001)"));
    QSqlQuery current = exec(QStringLiteral("SELECT version FROM schema_version"));
    const bool hasRow = current.next();
    int version = hasRow ? current.value(0).toInt() : 0;
    if (version > kSchemaVersion)
        throw std::runtime_error(
            QStringLiteral("the database has schema version %1, newer than this "
                           "service (%2)")
                .arg(version)
                .arg(kSchemaVersion)
                .toStdString());
    const QString idColumn = isPostgres() ? QStringLiteral("BIGSERIAL PRIMARY KEY")
                                          : QStringLiteral("INTEGER PRIMARY KEY AUTOINCREMENT");
    const QList<QStringList> &steps = migrationSteps();
    for (int step = version; step < steps.size(); ++step) {
        for (QString statement : steps.at(step))
            exec(statement.replace(QLatin1String("{ID}"), idColumn));
        ServiceLog::write(QStringLiteral("schema migrated to version %1").arg(step + 1));
    }
    if (!hasRow)
        exec(QStringLiteral("INSERT INTO schema_version (version) VALUES (?)"),
             {int(steps.size())});
    else if (version != steps.size())
        exec(QStringLiteral("UPDATE schema_version SET version = ?"), {int(steps.size())});
    transaction.commit();
}

void Database::fail(const QString &what, const QSqlError &error)
{
    if (error.type() == QSqlError::ConnectionError
        || !QSqlDatabase::database(m_connectionName, false).isOpen())
        m_broken = true;
    // Driver texts name tables and constraints, never passwords.
    ServiceLog::write(QStringLiteral("database error: %1: %2").arg(what, error.text()));
    throw ApiError(503, QStringLiteral("服务暂时不可用，请稍后再试"));
}
