/*
 * Keeps the assistant's conversation state and runs one question at a time through it. sendMessage
 * copies the state into a Question, streamAnswer feeds stream events into that copy, and publish
 * puts it back into the state and emits changed. Coroutines can resume after the notifier is
 * destroyed or the conversation is cleared, so after a wait they test a shared alive flag first
 * and then, where it matters, the conversation number. Records are written in the background, and
 * their failures are only logged.
 */
#include "providers/assistant_provider.h"

#include "models/chat_message_record.h"
#include "platform/secure_key_store.h"
#include "providers/locale_notifier.h"
#include "providers/pemmo_persona_notifier.h"
#include "repositories/assistant_repository.h"
#include "repositories/native_llm_repository.h"
#include "services/pemmo_memory_facade.h"
#include "storage/data_repository.h"
#include "utils/logger.h"

#include <QElapsedTimer>

namespace {

// Microseconds since the first call, from a timer that wall-clock changes do not affect; 2,500,000
// ns gives 2500. Only differences between two readings mean anything. It is the default for
// m_clock.
qint64 monotonicMicros()
{
    static const QElapsedTimer timer = [] {
        QElapsedTimer started;
        started.start();
        return started;
    }();
    return timer.nsecsElapsed() / 1000;
}

QString errorTextOf(const std::exception &error)
{
    return QString::fromUtf8(error.what());
}

// Chat records are written without the caller waiting; a failure is only
// logged. Runs on the repository alone, so it may outlive the notifier.
QCoro::Task<void> storeRecord(DataRepository &repository, ChatMessageRecord record,
                              QString failureLog)
{
    try {
        // The record came in by value and lives in this coroutine's frame, so it stays valid
        // although the caller drops the task and goes on.
        QCoro::Task<void> saving = repository.saveChatMessages({record});
        co_await saving;
    } catch (const std::exception &error) {
        Logger::log(failureLog + errorTextOf(error));
    }
}

QCoro::Task<void> clearStoredHistory(DataRepository &repository)
{
    try {
        QCoro::Task<void> clearing = repository.clearChatHistory();
        co_await clearing;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Assistant] Failed to clear chat history: ")
                    + errorTextOf(error));
    }
}

// With the own model answering, it rewrites the memory's summary.
QCoro::Task<void> refreshMemorySummary(NativeLlmRepository &native, PemmoMemoryFacade &facade)
{
    try {
        const bool configured = co_await native.isConfigured();
        if (!configured)
            co_return;
        QCoro::Task<void> refreshing = facade.refreshSummaryWithLlm(native);
        co_await refreshing;
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Assistant] Memory summary refresh error: ")
                    + errorTextOf(error));
    }
}

// Serves as the placeholder that a streamed answer fills, and as the base for notices, which then
// overwrite the message type.
AssistantMessage emptyReply()
{
    AssistantMessage reply;
    reply.role = QStringLiteral("assistant");
    reply.messageType = QStringLiteral("assistant_reply");
    reply.createdAt = Timestamp::now();
    return reply;
}

} // namespace

// A question in flight: what it has built besides the published state.
struct AssistantNotifier::Question
{
    quint64 conversation = 0; // the conversation it was asked in
    // Memory and persona as they were when the question was asked; publish writes this context
    // into the state with the messages.
    AssistantClientContext context;
    // A working copy of the conversation. While the answer streams, its last item is the reply
    // being built, and the event handling relies on that.
    QList<AssistantMessage> messages;
    // Starts as the state's session and is replaced when an event brings an id.
    std::optional<qint64> sessionId;
    // Text that has arrived but is not yet merged into the last message; reasoningBuffer does the
    // same for reasoning.
    QString textBuffer;
    QString reasoningBuffer;
    qint64 lastMerge = 0;
    // Set by a usable final event. It stays empty when the stream ends without one, and
    // sendMessage then builds a result from the last message.
    std::optional<AssistantChatResult> result;
    // The tool loop ran out of rounds: its notice replaces an empty reply.
    std::optional<QString> stopNotice;
};

