#include "verification_codes.h"

#include "api_types.h"
#include "database.h"
#include "secrets.h"
#include "service_log.h"

#include <QDateTime>
#include <QProcess>
#include <QSqlQuery>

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
    if (countOf(m_db.exec(QStringLiteral("SELECT COUNT(*) FROM verification_codes"
                                         " WHERE channel = ? AND target = ? AND created_at > ?"),
                          {channel, target, now - kCountWindowMs}))
        >= m_config.codesPerAddressPerHour)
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

void VerificationCodes::deliver(const QString &target, const QString &purpose, const QString &code)
{
    if (m_config.codeCommand.isEmpty()) {
        // Small set-ups read their codes here; this line is the delivery.
        ServiceLog::write(
            QStringLiteral("verification code for %1 (%2): %3").arg(target, purpose, code));
        return;
    }
    // No shell: the address and the code are plain arguments.
    if (!QProcess::startDetached(m_config.codeCommand, {target, code})) {
        ServiceLog::write(
            QStringLiteral("code delivery command could not start for %1").arg(target));
        // A code that never left counts against no wait and no limit.
        if (m_issuedId > 0)
            m_db.exec(QStringLiteral("DELETE FROM verification_codes WHERE id = ?"), {m_issuedId});
        throw ApiError(503, QStringLiteral("验证码发送失败，请稍后再试"));
    }
    ServiceLog::write(QStringLiteral("verification code for %1 (%2) handed to the delivery command")
                          .arg(target, purpose));
}

qint64 VerificationCodes::match(Transaction &transaction, const QString &channel,
                                const QString &target, const QString &purpose, const QString &code)
{
    const qint64 now = QDateTime::currentMSecsSinceEpoch();
    QSqlQuery query = m_db.exec(
        QStringLiteral("SELECT id, code_hash, expires_at, attempts FROM verification_codes"
                       " WHERE channel = ? AND target = ? AND purpose = ?"
                       " AND consumed_at IS NULL ORDER BY id DESC LIMIT 1%1")
            .arg(m_db.forUpdate()),
        {channel, target, purpose});
    if (!query.next() || query.value(2).toLongLong() <= now)
        throw ApiError(400, QStringLiteral("验证码无效或已过期，请重新获取"));
    const qint64 id = query.value(0).toLongLong();
    const int attempts = query.value(3).toInt();
    if (attempts >= m_config.codeMaxAttempts)
        throw ApiError(429, QStringLiteral("验证码错误次数过多，请重新获取"));
    if (query.value(1).toString() != codeHash(channel, target, purpose, code)) {
        m_db.exec(
            QStringLiteral("UPDATE verification_codes SET attempts = attempts + 1 WHERE id = ?"),
            {id});
        transaction.commit();
        if (attempts + 1 >= m_config.codeMaxAttempts)
            throw ApiError(429, QStringLiteral("验证码错误次数过多，请重新获取"));
        throw ApiError(400, QStringLiteral("验证码错误"));
    }
    return id;
}

void VerificationCodes::consume(qint64 codeId)
{
    QSqlQuery query = m_db.exec(QStringLiteral("UPDATE verification_codes SET consumed_at = ?"
                                               " WHERE id = ? AND consumed_at IS NULL"),
                                {QDateTime::currentMSecsSinceEpoch(), codeId});
    if (query.numRowsAffected() != 1)
        throw ApiError(400, QStringLiteral("验证码无效或已过期，请重新获取"));
}
