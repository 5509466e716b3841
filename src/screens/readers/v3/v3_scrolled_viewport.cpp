#include "screens/readers/v3/v3_scrolled_viewport.h"

#include "theme/ui/active_theme.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QScrollBar>
#include <QVariantAnimation>
#include <QWheelEvent>

#include <algorithm>
#include <cmath>

namespace {

// The thin running line along the bottom edge while the next chapter loads.
class TransitionBar final : public QWidget
{
public:
    explicit TransitionBar(QWidget *parent) : QWidget(parent), m_phase(new QVariantAnimation(this))
    {
        setAttribute(Qt::WA_TransparentForMouseEvents);
        m_phase->setStartValue(0.0);
        m_phase->setEndValue(1.0);
        m_phase->setDuration(900);
        m_phase->setLoopCount(-1);
        connect(m_phase, &QVariantAnimation::valueChanged, this, [this] { update(); });
    }

    void setRunning(bool running)
    {
        setVisible(running);
        if (running) {
            raise();
            m_phase->start();
        } else {
            m_phase->stop();
        }
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        QPainter painter(this);
        const ColorScheme &scheme = ActiveTheme::scheme();
        painter.fillRect(rect(), ActiveTheme::withAlpha(scheme.primary, 0.2));
        const double phase = m_phase->currentValue().toDouble();
        const double segment = width() * 0.35;
        const double left = -segment + phase * (width() + segment);
        painter.fillRect(QRectF(left, 0, segment, height()), scheme.primary);
    }

private:
    QVariantAnimation *m_phase;
};

} // namespace

V3ScrolledViewport::V3ScrolledViewport(const AppLocalizations &l10n, QWidget *parent)
    : QScrollArea(parent),
      m_view(new ScrolledChapterView(l10n)),
      m_animation(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("scrolledViewport"));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::StrongFocus);
    setWidgetResizable(false);
    // Always there, so showing it never narrows the text and reflows it.
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setWidget(m_view);
    m_view->installEventFilter(this);
    viewport()->setAutoFillBackground(true);

    auto *bar = new TransitionBar(this);
    bar->hide();
    m_transitionBar = bar;

    m_animation->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_animation, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        verticalScrollBar()->setValue(int(std::lround(value.toDouble())));
    });

    m_gestureEnd.setSingleShot(true);
    m_gestureEnd.setInterval(kGestureEndMs);
    connect(&m_gestureEnd, &QTimer::timeout, this, &V3ScrolledViewport::endGesture);

    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        const int delta = value - m_lastValue;
        m_lastValue = value;
        if (m_transitionInProgress || m_relayingOut)
            return;
        emit scrolled();
        m_overscroll.scrolled(delta);
        checkBoundary();
    });
    connect(m_view, &ScrolledChapterView::relayoutRequested, this, [this] { relayout(true, std::nullopt, true); });
    connect(m_view, &ScrolledChapterView::linkTapped, this, &V3ScrolledViewport::linkTapped);
    connect(m_view, &ScrolledChapterView::annotationTapped, this, &V3ScrolledViewport::annotationTapped);
}

void V3ScrolledViewport::setInputs(ScrolledChapterViewInputs inputs)
{
    const bool otherChapter = inputs.chapterIndex != m_view->inputs().chapterIndex;
    m_view->setInputs(std::move(inputs));
    if (otherChapter) {
        m_currentBlockIndex = 0;
        m_currentOffset.reset();
        m_pendingOffset.reset();
        m_pendingPicture.reset();
    }
    relayout(!otherChapter);
}

bool V3ScrolledViewport::extentsKnown() const
{
    // A hidden view may still have the size it had before (or none yet).
    return isVisible() && viewport()->height() > 0 && m_view->layoutWidth() > 0;
}

void V3ScrolledViewport::showEvent(QShowEvent *event)
{
    QScrollArea::showEvent(event);
    relayout(true);
    // The reading body takes the keys as soon as it is shown.
    setFocus(Qt::OtherFocusReason);
}

