#include "verification_codes.h"

#include "api_types.h"
#include "database.h"
#include "secrets.h"
#include "service_log.h"

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QSqlQuery>
#include <QStandardPaths>

#include <algorithm>

namespace {

// The code is bound to its address and purpose, so a stored hash matches
// nothing else.
QString codeHash(const QString &channel, const QString &target, const QString &purpose,
                 const QString &code)
{
    return Secrets::hashToken(channel + QLatin1Char('\n') + target + QLatin1Char('\n') + purpose
                              + QLatin1Char('\n') + code);
}

qint64 countOf(QSqlQuery query)
{
    return query.next() ? query.value(0).toLongLong() : 0;
}

// The codes for one address that one client may ask in an hour: half the
// address's own limit (rounded up), and never all of it, so that a
// stranger asking for someone else's number always leaves its owner one.
qint64 clientShareOfAddress(const ServiceConfig &config)
{
    const qint64 limit = config.codesPerAddressPerHour;
    return std::max<qint64>(1, std::min((limit + 1) / 2, limit - 1));
}

// The codes for one address in an hour from all clients together: its
// limit, and where one client's share is all of it (a limit of 1), one more
// for its owner.
qint64 codesOfAddress(const ServiceConfig &config)
{
    return std::max<qint64>(config.codesPerAddressPerHour, clientShareOfAddress(config) + 1);
}

} // namespace

QString VerificationCodes::issue(const QString &channel, const QString &target,
                                 const QString &purpose, const QString &clientAddress)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    Transaction transaction(m_db);
    if (m_db.isPostgres()) {
        // Serialises code requests for one address across processes so the
        // counts below cannot be raced.
        m_db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(CAST(? AS TEXT)))"),
                  {channel + target});
    }
    QSqlQuery last = m_db.exec(QStringLiteral("SELECT MAX(created_at) FROM verification_codes"
                                              " WHERE channel = ? AND target = ?"),
                               {channel, target});
    if (last.next() && !last.value(0).isNull()) {
        const qint64 waitMs
            = last.value(0).toLongLong() + qint64(m_config.codeResendSeconds) * 1000 - now;
        if (waitMs > 0)
            throw ApiError(429,
                           QStringLiteral("请在 %1 秒后重新获取验证码").arg((waitMs + 999) / 1000));
    }
    // One client may ask at most its share of the address's codes: a
    // stranger asking for someone else's number never uses up its owner's
    // hour.
    const QString perAddress
        = QStringLiteral("SELECT COUNT(*) FROM verification_codes"
                         " WHERE channel = ? AND target = ? AND created_at > ?");
    if (countOf(m_db.exec(perAddress + QStringLiteral(" AND client_address = ?"),
                          {channel, target, now - kCountWindowMs, clientAddress}))
            >= clientShareOfAddress(m_config)
        || countOf(m_db.exec(perAddress, {channel, target, now - kCountWindowMs}))
            >= codesOfAddress(m_config))
        throw ApiError(429, QStringLiteral("验证码获取过于频繁，请一小时后再试"));
    if (countOf(m_db.exec(QStringLiteral("SELECT COUNT(*) FROM verification_codes"
                                         " WHERE client_address = ? AND created_at > ?"),
                          {clientAddress, now - kCountWindowMs}))
        >= m_config.codesPerClientPerHour)
        throw ApiError(429, QStringLiteral("请求过于频繁，请稍后再试"));

    m_db.exec(
        QStringLiteral("UPDATE verification_codes SET consumed_at = ?"
                       " WHERE channel = ? AND target = ? AND purpose = ? AND consumed_at IS NULL"),
        {now, channel, target, purpose});
    const QString code = Secrets::newCode();
    m_issuedId = m_db.insertReturningId(
        QStringLiteral("INSERT INTO verification_codes (channel, target, purpose, code_hash,"
                       " client_address, created_at, expires_at, attempts)"
                       " VALUES (?, ?, ?, ?, ?, ?, ?, 0) RETURNING id"),
        {channel, target, purpose, codeHash(channel, target, purpose, code), clientAddress, now,
         now + qint64(m_config.codeTtlSeconds) * 1000});
    transaction.commit();
    return code;
}

void VerificationCodes::checkDelivery()
{
    if (m_config.codeCommand.isEmpty())
        return;
    // Started the way QProcess starts it: a name without a slash is looked
    // up on PATH.
    const bool runnable = m_config.codeCommand.contains(QLatin1Char('/'))
        ? QFileInfo(m_config.codeCommand).isFile() && QFileInfo(m_config.codeCommand).isExecutable()
        : !QStandardPaths::findExecutable(m_config.codeCommand).isEmpty();
    if (runnable)
        return;
    ServiceLog::write(
        QStringLiteral("code delivery command cannot be run: %1").arg(m_config.codeCommand));
    // A code that never left counts against no wait and no limit.
    withdraw(m_issuedId);
    throw ApiError(503, QStringLiteral("验证码发送失败，请稍后再试"));
}

