#pragma once

#include <QScrollArea>

#include <functional>

class QVBoxLayout;

// A vertical list whose rows are made only when they come near the visible
// area: the first screenful at once, more as the user scrolls down. Tens of
// thousands of notes thus cost nothing until they are looked at.
class NotesListView : public QScrollArea
{
    Q_OBJECT
public:
    using RowFactory = std::function<QWidget *(int row)>;

    explicit NotesListView(QWidget *parent = nullptr);

    // Drops every row and shows `count` rows made by `factory`. With
    // `keepPosition` at least as many rows as before are made at once and the
    // scroll position stays (a group opened or closed).
    void setRows(int count, RowFactory factory, bool keepPosition = false);
    int rowCount() const { return m_count; }
    // Rows made so far.
    int builtRowCount() const { return m_built; }
    QWidget *rowWidget(int row) const;
    // Makes rows up to `row` (tests, and keyboard moves).
    void ensureBuilt(int row);

    static constexpr int kBatch = 24;

protected:
    void resizeEvent(QResizeEvent *event) override;

private:
    void buildMore();
    void fillViewport();

    QWidget *m_content;
    QVBoxLayout *m_layout;
    RowFactory m_factory;
    int m_count = 0;
    int m_built = 0;
};