void V3ScrolledViewport::relayout(bool keepAnchor, std::optional<int> valueBefore, bool force)
{
    const int width = viewport()->width();
    if (width <= 0)
        return;
    QScrollBar *bar = verticalScrollBar();
    const int oldValue = valueBefore.value_or(bar->value());
    // A scroll under way (an arrow key, a wheel notch) has not got where the
    // reader sent it yet: the place kept is its destination, and the scroll
    // goes on there afterwards rather than being dropped (the chapter is
    // often laid out again right after opening, when its highlights arrive).
    const bool scrolling = isAnimating();
    const int oldTarget = scrolling ? int(std::lround(m_animationTarget)) : oldValue;
    const int remainingMs
        = scrolling ? std::max(m_animation->duration() - m_animation->currentTime(), 1) : 0;
    // The block at the reading line keeps its distance to the line, whatever
    // moved above it (a new width or height, a picture that got its size).
    // Measured against the layout and line of before the change.
    int anchor = -1;
    double anchorDelta = 0;
    // Inside a tall block the text at the reading line is what stays.
    std::optional<TextLine> anchorLine;
    double anchorLineDelta = 0;
    if (keepAnchor && m_lastReadingLine && m_view->layoutWidth() > 0 && !m_view->inputs().entries.isEmpty()
        && !m_pendingOffset) {
        anchorLine = tallBlockTextAt(oldTarget, *m_lastReadingLine);
        // The place itself when that line holds it: the line may be
        // broken elsewhere in the new layout.
        if (anchorLine && m_currentOffset && anchorLine->start <= *m_currentOffset
            && *m_currentOffset < anchorLine->end)
            anchorLine->start = *m_currentOffset;
        const std::optional<QRectF> lineRect
            = anchorLine ? m_view->lineRectOf(anchorLine->entry, anchorLine->start) : std::nullopt;
        if (lineRect)
            anchorLineDelta = lineRect->top() - oldTarget - *m_lastReadingLine;
        else
            anchorLine.reset();
        QList<std::optional<double>> tops;
        for (const QRectF &rect : m_view->blockRects())
            tops.append(rect.top() - oldTarget);
        anchor = ReaderNavigation::nearestBlockToReadingLine(tops, *m_lastReadingLine, m_currentBlockIndex);
        if (anchor >= 0)
            anchorDelta = *tops.at(anchor) - *m_lastReadingLine;
    }
    const bool wasRelayingOut = m_relayingOut;
    m_relayingOut = true;
    if (force || width != m_view->layoutWidth())
        m_view->layoutForWidth(width);
    const int viewportHeight = viewport()->height();
    // The column keeps within what a window may be (ScrolledChapterView::
    // kTallestColumn); a height past it (text alone that long) is cut there
    // rather than overflowing.
    const int height = std::max(
        int(std::min(std::ceil(m_view->contentHeight()), double(QWIDGETSIZE_MAX))), viewportHeight);
    m_view->resize(width, height);
    bar->setPageStep(viewportHeight);
    bar->setSingleStep(int(kArrowStep));
    bar->setRange(0, std::max(0, height - viewportHeight));
    bool placed = false;
    if (anchorLine && placeLine(anchorLine->entry, anchorLine->start, anchorLineDelta)) {
        // A line of another height may leave the reading line beside it.
        const std::optional<TextLine> now = tallBlockTextAtReadingLine();
        if (!now || now->start > anchorLine->start || now->end <= anchorLine->start)
            placeLine(anchorLine->entry, anchorLine->start, std::nullopt);
        placed = true;
    } else if (anchor >= 0 && oldTarget <= 0) {
        // The view stood at the chapter's top: it stays there. Blocks near
        // the top may still be small (pictures not decoded yet), so the one
        // nearest the reading line is not the reader's place.
        stopAnimation();
        bar->setValue(0);
        placed = true;
    } else if (const QList<QRectF> rects = m_view->blockRects();
               anchor >= 0 && anchor < rects.size()) {
        stopAnimation();
        const double line = readingLine();
        const auto place = [&](double delta) {
            const double target = rects.at(anchor).top() - (line + delta);
            bar->setValue(int(std::lround(std::clamp(target, 0.0, double(bar->maximum())))));
        };
        place(anchorDelta);
        // Blocks above it may have shrunk enough to come nearer the line;
        // then the block itself goes to the line, so the place stays.
        if (blockAtReadingLine() != anchor)
            place(0);
        placed = true;
    }
    if (placed && scrolling) {
        // Start again as far short of the destination as before.
        const int target = bar->value();
        bar->setValue(std::clamp(target - (oldTarget - oldValue), 0, bar->maximum()));
        animateTo(target, remainingMs);
    }
    m_lastReadingLine = readingLine();
    m_relayingOut = wasRelayingOut;
    if (!m_relayingOut && bar->value() != oldValue && !m_transitionInProgress)
        emit scrolled();
    applyPendingScroll();
}

