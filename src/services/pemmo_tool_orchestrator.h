#pragma once

#include "models/assistant_models.h"
#include "models/llm_tool_call.h"
#include "models/pemmo_model_profile.h"
#include "services/pemmo_tool_executor.h"
#include "utils/event_stream.h"
#include "utils/json_value.h"

#include <QHash>
#include <QString>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>
#include <optional>

class Completion;
class DataRepository;
class NativeOpenAiCompatibleClient;

// One model turn as the tool loop sees it.
struct OrchestratorLlmResponse
{
    QString content;
    QString reasoning;
    QList<LlmToolCall> toolCalls;
};

// What became of an action tool that the user approved: the outcome of the
// operation executor that carried it out (success, and its message).
struct ActionToolOutcome
{
    bool success = false;
    QString message;
};

// Carries out an approved action tool (the chat screen runs it through the
// operation executor) and reports the real outcome, which the model then
// reads instead of a blind "executed".
using ActionToolRunner = std::function<QCoro::Task<ActionToolOutcome>(LlmToolCall)>;

// The tool loop: the model is offered the sixteen tools over at most
// maxRounds turns. Query tools run at once; an action tool waits for the
// user's yes or no (confirmToolCall) and, when approved, for the runner's
// outcome. Serves one question; lives in a shared_ptr so a running loop
// keeps it alive.
class PemmoToolOrchestrator : public std::enable_shared_from_this<PemmoToolOrchestrator>
{
public:
    static inline const QString kSystemPrompt
        = QStringLiteral("你是Brindova里的 AI 助手\"Pemmo\"。\n"
                         "你属于Brindova，不要把自己说成通用聊天机器人。\n"
                         "你的职责是围绕阅读、笔记、复习和学习陪伴来帮助用户。\n"
                         "你可以使用工具查询用户的书架、笔记和阅读进度。\n"
                         "需要执行操作时，调用对应的工具，用户将收到确认提示。\n"
                         "回答要自然、具体、少空话。");
    static inline const QString kCancelledReason = QStringLiteral("用户已取消此操作");

    explicit PemmoToolOrchestrator(DataRepository &repository);
    virtual ~PemmoToolOrchestrator();

    const int maxRounds = 3;

    // The loop over the system prompt, the history objects and the user
    // message. Starts when first read; stops at its next event once the
    // reader cancels (a waiting confirmation is then answered no).
    EventStream<AssistantStreamEvent> runRaw(JsonArray history, std::optional<qint64> sessionId,
                                             QString userMessage);

    // The user's answer to the waiting action tool with this id; an unknown
    // id does nothing.
    void confirmToolCall(const QString &callId, bool approved);
    // Answers no to every waiting action tool (the sheet was dismissed, the
    // screen left, a new question asked), so the loop never hangs.
    void cancelPendingToolCalls();
    // The id of the action tool waiting for the user, if any.
    std::optional<QString> pendingToolCallId() const;

    void setActionToolRunner(ActionToolRunner runner) { m_runner = std::move(runner); }
    // The system message of the loop: kSystemPrompt unless replaced (the
    // own-model repository adds the persona's style rules).
    void setSystemPrompt(QString prompt) { m_systemPrompt = std::move(prompt); }
    const QString &systemPrompt() const { return m_systemPrompt; }

    // One model turn.
    virtual QCoro::Task<OrchestratorLlmResponse> callLlm(JsonArray messages, JsonArray tools) = 0;

protected:
    PemmoToolExecutor &executor() { return m_executor; }

private:
    static QCoro::Task<void> loop(std::shared_ptr<PemmoToolOrchestrator> self,
                                  std::shared_ptr<EventSink<AssistantStreamEvent>> sink,
                                  JsonArray history, std::optional<qint64> sessionId,
                                  QString userMessage);
    QCoro::Task<QString> actionResult(LlmToolCall call, bool approved);

    PemmoToolExecutor m_executor;
    QHash<QString, std::shared_ptr<Completion>> m_pending;
    ActionToolRunner m_runner;
    QString m_systemPrompt = kSystemPrompt;
};

// The loop over the OpenAI-compatible client, one profile and one key.
class NativeToolOrchestrator final : public PemmoToolOrchestrator
{
public:
    NativeToolOrchestrator(QString apiKey, NativeOpenAiCompatibleClient &client,
                           PemmoModelProfile profile, DataRepository &repository);

    EventStream<AssistantStreamEvent> run(const AssistantClientContext &context, JsonArray history,
                                          std::optional<qint64> sessionId, const QString &message);

    QCoro::Task<OrchestratorLlmResponse> callLlm(JsonArray messages, JsonArray tools) override;

    // "用户问题：" + the question, the current book with its progress and the
    // learner memory's summary, trimmed.
    static QString buildUserMessage(const AssistantClientContext &context, const QString &message);

private:
    NativeOpenAiCompatibleClient &m_client;
    PemmoModelProfile m_profile;
    QString m_apiKey;
};