QString AssistantNotifier::modelFailureNotice(const ModelFailure &failure,
                                              const AppLocalizations &l10n)
{
    return l10n
        .pick(u"Your model did not answer: %1. Pemmo answered locally instead.",
              u"你的模型没有回答：%1。下面是Pemmo的本地回答。")
        .arg(modelFailureReason(failure, l10n));
}

QString AssistantNotifier::modelFailureReason(const ModelFailure &failure,
                                              const AppLocalizations &l10n)
{
    // The service's own words on one line, and not a whole error page.
    QString detail = failure.detail.simplified();
    // Counted after whitespace is collapsed: a detail of 400 characters is cut to 160 plus the
    // ellipsis.
    constexpr qsizetype kDetailLength = 160;
    if (detail.size() > kDetailLength)
        detail = detail.left(kDetailLength) + QStringLiteral("…");
    const QString status = QString::number(failure.status);
    QString reason;
    // There is no default case, so a kind added without its own case would give an empty reason.
    switch (failure.kind) {
    case ModelFailure::Kind::Refused:
        reason = l10n.pick(u"the model service refused the key (%1)", u"模型服务拒绝了密钥（%1）")
                     .arg(status);
        break;
    case ModelFailure::Kind::Status:
        // Both values go into one arg call, which fills the places in a single pass. With two
        // chained calls, a "%2" inside the first value would be taken for a place to fill.
        reason = l10n.pick(u"the model service answered with an error (%1): %2",
                           u"模型服务返回了错误（%1）：%2")
                     .arg(status, detail);
        break;
    case ModelFailure::Kind::Timeout:
        reason
            = l10n.pick(u"no answer within %1 s", u"%1 秒内没有回答").arg(failure.timeoutSeconds);
        break;
    case ModelFailure::Kind::BadAnswer:
        reason = l10n.pick(u"the model service's answer could not be read (%1)",
                           u"模型服务的回答无法读取（%1）")
                     .arg(detail);
        break;
    case ModelFailure::Kind::Connection:
        reason
            = l10n.pick(u"the model service could not be reached (%1)", u"无法连接模型服务（%1）")
                  .arg(detail);
        break;
    case ModelFailure::Kind::Other:
        reason = detail;
        break;
    case ModelFailure::Kind::WebPage:
        reason = l10n.pick(u"the base URL answered with a web page (%1), not as a model service; "
                           u"check the base URL",
                           u"Base URL 返回的是网页（%1），不是模型服务的回答，请检查 Base URL")
                     .arg(status);
        break;
    case ModelFailure::Kind::Settings:
        reason = l10n.pick(u"your model settings could not be read (set them up again in "
                           u"Model settings)",
                           u"你的模型设置无法读取（请在“使用的模型”里重新设置）");
        break;
    case ModelFailure::Kind::Keyring: {
        // Translates the failure's own keyring enum into the key store's, because
        // keyringFailureText words the latter. The starting value already covers Failed, whose
        // case changes nothing.
        SecureKeyStoreError::Reason why = SecureKeyStoreError::Reason::Failed;
        switch (failure.keyring) {
        case ModelFailure::Keyring::Refused:
            why = SecureKeyStoreError::Reason::Refused;
            break;
        case ModelFailure::Keyring::Locked:
            why = SecureKeyStoreError::Reason::Locked;
            break;
        case ModelFailure::Keyring::Unavailable:
            why = SecureKeyStoreError::Reason::Unavailable;
            break;
        case ModelFailure::Keyring::Failed:
            break;
        }
        reason = l10n.pick(u"your API key could not be read from the system keyring (%1)",
                           u"无法从系统密钥环读取你的 API Key（%1）")
                     .arg(keyringFailureText(why, l10n));
        break;
    }
    }
    return reason;
}

