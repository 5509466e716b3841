/*
 * Turns the JSON bodies of chat-completions answers into NativeLlmResponse values, and failed
 * answers into ModelRequestError. parseCompletion takes a whole one-shot body through the extract
 * functions; the stream parser uses the same functions on the delta of a chunk. Content and
 * reasoning of an unexpected type simply come out empty, while optionalText and tokenCount throw
 * JsonFormatError. No state is kept between calls.
 */
#include "services/native_llm_response.h"

namespace NativeLlmJson {

QString extractContent(const JsonValue &node)
{
    if (!node.isObject())
        return {};
    const JsonValue &content = node.objectRef().value(u"content");
    if (content.isString())
        return content.stringRef();
    if (!content.isArray())
        return {};
    // The texts are joined without a separator, so the parts "Hel" and "lo" give "Hello"; parts
    // without a text, such as an image, add nothing.
    QString text;
    for (const JsonValue &part : content.arrayRef()) {
        if (!part.isObject())
            continue;
        const JsonValue &partText = part.objectRef().value(u"text");
        if (partText.isString())
            text += partText.stringRef();
    }
    return text;
}

QString extractReasoning(const JsonValue &node)
{
    if (!node.isObject())
        return {};
    const JsonObject &object = node.objectRef();
    // A pointer, because it may be re-aimed at the second key. Only null leads to that fallback:
    // an empty "reasoning_content" text still wins over a filled "reasoning".
    const JsonValue *value = &object.value(u"reasoning_content");
    if (value->isNull())
        value = &object.value(u"reasoning");
    if (value->isString())
        return value->stringRef();
    if (value->isObject()) {
        const JsonValue &content = value->objectRef().value(u"content");
        if (content.isString())
            return content.stringRef();
    }
    return {};
}

QList<LlmToolCall> extractToolCalls(const JsonValue &message)
{
    QList<LlmToolCall> calls;
    if (!message.isObject())
        return calls;
    const JsonValue &list = message.objectRef().value(u"tool_calls");
    for (const JsonValue &item : list.arrayRef()) {
        if (!item.isObject())
            continue;
        LlmToolCall call = LlmToolCall::fromJson(item.objectRef());
        // Dropping incomplete calls means the result can be shorter than the array, so positions
        // in the two need not match.
        if (!call.id.isEmpty() && !call.name.isEmpty())
            calls.append(std::move(call));
    }
    return calls;
}

QString extractErrorMessage(int status, const QByteArray &body)
{
    if (const std::optional<JsonValue> json = JsonValue::parse(body); json && json->isObject()) {
        // An error object without a message falls through to the raw body: {"error":{"code":5}} is
        // returned as it stands.
        const JsonValue &error = json->objectRef().value(u"error");
        if (error.isObject()) {
            const JsonValue &message = error.objectRef().value(u"message");
            if (!message.isNull())
                return message.toDisplayText();
        } else if (error.isString()) {
            return error.stringRef();
        }
    }
    if (!body.isEmpty())
        return QString::fromUtf8(body);
    return QStringLiteral("Model request failed (%1)").arg(status);
}

bool isWebPage(const QByteArray &body)
{
    // Trimming comes before the cut, so leading blank lines do not use up the 1024 bytes. Lower
    // case lets "<!DOCTYPE HTML>" match as well.
    const QByteArray start = body.trimmed().left(1024).toLower();
    if (!start.startsWith('<'))
        return false;
    return start.contains("<html") || start.contains("<!doctype html") || start.contains("<head")
        || start.contains("<body");
}

ModelRequestError statusError(int status, const QByteArray &body)
{
    if (isWebPage(body))
        return ModelRequestError(
            ModelRequestError::Kind::WebPage,
            QStringLiteral("A web page came back (%1), not a model's answer").arg(status), status);
    return ModelRequestError(ModelRequestError::Kind::Status, extractErrorMessage(status, body),
                             status);
}

std::optional<QString> optionalText(const JsonValue &value, QStringView key)
{
    if (value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw JsonFormatError(QStringLiteral("\"%1\" is not a text").arg(key));
    return value.stringRef();
}

namespace {

std::optional<qint64> tokenCount(const JsonObject &usage, QStringView key)
{
    const JsonValue &value = usage.value(key);
    if (value.isNull())
        return std::nullopt;
    // Null means not reported and gives none, which differs from a reported 0. Fractions are cut
    // off: 12.9 counts as 12.
    if (!value.isNumber())
        throw JsonFormatError(QStringLiteral("\"%1\" is not a number").arg(key));
    return value.toTruncatedInteger();
}

} // namespace

void readUsage(const JsonValue &usage, NativeLlmResponse &response)
{
    if (usage.isNull())
        return;
    if (!usage.isObject())
        throw JsonFormatError(QStringLiteral("\"usage\" is not an object"));
    const JsonObject &object = usage.objectRef();
    // All three counts are overwritten, a null one with none. When the usage itself is null, the
    // response keeps what it had.
    response.promptTokens = tokenCount(object, u"prompt_tokens");
    response.completionTokens = tokenCount(object, u"completion_tokens");
    response.totalTokens = tokenCount(object, u"total_tokens");
}

NativeLlmResponse parseCompletion(const QByteArray &body, bool withToolCalls)
{
    QString error;
    const std::optional<JsonValue> json = JsonValue::parse(body, &error);
    // The page test runs only after parsing failed, so valid JSON that quotes HTML is not taken
    // for a page. No status is passed in, hence the fixed 200.
    if (!json && isWebPage(body))
        throw statusError(200, body);
    if (!json)
        throw ModelRequestError(ModelRequestError::Kind::BadAnswer, error);
    if (!json->isObject())
        throw ModelRequestError(ModelRequestError::Kind::BadAnswer,
                                QStringLiteral("Invalid response payload"));
    const JsonObject &object = json->objectRef();
    const JsonValue &choices = object.value(u"choices");
    if (!choices.isArray() || choices.arrayRef().empty())
        throw ModelRequestError(ModelRequestError::Kind::BadAnswer,
                                QStringLiteral("No model choices returned"));
    // front() relies on the emptiness check above. Further choices are ignored.
    const JsonValue &choice = choices.arrayRef().front();
    if (!choice.isObject())
        throw JsonFormatError(QStringLiteral("the first choice is not an object"));
    // These references point into json, which therefore has to live until the response is filled.
    const JsonValue &message = choice.objectRef().value(u"message");

    NativeLlmResponse response;
    response.content = extractContent(message);
    response.reasoning = extractReasoning(message);
    response.model = optionalText(object.value(u"model"), u"model");
    response.id = optionalText(object.value(u"id"), u"id");
    readUsage(object.value(u"usage"), response);
    response.finishReason
        = optionalText(choice.objectRef().value(u"finish_reason"), u"finish_reason");
    if (withToolCalls)
        response.toolCalls = extractToolCalls(message);
    return response;
}

} // namespace NativeLlmJson
