#pragma once

#include <QObject>
#include <QPointer>
#include <QWidget>

#include <functional>

// Gives a reader the keyboard: when it opens, when it comes back to the
// front (the screen or the dialog above it closed), and when the keyboard was left with
// nobody while it is at the front (the widget that had it went away). It
// leaves the keys where they are while a sheet is open over the reader or
// one of the reader's own text fields has them.
class ReaderKeyboard : public QObject
{
    Q_OBJECT
public:
    // `target` names the widget that reads the keys (null while there is
    // none yet, e.g. still loading).
    ReaderKeyboard(QWidget *screen, std::function<QWidget *()> target);

    // Moves the keyboard to the target now, unless something above holds it.
    void take();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void takeSoon();

    QPointer<QWidget> m_screen;
    std::function<QWidget *()> m_target;
};
