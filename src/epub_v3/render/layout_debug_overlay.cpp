/*
 * Shows a small dark badge in the top right corner of a wrapped widget, naming the debug modes
 * that are on. The constructor and both setters end in updateBadge(), which creates, refreshes or
 * deletes the badge from the two flags, while resizeEvent() keeps the child filling the overlay
 * and the badge in its corner. The badge exists just while a flag is set, so a null m_badge means
 * both are off.
 */
#include "epub_v3/render/layout_debug_overlay.h"

#include <QFont>
#include <QFontMetricsF>
#include <QPainter>
#include <QPainterPath>
#include <QResizeEvent>
#include <QStringList>

class LayoutDebugBadge : public QWidget
{
public:
    static constexpr int kPaddingX = 10;
    static constexpr int kPaddingY = 8;
    static constexpr double kRadius = 8;

    explicit LayoutDebugBadge(QWidget *parent)
        : QWidget(parent)
    {
        // Clicks and drags pass through to the page under the badge.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        setAttribute(Qt::WA_TranslucentBackground);
        QFont badgeFont = font();
        badgeFont.setPixelSize(12);
        setFont(badgeFont);
    }

    void setText(const QString &text)
    {
        m_text = text;
        const QFontMetricsF metrics(font());
        // Rounded up so the text is not clipped: a text 60.3 wide and 14.2 high gives 81 by 31
        // pixels. The width changes with the text, so the badge must be moved afterwards to stay
        // right-aligned.
        resize(qCeil(metrics.horizontalAdvance(m_text)) + 2 * kPaddingX,
               qCeil(metrics.height()) + 2 * kPaddingY);
        update();
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        path.addRoundedRect(QRectF(rect()), kRadius, kRadius);
        painter.fillPath(path, QColor(0, 0, 0, qRound(255 * 0.7)));
        painter.setPen(Qt::white);
        painter.drawText(rect().adjusted(kPaddingX, kPaddingY, -kPaddingX, -kPaddingY),
                         Qt::AlignCenter, m_text);
    }

private:
    QString m_text;
};

LayoutDebugOverlay::LayoutDebugOverlay(QWidget *child, bool showLayout, bool showSelection,
                                       QWidget *parent)
    : QWidget(parent)
    , m_child(child)
    , m_showLayout(showLayout)
    , m_showSelection(showSelection)
{
    if (m_child)
        m_child->setParent(this);
    updateBadge();
}

void LayoutDebugOverlay::setShowLayout(bool show)
{
    if (m_showLayout == show)
        return;
    m_showLayout = show;
    updateBadge();
}

void LayoutDebugOverlay::setShowSelection(bool show)
{
    if (m_showSelection == show)
        return;
    m_showSelection = show;
    updateBadge();
}

QString LayoutDebugOverlay::badgeText() const
{
    QStringList active;
    if (m_showLayout)
        active.append(QStringLiteral("layout"));
    if (m_showSelection)
        active.append(QStringLiteral("selection"));
    // Both flags give "layout + selection"; with neither the result is empty, which updateBadge()
    // takes as the sign to remove the badge.
    return active.join(QStringLiteral(" + "));
}

QWidget *LayoutDebugOverlay::badge() const
{
    return m_badge;
}

QSize LayoutDebugOverlay::sizeHint() const
{
    return m_child ? m_child->sizeHint() : QWidget::sizeHint();
}

void LayoutDebugOverlay::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    if (m_child)
        m_child->setGeometry(rect());
    if (m_badge)
        m_badge->move(width() - kBadgeMargin - m_badge->width(), kBadgeMargin);
}

void LayoutDebugOverlay::updateBadge()
{
    const QString text = badgeText();
    if (text.isEmpty()) {
        delete m_badge;
        // A plain pointer does not clear itself, and resizeEvent() and badge() rely on null
        // meaning no badge.
        m_badge = nullptr;
        return;
    }
    if (!m_badge)
        m_badge = new LayoutDebugBadge(this);
    m_badge->setText(text);
    m_badge->move(width() - kBadgeMargin - m_badge->width(), kBadgeMargin);
    // Keeps the badge above the child, which covers the whole overlay.
    m_badge->raise();
    m_badge->show();
}
