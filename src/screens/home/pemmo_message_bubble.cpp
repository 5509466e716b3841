#include "screens/home/pemmo_message_bubble.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

PemmoMessageBubble::PemmoMessageBubble(AppContainer &, QWidget *parent)
    : QWidget(parent)
    , m_text(new QLabel(this))
    , m_chips(new QWidget(this))
    , m_speak(new QPushButton(this))
{
    auto *layout = new QVBoxLayout(this);
    m_text->setWordWrap(true);
    m_text->setTextFormat(Qt::PlainText);
    layout->addWidget(m_text);
    new QHBoxLayout(m_chips);
    layout->addWidget(m_chips);
    m_speak->setObjectName(QStringLiteral("speakButton"));
    layout->addWidget(m_speak, 0, Qt::AlignLeft);
    connect(m_speak, &QPushButton::clicked, this, &PemmoMessageBubble::toggleSpeakRequested);
}

void PemmoMessageBubble::setMessage(const AssistantMessage &message, bool isSpeaking,
                                    bool canToggleSpeak)
{
    const bool chipsChanged = message.proposedOperations != m_message.proposedOperations
        || message.suggestedActions != m_message.suggestedActions || m_chips->children().size() <= 1;
    m_message = message;
    m_text->setText(message.content);
    if (chipsChanged) {
        for (QPushButton *old : m_chips->findChildren<QPushButton *>())
            delete old;
        if (message.role != QLatin1String("user")) {
            for (const AssistantProposedOperation &operation : message.proposedOperations) {
                auto *chip = new QPushButton(operation.label, m_chips);
                chip->setProperty("chipKind", QStringLiteral("operation"));
                m_chips->layout()->addWidget(chip);
                connect(chip, &QPushButton::clicked, this,
                        [this, operation] { emit operationTapped(operation); });
            }
            for (const AssistantAction &action : message.suggestedActions) {
                auto *chip = new QPushButton(action.label, m_chips);
                chip->setProperty("chipKind", QStringLiteral("action"));
                m_chips->layout()->addWidget(chip);
                connect(chip, &QPushButton::clicked, this,
                        [this, action] { emit actionTapped(action); });
            }
        }
    }
    m_speak->setVisible(canToggleSpeak && message.role != QLatin1String("user")
                        && message.messageType != QLatin1String("assistant_error"));
    m_speak->setText(isSpeaking ? QStringLiteral("Stop Reading") : QStringLiteral("Play"));
}
