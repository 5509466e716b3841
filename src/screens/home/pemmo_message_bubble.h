#pragma once

#include "models/assistant_models.h"

#include <QWidget>

class AppContainer;
class QLabel;
class QPushButton;
class QVBoxLayout;

// Stand-in: the message as plain text, its chips and the read-aloud button.
class PemmoMessageBubble : public QWidget
{
    Q_OBJECT
public:
    explicit PemmoMessageBubble(AppContainer &container, QWidget *parent = nullptr);
    void setMessage(const AssistantMessage &message, bool isSpeaking, bool canToggleSpeak);
    const AssistantMessage &message() const { return m_message; }

signals:
    void actionTapped(const AssistantAction &action);
    void operationTapped(const AssistantProposedOperation &operation);
    void toggleSpeakRequested();

private:
    AssistantMessage m_message;
    QLabel *m_text;
    QWidget *m_chips;
    QPushButton *m_speak;
};
