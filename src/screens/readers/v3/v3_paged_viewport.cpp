/*
 * Shows one page, or two side by side, and turns pointer and wheel input into page turns,
 * selections and taps. The display index changes in jumpToDisplayIndex, which clamps it and has
 * refresh pull new inputs from the provider into the page views. An animated turn captures the old
 * page before that jump and calls playWhenDrawn after it, which may put the turn off until
 * pictures are decoded. Mouse events on the page views arrive through eventFilter, those beside
 * them through the mouse handlers; both feed pointerPressed, pointerMoved and pointerReleased,
 * which share the press point and the drag flags. Page count, spread and spread offset must be set
 * before a jump, because the index is clamped against them.
 */
#include "screens/readers/v3/v3_paged_viewport.h"

#include "epub_v3/progress/reading_progress.h"
#include "screens/readers/v3/page_turn_overlay.h"
#include "screens/readers/v3/v3_image_block.h"
#include "theme/ui/active_theme.h"
#include "widgets/page_turn_view.h"

#include <QMouseEvent>
#include <QPainter>
#include <QTimer>
#include <QWheelEvent>

#include <cmath>

V3PagedViewport::V3PagedViewport(const AppLocalizations &l10n, QWidget *parent)
    : QWidget(parent)
    , m_l10n(&l10n)
    , m_first(new V3PageView(l10n, this))
    , m_second(new V3PageView(l10n, this))
    , m_overlay(new PageTurnOverlay(this))
    , m_turnWait(new QTimer(this))
{
    m_turnWait->setSingleShot(true);
    m_turnWait->setInterval(kPictureWaitMs);
    connect(m_turnWait, &QTimer::timeout, this, &V3PagedViewport::playPendingTurn);
    setFocusPolicy(Qt::StrongFocus);
    m_second->hide();
    for (V3PageView *view : {m_first, m_second}) {
        // The filter sees a view's mouse events before the view does, so it can keep a release
        // from reaching the view's own link and highlight handling.
        view->installEventFilter(this);
        connect(view, &V3PageView::linkTapped, this, &V3PagedViewport::linkTapped);
        connect(view, &V3PageView::annotationTapped, this, &V3PagedViewport::annotationTapped);
    }
    connect(m_first, &V3PageView::activated, this, [this] {
        // With a spread offset of 1, display index 3 has page 5 on the left (3 * 2 - 1) and page 6
        // on the right.
        emit pageActivated(m_spread ? m_displayIndex * 2 - m_spreadOffset : m_displayIndex);
    });
    connect(m_second, &V3PageView::activated, this,
            [this] { emit pageActivated(m_displayIndex * 2 + 1 - m_spreadOffset); });
    connect(m_overlay, &PageTurnOverlay::dragFinished, this, &V3PagedViewport::finishDrag);
    connect(m_overlay, &PageTurnOverlay::dragEndReached, this, &V3PagedViewport::turnRequested);
}

V3PagedViewport::~V3PagedViewport() = default;

int V3PagedViewport::displayCount() const
{
    return ReadingProgress::displayItemCount(m_pageCount, m_spread, m_spreadOffset);
}

void V3PagedViewport::setPageCount(int count)
{
    // Only stores the count. The index and the shown views stay as they were until the next jump
    // or refresh, and only a jump clamps the index to the new count.
    m_pageCount = count;
}

void V3PagedViewport::setSpread(bool spread)
{
    if (m_spread == spread)
        return;
    // The index keeps its number although it now names other pages: 4 is page 4 alone, but pages 8
    // and 9 in a spread with offset 0. The caller has to follow up with a jump to the right index.
    m_spread = spread;
    placeViews();
}

QList<V3PageView *> V3PagedViewport::pageViews() const
{
    // Both views are listed even when one half of the spread is empty, so callers that care check
    // isVisible themselves.
    if (m_spread)
        return {m_first, m_second};
    return {m_first};
}

bool V3PagedViewport::arePagesDrawn() const
{
    for (const V3PageView *view : pageViews()) {
        if (view->isVisible() && !view->isPageDrawn())
            return false;
    }
    return true;
}

void V3PagedViewport::setTurnEffect(const QString &name)
{
    m_effect = name;
    m_overlay->setEffectName(name);
}

void V3PagedViewport::setPageColor(const QColor &color)
{
    m_pageColor = color;
    m_overlay->setPageColor(color);
    update();
}

void V3PagedViewport::paintEvent(QPaintEvent *)
{
    if (!m_pageColor.isValid())
        return;
    QPainter painter(this);
    painter.fillRect(rect(), m_pageColor);
}

