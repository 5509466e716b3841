#include "widgets/bottom_sheet.h"

#include "theme/ui/active_theme.h"
#include "utils/completion.h"
#include "widgets/navigator.h"

#include <QAction>
#include <QApplication>
#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QShortcut>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int kRadius = 20;
constexpr int kMaxWidth = 640;
constexpr int kHandleArea = 28;
constexpr int kTopGap = 48;
// Dragged below its lowest height by more than this share of it, a
// dismissible sheet closes rather than returning.
constexpr double kDismissShare = 0.25;

// Paints the sheet's surface: rounded top corners, square bottom.
class SheetPanel : public QWidget
{
public:
    SheetPanel(bool handle, QWidget *parent)
        : QWidget(parent)
        , m_handle(handle)
    {
        setObjectName(QStringLiteral("BottomSheetPanel"));
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        const ColorScheme &s = ActiveTheme::scheme();
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        QPainterPath path;
        const QRectF r = rect();
        path.moveTo(r.left(), r.bottom() + 1);
        path.lineTo(r.left(), r.top() + kRadius);
        path.arcTo(QRectF(r.left(), r.top(), 2 * kRadius, 2 * kRadius), 180, -90);
        path.lineTo(r.right() + 1 - kRadius, r.top());
        path.arcTo(QRectF(r.right() + 1 - 2 * kRadius, r.top(), 2 * kRadius, 2 * kRadius), 90, -90);
        path.lineTo(r.right() + 1, r.bottom() + 1);
        path.closeSubpath();
        painter.fillPath(path, ActiveTheme::sheetSurface(ActiveTheme::data()));
        if (m_handle) {
            const QRectF handle(width() / 2.0 - 16, 12, 32, 4);
            painter.setPen(Qt::NoPen);
            painter.setBrush(ActiveTheme::withAlpha(s.onSurfaceVariant, 0.4));
            painter.drawRoundedRect(handle, 2, 2);
        }
    }

private:
    bool m_handle;
};

// The screen a sheet opened from `widget` belongs to: the page of the route
// stack that holds it, or its window outside a route stack. The sheet lives
// and goes with that screen.
QWidget *hostFor(QWidget *widget)
{
    for (QWidget *w = widget; w && !w->isWindow(); w = w->parentWidget()) {
        if (qobject_cast<Navigator *>(w->parentWidget()))
            return w;
    }
    return widget->window();
}

// Open sheets, in the order they were opened.
QList<QPointer<BottomSheet>> &openSheets()
{
    static QList<QPointer<BottomSheet>> sheets;
    return sheets;
}

// Whether `key` is a shortcut of an action or a shortcut object inside `root`.
bool claimedInside(const QWidget *root, const QKeySequence &key)
{
    const auto matches = [&key](const QList<QKeySequence> &keys) {
        return std::any_of(keys.cbegin(), keys.cend(), [&key](const QKeySequence &k) {
            return k.matches(key) == QKeySequence::ExactMatch;
        });
    };
    QList<QWidget *> widgets = root->findChildren<QWidget *>();
    widgets.prepend(const_cast<QWidget *>(root));
    for (const QWidget *w : std::as_const(widgets)) {
        for (const QAction *action : w->actions()) {
            if (action->isEnabled() && matches(action->shortcuts()))
                return true;
        }
    }
    const QList<QShortcut *> shortcuts = root->findChildren<QShortcut *>();
    return std::any_of(shortcuts.cbegin(), shortcuts.cend(), [&matches](const QShortcut *s) {
        return s->isEnabled() && matches(s->keys());
    });
}

} // namespace

