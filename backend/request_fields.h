#pragma once

#include <QJsonObject>
#include <QString>

#include <optional>

// Reads the fields of a request body; every wrong kind or size is a 400 with
// a message naming the field. Absent keys and null are alike.
class RequestFields
{
public:
    explicit RequestFields(QJsonObject object)
        : m_object(std::move(object))
    {
    }

    const QJsonObject &object() const { return m_object; }

    // A request body's every string, keys included and at any depth, must be
    // text that every database stores as sent: half a surrogate pair
    // ("\ud800") alone, or the character U+0000 ("\u0000", which ends a
    // text for PostgreSQL), is refused with a 400 naming the nearest field
    // that holds it.
    static void refuseUnstorableText(const QJsonObject &body);

    QString requiredText(const QString &key, int maxLength) const;
    std::optional<QString> optionalText(const QString &key, int maxLength) const;
    std::optional<qint64> optionalInteger(const QString &key) const;
    bool optionalBool(const QString &key, bool fallback) const;

    // Phone numbers: digits with an optional leading "+"; spaces and hyphens
    // are dropped first. E-mail: one "@" and a dot in the domain, lowercased.
    QString phone(const QString &key = QStringLiteral("phone")) const;
    QString email(const QString &key = QStringLiteral("email")) const;
    QString code(const QString &key = QStringLiteral("code")) const;

private:
    QJsonObject m_object;
};
