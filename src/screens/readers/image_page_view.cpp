/*
 * Shows one picture on black, fitted to the width of the view and enlarged by a scale factor. The
 * decoded image is kept at full size, and relayout makes the displayed pixmap from it whenever the
 * image, the scale or the view size changes. Pinch, Ctrl with the wheel and double click all go
 * through setScale, which keeps the factor within its limits.
 */
#include "screens/readers/image_page_view.h"

#include "theme/ui/material_icons.h"

#include <QImageReader>
#include <QLabel>
#include <QNativeGestureEvent>
#include <QScrollBar>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

ImagePageView::ImagePageView(QWidget *parent)
    : QScrollArea(parent)
    , m_label(new QLabel)
{
    setObjectName(QStringLiteral("imagePageView"));
    setFrameShape(QFrame::NoFrame);
    setAlignment(Qt::AlignCenter);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setStyleSheet(QStringLiteral(
        "QScrollArea { background: #000000; }"
        "QScrollArea > QWidget > QWidget { background: #000000; }"
        "QScrollBar { background: #000000; border: none; }"
        "QScrollBar:vertical { width: 8px; }"
        "QScrollBar:horizontal { height: 8px; }"
        "QScrollBar::handle { background: #5F5F5F; border-radius: 4px; }"
        "QScrollBar::handle:vertical { min-height: 32px; }"
        "QScrollBar::handle:horizontal { min-width: 32px; }"
        "QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }"
        "QScrollBar::add-page, QScrollBar::sub-page { background: none; }"));
    m_label->setAlignment(Qt::AlignCenter);
    m_label->setStyleSheet(QStringLiteral("background: #000000;"));
    setWidget(m_label);
    // The label is sized by relayout; a resizable widget would be resized by the scroll area as
    // well.
    setWidgetResizable(false);
}

// A file that cannot be read leaves a null image, for which relayout shows an icon. The zoom of
// the previous picture is not carried over.
void ImagePageView::setImagePath(const QString &path)
{
    m_path = path;
    QImageReader reader(path);
    // Applies the orientation stored in the file, so photos taken sideways appear upright.
    reader.setAutoTransform(true);
    m_image = reader.read();
    m_scale = kMinScale;
    relayout();
}

void ImagePageView::setScale(double scale)
{
    scale = std::clamp(scale, kMinScale, kMaxScale);
    // Saves the costly smooth scaling when nothing changes, as when zooming further at a limit.
    if (qFuzzyCompare(scale, m_scale))
        return;
    m_scale = scale;
    relayout();
}

void ImagePageView::relayout()
{
    const QSize area = viewport()->size();
    if (m_image.isNull()) {
        m_label->setPixmap(MaterialIcons::pixmap(QStringLiteral("broken_image"),
                                                 QColor(255, 255, 255, 120), 64,
                                                 devicePixelRatioF()));
        m_label->resize(area);
        return;
    }
    // A scale of 1 fills the width: in an area 800 wide, a picture of 1600 by 2400 becomes 800 by
    // 1200, and at scale 2 it becomes 1600 by 2400. The lower bounds of 1 avoid an empty size and
    // a division by zero.
    const int width = qMax(1, qRound(area.width() * m_scale));
    const int height = qMax(1, qRound(static_cast<double>(m_image.height()) * width
                                      / qMax(1, m_image.width())));
    const qreal ratio = devicePixelRatioF();
    // Scaled from the original each time, so repeated zooming does not blur the picture. The
    // aspect ratio can be ignored because the height was already derived from it.
    QPixmap pixmap = QPixmap::fromImage(m_image.scaled(QSize(width, height) * ratio,
                                                       Qt::IgnoreAspectRatio,
                                                       Qt::SmoothTransformation));
    pixmap.setDevicePixelRatio(ratio);
    m_label->setPixmap(pixmap);
    // At least as tall as the area, so a short picture sits in the middle.
    m_label->resize(width, qMax(height, area.height()));
}

bool ImagePageView::event(QEvent *event)
{
    if (event->type() == QEvent::NativeGesture) {
        auto *gesture = static_cast<QNativeGestureEvent *>(event);
        if (gesture->gestureType() == Qt::ZoomNativeGesture) {
            // The gesture reports a relative change: 0.1 enlarges the current scale by a tenth.
            setScale(m_scale * (1.0 + gesture->value()));
            return true;
        }
    }
    return QScrollArea::event(event);
}

void ImagePageView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    relayout();
}

void ImagePageView::wheelEvent(QWheelEvent *event)
{
    if (event->modifiers() & Qt::ControlModifier) {
        // One notch of a common wheel is 120 units. Two notches up multiply the scale by 1.15 *
        // 1.15 = 1.3225, and one down divides it by 1.15; finer devices give fractions of a step.
        const double steps = event->angleDelta().y() / 120.0;
        setScale(m_scale * std::pow(1.15, steps));
        event->accept();
        return;
    }
    // Horizontal wheel turns pages in the reader; leave it to the parent
    // unless the picture is zoomed and can scroll sideways.
    if (event->angleDelta().x() != 0 && event->angleDelta().y() == 0
        && horizontalScrollBar()->maximum() == 0) {
        event->ignore();
        return;
    }
    QScrollArea::wheelEvent(event);
}

void ImagePageView::mouseDoubleClickEvent(QMouseEvent *event)
{
    // Toggles: any enlarged picture goes back to the minimum, one at the minimum goes to 2,
    // subject to the limits in setScale.
    setScale(m_scale > kMinScale ? kMinScale : 2.0);
    event->accept();
}
