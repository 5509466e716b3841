/*
 * Passes reply bytes through a line splitter, turns each line that carries an event into one for
 * the handler, and reports a decoding error only after the lines already complete have been
 * handled.
 */
#include "services/assistant_stream_reader.h"

#include "utils/app_error.h"

namespace {

const QString kNotUtf8 = QStringLiteral("回复内容不是有效的 UTF-8 文本");
const QString kBadLine = QStringLiteral("无法识别的回复内容：");
constexpr int kQuotedLineLimit = 80;

} // namespace

void AssistantStreamReader::feed(const QByteArray &chunk, const Handler &handler)
{
    const QStringList lines = m_splitter.feed(chunk);
    handle(lines, handler);
    if (m_splitter.hasError())
        throw AppError(kNotUtf8);
}

void AssistantStreamReader::finish(const Handler &handler)
{
    const QStringList lines = m_splitter.finish();
    handle(lines, handler);
    if (m_splitter.hasError())
        throw AppError(kNotUtf8);
}

void AssistantStreamReader::handle(const QStringList &lines, const Handler &handler)
{
    for (const QString &line : lines) {
        if (std::optional<AssistantStreamEvent> event = parseLine(line))
            handler(std::move(*event));
    }
}

QString AssistantStreamReader::notUtf8Message()
{
    return kNotUtf8;
}

std::optional<AssistantStreamEvent> AssistantStreamReader::parseLine(const QString &line)
{
    QString text = line.trimmed();
    if (text.isEmpty() || text.startsWith(QLatin1Char(':')))
        return std::nullopt;
    // The prefix is five characters long, so mid(5) turns data: {} into {} once trimmed; a bare
    // prefix carries no event.
    if (text.startsWith(QLatin1String("data:"))) {
        text = text.mid(5).trimmed();
        if (text.isEmpty())
            return std::nullopt;
    }
    const std::optional<JsonValue> value = JsonValue::parse(QStringView(text));
    // Valid JSON of another kind, such as an array or a number, is refused as well. Quoting at
    // most 80 characters keeps the message short.
    if (!value || !value->isObject())
        throw AppError(kBadLine + text.left(kQuotedLineLimit));
    return AssistantStreamEvent::fromJson(value->objectRef());
}
