#include "screens/home/chat_input_field.h"

#include <QAbstractTextDocumentLayout>
#include <QKeyEvent>

ChatInputField::ChatInputField(QWidget *parent)
    : PlainTextField(parent)
{
    setObjectName(QStringLiteral("chatInput"));
    setTabChangesFocus(true);
    setLineWrapMode(QPlainTextEdit::WidgetWidth);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    connect(this, &QPlainTextEdit::textChanged, this, &ChatInputField::fitHeight);
    fitHeight();
}

void ChatInputField::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        if (event->modifiers() & Qt::ShiftModifier) {
            insertPlainText(QStringLiteral("\n"));
        } else {
            emit submitted();
        }
        event->accept();
        return;
    }
    QPlainTextEdit::keyPressEvent(event);
}

void ChatInputField::fitHeight()
{
    // The style sheet's border and padding decide the room around the text,
    // so measure only once they apply.
    ensurePolished();
    // The plain-text layout measures the document in lines (wrapped ones
    // included).
    const int lines
        = qBound(1, qRound(document()->documentLayout()->documentSize().height()), kMaxLines);
    m_lines = lines;
    // Whatever the style puts around the viewport (frame, border, padding):
    // known for sure once the field is laid out on screen; until then the
    // frame, and the measure is taken again when it shows.
    int chrome = frameWidth() * 2;
    if (isVisible() && viewport()->height() > 0)
        chrome = qMax(chrome, height() - viewport()->height());
    const int wanted
        = lines * fontMetrics().lineSpacing() + qRound(document()->documentMargin() * 2) + chrome;
    if (height() != wanted || minimumHeight() != wanted)
        setFixedHeight(wanted);
}

void ChatInputField::changeEvent(QEvent *event)
{
    QPlainTextEdit::changeEvent(event);
    if (event->type() == QEvent::StyleChange || event->type() == QEvent::FontChange)
        fitHeight();
}

void ChatInputField::showEvent(QShowEvent *event)
{
    QPlainTextEdit::showEvent(event);
    fitHeight();
}
