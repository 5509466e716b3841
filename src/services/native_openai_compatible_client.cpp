/*
 * Sends chat-completions requests over HTTP and gives the answer either as one awaited response or
 * as a stream of pieces. Awaited calls run through oneShot, which posts, may retry without
 * reasoning, and parses the whole body. The streaming calls choose by profile between wrapping
 * oneShot as a single item and produceStream, which feeds the reply's lines to a
 * NativeLlmStreamParser. The request coroutines get the network as a QPointer and their inputs by
 * value, so they do not lean on the client object while waiting. Stream producers report failures
 * through the sink.
 */
#include "services/native_openai_compatible_client.h"

#include "services/native_llm_stream_parser.h"
#include "services/streamed_reply.h"
#include "utils/completion.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QTimer>

#include <algorithm>
#include <climits>
#include <memory>

namespace {

using StreamedReply::isSuccess;
using StreamedReply::ReplyPtr;
using StreamedReply::statusKnown;
using StreamedReply::statusOf;
using StreamedReply::wakeOn;

QString timeoutMessage(qint64 seconds)
{
    return QStringLiteral("Request timed out after %1 seconds").arg(seconds);
}

int timeoutMs(const PemmoModelProfile &profile)
{
    // Clamping happens in seconds, before the multiplication, so the result fits an int. A
    // time-out of 0 or less becomes 1 second, or 1000 ms. The upper limit is 2147483 seconds,
    // giving 2147483000 ms, just below INT_MAX.
    return int(std::clamp<qint64>(profile.timeoutSeconds, 1, INT_MAX / 1000) * 1000);
}

// Sends the POST and waits for the response start (status and headers, or
// the reply's end), at most the profile's time-out. Returns null when the
// sink was cancelled meanwhile.
QCoro::Task<ReplyPtr> startRequest(QPointer<QNetworkAccessManager> network, QNetworkRequest request,
                                   QByteArray body, int deadlineMs, qint64 timeoutSeconds,
                                   std::shared_ptr<EventSinkSignals> sink,
                                   std::function<bool()> isCancelled)
{
    // The QPointer turns null when the network manager is destroyed, which can happen before a
    // retry.
    if (!network)
        throw ModelRequestError(ModelRequestError::Kind::Connection,
                                QStringLiteral("The network is not available"));
    ReplyPtr reply(network->post(request, body));
    bool timedOut = false;
    auto deadline = std::make_shared<QTimer>();
    deadline->setSingleShot(true);
    deadline->start(deadlineMs);
    // A wake-up only says that something changed, so each round tests all conditions again and
    // waits on a new completion. The timer runs on across the rounds, which makes the limit cover
    // the whole wait.
    while (!reply->isFinished() && !statusKnown(*reply) && !timedOut && !isCancelled()) {
        std::shared_ptr<Completion> wake = wakeOn(reply.get(), sink.get());
        // The completion is the context object of this connection, so the connection goes away
        // with it instead of piling up round after round. The flag is set before complete(),
        // because the waiting loop reads it once it resumes.
        QObject::connect(deadline.get(), &QTimer::timeout, wake.get(), [&timedOut, w = wake.get()] {
            timedOut = true;
            w->complete();
        });
        QCoro::Task<QVariant> waiting = wake->wait();
        co_await waiting;
    }
    // Tested first, so a cancelled request ends quietly with null even if it also timed out or
    // lost its connection.
    if (isCancelled())
        co_return ReplyPtr();
    // A status that arrived together with the time-out wins, and the reply is used.
    if (timedOut && !statusKnown(*reply))
        throw ModelRequestError(ModelRequestError::Kind::Timeout, timeoutMessage(timeoutSeconds), 0,
                                timeoutSeconds);
    // The reply ended without an HTTP status, so no service answered and only the network error
    // can explain it.
    if (!statusKnown(*reply))
        throw ModelRequestError(ModelRequestError::Kind::Connection, reply->errorString());
    co_return reply;
}

// Reads the rest of a reply whole (an error body of a stream).
QCoro::Task<QByteArray> readToEnd(QNetworkReply *reply)
{
    QByteArray body;
    while (true) {
        // readAll() gives only the bytes buffered so far, so the parts are collected until the
        // reply ends. A connection that breaks also ends the reply, and then the part received up
        // to there is returned.
        body += reply->readAll();
        if (reply->isFinished()) {
            // Picks up bytes that came in between the read above and the test for the end.
            body += reply->readAll();
            co_return body;
        }
        std::shared_ptr<Completion> wake = wakeOn(reply);
        QCoro::Task<QVariant> waiting = wake->wait();
        co_await waiting;
    }
}

} // namespace