void V3ScrolledViewport::applyPendingScroll()
{
    if (!m_pendingOffset || !extentsKnown())
        return;
    const int offset = *m_pendingOffset;
    const std::optional<int> picture = m_pendingPicture;
    const std::optional<int> depth = m_pendingDepth;
    m_pendingOffset.reset();
    m_pendingPicture.reset();
    m_pendingDepth.reset();
    scrollToChapterOffset(offset, false, picture, depth);
}

double V3ScrolledViewport::readingLine() const
{
    const double height = viewport()->height();
    const QWidget *top = window();
    const double viewportTop = top ? viewport()->mapTo(top, QPoint(0, 0)).y() : 0;
    return std::clamp(ReaderNavigation::readingLine(0, height) - viewportTop, 0.0,
                      std::max(height - 1, 0.0));
}

QList<std::optional<double>> V3ScrolledViewport::blockTops() const
{
    QList<std::optional<double>> tops;
    const double value = verticalScrollBar()->value();
    for (const QRectF &rect : m_view->blockRects())
        tops.append(rect.top() - value);
    return tops;
}

int V3ScrolledViewport::blockAtReadingLine() const
{
    return ReaderNavigation::nearestBlockToReadingLine(blockTops(), readingLine(), m_currentBlockIndex);
}

bool V3ScrolledViewport::isTallBlock(int entryIndex) const
{
    const QList<QRectF> rects = m_view->blockRects();
    return entryIndex >= 0 && entryIndex < rects.size() && m_view->layoutWidth() > 0
           && viewport()->height() > 0 && rects.at(entryIndex).height() > viewport()->height();
}

int V3ScrolledViewport::blockCrossingReadingLine() const
{
    const QList<QRectF> rects = m_view->blockRects();
    // A block whose top a jump put at the line, rounded to whole pixels,
    // is the one crossed.
    const double y = verticalScrollBar()->value() + readingLine() + 2;
    for (int i = 0; i < rects.size(); ++i) {
        if (y >= rects.at(i).top() && y < rects.at(i).bottom())
            return i;
    }
    return -1;
}

std::optional<V3ScrolledViewport::TextLine> V3ScrolledViewport::tallBlockTextAt(double value,
                                                                               double line) const
{
    const QList<QRectF> rects = m_view->blockRects();
    const double y = value + line;
    for (int i = 0; i < rects.size(); ++i) {
        if (y < rects.at(i).top() || y >= rects.at(i).bottom())
            continue;
        if (!isTallBlock(i))
            return std::nullopt;
        const std::optional<std::pair<int, int>> text = m_view->lineAt(i, y);
        if (!text)
            return std::nullopt;
        return TextLine {i, text->first, text->second};
    }
    return std::nullopt;
}

std::optional<V3ScrolledViewport::TextLine> V3ScrolledViewport::tallBlockTextAtReadingLine() const
{
    return tallBlockTextAt(verticalScrollBar()->value(), readingLine());
}

