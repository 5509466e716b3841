/*
 * Answers chat questions with the model the user has configured, streaming the reply as events.
 * streamMessage() starts answer(), which loads the active profile and key and then takes one of
 * two paths: the tool loop of an orchestrator, or streamDirect() when there are pictures or no
 * data repository. Both paths push into the same sink, and an error on either ends in
 * describeFailure(), which sorts it and masks the key. m_current is the shared state: it holds the
 * running tool loop so that its waiting tool calls can be cancelled from outside. The prompt
 * builders are used by these paths, while generateText() and testProfile() ask the model without
 * streaming.
 */
#include "repositories/native_llm_repository.h"

#include "platform/secure_key_store.h"
#include "services/assistant_local_responder.h"
#include "services/pemmo_model_store.h"

#include <QElapsedTimer>

#include <memory>

namespace {

AssistantStreamEvent streamEvent(const QString &type, std::optional<qint64> sessionId)
{
    AssistantStreamEvent event;
    event.type = type;
    event.sessionId = sessionId;
    return event;
}

// Turns a fraction into a percentage with one decimal: 0.256 gives "25.6". The decimal point does
// not follow the user's locale.
QString percentText(double progress)
{
    return QString::number(progress * 100, 'f', 1);
}

// Lines each ended by "\n", the whole trimmed.
QString joinLines(const QStringList &lines)
{
    QString text;
    for (const QString &line : lines)
        text += line + QLatin1Char('\n');
    return text.trimmed();
}

QString oneLine(QString text)
{
    // The pair goes first so that a Windows line end becomes one space; handled separately, "\r"
    // and "\n" would leave two.
    text.replace(QLatin1String("\r\n"), QLatin1String(" "));
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    text.replace(QLatin1Char('\r'), QLatin1Char(' '));
    return text.trimmed();
}

} // namespace

NativeLlmRepository::NativeLlmRepository(PemmoModelStore &store, QNetworkAccessManager &network,
                                         DataRepository *repository)
    : m_store(store)
    , m_client(network)
    , m_repository(repository)
{
}

// The settings are tested before the key is read, so a switched-off or missing model does not
// cause a keyring prompt. What it returns is complete: an enabled profile and a key that is not
// blank.
QCoro::Task<NativeLlmRepository::Active> NativeLlmRepository::loadActive()
{
    QCoro::Task<PemmoModelConfigState> loading = m_store.load();
    const PemmoModelConfigState state = co_await loading;
    const std::optional<PemmoModelProfile> profile = state.defaultProfile();
    if (!state.customModelEnabled || !profile || !profile->enabled)
        throw ModelRequestError(kNotConfigured);
    QCoro::Task<std::optional<QString>> reading = m_store.readApiKey(*profile);
    const std::optional<QString> key = co_await reading;
    if (!key || key->trimmed().isEmpty())
        throw ModelRequestError(kKeyMissing);
    // The key is trimmed so that a space or line break saved along with it does not get into the
    // request.
    co_return Active {*profile, key->trimmed()};
}

QCoro::Task<bool> NativeLlmRepository::isConfigured()
{
    // Settings that cannot be read say neither yes nor no: their
    // ModelConfigError reaches the caller. The key is not asked for here: the
    // keyring may want its password, and only a question sent needs the key.
    QCoro::Task<PemmoModelConfigState> loading = m_store.load();
    const PemmoModelConfigState state = co_await loading;
    const std::optional<PemmoModelProfile> profile = state.defaultProfile();
    // The reference shows only that a key was saved. loadActive() can still fail with kKeyMissing
    // after this returned true.
    co_return state.customModelEnabled && profile && profile->enabled
        && !profile->apiKeyRef.isEmpty();
}

// Does nothing when no tool loop is held; the direct path never sets m_current.
void NativeLlmRepository::cancelPendingToolCalls()
{
    if (m_current)
        m_current->cancelPendingToolCalls();
}

