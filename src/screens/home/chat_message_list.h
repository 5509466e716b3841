#pragma once

#include "models/assistant_models.h"

#include <QList>
#include <QScrollArea>
#include <QString>

#include <optional>

class AppContainer;
class PemmoMessageBubble;
class QPropertyAnimation;
class QVBoxLayout;

// The chat's messages: a bubble for each visible message (a streamed merge
// updates the last bubble in place) and the sending row under them. It keeps
// to its bottom as messages come in while the user is there, renders long
// pages of replies a few at a time, and asks for earlier messages when
// scrolled to its top.
class ChatMessageList : public QScrollArea
{
    Q_OBJECT
public:
    static constexpr int kNearBottomPx = 80;
    static constexpr int kLoadMoreTopPx = 48;
    static constexpr int kJumpAnimationMs = 220;
    static constexpr int kScrollAnimationMs = 300;

    explicit ChatMessageList(AppContainer &container, QWidget *parent = nullptr);

    // Role, creation time and content hash: names a message within one run.
    static QString messageKeyFor(const AssistantMessage &message);

    // Shows the state's visible messages and whether a reply is awaited.
    void sync(const AssistantHomeState &state);
    // The message read aloud (its bubble shows so); none for none.
    void setSpeakingMessageKey(std::optional<QString> key);
    const std::optional<QString> &speakingMessageKey() const { return m_speakingMessageKey; }
    // Scrolls down to the newest message, animated.
    void scrollToBottom();

    QList<PemmoMessageBubble *> bubbles() const;
    bool showsProgressRow() const;
    bool isNearBottom() const;

signals:
    void actionTapped(const AssistantAction &action);
    void operationTapped(const AssistantProposedOperation &operation);
    void speakToggled(const AssistantMessage &message);
    // Scrolled up to the top: earlier messages are wanted.
    void earlierWanted();

private:
    struct Row
    {
        PemmoMessageBubble *bubble = nullptr;
        AssistantMessage message;
        bool speaking = false;
        bool fresh = true; // not drawn yet
    };

    void syncMessages(const AssistantHomeState &state);
    void syncScrollWithLatestMessage(const AssistantHomeState &state);
    void jumpToBottom(bool animate);
    void animateTo(int durationMs);
    void onScroll(int value);
    void refreshSpeakingFlags();
    QSize expectedViewSize() const;
    qsizetype firstRowShownAtOnce(const QList<AssistantMessage> &visible) const;
    qsizetype endOfRowsShownAtOnce(const QList<AssistantMessage> &visible, qsizetype count) const;
    void scheduleDeferredRender();
    void renderNextDeferred();
    PemmoMessageBubble *makeBubble();

    AppContainer &m_container;
    QWidget *m_listHost;
    QVBoxLayout *m_listLayout;
    QWidget *m_progressRow;
    QPropertyAnimation *m_scrollAnimation;

    QList<Row> m_rows;
    std::optional<QString> m_speakingMessageKey;
    bool m_hasAutoScrolled = false;
    bool m_stickToBottom = false; // the list follows its bottom as it grows
    bool m_deferredRenderQueued = false;
    qsizetype m_lastVisibleCount = 0;
    std::optional<QString> m_lastMessageKey;
    bool m_lastIsSending = false;
};
