#pragma once

#include "models/assistant_models.h"
#include "models/llm_tool_call.h"
#include "services/pemmo_tool_orchestrator.h"
#include "screens/home/chat_input_field.h"
#include "screens/home/chat_message_list.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class AppContainer;
class AssistantNotifier;
class BottomSheet;
class ChatAppBar;
class ChatPromptChips;
class ChatToolCalls;
class PemmoMessageBubble;
class QLabel;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;

// The Pemmo chat, the Home tab (and, a second time, over the EPUB reader
// after a question from it). It owns no conversation: everything it shows
// comes from the one AssistantNotifier, so two instances show the same chat.
//
// It wires its parts: the app bar (ChatAppBar), the message list
// (ChatMessageList: a bubble for each visible message only, the newest ten,
// ten more per load), the prompt chips (ChatPromptChips), the input bar and
// the tool-call sheets (ChatToolCalls). Its handlers live beside it: sending
// and the bubbles' actions in pemmo_chat_actions.cpp, the app bar's sheets
// in pemmo_chat_sheet_flows.cpp.
class PemmoChatScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kNearBottomPx = ChatMessageList::kNearBottomPx;
    static constexpr int kLoadMoreTopPx = ChatMessageList::kLoadMoreTopPx;
    static constexpr int kJumpAnimationMs = ChatMessageList::kJumpAnimationMs;
    static constexpr int kScrollAnimationMs = ChatMessageList::kScrollAnimationMs;

    explicit PemmoChatScreen(AppContainer &container, QWidget *parent = nullptr);
    ~PemmoChatScreen() override;

    // Over the reader the chat has a back button (Escape does the same)
    // that pops it off the navigator.
    void setShowsBackButton(bool shows);

    // The chips offered before the user has said anything, by persona.
    static QStringList chipsForPersona(const std::optional<QString> &personaId);
    // Role, creation time and content hash: names a message within one run.
    static QString messageKeyFor(const AssistantMessage &message);

    // Carries out an action tool the user approved on a chat screen: the
    // operation executor runs it on that screen and its real outcome goes
    // back to the model. The tool loop calls this through the runner each
    // chat screen installs on the own-model repository.
    static QCoro::Task<ActionToolOutcome> runApprovedToolCall(AppContainer &container,
                                                              LlmToolCall call);

    // Handlers (the views call them; tests too).
    QCoro::Task<void> submitInput();
    QCoro::Task<bool> sendPrompt(QString text);
    QCoro::Task<void> handleOperation(AssistantProposedOperation operation);
    QCoro::Task<void> handleAction(AssistantAction action);
    QCoro::Task<void> toggleSpeakMessage(AssistantMessage message);

    // The sheets of the app bar.
    QCoro::Task<void> showInfoSheet();
    QCoro::Task<void> showMemoryDetailSheet();
    QCoro::Task<void> showPersonaSheet();
    QCoro::Task<void> confirmClearConversation();

    // What the screen shows, for tests.
    QString personaBadgeText() const;
    QToolButton *infoButton() const;
    QToolButton *clearButton() const;
    QToolButton *backButton() const;
    QString shownBody() const; // "loading", "error" or "chat"
    QString errorText() const;
    QPushButton *loadMoreButton() const { return m_loadMore; }
    QScrollArea *messageList() const { return m_list; }
    QList<PemmoMessageBubble *> bubbles() const;
    bool showsProgressRow() const;
    QStringList promptChips() const;
    QList<QPushButton *> promptChipButtons() const;
    ChatInputField *inputField() const { return m_input; }
    // Shown over the input bar while a reply is awaited (the field waits).
    QLabel *inputWaitingHint() const { return m_waitingHint; }
    QPushButton *sendButton() const { return m_send; }
    std::optional<QString> speakingMessageKey() const { return m_list->speakingMessageKey(); }
    // The tool-call sheet that is open, if any.
    BottomSheet *toolCallSheet() const;
    bool isNearBottom() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void retranslate();
    void restyle();
    void showPersona();
    void onStateChanged();
    void goBack();

    AppContainer &m_container;
    AssistantNotifier &m_notifier;

    ChatAppBar *m_appBar = nullptr;
    QStackedWidget *m_body = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_loadMore = nullptr;
    ChatMessageList *m_list = nullptr;
    ChatPromptChips *m_chips = nullptr;
    ChatInputField *m_input = nullptr;
    QLabel *m_waitingHint = nullptr;
    QPushButton *m_send = nullptr;
    ChatToolCalls *m_toolCalls = nullptr;
};