EventStream<AssistantStreamEvent>
NativeLlmRepository::streamMessage(AssistantClientContext context, JsonArray history,
                                   QList<AssistantImageInput> imageInputs, QString message,
                                   std::optional<qint64> sessionId)
{
    // The lambda keeps the arguments until the stream starts. answer() takes them by value, so its
    // coroutine has its own copies and does not rely on the lambda staying alive. It does keep the
    // bare this pointer, so the repository must outlive the streams it returns.
    return EventStream<AssistantStreamEvent>(
        [this, context = std::move(context), history = std::move(history),
         imageInputs = std::move(imageInputs), message = std::move(message), sessionId](auto sink) {
            answer(this, sink, context, history, imageInputs, message, sessionId);
        });
}

// streamMessage() drops the returned task, so nobody would see an exception leaving it. Errors are
// therefore caught here and reach the reader through sink->fail().
QCoro::Task<void> NativeLlmRepository::answer(NativeLlmRepository *self,
                                              std::shared_ptr<EventSink<AssistantStreamEvent>> sink,
                                              AssistantClientContext context, JsonArray history,
                                              QList<AssistantImageInput> imageInputs,
                                              QString message, std::optional<qint64> sessionId)
{
    // A call still waiting from the question before would never be answered.
    self->cancelPendingToolCalls();
    // Declared outside the try block so that the handler can mask the key. It is still empty if
    // loading fails, and redactKey() then changes nothing.
    QString apiKey;
    try {
        QCoro::Task<Active> loading = self->loadActive();
        Active active = co_await loading;
        apiKey = active.apiKey;
        // The reader may have gone away while the settings or the keyring were being read; in that
        // case nothing is sent.
        if (sink->isCancelled())
            co_return;
        // The orchestrator's run() takes no pictures, and its tools need the data repository, so
        // either condition leads to the direct path.
        if (!self->m_repository || !imageInputs.isEmpty()) {
            QCoro::Task<void> direct
                = streamDirect(self, sink, std::move(active), context, std::move(history),
                               std::move(imageInputs), message, sessionId);
            co_await direct;
            co_return;
        }

        auto orchestrator = std::make_shared<NativeToolOrchestrator>(
            active.apiKey, self->m_client, active.profile, *self->m_repository);
        orchestrator->setActionToolRunner(self->m_runner);
        // The persona speaks through the tool loop as it does on the direct
        // path.
        orchestrator->setSystemPrompt(buildToolLoopSystemPrompt(context.personaId));
        // The local shared pointer keeps this loop alive even if a newer question replaces
        // m_current while this one is still waiting.
        self->m_current = orchestrator;
        EventStream<AssistantStreamEvent> events
            = orchestrator->run(context, std::move(history), sessionId, message);
        // The reader going away cancels the loop too (which answers "no" to
        // a waiting action tool).
        QObject guard;
        // The lambda refers to events in this coroutine's frame. guard is declared after events
        // and so destroyed before it, which cuts the connection while the reference is still
        // valid.
        QObject::connect(sink.get(), &EventSinkSignals::cancelled, &guard,
                         [&events] { events.cancel(); });
        try {
            while (true) {
                QCoro::Task<std::optional<AssistantStreamEvent>> reading = events.next();
                std::optional<AssistantStreamEvent> event = co_await reading;
                // An empty result marks the end of the loop's events. An event that arrives after
                // a cancellation is dropped.
                if (!event || sink->isCancelled())
                    break;
                sink->push(std::move(*event));
            }
        } catch (...) {
            // The comparison matters because a newer question may have stored its own loop during
            // the wait; resetting blindly would put that loop's tool calls out of reach of
            // cancelPendingToolCalls().
            if (self->m_current == orchestrator)
                self->m_current.reset();
            throw;
        }
        if (sink->isCancelled())
            co_return;
        if (self->m_current == orchestrator)
            self->m_current.reset();
        sink->finish();
    } catch (const std::exception &error) {
        // Said in words the chat can pass on, and never with the key.
        const ModelFailure failure = describeFailure(error, apiKey);
        sink->fail(std::make_exception_ptr(OwnModelError(failure, failure.detail)));
    } catch (...) {
        sink->fail(std::current_exception());
    }
}

