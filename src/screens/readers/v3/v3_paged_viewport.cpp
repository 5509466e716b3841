#include "screens/readers/v3/v3_paged_viewport.h"

#include <QKeyEvent>
#include <QWheelEvent>

V3PagedViewport::V3PagedViewport(const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent),
      m_l10n(&l10n),
      m_first(new V3PageView(l10n, this)),
      m_second(new V3PageView(l10n, this))
{
    setFocusPolicy(Qt::StrongFocus);
    m_second->hide();
    for (V3PageView *view : {m_first, m_second}) {
        connect(view, &V3PageView::linkTapped, this, &V3PagedViewport::linkTapped);
        connect(view, &V3PageView::annotationTapped, this, &V3PagedViewport::annotationTapped);
    }
    connect(m_first, &V3PageView::activated, this, [this] {
        emit pageActivated(m_spread ? m_displayIndex * 2 : m_displayIndex);
    });
    connect(m_second, &V3PageView::activated, this,
            [this] { emit pageActivated(m_displayIndex * 2 + 1); });
}

int V3PagedViewport::displayCount() const
{
    return m_spread ? (m_pageCount + 1) / 2 : m_pageCount;
}

void V3PagedViewport::setPageCount(int count)
{
    m_pageCount = count;
}

void V3PagedViewport::setSpread(bool spread)
{
    if (m_spread == spread)
        return;
    m_spread = spread;
    placeViews();
}

QList<V3PageView *> V3PagedViewport::pageViews() const
{
    if (m_spread)
        return {m_first, m_second};
    return {m_first};
}

void V3PagedViewport::jumpToDisplayIndex(int index)
{
    m_displayIndex = std::clamp(index, 0, std::max(displayCount() - 1, 0));
    refresh();
}

void V3PagedViewport::refresh()
{
    placeViews();
    if (!m_provider || m_pageCount == 0)
        return;
    if (m_spread) {
        const int left = m_displayIndex * 2;
        m_first->setInputs(m_provider(left, V3PageSide::left));
        if (left + 1 < m_pageCount) {
            m_second->setInputs(m_provider(left + 1, V3PageSide::right));
            m_second->show();
        } else {
            m_second->hide();
        }
    } else {
        m_first->setInputs(m_provider(m_displayIndex, V3PageSide::single));
    }
}

void V3PagedViewport::placeViews()
{
    if (m_spread) {
        const int half = width() / 2;
        m_first->setGeometry(0, 0, half, height());
        m_second->setGeometry(half, 0, width() - half, height());
    } else {
        m_first->setGeometry(rect());
        m_second->hide();
    }
}

void V3PagedViewport::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    placeViews();
}

void V3PagedViewport::turn(int delta)
{
    const int next = std::clamp(m_displayIndex + delta, 0, std::max(displayCount() - 1, 0));
    if (next == m_displayIndex)
        return;
    m_displayIndex = next;
    refresh();
    emit displayIndexChanged(next);
}

void V3PagedViewport::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_PageDown:
    case Qt::Key_Space:
        turn(1);
        return;
    case Qt::Key_Left:
    case Qt::Key_PageUp:
        turn(-1);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}

void V3PagedViewport::wheelEvent(QWheelEvent *event)
{
    const int delta = event->angleDelta().y();
    if (delta != 0)
        turn(delta < 0 ? 1 : -1);
    event->accept();
}