// Stores references to its collaborators, so they must outlive the notifier. Nothing is loaded
// here; that starts with build().
AssistantNotifier::AssistantNotifier(AssistantRepository &assistantRepository,
                                     PemmoMemoryFacade &memoryFacade, PemmoPersonaNotifier &persona,
                                     NativeLlmRepository &nativeLlmRepository,
                                     DataRepository &dataRepository, QObject *parent)
    : QObject(parent)
    , m_assistantRepository(assistantRepository)
    , m_memoryFacade(memoryFacade)
    , m_persona(persona)
    , m_nativeLlmRepository(nativeLlmRepository)
    , m_dataRepository(dataRepository)
    , m_clock(monotonicMicros)
    , m_alive(std::make_shared<bool>(true))
{
}

AssistantNotifier::~AssistantNotifier()
{
    *m_alive = false;
    // The flag is lowered before this, so if cancelling resumes the reader at once, it sees false
    // and leaves the members alone. The stream itself belongs to streamAnswer's frame.
    if (m_activeStream)
        m_activeStream->cancel();
}

void AssistantNotifier::build()
{
    // Repeated calls do nothing, so the first load is started once however often build() is
    // called.
    if (m_built)
        return;
    m_built = true;
    loadInitialState(); // runs on; the state follows through changed()
}

// Lays the chosen persona over the context from the memory facade, replacing the persona id and
// name there. It touches no member of the notifier, so a caller has to check its alive flag only
// once this returns.
QCoro::Task<AssistantClientContext> AssistantNotifier::buildContext(PemmoMemoryFacade &memoryFacade,
                                                                    PemmoPersonaNotifier &persona)
{
    QCoro::Task<AssistantClientContext> building = memoryFacade.buildAssistantContext();
    AssistantClientContext context = co_await building;
    QCoro::Task<PemmoPersonaProfile> reading = persona.future();
    const PemmoPersonaProfile profile = co_await reading;
    context.personaId = profile.id;
    context.personaName = profile.name;
    co_return context;
}

QCoro::Task<void> AssistantNotifier::loadInitialState()
{
    const std::shared_ptr<bool> alive = m_alive;
    // Numbers the loads so that a slow one cannot overwrite a newer one. If load 1 is still
    // waiting when load 2 starts, m_loadSerial is 2 and load 1 drops its result, or its error, at
    // the check.
    const quint64 serial = ++m_loadSerial;
    try {
        QCoro::Task<AssistantClientContext> building = buildContext(m_memoryFacade, m_persona);
        AssistantClientContext context = co_await building;
        if (!*alive)
            co_return;
        QCoro::Task<AssistantHomePayload> fetching
            = m_assistantRepository.fetchHomePayload(context);
        AssistantHomePayload payload = co_await fetching;
        if (!*alive)
            co_return;
        QCoro::Task<QList<ChatMessageRecord>> loading
            = m_dataRepository.loadChatHistory(kRestoredRecords);
        const QList<ChatMessageRecord> records = co_await loading;
        if (!*alive || serial != m_loadSerial)
            co_return;

        // Built aside and put in place in one go after the last wait, so listeners do not see a
        // half-filled conversation. Status and error change before the signal for the same reason.
        AssistantHomeState state;
        for (const ChatMessageRecord &record : records)
            state.messages << record.toMessage();
        // After a restart with nothing said since, the opening is not repeated.
        if (state.messages.isEmpty()
            || state.messages.last().content != payload.openingMessage.content)
            state.messages << payload.openingMessage;
        state.context = std::move(context);
        state.payload = std::move(payload);
        state.visibleCount = kInitialVisibleCount;
        m_error.clear();
        m_status = Status::Data;
        m_state = std::move(state);
        emit changed();
    } catch (const std::exception &error) {
        if (!*alive || serial != m_loadSerial)
            co_return;
        Logger::log(QStringLiteral("[Assistant] Failed to load the conversation: ")
                    + errorTextOf(error));
        m_error = errorTextOf(error);
        m_status = Status::Error;
        // An error leaves an empty state behind, so nothing of an earlier conversation shows
        // beside the message.
        m_state = AssistantHomeState {};
        emit changed();
    }
}

