/*
 * Turns one tool call of a model's answer into an LlmToolCall, decoding the arguments a second
 * time because they come as JSON text inside the JSON.
 */
#include "models/llm_tool_call.h"

#include "models/assistant_json.h"
#include "utils/logger.h"

LlmToolCall LlmToolCall::fromJson(const JsonObject &object)
{
    const JsonObject function = AssistantJson::object(object, u"function");

    LlmToolCall call;
    const JsonValue &argumentsValue = function.value(u"arguments");
    // A value that is not a text becomes an empty one, which skips the parse and therefore logs
    // nothing.
    const QString argumentsText
        = argumentsValue.isString() ? argumentsValue.stringRef() : QString();
    if (!argumentsText.isEmpty()) {
        QString error;
        const std::optional<JsonValue> decoded = JsonValue::parse(argumentsText, &error);
        if (!decoded)
            Logger::log(QStringLiteral("[LlmToolCall] Failed to parse arguments JSON: ") + error);
        else if (decoded->isObject())
            call.arguments = decoded->objectRef();
    }
    call.id = AssistantJson::text(object, u"id");
    call.name = AssistantJson::text(function, u"name");
    return call;
}