bool V3ScrolledViewport::placeLine(int entryIndex, int offset, std::optional<double> delta,
                                   bool animated)
{
    const std::optional<QRectF> rect = m_view->lineRectOf(entryIndex, offset);
    if (!rect)
        return false;
    // By default the reading line crosses the line a quarter down, clear of
    // its edges whatever the rounding to whole pixels.
    scrollTopTo(rect->top(), delta.value_or(-rect->height() / 4), animated);
    return true;
}

void V3ScrolledViewport::scrollTopTo(double top, double delta, bool animated)
{
    QScrollBar *bar = verticalScrollBar();
    const double target = std::clamp(top - (readingLine() + delta), 0.0, double(bar->maximum()));
    if (animated) {
        animateTo(target, kScrollIntoViewMs);
    } else {
        stopAnimation();
        bar->setValue(int(std::lround(target)));
    }
}

QList<ReadingPlaces::Stretch> V3ScrolledViewport::stretches() const
{
    QList<ReadingPlaces::Stretch> stretches;
    const QList<ChapterBlockEntry> &entries = m_view->inputs().entries;
    stretches.reserve(entries.size());
    for (const ChapterBlockEntry &entry : entries)
        stretches.append({entry.startOffset, entry.endOffset,
                          entry.block && entry.block->kind() == BlockKind::Image});
    return stretches;
}

std::optional<int> V3ScrolledViewport::depthAtReadingLine(int entryIndex) const
{
    const QList<QRectF> rects = m_view->blockRects();
    const QList<ReadingPlaces::Stretch> all = stretches();
    if (entryIndex < 0 || entryIndex >= rects.size() || entryIndex >= all.size()
        || !all.at(entryIndex).picture)
        return std::nullopt;
    const QRectF &rect = rects.at(entryIndex);
    const double into = verticalScrollBar()->value() + readingLine() - rect.top();
    if (into < 0 || into >= rect.height())
        return std::nullopt;
    return std::clamp(int(into / rect.height() * kDepthUnits), 0, kDepthUnits - 1);
}

int V3ScrolledViewport::scrollToChapterOffset(int charOffset, bool animated,
                                              std::optional<int> picture, std::optional<int> depth)
{
    const QList<ChapterBlockEntry> &entries = m_view->inputs().entries;
    if (entries.isEmpty())
        return -1;
    const int index = ReadingPlaces::stretchIndexForPlace(stretches(), charOffset, picture);
    m_currentBlockIndex = index;
    m_currentOffset = charOffset;
    if (!extentsKnown()) {
        m_pendingOffset = charOffset;
        m_pendingPicture = picture;
        m_pendingDepth = depth;
        return index;
    }
    const QList<QRectF> rects = m_view->blockRects();
    if (depth && index >= 0 && index < rects.size() && stretches().at(index).picture) {
        // The reading line as far down the picture as the place says.
        const QRectF &rect = rects.at(index);
        scrollTopTo(rect.top() + rect.height() * *depth / kDepthUnits, 0, animated);
        return index;
    }
    if (!isTallBlock(index) || !placeLine(index, charOffset, std::nullopt, animated))
        scrollToBlock(index, animated);
    return index;
}

void V3ScrolledViewport::scrollToBlock(int entryIndex, bool animated)
{
    const QList<QRectF> rects = m_view->blockRects();
    if (entryIndex < 0 || entryIndex >= rects.size())
        return;
    scrollTopTo(rects.at(entryIndex).top(), 0, animated);
}

bool V3ScrolledViewport::jumpToEdge(bool end)
{
    if (!extentsKnown())
        return false;
    stopAnimation();
    QScrollBar *bar = verticalScrollBar();
    bar->setValue(end ? bar->maximum() : 0);
    return true;
}

void V3ScrolledViewport::setTransitionInProgress(bool running)
{
    m_transitionInProgress = running;
    if (running) {
        m_overscroll.scrollEnded();
        stopAnimation();
    }
    placeTransitionBar();
    static_cast<TransitionBar *>(m_transitionBar)->setRunning(running);
}