// Turns the shown messages into what a model may see. User messages and replies go in with their
// text trimmed; errors, model failure notices and operation results stay out. A user's " Hi ", an
// assistant_error and a blank reply give one entry, with the content "Hi".
JsonArray AssistantNotifier::buildHistory(const QList<AssistantMessage> &messages)
{
    JsonArray history;
    for (const AssistantMessage &message : messages) {
        if (message.messageType != QLatin1String("user")
            && message.messageType != QLatin1String("assistant_reply"))
            continue;
        const QString content = message.content.trimmed();
        if (content.isEmpty())
            continue;
        history.push_back(JsonObject {{QStringLiteral("role"), message.role},
                                      {QStringLiteral("content"), content}});
    }
    return history;
}

// Runs a question from the input to the stored reply: it shows the question with an empty reply,
// streams into that reply, then fetches a fresh home payload and finishes the state. Blank text,
// or a conversation that is not loaded, is ignored. An exception from the stream is shown in the
// reply and also passed to the caller.
QCoro::Task<void> AssistantNotifier::sendMessage(QString text,
                                                 QList<AssistantImageInput> imageInputs)
{
    const QString question = text.trimmed();
    if (question.isEmpty() || !hasData())
        co_return;
    // The chat's input is off while sending, but the reader can ask at any
    // time: one question at a time.
    if (m_asking || m_state.isSending)
        throw AssistantBusyError(kBusyMessage);
    // Set before the first wait. isSending turns true only with the publish below, so without this
    // flag a second question could slip in while the context is being built.
    m_asking = true;
    const std::shared_ptr<bool> alive = m_alive;
    const quint64 conversation = m_conversation;
    // A cleared conversation has let go of its question already; a newer
    // one may be running by now.
    struct Release
    {
        std::shared_ptr<bool> alive;
        bool &asking;
        const quint64 &current;
        quint64 mine;
        ~Release()
        {
            // The alive flag comes first because the other two are references into the notifier.
            // Example: asked in conversation 3, cleared to 4 and a new question started there;
            // this guard finds 4, not 3, and leaves the new question's flag set.
            if (*alive && current == mine)
                asking = false;
        }
    } release {alive, m_asking, m_conversation, conversation};

    QCoro::Task<AssistantClientContext> building = buildContext(m_memoryFacade, m_persona);
    AssistantClientContext context = co_await building;
    // While the context was built, the conversation may have been cleared or its data lost to a
    // failed reload; the question is then dropped before anything is shown.
    if (!*alive || !hasData() || m_conversation != conversation)
        co_return;

    // Lives in this frame and is passed to streamAnswer by reference, which holds because that
    // call is awaited here.
    Question q;
    q.conversation = conversation;
    q.context = std::move(context);
    q.sessionId = m_state.sessionId;
    // Taken before the question joins the messages: the question travels separately as the text,
    // and would otherwise reach the model twice.
    const JsonArray history = buildHistory(m_state.messages);
    const AssistantMessage asked = AssistantMessage::user(question);
    q.messages = m_state.messages;
    q.messages << asked << emptyReply();
    AssistantHomeState::Changes sending;
    sending.isSending = true;
    publish(q, sending);
    // Stored before the answer starts, so the question stays in the history even when the stream
    // fails.
    saveRecord(asked, std::nullopt, QStringLiteral("[Assistant] Failed to save user message: "));
    q.lastMerge = now();

    std::exception_ptr failure;
    QString failureText;
    try {
        QCoro::Task<void> streaming = streamAnswer(q, std::move(imageInputs), question, history);
        co_await streaming;
    } catch (const std::exception &error) {
        // Kept rather than handled on the spot, because what to do with it depends on the checks
        // that follow: a destroyed notifier passes it on untouched, and a cleared conversation
        // swallows it.
        failure = std::current_exception();
        failureText = errorTextOf(error);
    }
    if (!*alive) {
        if (failure)
            std::rethrow_exception(failure);
        co_return;
    }
    // Cleared meanwhile: whatever came, or broke off, is no longer wanted.
    if (m_conversation != conversation)
        co_return;
    if (failure) {
        // The stream broke off instead of reporting an error event: the
        // reply says so and the chat can be used again.
        failPlaceholder(q, failureText);
        std::rethrow_exception(failure);
    }

    // Merges text still held back when the stream ended without a final event. After a final event
    // the buffers are already empty, so the reply is not extended.
    flushPendingDeltas(q, true);
    const AssistantChatResult result
        = q.result ? *q.result : AssistantChatResult {q.sessionId, q.messages.last()};
    QCoro::Task<AssistantHomePayload> fetching = m_assistantRepository.fetchHomePayload(q.context);
    AssistantHomePayload payload = co_await fetching;
    if (!*alive || m_conversation != conversation)
        co_return;
    AssistantHomeState::Changes done;
    done.context = q.context;
    done.payload = std::move(payload);
    done.sessionId = result.sessionId;
    done.messages = q.messages;
    done.isSending = false;
    setState(m_state.copyWith(done));
    // Only the last message is stored. A model failure notice placed before it is shown in this
    // run but gets no record.
    saveRecord(q.messages.last(), result.sessionId,
               QStringLiteral("[Assistant] Failed to save assistant message: "));
}

