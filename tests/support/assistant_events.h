#pragma once

#include "models/assistant_models.h"
#include "support/collect_stream.h"

#include <QStringList>

// The types of the events a chat stream gave, in order.
inline QStringList eventTypes(const CollectedStream<AssistantStreamEvent> &events)
{
    QStringList list;
    for (const AssistantStreamEvent &event : events.items)
        list << event.type;
    return list;
}

// A picture the user attaches to a question (a PNG's first bytes).
inline AssistantImageInput samplePicture()
{
    AssistantImageInput image;
    image.dataUri = QStringLiteral("data:image/png;base64,iVBORw0KGgo=");
    image.mimeType = QStringLiteral("image/png");
    return image;
}
