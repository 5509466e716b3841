/*
 * Wraps one QSqlQuery so that a failed prepare or execution becomes a DatabaseError instead of a
 * return value to test. A statement goes through a fixed order: the constructor prepares the SQL,
 * bind() supplies the placeholders from left to right, exec() runs it, and next() must return true
 * before a column is read. bind() and exec() return the object itself so that the calls can be
 * chained. The static helpers go the other way, turning program values into variants to bind, with
 * an empty optional becoming a typed NULL.
 */
#pragma once

#include "utils/app_error.h"
#include "utils/timestamp.h"

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QVariant>

#include <optional>

// A prepared statement whose failures throw DatabaseError. Values only ever
// reach SQL as bound parameters.
class SqlQuery
{
public:
    SqlQuery(QSqlDatabase &db, const QString &sql)
        : m_query(db)
    {
        // Rows are not kept once passed, so a result can be walked just once, from first to last.
        m_query.setForwardOnly(true);
        if (!m_query.prepare(sql))
            fail();
    }

    SqlQuery &bind(const QVariant &value)
    {
        // Positional: the first call fills the first ?, the second the next, so the order of the
        // calls has to follow the SQL text.
        m_query.addBindValue(value);
        return *this;
    }

    SqlQuery &exec()
    {
        if (!m_query.exec())
            fail();
        return *this;
    }

    bool next() { return m_query.next(); }
    QVariant value(int index) const { return m_query.value(index); }
    QVariant lastInsertId() const { return m_query.lastInsertId(); }
    int numRowsAffected() const { return m_query.numRowsAffected(); }

    QString text(int i) const { return m_query.value(i).toString(); }
    std::optional<QString> optText(int i) const
    {
        const QVariant v = m_query.value(i);
        return v.isNull() ? std::nullopt : std::optional<QString>(v.toString());
    }
    qint64 integer(int i) const { return m_query.value(i).toLongLong(); }
    std::optional<qint64> optInteger(int i) const
    {
        const QVariant v = m_query.value(i);
        // A stored 0 comes back as 0 and NULL as no value; toLongLong() alone would give 0 for
        // both.
        return v.isNull() ? std::nullopt : std::optional<qint64>(v.toLongLong());
    }
    double real(int i) const { return m_query.value(i).toDouble(); }
    std::optional<double> optReal(int i) const
    {
        const QVariant v = m_query.value(i);
        return v.isNull() ? std::nullopt : std::optional<double>(v.toDouble());
    }
    // Stored as microseconds since the epoch; handed out as local times.
    Timestamp time(int i) const { return Timestamp::fromMicrosSinceEpoch(integer(i)); }
    std::optional<Timestamp> optTime(int i) const
    {
        const std::optional<qint64> micros = optInteger(i);
        return micros ? std::optional<Timestamp>(Timestamp::fromMicrosSinceEpoch(*micros))
                      : std::nullopt;
    }

    static QVariant nullText() { return QVariant(QMetaType::fromType<QString>()); }
    static QVariant nullInteger() { return QVariant(QMetaType::fromType<qint64>()); }
    static QVariant nullReal() { return QVariant(QMetaType::fromType<double>()); }
    // Qt binds a null QString as SQL NULL; a text that cannot be none must
    // go in as the empty text.
    static QVariant of(const QString &v)
    {
        return v.isNull() ? QVariant(QString(QLatin1String(""))) : QVariant(v);
    }
    static QVariant of(const std::optional<QString> &v) { return v ? of(*v) : nullText(); }
    static QVariant of(const std::optional<qint64> &v) { return v ? QVariant(*v) : nullInteger(); }
    static QVariant of(const std::optional<double> &v) { return v ? QVariant(*v) : nullReal(); }
    static QVariant of(const Timestamp &t) { return QVariant(t.microsSinceEpoch()); }
    static QVariant of(const std::optional<Timestamp> &t) { return t ? of(*t) : nullInteger(); }

private:
    [[noreturn]] void fail() const
    {
        throw DatabaseError(QStringLiteral("Database error: %1").arg(m_query.lastError().text()));
    }

    QSqlQuery m_query;
};
