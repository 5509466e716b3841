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

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>
#include <vector>

extern char **environ;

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
// address's own limit, so that it always leaves some to its owner.
qint64 clientShareOfAddress(const ServiceConfig &config)
{
    return (qint64(config.codesPerAddressPerHour) + 1) / 2;
}

// Delivery commands started and not yet waited for: each is reaped once it
// has ended, when the next one starts.
std::mutex startedMutex;
std::vector<pid_t> started;

void reapEndedCommands()
{
    std::erase_if(started, [](pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) != 0; });
}

// Starts `program` (a name without a slash is looked up on PATH) with
// `arguments`, not waiting for it to end; false when it cannot be started.
// posix_spawn neither copies the service nor holds up its other threads
// while the child starts, as a fork of the whole process would. The command
// gets a session of its own, the default signal handling, no input and
// none of the service's open files: one that runs long keeps no client's
// connection, no listening socket and no database file open.
bool startDetached(const QString &program, const QStringList &arguments)
{
    QList<QByteArray> encoded {QFile::encodeName(program)};
    for (const QString &argument : arguments)
        encoded << QFile::encodeName(argument);
    std::vector<char *> argv;
    for (QByteArray &argument : encoded)
        argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    const std::lock_guard lock(startedMutex);
    reapEndedCommands();
    pid_t pid = 0;
    const int error
        = ::posix_spawnp(&pid, encoded.first().constData(), &actions, &attributes, argv.data(),
                         environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0)
        return false;
    started.push_back(pid);
    return true;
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
    // One client may ask at most half of the address's codes: a stranger
    // asking for someone else's number never uses up its owner's hour.
    const QString perAddress = QStringLiteral("SELECT COUNT(*) FROM verification_codes"
                                              " WHERE channel = ? AND target = ? AND created_at > ?");
    if (countOf(m_db.exec(perAddress + QStringLiteral(" AND client_address = ?"),
                          {channel, target, now - kCountWindowMs, clientAddress}))
            >= clientShareOfAddress(m_config)
        || countOf(m_db.exec(perAddress, {channel, target, now - kCountWindowMs}))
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
    if (m_issuedId > 0)
        m_db.exec(QStringLiteral("DELETE FROM verification_codes WHERE id = ?"), {m_issuedId});
    throw ApiError(503, QStringLiteral("验证码发送失败，请稍后再试"));
}

void VerificationCodes::deliver(const QString &target, const QString &purpose, const QString &code,
                                qint64 codeId)
{
    if (m_config.codeCommand.isEmpty()) {
        // Small set-ups read their codes here; this line is the delivery.
        ServiceLog::write(
            QStringLiteral("verification code for %1 (%2): %3").arg(target, purpose, code));
        return;
    }
    // No shell: the address and the code are plain arguments.
    if (!startDetached(m_config.codeCommand, {target, code})) {
        ServiceLog::write(
            QStringLiteral("code delivery command could not start for %1").arg(target));
        if (codeId > 0)
            m_db.exec(QStringLiteral("DELETE FROM verification_codes WHERE id = ?"), {codeId});
        return;
    }
    ServiceLog::write(QStringLiteral("verification code for %1 (%2) handed to the delivery command")
                          .arg(target, purpose));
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
