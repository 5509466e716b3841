#include "screens/home/chat_tool_calls.h"

#include "app/app_container.h"
#include "providers/assistant_provider.h"
#include "screens/home/screen_action_host.h"
#include "services/assistant_action_executor.h"
#include "widgets/bottom_sheet.h"
#include "widgets/navigator.h"
#include "widgets/tool_action_confirm_sheet.h"

#include <QHash>
#include <QTimer>
#include <QWidget>

#include <memory>
#include <utility>

namespace {

const QString kToolUnavailable = QStringLiteral("这个操作现在无法执行。");

// The screen that approved each action tool, by call id: the runner carries
// the call out there. Entries of screens that have gone read as none.
QHash<QString, QPointer<QWidget>> &approvedCalls()
{
    static QHash<QString, QPointer<QWidget>> calls;
    return calls;
}

// The one open tool-call sheet across chat screens (the Home tab and the one
// over the reader listen to the same conversation): its call, its owner and
// the sheet.
struct OpenToolSheet
{
    QString callId;
    QPointer<QWidget> owner;
    QPointer<BottomSheet> sheet;
};
OpenToolSheet &openToolSheet()
{
    static OpenToolSheet sheet;
    return sheet;
}

// Every chat screen's tool calls, to find the one that shows.
QList<QPointer<ChatToolCalls>> &chatsAsking()
{
    static QList<QPointer<ChatToolCalls>> chats;
    return chats;
}

} // namespace

ChatToolCalls::ChatToolCalls(QWidget *screen, AppContainer &container, AssistantNotifier &notifier)
    : QObject(screen)
    , m_screen(screen)
    , m_container(container)
    , m_notifier(notifier)
{
    QList<QPointer<ChatToolCalls>> &chats = chatsAsking();
    chats.removeIf([](const QPointer<ChatToolCalls> &chat) { return chat.isNull(); });
    chats.append(this);
}

BottomSheet *ChatToolCalls::sheet() const
{
    return m_sheet.data();
}

void ChatToolCalls::dropSheet()
{
    if (openToolSheet().owner == m_screen)
        openToolSheet() = {};
    if (m_sheet) {
        BottomSheet *sheet = m_sheet;
        m_sheet.clear();
        sheet->disconnect(this);
        sheet->pop();
    }
}

void ChatToolCalls::followPendingCall()
{
    const std::optional<LlmToolCall> next
        = m_notifier.hasData() ? m_notifier.state().pendingToolCall : std::nullopt;
    const std::optional<LlmToolCall> previous = std::exchange(m_lastPendingCall, next);
    if (!next || next == previous)
        return;
    // After this turn of the event loop: a screen being built is not in its
    // window yet.
    QTimer::singleShot(0, this, [this, call = *next] { openSheet(call); });
}

void ChatToolCalls::askPendingCallAgain()
{
    if (m_notifier.hasData() && m_notifier.state().pendingToolCall)
        QTimer::singleShot(0, this,
                           [this, call = *m_notifier.state().pendingToolCall] { openSheet(call); });
}

QWidget *ChatToolCalls::askingPlace() const
{
    if (m_screen->isVisible())
        return m_screen;
    // The chat under the reader's chat is hidden; the visible one asks.
    for (const QPointer<ChatToolCalls> &chat : std::as_const(chatsAsking())) {
        if (chat && chat != this && chat->m_screen->isVisible())
            return nullptr;
    }
    // No chat shows: an earlier action went to another tab or opened a
    // book. The user is asked there, where the answer can be seen.
    const Navigator *navigator = Navigator::of(m_screen);
    QWidget *current = navigator ? navigator->currentScreen() : nullptr;
    return current && current->isVisible() ? current : nullptr;
}

void ChatToolCalls::openSheet(const LlmToolCall &call)
{
    if (!m_notifier.hasData() || m_notifier.state().pendingToolCall != call)
        return;
    OpenToolSheet &open = openToolSheet();
    if (open.callId == call.id
        && ((open.owner && open.owner->isVisible()) || (open.sheet && open.sheet->isVisible())))
        return;
    QWidget *place = askingPlace();
    if (!place)
        return;

    auto *content = new ToolActionConfirmSheet(call);
    BottomSheetOptions options;
    options.scrollControlled = true;
    options.dismissible = true;
    BottomSheet *sheet = BottomSheet::open(place, content, options);
    m_sheet = sheet;
    open = {call.id, m_screen, sheet};
    auto answered = std::make_shared<bool>(false);
    const auto reply = [this, call, answered](bool approved) {
        if (*answered)
            return;
        *answered = true;
        if (BottomSheet *shown = m_sheet) {
            m_sheet.clear();
            shown->pop();
        }
        if (openToolSheet().owner == m_screen)
            openToolSheet() = {};
        answer(call, approved);
    };
    connect(content, &ToolActionConfirmSheet::confirmRequested, this, [reply] { reply(true); });
    connect(content, &ToolActionConfirmSheet::cancelRequested, this, [reply] { reply(false); });
    // Swiping the sheet away or tapping beside it is a no: the tool loop
    // waits for an answer.
    connect(sheet, &BottomSheet::finished, this, [reply] { reply(false); });
}

void ChatToolCalls::answer(const LlmToolCall &call, bool approved)
{
    if (approved) {
        QHash<QString, QPointer<QWidget>> &calls = approvedCalls();
        calls.removeIf([](const auto &entry) { return entry.value().isNull(); });
        calls.insert(call.id, m_screen);
    }
    m_notifier.confirmToolCall(approved);
}

QCoro::Task<ActionToolOutcome> ChatToolCalls::runApproved(AppContainer &container, LlmToolCall call)
{
    const QPointer<QWidget> screen = approvedCalls().take(call.id);
    AssistantNotifier &notifier = container.assistantController();
    if (!screen || !notifier.hasData())
        co_return ActionToolOutcome {false, kToolUnavailable};
    AssistantProposedOperation operation;
    operation.type = call.name;
    operation.label = call.name;
    operation.previewText = QString();
    operation.riskLevel = QStringLiteral("safe");
    operation.requiresConfirmation = false;
    operation.confirmationMessage = QString();
    operation.payload = call.arguments;
    ScreenActionHost host(screen, container);
    // The user said yes on the tool sheet: that was the one confirmation.
    const AssistantActionExecutionResult result
        = co_await AssistantActionExecutor::executeOperation(
            host, std::move(operation), container.assistantActionContext(), notifier.state(),
            AssistantActionExecutor::Confirmation::AlreadyGiven);
    co_return ActionToolOutcome {result.success, result.message};
}
