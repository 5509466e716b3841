/*
 * Paints a rounded bar whose fill glides to each new target. setProgress stores the clamped target
 * and restarts a single animation from the value now on screen. Its ticks write m_shown and ask
 * for a repaint, and paintEvent draws from m_shown alone, so the target itself is never painted
 * directly.
 */
#include "screens/settings/scan_progress_bar.h"

#include "theme/ui/active_theme.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantAnimation>

#include <algorithm>

ScanProgressBar::ScanProgressBar(QWidget *parent)
    : QWidget(parent)
    , m_animation(new QVariantAnimation(this))
{
    setFixedHeight(8);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    m_animation->setDuration(kAnimationMs);
    m_animation->setEasingCurve(QEasingCurve::InOutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_shown = value.toDouble();
        update();
    });
}

void ScanProgressBar::setProgress(double progress)
{
    const double target = std::clamp(progress, 0.0, 1.0);
    // qFuzzyCompare is relative and does not work against 0, so both sides are shifted by 1. A
    // repeated value returns here and leaves a running animation undisturbed.
    if (qFuzzyCompare(target + 1.0, m_target + 1.0))
        return;
    m_target = target;
    m_animation->stop();
    // Starting from m_shown avoids a jump: if 0.8 arrives while the fill is at 0.3 on its way to
    // 0.5, it carries on from 0.3.
    m_animation->setStartValue(m_shown);
    m_animation->setEndValue(target);
    m_animation->start();
}

void ScanProgressBar::paintEvent(QPaintEvent *)
{
    const ColorScheme &scheme = ActiveTheme::scheme();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF track = rect();
    const qreal radius = track.height() / 2.0;
    painter.setBrush(scheme.surfaceContainerHighest);
    painter.drawRoundedRect(track, radius, radius);
    if (m_shown <= 0.0)
        return;
    // Clipped to the rounded track so a short bar keeps round ends.
    QPainterPath clip;
    clip.addRoundedRect(track, radius, radius);
    painter.setClipPath(clip);
    QRectF filled = track;
    // Never narrower than the bar is high: on a 200 by 8 px bar, 0.01 would give 2 px and is
    // raised to 8, a full circle.
    filled.setWidth(std::max(track.height(), track.width() * m_shown));
    painter.setBrush(scheme.primary);
    painter.drawRoundedRect(filled, radius, radius);
}
