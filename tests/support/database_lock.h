#pragma once

#include "support/backend_process.h"

#include <QSqlDatabase>
#include <QSqlQuery>
#include <QString>

// Another process's lock on the service's database (its target, as
// "sqlite:PATH" or "postgresql://..."), held from the start until release()
// or the end: on SQLite the write lock (with `Hold::everything`, reads too),
// on PostgreSQL every use of `table`. A test holds the service's work on it
// for as long as it needs to look.
class DatabaseLock
{
public:
    enum class Hold { writes, everything };

    DatabaseLock(const QString &target, const QString &table, Hold hold = Hold::writes)
    {
        if (target.startsWith(QLatin1String("sqlite:"))) {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), m_name);
            db.setDatabaseName(target.mid(int(qstrlen("sqlite:"))));
            m_held = db.open()
                && QSqlQuery(db).exec(hold == Hold::everything ? QStringLiteral("BEGIN EXCLUSIVE")
                                                               : QStringLiteral("BEGIN IMMEDIATE"));
            return;
        }
        QSqlDatabase db = openPostgres(target, m_name);
        m_held = db.isOpen() && QSqlQuery(db).exec(QStringLiteral("BEGIN"))
            && QSqlQuery(db).exec(
                QStringLiteral("LOCK TABLE %1 IN ACCESS EXCLUSIVE MODE").arg(table));
    }
    ~DatabaseLock() { release(); }
    DatabaseLock(const DatabaseLock &) = delete;
    DatabaseLock &operator=(const DatabaseLock &) = delete;

    bool isHeld() const { return m_held; }
    void release()
    {
        if (!QSqlDatabase::contains(m_name))
            return;
        {
            QSqlDatabase db = QSqlDatabase::database(m_name, false);
            if (m_held)
                QSqlQuery(db).exec(QStringLiteral("ROLLBACK"));
            db.close();
        }
        QSqlDatabase::removeDatabase(m_name);
        m_held = false;
    }

private:
    const QString m_name = QStringLiteral("write-lock");
    bool m_held = false;
};
