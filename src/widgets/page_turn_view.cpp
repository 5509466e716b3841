#include "widgets/page_turn_view.h"

#include "epub_v3/turn/page_turn_geometry.h"

#include <QKeyEvent>
#include <QLinearGradient>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>

using namespace PageTurnGeometry;

PageTurnView::PageTurnView(QWidget *parent)
    : QWidget(parent)
    , m_animation(this, "turnProgress")
{
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_OpaquePaintEvent);
    m_animation.setEasingCurve(QEasingCurve::OutCubic);
    connect(&m_animation, &QPropertyAnimation::finished, this, [this] {
        if (m_completing)
            finishTurn();
        else {
            m_turning = false;
            m_progress = 0;
            m_lift = 0;
            update();
            emit turnCancelled();
        }
    });
}

PageTurnView::Effect PageTurnView::effectFromName(const QString &name)
{
    if (name == QLatin1String("off"))
        return Effect::off;
    if (name == QLatin1String("physical"))
        return Effect::physical;
    return Effect::standard;
}

void PageTurnView::setPixmapProvider(PixmapProvider provider)
{
    m_provider = std::move(provider);
    invalidate();
}

void PageTurnView::setEffect(Effect effect)
{
    m_effect = effect;
    update();
}

void PageTurnView::setItemCount(int count)
{
    m_itemCount = std::max(count, 0);
    m_current = std::clamp(m_current, 0, std::max(m_itemCount - 1, 0));
    invalidate();
}

void PageTurnView::setCurrentIndex(int index)
{
    m_animation.stop();
    m_turning = false;
    m_progress = 0;
    m_current = std::clamp(index, 0, std::max(m_itemCount - 1, 0));
    update();
}

void PageTurnView::setPageColor(const QColor &color)
{
    m_pageColor = color;
    update();
}

QColor PageTurnView::overleafColor() const
{
    const double a = 0.07;
    return QColor::fromRgbF(float(m_pageColor.redF() * (1 - a)),
                            float(m_pageColor.greenF() * (1 - a)),
                            float(m_pageColor.blueF() * (1 - a)));
}

void PageTurnView::invalidate()
{
    m_cache.clear();
    update();
}

QPixmap PageTurnView::pixmapFor(int index)
{
    if (index < 0 || index >= m_itemCount)
        return {};
    auto it = m_cache.constFind(index);
    if (it != m_cache.constEnd() && it->deviceIndependentSize().toSize() == size())
        return *it;
    QPixmap pixmap;
    if (m_provider)
        pixmap = m_provider(index, size());
    if (pixmap.isNull()) {
        pixmap = QPixmap(size());
        pixmap.fill(m_pageColor);
    } else if (pixmap.hasAlphaChannel()) {
        // Laid on the page colour once here, so that every frame copies an
        // opaque picture instead of blending it.
        QPixmap opaque(pixmap.size());
        opaque.setDevicePixelRatio(pixmap.devicePixelRatio());
        opaque.fill(m_pageColor);
        QPainter painter(&opaque);
        painter.drawPixmap(0, 0, pixmap);
        painter.end();
        pixmap = opaque;
    }
    // Keep only the pictures around the current item.
    for (auto i = m_cache.begin(); i != m_cache.end();)
        i = std::abs(i.key() - m_current) > 2 ? m_cache.erase(i) : std::next(i);
    m_cache.insert(index, pixmap);
    return pixmap;
}

bool PageTurnView::goNext()
{
    const int from = m_turning && m_completing ? m_target : m_current;
    if (from >= m_itemCount - 1)
        return false;
    startTurn(Direction::forward, from + 1,
              m_effect == Effect::physical ? kPhysicalTurnMs : kTurnMs);
    return true;
}

bool PageTurnView::goPrevious()
{
    const int from = m_turning && m_completing ? m_target : m_current;
    if (from < 1)
        return false;
    startTurn(Direction::backward, from - 1,
              m_effect == Effect::physical ? kPhysicalTurnMs : kTurnMs);
    return true;
}

bool PageTurnView::jumpToPage(int index)
{
    if (index < 0 || index >= m_itemCount)
        return false;
    if (index == m_current && !m_turning)
        return true;
    const int from = m_turning && m_completing ? m_target : m_current;
    if (index == from)
        return true;
    m_jumping = true;
    startTurn(index > from ? Direction::forward : Direction::backward, index, kJumpMs);
    // A jump is reported at once; the animation only shows it.
    emit currentIndexChanged(index);
    return true;
}

