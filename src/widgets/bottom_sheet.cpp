#include "widgets/bottom_sheet.h"

#include "theme/ui/active_theme.h"
#include "utils/completion.h"

#include <QKeyEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollArea>
#include <QVBoxLayout>
#include <QVariantAnimation>

namespace {

constexpr int kRadius = 20;
constexpr int kMaxWidth = 640;
constexpr int kHandleArea = 28;
constexpr int kTopGap = 48;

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

} // namespace

BottomSheet::BottomSheet(QWidget *window, QWidget *content, BottomSheetOptions options)
    : QWidget(window)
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

    window->installEventFilter(this);
    // Content that grows or shrinks (a row shown or hidden) refits the panel.
    content->installEventFilter(this);
    setGeometry(window->rect());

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
    m_completion->complete();
}

BottomSheet *BottomSheet::open(QWidget *parent, QWidget *content, BottomSheetOptions options)
{
    Q_ASSERT(parent && content);
    QWidget *window = parent->window();
    auto *sheet = new BottomSheet(window, content, options);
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
    if (m_options.heightFraction) {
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
    // Everything outside the panel is backdrop; nothing below gets the click.
    if (m_options.dismissible && !m_panel->geometry().contains(event->position().toPoint()))
        pop();
    event->accept();
}

void BottomSheet::keyPressEvent(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Escape && m_options.dismissible) {
        pop();
        return;
    }
    event->accept();
}
