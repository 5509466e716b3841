#include "models/assistant_event.h"

#include <QJsonValue>

#include <cmath>
#include <stdexcept>

namespace {

QJsonValue optionalId(const std::optional<qint64> &id)
{
    return id ? QJsonValue(double(*id)) : QJsonValue(QJsonValue::Null);
}

std::optional<qint64> readId(const QJsonObject &json, const QString &key)
{
    const QJsonValue value = json.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isDouble())
        throw std::runtime_error(("AssistantEvent: " + key + " is not a number").toStdString());
    return qint64(std::trunc(value.toDouble()));
}

QJsonObject withTime(const AssistantEvent &event, const QString &time)
{
    QJsonObject json;
    json.insert(QStringLiteral("event_type"), event.eventType);
    json.insert(QStringLiteral("book_id"), optionalId(event.bookId));
    json.insert(QStringLiteral("note_id"), optionalId(event.noteId));
    json.insert(QStringLiteral("metadata"), event.metadata);
    json.insert(QStringLiteral("created_at"), time);
    return json;
}

} // namespace

QJsonObject AssistantEvent::toJson() const
{
    return withTime(*this, createdAt.toUtcIso8601());
}

QJsonObject AssistantEvent::toUploadJson() const
{
    return withTime(*this, createdAt.toIso8601());
}

AssistantEvent AssistantEvent::fromJson(const QJsonObject &json)
{
    AssistantEvent event;
    const QJsonValue type = json.value(QStringLiteral("event_type"));
    if (type.isString())
        event.eventType = type.toString();
    else if (!type.isUndefined() && !type.isNull())
        throw std::runtime_error("AssistantEvent: event_type is not a text");
    event.bookId = readId(json, QStringLiteral("book_id"));
    event.noteId = readId(json, QStringLiteral("note_id"));
    const QJsonValue metadata = json.value(QStringLiteral("metadata"));
    if (metadata.isObject())
        event.metadata = metadata.toObject();
    else if (!metadata.isUndefined() && !metadata.isNull())
        throw std::runtime_error("AssistantEvent: metadata is not an object");
    const QJsonValue created = json.value(QStringLiteral("created_at"));
    if (created.isString() && !created.toString().isEmpty()) {
        if (const auto parsed = Timestamp::parseIso8601(created.toString()))
            event.createdAt = *parsed;
    }
    return event;
}
