/*
 * Compares a received request with fixed rules and returns one text per mismatch, in the order
 * found. checkShape() looks at the method and headers, then at the body's keys and values, and
 * hands the tools and each message to the helpers, which append to the same list. A mismatch does
 * not stop the check, so one request can give several texts; the exception is a body that is not a
 * JSON object, where nothing further can be read. No state is kept between calls.
 */
#include "support/scripted_chat_server.h"

#include <algorithm>

// The request shapes of the chat-completions client: what every request the
// client sends must look like.

namespace {

// Both the keys a body may have and their order: a key's position here is its rank. A new body key
// has to be added at the place where the client writes it.
const QStringList kBodyOrder = {
    QStringLiteral("model"),
    QStringLiteral("messages"),
    QStringLiteral("stream"),
    QStringLiteral("stream_options"),
    QStringLiteral("temperature"),
    QStringLiteral("top_p"),
    QStringLiteral("presence_penalty"),
    QStringLiteral("frequency_penalty"),
    QStringLiteral("max_tokens"),
    QStringLiteral("reasoning_effort"),
    QStringLiteral("reasoning"),
    QStringLiteral("tools"),
    QStringLiteral("tool_choice"),
};

void checkContentPart(const JsonValue &part, QStringList &problems, const QString &where)
{
    const JsonObject &object = part.objectRef();
    const QString type = object.value(u"type").toString();
    if (type == QLatin1String("text")) {
        if (!object.value(u"text").isString())
            problems << where + QStringLiteral(": text part without a text");
    } else if (type == QLatin1String("image_url")) {
        const JsonObject &image = object.value(u"image_url").objectRef();
        // The size check refuses further keys beside "url", and the prefix refuses pictures given
        // by a web address.
        if (image.size() != 1 || !image.value(u"url").toString().startsWith(QLatin1String("data:")))
            problems << where + QStringLiteral(": image part is not {\"url\": data URI}");
    } else {
        problems << where + QStringLiteral(": unknown content part type \"%1\"").arg(type);
    }
}

// `index` counts from 1 and serves just for the texts.
void checkMessage(const JsonValue &value, qsizetype index, QStringList &problems)
{
    const QString where = QStringLiteral("message %1").arg(index);
    if (!value.isObject()) {
        problems << where + QStringLiteral(" is not an object");
        return;
    }
    const JsonObject &message = value.objectRef();
    const QString role = message.value(u"role").toString();
    const JsonValue &content = message.value(u"content");
    if (role == QLatin1String("system") || role == QLatin1String("user")) {
        if (content.isArray()) {
            // Parts in a system message are reported, but they are still checked one by one below.
            if (role != QLatin1String("user"))
                problems << where + QStringLiteral(": only user messages carry parts");
            const JsonArray &parts = content.arrayRef();
            // The empty test comes first because front() needs an element. A list that opens with
            // a picture is reported.
            if (parts.empty() || parts.front().objectRef().value(u"type").toString() != "text")
                problems << where + QStringLiteral(": parts must start with the text");
            for (const JsonValue &part : parts)
                checkContentPart(part, problems, where);
        } else if (!content.isString()) {
            problems << where + QStringLiteral(": content is neither a text nor parts");
        }
    } else if (role == QLatin1String("assistant")) {
        // Null is allowed for a turn that consists of tool calls alone.
        if (!content.isString() && !content.isNull())
            problems << where + QStringLiteral(": assistant content is not a text or null");
        for (const JsonValue &call : message.value(u"tool_calls").arrayRef()) {
            const JsonObject &object = call.objectRef();
            const JsonObject &function = object.value(u"function").objectRef();
            // The arguments have to be a string holding the JSON, not an object. That the string
            // parses is not checked here.
            if (!object.value(u"id").isString() || object.value(u"type").toString() != "function"
                || !function.value(u"name").isString() || !function.value(u"arguments").isString())
                problems << where + QStringLiteral(": malformed tool call");
        }
    } else if (role == QLatin1String("tool")) {
        if (!message.value(u"tool_call_id").isString() || !content.isString())
            problems << where + QStringLiteral(": tool result without id or text content");
        else if (!JsonValue::parse(QStringView(content.stringRef())))
            problems << where + QStringLiteral(": tool result content is not JSON text");
    } else {
        problems << where + QStringLiteral(": unknown role \"%1\"").arg(role);
    }
}

void checkTools(const JsonValue &tools, QStringList &problems)
{
    // A client without tools has to leave the key out rather than send an empty list.
    if (!tools.isArray() || tools.arrayRef().empty()) {
        problems << QStringLiteral("\"tools\" is not a non-empty list");
        return;
    }
    for (const JsonValue &tool : tools.arrayRef()) {
        const JsonObject &object = tool.objectRef();
        QStringList keys;
        for (const auto &member : object)
            keys << member.first;
        const JsonObject &function = object.value(u"function").objectRef();
        QStringList functionKeys;
        for (const auto &member : function)
            functionKeys << member.first;
        // Lists are compared with their order, so a tool with the right keys in another order, or
        // with one key more, is reported too.
        if (keys != QStringList {"type", "function"}
            || object.value(u"type").toString() != "function"
            || functionKeys != QStringList {"name", "description", "parameters"})
            problems << QStringLiteral(
                            "tool %1 is not {type, function{name, description, parameters}}")
                            .arg(function.value(u"name").toString());
    }
}

} // namespace

