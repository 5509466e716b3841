#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

class Database;

// A row of "users" as the endpoints need it.
struct UserRecord
{
    qint64 id = 0;
    QString phone;
    QString email;
    QString displayName;
    QString passwordHash;
    bool isActive = true;
    std::optional<qint64> phoneVerifiedAt;
    std::optional<qint64> emailVerifiedAt;
    std::optional<qint64> passwordUpdatedAt;
    std::optional<qint64> lastLoginAt;
    qint64 createdAt = 0;

    // The account as clients read it; never the hash.
    QJsonObject toJson() const;

    // column: "id", "phone" or "email".
    static std::optional<UserRecord> find(Database &db, const QString &column,
                                          const QVariant &value, bool lockRow = false);
};

// Milliseconds since the epoch as ISO-8601 UTC text with "Z".
QString isoTime(qint64 msecs);
