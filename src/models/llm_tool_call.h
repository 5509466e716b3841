#pragma once

#include "utils/json_value.h"

#include <QString>

// One tool call that the user's own model asks for: the function's name and
// its parsed arguments. A confirmed call runs as the in-app operation of that
// name with the arguments as payload.
struct LlmToolCall
{
    QString id; // empty when the answer gives none
    QString name; // the function name; empty when missing
    JsonObject arguments; // empty when there are none or they do not parse

    // One item of an answer's "tool_calls" list. The arguments arrive as a
    // JSON text inside "function"; a text that does not decode is logged and
    // read as no arguments, and arguments sent as an object count as none.
    // A "function", "id" or "name" of the wrong JSON type throws
    // JsonFormatError.
    static LlmToolCall fromJson(const JsonObject &object);

    bool operator==(const LlmToolCall &) const = default;
};
