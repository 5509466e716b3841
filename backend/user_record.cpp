/*
 * Loads one row of the users table into a UserRecord and turns it into the JSON that clients
 * receive. SQL NULL times become empty optionals and then JSON null, while NULL texts become empty
 * strings first, so a missing phone or email also ends as null.
 */
#include "user_record.h"

#include "database.h"

#include <QDateTime>
#include <QJsonValue>
#include <QSqlQuery>

namespace {

std::optional<qint64> optionalMsecs(const QVariant &value)
{
    // Checked first because toLongLong() would turn NULL into 0, which is a valid time: the start
    // of 1970.
    if (value.isNull())
        return std::nullopt;
    return value.toLongLong();
}

QJsonValue timeOrNull(const std::optional<qint64> &msecs)
{
    return msecs ? QJsonValue(isoTime(*msecs)) : QJsonValue(QJsonValue::Null);
}

QJsonValue textOrNull(const QString &text)
{
    return text.isEmpty() ? QJsonValue(QJsonValue::Null) : QJsonValue(text);
}

} // namespace

QString isoTime(qint64 msecs)
{
    // For example, 1500 gives 1970-01-01T00:00:01.500Z.
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC).toString(Qt::ISODateWithMs);
}

QJsonObject UserRecord::toJson() const
{
    QJsonObject json;
    // A double holds whole numbers exactly up to 2^53, so ids below that arrive unchanged.
    json.insert(QStringLiteral("id"), double(id));
    json.insert(QStringLiteral("phone"), textOrNull(phone));
    json.insert(QStringLiteral("email"), textOrNull(email));
    json.insert(QStringLiteral("display_name"), displayName);
    // Tells clients only whether a hash is stored. The display name above is sent as it is, so an
    // empty one stays an empty string.
    json.insert(QStringLiteral("has_password"), !passwordHash.isEmpty());
    json.insert(QStringLiteral("is_active"), isActive);
    json.insert(QStringLiteral("phone_verified_at"), timeOrNull(phoneVerifiedAt));
    json.insert(QStringLiteral("email_verified_at"), timeOrNull(emailVerifiedAt));
    json.insert(QStringLiteral("password_updated_at"), timeOrNull(passwordUpdatedAt));
    json.insert(QStringLiteral("last_login_at"), timeOrNull(lastLoginAt));
    json.insert(QStringLiteral("created_at"), isoTime(createdAt));
    return json;
}

std::optional<UserRecord> UserRecord::find(Database &db, const QString &column,
                                           const QVariant &value, bool lockRow)
{
    // The column comes from the callers' fixed names, never from a request.
    Q_ASSERT(column == QLatin1String("id") || column == QLatin1String("phone")
             || column == QLatin1String("email"));
    // A placeholder can stand for a value but not for a column name, so the name is spliced into
    // the SQL and only the value is bound. The assertion is compiled out of release builds, so
    // callers must keep to the three names themselves.
    QSqlQuery query
        = db.exec(QStringLiteral("SELECT id, phone, email, display_name, password_hash, is_active,"
                                 " phone_verified_at, email_verified_at, password_updated_at,"
                                 " last_login_at, created_at FROM users WHERE %1 = ?%2")
                      .arg(column, lockRow ? db.forUpdate() : QString()),
                  {value});
    if (!query.next())
        return std::nullopt;
    // The indexes below follow the order of the SELECT list; a column added in the middle shifts
    // the ones after it.
    UserRecord user;
    user.id = query.value(0).toLongLong();
    user.phone = query.value(1).toString();
    user.email = query.value(2).toString();
    user.displayName = query.value(3).toString();
    user.passwordHash = query.value(4).toString();
    user.isActive = query.value(5).toInt() != 0;
    user.phoneVerifiedAt = optionalMsecs(query.value(6));
    user.emailVerifiedAt = optionalMsecs(query.value(7));
    user.passwordUpdatedAt = optionalMsecs(query.value(8));
    user.lastLoginAt = optionalMsecs(query.value(9));
    user.createdAt = query.value(10).toLongLong();
    return user;
}
