#include "table_pruning.h"

#include "database.h"
#include "password_limits.h"
#include "service_log.h"
#include "verification_codes.h"

#include <QDateTime>
#include <QSqlQuery>

#include <algorithm>
#include <chrono>
#include <exception>
#include <memory>

namespace {

// Rows deleted per transaction: a backlog never holds the writers up long.
constexpr int kBatchRows = 1000;

// Deletes the rows of `table` where `condition` (given `values`) holds.
qint64 deleteWhere(Database &db, const QString &table, const QString &condition,
                   const QVariantList &values)
{
    const QString sql = QStringLiteral("DELETE FROM %1 WHERE id IN (SELECT id FROM %1 WHERE %2"
                                       " LIMIT %3)")
                            .arg(table, condition)
                            .arg(kBatchRows);
    qint64 deleted = 0;
    for (;;) {
        Transaction transaction(db);
        const int rows = db.exec(sql, values).numRowsAffected();
        transaction.commit();
        deleted += std::max(rows, 0);
        if (rows < kBatchRows)
            return deleted;
    }
}

} // namespace

TablePruning::TablePruning(const ServiceConfig &config)
    : m_config(config)
    , m_thread([this] { run(); })
{
}

TablePruning::~TablePruning()
{
    {
        const std::lock_guard<std::mutex> lock(m_mutex);
        m_stopping = true;
    }
    m_wake.notify_all();
    m_thread.join();
}

qint64 TablePruning::prune(const ServiceConfig &config, Database &db, qint64 now)
{
    qint64 deleted = 0;
    // Requests to sign in with a password or set one, and wrong passwords,
    // count within their windows.
    deleted
        += deleteWhere(db, QStringLiteral("password_requests"), QStringLiteral("created_at <= ?"),
                       {now - PasswordLimits::kRequestWindowMs});
    deleted
        += deleteWhere(db, QStringLiteral("password_failures"), QStringLiteral("created_at <= ?"),
                       {now - PasswordLimits::kFailureWindowMs});
    // A code counts for the hourly limits and the wait before the next one,
    // and works until it expires.
    const qint64 codesCountSince = now
        - std::max(VerificationCodes::kCountWindowMs, qint64(config.codeResendSeconds) * 1000);
    deleted += deleteWhere(db, QStringLiteral("verification_codes"),
                           QStringLiteral("created_at <= ? AND expires_at <= ?"),
                           {codesCountSince, now});
    // Code checks count per client for an hour; wrong codes for a code's
    // lifetime.
    deleted += deleteWhere(db, QStringLiteral("code_checks"), QStringLiteral("created_at <= ?"),
                           {now - VerificationCodes::kCountWindowMs});
    deleted += deleteWhere(db, QStringLiteral("code_failures"), QStringLiteral("created_at <= ?"),
                           {now - qint64(config.codeTtlSeconds) * 1000});
    deleted += deleteWhere(db, QStringLiteral("verification_grants"),
                           QStringLiteral("expires_at <= ?"), {now});
    deleted
        += deleteWhere(db, QStringLiteral("sessions"), QStringLiteral("expires_at <= ?"), {now});
    return deleted;
}

void TablePruning::run()
{
    // The connection belongs to this thread and ends with it.
    std::unique_ptr<Database> db;
    std::unique_lock<std::mutex> lock(m_mutex);
    while (!m_stopping) {
        lock.unlock();
        try {
            if (!db)
                db = std::make_unique<Database>(
                    DatabaseTarget::parse(m_config.database),
                    std::chrono::seconds(m_config.databaseTimeoutSeconds));
            const qint64 deleted = prune(m_config, *db, QDateTime::currentMSecsSinceEpoch());
            if (deleted > 0)
                ServiceLog::write(QStringLiteral("pruned %1 rows past their window").arg(deleted));
        } catch (const std::exception &error) {
            // The database said why; the next round tries again.
            ServiceLog::write(
                QStringLiteral("pruning failed: %1").arg(QString::fromUtf8(error.what())));
        }
        lock.lock();
        m_wake.wait_for(lock, std::chrono::seconds(m_config.pruneIntervalSeconds),
                        [this] { return m_stopping; });
    }
}