void V3PagedViewport::jumpToDisplayIndex(int index)
{
    // The inner max keeps the upper bound at 0 when there is nothing to show; std::clamp needs its
    // bounds in order.
    m_displayIndex = std::clamp(index, 0, std::max(displayCount() - 1, 0));
    refresh();
}

void V3PagedViewport::turnToDisplayIndex(int index, bool jump)
{
    const int target = std::clamp(index, 0, std::max(displayCount() - 1, 0));
    if (target == m_displayIndex)
        return;
    // Taken before the jump, which overwrites m_displayIndex. The capture must come first too, as
    // the jump replaces the page it is to picture.
    const bool forward = target > m_displayIndex;
    m_overlay->captureBefore();
    jumpToDisplayIndex(target);
    playWhenDrawn(forward, jump);
}

void V3PagedViewport::setPictureWait(int ms)
{
    m_turnWait->setInterval(ms);
}

void V3PagedViewport::captureBeforeChange()
{
    m_overlay->captureBefore();
}

void V3PagedViewport::playChange(bool forward)
{
    // Second half of captureBeforeChange: the caller swaps the content between the two calls.
    playWhenDrawn(forward, false);
}

QList<V3ImageBlock *> V3PagedViewport::picturesPending() const
{
    QList<V3ImageBlock *> pending;
    for (const V3PageView *view : pageViews()) {
        if (!view->isVisible())
            continue;
        for (V3ImageBlock *image : view->imageBlocks() + view->inlineImageBlocks()) {
            // Blank and failed pictures are left out because they will not decode; counting them
            // would hold every such turn for the full wait.
            if (image->decodedImage().isNull() && !image->isBlank() && !image->loadFailed()
                && !image->decodeFailed())
                pending.append(image);
        }
    }
    return pending;
}

void V3PagedViewport::playWhenDrawn(bool forward, bool jump)
{
    const QList<V3ImageBlock *> pending
        = m_overlay->isOff() || !isVisible() ? QList<V3ImageBlock *>() : picturesPending();
    if (pending.isEmpty()) {
        // Dropping an older waiting turn here keeps its timer and its queued picture signals from
        // playing a second turn later.
        m_pendingTurn.reset();
        m_turnWait->stop();
        m_overlay->playTurn(forward, jump);
        return;
    }
    // The page being left stays until the next one can be shown whole.
    const bool waiting = m_pendingTurn.has_value();
    m_pendingTurn = PendingTurn {forward, jump};
    // The timer is not started again for a turn that replaces a waiting one, so quick turns cannot
    // stretch the wait: with 400 ms, a second turn at 300 ms plays at 400 ms at the latest.
    if (!waiting)
        m_turnWait->start();
    m_overlay->holdBefore(forward);
    // Queued: a picture may report while its page is being laid out, which
    // the grab of the turn must not paint half done.
    const auto queued = Qt::ConnectionType(Qt::QueuedConnection | Qt::UniqueConnection);
    for (V3ImageBlock *image : pending) {
        connect(image, &V3ImageBlock::decoded, this, &V3PagedViewport::playPendingTurn, queued);
        // A picture that fails to load says so when loaded.
        connect(image, &V3ImageBlock::loaded, this, &V3PagedViewport::playPendingTurn, queued);
    }
}

void V3PagedViewport::playPendingTurn()
{
    // A picture's signal arrives while the timer runs and plays the turn only if no other picture
    // is pending. When the single-shot timer itself fires it is no longer active, so the turn
    // plays with whatever is decoded.
    if (!m_pendingTurn || (m_turnWait->isActive() && !picturesPending().isEmpty()))
        return;
    const PendingTurn turn = *m_pendingTurn;
    m_pendingTurn.reset();
    m_turnWait->stop();
    m_overlay->playTurn(turn.forward, turn.jump);
}

void V3PagedViewport::refresh()
{
    placeViews();
    if (!m_provider || m_pageCount == 0)
        return;
    if (m_spread) {
        // The first spread of a window paired from its second page shows
        // its first page alone, on the right.
        const int left = m_displayIndex * 2 - m_spreadOffset;
        if (left >= 0) {
            m_first->setInputs(m_provider(left, V3PageSide::left));
            m_first->show();
        } else {
            m_first->hide();
        }
        // An odd page left at the end stands alone on the left: of 5 pages with offset 0, index 2
        // shows page 4 and hides the right half.
        if (left + 1 < m_pageCount) {
            m_second->setInputs(m_provider(left + 1, V3PageSide::right));
            m_second->show();
        } else {
            m_second->hide();
        }
    } else {
        m_first->setInputs(m_provider(m_displayIndex, V3PageSide::single));
        m_first->show();
    }
}