QCoro::Task<void> AssistantNotifier::streamAnswer(Question &q,
                                                  QList<AssistantImageInput> imageInputs,
                                                  QString text, JsonArray history)
{
    const std::shared_ptr<bool> alive = m_alive;
    EventStream<AssistantStreamEvent> stream = m_assistantRepository.streamMessage(
        q.context, std::move(history), std::move(imageInputs), std::move(text), q.sessionId);
    // Points at a local of this frame, so that clearing the conversation or destroying the
    // notifier can cancel the stream. The guard below takes the pointer back before the stream
    // dies.
    m_activeStream = &stream;
    struct Forget
    {
        std::shared_ptr<bool> alive;
        EventStream<AssistantStreamEvent> *&active;
        EventStream<AssistantStreamEvent> *mine;
        ~Forget()
        {
            // Clears the pointer only if it is still this stream's: clearConversation may have
            // taken it already, and a newer question may have set its own.
            if (*alive && active == mine)
                active = nullptr;
        }
    } forget {alive, m_activeStream, &stream};

    while (true) {
        QCoro::Task<std::optional<AssistantStreamEvent>> reading = stream.next();
        std::optional<AssistantStreamEvent> event = co_await reading;
        // An empty event is the end of the stream. The alive flag is tested before m_conversation,
        // which must not be read once the notifier is gone.
        if (!*alive || !event || m_conversation != q.conversation)
            co_return;
        if (event->sessionId)
            q.sessionId = event->sessionId;
        const QString &type = event->type;
        if (type == QLatin1String("delta") || type == QLatin1String("reasoning_delta")) {
            q.textBuffer += event->delta;
            q.reasoningBuffer += event->reasoningDelta;
            // Bundles fast deltas into one update: "Hel" and "lo" arriving within the interval are
            // shown together. No timer runs, so held-back text waits for a later delta or a forced
            // merge.
            if (now() - q.lastMerge >= kMergeIntervalMicros)
                flushPendingDeltas(q);
        } else if (type == QLatin1String("final")) {
            if (!event->result)
                continue;
            // Empties the buffers before the reply is replaced. Otherwise the forced merge in
            // sendMessage would append their leftovers to the finished text.
            flushPendingDeltas(q, true);
            q.messages.last() = event->result->reply;
            // A loop stopped at its round limit has no reply text: the user
            // reads why instead of an empty bubble.
            if (q.stopNotice && q.messages.last().content.trimmed().isEmpty()) {
                // The error type also keeps this notice out of the history that buildHistory makes
                // for the next question.
                q.messages.last() = q.messages.last().copyWith(
                    *q.stopNotice, {QStringLiteral("assistant_error"), std::nullopt, std::nullopt});
                event->result->reply = q.messages.last();
            }
            publish(q);
            q.result = event->result;
        } else if (type == QLatin1String("tool_result_applied")) {
            if (!event->toolResultText)
                continue;
            // Takes the place of the text built so far; deltas that follow are added to it.
            q.messages.last() = q.messages.last().copyWith(*event->toolResultText);
            publish(q);
        } else if (type == QLatin1String("error")) {
            flushPendingDeltas(q, true);
            // An error event does not throw. The loop reads on, and sendMessage finishes on its
            // normal path with this message as the stored reply.
            const QString errorText = event->message.value_or(kDefaultError);
            LlmCallMetadata metadata;
            metadata.source = QStringLiteral("backend");
            q.messages.last() = q.messages.last().copyWith(
                kErrorPrefix + errorText,
                {QStringLiteral("assistant_error"), std::nullopt, metadata});
            publish(q);
        } else if (type == QLatin1String("model_failed")) {
            if (!event->modelFailure)
                continue;
            // The notice stands before the reply that the local responder
            // gives instead; it is not part of the history sent to a model.
            flushPendingDeltas(q, true);
            const AppLocalizations &l10n
                = m_locale ? m_locale->localizations() : lookupAppLocalizations(u"zh");
            AssistantMessage notice = emptyReply();
            notice.messageType = QStringLiteral("model_failure");
            notice.content = modelFailureNotice(*event->modelFailure, l10n);
            // Goes in just before the last item: question, reply becomes question, notice, reply.
            // The reply stays last, where later deltas expect it.
            q.messages.insert(q.messages.size() - 1, notice);
            publish(q);
        } else if (type == QLatin1String("tool_loop_stopped")) {
            // Only remembered here; it is used when the final event brings a reply without text.
            q.stopNotice = event->message;
        } else if (type == QLatin1String("tool_call_pending_confirm")) {
            if (!event->pendingToolCall)
                continue;
            AssistantHomeState::Changes pending;
            // The state keeps the pending call until confirmToolCall or clearConversation removes
            // it, while this loop goes on to wait for the next event.
            pending.pendingToolCall = event->pendingToolCall;
            publish(q, pending);
        }
    }
}

