#pragma once

#include "models/assistant_models.h"

#include <QList>
#include <QStringList>
#include <QWidget>

#include <optional>

class FlowLayout;
class QPushButton;

// The prompts offered above the input before the user has said anything,
// by persona; a tap sends the prompt.
class ChatPromptChips : public QWidget
{
    Q_OBJECT
public:
    explicit ChatPromptChips(QWidget *parent = nullptr);

    static QStringList chipsForPersona(const std::optional<QString> &personaId);

    // Shown, with the persona's prompts, only while no user message is
    // visible.
    void sync(const AssistantHomeState &state);
    // The prompts shown; none while hidden.
    QStringList texts() const;
    QList<QPushButton *> buttons() const { return m_buttons; }
    // The colours of the active theme.
    void restyle();

signals:
    void promptChosen(const QString &text);

private:
    FlowLayout *m_layout;
    QList<QPushButton *> m_buttons;
    QStringList m_texts;
};
