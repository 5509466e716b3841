#include "screens/readers/v3/page_turn_overlay.h"

#include <QEvent>

PageTurnOverlay::PageTurnOverlay(QWidget *target)
    : QObject(target), m_target(target), m_view(new PageTurnView(target))
{
    m_view->hide();
    m_view->setDragEnabled(false);
    m_view->setFocusPolicy(Qt::NoFocus);
    m_view->setAttribute(Qt::WA_TransparentForMouseEvents);
    m_view->setItemCount(2);
    m_view->setPixmapProvider([this](int index, const QSize &) {
        // Item 0 is the earlier page, item 1 the later one.
        const bool earlierIsBefore = m_forward;
        return (index == 0) == earlierIsBefore ? m_before : m_after;
    });
    connect(m_view, &PageTurnView::turnFinished, m_view, &QWidget::hide);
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
    if (!m_target || m_view->effect() == PageTurnView::Effect::off)
        return;
    // A turn still running shows the page it is heading to.
    m_before = isPlaying() ? m_after : m_target->grab();
}

bool PageTurnOverlay::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_target) {
        switch (event->type()) {
        case QEvent::KeyPress:
        case QEvent::Wheel:
        case QEvent::MouseButtonPress:
            captureBefore();
            break;
        case QEvent::Resize:
            m_view->setGeometry(m_target->rect());
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void PageTurnOverlay::playTurn(bool forward)
{
    if (!m_target || m_view->effect() == PageTurnView::Effect::off || m_before.isNull()
        || !m_target->isVisible())
        return;
    m_view->hide(); // the grab below must show the view, not the overlay
    m_forward = forward;
    m_after = m_target->grab();
    m_view->setGeometry(m_target->rect());
    m_view->invalidate();
    m_view->setCurrentIndex(forward ? 0 : 1);
    m_view->show();
    m_view->raise();
    if (forward)
        m_view->goNext();
    else
        m_view->goPrevious();
    m_before = QPixmap();
}
