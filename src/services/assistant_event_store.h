#pragma once

#include "models/assistant_event.h"

#include <QList>

class PreferenceStore;

// The latest behaviour events, oldest first, as one JSON list in the
// preference "assistant_recent_events_v1". Appends run synchronously on the
// UI thread, so two appends never start from the same list.
class AssistantEventStore
{
public:
    static inline const QString kPreferenceKey = QStringLiteral("assistant_recent_events_v1");
    static constexpr int kMaxEvents = 50;

    explicit AssistantEventStore(PreferenceStore &preferences) : m_preferences(preferences) {}

    void append(const AssistantEvent &event);
    // The last `limit` events in stored order; a store that is not a JSON
    // list of valid events reads as empty.
    QList<AssistantEvent> loadRecentEvents(int limit) const;

private:
    PreferenceStore &m_preferences;
};