double V3PagedViewport::pageContentWidth(double viewportWidth, bool spread)
{
    if (!spread)
        return V3PageView::contentWidthFor(viewportWidth, V3PageSide::single);
    // Splits the width as placeViews does, 801 into 400 and 401, and takes the narrower result so
    // that a page fits on either side.
    const double half = std::floor(viewportWidth / 2);
    return std::min(V3PageView::contentWidthFor(half, V3PageSide::left),
                    V3PageView::contentWidthFor(viewportWidth - half, V3PageSide::right));
}

QPixmap V3PagedViewport::renderDisplayItem(int index)
{
    if (index < 0 || index >= displayCount() || size().isEmpty())
        return {};
    if (!m_renderer) {
        // Made on first use, without a parent, so the unique_ptr alone owns it. It is shown with
        // WA_DontShowOnScreen so that its views count as visible without a window appearing.
        m_renderer = std::make_unique<V3PagedViewport>(*m_l10n);
        m_renderer->setAttribute(Qt::WA_DontShowOnScreen);
        m_renderer->show();
    }
    V3PagedViewport &renderer = *m_renderer;
    // Everything is copied again on each call, since any of it may have changed since the last
    // one, and all of it before the jump, which clamps and fills the views from these values.
    renderer.resize(size());
    renderer.setInputsProvider(m_provider);
    renderer.setSpread(m_spread);
    renderer.setSpreadOffset(m_spreadOffset);
    renderer.setPageCount(m_pageCount);
    for (V3PageView *view : {renderer.m_first, renderer.m_second})
        view->setColorScheme(ActiveTheme::scheme());
    renderer.jumpToDisplayIndex(index);
    return renderer.grab();
}

void V3PagedViewport::placeViews()
{
    if (m_spread) {
        const int half = width() / 2;
        m_first->setGeometry(0, 0, half, height());
        // The right half takes the odd pixel, so no column is left uncovered. A second view hidden
        // by single-page mode is not shown again here; refresh does that once it has inputs.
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

bool V3PagedViewport::eventFilter(QObject *watched, QEvent *event)
{
    auto *view = qobject_cast<V3PageView *>(watched);
    if (!view || (view != m_first && view != m_second))
        return QWidget::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton) {
            // Drags and taps are tracked in viewport coordinates, while selection and hit tests
            // use the view's own.
            pointerPressed(view->mapTo(this, mouse->position()));
            // Qt delivers the second press of a double click as MouseButtonDblClick, so this still
            // holds the index from the first press. If that click turned the page, the numbers
            // differ and no word on the new page gets selected.
            m_pressDisplayIndex = m_displayIndex;
            // A press on the text selects it; elsewhere a drag turns the page.
            m_selectingView = view->isOverText(mouse->position()) ? view : nullptr;
            if (m_selectingView)
                view->beginSelection(mouse->position());
        }
        break;
    }
    case QEvent::MouseButtonDblClick: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        // Only while the first click left the page where it was.
        if (mouse->button() == Qt::LeftButton && m_displayIndex == m_pressDisplayIndex
            && view->isOverText(mouse->position())) {
            // With the press forgotten, the release that follows the double click is neither a tap
            // nor the end of a drag.
            m_pressPoint.reset();
            m_selectingView = nullptr;
            view->selectWordAt(mouse->position());
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (m_selectingView == view && m_pressPoint) {
            const QPointF position = view->mapTo(this, mouse->position());
            // Small jitter during a click selects nothing, but once a selection exists it follows
            // the pointer even back inside that distance. These moves are consumed, so they never
            // reach pointerMoved and start a page drag.
            if ((position - *m_pressPoint).manhattanLength() > kSelectStartDistance
                || view->textSelection().hasSelection())
                view->extendSelection(mouse->position());
            return true;
        }
        pointerMoved(view->mapTo(this, mouse->position()));
        break;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        if (m_selectingView == view) {
            m_selectingView = nullptr;
            // When nothing was selected the press point is kept and the release goes on below as
            // an ordinary click.
            if (view->finishSelection()) {
                m_pressPoint.reset();
                return true;
            }
        }
        if (!m_pressPoint)
            break;
        const QPointF position = view->mapTo(this, mouse->position());
        if (pointerReleased(position))
            return true; // a drag: no link or highlight tap on release
        // Links and highlights take their own taps.
        const std::optional<TextHit> hit = view->hitAt(mouse->position());
        // An annotation index outside the page's ranges counts as no highlight, so such a release
        // is reported as a plain tap.
        const bool ownTap = hit
                            && (!hit->href.isEmpty()
                                || (hit->annotation >= 0
                                    && hit->annotation < view->inputs().annotationRanges.size()));
        if (!ownTap) {
            // Consumed: a turn made by the tap must not meet the page view's
            // own release on the new page.
            emit tapped(position);
            return true;
        }
        break;
    }
    default:
        break;
    }
    return QWidget::eventFilter(watched, event);
}

