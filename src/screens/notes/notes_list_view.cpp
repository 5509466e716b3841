#include "screens/notes/notes_list_view.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

NotesListView::NotesListView(QWidget *parent)
    : QScrollArea(parent)
    , m_content(new QWidget)
    , m_layout(new QVBoxLayout(m_content))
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
    m_content->setAutoFillBackground(false);
    verticalScrollBar()->setSingleStep(24);
    connect(verticalScrollBar(), &QScrollBar::valueChanged, this, [this](int value) {
        if (m_built < m_count && value >= verticalScrollBar()->maximum() - viewport()->height())
            buildMore();
    });
    connect(verticalScrollBar(), &QScrollBar::rangeChanged, this, [this] { fillViewport(); });
}

void NotesListView::setRows(int count, RowFactory factory, bool keepPosition)
{
    const int previousBuilt = m_built;
    const int position = verticalScrollBar()->value();
    m_content->setUpdatesEnabled(false);
    while (m_layout->count() > 1) {
        QLayoutItem *item = m_layout->takeAt(0);
        if (QWidget *widget = item->widget()) {
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    m_factory = std::move(factory);
    m_count = count;
    m_built = 0;
    ensureBuilt(qMin(count, keepPosition ? qMax(previousBuilt, kBatch) : kBatch) - 1);
    m_content->setUpdatesEnabled(true);
    if (keepPosition) {
        // Let the layout take its new height first.
        QTimer::singleShot(0, this, [this, position] { verticalScrollBar()->setValue(position); });
    } else {
        verticalScrollBar()->setValue(0);
    }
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
    while (m_built <= row) {
        QWidget *widget = m_factory ? m_factory(m_built) : nullptr;
        if (!widget)
            widget = new QWidget;
        m_layout->insertWidget(m_built, widget);
        ++m_built;
    }
}

void NotesListView::buildMore()
{
    ensureBuilt(m_built + kBatch - 1);
}

void NotesListView::fillViewport()
{
    // Rows too few to scroll: make more until they fill the view or run out.
    if (m_built < m_count && verticalScrollBar()->maximum() == 0)
        QTimer::singleShot(0, this, [this] {
            if (m_built < m_count && verticalScrollBar()->maximum() == 0)
                buildMore();
        });
}

void NotesListView::resizeEvent(QResizeEvent *event)
{
    QScrollArea::resizeEvent(event);
    fillViewport();
}
