#pragma once

#include <QList>
#include <QMargins>
#include <QWidget>

class AppLocalizations;
class FlowLayout;
class QHBoxLayout;
class QScrollArea;
class QToolButton;

// A row of tag chips over a list: one line that scrolls sideways, or, when
// expanded, wrapped lines; a toggle at its end switches between the two
// once there are more than three chips. The screen makes and styles the
// chips and keeps the expanded state; the row holds and places them.
class TagChipRow : public QWidget
{
    Q_OBJECT
public:
    struct Look
    {
        QMargins margins;
        // The gap between wrapped lines.
        int wrapLineSpacing = 4;
        // The line shows what is behind it instead of the scroll area's
        // own background.
        bool transparentLine = false;
    };

    TagChipRow(const QString &expandObjectName, const Look &look, QWidget *parent = nullptr);

    QToolButton *expandButton() const { return m_expand; }
    // The chips in the row, in order.
    const QList<QToolButton *> &chips() const { return m_chips; }
    // Whether the chips in the row sit on wrapped lines.
    bool chipsWrapped() const { return m_wrapped; }

    // Puts `chips` (without a parent) in the row, on wrapped lines or on the
    // one line; the chips there were go.
    void setChips(const QList<QToolButton *> &chips, bool wrapped);
    // The same chips as now in another order.
    void reorderChips(const QList<QToolButton *> &chips);
    // Shows the line or the wrapped lines, the line as tall as the tallest
    // chip, and the toggle when there are more than three chips.
    void showChips(int chipHeight);
    // The toggle's icon and name for the expanded state.
    void refreshExpandButton(bool expanded, const AppLocalizations &l10n);

signals:
    void expandToggled();

private:
    QScrollArea *m_scroll;
    QWidget *m_line;
    QHBoxLayout *m_lineLayout;
    QWidget *m_wrap;
    FlowLayout *m_flow;
    QToolButton *m_expand;
    QList<QToolButton *> m_chips;
    bool m_wrapped = false;
};
