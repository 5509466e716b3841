/*
 * Runs a chat between the model and the app's tools as one coroutine that pushes events into a
 * stream. Each round sends the whole message list to callLlm, then answers the tool calls of that
 * turn by appending tool messages, which the next round sends back. Queries go straight to the
 * executor. Actions park the coroutine on a completion kept in m_pending under the call id, until
 * confirmToolCall, cancelPendingToolCalls or the reader's cancellation resolves it. The derived
 * class supplies the model call and the wording of the user message.
 */
#include "services/pemmo_tool_orchestrator.h"

#include "services/assistant_action_executor.h"
#include "services/native_openai_compatible_client.h"
#include "services/pemmo_tool_registry.h"
#include "utils/completion.h"
#include "utils/logger.h"

namespace {

// Fills only what the events share; the caller sets the field that belongs to its type, such as
// pendingToolCall or message.
AssistantStreamEvent streamEvent(const QString &type, std::optional<qint64> sessionId)
{
    AssistantStreamEvent event;
    event.type = type;
    event.sessionId = sessionId;
    return event;
}

// Rebuilds the model's own turn for the message list. The chat format wants it ahead of the tool
// messages that answer its call ids, and wants the arguments as a string: an object with book_id 7
// goes in as the JSON text of that object, not as a nested object. Empty content is sent as a
// default JsonValue instead of an empty string.
JsonObject assistantTurn(const OrchestratorLlmResponse &turn)
{
    JsonArray calls;
    for (const LlmToolCall &call : turn.toolCalls) {
        calls.push_back(JsonObject {
            {QStringLiteral("id"), call.id},
            {QStringLiteral("type"), "function"},
            {QStringLiteral("function"),
             JsonObject {{QStringLiteral("name"), call.name},
                         {QStringLiteral("arguments"), JsonValue(call.arguments).toJsonText()}}},
        });
    }
    return JsonObject {
        {QStringLiteral("role"), "assistant"},
        {QStringLiteral("content"), turn.content.isEmpty() ? JsonValue() : JsonValue(turn.content)},
        {QStringLiteral("tool_calls"), std::move(calls)},
    };
}

// Answers one tool call; callId has to be the id from the assistant turn, since that is how the
// model pairs a result with its request.
JsonObject toolMessage(const QString &callId, const QString &content)
{
    return JsonObject {
        {QStringLiteral("role"), "tool"},
        {QStringLiteral("tool_call_id"), callId},
        {QStringLiteral("content"), content},
    };
}

QString jsonText(const JsonObject &object)
{
    return JsonValue(object).toJsonText();
}

} // namespace

PemmoToolOrchestrator::PemmoToolOrchestrator(DataRepository &repository)
    : m_executor(repository)
{
}

PemmoToolOrchestrator::~PemmoToolOrchestrator()
{
    cancelPendingToolCalls();
}

void PemmoToolOrchestrator::confirmToolCall(const QString &callId, bool approved)
{
    // take() removes the entry before it is completed, so a second answer for the same id finds
    // nothing, and a loop resumed by complete() no longer sees this entry.
    if (const std::shared_ptr<Completion> pending = m_pending.take(callId))
        pending->complete(approved);
}

void PemmoToolOrchestrator::cancelPendingToolCalls()
{
    // The map is emptied first and the old content walked separately: a loop resumed by complete()
    // may insert or remove entries in m_pending, which must not be the container being iterated.
    const auto pending = std::exchange(m_pending, {});
    for (const std::shared_ptr<Completion> &completion : pending)
        completion->complete(false);
}

std::optional<QString> PemmoToolOrchestrator::pendingToolCallId() const
{
    // One loop asks about one action at a time, so it has at most one entry here. With several
    // entries the choice would be arbitrary, as QHash keeps no order.
    if (m_pending.isEmpty())
        return std::nullopt;
    return m_pending.constBegin().key();
}