// The key is searched for in the trimmed form in which loadActive() sends it. A blank key must be
// skipped, because replacing an empty string would insert the mask between all the characters of
// the text.
QString NativeLlmRepository::redactKey(QString text, const QString &apiKey)
{
    const QString trimmed = apiKey.trimmed();
    if (!trimmed.isEmpty())
        text.replace(trimmed, QStringLiteral("••••"));
    return text;
}

// Sorts an exception by its dynamic type into a kind the chat can word, with the text as detail. A
// type that is not recognised keeps the default kind of ModelFailure and only gets its detail
// filled in.
ModelFailure NativeLlmRepository::describeFailure(const std::exception &error,
                                                  const QString &apiKey)
{
    ModelFailure failure;
    // This error was already sorted where it was raised, so its kind and numbers are kept and only
    // the key is masked.
    if (const auto *own = dynamic_cast<const OwnModelError *>(&error)) {
        failure = own->failure();
        failure.detail = redactKey(failure.detail, apiKey);
        return failure;
    }
    const auto *appError = dynamic_cast<const AppError *>(&error);
    // An AppError supplies its own message; other exceptions only have what(), which is read as
    // UTF-8.
    failure.detail
        = redactKey(appError ? appError->message() : QString::fromUtf8(error.what()), apiKey);
    if (dynamic_cast<const JsonFormatError *>(&error)) {
        failure.kind = ModelFailure::Kind::BadAnswer;
        return failure;
    }
    if (dynamic_cast<const ModelConfigError *>(&error)) {
        failure.kind = ModelFailure::Kind::Settings;
        return failure;
    }
    if (const auto *keyring = dynamic_cast<const SecureKeyStoreError *>(&error)) {
        // The keyring's own text is D-Bus talk for the log, not for the chat.
        failure.kind = ModelFailure::Kind::Keyring;
        failure.detail = QString::fromUtf8(keyring->what());
        switch (keyring->reason()) {
        case SecureKeyStoreError::Reason::Refused:
            failure.keyring = ModelFailure::Keyring::Refused;
            break;
        case SecureKeyStoreError::Reason::Locked:
            failure.keyring = ModelFailure::Keyring::Locked;
            break;
        case SecureKeyStoreError::Reason::Unavailable:
            failure.keyring = ModelFailure::Keyring::Unavailable;
            break;
        case SecureKeyStoreError::Reason::Failed:
            failure.keyring = ModelFailure::Keyring::Failed;
            break;
        }
        return failure;
    }
    const auto *request = dynamic_cast<const ModelRequestError *>(&error);
    if (!request)
        return failure;
    switch (request->kind()) {
    case ModelRequestError::Kind::Status:
        failure.status = request->status();
        // 401 and 403 mean that the service turned the key or account down, so they get their own
        // kind. The number is kept either way: 401 gives Refused with 401, 429 gives Status with
        // 429.
        failure.kind = failure.status == 401 || failure.status == 403 ? ModelFailure::Kind::Refused
                                                                      : ModelFailure::Kind::Status;
        break;
    case ModelRequestError::Kind::Timeout:
        failure.kind = ModelFailure::Kind::Timeout;
        failure.timeoutSeconds = request->timeoutSeconds();
        break;
    case ModelRequestError::Kind::BadAnswer:
        failure.kind = ModelFailure::Kind::BadAnswer;
        break;
    case ModelRequestError::Kind::Connection:
        failure.kind = ModelFailure::Kind::Connection;
        break;
    case ModelRequestError::Kind::WebPage:
        failure.kind = ModelFailure::Kind::WebPage;
        failure.status = request->status();
        break;
    // Keeps the default kind, so only the detail text describes the failure.
    case ModelRequestError::Kind::Other:
        break;
    }
    return failure;
}

