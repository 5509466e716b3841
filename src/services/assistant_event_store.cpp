/*
 * Keeps a capped log of assistant events by rewriting one JSON array in the preferences. An append
 * loads the list, adds the event at the end and stores everything again, so the order stays oldest
 * first.
 */
#include "services/assistant_event_store.h"

#include "storage/preference_store.h"


#include <exception>

void AssistantEventStore::append(const AssistantEvent &event)
{
    QList<AssistantEvent> events = loadRecentEvents(kMaxEvents);
    events.append(event);
    // With 50 events already stored the list reaches 51, and mid(1) drops the oldest.
    if (events.size() > kMaxEvents)
        events = events.mid(events.size() - kMaxEvents);
    JsonArray list;
    for (const AssistantEvent &item : std::as_const(events))
        list.push_back(item.toJson());
    m_preferences.setString(kPreferenceKey, JsonValue(std::move(list)).toJsonText());
}

QList<AssistantEvent> AssistantEventStore::loadRecentEvents(int limit) const
{
    const std::optional<QString> stored = m_preferences.getString(kPreferenceKey);
    if (!stored || stored->isEmpty() || limit <= 0)
        return {};
    const std::optional<JsonValue> document = JsonValue::parse(*stored);
    if (!document || !document->isArray())
        return {};
    QList<AssistantEvent> events;
    try {
        for (const JsonValue &item : document->arrayRef()) {
            // An item that is not an object is skipped, whereas an exception while reading one
            // empties the whole result.
            if (item.isObject())
                events.append(AssistantEvent::fromJson(item.objectRef()));
        }
    } catch (const std::exception &) {
        return {};
    }
    if (events.size() > limit)
        events = events.mid(events.size() - limit);
    return events;
}