// Ends a question whose stream threw. Partial text is merged first and then replaced by the error
// message, so the buffers are empty and the reader sees one clear reply, which is stored as well.
void AssistantNotifier::failPlaceholder(Question &q, const QString &errorText)
{
    if (q.conversation != m_conversation)
        return;
    flushPendingDeltas(q, true);
    const QString text = AssistantRepository::backendErrorMessage(errorText);
    q.messages.last()
        = q.messages.last().copyWith(text, {QStringLiteral("assistant_error"), {}, std::nullopt});
    AssistantHomeState::Changes done;
    done.context = q.context;
    done.messages = q.messages;
    done.sessionId = q.sessionId;
    done.isSending = false;
    // Goes past publish, which would set isSending back to true.
    setState(m_state.copyWith(done));
    saveRecord(q.messages.last(), q.sessionId,
               QStringLiteral("[Assistant] Failed to save assistant message: "));
}

// Moves the buffered text into the last message and publishes it: "Hel" with "lo" waiting becomes
// "Hello". With force it publishes even when nothing is waiting, and the merge interval starts
// anew.
void AssistantNotifier::flushPendingDeltas(Question &q, bool force)
{
    if (!force && q.textBuffer.isEmpty() && q.reasoningBuffer.isEmpty())
        return;
    // last() must not be called on an empty list, so the buffers are dropped instead.
    if (q.messages.isEmpty()) {
        q.textBuffer.clear();
        q.reasoningBuffer.clear();
        return;
    }
    AssistantMessage &last = q.messages.last();
    last = last.copyWith(last.content + q.textBuffer,
                         {std::nullopt, last.reasoningContent + q.reasoningBuffer, std::nullopt});
    q.textBuffer.clear();
    q.reasoningBuffer.clear();
    q.lastMerge = now();
    publish(q);
}

