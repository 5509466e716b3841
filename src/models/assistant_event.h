#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QJsonObject>
#include <QString>

#include <optional>

// One behaviour event of the user (book opened, note created, ...), kept for
// the assistant's picture of recent activity.
struct AssistantEvent
{
    QString eventType;
    std::optional<qint64> bookId;
    std::optional<qint64> noteId;
    QJsonObject metadata;
    Timestamp createdAt = Timestamp::now();

    // "event_type", "book_id", "note_id", "metadata", "created_at" (always
    // UTC with "Z").
    JsonObject toJson() const;
    // The same keys with the time in its own zone ("Z" only for a UTC time):
    // the body of the backend's event upload.
    JsonObject toUploadJson() const;
    // Throws JsonFormatError when a field has the wrong JSON type. A missing
    // or unparsable time reads as now.
    static AssistantEvent fromJson(const JsonObject &json);

    bool operator==(const AssistantEvent &) const = default;
};