// Sends the question without tools. The reader sees "start", then the deltas, then one "final"
// with the whole message, and then the end of the stream. Exceptions are not caught here: answer()
// awaits this task and reports them.
QCoro::Task<void> NativeLlmRepository::streamDirect(
    NativeLlmRepository *self, std::shared_ptr<EventSink<AssistantStreamEvent>> sink, Active active,
    AssistantClientContext context, JsonArray history, QList<AssistantImageInput> imageInputs,
    QString message, std::optional<qint64> sessionId)
{
    const QString systemPrompt = buildSystemPrompt(context.personaId);
    const QString userPrompt = buildUserPrompt(context, message);
    sink->push(streamEvent(QStringLiteral("start"), sessionId));

    EventStream<NativeLlmResponse> pieces;
    // The order of the messages is the order of the conversation: system prompt, earlier turns,
    // then the new question. The history is moved out here and is empty afterwards.
    if (imageInputs.isEmpty()) {
        JsonArray messages;
        messages.push_back(JsonObject {{QStringLiteral("role"), "system"},
                                       {QStringLiteral("content"), systemPrompt}});
        for (JsonValue &item : history)
            messages.push_back(std::move(item));
        messages.push_back(
            JsonObject {{QStringLiteral("role"), "user"}, {QStringLiteral("content"), userPrompt}});
        pieces = self->m_client.streamChatWithMessages(active.apiKey, std::move(messages),
                                                       active.profile);
    } else {
        // Pictures go with the prompts alone: no history then.
        pieces = self->m_client.streamChat(active.apiKey, imageInputs, active.profile, systemPrompt,
                                           userPrompt);
    }
    QObject guard;
    // As in answer(), guard is destroyed before pieces, so a late cancellation cannot reach a
    // stream that is gone.
    QObject::connect(sink.get(), &EventSinkSignals::cancelled, &guard,
                     [&pieces] { pieces.cancel(); });

    QString text;
    QString reasoning;
    std::optional<NativeLlmResponse> closing;
    while (true) {
        QCoro::Task<std::optional<NativeLlmResponse>> reading = pieces.next();
        std::optional<NativeLlmResponse> piece = co_await reading;
        if (!piece || sink->isCancelled())
            break;
        // A piece without any text but with an id or a token count is the closing record, for
        // instance empty content with 42 total tokens. It is kept for the metadata and not shown,
        // and a later one replaces it. A piece that does carry text is treated as text even if it
        // also has an id.
        if (piece->content.isEmpty() && piece->reasoning.isEmpty()
            && (piece->id || piece->totalTokens)) {
            closing = std::move(piece);
            continue;
        }
        // One piece may carry both kinds of text; the reasoning is then pushed before the answer.
        if (!piece->reasoning.isEmpty()) {
            reasoning += piece->reasoning;
            AssistantStreamEvent event = streamEvent(QStringLiteral("reasoning_delta"), sessionId);
            event.reasoningDelta = piece->reasoning;
            sink->push(std::move(event));
        }
        if (!piece->content.isEmpty()) {
            text += piece->content;
            AssistantStreamEvent event = streamEvent(QStringLiteral("delta"), sessionId);
            event.delta = piece->content;
            sink->push(std::move(event));
        }
    }
    // A cancelled question gets neither a "final" event nor a finish, because its reader is no
    // longer there.
    if (sink->isCancelled())
        co_return;
    AssistantStreamEvent finalEvent = streamEvent(QStringLiteral("final"), sessionId);
    // The final message is built from all the collected text, so it repeats what the deltas
    // already delivered; a reader should replace its text with it and not append it.
    finalEvent.result = AssistantChatResult {
        sessionId, buildAssistantMessage(text, context, closing, reasoning, message)};
    sink->push(std::move(finalEvent));
    sink->finish();
}

// Returns none for every ordinary failure, be it a missing model, a missing key, a network error
// or a blank answer. Callers cannot tell these apart and should treat the text as optional.
QCoro::Task<std::optional<QString>> NativeLlmRepository::generateText(QString prompt)
{
    try {
        QCoro::Task<Active> loading = loadActive();
        const Active active = co_await loading;
        QCoro::Task<NativeLlmResponse> asking
            = m_client.chat(active.apiKey, active.profile, kMemorySystemPrompt, prompt);
        const NativeLlmResponse answer = co_await asking;
        const QString text = answer.content.trimmed();
        if (text.isEmpty())
            co_return std::nullopt;
        co_return text;
    } catch (const std::exception &) {
        co_return std::nullopt;
    }
}

