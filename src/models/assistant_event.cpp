/*
 * Converts behaviour events to and from JSON. Both writers go through withTime, which keeps their
 * keys identical; they differ only in the zone of the "created_at" text.
 */
#include "models/assistant_event.h"

#include "models/assistant_json.h"

namespace {

JsonObject withTime(const AssistantEvent &event, const QString &time)
{
    JsonObject json;
    json.insert(QStringLiteral("event_type"), event.eventType);
    json.insert(QStringLiteral("book_id"), event.bookId);
    json.insert(QStringLiteral("note_id"), event.noteId);
    json.insert(QStringLiteral("metadata"), JsonValue::fromQJsonValue(event.metadata));
    json.insert(QStringLiteral("created_at"), time);
    return json;
}

} // namespace

JsonObject AssistantEvent::toJson() const
{
    // apiDate gives null only for an absent time; createdAt is always set, so the value is a text
    // and stringRef() fits.
    return withTime(*this, AssistantJson::apiDate(createdAt).stringRef());
}

JsonObject AssistantEvent::toUploadJson() const
{
    return withTime(*this, AssistantJson::asIsDate(createdAt));
}

AssistantEvent AssistantEvent::fromJson(const JsonObject &json)
{
    AssistantEvent event;
    event.eventType = AssistantJson::text(json, u"event_type");
    event.bookId = AssistantJson::optionalInteger(json, u"book_id");
    event.noteId = AssistantJson::optionalInteger(json, u"note_id");
    event.metadata = JsonValue(AssistantJson::object(json, u"metadata")).toQJsonValue().toObject();
    // A number, an empty text or an unparsable one does not throw here: the event keeps the time
    // it was constructed with.
    if (const auto created = AssistantJson::readDate(json, u"created_at"))
        event.createdAt = *created;
    return event;
}
