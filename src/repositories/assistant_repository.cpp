/*
 * Fetches the home payload, streams chat answers and uploads events. streamMessage() hands its
 * input to answer(), which picks the source: the own model when configured, the local responder
 * when that model fails a question without pictures, otherwise the backend through
 * streamBackend(). The home payload and the chat stream are awaited in rounds: a wait ends on a
 * sign of the reply, at the idle limit or, for the chat, on the reader's cancel, and the
 * conditions are then checked again. fetchHomePayload() falls back to local content on an
 * exception, while logEvent() logs it and ends.
 */
#include "repositories/assistant_repository.h"

#include "repositories/native_llm_repository.h"
#include "services/assistant_local_responder.h"
#include "services/assistant_stream_reader.h"
#include "services/backend_auth_store.h"
#include "services/pemmo_model_store.h"
#include "services/streamed_reply.h"
#include "utils/completion.h"
#include "utils/logger.h"

#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QStringDecoder>
#include <QTimer>

#include <qcoro/qcoronetworkreply.h>

namespace {

using StreamedReply::isSuccess;
using StreamedReply::ReplyPtr;
using StreamedReply::statusKnown;
using StreamedReply::statusOf;

// Watches a reply for silence: expires when nothing (headers, data, the end)
// has arrived for the limit.
class IdleWatch : public QObject
{
public:
    IdleWatch(QNetworkReply *reply, int limitMs)
    {
        m_timer.setSingleShot(true);
        m_timer.setInterval(limitMs);
        // Starting a running timer sets it back to the full limit, so only an unbroken silence
        // runs it down.
        const auto restart = [this] {
            m_timer.start();
        };
        connect(reply, &QNetworkReply::readyRead, this, restart);
        connect(reply, &QNetworkReply::metaDataChanged, this, restart);
        // Connected before the wakes that wakeOnReply() adds to the same timer. Qt calls slots in
        // connection order, so expired() is already true when a waiting coroutine resumes. The
        // flag is not reset: data that comes later does not undo an expiry.
        connect(&m_timer, &QTimer::timeout, this, [this] { m_expired = true; });
        m_timer.start();
    }

    bool expired() const { return m_expired; }
    QTimer *timer() { return &m_timer; }

private:
    QTimer m_timer;
    bool m_expired = false;
};

// Wakes on the next sign of the reply (data, headers, end), at the idle
// limit, or when the reader cancels.
std::shared_ptr<Completion> wakeOnReply(QNetworkReply *reply, IdleWatch &watch,
                                        EventSinkSignals *cancelSource)
{
    std::shared_ptr<Completion> wake = StreamedReply::wakeOn(reply, cancelSource);
    // The slot holds a plain pointer, since a shared one would let the connection keep its own
    // target alive. With the Completion as context object, the connection goes when it is
    // destroyed, so wakes from earlier rounds do not pile up on the timer.
    Completion *target = wake.get();
    QObject::connect(watch.timer(), &QTimer::timeout, target, [target] { target->complete(); });
    return wake;
}

// Resumes on the next sign of the reply, at the idle limit, or when the
// reader cancels.
QCoro::Task<void> waitForReply(QNetworkReply *reply, IdleWatch &watch,
                               EventSinkSignals *cancelSource)
{
    // Held in this frame, so the Completion lives until the wait is over.
    std::shared_ptr<Completion> wake = wakeOnReply(reply, watch, cancelSource);
    QCoro::Task<QVariant> waiting = wake->wait();
    co_await waiting;
}

AssistantStreamEvent eventOf(const QString &type, std::optional<qint64> sessionId)
{
    AssistantStreamEvent event;
    event.type = type;
    event.sessionId = sessionId;
    return event;
}

// One line for the log: the kind, the status or time-out, and the failure's
// own words (never the key: the own-model repository blanks it out).
QString modelFailureLogText(const ModelFailure &failure)
{
    // Indexed by the numeric value of ModelFailure::Kind, so the names must keep the enum's order,
    // and a new kind needs its entry at the matching place or the lookup goes wrong.
    static const char *const kinds[]
        = {"refused", "status",   "timeout",  "bad_answer", "connection",
           "other",   "web_page", "settings", "keyring"};
    QString text = QStringLiteral("kind=") + QLatin1String(kinds[int(failure.kind)]);
    if (failure.status != 0)
        text += QStringLiteral(" status=") + QString::number(failure.status);
    if (failure.kind == ModelFailure::Kind::Timeout)
        text += QStringLiteral(" seconds=") + QString::number(failure.timeoutSeconds);
    return text + QStringLiteral(" detail=") + failure.detail;
}

QNetworkRequest jsonRequest(const QUrl &url, const QString &token)
{
    QNetworkRequest request(url);
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    request.setRawHeader("Authorization", "Bearer " + token.toUtf8());
    return request;
}

} // namespace