// Presses on the viewport itself (beside the pages of a spread with an empty
// half); those that come up from a page view are handled in the filter.
void V3PagedViewport::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton && !childAt(event->position().toPoint()))
        pointerPressed(event->position());
    event->accept();
}

void V3PagedViewport::mouseMoveEvent(QMouseEvent *event)
{
    if (!childAt(event->position().toPoint()))
        pointerMoved(event->position());
}

void V3PagedViewport::mouseReleaseEvent(QMouseEvent *event)
{
    if (event->button() != Qt::LeftButton || !m_pressPoint || childAt(event->position().toPoint()))
        return;
    if (!pointerReleased(event->position()))
        emit tapped(event->position());
}

void V3PagedViewport::pointerPressed(const QPointF &position)
{
    m_pressPoint = position;
    m_dragging = false;
    m_dragPast = false;
}

void V3PagedViewport::pointerMoved(const QPointF &position)
{
    if (!m_pressPoint)
        return;
    if (m_dragging) {
        m_overlay->dragTo(position);
        return;
    }
    // One gesture asks for at most one turn past the end; further moves are ignored until the next
    // press.
    if (m_dragPast || !m_swipeEnabled || displayCount() == 0)
        return;
    const QPointF delta = position - *m_pressPoint;
    // A move of (-14, 5) starts a forward drag; (-14, 14) does not, because sideways must strictly
    // exceed vertical.
    if (std::abs(delta.x()) < kDragStartDistance || std::abs(delta.x()) <= std::abs(delta.y()))
        return;
    const bool forward = delta.x() < 0;
    const int target = m_displayIndex + (forward ? 1 : -1);
    if (target < 0 || target >= displayCount()) {
        // Past the window's end: the screen brings in the neighbouring chapter.
        m_dragPast = true;
        emit turnRequested(forward);
        return;
    }
    // Stays set even if beginDrag declines, so that pointerReleased can still decide the turn by
    // distance. Otherwise the drag begins at the press point and catches up at once, losing none
    // of the starting distance.
    m_dragging = true;
    m_dragForward = forward;
    if (m_overlay->beginDrag(forward, renderDisplayItem(target), *m_pressPoint))
        m_overlay->dragTo(position);
}

bool V3PagedViewport::pointerReleased(const QPointF &position)
{
    // Read before the reset, as the distance check below needs it.
    const QPointF press = m_pressPoint.value_or(position);
    m_pressPoint.reset();
    if (m_dragPast)
        return true;
    if (!m_dragging)
        return false;
    if (m_overlay->isDragging()) {
        m_overlay->endDrag(); // finishDrag follows when the page has settled
        return true;
    }
    // No effect: the page changes at once when the drag went far enough.
    const double moved = std::abs(position.x() - press.x());
    // Without the width check, a viewport of zero width would pass with no movement at all.
    finishDrag(width() > 0 && moved >= PageTurnView::kDragThreshold * width());
    return true;
}

void V3PagedViewport::finishDrag(bool turned)
{
    // Cleared for a cancelled drag as well, or later moves would still go to the overlay.
    m_dragging = false;
    if (!turned)
        return;
    // Clamped again because the page count may have changed while the page was settling.
    const int target = std::clamp(m_displayIndex + (m_dragForward ? 1 : -1), 0,
                                  std::max(displayCount() - 1, 0));
    if (target == m_displayIndex)
        return;
    jumpToDisplayIndex(target);
    emit displayIndexChanged(target);
}

void V3PagedViewport::wheelEvent(QWheelEvent *event)
{
    const QPoint angle = event->angleDelta();
    const int delta = angle.y() != 0 ? angle.y() : angle.x();
    // Touchpads send many small steps: one page per notch's worth.
    if ((delta > 0) != (m_wheelDelta > 0))
        m_wheelDelta = 0;
    m_wheelDelta += delta;
    // Three steps of -50 add up to -150: one forward turn, with -30 kept for the next event. A
    // single event of -240 asks for two turns.
    while (std::abs(m_wheelDelta) >= 120) {
        const bool forward = m_wheelDelta < 0;
        m_wheelDelta += forward ? 120 : -120;
        emit turnRequested(forward);
    }
    event->accept();
}
