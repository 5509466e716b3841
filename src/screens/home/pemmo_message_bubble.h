#pragma once

#include "models/assistant_models.h"

#include <QColor>
#include <QRect>
#include <QWidget>

class AppContainer;
class AssistantMarkdownView;
class QPushButton;
class QTextBrowser;

// One message of the chat with Pemmo. Pemmo's messages sit at the left after
// its avatar, on the card colour (errors on the error container) with a light
// shadow, their text drawn as Markdown, followed by the operation chips, the
// suggested-action chips and the read-aloud button. The user's messages sit
// at the right on the primary colour as selectable plain text, with nothing
// else. The bubble only reports taps; the chat screen decides what they do.
//
// Its height follows its width (heightForWidth), so a column of bubbles in a
// scroll area lays out correctly.
class PemmoMessageBubble : public QWidget
{
    Q_OBJECT
public:
    explicit PemmoMessageBubble(AppContainer &container, QWidget *parent = nullptr);

    // Cheap when only the content changed (a streamed reply): re-renders the
    // text, keeps the chips. Without `canToggleSpeak` there is no read-aloud
    // button.
    void setMessage(const AssistantMessage &message, bool isSpeaking, bool canToggleSpeak);
    const AssistantMessage &message() const { return m_message; }

    bool isFromUser() const;
    bool isError() const;
    // The colours the bubble is drawn in, from the active theme.
    QColor backgroundColor() const;
    QColor textColor() const;
    // Where the bubble itself (without avatar and shadow) is drawn.
    QRect bubbleRect() const { return m_layout.box; }

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

signals:
    void actionTapped(const AssistantAction &action);
    void operationTapped(const AssistantProposedOperation &operation);
    void toggleSpeakRequested();

protected:
    void paintEvent(QPaintEvent *event) override;
    void resizeEvent(QResizeEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    struct Layout
    {
        int width = -1;
        int height = 0;
        QRect box;
        QRect avatar;
        QRect text;
        QRect operations;
        QRect actions;
        QRect speak;
    };

    Layout computeLayout(int width) const;
    void applyLayout();
    void contentChanged();
    void restyle();
    void rebuildOperationChips();
    void rebuildActionChips();
    void refreshSpeakButton();
    QWidget *textView() const;

    AppContainer &m_container;
    AssistantMessage m_message;
    bool m_hasMessage = false;
    bool m_isSpeaking = false;
    bool m_canToggleSpeak = false;

    AssistantMarkdownView *m_markdown = nullptr; // Pemmo's messages
    QTextBrowser *m_plainText = nullptr; // the user's messages
    QWidget *m_operations = nullptr;
    QWidget *m_actions = nullptr;
    QPushButton *m_speak = nullptr;

    mutable Layout m_cachedLayout; // for the last width asked about
    Layout m_layout; // applied to the children
};
