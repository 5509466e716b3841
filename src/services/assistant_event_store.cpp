#include "services/assistant_event_store.h"

#include "providers/preference_store.h"

#include <QJsonArray>
#include <QJsonDocument>

#include <exception>

void AssistantEventStore::append(const AssistantEvent &event)
{
    QList<AssistantEvent> events = loadRecentEvents(kMaxEvents);
    events.append(event);
    if (events.size() > kMaxEvents)
        events = events.mid(events.size() - kMaxEvents);
    QJsonArray list;
    for (const AssistantEvent &item : std::as_const(events))
        list.append(item.toJson());
    m_preferences.setString(kPreferenceKey,
                            QString::fromUtf8(QJsonDocument(list).toJson(QJsonDocument::Compact)));
}

QList<AssistantEvent> AssistantEventStore::loadRecentEvents(int limit) const
{
    const std::optional<QString> stored = m_preferences.getString(kPreferenceKey);
    if (!stored || stored->isEmpty() || limit <= 0)
        return {};
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(stored->toUtf8(), &error);
    if (error.error != QJsonParseError::NoError || !document.isArray())
        return {};
    QList<AssistantEvent> events;
    try {
        for (const QJsonValue &item : document.array()) {
            if (item.isObject())
                events.append(AssistantEvent::fromJson(item.toObject()));
        }
    } catch (const std::exception &) {
        return {};
    }
    if (events.size() > limit)
        events = events.mid(events.size() - limit);
    return events;
}