// Static and free of server state, so a test can also check a request it built itself.
QStringList ScriptedChatServer::checkShape(const Request &request)
{
    QStringList problems;
    if (request.method != "POST")
        problems
            << QStringLiteral("method %1 instead of POST").arg(QString::fromLatin1(request.method));
    // The whole value has to match: "application/json" without the charset is reported.
    if (request.header("Content-Type") != "application/json; charset=utf-8")
        problems << QStringLiteral("content type \"%1\"")
                        .arg(QString::fromLatin1(request.header("Content-Type")));
    // onReadable() trims header values, so a bearer line with no key arrives as "Bearer" and fails
    // here as well.
    if (!request.header("Authorization").startsWith("Bearer "))
        problems << QStringLiteral("no bearer authorization");

    const std::optional<JsonValue> parsed = JsonValue::parse(request.body);
    if (!parsed || !parsed->isObject()) {
        problems << QStringLiteral("body is not a JSON object");
        return problems;
    }
    // Refers into `parsed`, which therefore has to live until the end of the function.
    const JsonObject &body = parsed->objectRef();
    // `last` is the highest rank seen so far. For model (0), stream (2), messages (1), "messages"
    // is reported because 1 < 2, and `last` stays 2. An unknown key has rank -1 and leaves `last`
    // as it was.
    qsizetype last = -1;
    for (const auto &[key, value] : body) {
        const qsizetype at = kBodyOrder.indexOf(key);
        if (at < 0)
            problems << QStringLiteral("unknown body key \"%1\"").arg(key);
        else if (at < last)
            problems << QStringLiteral("body key \"%1\" out of order").arg(key);
        last = std::max(last, at);
    }
    // The keys every body needs. The others in kBodyOrder may be absent, subject to the pairings
    // checked below.
    for (const char *key : {"model", "messages", "stream", "temperature", "top_p",
                            "presence_penalty", "frequency_penalty"}) {
        if (!body.contains(QString::fromLatin1(key)))
            problems << QStringLiteral("body lacks \"%1\"").arg(QLatin1String(key));
    }
    if (!body.value(u"model").isString())
        problems << QStringLiteral("\"model\" is not a text");
    // These have to be sent as reals even when the value is whole: 1.0, not 1.
    for (const char *key : {"temperature", "top_p", "presence_penalty", "frequency_penalty"}) {
        if (!body.value(QString::fromLatin1(key)).isReal())
            problems << QStringLiteral("\"%1\" is not written as a real").arg(QLatin1String(key));
    }
    if (body.contains(u"max_tokens")
        && (!body.value(u"max_tokens").isInteger() || body.value(u"max_tokens").toInteger() < 1))
        problems << QStringLiteral("\"max_tokens\" is not a whole number above 0");
    const bool stream = body.value(u"stream").toBool();
    if (!body.value(u"stream").isBool())
        problems << QStringLiteral("\"stream\" is not a boolean");
    const JsonObject includeUsage {{QStringLiteral("include_usage"), true}};
    // A streaming request has to carry exactly {"include_usage": true}, and one that does not
    // stream has to leave the key out.
    if (stream != body.contains(u"stream_options")
        || (stream && body.value(u"stream_options") != JsonValue(includeUsage)))
        problems << QStringLiteral("\"stream_options\" does not match \"stream\"");
    // The effort is sent twice, and both or neither must be there: "high" in "reasoning_effort"
    // needs {"effort": "high"} in "reasoning".
    if (body.contains(u"reasoning_effort") != body.contains(u"reasoning")
        || (body.contains(u"reasoning")
            && body.value(u"reasoning")
                != JsonValue(
                    JsonObject {{QStringLiteral("effort"), body.value(u"reasoning_effort")}})))
        problems << QStringLiteral("\"reasoning\" does not match \"reasoning_effort\"");
    // Both keys or neither: a choice without tools is reported just as tools without a choice.
    if (body.contains(u"tools") != body.contains(u"tool_choice")
        || (body.contains(u"tool_choice") && body.value(u"tool_choice").toString() != "auto"))
        problems << QStringLiteral("\"tool_choice\" is not \"auto\" beside the tools");
    if (body.contains(u"tools"))
        checkTools(body.value(u"tools"), problems);

    const JsonValue &messages = body.value(u"messages");
    if (!messages.isArray() || messages.arrayRef().empty())
        problems << QStringLiteral("\"messages\" is not a non-empty list");
    qsizetype index = 0;
    // Incremented before the call, so the first message is "message 1".
    for (const JsonValue &message : messages.arrayRef())
        checkMessage(message, ++index, problems);
    return problems;
}