NativeOpenAiCompatibleClient::NativeOpenAiCompatibleClient(QNetworkAccessManager &network)
    : m_network(&network)
{
}

QUrl NativeOpenAiCompatibleClient::buildUri(const PemmoModelProfile &profile)
{
    // Strict mode refuses an address with characters that do not belong there, where the tolerant
    // mode would try to correct them.
    QUrl url(profile.baseUrl.trimmed(), QUrl::StrictMode);
    // This constructor sets no kind, so the error is reported as Other.
    if (!url.isValid())
        throw ModelRequestError(QStringLiteral("Invalid base address: ") + url.errorString());
    QString basePath = url.path();
    // One slash is taken off here and one is put in front of the request path below, so they meet
    // with a single slash: "/v1/" and "chat/completions" give "/v1/chat/completions". An empty
    // base path works too and gives "/chat/completions".
    if (basePath.endsWith(QLatin1Char('/')))
        basePath.chop(1);
    QString requestPath = profile.path.trimmed();
    if (requestPath.isEmpty())
        requestPath = PemmoModelProfile::kDefaultPath;
    if (!requestPath.startsWith(QLatin1Char('/')))
        requestPath.prepend(QLatin1Char('/'));
    // Only the path is replaced; a port or query in the base address stays.
    url.setPath(basePath + requestPath);
    return url;
}

JsonArray
NativeOpenAiCompatibleClient::promptMessages(const QString &systemPrompt, const QString &userPrompt,
                                             const QList<AssistantImageInput> &imageInputs)
{
    // Without images the content remains a plain text. With images it becomes a list, the prompt
    // first and then one entry per image in the given order, so two images make three parts.
    JsonValue userContent(userPrompt);
    if (!imageInputs.isEmpty()) {
        JsonArray parts;
        parts.push_back(
            JsonObject {{QStringLiteral("type"), "text"}, {QStringLiteral("text"), userPrompt}});
        for (const AssistantImageInput &image : imageInputs) {
            parts.push_back(JsonObject {
                {QStringLiteral("type"), "image_url"},
                {QStringLiteral("image_url"), JsonObject {{QStringLiteral("url"), image.dataUri}}},
            });
        }
        userContent = JsonValue(std::move(parts));
    }
    return JsonArray {
        JsonObject {{QStringLiteral("role"), "system"}, {QStringLiteral("content"), systemPrompt}},
        JsonObject {{QStringLiteral("role"), "user"}, {QStringLiteral("content"), userContent}},
    };
}

JsonObject NativeOpenAiCompatibleClient::buildBody(const PemmoModelProfile &profile,
                                                   JsonArray messages, bool stream,
                                                   bool withReasoning, const JsonArray &tools)
{
    JsonObject body;
    body.insert(QStringLiteral("model"), profile.model.trimmed());
    body.insert(QStringLiteral("messages"), std::move(messages));
    body.insert(QStringLiteral("stream"), stream);
    // Asks the service to report token usage in the stream. The stream parser keeps that object
    // for the closing item; without the option, the counts would usually be missing.
    if (stream)
        body.insert(QStringLiteral("stream_options"),
                    JsonObject {{QStringLiteral("include_usage"), true}});
    // Always sent as reals, 0.0 included: services differ in their defaults.
    body.insert(QStringLiteral("temperature"), profile.temperature);
    body.insert(QStringLiteral("top_p"), profile.topP);
    body.insert(QStringLiteral("presence_penalty"), profile.presencePenalty);
    body.insert(QStringLiteral("frequency_penalty"), profile.frequencyPenalty);
    if (withReasoning) {
        // The same effort is sent in both common forms, so a service that knows either one finds
        // it.
        body.insert(QStringLiteral("reasoning_effort"), profile.reasoningEffort);
        body.insert(QStringLiteral("reasoning"),
                    JsonObject {{QStringLiteral("effort"), profile.reasoningEffort}});
    }
    // tool_choice goes out only together with tools, as a choice without any tools is an error for
    // some services.
    if (!tools.empty()) {
        body.insert(QStringLiteral("tools"), tools);
        body.insert(QStringLiteral("tool_choice"), "auto");
    }
    return body;
}