void AssistantNotifier::publish(const Question &q, const AssistantHomeState::Changes &extra)
{
    // A question of a cleared conversation shows nothing more.
    if (q.conversation != m_conversation)
        return;
    // The question's own fields are written over the extras, so a caller can add a pending tool
    // call but cannot end the sending state from here.
    AssistantHomeState::Changes changes = extra;
    changes.context = q.context;
    changes.messages = q.messages;
    changes.sessionId = q.sessionId;
    changes.isSending = true;
    setState(m_state.copyWith(changes));
}

void AssistantNotifier::setState(const AssistantHomeState &state)
{
    // Assigned before the signal, so a slot that reads the notifier back gets the new state.
    m_state = state;
    emit changed();
}

void AssistantNotifier::saveRecord(const AssistantMessage &message, std::optional<qint64> sessionId,
                                   const QString &failureLog)
{
    // The returned task is dropped on purpose: storeRecord catches the store's exceptions itself,
    // and the record is built here, so later changes to the message do not reach it.
    storeRecord(m_dataRepository, ChatMessageRecord::fromMessage(message, sessionId), failureLog);
}

// Starts over with just the opening message. Raising the conversation number is what detaches a
// running question: one asked in conversation 3 finds 4 after its next wait and stops publishing
// and storing.
void AssistantNotifier::clearConversation()
{
    if (!hasData())
        return;
    // The question being answered belongs to the old conversation.
    ++m_conversation;
    // Released here because the old question's guard no longer does it once the number has
    // changed; a new question can be asked at once.
    m_asking = false;
    // Copied before the state below drops the pending call, since the id is still needed to
    // decline it.
    const std::optional<QString> waitingTool = m_state.pendingToolCall
        ? std::optional<QString>(m_state.pendingToolCall->id)
        : std::nullopt;
    AssistantHomeState::Changes changes;
    changes.messages = QList<AssistantMessage> {m_state.payload.openingMessage};
    changes.visibleCount = kInitialVisibleCount;
    changes.clearSessionId = true;
    changes.isSending = false;
    changes.clearPendingToolCall = true;
    setState(m_state.copyWith(changes));
    // After the question's own records: the store runs its jobs in order.
    clearStoredHistory(m_dataRepository);
    // The action the answer waited on is no longer asked about: declined.
    if (waitingTool) {
        if (const std::shared_ptr<PemmoToolOrchestrator> loop
            = m_nativeLlmRepository.currentToolOrchestrator())
            loop->confirmToolCall(*waitingTool, false);
    }
    // The member is emptied before cancelling. If cancel resumes the reader at once, its guard
    // finds the pointer no longer its own and leaves it alone.
    if (EventStream<AssistantStreamEvent> *answering = std::exchange(m_activeStream, nullptr))
        answering->cancel();
    // Runs on by itself, and ends without doing anything when the user has no model configured.
    refreshMemorySummary(m_nativeLlmRepository, m_memoryFacade);
}

// Shows the outcome of an operation in the chat. No record is written for it here, and its type
// keeps it out of the history sent to a model.
void AssistantNotifier::appendAssistantMessage(const QString &text)
{
    if (!hasData())
        return;
    AssistantMessage message = emptyReply();
    message.messageType = QStringLiteral("operation_result");
    message.content = text;
    AssistantHomeState::Changes changes;
    changes.messages = m_state.messages;
    changes.messages->append(message);
    setState(m_state.copyWith(changes));
}

