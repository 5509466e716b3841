#pragma once

#include "service_config.h"

#include <QString>

class Database;
class Transaction;

// Six-digit, single-use codes for a phone or an e-mail address. Every count
// the limits need lives in the database, so several service processes behind
// one load balancer share them.
class VerificationCodes
{
public:
    // Codes count for the hourly limits this long after they were sent.
    static constexpr qint64 kCountWindowMs = 3600 * 1000;

    VerificationCodes(const ServiceConfig &config, Database &db)
        : m_config(config)
        , m_db(db)
    {
    }

    // Stores a new code (older open ones for the same address and purpose
    // stop working) and returns it; 429 when a limit is reached.
    QString issue(const QString &channel, const QString &target, const QString &purpose,
                  const QString &clientAddress);

    // Hands the code to the delivery command, or writes it to the log when
    // none is set. 503 when the command cannot start; the code this object
    // issued is then withdrawn, so asking again need not wait.
    void deliver(const QString &target, const QString &purpose, const QString &code);

    // Inside the caller's transaction: the id of the open code that matches.
    // A wrong code counts one try and commits that count before failing.
    qint64 match(Transaction &transaction, const QString &channel, const QString &target,
                 const QString &purpose, const QString &code);
    // Uses up a matched code; 400 when another request used it first.
    void consume(qint64 codeId);

private:
    const ServiceConfig &m_config;
    Database &m_db;
    qint64 m_issuedId = 0;
};