void V3ScrolledViewport::resetChapterSwitching()
{
    m_overscroll.reset();
    setTransitionInProgress(false);
}

void V3ScrolledViewport::addOverscroll(double amount)
{
    if (m_transitionInProgress || amount == 0)
        return;
    m_overscroll.addOverscroll(amount);
    checkBoundary();
}

void V3ScrolledViewport::endGesture()
{
    m_overscroll.scrollEnded();
}

void V3ScrolledViewport::checkBoundary()
{
    if (m_transitionInProgress)
        return;
    switch (m_overscroll.check(now(), m_transitionInProgress)) {
    case ReaderNavigation::OverscrollTracker::Switch::next:
        emit chapterSwitchRequested(true);
        break;
    case ReaderNavigation::OverscrollTracker::Switch::previous:
        emit chapterSwitchRequested(false);
        break;
    case ReaderNavigation::OverscrollTracker::Switch::none:
        break;
    }
}

bool V3ScrolledViewport::isAnimating() const
{
    return m_animation->state() == QAbstractAnimation::Running;
}

void V3ScrolledViewport::animateTo(double target, int durationMs)
{
    QScrollBar *bar = verticalScrollBar();
    m_animationTarget = std::clamp(target, 0.0, double(bar->maximum()));
    m_animation->stop();
    if (std::lround(m_animationTarget) == bar->value())
        return;
    m_animation->setStartValue(double(bar->value()));
    m_animation->setEndValue(m_animationTarget);
    m_animation->setDuration(durationMs);
    m_animation->start();
}

void V3ScrolledViewport::stopAnimation()
{
    m_animation->stop();
}

void V3ScrolledViewport::scrollBy(double delta, bool animated)
{
    if (delta == 0)
        return;
    QScrollBar *bar = verticalScrollBar();
    const bool running = isAnimating();
    // Only a push against an edge the view already rests on counts as going
    // past it: a fast spin that reaches the end stops there first. (The last
    // frames of an animation towards that edge already show it.)
    const bool atEnd = bar->value() >= bar->maximum() && (!running || m_animationTarget >= bar->maximum());
    const bool atStart = bar->value() <= 0 && (!running || m_animationTarget <= 0);
    if ((delta > 0 && atEnd) || (delta < 0 && atStart)) {
        stopAnimation();
        addOverscroll(delta);
        return;
    }
    const double base = running ? m_animationTarget : bar->value();
    const double target = std::clamp(base + delta, 0.0, double(bar->maximum()));
    if (animated) {
        animateTo(target, kWheelAnimationMs);
    } else {
        stopAnimation();
        bar->setValue(int(std::lround(target)));
    }
}

void V3ScrolledViewport::wheelEvent(QWheelEvent *event)
{
    event->accept();
    if (m_transitionInProgress)
        return;
    if (event->modifiers() & Qt::ControlModifier)
        return;
    double delta = 0;
    bool animated = true;
    if (!event->pixelDelta().isNull()) {
        // Touchpads report pixels and scroll smoothly on their own.
        delta = -event->pixelDelta().y();
        animated = false;
    } else {
        delta = -event->angleDelta().y() / 120.0 * kWheelNotch;
    }
    scrollBy(delta, animated);
    if (event->phase() == Qt::ScrollEnd)
        endGesture();
    else
        m_gestureEnd.start();
}

void V3ScrolledViewport::keyPressEvent(QKeyEvent *event)
{
    const double height = viewport()->height();
    const double lineStep = m_view->inputs().fontSize * m_view->inputs().lineHeight;
    // A screen less two lines, so the last lines stay in sight.
    const double page = std::floor(std::max(height - 2 * lineStep, height * 0.5));
    double delta = 0;
    switch (event->key()) {
    case Qt::Key_Down:
        delta = kArrowStep;
        break;
    case Qt::Key_Up:
        delta = -kArrowStep;
        break;
    case Qt::Key_PageDown:
        delta = page;
        break;
    case Qt::Key_PageUp:
        delta = -page;
        break;
    case Qt::Key_Space:
        delta = event->modifiers() & Qt::ShiftModifier ? -page : page;
        break;
    case Qt::Key_Home:
        if (!m_transitionInProgress)
            animateTo(0, kScrollIntoViewMs);
        return;
    case Qt::Key_End:
        if (!m_transitionInProgress)
            animateTo(verticalScrollBar()->maximum(), kScrollIntoViewMs);
        return;
    default:
        QWidget::keyPressEvent(event);
        return;
    }
    if (m_transitionInProgress)
        return;
    scrollBy(delta, true);
    m_gestureEnd.start();
}

