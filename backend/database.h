#pragma once

#include "service_config.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>
#include <QVariantList>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

// One connection to the service's database, used by one thread only (Qt SQL
// connections belong to the thread that opened them). The same SQL runs on
// SQLite and PostgreSQL; the few differences are asked of this class. No
// call waits for the database longer than `wait`: a server that stops
// answering, or a SQLite file that another process keeps locked, costs the
// request a 503, not its thread.
class Database
{
public:
    Database(DatabaseTarget target, std::chrono::seconds wait);
    ~Database();
    Database(const Database &) = delete;
    Database &operator=(const Database &) = delete;

    bool isPostgres() const { return m_target.kind == DatabaseTarget::Kind::Postgres; }

    // Opens (or reopens after a lost connection); throws ApiError 503.
    void ensureOpen();

    // Runs one statement with positional "?" values; throws ApiError 503 on
    // a database failure, or DuplicateError for a unique-key clash. A
    // connection found dead (PostgreSQL restarted since its last use) is
    // opened again and the statement run once more on it, where that cannot
    // do anything twice (see retriesOnNewConnection()).
    QSqlQuery exec(const QString &sql, const QVariantList &values = {});

    // An INSERT ... RETURNING id: the new row's id. The statement is
    // finished at once, since SQLite cannot commit while it is open.
    qint64 insertReturningId(const QString &sql, const QVariantList &values);

    // A write transaction that also serialises writers on SQLite. Its wait
    // for the write lock, this process's turn and then the file's lock
    // against other processes, ends within `wait` in all.
    void begin();
    void commit();
    void rollback();

    // " FOR UPDATE" where row locks exist (PostgreSQL), else nothing: SQLite
    // transactions already write one at a time.
    QString forUpdate() const;

    // Brings the schema to the newest version, all steps in one transaction.
    // Safe when several processes start together.
    void migrate();
    int schemaVersion();

    static constexpr int kSchemaVersion = 5;

private:
    enum class Outcome { Done, PrepareFailed, ExecFailed };
    Outcome run(QSqlQuery &query, const QString &sql, const QVariantList &values);
    // run() with its wait for PostgreSQL bounded: past the wait the
    // connection is cut, the call fails and m_late is set.
    Outcome runInTime(QSqlQuery &query, const QString &sql, const QVariantList &values);
    // The socket of the open PostgreSQL connection; -1 for SQLite.
    int postgresSocket() const;
    bool retriesOnNewConnection(const QString &sql, Outcome outcome) const;
    // How long SQLite waits for a lock that another process holds; ignored
    // on PostgreSQL.
    void setSqliteBusyWait(std::chrono::milliseconds wait);
    [[noreturn]] void fail(const QString &what, const QSqlError &error);

    DatabaseTarget m_target;
    std::chrono::seconds m_wait;
    QString m_connectionName;
    // The last call's answer was not there in time: its connection was cut.
    std::atomic<bool> m_late {false};
    bool m_broken = false;
    // Between begin() and commit() or rollback().
    bool m_inTransaction = false;
    // Held from begin() to commit() or rollback() on SQLite.
    std::unique_lock<std::timed_mutex> m_writeLock;
};

// While it lives, the request this thread answers is the one that arrived
// (was queued for a worker) at `at`: its first write transaction waits for
// the database only until `at` plus the database time-out, so the time it
// queued for a worker counts against that wait. Later transactions of the
// same request wait the full time-out each (a chat stream writes again
// after a long model call).
class RequestArrival
{
public:
    explicit RequestArrival(std::chrono::steady_clock::time_point at);
    ~RequestArrival();
    RequestArrival(const RequestArrival &) = delete;
    RequestArrival &operator=(const RequestArrival &) = delete;

    // The end of a wait of `wait` that begins now: counted from the arrival
    // for the request's first one, from now for any other.
    static std::chrono::steady_clock::time_point waitEnds(std::chrono::seconds wait);

private:
    std::optional<std::chrono::steady_clock::time_point> m_outer;
};

// A unique key was already taken (a phone, an e-mail).
class DuplicateError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Begins in the constructor; rolls back unless committed.
class Transaction
{
public:
    explicit Transaction(Database &db)
        : m_db(db)
    {
        m_db.begin();
    }
    ~Transaction()
    {
        if (!m_done) {
            try {
                m_db.rollback();
            } catch (...) {
            }
        }
    }
    void commit()
    {
        m_db.commit();
        m_done = true;
    }

private:
    Database &m_db;
    bool m_done = false;
};