QNetworkRequest NativeOpenAiCompatibleClient::buildRequest(const QString &apiKey,
                                                           const PemmoModelProfile &profile)
{
    // The defaults come first so that the profile's headers can replace them.
    QList<std::pair<QString, QString>> headers {
        {QStringLiteral("Content-Type"), QStringLiteral("application/json")},
        {QStringLiteral("Authorization"), QStringLiteral("Bearer ") + apiKey},
    };
    for (const auto &[name, value] : profile.customHeaders) {
        bool replaced = false;
        for (auto &header : headers) {
            // Header names ignore case, so a custom "authorization" takes the place of the Bearer
            // entry instead of being sent beside it. Since appended headers are searched too, the
            // later of two custom headers with the same name wins, and names in the list stay
            // unique.
            if (header.first.compare(name, Qt::CaseInsensitive) == 0) {
                header = {name, value};
                replaced = true;
                break;
            }
        }
        if (!replaced)
            headers.append({name, value});
    }
    // Throws for an invalid base address, so no request is made from such a profile.
    QNetworkRequest request(buildUri(profile));
    for (auto &[name, value] : headers) {
        // The body is always UTF-8; say so where the content type does not.
        if (name.compare(QLatin1String("content-type"), Qt::CaseInsensitive) == 0
            && !value.contains(QLatin1String("charset"), Qt::CaseInsensitive))
            value += QStringLiteral("; charset=utf-8");
        request.setRawHeader(name.toUtf8(), value.toUtf8());
    }
    return request;
}

QCoro::Task<NativeOpenAiCompatibleClient::HttpResult>
NativeOpenAiCompatibleClient::post(QPointer<QNetworkAccessManager> network, QString apiKey,
                                   QByteArray body, PemmoModelProfile profile)
{
    // Built before the network is checked, so an invalid base address is reported first.
    const QNetworkRequest request = buildRequest(apiKey, profile);
    if (!network)
        throw ModelRequestError(ModelRequestError::Kind::Connection,
                                QStringLiteral("The network is not available"));
    ReplyPtr reply(network->post(request, body));
    // The whole answer must arrive within the time-out. (setTransferTimeout
    // only limits the silence between two packets.)
    bool timedOut = false;
    // Declared after the flag and the reply, and so destroyed before them; the handler uses both.
    QTimer deadline;
    deadline.setSingleShot(true);
    QObject::connect(&deadline, &QTimer::timeout, reply.get(), [&timedOut, r = reply.get()] {
        timedOut = true;
        // Aborting ends the reply, which wakes the loop below. The flag then tells the time-out
        // apart from other reasons for the end.
        r->abort();
    });
    deadline.start(timeoutMs(profile));
    while (!reply->isFinished()) {
        std::shared_ptr<Completion> wake = wakeOn(reply.get());
        QCoro::Task<QVariant> waiting = wake->wait();
        co_await waiting;
    }
    deadline.stop();
    // Differs from startRequest: even with a known status the answer is given up, since its body
    // may be cut short.
    if (timedOut)
        throw ModelRequestError(ModelRequestError::Kind::Timeout,
                                timeoutMessage(profile.timeoutSeconds), 0, profile.timeoutSeconds);
    // Only a missing status is a failure here. An error status such as 400 is returned with its
    // body, because oneShot has to look at both before it decides on a retry.
    if (!statusKnown(*reply))
        throw ModelRequestError(ModelRequestError::Kind::Connection, reply->errorString());
    co_return HttpResult {statusOf(*reply), reply->readAll()};
}

QCoro::Task<NativeLlmResponse>
NativeOpenAiCompatibleClient::oneShot(QPointer<QNetworkAccessManager> network, QString apiKey,
                                      PemmoModelProfile profile, JsonArray messages,
                                      JsonArray tools, bool reasoningAllowed)
{
    // Both the kind of call and the profile must allow reasoning; if either does not, the retry
    // below cannot happen.
    const bool reasoning = reasoningAllowed && profile.enableReasoning;
    QByteArray body
        = JsonValue(buildBody(profile, messages, false, reasoning, tools)).toJsonBytes();
    QCoro::Task<HttpResult> first = post(network, apiKey, body, profile);
    HttpResult result = co_await first;
    // The retry needs a 400 whose message contains "reason" in any case, as in "Unknown parameter:
    // reasoning_effort". Other 400 answers would fail the same way again and are reported at once.
    if (reasoning && result.status == 400
        && NativeLlmJson::extractErrorMessage(result.status, result.body)
               .toLower()
               .contains(QLatin1String("reason"))) {
        // The messages can be moved now because this is the last body built; the first one had to
        // copy them. The second post starts its own time-out, so the whole call can take twice the
        // profile's limit.
        body
            = JsonValue(buildBody(profile, std::move(messages), false, false, tools)).toJsonBytes();
        QCoro::Task<HttpResult> second = post(network, apiKey, body, profile);
        result = co_await second;
    }
    // Judges the last answer received, which is the second one after a retry.
    if (!isSuccess(result.status))
        throw NativeLlmJson::statusError(result.status, result.body);
    // Only the message-list requests (those that never ask for reasoning)
    // read the tool calls.
    co_return NativeLlmJson::parseCompletion(result.body, !reasoningAllowed);
}