void VerificationCodes::deliver(const QString &target, const QString &purpose, const QString &code)
{
    // Small set-ups read their codes here; this line is the delivery.
    ServiceLog::write(
        QStringLiteral("verification code for %1 (%2): %3").arg(target, purpose, code));
}

void VerificationCodes::withdraw(qint64 codeId)
{
    if (codeId > 0)
        m_db.exec(QStringLiteral("DELETE FROM verification_codes WHERE id = ?"), {codeId});
}

void VerificationCodes::countCheck(const QString &clientAddress)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    const auto refuseWhenFull = [&] {
        if (countOf(m_db.exec(QStringLiteral("SELECT COUNT(*) FROM code_checks"
                                             " WHERE client_address = ? AND created_at > ?"),
                              {clientAddress, now - kCountWindowMs}))
            >= m_config.codeChecksPerClientPerHour)
            throw ApiError(429, QStringLiteral("请求过于频繁，请稍后再试"));
    };
    // A client past its share is refused by reading alone, so its flood
    // holds no lock that real requests wait for.
    refuseWhenFull();
    Transaction transaction(m_db);
    lock(QStringLiteral("code checks\n") + clientAddress);
    refuseWhenFull();
    m_db.exec(QStringLiteral("INSERT INTO code_checks (client_address, created_at) VALUES (?, ?)"),
              {clientAddress, now});
    transaction.commit();
}

qint64 VerificationCodes::match(Transaction &transaction, const QString &channel,
                                const QString &target, const QString &purpose, const QString &code,
                                const QString &clientAddress)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    // Parallel checks for one address, in this process or another, count
    // one after the other.
    lock(QStringLiteral("code failures\n") + channel + QLatin1Char('\n') + target
         + QLatin1Char('\n') + purpose);
    // Wrong codes count for a code's lifetime. A client's own count goes on
    // whatever codes are sent meanwhile: a new code for the owner neither
    // ends a stranger's lock nor tells him it was sent. The count of all
    // clients together starts afresh with the newest code sent for the
    // address. Whether a code is open or not changes nothing here.
    const qint64 window = now - qint64(m_config.codeTtlSeconds) * 1000;
    QSqlQuery newest
        = m_db.exec(QStringLiteral("SELECT MAX(created_at) FROM verification_codes"
                                   " WHERE channel = ? AND target = ? AND purpose = ?"),
                    {channel, target, purpose});
    qint64 since = window;
    if (newest.next() && !newest.value(0).isNull())
        since = qMax(since, newest.value(0).toLongLong());
    newest.finish();
    const QString failuresSql = QStringLiteral("SELECT COUNT(*) FROM code_failures"
                                               " WHERE channel = ? AND target = ? AND purpose = ?"
                                               " AND created_at > ?");
    const qint64 byClient
        = countOf(m_db.exec(failuresSql + QStringLiteral(" AND client_address = ?"),
                            {channel, target, purpose, window, clientAddress}));
    const qint64 byAll = countOf(m_db.exec(failuresSql, {channel, target, purpose, since}));
    if (byClient >= m_config.codeMaxAttempts || byAll >= m_config.codeMaxAttemptsPerAddress)
        throw ApiError(429, QStringLiteral("验证码错误次数过多，请重新获取"));

    QSqlQuery query
        = m_db.exec(QStringLiteral("SELECT id, code_hash, expires_at FROM verification_codes"
                                   " WHERE channel = ? AND target = ? AND purpose = ?"
                                   " AND consumed_at IS NULL ORDER BY id DESC LIMIT 1%1")
                        .arg(m_db.forUpdate()),
                    {channel, target, purpose});
    const bool right = query.next() && query.value(2).toLongLong() > now
        && query.value(1).toString() == codeHash(channel, target, purpose, code);
    const qint64 id = right ? query.value(0).toLongLong() : 0;
    query.finish();
    if (right)
        return id;
    // No open code and a wrong one are answered alike: the answer tells a
    // stranger nothing about codes waiting for their owner.
    m_db.exec(QStringLiteral("INSERT INTO code_failures (channel, target, purpose, client_address,"
                             " created_at) VALUES (?, ?, ?, ?, ?)"),
              {channel, target, purpose, clientAddress, now});
    transaction.commit();
    if (byClient + 1 >= m_config.codeMaxAttempts || byAll + 1 >= m_config.codeMaxAttemptsPerAddress)
        throw ApiError(429, QStringLiteral("验证码错误次数过多，请重新获取"));
    throw ApiError(400, QStringLiteral("验证码无效或已过期，请重新获取"));
}

void VerificationCodes::lock(const QString &key)
{
    if (m_db.isPostgres())
        m_db.exec(QStringLiteral("SELECT pg_advisory_xact_lock(hashtext(CAST(? AS TEXT)))"), {key});
}

void VerificationCodes::consume(qint64 codeId)
{
    QSqlQuery query = m_db.exec(QStringLiteral("UPDATE verification_codes SET consumed_at = ?"
                                               " WHERE id = ? AND consumed_at IS NULL"),
                                {QDateTime::currentMSecsSinceEpoch(), codeId});
    if (query.numRowsAffected() != 1)
        throw ApiError(400, QStringLiteral("验证码无效或已过期，请重新获取"));
}
