#pragma once

#include "models/llm_tool_call.h"
#include "utils/app_error.h"
#include "utils/json_value.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

// A request to the user's model service failed: an HTTP status, an answer
// that cannot be read, a time-out or a connection error. The message is the
// text the user sees.
class ModelRequestError : public AppError
{
public:
    enum class Kind {
        Other,
        Status, // the service answered with an error status
        Timeout, // no answer within the profile's time-out
        BadAnswer, // an answer that cannot be read (not JSON, not UTF-8, no choices)
        Connection, // the service could not be reached, or the connection broke
        WebPage, // a web page came back instead (a base address of a web site)
    };

    using AppError::AppError;
    ModelRequestError(Kind kind, const QString &message, int status = 0, qint64 timeoutSeconds = 0)
        : AppError(message)
        , m_kind(kind)
        , m_status(status)
        , m_timeoutSeconds(timeoutSeconds)
    {
    }

    Kind kind() const { return m_kind; }
    int status() const { return m_status; }
    qint64 timeoutSeconds() const { return m_timeoutSeconds; }

private:
    Kind m_kind = Kind::Other;
    int m_status = 0;
    qint64 m_timeoutSeconds = 0;
};

// One answer, or one chunk of a streamed answer, of an OpenAI-compatible
// chat-completions service.
struct NativeLlmResponse
{
    QString content;
    QString reasoning;
    std::optional<QString> model;
    std::optional<QString> id;
    std::optional<qint64> promptTokens;
    std::optional<qint64> completionTokens;
    std::optional<qint64> totalTokens;
    std::optional<QString> finishReason;
    QList<LlmToolCall> toolCalls;

    bool operator==(const NativeLlmResponse &) const = default;
};

// How the answers of the chat-completions interface are read.
namespace NativeLlmJson {

// The "content" of a message or delta: a text as it is, or the "text" values
// of a list's object items joined; otherwise empty.
QString extractContent(const JsonValue &node);
// "reasoning_content", else "reasoning": a text, or an object's "content"
// text; otherwise empty.
QString extractReasoning(const JsonValue &node);
// The message's "tool_calls" whose id and function name are both set.
QList<LlmToolCall> extractToolCalls(const JsonValue &message);
// The message of a failed one-shot answer: the "message" of a JSON "error"
// object, a JSON "error" text, the body, or "Model request failed (status)".
QString extractErrorMessage(int status, const QByteArray &body);
// Whether a body is an HTML page (a base address of a web site, a proxy's
// error page) rather than anything a model service sends.
bool isWebPage(const QByteArray &body);
// The failure of a request answered with `status`: WebPage for an HTML
// page, whose markup is of no use to anyone, else Status with
// extractErrorMessage.
ModelRequestError statusError(int status, const QByteArray &body);
// Reads the three token counts of a "usage" object into the response.
void readUsage(const JsonValue &usage, NativeLlmResponse &response);
// A text value or none; a value of another JSON type throws JsonFormatError.
std::optional<QString> optionalText(const JsonValue &value, QStringView key);

// The answer of a successful one-shot request. Throws ModelRequestError
// (WebPage for an HTML page; "Invalid response payload", "No model choices
// returned", or the JSON decoder's error) and JsonFormatError for values of
// the wrong type.
NativeLlmResponse parseCompletion(const QByteArray &body, bool withToolCalls);

} // namespace NativeLlmJson