QCoro::Task<NativeLlmResponse>
NativeOpenAiCompatibleClient::chat(QString apiKey, PemmoModelProfile profile, QString systemPrompt,
                                   QString userPrompt, QList<AssistantImageInput> imageInputs)
{
    // No tools are passed below, and reasoning is allowed if the profile enables it.
    JsonArray messages = promptMessages(systemPrompt, userPrompt, imageInputs);
    QCoro::Task<NativeLlmResponse> answer
        = oneShot(m_network, std::move(apiKey), std::move(profile), std::move(messages), {}, true);
    auto result = co_await answer;
    co_return result;
}

QCoro::Task<NativeLlmResponse>
NativeOpenAiCompatibleClient::chatWithMessages(QString apiKey, JsonArray messages,
                                               PemmoModelProfile profile, JsonArray tools)
{
    // The message-list requests never ask for reasoning, and read tool calls.
    QCoro::Task<NativeLlmResponse> answer
        = oneShot(m_network, std::move(apiKey), std::move(profile), std::move(messages),
                  std::move(tools), false);
    auto result = co_await answer;
    co_return result;
}

QCoro::Task<NativeLlmResponse>
NativeOpenAiCompatibleClient::testConnection(QString apiKey, PemmoModelProfile profile)
{
    // Sends a real one-shot request with fixed prompts, so address, key, model and answer format
    // are all tried. It does so even for a profile that supports streaming, and failures throw the
    // same errors as chat.
    QCoro::Task<NativeLlmResponse> answer
        = chat(std::move(apiKey), std::move(profile), kTestSystemPrompt, kTestUserPrompt);
    auto result = co_await answer;
    co_return result;
}

EventStream<NativeLlmResponse>
NativeOpenAiCompatibleClient::streamChat(QString apiKey, QList<AssistantImageInput> imageInputs,
                                         PemmoModelProfile profile, QString systemPrompt,
                                         QString userPrompt)
{
    // The messages are built here, so the lambdas below hold finished copies and do not capture
    // this.
    JsonArray messages = promptMessages(systemPrompt, userPrompt, imageInputs);
    // For such a profile the stream gives the whole answer as one item and then finishes, so the
    // caller can treat both kinds alike.
    if (!profile.supportsStreaming) {
        return EventStream<NativeLlmResponse>(
            [network = m_network, apiKey, profile, messages](auto sink) {
                produceOneShot(sink, oneShot(network, apiKey, profile, messages, {}, true));
            });
    }
    return EventStream<NativeLlmResponse>(
        [network = m_network, apiKey, profile, messages](auto sink) {
            // The returned task is dropped. A QCoro task starts at once and runs on without its
            // owner, so pieces, end and errors can only leave through the sink.
            produceStream(network, sink, apiKey, profile, messages, true);
        });
}

EventStream<NativeLlmResponse>
NativeOpenAiCompatibleClient::streamChatWithMessages(QString apiKey, JsonArray messages,
                                                     PemmoModelProfile profile)
{
    // The same choice as in streamChat, but with reasoning off; the one-shot path then also reads
    // tool calls.
    if (!profile.supportsStreaming) {
        return EventStream<NativeLlmResponse>(
            [network = m_network, apiKey, profile, messages](auto sink) {
                produceOneShot(sink, oneShot(network, apiKey, profile, messages, {}, false));
            });
    }
    return EventStream<NativeLlmResponse>(
        [network = m_network, apiKey, profile, messages](auto sink) {
            produceStream(network, sink, apiKey, profile, messages, false);
        });
}

QCoro::Task<void>
NativeOpenAiCompatibleClient::produceOneShot(std::shared_ptr<EventSink<NativeLlmResponse>> sink,
                                             QCoro::Task<NativeLlmResponse> answer)
{
    try {
        // The task stores an exception that oneShot throws, even one thrown before its first wait,
        // and it comes out here, inside the try block.
        NativeLlmResponse response = co_await answer;
        sink->push(std::move(response));
        sink->finish();
    } catch (...) {
        // Nobody awaits this task, so an exception that left it would be lost; the sink carries it
        // to the reader.
        sink->fail(std::current_exception());
    }
}