EventStream<AssistantStreamEvent> PemmoToolOrchestrator::runRaw(JsonArray history,
                                                                std::optional<qint64> sessionId,
                                                                QString userMessage)
{
    // shared_from_this() needs the object to be owned by a shared_ptr already; otherwise it
    // throws. The task that loop() returns is dropped on purpose: a QCoro coroutine starts at once
    // and runs on without its task object. That is why loop() is static and takes its arguments by
    // value, so that they live in its own frame together with self.
    return EventStream<AssistantStreamEvent>([self = shared_from_this(),
                                              history = std::move(history), sessionId,
                                              userMessage = std::move(userMessage)](auto sink) {
        loop(self, sink, history, sessionId, userMessage);
    });
}

// Turns the user's answer into the JSON text the model reads, with status "cancelled", "executed"
// or "failed". The runner is called only after a yes. A missing runner or a std::exception from it
// counts as "failed", so the model can react; an exception of another type leaves this method and
// ends the stream through the catch in loop().
QCoro::Task<QString> PemmoToolOrchestrator::actionResult(LlmToolCall call, bool approved)
{
    if (!approved) {
        co_return jsonText(JsonObject {{QStringLiteral("status"), "cancelled"},
                                       {QStringLiteral("reason"), kCancelledReason}});
    }
    // Starts with success false, so the branch without a runner only has to set the message.
    ActionToolOutcome outcome;
    if (!m_runner) {
        outcome.message = QStringLiteral("这个操作现在无法执行。");
    } else {
        try {
            QCoro::Task<ActionToolOutcome> running = m_runner(call);
            outcome = co_await running;
        } catch (const std::exception &error) {
            outcome = {false, QString::fromUtf8(error.what())};
        }
    }
    if (outcome.success) {
        co_return jsonText(JsonObject {{QStringLiteral("status"), "executed"},
                                       {QStringLiteral("tool"), call.name},
                                       {QStringLiteral("message"), outcome.message}});
    }
    co_return jsonText(JsonObject {{QStringLiteral("status"), "failed"},
                                   {QStringLiteral("tool"), call.name},
                                   {QStringLiteral("error"), outcome.message}});
}

