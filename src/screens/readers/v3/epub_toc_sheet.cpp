/*
 * Builds the list of contents rows and reports the index of the one chosen by mouse or key. The
 * constructor flattens the entries into m_rows and makes one row widget for each, so an index
 * means the same entry in m_rows, m_rowWidgets and the rowChosen signal. Each row holds a callback
 * that emits the signal and knows nothing of the list. setCurrentRow is called after construction
 * to mark a row; its focus and scrolling wait for the event loop, when the rows have their places.
 */
#include "screens/readers/v3/epub_toc_sheet.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"

#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QScrollArea>
#include <QTimer>
#include <QVBoxLayout>

namespace {

// One clickable, focusable row; Enter or Space choose it like a click.
class TocRowWidget : public QWidget
{
public:
    TocRowWidget(const EpubLinkTargets::TocRow &row, const AppLocalizations &l10n,
                 std::function<void()> chosen, QWidget *parent)
        : QWidget(parent)
        , m_chosen(std::move(chosen))
    {
        setObjectName(QStringLiteral("tocRow"));
        setFocusPolicy(Qt::StrongFocus);
        setCursor(Qt::PointingHandCursor);
        // Hover tracking makes Qt repaint the row when the pointer enters or leaves, which
        // paintEvent needs for its tint.
        setAttribute(Qt::WA_Hover);
        auto *layout = new QVBoxLayout(this);
        layout->setContentsMargins(EpubLinkTargets::tocRowIndent(row.depth), 10, 16, 10);
        layout->setSpacing(2);
        const QString titleText = EpubLinkTargets::tocRowTitle(row.entry, l10n);
        auto *title = new QLabel(titleText, this);
        title->setObjectName(QStringLiteral("tocRowTitle"));
        // Titles and hrefs come from the book; plain text keeps QLabel from rendering markup in
        // them.
        title->setTextFormat(Qt::PlainText);
        title->setWordWrap(true);
        title->setStyleSheet(row.depth == 0 ? QStringLiteral("font-size: 15px; font-weight: 600;")
                                            : QStringLiteral("font-size: 15px;"));
        layout->addWidget(title);
        if (!row.entry.href.isEmpty()) {
            auto *subtitle = new QLabel(row.entry.href, this);
            subtitle->setObjectName(QStringLiteral("tocRowHref"));
            subtitle->setTextFormat(Qt::PlainText);
            subtitle->setProperty("role", QStringLiteral("secondary"));
            subtitle->setStyleSheet(QStringLiteral("font-size: 12px;"));
            // The ignored width hint lets a long href be cut off instead of widening the whole
            // sheet.
            subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
            layout->addWidget(subtitle);
        }
        setAccessibleName(titleText);
    }

protected:
    void paintEvent(QPaintEvent *) override
    {
        // One tint serves both hover and keyboard focus; a row with neither paints nothing of its
        // own.
        if (!underMouse() && !hasFocus())
            return;
        QPainter painter(this);
        painter.fillRect(rect(), ActiveTheme::withAlpha(ActiveTheme::scheme().onSurface, 0.07));
    }
    void mouseReleaseEvent(QMouseEvent *event) override
    {
        // A press that is dragged off the row and released outside chooses nothing. The callback
        // may close the sheet that holds this row, so it stays the last statement here and in
        // keyPressEvent.
        if (rect().contains(event->position().toPoint()))
            m_chosen();
    }
    void keyPressEvent(QKeyEvent *event) override
    {
        switch (event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
        case Qt::Key_Space:
            m_chosen();
            return;
        case Qt::Key_Down:
            // The arrows follow the tab order, which is the order the rows were created in. Past
            // the first or last row the focus moves on to whatever else the window can focus.
            focusNextChild();
            return;
        case Qt::Key_Up:
            focusPreviousChild();
            return;
        default:
            QWidget::keyPressEvent(event);
        }
    }
    void focusInEvent(QFocusEvent *event) override
    {
        QWidget::focusInEvent(event);
        // The tint depends on hasFocus(), so the row must be redrawn when it gains or loses focus.
        update();
    }
    void focusOutEvent(QFocusEvent *event) override
    {
        QWidget::focusOutEvent(event);
        update();
    }

private:
    std::function<void()> m_chosen;
};

} // namespace

EpubTocSheet::EpubTocSheet(const QList<TocEntry> &toc, const AppLocalizations &l10n,
                           QWidget *parent)
    : QWidget(parent)
    , m_rows(EpubLinkTargets::tocRows(toc))
{
    setObjectName(QStringLiteral("epubTocSheet"));
    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 12);
    layout->setSpacing(0);
    auto *heading = new QLabel(l10n.pick(u"Table of Contents", u"目录"), this);
    heading->setStyleSheet(QStringLiteral("font-size: 20px; font-weight: 700;"));
    heading->setContentsMargins(16, 0, 16, 8);
    layout->addWidget(heading);
    for (int i = 0; i < m_rows.size(); ++i) {
        // The index is captured by value, so each row keeps its own number after the loop has
        // moved on.
        auto *widget = new TocRowWidget(
            m_rows.at(i), l10n, [this, i] { emit rowChosen(i); }, this);
        m_rowWidgets.append(widget);
        layout->addWidget(widget);
    }
    layout->addStretch();
}

void EpubTocSheet::setCurrentRow(int row)
{
    // An index outside the list returns before the stored row or any style changes.
    if (row < 0 || row >= m_rowWidgets.size())
        return;
    m_currentRow = row;
    QWidget *widget = m_rowWidgets.at(row);
    if (auto *title = widget->findChild<QLabel *>(QStringLiteral("tocRowTitle")))
        title->setStyleSheet(title->styleSheet()
                             + QStringLiteral(" color: %1; font-weight: 700;")
                                   .arg(ActiveTheme::scheme().primary.name()));
    // Once the sheet has laid the rows out.
    QTimer::singleShot(0, widget, [widget] {
        widget->setFocus(Qt::OtherFocusReason);
        for (QWidget *parent = widget->parentWidget(); parent; parent = parent->parentWidget()) {
            if (auto *area = qobject_cast<QScrollArea *>(parent)) {
                // Searches upwards for the nearest scroll area, as the sheet has none of its own.
                // A margin of a third of the viewport, 200 px of 600, keeps some neighbouring rows
                // in sight where the content allows it.
                area->ensureWidgetVisible(widget, 0, area->viewport()->height() / 3);
                break;
            }
        }
    });
}
