#pragma once

#include "models/assistant_models.h"
#include "models/llm_tool_call.h"
#include "services/pemmo_tool_orchestrator.h"
#include "widgets/text_fields.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <qcoro/qcorotask.h>

#include <optional>

class AppContainer;
class AssistantNotifier;
class BottomSheet;
class BusyIndicator;
class FlowLayout;
class PemmoMessageBubble;
class QLabel;
class QPropertyAnimation;
class QPushButton;
class QScrollArea;
class QStackedWidget;
class QToolButton;
class QVBoxLayout;

// The chat's input field: Enter sends, Shift+Enter starts a new line; it
// grows from one to four lines with its text.
class ChatInputField : public PlainTextField
{
    Q_OBJECT
public:
    static constexpr int kMaxLines = 4;

    explicit ChatInputField(QWidget *parent = nullptr);
    int visibleLines() const { return m_lines; }

signals:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void fitHeight();
    int m_lines = 1;
};

// The Pemmo chat, the Home tab (and, a second time, over the EPUB reader
// after a question from it). It owns no conversation: everything it shows
// comes from the one AssistantNotifier, so two instances show the same chat.
// Its own state is scrolling and read-aloud bookkeeping.
//
// The list holds a bubble for each visible message only (the newest ten,
// ten more per load); a streamed merge updates the last bubble in place.
class PemmoChatScreen : public QWidget
{
    Q_OBJECT
public:
    static constexpr int kNearBottomPx = 80;
    static constexpr int kLoadMoreTopPx = 48;
    static constexpr int kJumpAnimationMs = 220;
    static constexpr int kScrollAnimationMs = 300;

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
    QToolButton *infoButton() const { return m_infoButton; }
    QToolButton *clearButton() const { return m_clearButton; }
    QToolButton *backButton() const { return m_backButton; }
    QString shownBody() const; // "loading", "error" or "chat"
    QString errorText() const;
    QPushButton *loadMoreButton() const { return m_loadMore; }
    QScrollArea *messageList() const { return m_scroll; }
    QList<PemmoMessageBubble *> bubbles() const;
    bool showsProgressRow() const;
    QStringList promptChips() const;
    QList<QPushButton *> promptChipButtons() const { return m_chipButtons; }
    ChatInputField *inputField() const { return m_input; }
    // Shown over the input bar while a reply is awaited (the field waits).
    QLabel *inputWaitingHint() const { return m_waitingHint; }
    QPushButton *sendButton() const { return m_send; }
    std::optional<QString> speakingMessageKey() const { return m_speakingMessageKey; }
    // The tool-call sheet that is open, if any.
    BottomSheet *toolCallSheet() const;
    bool isNearBottom() const;

protected:
    void keyPressEvent(QKeyEvent *event) override;
    void changeEvent(QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    struct Row
    {
        PemmoMessageBubble *bubble = nullptr;
        AssistantMessage message;
        bool speaking = false;
        bool fresh = true; // not drawn yet
    };

    void buildAppBar(QVBoxLayout *layout);
    void retranslate();
    void restyle();
    void showPersona();
    void onStateChanged();
    void syncMessages(const AssistantHomeState &state);
    void syncChips(const AssistantHomeState &state);
    void syncScrollWithLatestMessage(const AssistantHomeState &state);
    void followPendingToolCall();
    void openToolCallSheet(const LlmToolCall &call);
    void answerToolCall(const LlmToolCall &call, bool approved);
    void jumpToBottom(bool animate);
    void scrollToBottom();
    void animateTo(int durationMs);
    void onScroll(int value);
    void refreshSpeakingFlags();
    QSize expectedViewSize() const;
    qsizetype firstRowShownAtOnce(const QList<AssistantMessage> &visible) const;
    qsizetype endOfRowsShownAtOnce(const QList<AssistantMessage> &visible, qsizetype count) const;
    void scheduleDeferredRender();
    void renderNextDeferred();
    PemmoMessageBubble *makeBubble();
    void goBack();

    AppContainer &m_container;
    AssistantNotifier &m_notifier;

    QToolButton *m_backButton = nullptr;
    QLabel *m_mark = nullptr;
    QLabel *m_personaBadge = nullptr;
    QToolButton *m_infoButton = nullptr;
    QToolButton *m_clearButton = nullptr;
    QStackedWidget *m_body = nullptr;
    QLabel *m_error = nullptr;
    QPushButton *m_loadMore = nullptr;
    QScrollArea *m_scroll = nullptr;
    QWidget *m_listHost = nullptr;
    QVBoxLayout *m_listLayout = nullptr;
    QWidget *m_progressRow = nullptr;
    QWidget *m_chipsRow = nullptr;
    FlowLayout *m_chipsLayout = nullptr;
    QList<QPushButton *> m_chipButtons;
    QStringList m_chipTexts;
    ChatInputField *m_input = nullptr;
    QLabel *m_waitingHint = nullptr;
    QPushButton *m_send = nullptr;
    QPropertyAnimation *m_scrollAnimation = nullptr;
    QPointer<BottomSheet> m_toolSheet;

    QList<Row> m_rows;
    std::optional<QString> m_speakingMessageKey;
    bool m_hasAutoScrolled = false;
    bool m_stickToBottom = false; // the list follows its bottom as it grows
    bool m_deferredRenderQueued = false;
    qsizetype m_lastVisibleCount = 0;
    std::optional<QString> m_lastMessageKey;
    bool m_lastIsSending = false;
    std::optional<LlmToolCall> m_lastPendingToolCall;
};