QCoro::Task<void> PemmoToolOrchestrator::loop(std::shared_ptr<PemmoToolOrchestrator> self,
                                              std::shared_ptr<EventSink<AssistantStreamEvent>> sink,
                                              JsonArray history, std::optional<qint64> sessionId,
                                              QString userMessage)
{
    // False once the reader has gone: the loop then stops at once.
    const auto deliver = [&sink](AssistantStreamEvent event) {
        // Checked before each push. A false result makes the caller return without finish() or
        // fail(), as nobody is reading any more.
        if (sink->isCancelled())
            return false;
        sink->push(std::move(event));
        return true;
    };
    try {
        JsonArray messages;
        messages.push_back(JsonObject {{QStringLiteral("role"), "system"},
                                       {QStringLiteral("content"), self->m_systemPrompt}});
        // history is the coroutine's own copy, so its items can be moved out.
        for (JsonValue &item : history)
            messages.push_back(std::move(item));
        messages.push_back(JsonObject {{QStringLiteral("role"), "user"},
                                       {QStringLiteral("content"), userMessage}});
        const JsonArray tools = PemmoToolRegistry::toOpenAiTools();

        if (!deliver(streamEvent(QStringLiteral("start"), sessionId)))
            co_return;
        // Reasoning is joined over all rounds, while replyText takes the content of the turn that
        // ends the loop. Text that comes along with tool calls goes back to the model but not into
        // the reply.
        QString reasoning;
        QString replyText;
        for (int round = 1; round <= self->maxRounds; ++round) {
            Logger::log(
                QStringLiteral("[Pemmo][Tool] Round %1/%2").arg(round).arg(self->maxRounds));
            QCoro::Task<OrchestratorLlmResponse> calling = self->callLlm(messages, tools);
            const OrchestratorLlmResponse turn = co_await calling;
            // The reader may have left during the model call; stopping here keeps the tools of
            // this turn from running.
            if (sink->isCancelled())
                co_return;
            reasoning += turn.reasoning;
            // A turn without tool calls is the answer. Breaking out here also skips the round
            // limit below, so an answer in round 3 counts as a normal one.
            if (turn.toolCalls.isEmpty()) {
                replyText = turn.content;
                break;
            }
            messages.push_back(assistantTurn(turn));
            // Calls are handled one after another in the model's order. Each path that stays in
            // the loop appends exactly one tool message for its call; a new branch must do so too,
            // because the chat format expects an answer to every call id before the next model
            // turn.
            for (const LlmToolCall &call : turn.toolCalls) {
                const AppTool *tool = PemmoToolRegistry::find(call.name);
                // An invented tool name does not end the chat: the model gets an error as the
                // result and can choose another tool in the next round.
                if (!tool) {
                    messages.push_back(
                        toolMessage(call.id,
                                    PemmoToolExecutor::errorResult(QStringLiteral("工具不存在: ")
                                                                   + call.name)));
                    continue;
                }
                // The type check has to come before execute(), which throws for an action tool.
                if (tool->type == AppToolType::query) {
                    QCoro::Task<ToolResult> running = self->m_executor.execute(call);
                    const ToolResult result = co_await running;
                    messages.push_back(toolMessage(call.id, result.content));
                    AssistantStreamEvent applied
                        = streamEvent(QStringLiteral("tool_result_applied"), sessionId);
                    // The event names the tool that ran; the result itself goes only to the model.
                    applied.toolResultText = QStringLiteral("🔍 已执行查询：") + call.name;
                    if (!deliver(std::move(applied)))
                        co_return;
                    continue;
                }
                // Arguments that could not be carried out are answered to the
                // model at once: the user is never asked about them.
                if (const std::optional<QString> problem
                    = AssistantActionExecutor::checkOperation(call.name, call.arguments)) {
                    Logger::log(QStringLiteral("[Pemmo][Tool][Action] ") + call.name
                                + QStringLiteral(" refused before asking: ") + *problem);
                    messages.push_back(toolMessage(
                        call.id, jsonText(JsonObject {{QStringLiteral("status"), "failed"},
                                                      {QStringLiteral("tool"), call.name},
                                                      {QStringLiteral("error"), *problem}})));
                    continue;
                }
                auto answer = makeSharedCompletion();
                // Registered before the event is pushed, so that a receiver who answers
                // immediately already finds the id.
                self->m_pending.insert(call.id, answer);
                // A reader that goes away answers no, so nothing waits for ever.
                QObject::connect(sink.get(), &EventSinkSignals::cancelled, answer.get(),
                                 [weak = std::weak_ptr<PemmoToolOrchestrator>(self), id = call.id,
                                  a = answer.get()] {
                                     // The weak pointer keeps this connection from holding the
                                     // orchestrator alive. The completion is the context object of
                                     // the connection, so the handler is dropped along with it and
                                     // the raw pointer is not used after its end.
                                     if (const auto loop = weak.lock())
                                         loop->confirmToolCall(id, false);
                                     a->complete(false);
                                 });
                AssistantStreamEvent pending
                    = streamEvent(QStringLiteral("tool_call_pending_confirm"), sessionId);
                pending.pendingToolCall = call;
                if (!deliver(std::move(pending))) {
                    // The question never reached a reader, so its entry must not stay behind and
                    // show up in pendingToolCallId().
                    self->m_pending.remove(call.id);
                    co_return;
                }
                QCoro::Task<QVariant> waiting = answer->wait();
                const QVariant answered = co_await waiting;
                const bool approved = answered.toBool();
                // confirmToolCall and cancelPendingToolCalls have usually removed the entry by
                // now. The comparison protects a different completion that was stored under the
                // same id in the meantime.
                if (self->m_pending.value(call.id) == answer)
                    self->m_pending.remove(call.id);
                Logger::log(QStringLiteral("[Pemmo][Tool][Action] ") + call.name
                            + QStringLiteral(" approved=")
                            + (approved ? QStringLiteral("true") : QStringLiteral("false")));
                // Comes before actionResult so that an approved action is not carried out once the
                // reader has cancelled.
                if (sink->isCancelled())
                    co_return;
                // A refusal goes this way too: the model is told about it and may go on without
                // the action.
                QCoro::Task<QString> outcome = self->actionResult(call, approved);
                const QString outcomeText = co_await outcome;
                messages.push_back(toolMessage(call.id, outcomeText));
            }
            // Reached only when the last allowed turn still asked for tools. With maxRounds 3, the
            // tools of round 3 have run, but no fourth model call reads their results.
            if (round == self->maxRounds) {
                Logger::log(QStringLiteral("[Pemmo][Tool] Max rounds reached, forcing stop"));
                AssistantStreamEvent stopped
                    = streamEvent(QStringLiteral("tool_loop_stopped"), sessionId);
                stopped.message = QStringLiteral("已达到最大工具调用轮次");
                if (!deliver(std::move(stopped)))
                    co_return;
                replyText.clear();
            }
        }

        // A forced stop also ends with a "final" event: its content is empty, but it carries the
        // reasoning gathered so far.
        AssistantMessage reply;
        reply.role = QStringLiteral("assistant");
        reply.content = replyText;
        reply.messageType = QStringLiteral("assistant_reply");
        reply.reasoningContent = reasoning;
        reply.createdAt = Timestamp::now();
        AssistantStreamEvent finalEvent = streamEvent(QStringLiteral("final"), sessionId);
        finalEvent.result = AssistantChatResult {sessionId, std::move(reply)};
        if (!deliver(std::move(finalEvent)))
            co_return;
        sink->finish();
    } catch (...) {
        // Whatever the model call or a tool throws ends up here and reaches the reader as the
        // stream's failure, since no caller awaits this coroutine.
        sink->fail(std::current_exception());
    }
}