void PageTurnView::startTurn(Direction direction, int target, int durationMs)
{
    const bool jumping = m_jumping;
    if (m_turning) {
        // A new turn starts from where the last one was heading; a pending
        // report of that turn is made now.
        m_animation.stop();
        if (m_completing)
            finishTurn();
    }
    m_jumping = jumping;
    m_from = m_current;
    m_target = target;
    m_direction = direction;
    if (m_effect == Effect::off || !isVisible()) {
        m_current = target;
        m_turning = false;
        update();
        if (!m_jumping)
            emit currentIndexChanged(target);
        m_jumping = false;
        return;
    }
    m_turning = true;
    m_progress = 0;
    m_lift = 0;
    emit turnStarted();
    animateTo(1, durationMs);
}

void PageTurnView::animateTo(double end, int durationMs)
{
    m_completing = end >= 1;
    m_animation.stop();
    m_animation.setDuration(std::max(1, int(durationMs * std::abs(end - m_progress))));
    m_animation.setStartValue(m_progress);
    m_animation.setEndValue(end);
    m_animation.start();
}

void PageTurnView::finishTurn()
{
    const bool wasJump = m_jumping;
    m_jumping = false;
    m_turning = false;
    m_progress = 0;
    m_lift = 0;
    const int previous = m_current;
    m_current = m_target;
    update();
    emit turnFinished();
    if (m_current != previous && !wasJump)
        emit currentIndexChanged(m_current);
}

void PageTurnView::setTurnProgress(double progress)
{
    m_progress = std::clamp(progress, 0.0, 1.0);
    update();
}

void PageTurnView::resizeEvent(QResizeEvent *event)
{
    QWidget::resizeEvent(event);
    m_cache.clear();
}

void PageTurnView::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    if (m_itemCount == 0) {
        painter.fillRect(rect(), m_pageColor);
        return;
    }
    if (!m_turning && !m_dragging) {
        painter.drawPixmap(rect(), pixmapFor(m_current));
        return;
    }
    // The curl covers every pixel itself; the slide needs a background.
    if (m_effect != Effect::physical)
        painter.fillRect(rect(), m_pageColor);
    paintTurn(painter);
}

void PageTurnView::paintTurn(QPainter &painter)
{
    if (m_effect == Effect::physical) {
        // A backward turn is a forward one played in reverse: the earlier page
        // lies over the later one.
        if (m_direction == Direction::forward)
            paintCurl(painter, m_from, m_target, m_progress, m_lift);
        else
            paintCurl(painter, m_target, m_from, 1 - m_progress, m_lift);
        return;
    }
    paintStandard(painter);
}