void AssistantNotifier::confirmToolCall(bool approved)
{
    if (!hasData() || !m_state.pendingToolCall)
        return;
    // Told before the state drops the call, because the id is read from there. Without a running
    // loop the question is still taken off the screen.
    if (const std::shared_ptr<PemmoToolOrchestrator> loop
        = m_nativeLlmRepository.currentToolOrchestrator())
        loop->confirmToolCall(m_state.pendingToolCall->id, approved);
    AssistantHomeState::Changes changes;
    changes.clearPendingToolCall = true;
    setState(m_state.copyWith(changes));
}

void AssistantNotifier::loadMoreMessages()
{
    // The count may end up above the number of messages, since it grows by whole steps; this test
    // then stops it from growing further.
    if (!hasData() || m_state.visibleCount >= m_state.messages.size())
        return;
    AssistantHomeState::Changes changes;
    changes.visibleCount = m_state.visibleCount + kVisibleStep;
    setState(m_state.copyWith(changes));
}

// Refreshes context and payload but keeps the session, unlike a change of account.
QCoro::Task<void> AssistantNotifier::refreshHome()
{
    QCoro::Task<void> refreshing = refresh(false);
    co_await refreshing;
}

QCoro::Task<void> AssistantNotifier::handleAuthSessionChanged()
{
    QCoro::Task<void> refreshing = refresh(true);
    co_await refreshing;
}

QCoro::Task<void> AssistantNotifier::refresh(bool clearSession)
{
    const std::shared_ptr<bool> alive = m_alive;
    // Nothing to refresh yet, as after a failed start: this becomes a full load, with the loading
    // status shown first.
    if (!hasData()) {
        m_status = Status::Loading;
        m_error.clear();
        emit changed();
        QCoro::Task<void> loading = loadInitialState();
        co_await loading;
        co_return;
    }
    if (clearSession) {
        // The old account's session must not carry over, even when the
        // refresh below fails.
        AssistantHomeState::Changes cleared;
        cleared.clearSessionId = true;
        setState(m_state.copyWith(cleared));
    }
    try {
        QCoro::Task<AssistantClientContext> building = buildContext(m_memoryFacade, m_persona);
        AssistantClientContext context = co_await building;
        if (!*alive)
            co_return;
        QCoro::Task<AssistantHomePayload> fetching
            = m_assistantRepository.fetchHomePayload(context);
        AssistantHomePayload payload = co_await fetching;
        if (!*alive || !hasData())
            co_return;
        AssistantHomeState::Changes changes;
        // An opening that nothing has followed yet speaks of the shelf as it
        // is now: it follows the new payload. Once something was said after
        // it, it is history and stays as it was.
        if (!m_state.isSending && !m_state.messages.isEmpty()) {
            const AssistantMessage &last = m_state.messages.last();
            const AssistantMessage &shownOpening = m_state.payload.openingMessage;
            if (last.role == shownOpening.role && last.content == shownOpening.content
                && last.content != payload.openingMessage.content) {
                // Changed in a copy. Writing to its last item detaches it from the state's list,
                // which the two references above still read. Example: the last message is the old
                // opening "A" and the payload brings "B", so "B" replaces it; with "Hi" after "A",
                // both stay.
                changes.messages = m_state.messages;
                changes.messages->last() = payload.openingMessage;
            }
        }
        changes.context = std::move(context);
        // Moved only now, because the comparison above still needs the new opening. A failure
        // before this point leaves the shown conversation as it was.
        changes.payload = std::move(payload);
        setState(m_state.copyWith(changes));
    } catch (const std::exception &error) {
        if (*alive)
            Logger::log(QStringLiteral("[Assistant] Home refresh failed: ") + errorTextOf(error));
    }
}

// The home refresh comes after the clearing, so the new context is built from the emptied memory.
// If clearing throws, the exception goes to the caller and no refresh runs.
QCoro::Task<void> AssistantNotifier::clearUserMemory()
{
    const std::shared_ptr<bool> alive = m_alive;
    QCoro::Task<void> clearing = m_memoryFacade.clearUserMemory();
    co_await clearing;
    if (!*alive)
        co_return;
    QCoro::Task<void> refreshing = refreshHome();
    co_await refreshing;
}
