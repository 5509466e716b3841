#pragma once

#include "models/assistant_models.h"
#include "models/pemmo_model_profile.h"
#include "services/native_openai_compatible_client.h"
#include "services/pemmo_tool_orchestrator.h"
#include "services/text_generator.h"
#include "utils/app_error.h"
#include "utils/event_stream.h"
#include "utils/json_value.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>
#include <optional>

class DataRepository;
class PemmoModelStore;
class QNetworkAccessManager;

// The own model failed on a question: the failure as the chat tells it. The
// message is the failure's own text, with the key blanked out.
class OwnModelError : public AppError
{
public:
    OwnModelError(ModelFailure failure, const QString &message)
        : AppError(message)
        , m_failure(std::move(failure))
    {
    }
    const ModelFailure &failure() const { return m_failure; }

private:
    ModelFailure m_failure;
};

// The elapsed milliseconds of a connection test.
struct NativeLlmConnectionResult
{
    qint64 elapsedMs = 0;
};

// The one place the program reaches the user's own model: whether it
// answers, the streamed answer to a question (through the tool loop, or
// directly when the question has pictures), a one-shot text for the learner
// memory, and the connection test. Reads the profile and key from the store
// at every use, so a change in the settings applies to the next question.
class NativeLlmRepository : public TextGenerator
{
public:
    static inline const QString kNotConfigured = QStringLiteral("Custom model is not configured");
    static inline const QString kKeyMissing = QStringLiteral("API key is missing");

    // Without a data repository every question takes the direct path.
    NativeLlmRepository(PemmoModelStore &store, QNetworkAccessManager &network,
                        DataRepository *repository = nullptr);

    // The switch is on and the default profile exists, is enabled and names
    // a key. The keyring is not asked: the key itself is read once per
    // question (or memory summary), when it is sent, and a key that is blank
    // or that the keyring does not give fails that question. A configuration
    // that cannot be read throws its ModelConfigError: it says neither yes
    // nor no, and the user is told.
    QCoro::Task<bool> isConfigured();

    // The answer as stream events. Fails before any event when the model is
    // not configured ("Custom model is not configured", "API key is missing").
    // A new question answers "no" to an action tool still waiting from the
    // one before.
    EventStream<AssistantStreamEvent> streamMessage(AssistantClientContext context,
                                                    JsonArray history,
                                                    QList<AssistantImageInput> imageInputs,
                                                    QString message,
                                                    std::optional<qint64> sessionId);

    // The model's one-shot answer under the memory prompt, trimmed; none when
    // the own model does not answer or anything fails.
    QCoro::Task<std::optional<QString>> generateText(QString prompt) override;

    // One connection test with exactly this key; failures reach the caller.
    QCoro::Task<NativeLlmConnectionResult> testProfile(PemmoModelProfile profile, QString apiKey);

    // The tool loop of the question being answered (none between questions);
    // the user's yes or no goes to its confirmToolCall.
    std::shared_ptr<PemmoToolOrchestrator> currentToolOrchestrator() const { return m_current; }
    // Answers "no" to a waiting action tool (the sheet was dismissed, the
    // screen left).
    void cancelPendingToolCalls();
    // Carries out approved action tools from now on (the chat screen's
    // operation executor); an empty runner leaves them unexecuted.
    void setActionToolRunner(ActionToolRunner runner) { m_runner = std::move(runner); }

    NativeOpenAiCompatibleClient &client() { return m_client; }

    static inline const QString kMemorySystemPrompt = QStringLiteral(
        "你是Brindova里的学习助手Pemmo。请根据用户的阅读和笔记情况，用 1-2 "
        "句自然中文描述用户当前的学习重点和状态。要具体（提到书名、话题、已完成的进度），"
        "不要泛泛而谈。直接输出描述文本，不要解释，不要加标题。");

    // What went wrong, for the chat and the log: the kind of failure and the
    // error's text with the key blanked out.
    static ModelFailure describeFailure(const std::exception &error, const QString &apiKey);
    // The text with every occurrence of the key masked (some services quote
    // the key they refused).
    static QString redactKey(QString text, const QString &apiKey);

    // The direct path's prompts.
    static QString buildSystemPrompt(const std::optional<QString> &personaId);
    static QString buildUserPrompt(const AssistantClientContext &context, const QString &message);
    static QString buildStyleBlock(const std::optional<QString> &personaId);
    // The tool loop's system prompt followed by the persona's style rules.
    static QString buildToolLoopSystemPrompt(const std::optional<QString> &personaId);
    // The local responder's reply to the question with the model's text (when
    // not blank), the reasoning and, from the closing item, the call metadata.
    static AssistantMessage buildAssistantMessage(const QString &text,
                                                  const AssistantClientContext &context,
                                                  const std::optional<NativeLlmResponse> &closing,
                                                  const QString &reasoning, const QString &message);

private:
    struct Active
    {
        PemmoModelProfile profile;
        QString apiKey;
    };
    // The default profile and its trimmed key; throws ModelRequestError.
    QCoro::Task<Active> loadActive();

    static QCoro::Task<void> answer(NativeLlmRepository *self,
                                    std::shared_ptr<EventSink<AssistantStreamEvent>> sink,
                                    AssistantClientContext context, JsonArray history,
                                    QList<AssistantImageInput> imageInputs, QString message,
                                    std::optional<qint64> sessionId);
    static QCoro::Task<void> streamDirect(NativeLlmRepository *self,
                                          std::shared_ptr<EventSink<AssistantStreamEvent>> sink,
                                          Active active, AssistantClientContext context,
                                          JsonArray history, QList<AssistantImageInput> imageInputs,
                                          QString message, std::optional<qint64> sessionId);

    PemmoModelStore &m_store;
    NativeOpenAiCompatibleClient m_client;
    DataRepository *m_repository = nullptr;
    std::shared_ptr<PemmoToolOrchestrator> m_current;
    ActionToolRunner m_runner;
};