namespace {

// One colour standing for two translucent layers, top laid over bottom.
QColor over(const QColor &bottom, const QColor &top)
{
    const double a1 = bottom.alphaF(), a2 = top.alphaF();
    const double a = a2 + a1 * (1 - a2);
    if (a <= 0)
        return QColor(0, 0, 0, 0);
    const auto mix = [&](double b, double t) {
        return (t * a2 + b * a1 * (1 - a2)) / a;
    };
    return QColor::fromRgbF(float(mix(bottom.redF(), top.redF())),
                            float(mix(bottom.greenF(), top.greenF())),
                            float(mix(bottom.blueF(), top.blueF())), float(a));
}

QPainterPath pathOf(const QPolygonF &polygon)
{
    QPainterPath path;
    if (polygon.size() >= 3) {
        path.addPolygon(polygon);
        path.closeSubpath();
    }
    return path;
}

// Fills polygons (convex ones, or a shape with holes made of several, by the
// odd-even rule), anti-aliased, in bands of device rows. The raster
// engine's anti-aliased rasterizer works in a small buffer and starts the
// whole shape over with a larger one each time the cells along the outline
// outgrow it, and it hands large batches of spans to worker threads; a band
// a few rows high fits the first buffer and stays on this thread, so a long
// outline filled band by band costs a fraction of one fill. The bands meet
// on whole device rows, which no edge pixel straddles, so the result is that
// of one fill (to rounding).
void fillInBands(QPainter &painter, const QList<QPolygonF> &polygons, const QBrush &brush)
{
    QRectF bounds;
    for (const QPolygonF &polygon : polygons)
        if (polygon.size() >= 3)
            bounds |= polygon.boundingRect();
    if (bounds.isNull())
        return;
    const QTransform device = painter.deviceTransform();
    // Bands only follow device rows when nothing is rotated.
    if (device.type() > QTransform::TxScale || device.m22() <= 0) {
        QPainterPath whole;
        for (const QPolygonF &polygon : polygons)
            whole.addPath(pathOf(polygon));
        painter.fillPath(whole, brush);
        return;
    }
    constexpr int rows = 16;
    const double scale = device.m22(), offset = device.dy();
    const int first = int(std::floor((bounds.top() * scale + offset) / rows));
    const int last = int(std::floor((bounds.bottom() * scale + offset) / rows));
    for (int band = first; band <= last; ++band) {
        const QPointF top(0, (band * rows - offset) / scale);
        const QPointF bottom(0, ((band + 1) * rows - offset) / scale);
        QPainterPath piece;
        for (const QPolygonF &polygon : polygons) {
            const QPainterPath part = pathOf(
                clipHalfPlane(clipHalfPlane(polygon, top, QPointF(0, -1)), bottom, QPointF(0, 1)));
            if (piece.isEmpty())
                piece = part;
            else
                piece.addPath(part);
        }
        if (!piece.isEmpty())
            painter.fillPath(piece, brush);
    }
}

void fillInBands(QPainter &painter, const QPolygonF &polygon, const QBrush &brush)
{
    fillInBands(painter, QList<QPolygonF> {polygon}, brush);
}

// Fills a rectangle with a brush that changes only from side to side, such
// as a horizontal gradient. Computing a gradient for every pixel of a page
// costs several times copying the page, and the raster engine hands such
// large fills to worker threads, which are slow to wake. Here the gradient
// is worked out once for a single device row, and the rows wholly inside the
// rectangle are blended from that row as a tiled picture; only the partly
// covered rows at the top and bottom are filled as before. Every row of the
// rectangle gets the same colours and the same edge coverage, so the result
// is that of one fill (to rounding).
void fillAcross(QPainter &painter, const QRectF &rect, const QBrush &brush)
{
    const QTransform device = painter.deviceTransform();
    if (device.type() > QTransform::TxScale || device.m11() <= 0 || device.m22() <= 0) {
        painter.fillRect(rect, brush);
        return;
    }
    const QRectF onDevice = device.mapRect(rect);
    const int top = int(std::ceil(onDevice.top()));
    const int bottom = int(std::floor(onDevice.bottom()));
    // A gradient is stepped along each span from where the span starts, so
    // the row starts where the device does when the rectangle sticks out.
    const int left = std::max(int(std::floor(onDevice.left())), 0);
    const int right = int(std::ceil(onDevice.right()));
    if (bottom - top < 2 || right <= left) {
        painter.fillRect(rect, brush);
        return;
    }
    // The partly covered rows; they meet the rest on whole device rows.
    const auto rowToLogical = [&](int row) {
        return (row - device.dy()) / device.m22();
    };
    if (onDevice.top() < top)
        painter.fillRect(
            QRectF(QPointF(rect.left(), rect.top()), QPointF(rect.right(), rowToLogical(top))),
            brush);
    if (onDevice.bottom() > bottom)
        painter.fillRect(QRectF(QPointF(rect.left(), rowToLogical(bottom)),
                                QPointF(rect.right(), rect.bottom())),
                         brush);
    // One inner row, edge coverage included, drawn as the fill would draw it.
    QImage row(right - left, 1, QImage::Format_ARGB32_Premultiplied);
    row.fill(Qt::transparent);
    QPainter rowPainter(&row);
    rowPainter.setRenderHints(painter.renderHints());
    rowPainter.setCompositionMode(QPainter::CompositionMode_Source);
    rowPainter.setTransform(device * QTransform::fromTranslate(-left, -top));
    rowPainter.fillRect(rect, brush);
    rowPainter.end();
    painter.save();
    painter.setRenderHint(QPainter::Antialiasing, false);
    // Device pixels, whatever the pixel ratio or offset of the device.
    painter.setWorldTransform(device.inverted() * painter.worldTransform());
    QBrush tiled(row);
    tiled.setTransform(QTransform::fromTranslate(left, top));
    painter.fillRect(QRect(left, top, right - left, bottom - top), tiled);
    painter.restore();
}

} // namespace

