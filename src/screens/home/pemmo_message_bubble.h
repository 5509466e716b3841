#pragma once

#include "models/assistant_models.h"

#include <QColor>
#include <QHash>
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
    // The same, except that a reply's Markdown is not rendered yet: until
    // renderDeferredText() (or a setMessage()) the bubble is as tall as its
    // text is estimated to be and draws no text. For replies out of view when
    // a long chat opens, so the first frame renders only what it shows. The
    // user's plain text is cheap and set at once.
    void setMessageDeferred(const AssistantMessage &message, bool isSpeaking, bool canToggleSpeak);
    bool hasDeferredText() const { return m_textDeferred; }
    void renderDeferredText();
    const AssistantMessage &message() const { return m_message; }

    // The height a bubble with `message` is estimated to take at `width`,
    // without rendering anything.
    static int estimatedHeight(const AssistantMessage &message, int width);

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

    void apply(const AssistantMessage &message, bool isSpeaking, bool canToggleSpeak,
               bool deferText);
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
    bool m_textDeferred = false;

    AssistantMarkdownView *m_markdown = nullptr; // Pemmo's messages
    QTextBrowser *m_plainText = nullptr; // the user's messages
    QWidget *m_operations = nullptr;
    QWidget *m_actions = nullptr;
    QPushButton *m_speak = nullptr;

    // By width: a layout pass asks at more than one (the scroll area around
    // the list tries with and without its scroll bar).
    mutable QHash<int, Layout> m_cachedLayouts;
    Layout m_layout; // applied to the children
};
