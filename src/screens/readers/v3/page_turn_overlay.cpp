/*
 * Covers a widget with a two-page turn view and feeds it pictures of that widget from before and
 * after a page change. For a plain turn the caller runs captureBefore(), changes the page, then
 * calls playTurn(), with holdBefore() in between if the new page is not ready. A drag instead gets
 * its second picture from the caller and ends through the view's signals. Both ways share the two
 * pictures, the direction and the dragging flag, so captures and turns are refused during a drag.
 */
#include "screens/readers/v3/page_turn_overlay.h"

#include <QEvent>

PageTurnOverlay::PageTurnOverlay(QWidget *target)
    : QObject(target), m_target(target), m_view(new PageTurnView(target))
{
    m_view->hide();
    m_view->setDragEnabled(false);
    m_view->setFocusPolicy(Qt::NoFocus);
    // Pointer input passes through to the widget below; a drag reaches the view only through
    // beginDrag(), dragTo() and endDrag().
    m_view->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_view->setItemCount(2);
    m_view->setPixmapProvider([this](int index, const QSize &) {
        // Item 0 is the earlier page, item 1 the later one.
        const bool earlierIsBefore = m_forward;
        // Going forward, item 0 is the picture before and item 1 the one after. Going back, the
        // two swap: item 1 is before and item 0 after.
        return (index == 0) == earlierIsBefore ? m_before : m_after;
    });
    connect(m_view, &PageTurnView::turnFinished, this, [this] {
        m_view->hide();
        if (m_dragging)
            finishDrag(true);
    });
    connect(m_view, &PageTurnView::turnCancelled, this, [this] {
        m_view->hide();
        if (m_dragging)
            finishDrag(false);
    });
    // The flag is cleared before the signal, so a later finish or cancel from the view does not
    // also report dragFinished.
    connect(m_view, &PageTurnView::endReached, this, [this](bool forward) {
        m_view->hide();
        m_dragging = false;
        emit dragEndReached(forward);
    });
    target->installEventFilter(this);
}

void PageTurnOverlay::setEffectName(const QString &name)
{
    m_view->setEffect(PageTurnView::effectFromName(name));
}

void PageTurnOverlay::setPageColor(const QColor &color)
{
    m_view->setPageColor(color);
}

bool PageTurnOverlay::isPlaying() const
{
    return m_view->isVisible() && m_view->isTurning();
}

void PageTurnOverlay::captureBefore()
{
    if (!m_target || isOff() || m_dragging)
        return;
    // A grab now would catch the page in mid-turn, so the picture it is turning to is used.
    if (isPlaying()) {
        m_before = m_after;
        return;
    }
    m_before = m_target->grab();
}

bool PageTurnOverlay::eventFilter(QObject *watched, QEvent *event)
{
    // A child widget does not follow its parent's size by itself. The event is only watched and
    // still reaches the target.
    if (watched == m_target && event->type() == QEvent::Resize)
        m_view->setGeometry(m_target->rect());
    return QObject::eventFilter(watched, event);
}

void PageTurnOverlay::show()
{
    m_view->setGeometry(m_target->rect());
    m_view->invalidate();
    m_view->show();
    m_view->raise();
}

void PageTurnOverlay::playTurn(bool forward, bool jump)
{
    if (!m_target || isOff() || m_dragging || m_before.isNull() || !m_target->isVisible())
        return;
    m_view->hide(); // the grab below must show the view, not the overlay
    m_forward = forward;
    m_after = m_target->grab();
    show();
    // The turn starts on the item holding the old picture: 0 to 1 going forward, 1 to 0 going
    // back.
    m_view->setCurrentIndex(forward ? 0 : 1);
    if (jump)
        m_view->jumpToPage(forward ? 1 : 0);
    else if (forward)
        m_view->goNext();
    else
        m_view->goPrevious();
    // One capture serves one turn; without a new one the next playTurn() returns early.
    m_before = QPixmap();
}

void PageTurnOverlay::holdBefore(bool forward)
{
    if (!m_target || isOff() || m_dragging || m_before.isNull() || !m_target->isVisible())
        return;
    m_forward = forward;
    // Both items show the old picture while waiting. m_before is kept, because playTurn() needs it
    // to start.
    m_after = m_before;
    show();
    m_view->setCurrentIndex(forward ? 0 : 1);
}

bool PageTurnOverlay::isHolding() const
{
    return m_view->isVisible() && !m_view->isTurning() && !m_dragging;
}

bool PageTurnOverlay::beginDrag(bool forward, const QPixmap &neighbour, const QPointF &pressPoint)
{
    if (!m_target || isOff() || neighbour.isNull())
        return false;
    m_view->hide();
    m_forward = forward;
    // A turn still running ends where it was heading before the drag starts.
    m_before = isPlaying() ? m_after : m_target->grab();
    m_after = neighbour;
    m_dragging = true;
    show();
    m_view->setCurrentIndex(forward ? 0 : 1);
    m_view->setDragEnabled(true);
    m_view->beginDrag(pressPoint);
    return true;
}

void PageTurnOverlay::dragTo(const QPointF &point)
{
    if (m_dragging)
        m_view->dragTo(point);
}

void PageTurnOverlay::endDrag()
{
    if (!m_dragging)
        return;
    if (!m_view->isDragging()) {
        // Released before the page lifted.
        m_view->endDrag();
        m_view->hide();
        finishDrag(false);
        return;
    }
    // The page still has to go over or settle back; the signals connected in the constructor then
    // call finishDrag().
    m_view->endDrag();
}

void PageTurnOverlay::finishDrag(bool turned)
{
    // State is reset before the signal, so a slot may capture or play a turn at once without being
    // refused.
    m_dragging = false;
    m_view->setDragEnabled(false);
    m_before = QPixmap();
    emit dragFinished(turned);
}
