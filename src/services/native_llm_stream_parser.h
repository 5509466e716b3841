#pragma once

#include "services/native_llm_response.h"
#include "utils/json_value.h"

#include <QString>

#include <optional>

// Reads the server-sent events of a streamed chat completion line by line:
// "data:" lines carry one JSON chunk each, "[DONE]" ends the stream, every
// other line is skipped. Remembers the first id, the last usage object and
// the last finish reason for the closing item.
class NativeLlmStreamParser
{
public:
    // One line without its line end. Gives the chunk's content and reasoning
    // pieces when either is not empty. Throws ModelRequestError for a payload
    // that is not JSON and JsonFormatError for values of the wrong type.
    std::optional<NativeLlmResponse> feedLine(QStringView line);

    // "[DONE]" was read; later lines are ignored.
    bool isDone() const { return m_done; }

    // The closing item (id, token counts, finish reason) when an id or a usage
    // object was seen; none otherwise.
    std::optional<NativeLlmResponse> closingItem() const;

private:
    std::optional<QString> m_id;
    JsonValue m_usage;
    std::optional<QString> m_finishReason;
    bool m_done = false;
};