// Uses the profile and key it is given and not the stored ones, so settings can be tried before
// they are saved. A failed test arrives as the exception of testConnection(); a returned result
// therefore means success.
QCoro::Task<NativeLlmConnectionResult> NativeLlmRepository::testProfile(PemmoModelProfile profile,
                                                                        QString apiKey)
{
    QElapsedTimer timer;
    timer.start();
    QCoro::Task<NativeLlmResponse> testing = m_client.testConnection(apiKey, profile);
    co_await testing;
    // The division drops the fraction: 1,999,999 nanoseconds count as 1 millisecond.
    co_return NativeLlmConnectionResult {timer.nsecsElapsed() / 1000000};
}

// Puts the rules shared by all personas first and the persona's own after them. A missing or
// unknown id adds no rules of its own, which leaves a newline at the end that both callers trim
// away.
QString NativeLlmRepository::buildStyleBlock(const std::optional<QString> &personaId)
{
    static const QStringList shared = {
        QStringLiteral("- 禁止\"首先…其次…最后…\"结构"),
        QStringLiteral("- 禁止\"这是个好问题\"\"让我来帮你分析一下\"等开场套话"),
        QStringLiteral("- 禁止用\"总结一下\"或\"综上所述\"收尾"),
        QStringLiteral("- 禁止重复用户的问题作为开场"),
        QStringLiteral("- 一次回复只做一件事，不在同一条回复里既给完整答案又追问"),
        QStringLiteral("- 闲聊/情绪类：最多 2 句，禁用列表和分段"),
        QStringLiteral("- 知识解释类：先结论后展开，正文不超过 4 句，禁用 bullet 列表"),
        QStringLiteral("- 操作引导类：步骤可列出但每步不超过 1 句，步骤数不超过 4 步"),
        QStringLiteral("- 允许\"我觉得…\"\"不太确定，但…\"等不确定表达"),
        QStringLiteral("- 允许口语化词汇：嗯、其实、倒是、反正"),
        QStringLiteral(
            "- 遇到模糊输入：先猜一个方向回答，末尾用一句轻确认（\"你说的是 X 这个意思吧？\"）"),
    };
    QStringList own;
    const QString id = personaId.value_or(QString());
    if (id == QLatin1String("warm_companion")) {
        own = {QStringLiteral("- 可用语气词（嗯、啊、其实）；用户有负面情绪时先一句共情再进内容"),
               QStringLiteral("- 倾向说\"我也不太确定，你可以试试…\"，而非给权威答案")};
    } else if (id == QLatin1String("calm_reliable")) {
        own = {QStringLiteral("- 不使用语气词；不做情绪共情，直接进内容"),
               QStringLiteral("- 结论更明确，立场更清晰"),
               QStringLiteral("- 直接说\"这个我没法确定，建议你…\"，不用模糊表达兜底")};
    } else if (id == QLatin1String("study_coach")) {
        own = {
            QStringLiteral("- 回答完后带一个轻量\"下一步\"提示（\"这个搞清楚了，下一步可以…\"）"),
            QStringLiteral("- 有上下文时提及用户已完成的进度"),
            QStringLiteral("- 不说\"我不确定\"，而是给可验证方向（\"你可以去 X 确认一下\"）"),
            QStringLiteral("- 肯定感代替情绪共情（\"这个问题问得挺关键的\"）")};
    }
    return QStringLiteral("\n【对话风格约束】\n") + shared.join(QLatin1Char('\n'))
        + QLatin1Char('\n') + own.join(QLatin1Char('\n'));
}

