#include "widgets/navigation_bar.h"

#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"

#include <QFocusEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

namespace {
constexpr int kBarHeight = 80;
constexpr int kRailWidth = 88;
constexpr int kRailItemHeight = 72;
constexpr int kRailTop = 20;
constexpr int kIconSize = 24;
} // namespace

NavigationView::NavigationView(QWidget *parent)
    : QWidget(parent)
{
    setMouseTracking(true);
    setFocusPolicy(Qt::TabFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
}

void NavigationView::setDestinations(const QList<NavigationDestination> &destinations)
{
    m_destinations = destinations;
    updateAccessibleName();
    updateGeometry();
    update();
}

void NavigationView::setSelectedIndex(int index)
{
    if (index == m_selected)
        return;
    m_selected = index;
    updateAccessibleName();
    update();
}

void NavigationView::updateAccessibleName()
{
    // Painted items have no widgets of their own; screen readers get the
    // selected tab, arrow keys move between tabs.
    if (m_selected >= 0 && m_selected < m_destinations.size())
        setAccessibleName(m_destinations[m_selected].label);
}

int NavigationView::indexAt(const QPoint &pos) const
{
    for (int i = 0; i < m_destinations.size(); ++i) {
        if (itemRect(i).contains(pos))
            return i;
    }
    return -1;
}

void NavigationView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        m_pressed = indexAt(event->position().toPoint());
    update();
}

void NavigationView::mouseReleaseEvent(QMouseEvent *event)
{
    const int index = indexAt(event->position().toPoint());
    const bool clicked = event->button() == Qt::LeftButton && index >= 0 && index == m_pressed;
    m_pressed = -1;
    update();
    if (clicked)
        emit destinationSelected(index);
}

void NavigationView::mouseMoveEvent(QMouseEvent *event)
{
    const int index = indexAt(event->position().toPoint());
    if (index != m_hovered) {
        m_hovered = index;
        setCursor(index >= 0 ? Qt::PointingHandCursor : Qt::ArrowCursor);
        update();
    }
}

void NavigationView::leaveEvent(QEvent *)
{
    m_hovered = -1;
    update();
}

void NavigationView::keyPressEvent(QKeyEvent *event)
{
    const int count = static_cast<int>(m_destinations.size());
    if (count == 0)
        return QWidget::keyPressEvent(event);
    switch (event->key()) {
    case Qt::Key_Left:
    case Qt::Key_Up:
        emit destinationSelected((m_selected + count - 1) % count);
        break;
    case Qt::Key_Right:
    case Qt::Key_Down:
        emit destinationSelected((m_selected + 1) % count);
        break;
    default:
        QWidget::keyPressEvent(event);
    }
}

void NavigationView::focusInEvent(QFocusEvent *event)
{
    // The ring is for keyboard users only, not after a click.
    m_keyboardFocus
        = event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QWidget::focusInEvent(event);
    update();
}

void NavigationView::focusOutEvent(QFocusEvent *event)
{
    m_keyboardFocus = false;
    QWidget::focusOutEvent(event);
    update();
}

void NavigationView::paintEvent(QPaintEvent *)
{
    const ColorScheme &s = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.fillRect(rect(), s.surface);
    paintFrame(painter);

    QFont labelFont = font();
    labelFont.setPixelSize(12);
    for (int i = 0; i < m_destinations.size(); ++i) {
        const NavigationDestination &d = m_destinations[i];
        const bool selected = i == m_selected;
        const QRect item = itemRect(i);
        const QRect pill = indicatorRect(item);
        QPainterPath path;
        path.addRoundedRect(QRectF(pill), pill.height() / 2.0, pill.height() / 2.0);
        if (selected)
            painter.fillPath(path, ActiveTheme::withAlpha(s.primary, 0.12));
        if (i == m_pressed)
            painter.fillPath(path, ActiveTheme::withAlpha(s.onSurface, 0.12));
        else if (i == m_hovered)
            painter.fillPath(path, ActiveTheme::withAlpha(s.onSurface, 0.08));

        const QColor iconColor = selected ? s.primary : s.onSurfaceVariant;
        const QPixmap icon = MaterialIcons::pixmap(selected ? d.selectedIcon : d.icon, iconColor,
                                                   kIconSize, devicePixelRatioF());
        painter.drawPixmap(pill.center().x() - kIconSize / 2 + 1,
                           pill.center().y() - kIconSize / 2 + 1, icon);

        labelFont.setWeight(selected ? QFont::DemiBold : QFont::Medium);
        painter.setFont(labelFont);
        painter.setPen(selected ? s.primary : s.onSurfaceVariant);
        painter.drawText(labelRect(item), Qt::AlignHCenter | Qt::AlignTop, d.label);
    }
    if (m_keyboardFocus && hasFocus() && m_selected >= 0 && m_selected < m_destinations.size()) {
        painter.setPen(QPen(s.primary, 2));
        painter.setBrush(Qt::NoBrush);
        const QRect pill = indicatorRect(itemRect(m_selected)).adjusted(-2, -2, 2, 2);
        painter.drawRoundedRect(QRectF(pill), pill.height() / 2.0, pill.height() / 2.0);
    }
}

NavigationBar::NavigationBar(QWidget *parent)
    : NavigationView(parent)
{
    setObjectName(QStringLiteral("NavigationBar"));
    setFixedHeight(kBarHeight);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

QSize NavigationBar::sizeHint() const
{
    return QSize(qMax(1, static_cast<int>(destinations().size())) * 96, kBarHeight);
}

QRect NavigationBar::itemRect(int index) const
{
    const int count = qMax(1, static_cast<int>(destinations().size()));
    // Keep items a comfortable width apart on a very wide window.
    const int itemWidth = qMin(width() / count, 168);
    const int left = (width() - itemWidth * count) / 2;
    return QRect(left + index * itemWidth, 0, itemWidth, kBarHeight);
}

QRect NavigationBar::indicatorRect(const QRect &item) const
{
    return QRect(item.center().x() - 31, item.top() + 12, 64, 32);
}

QRect NavigationBar::labelRect(const QRect &item) const
{
    return QRect(item.left(), item.top() + 50, item.width(), 20);
}

void NavigationBar::paintFrame(QPainter &painter)
{
    painter.fillRect(QRect(0, 0, width(), 1),
                     ActiveTheme::withAlpha(ActiveTheme::scheme().outlineVariant, 0.6));
}

NavigationRail::NavigationRail(QWidget *parent)
    : NavigationView(parent)
{
    setObjectName(QStringLiteral("NavigationRail"));
    setFixedWidth(kRailWidth);
    setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
}

QSize NavigationRail::sizeHint() const
{
    return QSize(kRailWidth, kRailTop + static_cast<int>(destinations().size()) * kRailItemHeight);
}

QRect NavigationRail::itemRect(int index) const
{
    return QRect(0, kRailTop + index * kRailItemHeight, kRailWidth, kRailItemHeight);
}

QRect NavigationRail::indicatorRect(const QRect &item) const
{
    return QRect(item.center().x() - 27, item.top() + 4, 56, 32);
}

QRect NavigationRail::labelRect(const QRect &item) const
{
    return QRect(item.left(), item.top() + 40, item.width(), 20);
}

void NavigationRail::paintFrame(QPainter &painter)
{
    painter.fillRect(QRect(width() - 1, 0, 1, height()),
                     ActiveTheme::withAlpha(ActiveTheme::scheme().outlineVariant, 0.6));
}
