/*
 * Covers a reader screen with a dimmed layer and a panel at its left edge, which shows either a
 * list of pages or a placeholder text. The list rows and the stored values run in parallel: a
 * clicked row is turned into its value, and a value to be selected is turned back into its row.
 * The drawer is a plain child of the screen with no layout around it, so it copies the screen's
 * size on opening and follows resizes through an event filter while visible.
 */
#include "screens/readers/reader_page_drawer.h"

#include <QEvent>
#include <QLabel>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QVBoxLayout>

namespace {
constexpr int kPanelWidth = 304;
}

ReaderPageDrawer::ReaderPageDrawer(QWidget *screen, bool dark)
    : QWidget(screen)
    , m_panel(new QWidget(this))
    , m_heading(new QLabel(m_panel))
    , m_body(new QStackedWidget(m_panel))
    , m_placeholder(new QLabel(m_body))
    , m_list(new QListWidget(m_body))
{
    setObjectName(QStringLiteral("readerPageDrawer"));
    m_panel->setObjectName(QStringLiteral("readerPageDrawerPanel"));
    m_panel->setAttribute(Qt::WA_StyledBackground);
    const QString background = dark ? QStringLiteral("#000000") : QStringLiteral("palette(window)");
    const QString text = dark ? QStringLiteral("#FFFFFF") : QStringLiteral("palette(window-text)");
    // The selector names the panel's object name, so the colour stays on the panel and does not
    // pass to the labels and the list inside it.
    m_panel->setStyleSheet(QStringLiteral("#readerPageDrawerPanel { background: %1; }").arg(background));
    m_heading->setStyleSheet(
        QStringLiteral("color: %1; font-size: 18px; font-weight: bold; padding: 16px;").arg(text));
    m_placeholder->setAlignment(Qt::AlignCenter);
    m_placeholder->setStyleSheet(QStringLiteral("color: grey;"));
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setObjectName(QStringLiteral("readerPageList"));
    // The item rule needs a background of its own, or the style sheet
    // applies the side padding only to the selected entry.
    if (dark) {
        m_list->setStyleSheet(QStringLiteral(
            "QListWidget { background: #000000; color: #FFFFFF; }"
            "QListWidget::item { padding: 10px 16px; background: transparent; }"
            "QListWidget::item:selected { background: #333333; color: #FFFFFF; }"));
    } else {
        m_list->setStyleSheet(QStringLiteral(
            "QListWidget { background: transparent; }"
            "QListWidget::item { padding: 10px 16px; background: transparent; }"
            "QListWidget::item:selected { background: palette(highlight);"
            " color: palette(highlighted-text); }"));
    }
    m_body->addWidget(m_placeholder);
    m_body->addWidget(m_list);

    auto *layout = new QVBoxLayout(m_panel);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(m_heading);
    layout->addWidget(m_body, 1);

    connect(m_list, &QListWidget::itemClicked, this, [this](QListWidgetItem *item) {
        const int row = m_list->row(item);
        // Guards against a row that has no value, as nothing forces setEntries to be given two
        // lists of equal length.
        if (row >= 0 && row < m_values.size())
            emit entryActivated(m_values.at(row));
    });
    screen->installEventFilter(this);
    hide();
}

void ReaderPageDrawer::setHeading(const QString &heading)
{
    m_heading->setText(heading);
}

void ReaderPageDrawer::setPlaceholder(const QString &text)
{
    m_placeholder->setText(text);
}

void ReaderPageDrawer::setEntries(const QStringList &labels, const QList<int> &values)
{
    m_values = values;
    m_list->clear();
    m_list->addItems(labels);
    // The cast gives both branches one type; a QLabel and a QListWidget pointer have no common
    // type by themselves.
    m_body->setCurrentWidget(labels.isEmpty() ? static_cast<QWidget *>(m_placeholder) : m_list);
}

void ReaderPageDrawer::setSelectedValue(int value)
{
    // With values 3, 7, 7 a search for 7 gives row 1, the first match; a value that is absent
    // gives -1 and clears the selection.
    const int row = static_cast<int>(m_values.indexOf(value));
    if (row < 0) {
        m_list->clearSelection();
        return;
    }
    m_list->setCurrentRow(row);
}

void ReaderPageDrawer::openDrawer()
{
    // Sized anew on each opening, because the event filter ignores resizes while the drawer is
    // hidden.
    setGeometry(parentWidget()->rect());
    // On a screen 280 px wide the panel takes all 280; on one 1000 px wide it stays at 304.
    m_panel->setGeometry(0, 0, qMin(kPanelWidth, width()), height());
    show();
    raise();
    if (m_list->currentItem())
        m_list->scrollToItem(m_list->currentItem());
}

void ReaderPageDrawer::openAt(int value)
{
    setSelectedValue(value);
    openDrawer();
}

void ReaderPageDrawer::closeDrawer()
{
    hide();
}

bool ReaderPageDrawer::closeIfOpen()
{
    if (!isOpen())
        return false;
    closeDrawer();
    return true;
}

bool ReaderPageDrawer::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == parentWidget() && event->type() == QEvent::Resize && isVisible()) {
        setGeometry(parentWidget()->rect());
        m_panel->setGeometry(0, 0, qMin(kPanelWidth, width()), height());
    }
    return QWidget::eventFilter(watched, event);
}

void ReaderPageDrawer::mousePressEvent(QMouseEvent *event)
{
    // Presses that the panel's children leave unhandled travel up to here too, so the position
    // decides whether the press was beside the panel.
    if (!m_panel->geometry().contains(event->position().toPoint()))
        closeDrawer();
}

void ReaderPageDrawer::paintEvent(QPaintEvent *)
{
    QPainter painter(this);
    // Alpha 0x8A is 138 of 255, so the screen below shows through at a little under half strength.
    painter.fillRect(rect(), QColor(0, 0, 0, 0x8A));
}
