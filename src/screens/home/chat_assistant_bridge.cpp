/*
 * Passes the reader's questions to the shared assistant controller, turning exceptions into a
 * SendResult, and opens the chat screen over the reader.
 */
#include "screens/home/chat_assistant_bridge.h"

#include "app/app_container.h"
#include "providers/assistant_provider.h"
#include "repositories/assistant_repository.h"
#include "screens/home/pemmo_chat_screen.h"
#include "widgets/navigator.h"

ChatAssistantBridge::ChatAssistantBridge(AppContainer &container)
    : m_container(container)
{
}

QCoro::Task<ReaderAssistantBridge::SendResult>
ChatAssistantBridge::sendMessage(QString text, QList<AssistantImageInput> images)
{
    try {
        co_await m_container.assistantController().sendMessage(std::move(text), std::move(images));
    } catch (const UnsupportedAssistantOperation &error) {
        // Handlers are tried in order, so this one stands before the general one. Only the second
        // flag tells the two failures apart.
        co_return SendResult {false, true, QString::fromUtf8(error.what())};
    } catch (const std::exception &error) {
        co_return SendResult {false, false, QString::fromUtf8(error.what())};
    }
    co_return SendResult {};
}

QCoro::Task<void> ChatAssistantBridge::openChat(QWidget *context)
{
    // Without a context or a navigator around it, nothing is opened, and no screen is created.
    Navigator *navigator = context ? Navigator::of(context) : nullptr;
    if (!navigator)
        co_return;
    auto *chat = new PemmoChatScreen(m_container);
    chat->setShowsBackButton(true);
    co_await navigator->push(chat, Navigator::Transition::SlideUp);
}