void V3ScrolledViewport::resizeEvent(QResizeEvent *event)
{
    // The base class clamps the value to the old content first.
    const int value = verticalScrollBar()->value();
    QScrollArea::resizeEvent(event);
    relayout(true, value);
    placeTransitionBar();
}

void V3ScrolledViewport::placeTransitionBar()
{
    const QRect area = viewport()->geometry();
    m_transitionBar->setGeometry(area.left(), area.bottom() + 1 - kTransitionBarHeight, area.width(),
                                 kTransitionBarHeight);
}

bool V3ScrolledViewport::eventFilter(QObject *watched, QEvent *event)
{
    if (watched != m_view)
        return QScrollArea::eventFilter(watched, event);
    switch (event->type()) {
    case QEvent::MouseButtonPress: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() != Qt::LeftButton)
            break;
        m_pressed = true;
        m_dragging = false;
        m_pressPoint = mouse->globalPosition();
        m_lastDragPoint = m_pressPoint;
        stopAnimation();
        setFocus(Qt::MouseFocusReason);
        // A press on the text selects it; elsewhere a drag moves the text.
        m_selecting = m_view->isOverText(mouse->position());
        if (m_selecting)
            m_view->beginSelection(mouse->position());
        return true;
    }
    case QEvent::MouseButtonDblClick: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (mouse->button() == Qt::LeftButton && m_view->isOverText(mouse->position())) {
            m_pressed = false;
            m_selecting = false;
            m_view->selectWordAt(mouse->position());
            return true;
        }
        break;
    }
    case QEvent::MouseMove: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_pressed)
            break;
        const QPointF point = mouse->globalPosition();
        if (m_selecting) {
            if ((point - m_pressPoint).manhattanLength() > QApplication::startDragDistance()
                || m_view->textSelection().hasSelection())
                m_view->extendSelection(mouse->position());
            return true;
        }
        if (!m_dragging
            && (point - m_pressPoint).manhattanLength() > QApplication::startDragDistance()) {
            m_dragging = true;
            m_view->setCursor(Qt::ClosedHandCursor);
        }
        if (m_dragging && !m_transitionInProgress) {
            // The text follows the pointer; what lies beyond an edge is
            // gathered as overscroll.
            const double delta = m_lastDragPoint.y() - point.y();
            QScrollBar *bar = verticalScrollBar();
            const double wanted = bar->value() + delta;
            const double clamped = std::clamp(wanted, 0.0, double(bar->maximum()));
            if (std::lround(clamped) != bar->value())
                bar->setValue(int(std::lround(clamped)));
            addOverscroll(wanted - clamped);
        }
        m_lastDragPoint = point;
        return true;
    }
    case QEvent::MouseButtonRelease: {
        auto *mouse = static_cast<QMouseEvent *>(event);
        if (!m_pressed || mouse->button() != Qt::LeftButton)
            break;
        m_pressed = false;
        if (m_selecting) {
            m_selecting = false;
            if (m_view->finishSelection())
                return true;
        }
        if (m_dragging) {
            m_dragging = false;
            m_view->unsetCursor();
            endGesture();
        } else if (!m_view->activateAt(mouse->position())) {
            // A click also lets go of a shown selection.
            m_view->clearSelection();
            emit tapped();
        }
        return true;
    }
    default:
        break;
    }
    return QScrollArea::eventFilter(watched, event);
}