QString NativeLlmRepository::buildSystemPrompt(const std::optional<QString> &personaId)
{
    const QStringList lines = {
        QStringLiteral("你是Brindova里的 AI 助手\u201DPemmo\u201D。"),
        QStringLiteral("你属于Brindova，不要把自己说成通用聊天机器人。"),
        QStringLiteral("你的职责是围绕阅读、笔记、复习和学习陪伴来帮助用户。"),
        QStringLiteral("回答要自然、具体、少空话。"),
        QStringLiteral("如果上下文不足，要明确说明不足，不要编造。"),
    };
    QString text;
    for (const QString &line : lines)
        text += line + QLatin1Char('\n');
    // The lines end with a newline and the style block begins with one, which makes the blank line
    // between the two parts.
    return (text + buildStyleBlock(personaId)).trimmed();
}

// Pairs the tool loop's own system prompt with the same style block that buildSystemPrompt() uses,
// so a change to the persona rules affects both paths.
QString NativeLlmRepository::buildToolLoopSystemPrompt(const std::optional<QString> &personaId)
{
    return (PemmoToolOrchestrator::kSystemPrompt + QLatin1Char('\n') + buildStyleBlock(personaId))
        .trimmed();
}

// Starts with the question and adds a section for the current book, the recent notes and the
// memory summary only where the context has one. Each added empty string becomes the blank line
// before its section.
QString NativeLlmRepository::buildUserPrompt(const AssistantClientContext &context,
                                             const QString &message)
{
    QStringList lines {QStringLiteral("用户问题：") + message};
    if (const std::optional<AssistantBookContext> &book = context.currentBook) {
        lines << QString() << QStringLiteral("当前在读：")
              << QStringLiteral("- 书名：") + book->title
              << QStringLiteral("- 作者：") + book->author
              << QStringLiteral("- 格式：") + book->format
              << QStringLiteral("- 进度：") + percentText(book->progress) + QLatin1Char('%');
    }
    if (!context.recentNotes.isEmpty()) {
        lines << QString() << QStringLiteral("最近笔记：");
        // At most the first five notes are sent, in the order of the list; a shorter list is taken
        // whole.
        for (const AssistantNoteContext &note : context.recentNotes.mid(0, 5)) {
            // A comment that is set takes the place of the note's content. The text is put on one
            // line so that each note stays a single list item, and a blank one is left out.
            const QString text = oneLine(note.comment.value_or(note.content.value_or(QString())));
            if (!text.isEmpty())
                lines << QStringLiteral("- 《") + note.bookTitle + QStringLiteral("》 ") + text;
        }
    }
    const QString &summary = context.userMemory.learningFocusSummary;
    if (!summary.isEmpty())
        lines << QString() << QStringLiteral("Pemmo记忆摘要：") + summary;
    return joinLines(lines);
}

// Builds the stored form of the reply on top of the local responder's answer to the same question,
// which supplies what the model did not.
AssistantMessage
NativeLlmRepository::buildAssistantMessage(const QString &text,
                                           const AssistantClientContext &context,
                                           const std::optional<NativeLlmResponse> &closing,
                                           const QString &reasoning, const QString &message)
{
    const AssistantMessage base = AssistantLocalResponder::replyFor(context, message);
    std::optional<LlmCallMetadata> metadata;
    // Without an id, a model name or a token total there is nothing worth recording, and metadata
    // stays empty.
    if (closing && (closing->id || closing->model || closing->totalTokens)) {
        LlmCallMetadata meta;
        meta.requestId = closing->id;
        meta.modelName = closing->model;
        meta.promptTokens = closing->promptTokens;
        meta.completionTokens = closing->completionTokens;
        meta.totalTokens = closing->totalTokens;
        meta.finishReason = closing->finishReason;
        meta.source = QStringLiteral("native");
        metadata = meta;
    }
    // Trimming is only for the test: a model text of nothing but spaces gives way to the local
    // answer, while any other text is kept with its own spacing.
    AssistantMessage reply
        = base.copyWith(text.trimmed().isEmpty() ? base.content : text,
                        {QStringLiteral("assistant_reply"), reasoning, metadata});
    // Set directly so that the reply carries exactly this call's metadata, or none at all,
    // whatever base brought along.
    reply.llmMetadata = metadata;
    return reply;
}