// ---- NativeToolOrchestrator

NativeToolOrchestrator::NativeToolOrchestrator(QString apiKey, NativeOpenAiCompatibleClient &client,
                                               PemmoModelProfile profile,
                                               DataRepository &repository)
    : PemmoToolOrchestrator(repository)
    , m_client(client)
    , m_profile(std::move(profile))
    , m_apiKey(std::move(apiKey))
{
}

EventStream<AssistantStreamEvent> NativeToolOrchestrator::run(const AssistantClientContext &context,
                                                              JsonArray history,
                                                              std::optional<qint64> sessionId,
                                                              const QString &message)
{
    // The user message is built now, not when the stream is first read, so context and message
    // need to live only for this call.
    return runRaw(std::move(history), sessionId, buildUserMessage(context, message));
}

QCoro::Task<OrchestratorLlmResponse> NativeToolOrchestrator::callLlm(JsonArray messages,
                                                                     JsonArray tools)
{
    // The client is held by reference and must outlive any running loop. An exception from it
    // passes through to loop(), which fails the stream.
    QCoro::Task<NativeLlmResponse> asking
        = m_client.chatWithMessages(m_apiKey, std::move(messages), m_profile, std::move(tools));
    const NativeLlmResponse answer = co_await asking;
    co_return OrchestratorLlmResponse {answer.content, answer.reasoning, answer.toolCalls};
}

QString NativeToolOrchestrator::buildUserMessage(const AssistantClientContext &context,
                                                 const QString &message)
{
    // The empty strings added before the later parts become blank lines in the join. Progress is a
    // fraction shown with one decimal: 0.456 gives 45.6%. Without a book and a summary, only the
    // question line remains, and trimmed() cuts the white space at its end.
    QStringList lines {QStringLiteral("用户问题：") + message};
    if (context.currentBook) {
        lines << QString()
              << QStringLiteral("当前在读：") + context.currentBook->title
                + QStringLiteral("（进度 ")
                + QString::number(context.currentBook->progress * 100, 'f', 1)
                + QStringLiteral("%）");
    }
    const QString &summary = context.userMemory.learningFocusSummary;
    if (!summary.isEmpty())
        lines << QString() << QStringLiteral("Pemmo记忆摘要：") + summary;
    return lines.join(QLatin1Char('\n')).trimmed();
}
