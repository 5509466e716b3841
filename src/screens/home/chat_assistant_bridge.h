#pragma once

#include "screens/readers/v3/reader_assistant_bridge.h"

class AppContainer;

// The reader's way into the chat: questions go to the one conversation and
// the chat screen is pushed over the reader, with a back button (and Escape)
// to return to the page.
class ChatAssistantBridge final : public ReaderAssistantBridge
{
public:
    explicit ChatAssistantBridge(AppContainer &container);

    QCoro::Task<SendResult> sendMessage(QString text, QList<AssistantImageInput> images) override;
    QCoro::Task<void> openChat(QWidget *context) override;

private:
    AppContainer &m_container;
};
