/*
 * Shows tag chips either on one scrolling line or wrapped over several, with a button to switch.
 * Both containers exist from the start: setChips() replaces the chips and fills the container for
 * the chosen mode, and showChips() makes that one visible. m_wrapped remembers the mode for
 * showChips() and reorderChips(). The button only emits expandToggled; changing the mode is left
 * to the owner.
 */
#include "widgets/tag_chip_row.h"

#include "l10n/app_localizations.h"
#include "theme/ui/active_theme.h"
#include "theme/ui/material_icons.h"
#include "widgets/flow_layout.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QToolButton>

TagChipRow::TagChipRow(const QString &expandObjectName, const Look &look, QWidget *parent)
    : QWidget(parent)
{
    auto *rowLayout = new QHBoxLayout(this);
    rowLayout->setContentsMargins(look.margins);
    rowLayout->setSpacing(8);
    m_scroll = new QScrollArea(this);
    m_scroll->setFrameShape(QFrame::NoFrame);
    m_scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_scroll->setWidgetResizable(true);
    // Needs no parent: setWidget() below hands it to the scroll area, which then owns it.
    m_line = new QWidget;
    m_lineLayout = new QHBoxLayout(m_line);
    m_lineLayout->setContentsMargins(0, 0, 0, 0);
    m_lineLayout->setSpacing(8);
    m_scroll->setWidget(m_line);
    // Has to follow setWidget(), which turns the line's autoFillBackground on.
    if (look.transparentLine) {
        m_line->setAutoFillBackground(false);
        m_scroll->viewport()->setAutoFillBackground(false);
    }
    m_wrap = new QWidget(this);
    m_flow = new FlowLayout(m_wrap, 8, look.wrapLineSpacing);
    rowLayout->addWidget(m_scroll, 1);
    rowLayout->addWidget(m_wrap, 1);
    m_expand = new QToolButton(this);
    m_expand->setObjectName(expandObjectName);
    m_expand->setAutoRaise(true);
    m_expand->setCursor(Qt::PointingHandCursor);
    connect(m_expand, &QToolButton::clicked, this, &TagChipRow::expandToggled);
    rowLayout->addWidget(m_expand, 0, Qt::AlignTop);
}

// Chips still on the line are scheduled for deletion, so `chips` must be new widgets;
// reorderChips() is the way to move existing ones.
void TagChipRow::setChips(const QList<QToolButton *> &chips, bool wrapped)
{
    // Both homes are emptied; only one is visible.
    while (QLayoutItem *item = m_lineLayout->takeAt(0)) {
        // The trailing stretch is an item without a widget. Deleting an item does not delete its
        // widget, so the chip needs its own call.
        if (QWidget *widget = item->widget())
            widget->deleteLater();
        delete item;
    }
    m_flow->clear();
    m_chips = chips;
    m_wrapped = wrapped;
    for (QToolButton *chip : chips) {
        if (wrapped)
            m_flow->addWidget(chip);
        else
            m_lineLayout->addWidget(chip);
        // In this frame, not once the event loop comes round again.
        chip->show();
    }
    // Takes up the spare width, so a few chips stay together at the start of the line.
    m_lineLayout->addStretch(1);
}

// Deletes only the layout items and keeps the chips, so `chips` should be the ones from setChips()
// in a new order. One left out would stay a child widget without a place in the layout.
void TagChipRow::reorderChips(const QList<QToolButton *> &chips)
{
    QLayout *row = m_wrapped ? static_cast<QLayout *>(m_flow) : m_lineLayout;
    while (QLayoutItem *item = row->takeAt(0))
        delete item;
    for (QToolButton *chip : chips)
        row->addWidget(chip);
    if (!m_wrapped)
        m_lineLayout->addStretch(1);
    m_chips = chips;
}

void TagChipRow::showChips(int chipHeight)
{
    m_scroll->setVisible(!m_wrapped);
    m_wrap->setVisible(m_wrapped);
    // New chips may not be laid out yet, so the line is measured from the
    // chips themselves.
    m_scroll->setFixedHeight(chipHeight);
    // Goes by the number of chips, not by whether they fit: three hide the button, four show it.
    m_expand->setVisible(m_chips.size() > 3);
}

void TagChipRow::refreshExpandButton(bool expanded, const AppLocalizations &l10n)
{
    m_expand->setIcon(MaterialIcons::icon(expanded ? QStringLiteral("expand_less")
                                                   : QStringLiteral("expand_more"),
                                          ActiveTheme::scheme().onSurfaceVariant, 20));
    // The button is given no text here, so a screen reader depends on this name; it has to change
    // together with the icon.
    m_expand->setAccessibleName(expanded ? l10n.pick(u"Collapse tags", u"收起标签")
                                         : l10n.pick(u"Expand tags", u"展开标签"));
}
