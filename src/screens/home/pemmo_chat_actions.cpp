// The chat's handlers: sending a question, and what the bubbles' operations,
// actions and read-aloud buttons ask for.
#include "screens/home/pemmo_chat_screen.h"

#include "app/app_container.h"
#include "providers/assistant_provider.h"
#include "repositories/assistant_event_logger.h"
#include "screens/home/screen_action_host.h"
#include "screens/readers/reader_router_host.h"
#include "services/assistant_action_executor.h"
#include "services/tts_service.h"
#include "utils/logger.h"
#include "widgets/snackbar.h"

#include <QJsonObject>
#include <QPointer>

// The field is cleared only after sendPrompt has finished without throwing, so the question stays
// readable for the whole wait. Input made of spaces trims to empty and ends here, before anything
// is logged. The screen can be deleted while the coroutine is suspended, so the members are
// touched again only after the guarded pointer has been checked.
QCoro::Task<void> PemmoChatScreen::submitInput()
{
    QPointer<PemmoChatScreen> self(this);
    const QString text = m_input->toPlainText().trimmed();
    if (text.isEmpty())
        co_return;
    bool sent = false;
    try {
        sent = co_await sendPrompt(text);
    } catch (const std::exception &error) {
        // The reply shows what went wrong; the question stays in the field.
        Logger::log(QStringLiteral("[Pemmo][Chat] Sending failed: ")
                    + QString::fromUtf8(error.what()));
        co_return;
    }
    if (!self || !sent)
        co_return;
    m_input->clear();
    m_list->scrollToBottom();
}

// Takes its references to the logger and the notifier before the first wait and uses no member
// after it, so a send goes on even if the screen is closed meanwhile. The text is passed by value
// and so lives in the coroutine frame. It returns true or throws; the input field is left to
// submitInput, as a chip's prompt never was in it.
QCoro::Task<bool> PemmoChatScreen::sendPrompt(QString text)
{
    AssistantEventLogger &events = m_container.assistantEventLogger();
    AssistantNotifier &notifier = m_notifier;
    QJsonObject metadata;
    metadata.insert(QStringLiteral("prompt"), text);
    metadata.insert(QStringLiteral("source"), QStringLiteral("chat_home"));
    QCoro::Task<void> logging = events.log(QStringLiteral("assistant.prompt_used"), metadata);
    co_await logging;
    QCoro::Task<void> sending = notifier.sendMessage(text);
    co_await sending;
    co_return true;
}

QCoro::Task<void> PemmoChatScreen::handleOperation(AssistantProposedOperation operation)
{
    QPointer<PemmoChatScreen> self(this);
    AppContainer &container = m_container;
    // A copy, so the operation works on the state as it was at the tap even if the notifier
    // changes during the wait.
    const AssistantHomeState state = m_notifier.state();
    ScreenActionHost host(this, container);
    AssistantActionExecutionResult result;
    try {
        result = co_await AssistantActionExecutor::executeOperation(
            host, std::move(operation), container.assistantActionContext(), state);
    } catch (const std::exception &error) {
        // A failing repository or page: said like any other failure.
        result = {false, QString::fromUtf8(error.what())};
    }
    if (!self)
        co_return;
    // A success becomes part of the conversation, while a failure is only shown briefly and leaves
    // no message behind.
    if (result.success)
        m_notifier.appendAssistantMessage(result.message);
    else
        Snackbar::show(this, result.message);
}

// Logs the tap, then either opens a book or reduces the action to a prompt for sendPrompt. An
// action type not matched below leaves the prompt empty, so it is logged and nothing else happens.
QCoro::Task<void> PemmoChatScreen::handleAction(AssistantAction action)
{
    QPointer<PemmoChatScreen> self(this);
    AppContainer &container = m_container;
    AssistantNotifier &notifier = m_notifier;
    const std::optional<AssistantBookContext> &currentBook = notifier.state().payload.currentBook;
    // The book id is copied out before the first wait, because the reference above points into
    // state that may change while the event is logged.
    const std::optional<qint64> bookId = currentBook ? currentBook->bookId : std::nullopt;
    QJsonObject metadata;
    metadata.insert(QStringLiteral("action_type"), action.type);
    metadata.insert(QStringLiteral("label"), action.label);
    QCoro::Task<void> logging = container.assistantEventLogger().log(
        QStringLiteral("assistant.action_tapped"), metadata, bookId);
    co_await logging;
    if (!self)
        co_return;

    QString prompt;
    if (action.type == QLatin1String("open_book")) {
        const JsonValue &id = action.payload.value(u"book_id");
        if (!id.isNumber())
            co_return;
        const std::optional<Book> book
            = co_await container.repository().getBookById(id.toTruncatedInteger());
        if (!book || !self)
            co_return;
        co_await openBookFrom(this, container, *book);
        co_return;
    }
    if (action.type == QLatin1String("review_notes")) {
        prompt = QStringLiteral("总结我最近的笔记");
    } else if (action.type == QLatin1String("prefill_prompt")) {
        // This text goes straight to sendPrompt below; the input field is not touched.
        prompt = action.payload.value(u"prompt").toString();
    }
    if (prompt.isEmpty())
        co_return;
    // One question at a time: a chip tapped while a reply streams says so
    // instead of queueing a second question.
    if (notifier.state().isSending) {
        Snackbar::show(this, AssistantNotifier::kBusyMessage);
        co_return;
    }
    try {
        co_await sendPrompt(prompt);
    } catch (const std::exception &error) {
        Logger::log(QStringLiteral("[Pemmo][Chat] Sending failed: ")
                    + QString::fromUtf8(error.what()));
    }
}

QCoro::Task<void> PemmoChatScreen::toggleSpeakMessage(AssistantMessage message)
{
    QPointer<PemmoChatScreen> self(this);
    const QString key = messageKeyFor(message);
    TtsService &tts = m_container.ttsService();
    // Both conditions count: if the mark is still on this message but nothing is being spoken, the
    // tap starts reading it instead of stopping.
    if (m_list->speakingMessageKey() == key && tts.isSpeaking()) {
        co_await tts.stop();
        if (!self)
            co_return;
        m_list->setSpeakingMessageKey(std::nullopt);
        co_return;
    }
    if (tts.isSpeaking()) {
        co_await tts.stop();
        if (!self)
            co_return;
    }
    // The mark is set before speaking starts, since the code after the wait already takes it away.
    m_list->setSpeakingMessageKey(key);
    QCoro::Task<TtsSpeakResult> speaking = tts.speak(message.content);
    const TtsSpeakResult result = co_await speaking;
    if (!self)
        co_return;
    // Nothing was read: said as the reader's Listen says it.
    if (result == TtsSpeakResult::notReady || result == TtsSpeakResult::refused
        || result == TtsSpeakResult::failed)
        Snackbar::show(this, speechUnavailableText(m_container.l10n()));
    // While message A is read, a tap on B stops A and moves the mark to B. When A's call resumes
    // here it finds B's key, not its own, and must leave the mark alone.
    if (m_list->speakingMessageKey() != key)
        co_return;
    m_list->setSpeakingMessageKey(std::nullopt);
}
