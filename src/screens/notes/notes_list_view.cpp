#include "screens/notes/notes_list_view.h"

#include <QElapsedTimer>
#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// How long one later step may make rows before the event loop runs again.
// Showing the new rows, laying out the list and painting the rows in view
// follow a step in the same pass of the event loop and cost 4-5 ms for a
// screenful of cards, so a step is kept short enough for the whole to stay
// near half a frame and typing and scrolling smooth.
constexpr int kStepMs = 2;

} // namespace

NotesListView::NotesListView(QWidget *parent)
    : QScrollArea(parent)
    , m_content(new QWidget)
    , m_layout(new QVBoxLayout(m_content))
    , m_fillTimer(new QTimer(this))
{
    setObjectName(QStringLiteral("notesList"));
    setWidgetResizable(true);
    setFrameShape(QFrame::NoFrame);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    viewport()->setAutoFillBackground(false);
    m_layout->setContentsMargins(12, 12, 12, 12);
    m_layout->setSpacing(4);
    m_layout->addStretch(1);
    setWidget(m_content);
    // After the scroll area's own filter, which setWidget installed.
    m_content->installEventFilter(this);
    m_content->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);
    m_fillTimer->setSingleShot(true);
    m_fillTimer->setInterval(0);
    connect(m_fillTimer, &QTimer::timeout, this, &NotesListView::fillStep);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_built < m_count && value >= verticalScrollBar()->maximum() - viewport()->height())
            buildMore();
    });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { fillViewport(); });
}

void NotesListView::setRows(int count, RowFactory factory, bool keepPosition, RowUpdater update)
{
    const int previousBuilt = m_built;
    const int position = verticalScrollBar()->value();
    m_content->setUpdatesEnabled(false);
    m_factory = std::move(factory);
    m_update = std::move(update);
    m_count = count;
    m_target = qMin(count, keepPosition ? qMax(previousBuilt, kBatch) : kBatch);
    // The rows shown stay where they are and take the new rows in turn;
    // those the new list won't need now go.
    m_stale = m_update ? qMin(m_built + m_stale, m_target) : 0;
    m_built = 0;
    while (m_layout->count() > m_stale + 1)
        retire(m_layout->itemAt(m_stale)->widget());
    // At once only what the user sees: the rows down to the end of the view
    // (at the kept position). Measuring them now also spares the layout.
    const int width = rowWidth();
    const int needed = (keepPosition ? position : 0) + viewport()->height();
    int height = m_layout->contentsMargins().top();
    m_layout->setEnabled(false);
    while (m_built < m_target && (m_built < kFirstRows || height < needed))
        height += buildNext(width);
    placeTheRows();
    m_content->setUpdatesEnabled(true);
    scheduleFill();
    if (keepPosition) {
        // Let the layout take its new height first.
        QTimer::singleShot(0, this, [this, position] { verticalScrollBar()->setValue(position); });
    } else {
        verticalScrollBar()->setValue(0);
    }
}

void NotesListView::retire(QWidget *widget)
{
    delete m_layout->takeAt(m_layout->indexOf(widget));
    widget->hide();
    widget->deleteLater();
}

QWidget *NotesListView::rowWidget(int row) const
{
    if (row < 0 || row >= m_built)
        return nullptr;
    QLayoutItem *item = m_layout->itemAt(row);
    return item ? item->widget() : nullptr;
}

void NotesListView::ensureBuilt(int row)
{
    row = qMin(row, m_count - 1);
    const int width = rowWidth();
    m_layout->setEnabled(false);
    while (m_built <= row)
        buildNext(width);
    placeTheRows();
}

int NotesListView::buildNext(int width)
{
    QWidget *widget = nullptr;
    if (m_stale > 0) {
        --m_stale;
        QWidget *old = m_layout->itemAt(m_built)->widget();
        if (m_update(m_built, old))
            widget = old;
        else
            retire(old);
    }
    const bool made = !widget;
    if (made) {
        widget = m_factory ? m_factory(m_built) : nullptr;
        if (!widget)
            widget = new QWidget;
        m_layout->insertWidget(m_built, widget);
    }
    ++m_built;
    widget->ensurePolished();
    const int wanted
        = widget->hasHeightForWidth() ? widget->heightForWidth(width) : widget->sizeHint().height();
    const int height = qBound(widget->minimumHeight(), wanted, widget->maximumHeight());
    if (made) {
        // A new row starts at the size the layout will give it, so it is
        // laid out inside once, and is shown now rather than when the event
        // loop comes round: a row still hidden counts for nothing in the
        // list's height.
        widget->resize(width, height);
        widget->show();
    }
    return height + m_layout->spacing();
}

int NotesListView::rowWidth() const
{
    const QMargins margins = m_layout->contentsMargins();
    return qMax(1, viewport()->width() - margins.left() - margins.right());
}

void NotesListView::scheduleFill()
{
    if (m_fillTimer->isActive() || m_built >= qMin(m_target, m_count))
        return;
    m_fillTimer->start();
}

void NotesListView::fillStep()
{
    QElapsedTimer clock;
    clock.start();
    const int width = rowWidth();
    m_layout->setEnabled(false);
    while (m_built < qMin(m_target, m_count) && clock.elapsed() < kStepMs)
        buildNext(width);
    placeTheRows();
    scheduleFill();
}

void NotesListView::placeTheRows()
{
    // While rows are made the layout is off: showing a row lays out its
    // parent at once, which was every row in view again for each new one.
    m_layout->setEnabled(true);
    makeRoomForTheRows();
    m_layout->activate();
}

void NotesListView::makeRoomForTheRows()
{
    // The list is kept at least as tall as its rows want to be. Left to the
    // scroll area, it kept its old height for a few passes while rows came
    // in or the scroll bar took some width, and the rows in view were
    // squeezed, laid out and painted again at each pass, shrinking and
    // growing back.
    const int width = m_content->width();
    const int wanted = m_layout->hasHeightForWidth() ? m_layout->totalHeightForWidth(width)
                                                     : m_layout->totalSizeHint().height();
    m_content->setMinimumHeight(qMax(0, wanted));
}

void NotesListView::buildMore()
{
    if (m_built >= m_target)
        m_target = m_built + kBatch;
    scheduleFill();
}

void NotesListView::fillViewport()
{
    // Rows too few to scroll: make more until they fill the view or run out.
    if (m_built < m_count && verticalScrollBar()->maximum() == 0)
        buildMore();
}

void NotesListView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    fillViewport();
}

bool NotesListView::eventFilter(QObject *watched, QEvent *event)
{
    // Before the layout places the rows (a changed row, a new width), the
    // list takes the height they will want.
    if (watched == m_content) {
        if (event->type() == QEvent::LayoutRequest)
            makeRoomForTheRows();
        else if (event->type() == QEvent::Resize
                 && static_cast<QResizeEvent *>(event)->size().width()
                        != static_cast<QResizeEvent *>(event)->oldSize().width())
            makeRoomForTheRows();
    }
    return QScrollArea::eventFilter(watched, event);
}