BottomSheet::BottomSheet(QWidget *host, QWidget *content, BottomSheetOptions options)
    : QWidget(host)
    , m_options(options)
    , m_panel(new SheetPanel(options.showDragHandle, this))
    , m_scroll(new QScrollArea(m_panel))
    , m_content(content)
    , m_completion(std::make_shared<Completion>())
    , m_slide(new QVariantAnimation(this))
{
    setObjectName(QStringLiteral("BottomSheet"));
    setFocusPolicy(Qt::StrongFocus);
    m_previousFocus = QApplication::focusWidget();

    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, options.showDragHandle ? kHandleArea : 16, 0, 0);
    m_scroll->setWidgetResizable(true);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->viewport()->setAutoFillBackground(false);
    content->setParent(nullptr);
    m_scroll->setWidget(content);
    // setWidget turns the fill on; the sheet's own surface should show through.
    content->setAutoFillBackground(false);
    layout->addWidget(m_scroll);

    host->installEventFilter(this);
    // Content that grows or shrinks (a row shown or hidden) refits the panel.
    content->installEventFilter(this);
    setGeometry(host->rect());
    openSheets().append(this);
    if (options.dragRange) {
        const double low = std::clamp(options.dragRange->min, 0.05, 1.0);
        const double high = std::clamp(options.dragRange->max, low, 1.0);
        m_options.dragRange = BottomSheetOptions::DragRange {low, high};
        m_dragFraction = std::clamp(options.heightFraction.value_or(high), low, high);
    }
    // Modal: while this is the top sheet, the keyboard stays in it.
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this,
                           [this](QWidget *, QWidget *now) { keepFocus(now); });

    m_slide->setDuration(220);
    m_slide->setEasingCurve(QEasingCurve::OutCubic);
    connect(m_slide, &QVariantAnimation::valueChanged, this, [this](const QVariant &value) {
        m_progress = value.toDouble();
        relayout();
        update();
    });
    connect(m_slide, &QVariantAnimation::finished, this, [this] {
        if (m_closing)
            deleteLater();
    });
}

BottomSheet::~BottomSheet()
{
    // The focus moves while the widgets below go; none of that is ours now.
    disconnect(m_focusWatch);
    openSheets().removeIf(
        [this](const QPointer<BottomSheet> &sheet) { return !sheet || sheet == this; });
    m_completion->complete();
}

BottomSheet *BottomSheet::open(QWidget *parent, QWidget *content, BottomSheetOptions options)
{
    Q_ASSERT(parent && content);
    auto *sheet = new BottomSheet(hostFor(parent), content, options);
    sheet->relayout();
    sheet->raise();
    sheet->QWidget::show();
    sheet->setFocus();
    if (QWidget *first = content->nextInFocusChain(); first && content->isAncestorOf(first))
        first->setFocus();
    sheet->m_slide->setStartValue(0.0);
    sheet->m_slide->setEndValue(1.0);
    sheet->m_slide->start();
    return sheet;
}

QCoro::Task<QVariant> BottomSheet::show(QWidget *parent, QWidget *content,
                                        BottomSheetOptions options)
{
    BottomSheet *sheet = open(parent, content, options);
    std::shared_ptr<Completion> completion = sheet->m_completion;
    co_return co_await completion->wait();
}

BottomSheet *BottomSheet::of(const QWidget *widget)
{
    for (QWidget *w = widget ? widget->parentWidget() : nullptr; w; w = w->parentWidget()) {
        if (auto *sheet = qobject_cast<BottomSheet *>(w))
            return sheet;
    }
    return nullptr;
}

BottomSheet *BottomSheet::topmost(const QWidget *window)
{
    const QList<QPointer<BottomSheet>> &sheets = openSheets();
    for (auto it = sheets.crbegin(); it != sheets.crend(); ++it) {
        BottomSheet *sheet = *it;
        if (sheet && !sheet->m_closing && sheet->isVisible() && sheet->window() == window)
            return sheet;
    }
    return nullptr;
}

void BottomSheet::keepFocus(QWidget *now)
{
    if (m_keepingFocus || !now || now == this || isAncestorOf(now) || now->window() != window()
        || topmost(window()) != this)
        return;
    // Something below took the focus (a screen moving it to its page):
    // bring it back, so keys such as Escape reach this sheet first.
    m_keepingFocus = true;
    QWidget *target = m_content ? m_content->focusWidget() : nullptr;
    if (!target || !isAncestorOf(target) || !target->isVisible())
        target = this;
    target->setFocus(Qt::OtherFocusReason);
    m_keepingFocus = false;
}

void BottomSheet::pop(const QVariant &result)
{
    if (m_closing)
        return;
    m_closing = true;
    m_completion->complete(result);
    emit finished(result);
    if (m_previousFocus)
        m_previousFocus->setFocus();
    m_slide->stop();
    m_slide->setStartValue(m_progress);
    m_slide->setEndValue(0.0);
    m_slide->setDuration(160);
    m_slide->start();
}