// Looks for the most telling text in an error answer. A body that is not JSON is shown as it is,
// or as the status line when empty; JSON other than an object gives the status line.
AssistantBackendException AssistantBackendException::fromStatus(int statusCode, const QString &body)
{
    const QString start = QStringLiteral("请求失败 (%1)").arg(statusCode);
    const QString rawOrStart = body.isEmpty() ? start : body;
    const std::optional<JsonValue> json = JsonValue::parse(QStringView(body));
    if (!json)
        return AssistantBackendException(rawOrStart);
    if (!json->isObject())
        return AssistantBackendException(start);
    // The first key that is present and not null decides. {"detail":null,"message":"busy"} gives
    // "busy"; {"detail":[1]} gives the whole body, since a value that is not a string ends the
    // search too; {} falls through to the status line.
    for (const QStringView key : {u"detail", u"message", u"error"}) {
        const JsonValue *field = json->objectRef().find(key);
        if (!field || field->isNull())
            continue;
        if (field->isString())
            return AssistantBackendException(field->stringRef());
        return AssistantBackendException(rawOrStart);
    }
    return AssistantBackendException(start);
}

AssistantRepository::AssistantRepository(QNetworkAccessManager &network, BackendAuthStore &auth,
                                         QString baseUrl, NativeLlmRepository *nativeLlmRepository)
    : m_network(network)
    , m_auth(auth)
    , m_baseUrl(std::move(baseUrl))
    , m_nativeLlmRepository(nativeLlmRepository)
{
}

// logEvent() coroutines share this flag and may outlive the repository; the flag tells them not to
// touch its members any more.
AssistantRepository::~AssistantRepository()
{
    *m_alive = false;
}

// Joins base and path with a single slash: a base path of "/api/" and "/assistant/events" give
// "/api/assistant/events". One trailing slash is dropped, and `path` must bring its own leading
// one.
QUrl AssistantRepository::uri(const QString &baseUrl, const QString &path)
{
    if (baseUrl.startsWith(QLatin1String("http://"))
        || baseUrl.startsWith(QLatin1String("https://"))) {
        // Only the path part is changed, so a query in the base address stays behind the joined
        // path; plain text joining would put the path after it.
        QUrl url(baseUrl);
        QString basePath = url.path();
        if (basePath.endsWith(QLatin1Char('/')))
            basePath.chop(1);
        url.setPath(basePath + path);
        return url;
    }
    QString base = baseUrl;
    if (base.endsWith(QLatin1Char('/')))
        base.chop(1);
    return QUrl(base + path);
}

// Signed out and an empty stored token both come back as an empty string, so callers need one
// test.
QCoro::Task<QString> AssistantRepository::accessToken()
{
    QCoro::Task<std::optional<QString>> reading = m_auth.getAccessToken();
    const std::optional<QString> token = co_await reading;
    co_return token.value_or(QString());
}

