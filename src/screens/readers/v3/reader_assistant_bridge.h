#pragma once

#include "models/assistant_models.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <memory>

class QWidget;

// How the EPUB reader hands a question to the assistant: the one
// conversation takes the question (the reader does not wait for the answer)
// and the chat screen slides up over the reader. The assistant installs its
// bridge once at start-up; until one is installed the reader's questions are
// only logged.
class ReaderAssistantBridge
{
public:
    struct SendResult
    {
        bool ok = true;
        // Pictures cannot be sent with the configured model.
        bool unsupported = false;
        QString error;
    };

    virtual ~ReaderAssistantBridge() = default;

    // Sends the question (with pictures, if any) in the conversation;
    // completes when the send has ended, well or not.
    virtual QCoro::Task<SendResult> sendMessage(QString text, QList<AssistantImageInput> images)
        = 0;
    // Pushes the chat screen over `context` (sliding up from below) and
    // completes when it has been closed.
    virtual QCoro::Task<void> openChat(QWidget *context) = 0;

    static void install(std::shared_ptr<ReaderAssistantBridge> bridge);
    static std::shared_ptr<ReaderAssistantBridge> current();
};
