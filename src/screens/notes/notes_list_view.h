#pragma once

#include <QScrollArea>

#include <functional>

class QTimer;
class QVBoxLayout;

// A vertical list whose rows are made only when they come near the visible
// area: the first screenful at once, a batch more in small steps once the
// event loop is free, and further batches as the user scrolls down. Tens of
// thousands of notes thus cost nothing until they are looked at, and no step
// keeps the UI thread busy for long.
class NotesListView : public QScrollArea
{
    Q_OBJECT
public:
    using RowFactory = std::function<QWidget *(int row)>;
    // Shows `row` in a widget that showed another row; false when it can't
    // (the widget is of another kind), and a new one is made instead.
    using RowUpdater = std::function<bool(int row, QWidget *widget)>;

    explicit NotesListView(QWidget *parent = nullptr);

    // Drops every row and shows `count` rows made by `factory`: at once the
    // rows that fill the view (at least kFirstRows), the rest of a batch
    // later. With `keepPosition` at least as many rows as before are made and
    // the scroll position stays (a group opened or closed, a reload).
    // With `update` the rows made so far are given the new rows in turn, in
    // place, rather than made again.
    void setRows(int count, RowFactory factory, bool keepPosition = false, RowUpdater update = {});
    int rowCount() const { return m_count; }
    // Rows made so far.
    int builtRowCount() const { return m_built; }
    QWidget *rowWidget(int row) const;
    // Makes rows up to `row` (tests, and keyboard moves).
    void ensureBuilt(int row);

    // Rows made and measured after the first frame, in steps.
    int pendingRowCount() const { return qMax(0, qMin(m_target, m_count) - m_built); }

    static constexpr int kBatch = 24;
    static constexpr int kFirstRows = 4;

protected:
    void resizeEvent(QResizeEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildMore();
    void fillViewport();
    // Makes and measures one row; returns its height with the spacing.
    int buildNext(int width);
    void placeTheRows();
    void makeRoomForTheRows();
    int rowWidth() const;
    void scheduleFill();
    void fillStep();

    QWidget *m_content;
    QVBoxLayout *m_layout;
    void retire(QWidget *widget);

    RowFactory m_factory;
    RowUpdater m_update;
    int m_count = 0;
    int m_built = 0;
    // Rows of the list before, still in the layout after the rows made,
    // waiting to be given rows of the new one.
    int m_stale = 0;
    // Rows to have made once the pending steps are done.
    int m_target = 0;
    // Runs the later steps. A timer rather than a queued call: queued calls
    // posted from one step run in the same pass as the next, so several steps
    // (with the layout and paint between them) held the UI thread past a
    // frame; a timer lets input, other timers and painting in between.
    QTimer *m_fillTimer;
};
