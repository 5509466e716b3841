#pragma once

#include <QJsonObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <optional>

// Where services record what the user does ("book.imported", ...). The
// program's one is the AssistantEventLogger, which also uploads the events.
class EventLog
{
public:
    virtual ~EventLog() = default;

    // Completes once the event is stored.
    virtual QCoro::Task<void> log(QString eventType, QJsonObject metadata,
                                  std::optional<qint64> bookId = std::nullopt,
                                  std::optional<qint64> noteId = std::nullopt)
        = 0;
};