QCoro::Task<bool> AssistantRepository::shouldUseCustomModel()
{
    if (!m_nativeLlmRepository)
        co_return false;
    // Unreadable settings throw from here; answer() treats that as a failure of the own model,
    // fetchHomePayload() as a reason for local content.
    QCoro::Task<bool> asking = m_nativeLlmRepository->isConfigured();
    co_return co_await asking;
}

QString AssistantRepository::backendErrorMessage(const QString &errorText)
{
    QString text = errorText;
    const qsizetype at = text.indexOf(QLatin1String("Exception: "));
    // Drops the first "Exception: " (11 characters) wherever it stands: "Exception: no route"
    // becomes "no route". If only blanks remain, the general network message is used.
    if (at >= 0)
        text.remove(at, 11);
    if (text.trimmed().isEmpty())
        return kNetworkFailed;
    return text;
}

AssistantStreamEvent AssistantRepository::backendUnavailable(const QString &message,
                                                             std::optional<qint64> sessionId)
{
    AssistantStreamEvent event = eventOf(QStringLiteral("error"), sessionId);
    event.message = message;
    return event;
}

// Gives a local answer the same shape as a streamed one: a start event, one delta per character
// and a final event with the whole result. An empty answer still gives start and final.
std::vector<AssistantStreamEvent>
AssistantRepository::localMessageEvents(const AssistantClientContext &context,
                                        const QString &message, std::optional<qint64> sessionId)
{
    const AssistantChatResult result = AssistantLocalResponder::chat(context, sessionId, message);
    std::vector<AssistantStreamEvent> events;
    events.push_back(eventOf(QStringLiteral("start"), result.sessionId));
    const QString &content = result.reply.content;
    for (qsizetype i = 0; i < content.size();) {
        // A surrogate pair goes out as one delta, because half of it is not valid text. "A"
        // followed by an emoji has size 3 and gives deltas of length 1 and 2.
        const qsizetype length = (content.at(i).isHighSurrogate() && i + 1 < content.size()
                                  && content.at(i + 1).isLowSurrogate())
            ? 2
            : 1;
        AssistantStreamEvent delta = eventOf(QStringLiteral("delta"), result.sessionId);
        delta.delta = content.mid(i, length);
        events.push_back(std::move(delta));
        i += length;
    }
    AssistantStreamEvent final = eventOf(QStringLiteral("final"), result.sessionId);
    final.result = result;
    events.push_back(std::move(final));
    return events;
}

QString AssistantRepository::decodeBody(const QByteArray &body, const QByteArray &contentType)
{
    QByteArray charset;
    // The first part is the media type and the rest are parameters. For `text/plain;
    // charset="utf-8"` the 8 characters of "charset=" are cut and the quotes removed, which leaves
    // utf-8. If the parameter is repeated, the last one counts.
    const QList<QByteArray> parts = contentType.split(';');
    for (const QByteArray &part : parts.mid(1)) {
        const QByteArray parameter = part.trimmed();
        if (parameter.toLower().startsWith("charset="))
            charset = parameter.mid(8).trimmed().replace('"', QByteArray());
    }
    if (charset.isEmpty()) {
        const QByteArray mediaType = parts.value(0).trimmed().toLower();
        // Without a charset, any media type containing "json", such as application/problem+json,
        // is read as UTF-8, and everything else, a missing header included, as Latin-1.
        charset = mediaType.contains("json") ? QByteArray("utf-8") : QByteArray("latin1");
    }
    QStringDecoder decoder(charset.constData());
    if (!decoder.isValid())
        throw AppError(QStringLiteral("Unsupported character set: ")
                       + QString::fromLatin1(charset));
    return decoder.decode(body);
}

QString AssistantRepository::idleTimeoutMessage() const
{
    // Rounded up to whole seconds: 1500 ms is shown as 2, and a limit under one second as 1
    // instead of 0.
    return QStringLiteral("等待回复超过 %1 秒，请稍后再试。").arg((m_idleTimeoutMs + 999) / 1000);
}

