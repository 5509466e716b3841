/*
 * Turns the lines of a streamed chat completion into response pieces. feedLine parses one "data:"
 * payload, updates the remembered id, usage and finish reason, and gives a piece only for content
 * or reasoning. After the last line the caller asks closingItem for what was remembered. Nothing
 * resets the state, so each stream needs its own parser.
 */
#include "services/native_llm_stream_parser.h"

std::optional<NativeLlmResponse> NativeLlmStreamParser::feedLine(QStringView line)
{
    if (m_done)
        return std::nullopt;
    const QStringView trimmed = line.trimmed();
    if (trimmed.isEmpty() || !trimmed.startsWith(u"data:"))
        return std::nullopt;
    // The 5 is the length of "data:". The second trim makes "data:{}" and "data: {}" equal.
    const QStringView payload = trimmed.mid(5).trimmed();
    if (payload == u"[DONE]") {
        m_done = true;
        return std::nullopt;
    }
    QString error;
    const std::optional<JsonValue> json = JsonValue::parse(payload, &error);
    if (!json)
        throw ModelRequestError(ModelRequestError::Kind::BadAnswer, error);
    if (!json->isObject())
        return std::nullopt;
    const JsonObject &chunk = json->objectRef();

    // Id and usage are taken before the choices are checked, because the chunk that carries the
    // usage can have an empty choices list.
    if (!m_id)
        m_id = NativeLlmJson::optionalText(chunk.value(u"id"), u"id");
    const JsonValue &usage = chunk.value(u"usage");
    if (!usage.isNull()) {
        if (!usage.isObject())
            throw JsonFormatError(QStringLiteral("\"usage\" is not an object"));
        m_usage = usage;
    }
    const JsonValue &choices = chunk.value(u"choices");
    if (!choices.isArray() || choices.arrayRef().empty())
        return std::nullopt;
    const JsonValue &choice = choices.arrayRef().front();
    const JsonObject &choiceObject = choice.objectRef();
    const std::optional<QString> finish
        = NativeLlmJson::optionalText(choiceObject.value(u"finish_reason"), u"finish_reason");
    // An empty reason does not replace one already remembered.
    if (finish && !finish->isEmpty())
        m_finishReason = finish;
    const JsonValue &delta = choiceObject.value(u"delta");
    NativeLlmResponse piece;
    piece.content = NativeLlmJson::extractContent(delta);
    piece.reasoning = NativeLlmJson::extractReasoning(delta);
    if (piece.content.isEmpty() && piece.reasoning.isEmpty())
        return std::nullopt;
    piece.model = NativeLlmJson::optionalText(chunk.value(u"model"), u"model");
    return piece;
}

std::optional<NativeLlmResponse> NativeLlmStreamParser::closingItem() const
{
    if (!m_id && m_usage.isNull())
        return std::nullopt;
    NativeLlmResponse closing;
    closing.id = m_id;
    NativeLlmJson::readUsage(m_usage, closing);
    closing.finishReason = m_finishReason;
    return closing;
}