void PageTurnView::paintItem(QPainter &painter, int index, double x)
{
    const StandardTransform t = standardTransform(x);
    const QRectF box = rect();
    const double pagerOffset = std::clamp(x, -1.0, 1.0) * width();
    painter.save();
    painter.translate(box.center().x() + pagerOffset + t.translateX, box.center().y());
    painter.scale(t.scale, t.scale);
    painter.translate(-box.center());
    // A soft shadow, built from a few widening translucent outlines. Only a
    // band around the box can show (the page covers the rest), so each layer
    // fills just that band: a rounded outline around the box with the inner
    // box cut out, the shape a round-joined wide stroke would take, without
    // the cost of stroking.
    const QRectF shadowBox
        = box.adjusted(-t.shadowSpread, -t.shadowSpread, t.shadowSpread, t.shadowSpread)
              .translated(t.shadowOffset);
    const double inner
        = std::max(std::abs(t.shadowOffset.x()), std::abs(t.shadowOffset.y())) + t.shadowSpread + 1;
    const int steps = 3;
    for (int i = steps; i >= 1; --i) {
        const double grow = t.shadowBlur * i / steps / 2;
        QColor c(0, 0, 0);
        c.setAlphaF(float(t.shadowOpacity / steps));
        const double radius = (grow + inner) / 2;
        QPainterPath band;
        band.addRoundedRect(shadowBox.adjusted(-grow, -grow, grow, grow), radius, radius);
        band.addRect(shadowBox.adjusted(inner, inner, -inner, -inner));
        // Filled in bands of device rows like the curl's shapes; the corners
        // are flattened finely on device pixels, close to the painter's own.
        const QTransform fine = painter.deviceTransform() * QTransform::fromScale(4, 4);
        QList<QPolygonF> outlines = band.toSubpathPolygons(fine);
        for (QPolygonF &outline : outlines)
            outline = fine.inverted().map(outline);
        fillInBands(painter, outlines, c);
    }
    // The picture is drawn opaque and the fade to the page colour laid over
    // it together with the light gradient in one fill: scaling a picture with
    // an opacity costs several times a plain scaled copy. The result is the
    // same as drawing the picture at that opacity over the page colour.
    // Scaling smoothly every frame costs more than the eye gains in 180 ms.
    painter.setRenderHint(QPainter::SmoothPixmapTransform, false);
    painter.drawPixmap(box, pixmapFor(index), QRectF());
    QColor wash = m_pageColor;
    wash.setAlphaF(float(1 - t.contentOpacity));
    QColor black(0, 0, 0), white(255, 255, 255);
    black.setAlphaF(float(t.gradientOpacity));
    white.setAlphaF(float(0.7 * t.gradientOpacity));
    QLinearGradient gradient(t.gradientFromLeft ? box.topLeft() : box.topRight(),
                             t.gradientFromLeft ? box.topRight() : box.topLeft());
    gradient.setColorAt(0, over(wash, black));
    gradient.setColorAt(0.45, wash);
    gradient.setColorAt(1, over(wash, white));
    fillAcross(painter, box, gradient);
    painter.restore();
}

void PageTurnView::paintStandard(QPainter &painter)
{
    // The leaving item and the arriving one, as neighbours in the pager even
    // when a jump skips items between them.
    const double sign = m_direction == Direction::forward ? 1 : -1;
    const double p = m_progress;
    // The arriving item lies under the leaving one as it slides away.
    paintItem(painter, m_target, sign * (1 - p));
    paintItem(painter, m_from, -sign * p);
}

namespace {

double polygonArea(const QPolygonF &polygon)
{
    double twice = 0;
    for (int i = 0; i < polygon.size(); ++i) {
        const QPointF &a = polygon.at(i);
        const QPointF &b = polygon.at((i + 1) % polygon.size());
        twice += a.x() * b.y() - b.x() * a.y();
    }
    return std::abs(twice) / 2;
}

QBrush pictureBrush(const QPixmap &pixmap)
{
    QBrush brush(pixmap);
    if (!qFuzzyCompare(pixmap.devicePixelRatio(), 1.0))
        brush.setTransform(
            QTransform::fromScale(1 / pixmap.devicePixelRatio(), 1 / pixmap.devicePixelRatio()));
    return brush;
}

// A convex polygon grown by a distance on every side; each corner is
// bevelled with a point on either edge's offset and one out along the
// corner's bisector, close to a rounded corner.
QPolygonF grownConvex(const QPolygonF &polygon, double distance)
{
    const int count = int(polygon.size());
    if (count < 3)
        return polygon;
    // Outward normals depend on the polygon's winding.
    double twice = 0;
    for (int i = 0; i < count; ++i) {
        const QPointF &a = polygon.at(i);
        const QPointF &b = polygon.at((i + 1) % count);
        twice += a.x() * b.y() - b.x() * a.y();
    }
    const double side = twice > 0 ? 1 : -1;
    const auto outward = [&](int i) {
        const QPointF d = polygon.at((i + 1) % count) - polygon.at(i);
        const double length = std::hypot(d.x(), d.y());
        return length > 0 ? QPointF(d.y(), -d.x()) * (side / length) : QPointF();
    };
    QPolygonF grown;
    for (int i = 0; i < count; ++i) {
        const QPointF &p = polygon.at(i);
        const QPointF before = outward((i + count - 1) % count);
        const QPointF after = outward(i);
        QPointF middle = before + after;
        const double length = std::hypot(middle.x(), middle.y());
        grown << p + before * distance;
        if (length > 1e-9)
            grown << p + middle * (distance / length);
        grown << p + after * distance;
    }
    return grown;
}

QColor over(const QColor &base, const QColor &top, int alpha)
{
    const double a = alpha / 255.0;
    return QColor::fromRgbF(float(base.redF() * (1 - a) + top.redF() * a),
                            float(base.greenF() * (1 - a) + top.greenF() * a),
                            float(base.blueF() * (1 - a) + top.blueF() * a));
}

} // namespace

