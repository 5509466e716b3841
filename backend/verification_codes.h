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

    // Before the answer, the same for every address: 503 when the delivery
    // command cannot be run at all; the code this object issued is then
    // withdrawn, so asking again need not wait.
    void checkDelivery();
    // The code issue() stored last.
    qint64 issuedId() const { return m_issuedId; }

    // Without a delivery command: writes the code to the log, which is then
    // its delivery. Runs off the request (the command, when one is set, is
    // run by DeliveryCommands).
    void deliver(const QString &target, const QString &purpose, const QString &code);
    // Deletes a code that was not sent: it counts against no wait and no
    // limit, and cannot be used.
    void withdraw(qint64 codeId);

    // Counts one code check from the client, right or wrong, in a
    // transaction of its own and before the code is looked at; 429 when the
    // client has checked its share of codes this hour.
    void countCheck(const QString &clientAddress);

    // Inside the caller's transaction: the id of the open code that matches.
    // A wrong code counts against the client that sent it and commits that
    // count before failing, with the same answer whether or not a code is
    // open. 429 once the client, or all clients together, sent too many
    // wrong codes for the address since its newest code was sent: a
    // stranger's guesses from one address never refuse the owner's code.
    qint64 match(Transaction &transaction, const QString &channel, const QString &target,
                 const QString &purpose, const QString &code, const QString &clientAddress);
    // Uses up a matched code; 400 when another request used it first.
    void consume(qint64 codeId);

private:
    // Serialises counts under `key` across processes (PostgreSQL); SQLite's
    // write transactions already run one at a time.
    void lock(const QString &key);

    const ServiceConfig &m_config;
    Database &m_db;
    qint64 m_issuedId = 0;
};