QCoro::Task<AssistantHomePayload>
AssistantRepository::fetchHomePayload(AssistantClientContext context)
{
    try {
        const bool custom = co_await shouldUseCustomModel();
        // With an own model set up, the backend is not asked at all; that case and an empty token
        // both fall through to the local payload.
        if (!custom) {
            QCoro::Task<QString> reading = accessToken();
            const QString token = co_await reading;
            if (!token.isEmpty()) {
                QCoro::Task<AssistantHomePayload> requesting = requestHomePayload(token, context);
                co_return co_await requesting;
            }
        }
    } catch (const std::exception &) {
        // Any failure gives the local payload, silently.
    }
    co_return AssistantLocalResponder::buildHomePayload(context);
}

QCoro::Task<AssistantHomePayload>
AssistantRepository::requestHomePayload(QString token, AssistantClientContext context)
{
    const JsonObject body {{QStringLiteral("context"), context.toJson()}};
    QNetworkRequest request
        = jsonRequest(uri(m_baseUrl, QStringLiteral("/assistant/home-context")), token);
    ReplyPtr reply(m_network.post(request, JsonValue(body).toJsonBytes()));
    IdleWatch watch(reply.get(), m_idleTimeoutMs);
    // The wake does not say what happened, so both conditions are tested again after each one.
    while (!reply->isFinished() && !watch.expired()) {
        QCoro::Task<void> waiting = waitForReply(reply.get(), watch, nullptr);
        co_await waiting;
    }
    // Asks the reply and not the watch, so an answer that finished just as the limit ran out is
    // still used.
    if (!reply->isFinished())
        throw AppError(idleTimeoutMessage());
    // Finished without a status means that no HTTP answer came, so the network error text is all
    // there is to report.
    if (!statusKnown(*reply))
        throw AppError(reply->errorString());
    const int status = statusOf(*reply);
    const QByteArray raw = reply->readAll();
    const QByteArray contentType = reply->header(QNetworkRequest::ContentTypeHeader).toByteArray();
    if (!isSuccess(status))
        throw AssistantBackendException::fromStatus(status, decodeBody(raw, contentType));
    const QString text = decodeBody(raw, contentType);
    // A success with an empty body counts as an empty object, not as a malformed answer.
    if (text.isEmpty())
        co_return AssistantHomePayload::fromJson(JsonObject {});
    const std::optional<JsonValue> json = JsonValue::parse(QStringView(text));
    if (!json || !json->isObject())
        throw AppError(QStringLiteral("The home payload is not a JSON object"));
    co_return AssistantHomePayload::fromJson(json->objectRef());
}

EventStream<AssistantStreamEvent>
AssistantRepository::streamMessage(AssistantClientContext context, JsonArray history,
                                   QList<AssistantImageInput> imageInputs, QString message,
                                   std::optional<qint64> sessionId)
{
    return EventStream<AssistantStreamEvent>(
        [this, context = std::move(context), history = std::move(history),
         imageInputs = std::move(imageInputs), message = std::move(message), sessionId](auto sink) {
            // answer() is static and takes its arguments by value, so its coroutine frame owns
            // them after this call has returned.
            answer(this, sink, context, history, imageInputs, message, sessionId);
        });
}

