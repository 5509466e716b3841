#pragma once

#include "screens/readers/v3/epub_link_targets.h"

#include <QWidget>

class AppLocalizations;

// The table of contents as a list: one row per entry, indented by its depth,
// its title (or "Unnamed Chapter") over its target. Choosing a row reports
// its index.
class EpubTocSheet : public QWidget
{
    Q_OBJECT
public:
    EpubTocSheet(const QList<TocEntry> &toc, const AppLocalizations &l10n,
                 QWidget *parent = nullptr);

    const QList<EpubLinkTargets::TocRow> &rows() const { return m_rows; }
    // The row widgets, in order (for keys and tests).
    QList<QWidget *> rowWidgets() const { return m_rowWidgets; }
    // Marks the row of the chapter being read, gives it the focus and
    // scrolls it into view; -1 marks none.
    void setCurrentRow(int row);
    int currentRow() const { return m_currentRow; }

signals:
    // The index of the chosen row in rows().
    void rowChosen(int row);

private:
    QList<EpubLinkTargets::TocRow> m_rows;
    QList<QWidget *> m_rowWidgets;
    int m_currentRow = -1;
};