void PageTurnView::paintCurl(QPainter &painter, int turningIndex, int underIndex, double t,
                             double lift)
{
    const QRectF page = rect();
    QPointF corner = cornerPathPoint(page, t);
    // A dragged corner follows the pointer up and down from its usual path.
    corner.setY(std::clamp(corner.y() + lift, page.top() + page.height() * 0.15, page.bottom()));
    const Curl curl = curlFor(page, corner);
    const QPixmap under = pixmapFor(underIndex);
    const QPixmap turning = pixmapFor(turningIndex);
    if (curl.flat) {
        painter.drawPixmap(page, turning, QRectF());
        return;
    }
    const QPointF n = curl.foldNormal;
    const double reach
        = std::hypot(curl.point.x() - curl.corner.x(), curl.point.y() - curl.corner.y());
    const double shadowWidth = std::clamp(reach * 0.12, 8.0, 42.0);
    painter.setPen(Qt::NoPen);

    // One page is copied whole and the other filled into its polygon with a
    // picture brush; filling the smaller part keeps the costly fill small.
    if (polygonArea(curl.lifted) < page.width() * page.height() / 2) {
        painter.drawPixmap(page, turning, QRectF());
        fillInBands(painter, curl.lifted, pictureBrush(under));
    } else {
        painter.drawPixmap(page, under, QRectF());
        fillInBands(painter, curl.frontVisible, pictureBrush(turning));
    }
    // The lifted sheet's shadow on the page below, darkest at the fold; only
    // the band it reaches is filled.
    {
        const double width = shadowWidth * 1.6;
        QLinearGradient g(curl.foldPoint, curl.foldPoint + n * width);
        g.setColorAt(0, QColor(0, 0, 0, 110));
        g.setColorAt(0.35, QColor(0, 0, 0, 45));
        g.setColorAt(1, QColor(0, 0, 0, 0));
        fillInBands(painter, clipHalfPlane(curl.lifted, curl.foldPoint + n * width, n), g);
    }
    // The flat part, shaded where it starts to bend.
    {
        QLinearGradient g(curl.foldPoint, curl.foldPoint - n * shadowWidth);
        g.setColorAt(0, QColor(0, 0, 0, 40));
        g.setColorAt(1, QColor(0, 0, 0, 0));
        fillInBands(painter, clipHalfPlane(curl.frontVisible, curl.foldPoint - n * shadowWidth, -n),
                    g);
    }
    if (curl.back.size() < 3)
        return;
    // The back's shadow on the flat part, cast away from the fold: a soft rim
    // around the sheet. The sheet covers the rim's inner half, so each layer
    // is the sheet's outline grown outwards and filled, which is far cheaper
    // than stroking it wide.
    for (int i = 2; i >= 1; --i)
        fillInBands(painter,
                    grownConvex(curl.back.translated(-n * (shadowWidth / 6)), shadowWidth * i / 6),
                    QColor(0, 0, 0, 18));
    // The back of the sheet in the overleaf colour; light falls on the
    // rounded fold and fades towards the sheet's edge. The shading is mixed
    // into the colour so the back takes one fill.
    const QColor leaf = overleafColor();
    QLinearGradient g(curl.foldPoint, curl.foldPoint - n * std::max(reach / 2, 1.0));
    g.setColorAt(0, over(leaf, Qt::black, 46));
    g.setColorAt(0.18, over(leaf, Qt::white, 40));
    g.setColorAt(0.6, leaf);
    g.setColorAt(1, over(leaf, Qt::black, 22));
    fillInBands(painter, curl.back, g);
    QColor edge(0, 0, 0);
    edge.setAlphaF(0.09f);
    painter.setPen(QPen(edge, 0.45));
    painter.drawPath(pathOf(curl.back));
    painter.setPen(Qt::NoPen);
}