// Sends one answer into the sink. Cancellation is checked after the waits, before more work
// starts. Backend trouble and a missing token become an "error" event followed by a normal finish;
// what reaches the outer catch fails the stream itself.
QCoro::Task<void> AssistantRepository::answer(AssistantRepository *self, Sink sink,
                                              AssistantClientContext context, JsonArray history,
                                              QList<AssistantImageInput> imageInputs,
                                              QString message, std::optional<qint64> sessionId)
{
    try {
        bool custom = false;
        std::optional<ModelFailure> failure;
        try {
            QCoro::Task<bool> asking = self->shouldUseCustomModel();
            custom = co_await asking;
        } catch (const ModelConfigError &error) {
            // Own-model settings that cannot be read fail the own model like
            // any other of its failures. A question with pictures goes on as
            // without an own model, which refuses it.
            if (imageInputs.isEmpty())
                failure = NativeLlmRepository::describeFailure(error, QString());
        }
        if (sink->isCancelled())
            co_return;
        if (custom) {
            EventStream<AssistantStreamEvent> events = self->m_nativeLlmRepository->streamMessage(
                context, std::move(history), imageInputs, message, sessionId);
            // Declared after `events` and so destroyed before it, which cuts the connection while
            // the captured reference is still valid. Through it, a cancel by the reader also
            // cancels the own model's stream.
            QObject guard;
            QObject::connect(sink.get(), &EventSinkSignals::cancelled, &guard,
                             [&events] { events.cancel(); });
            try {
                while (true) {
                    QCoro::Task<std::optional<AssistantStreamEvent>> reading = events.next();
                    std::optional<AssistantStreamEvent> event = co_await reading;
                    if (!event || sink->isCancelled())
                        break;
                    sink->push(std::move(*event));
                }
            } catch (const std::exception &error) {
                // Pictures need the model: its failure is the answer's.
                if (!imageInputs.isEmpty())
                    throw;
                // Parts of the model's answer may already have been pushed; the model_failed event
                // and a complete local answer follow them.
                failure = NativeLlmRepository::describeFailure(error, QString());
            }
            if (sink->isCancelled())
                co_return;
        }
        if (failure) {
            // The local responder answers, and the chat says why the user's
            // model did not.
            Logger::log(QStringLiteral("[Pemmo][Model] Own model failed, answering locally: ")
                        + modelFailureLogText(*failure));
            AssistantStreamEvent failed = eventOf(QStringLiteral("model_failed"), sessionId);
            failed.modelFailure = failure;
            sink->push(std::move(failed));
            for (AssistantStreamEvent &event : localMessageEvents(context, message, sessionId))
                sink->push(std::move(event));
        }
        // The own model has answered, or the local responder has in its place. Going on from here
        // would send the question to the backend as well and add a second answer.
        if (custom || failure) {
            sink->finish();
            co_return;
        }
        if (!imageInputs.isEmpty())
            throw UnsupportedAssistantOperation(kImageNeedsCustomModel);

        QCoro::Task<QString> reading = self->accessToken();
        const QString token = co_await reading;
        if (sink->isCancelled())
            co_return;
        if (token.isEmpty()) {
            sink->push(backendUnavailable(kSignInForCloudChat, sessionId));
            sink->finish();
            co_return;
        }
        try {
            QCoro::Task<void> streaming
                = streamBackend(self, sink, token, std::move(context), message, sessionId);
            co_await streaming;
        } catch (const std::exception &error) {
            // Turned into an event so that the reader gets a readable message and the stream still
            // ends through finish().
            sink->push(backendUnavailable(backendErrorMessage(QString::fromUtf8(error.what())),
                                          sessionId));
        }
        sink->finish();
    } catch (...) {
        sink->fail(std::current_exception());
    }
}