QRect BottomSheet::panelGeometry() const
{
    const int available = height();
    const int panelWidth = qMin(width(), kMaxWidth);
    int panelHeight = 0;
    if (m_dragFraction) {
        panelHeight = qRound(available * std::clamp(*m_dragFraction, 0.0, 1.0));
    } else if (m_options.heightFraction) {
        panelHeight = qRound(available * std::clamp(*m_options.heightFraction, 0.05, 1.0));
    } else {
        const int cap = m_options.scrollControlled ? available - kTopGap : available * 9 / 16;
        const int top = m_options.showDragHandle ? kHandleArea : 16;
        const QSize hint
            = m_content ? m_content->sizeHint().expandedTo(m_content->minimumSize()) : QSize();
        int contentHeight = hint.height();
        // Wrapped texts need more height at the panel's width than their hint.
        if (m_content && m_content->hasHeightForWidth())
            contentHeight = qMax(contentHeight, m_content->heightForWidth(panelWidth));
        const int wanted = contentHeight + top;
        panelHeight = qMin(wanted, cap);
    }
    return QRect((width() - panelWidth) / 2, available - panelHeight, panelWidth, panelHeight);
}

void BottomSheet::relayout()
{
    QRect target = panelGeometry();
    target.translate(0, qRound((1.0 - m_progress) * target.height()));
    m_panel->setGeometry(target);
}

bool BottomSheet::event(QEvent *event)
{
    // A key pressed inside the sheet is the sheet's: the shortcuts of the
    // screen below (this sheet may be its child) do not fire through it,
    // Escape included, unless a control of the sheet claims the key.
    if (event->type() == QEvent::ShortcutOverride) {
        auto *key = static_cast<QKeyEvent *>(event);
        if (!claimedInside(this, QKeySequence(key->keyCombination()))) {
            event->accept();
            return true;
        }
    }
    return QWidget::event(event);
}

bool BottomSheet::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize) {
        setGeometry(parentWidget()->rect());
        relayout();
    } else if (watched == m_content && event->type() == QEvent::LayoutRequest) {
        relayout();
    }
    return QWidget::eventFilter(watched, event);
}

void BottomSheet::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    painter.fillRect(rect(),
                     ActiveTheme::withAlpha(ActiveTheme::scheme().scrim, 0.32 * m_progress));
}

void BottomSheet::mousePressEvent(QMouseEvent *event)
{
    // The handle strip at the panel's top drags a draggable sheet.
    const QRect panel = m_panel->geometry();
    const QRect handle(panel.left(), panel.top(), panel.width(), kHandleArea);
    if (m_dragFraction && !m_closing && event->button() == Qt::LeftButton
        && handle.contains(event->position().toPoint())) {
        m_slide->stop();
        m_progress = 1.0;
        m_dragStartY = event->position().y();
        m_dragStartFraction = *m_dragFraction;
        event->accept();
        return;
    }
    // Everything outside the panel is backdrop; nothing below gets the click.
    if (m_options.dismissible && !m_panel->geometry().contains(event->position().toPoint()))
        pop();
    event->accept();
}

void BottomSheet::mouseMoveEvent(QMouseEvent *event)
{
    if (!m_dragStartY || height() <= 0) {
        event->accept();
        return;
    }
    // The panel's top follows the pointer; above the highest height it
    // stops, below the lowest it follows on down towards closing.
    const double moved = (*m_dragStartY - event->position().y()) / height();
    m_dragFraction = std::clamp(m_dragStartFraction + moved, 0.0, m_options.dragRange->max);
    relayout();
    update();
    event->accept();
}

void BottomSheet::mouseReleaseEvent(QMouseEvent *event)
{
    event->accept();
    if (!m_dragStartY)
        return;
    m_dragStartY.reset();
    const double low = m_options.dragRange->min;
    if (*m_dragFraction >= low)
        return;
    if (m_options.dismissible && *m_dragFraction < low * (1.0 - kDismissShare)) {
        pop();
        return;
    }
    m_dragFraction = low;
    relayout();
    update();
}

void BottomSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_options.dismissible) {
        pop();
        return;
    }
    event->accept();
}