QImage PageTurnView::renderTurnFrame(double t)
{
    QImage image(size(), QImage::Format_RGB32);
    renderTurnFrame(t, image);
    return image;
}

void PageTurnView::renderTurnFrame(double t, QImage &image)
{
    if (m_effect != Effect::physical)
        image.fill(m_pageColor);
    QPainter painter(&image);
    painter.setRenderHint(QPainter::SmoothPixmapTransform);
    painter.setRenderHint(QPainter::Antialiasing);
    const int next = std::min(m_current + 1, m_itemCount - 1);
    if (m_effect == Effect::physical) {
        paintCurl(painter, m_current, next, t, 0);
    } else {
        const int savedFrom = m_from, savedTarget = m_target;
        const double savedProgress = m_progress;
        const Direction savedDirection = m_direction;
        m_from = m_current;
        m_target = next;
        m_progress = t;
        m_direction = Direction::forward;
        paintStandard(painter);
        m_from = savedFrom;
        m_target = savedTarget;
        m_progress = savedProgress;
        m_direction = savedDirection;
    }
}

void PageTurnView::beginDrag(const QPointF &pressPoint)
{
    if (m_dragEnabled && !m_turning && m_effect != Effect::off)
        m_pressPoint = pressPoint;
}

void PageTurnView::dragTo(const QPointF &point)
{
    if (!m_pressPoint || width() <= 0)
        return;
    const double dx = point.x() - m_pressPoint->x();
    if (!m_dragging) {
        if (std::abs(dx) < 12)
            return;
        const bool forward = dx < 0;
        if ((forward && m_current >= m_itemCount - 1) || (!forward && m_current < 1)) {
            m_pressPoint.reset();
            emit endReached(forward);
            return;
        }
        m_dragging = true;
        m_turning = true;
        m_completing = false;
        m_direction = forward ? Direction::forward : Direction::backward;
        m_from = m_current;
        m_target = m_current + (forward ? 1 : -1);
        emit turnStarted();
    }
    const double sign = m_direction == Direction::forward ? -1 : 1;
    m_progress = std::clamp(sign * dx / width(), 0.0, 1.0);
    m_lift = std::clamp(point.y() - m_pressPoint->y(), -0.6 * height(), 0.2 * height());
    update();
}

void PageTurnView::endDrag()
{
    m_pressPoint.reset();
    if (!m_dragging)
        return;
    m_dragging = false;

    const int duration = m_effect == Effect::physical ? kPhysicalTurnMs : kTurnMs;
    animateTo(m_progress >= kDragThreshold ? 1 : 0, duration);
}

void PageTurnView::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton)
        beginDrag(event->position());
    QWidget::mousePressEvent(event);
}

void PageTurnView::mouseMoveEvent(QMouseEvent *event)
{
    dragTo(event->position());
}

void PageTurnView::mouseReleaseEvent(QMouseEvent *event)
{
    if (!m_dragging) {
        m_pressPoint.reset();
        QWidget::mouseReleaseEvent(event);
        return;
    }
    endDrag();
}

void PageTurnView::keyPressEvent(QKeyEvent *event)
{
    switch (event->key()) {
    case Qt::Key_Right:
    case Qt::Key_Down:
    case Qt::Key_PageDown:
    case Qt::Key_Space:
        if (event->key() == Qt::Key_Space && (event->modifiers() & Qt::ShiftModifier)) {
            if (!goPrevious())
                emit endReached(false);
            return;
        }
        if (!goNext())
            emit endReached(true);
        return;
    case Qt::Key_Left:
    case Qt::Key_Up:
    case Qt::Key_PageUp:
        if (!goPrevious())
            emit endReached(false);
        return;
    case Qt::Key_Home:
        jumpToPage(0);
        return;
    case Qt::Key_End:
        jumpToPage(m_itemCount - 1);
        return;
    default:
        QWidget::keyPressEvent(event);
    }
}
