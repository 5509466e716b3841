/*
 * Limits password work by counting rows inside a sliding window: requests over an hour, failed
 * tries over 15 minutes. The methods that write take a lock first, compare the rows so far with a
 * configured cap, then throw a 429 or write. A password try is stored as a failure at once and
 * deleted by forgetTry, while a request row stays and may later change its purpose. Lock, count
 * and write belong in one transaction of the caller.
 */
#include "password_limits.h"

#include "api_types.h"
#include "database.h"

#include <QSqlQuery>

namespace {

// A request to set a new password whose code proved right: only these count
// for the number.
QString newPasswordPurpose()
{
    return QStringLiteral("set_right_code");
}

} // namespace

// The lock lasts until the caller's transaction ends, so the holder's row is committed before the
// next one gets to count. Two keys with the same hash merely wait for each other.
void PasswordLimits::lock(const QString &key)
{
    if (m_db.isPostgres())
        m_db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(CAST(? AS TEXT)))"), {key});
}

qint64 PasswordLimits::count(const QString &sql, const QVariantList &values)
{
    QSqlQuery query = m_db.exec(sql, values);
    const qint64 value = query.next() ? query.value(0).toLongLong() : 0;
    query.finish();
    return value;
}

qint64 PasswordLimits::countRequest(const QString &purpose, const QString &phone,
                                    const QString &clientAddress, qint64 now, qint64 accountId)
{
    // The client's lock first, then the account's, in every caller: two
    // requests never wait for each other the other way round.
    lock(QStringLiteral("password requests\n") + clientAddress);
    if (purpose == QLatin1String("verify"))
        lock(QStringLiteral("password verifies\n") + QString::number(accountId));
    // The check comes before the insert, so a refused request leaves no row and does not prolong
    // the refusal.
    checkRequest(purpose, clientAddress, now, accountId);
    return m_db.insertReturningId(
        QStringLiteral("INSERT INTO password_requests (purpose, phone, client_address, user_id,"
                       " created_at) VALUES (?, ?, ?, ?, ?) RETURNING id"),
        {purpose, phone, clientAddress,
         accountId > 0 ? QVariant(accountId) : QVariant(QMetaType::fromType<qint64>()), now});
}

void PasswordLimits::checkRequest(const QString &purpose, const QString &clientAddress, qint64 now,
                                  qint64 accountId)
{
    // Rows of every purpose share this limit. With a limit of 20, the request that finds 20 rows
    // from the last hour is refused.
    if (count(QStringLiteral("SELECT COUNT(*) FROM password_requests"
                             " WHERE client_address = ? AND created_at > ?"),
              {clientAddress, now - kRequestWindowMs})
        >= m_config.passwordRequestsPerClientPerHour)
        throw ApiError(429, QStringLiteral("请求过于频繁，请稍后再试"));
    if (purpose == QLatin1String("verify")
        && count(QStringLiteral("SELECT COUNT(*) FROM password_requests"
                                " WHERE user_id = ? AND purpose = ? AND created_at > ?"),
                 {accountId, purpose, now - kRequestWindowMs})
            >= m_config.passwordVerifiesPerAccountPerHour)
        throw ApiError(429, QStringLiteral("验证密码过于频繁，请一小时后再试"));
}

// Changing the purpose keeps one row per request: it still counts for the client and now also for
// the number. The count runs before the update, so this request is not among the rows compared
// with the limit.
void PasswordLimits::countNewPassword(qint64 requestId, const QString &phone, qint64 now)
{
    lock(QStringLiteral("password sets\n") + phone);
    if (count(QStringLiteral("SELECT COUNT(*) FROM password_requests"
                             " WHERE phone = ? AND purpose = ? AND created_at > ?"),
              {phone, newPasswordPurpose(), now - kRequestWindowMs})
        >= m_config.passwordSetsPerNumberPerHour)
        throw ApiError(429, QStringLiteral("设置密码过于频繁，请一小时后再试"));
    m_db.exec(QStringLiteral("UPDATE password_requests SET purpose = ? WHERE id = ?"),
              {newPasswordPurpose(), requestId});
}

qint64 PasswordLimits::claimTry(const QString &phone, const QString &clientAddress, qint64 now)
{
    // Parallel tries for one number, in this process or another, count one
    // after the other.
    lock(QStringLiteral("password failures\n") + phone);
    const qint64 since = now - kFailureWindowMs;
    // Two limits cover the same window: the number from this client address, and the number from
    // everywhere. Reaching either refuses the try without adding a row.
    if (count(QStringLiteral("SELECT COUNT(*) FROM password_failures"
                             " WHERE phone = ? AND client_address = ? AND created_at > ?"),
              {phone, clientAddress, since})
            >= m_config.passwordFailuresPer15Minutes
        || count(QStringLiteral("SELECT COUNT(*) FROM password_failures"
                                " WHERE phone = ? AND created_at > ?"),
                 {phone, since})
            >= m_config.passwordFailuresPerNumberPer15Minutes)
        throw ApiError(429, QStringLiteral("密码错误次数过多，请 15 分钟后再试"));
    return m_db.insertReturningId(
        QStringLiteral("INSERT INTO password_failures (phone, client_address, created_at)"
                       " VALUES (?, ?, ?) RETURNING id"),
        {phone, clientAddress, now});
}

void PasswordLimits::forgetTry(qint64 tryId)
{
    m_db.exec(QStringLiteral("DELETE FROM password_failures WHERE id = ?"), {tryId});
}
