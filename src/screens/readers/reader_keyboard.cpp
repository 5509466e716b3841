#include "screens/readers/reader_keyboard.h"

#include "widgets/bottom_sheet.h"

#include <QApplication>
#include <QEvent>
#include <QTimer>

ReaderKeyboard::ReaderKeyboard(QWidget *screen, std::function<QWidget *()> target)
    : QObject(screen)
    , m_screen(screen)
    , m_target(std::move(target))
{
    screen->installEventFilter(this);
    connect(qApp, &QApplication::focusChanged, this, [this](QWidget *, QWidget *now) {
        if (!now)
            takeSoon();
    });
}

void ReaderKeyboard::takeSoon()
{
    // After the route stack and Qt have moved the focus their own way.
    QTimer::singleShot(0, this, &ReaderKeyboard::take);
}

void ReaderKeyboard::take()
{
    QWidget *target = m_screen ? m_target() : nullptr;
    if (!target || !m_screen->isVisible() || !target->isVisible())
        return;
    if (BottomSheet::topmost(m_screen->window()) || QApplication::activePopupWidget()
        || QApplication::activeModalWidget())
        return;
    const QWidget *focused = QApplication::focusWidget();
    if (focused && (focused == target || target->isAncestorOf(focused)))
        return; // already reading
    if (focused && focused->window() != m_screen->window())
        return; // another window (a dialog) has the keys
    if (focused && m_screen->isAncestorOf(focused)
        && focused->testAttribute(Qt::WA_InputMethodEnabled))
        return; // typing in a field of the reader
    target->setFocus(Qt::OtherFocusReason);
}

bool ReaderKeyboard::eventFilter(QObject *watched, QEvent *event)
{
    // Shown again, or its window active again (a dialog over it closed).
    if (watched == m_screen
        && (event->type() == QEvent::Show || event->type() == QEvent::WindowActivate))
        takeSoon();
    return QObject::eventFilter(watched, event);
}
