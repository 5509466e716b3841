#pragma once

#include <QFrame>
#include <QRect>

class AppLocalizations;
class QPushButton;

// The toolbar beside a text selection in the EPUB reading screen: highlight,
// note, ask Pemmo, copy. It floats over the screen above the selection (below
// it when there is no room above).
class EpubSelectionToolbar : public QFrame
{
    Q_OBJECT
public:
    enum class Item { highlight, note, ask, copy };

    EpubSelectionToolbar(const AppLocalizations &l10n, QWidget *parent);

    // Shows the toolbar by `selection` (a rectangle in the parent's coordinates).
    void showFor(const QRect &selection);
    QPushButton *button(Item item) const;

signals:
    void triggered(EpubSelectionToolbar::Item item);

private:
    QPushButton *m_buttons[4];
};