QCoro::Task<void> NativeOpenAiCompatibleClient::produceStream(
    QPointer<QNetworkAccessManager> network, std::shared_ptr<EventSink<NativeLlmResponse>> sink,
    QString apiKey, PemmoModelProfile profile, JsonArray messages, bool reasoningAllowed)
{
    try {
        // The plain pointer is enough because this coroutine holds the sink for as long as it
        // awaits startRequest.
        const std::function<bool()> cancelled = [s = sink.get()] {
            return s->isCancelled();
        };
        bool reasoning = reasoningAllowed && profile.enableReasoning;
        QNetworkRequest request = buildRequest(apiKey, profile);
        QByteArray body = JsonValue(buildBody(profile, messages, true, reasoning)).toJsonBytes();
        QCoro::Task<ReplyPtr> starting = startRequest(network, request, body, timeoutMs(profile),
                                                      profile.timeoutSeconds, sink, cancelled);
        ReplyPtr reply = co_await starting;
        // Null means that the reader cancelled, so nothing more is pushed and neither finish nor
        // fail is called.
        if (!reply)
            co_return;
        // Broader than the test in oneShot: any 400 leads to the retry, because only the status
        // and headers have been waited for and the error text is not known yet.
        if (reasoning && statusOf(*reply) == 400) {
            // Many services refuse the reasoning keys: ask once more without
            // them; the first answer's body is left unread.
            reply.reset();
            body = JsonValue(buildBody(profile, messages, true, false)).toJsonBytes();
            // The request with its headers is reused and only the body differs. The time-out
            // starts anew.
            QCoro::Task<ReplyPtr> again = startRequest(network, request, body, timeoutMs(profile),
                                                       profile.timeoutSeconds, sink, cancelled);
            reply = co_await again;
            if (!reply)
                co_return;
        }
        const int status = statusOf(*reply);
        // This also covers the retry's answer. An error body is not a stream of events, so it is
        // read whole instead of going to the parser.
        if (!isSuccess(status)) {
            QCoro::Task<QByteArray> reading = readToEnd(reply.get());
            const QByteArray errorBody = co_await reading;
            if (NativeLlmJson::isWebPage(errorBody))
                throw NativeLlmJson::statusError(status, errorBody);
            // The body becomes the message as it came, without the unpacking of JSON errors that
            // extractErrorMessage does for one-shot answers.
            throw ModelRequestError(ModelRequestError::Kind::Status,
                                    errorBody.isEmpty() ? QStringLiteral("Model request failed")
                                                        : QString::fromUtf8(errorBody),
                                    status);
        }

        // Created only after the retry is settled, so its remembered id and usage come from a
        // single reply.
        NativeLlmStreamParser parser;
        const auto handleLines = [&](const QStringList &lines) {
            for (const QString &line : lines) {
                if (std::optional<NativeLlmResponse> piece = parser.feedLine(line)) {
                    // One batch can hold several pieces, and the reader may cancel between two of
                    // them.
                    if (sink->isCancelled())
                        return;
                    sink->push(std::move(*piece));
                }
                // Lines that follow "[DONE]" in the same batch are left out.
                if (parser.isDone())
                    return;
            }
        };
        QCoro::Task<StreamedReply::LinesEnd> streaming = StreamedReply::readLines(
            reply.get(),
            {.lines = handleLines,
             .stopped = [&] { return parser.isDone() || sink->isCancelled(); },
             .wake =
                 [&] {
                     // The sink is included so that cancelling ends a wait even while the service
                     // sends nothing.
                     return wakeOn(reply.get(), sink.get());
                 }});
        const StreamedReply::LinesEnd end = co_await streaming;
        // Pieces read before the failure have already been pushed, so a reader can get part of an
        // answer and then the error.
        if (end == StreamedReply::LinesEnd::NotUtf8)
            throw ModelRequestError(ModelRequestError::Kind::BadAnswer,
                                    QStringLiteral("The answer is not valid UTF-8"));
        // The error text has to be taken while the reply still exists, before the reset below.
        if (end == StreamedReply::LinesEnd::Failed)
            throw ModelRequestError(ModelRequestError::Kind::Connection, reply->errorString());
        // Done or cancelled: release the connection.
        reply.reset();
        if (sink->isCancelled())
            co_return;
        // Comes after all text pieces and before finish(). Its content is empty; it carries the
        // id, the token counts and the finish reason.
        if (std::optional<NativeLlmResponse> closing = parser.closingItem())
            sink->push(std::move(*closing));
        sink->finish();
    } catch (...) {
        // Takes in errors from every step above, including an invalid base address and chunks the
        // parser could not read.
        sink->fail(std::current_exception());
    }
}
