#pragma once

#include "models/llm_tool_call.h"
#include "services/pemmo_tool_orchestrator.h"

#include <QObject>
#include <QPointer>

#include <qcoro/qcorotask.h>

#include <optional>

class AppContainer;
class AssistantNotifier;
class BottomSheet;
class QWidget;

// The action tools the model asks to run from a chat screen: a pending call
// opens its confirmation sheet on the visible chat (one sheet across the
// chat screens), or, with no chat showing, on the screen the user is on;
// the answer goes back to the tool loop, and an approved call is carried out
// through the chat that asked.
class ChatToolCalls : public QObject
{
    Q_OBJECT
public:
    ChatToolCalls(QWidget *screen, AppContainer &container, AssistantNotifier &notifier);

    // Carries out an approved call on the screen that approved it; its real
    // outcome goes back to the model.
    static QCoro::Task<ActionToolOutcome> runApproved(AppContainer &container, LlmToolCall call);

    // After a change of the conversation: a call newly pending is asked.
    void followPendingCall();
    // When the screen shows: a call still waiting whose sheet went with
    // another chat screen is asked here.
    void askPendingCallAgain();
    // The screen goes: its sheet closes unanswered, so the call stays
    // pending and the next chat screen asks again.
    void dropSheet();

    // The tool-call sheet that is open, if any.
    BottomSheet *sheet() const;

private:
    // Where this chat asks about a call now; null when another chat shows
    // (it asks) or nothing does.
    QWidget *askingPlace() const;
    void openSheet(const LlmToolCall &call);
    void answer(const LlmToolCall &call, bool approved);

    QWidget *m_screen;
    AppContainer &m_container;
    AssistantNotifier &m_notifier;
    QPointer<BottomSheet> m_sheet;
    std::optional<LlmToolCall> m_lastPendingCall;
};
