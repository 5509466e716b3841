#pragma once

#include "service_config.h"

#include <QString>

class Database;

// The counts that keep strangers from making the service hash passwords
// without end or from probing and locking accounts. Every count lives in the
// database, so several service processes behind one load balancer share
// them; each call runs inside the caller's transaction.
class PasswordLimits
{
public:
    // Requests count for an hour, wrong passwords for 15 minutes.
    static constexpr qint64 kRequestWindowMs = 3600 * 1000;
    static constexpr qint64 kFailureWindowMs = 15 * 60 * 1000;

    PasswordLimits(const ServiceConfig &config, Database &db)
        : m_config(config)
        , m_db(db)
    {
    }

    // Counts one request to sign in with a password ("sign_in"), to set a
    // new one ("set") or to check the signed-in account's own ("verify",
    // with `accountId`), whatever its outcome; 429 when the client has used
    // its share of the hour, or, for a check, the account has. Returns the
    // counted request.
    qint64 countRequest(const QString &purpose, const QString &phone, const QString &clientAddress,
                        qint64 now, qint64 accountId = 0);
    // The same check without counting, outside any transaction: a client
    // past its share is refused by reading alone, so its flood holds no
    // lock that real requests wait for.
    void checkRequest(const QString &purpose, const QString &clientAddress, qint64 now,
                      qint64 accountId = 0);
    // Once the code for a new password proved right: counts the counted
    // request `requestId` for the number too; 429 when the number has had
    // its share of new passwords this hour. Wrong codes never count here, so
    // a stranger's guesses cannot keep the owner from setting a password.
    void countNewPassword(qint64 requestId, const QString &phone, qint64 now);

    // Counts one password try for `phone` before the hash is checked, the
    // same for every number, with or without an account or a password; 429
    // when the number is locked for this client or for everyone. The
    // returned try is forgotten again (forgetTry) when the password is right.
    qint64 claimTry(const QString &phone, const QString &clientAddress, qint64 now);
    void forgetTry(qint64 tryId);

private:
    // Serialises counts under `key` across processes (PostgreSQL); SQLite's
    // write transactions already run one at a time.
    void lock(const QString &key);
    qint64 count(const QString &sql, const QVariantList &values);

    const ServiceConfig &m_config;
    Database &m_db;
};
