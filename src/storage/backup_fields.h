#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// Typed access to one object of a backup's data document. A missing or null
// value is "absent"; a required value that is absent, or any value of another
// JSON type, fails the restore with a BackupError that names the place
// ("Invalid backup: books[2].title must be a text"). Integer fields take JSON
// integers only; number fields take integers and reals; times are ISO-8601.
class BackupFields
{
public:
    BackupFields(const JsonObject &object, QString where);

    QString text(QStringView key) const;
    qint64 integer(QStringView key) const;
    double number(QStringView key) const;
    Timestamp time(QStringView key) const;
    QStringList textList(QStringView key) const;
    QList<qint64> integerList(QStringView key) const;

    std::optional<QString> optionalText(QStringView key) const;
    std::optional<qint64> optionalInteger(QStringView key) const;
    std::optional<double> optionalNumber(QStringView key) const;
    std::optional<Timestamp> optionalTime(QStringView key) const;
    std::optional<bool> optionalBool(QStringView key) const;

    bool has(QStringView key) const { return !m_object.value(key).isNull(); }
    [[noreturn]] void fail(QStringView key, const QString &what) const;

private:
    const JsonValue *present(QStringView key) const;

    const JsonObject &m_object;
    QString m_where;
};