QCoro::Task<void> AssistantRepository::streamBackend(AssistantRepository *self, Sink sink,
                                                     QString token, AssistantClientContext context,
                                                     QString message,
                                                     std::optional<qint64> sessionId)
{
    const JsonObject body {
        {QStringLiteral("message"), message},
        {QStringLiteral("session_id"), sessionId},
        {QStringLiteral("scene"), "home"},
        {QStringLiteral("context"), context.toJson()},
    };
    QNetworkRequest request
        = jsonRequest(uri(self->m_baseUrl, QStringLiteral("/assistant/chat/stream")), token);
    ReplyPtr reply(self->m_network.post(request, JsonValue(body).toJsonBytes()));
    IdleWatch watch(reply.get(), self->m_idleTimeoutMs);
    // The last use of `self`: from here on the coroutine works with its own reply, watch, sink and
    // this copy of the message.
    const QString idleMessage = self->idleTimeoutMessage();

    // Waits for the status only, not for the end of the reply, so that the answer can be passed on
    // while it is still arriving.
    while (!reply->isFinished() && !statusKnown(*reply) && !sink->isCancelled()) {
        if (watch.expired())
            throw AppError(idleMessage);
        QCoro::Task<void> waiting = waitForReply(reply.get(), watch, sink.get());
        co_await waiting;
    }
    if (sink->isCancelled())
        co_return;
    if (!statusKnown(*reply))
        throw AppError(reply->errorString());
    const int status = statusOf(*reply);
    if (!isSuccess(status)) {
        QByteArray errorBody;
        // The error text may come in pieces, and fromStatus() can only parse it whole, so the body
        // is collected until the reply ends.
        while (!reply->isFinished() && !sink->isCancelled()) {
            if (watch.expired())
                throw AppError(idleMessage);
            errorBody += reply->readAll();
            QCoro::Task<void> waiting = waitForReply(reply.get(), watch, sink.get());
            co_await waiting;
        }
        if (sink->isCancelled())
            co_return;
        // Takes the bytes that came together with the end of the reply, after the last read in the
        // loop.
        errorBody += reply->readAll();
        throw AssistantBackendException::fromStatus(status, QString::fromUtf8(errorBody));
    }

    // One batch of lines can yield several events and the reader may cancel in between, so this is
    // checked for each event.
    const auto pass = [&sink](AssistantStreamEvent event) {
        if (!sink->isCancelled())
            sink->push(std::move(event));
    };
    // The callbacks refer to locals of this frame. That holds because the task is awaited right
    // here, so the frame outlives it.
    QCoro::Task<StreamedReply::LinesEnd> streaming = StreamedReply::readLines(
        reply.get(),
        {.lines = [&pass](const QStringList &lines) { AssistantStreamReader::handle(lines, pass); },
         .stopped = [&sink] { return sink->isCancelled(); },
         .wake =
             [&] {
                 // Checked before each new wait; the exception leaves through readLines() and
                 // reaches answer(), which shows it as an error event.
                 if (watch.expired())
                     throw AppError(idleMessage);
                 return wakeOnReply(reply.get(), watch, sink.get());
             }});
    const StreamedReply::LinesEnd end = co_await streaming;
    // Any other end, a cancel by the reader included, returns normally.
    if (end == StreamedReply::LinesEnd::NotUtf8)
        throw AppError(AssistantStreamReader::notUtf8Message());
    if (end == StreamedReply::LinesEnd::Failed)
        throw AppError(reply->errorString());
}

// Makes one attempt to upload an event and keeps exceptions to itself, since the caller runs it in
// the background.
QCoro::Task<void> AssistantRepository::logEvent(AssistantEvent event)
{
    const std::shared_ptr<bool> alive = m_alive;
    try {
        QCoro::Task<QString> reading = accessToken();
        const QString token = co_await reading;
        // The flag is tested before m_baseUrl and m_network are used, because the repository may
        // have gone during the wait for the token. The copy of the shared pointer keeps the flag
        // itself readable.
        if (!*alive || token.isEmpty())
            co_return;
        QNetworkRequest request
            = jsonRequest(uri(m_baseUrl, QStringLiteral("/assistant/events")), token);
        // Qt aborts the upload when no data moves for this long, which ends the wait below.
        request.setTransferTimeout(kEventTimeoutMs);
        const QByteArray body = JsonValue(event.toUploadJson()).toJsonBytes();
        // The network manager owns the reply and may delete it during the wait; the guarded
        // pointer then turns null and deleteLater() is skipped.
        QPointer<QNetworkReply> reply = m_network.post(request, body);
        co_await reply.data();
        if (reply)
            reply->deleteLater();
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Assistant][Warning] Event upload dropped: ")
                    + QString::fromUtf8(error.what()));
    }
}
