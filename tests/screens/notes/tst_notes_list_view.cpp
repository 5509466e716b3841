#include "screens/notes/notes_list_view.h"

#include <QResizeEvent>
#include <QScrollBar>
#include <QtTest/QtTest>

namespace {

// Rows of one fixed height, numbered by their objectName.
NotesListView::RowFactory fixedRows(int height)
{
    return [height](int row) -> QWidget * {
        auto *widget = new QWidget;
        widget->setObjectName(QString::number(row));
        widget->setFixedHeight(height);
        return widget;
    };
}

// Rows of two kinds ("a" and "b" in `kinds`), named "<kind><row>", that a
// widget of the same kind can show again in place.
struct KindRows
{
    QString kinds;
    int made = 0;
    int updated = 0;

    NotesListView::RowFactory factory()
    {
        return [this](int row) -> QWidget * {
            ++made;
            auto *widget = new QWidget;
            widget->setProperty("kind", kinds.at(row));
            widget->setObjectName(kinds.at(row) + QString::number(row));
            widget->setFixedHeight(40);
            return widget;
        };
    }
    NotesListView::RowUpdater updater()
    {
        return [this](int row, QWidget *widget) {
            if (widget->property("kind").toString() != kinds.at(row))
                return false;
            ++updated;
            widget->setObjectName(kinds.at(row) + QString::number(row));
            return true;
        };
    }
};

// A row that would rather be 60 pixels tall but can be squeezed to 20, as a
// card can; with `byWidth` it gives its height for a width, as a card does.
// It keeps every height it was given while shown.
class SqueezableRow : public QWidget
{
public:
    explicit SqueezableRow(bool byWidth)
        : m_byWidth(byWidth)
    {
        QSizePolicy policy(QSizePolicy::Preferred, QSizePolicy::Preferred);
        policy.setHeightForWidth(byWidth);
        setSizePolicy(policy);
    }
    QList<int> heights;
    QSize sizeHint() const override { return {200, 60}; }
    QSize minimumSizeHint() const override { return {200, 20}; }
    bool hasHeightForWidth() const override { return m_byWidth; }
    int heightForWidth(int) const override { return m_byWidth ? 60 : -1; }

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        if (isVisible())
            heights.append(event->size().height());
        QWidget::resizeEvent(event);
    }

private:
    bool m_byWidth;
};

// Rows whose top edge is visible at once in a view of `viewHeight`, given
// the list's margin and spacing.
int rowsInView(int viewHeight, int rowHeight)
{
    int rows = 0;
    for (int top = 12; top < viewHeight; top += rowHeight + 4)
        ++rows;
    return rows;
}

} // namespace

class TestNotesListView : public QObject
{
    Q_OBJECT

private slots:
    void firstScreenfulAtOnceTheRestLater_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("rowHeight");
        QTest::addColumn<int>("atOnce"); // -1: the rows that fill the view
        QTest::addColumn<int>("inTheEnd");

        QTest::newRow("fewer rows than a screenful") << 3 << 40 << 3 << 3;
        QTest::newRow("short rows fill the view") << 500 << 40 << -1 << int(NotesListView::kBatch);
        QTest::newRow("tall rows: a few at least")
            << 500 << 700 << int(NotesListView::kFirstRows) << int(NotesListView::kBatch);
        QTest::newRow("less than a batch") << 10 << 40 << -1 << 10;
    }

    void firstScreenfulAtOnceTheRestLater()
    {
        QFETCH(int, count);
        QFETCH(int, rowHeight);
        QFETCH(int, atOnce);
        QFETCH(int, inTheEnd);
        NotesListView view;
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));

        view.setRows(count, fixedRows(rowHeight));
        const int expected = atOnce >= 0
            ? atOnce
            : qMin(count,
                   qMax(int(NotesListView::kFirstRows),
                        rowsInView(view.viewport()->height(), rowHeight)));
        QCOMPARE(view.builtRowCount(), expected);
        QCOMPARE(view.rowCount(), count);
        QCOMPARE(view.rowWidget(expected - 1)->objectName(), QString::number(expected - 1));
        QVERIFY(!view.rowWidget(expected));

        // The rest of the batch comes in later steps, in order.
        QTRY_COMPARE(view.builtRowCount(), inTheEnd);
        QCOMPARE(view.pendingRowCount(), 0);
        for (int row = 0; row < inTheEnd; ++row)
            QCOMPARE(view.rowWidget(row)->objectName(), QString::number(row));
    }

    void scrollingDownMakesMore()
    {
        NotesListView view;
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setRows(500, fixedRows(40));
        QTRY_COMPARE(view.builtRowCount(), int(NotesListView::kBatch));
        QScrollBar *bar = view.verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 0);
        bar->setValue(bar->maximum());
        QTRY_COMPARE(view.builtRowCount(), 2 * NotesListView::kBatch);
    }

    void keepingThePositionMakesTheRowsAboveAtOnce()
    {
        NotesListView view;
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setRows(500, fixedRows(40));
        view.ensureBuilt(99);
        QScrollBar *bar = view.verticalScrollBar();
        QTRY_VERIFY(bar->maximum() > 3000);
        bar->setValue(3000);
        QCoreApplication::processEvents();
        const int position = bar->value();
        QCOMPARE(position, 3000);

        // A reload: what is in view at the kept position is there at once.
        view.setRows(500, fixedRows(40), true);
        QVERIFY(view.builtRowCount() >= rowsInView(position + view.viewport()->height(), 40));
        QTRY_COMPARE(bar->value(), position);
        QTRY_COMPARE(view.builtRowCount(), 100);

        // A new list starts at the top with one batch.
        view.setRows(500, fixedRows(40));
        QCOMPARE(bar->value(), 0);
        QTRY_COMPARE(view.builtRowCount(), int(NotesListView::kBatch));
    }

    void newRowsTakeTheWidgetsOfTheOldOnes_data()
    {
        QTest::addColumn<QString>("before");
        QTest::addColumn<QString>("after");
        QTest::addColumn<int>("newlyMade");

        QTest::newRow("same kinds") << "aaaa"
                                    << "aaaa" << 0;
        QTest::newRow("fewer rows") << "aaaaaa"
                                    << "aa" << 0;
        QTest::newRow("more rows") << "aa"
                                   << "aaaaa" << 3;
        QTest::newRow("other kinds in places") << "abab"
                                               << "aabb" << 2;
        QTest::newRow("a long list for a short one") << QString(60, u'a') << "ab" << 1;
    }

    void newRowsTakeTheWidgetsOfTheOldOnes()
    {
        QFETCH(QString, before);
        QFETCH(QString, after);
        QFETCH(int, newlyMade);
        NotesListView view;
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        KindRows rows {before};
        view.setRows(int(before.size()), rows.factory(), false, rows.updater());
        view.ensureBuilt(int(before.size()) - 1);
        QList<QWidget *> old;
        for (int row = 0; row < before.size(); ++row)
            old << view.rowWidget(row);

        rows.kinds = after;
        rows.made = 0;
        view.setRows(int(after.size()), rows.factory(), true, rows.updater());
        view.ensureBuilt(int(after.size()) - 1);
        QCOMPARE(view.rowCount(), int(after.size()));
        QCOMPARE(view.builtRowCount(), int(after.size()));
        QCOMPARE(rows.made, newlyMade);
        for (int row = 0; row < after.size(); ++row) {
            QWidget *widget = view.rowWidget(row);
            QCOMPARE(widget->objectName(), after.at(row) + QString::number(row));
            QCOMPARE(widget->property("kind").toString(), QString(after.at(row)));
            if (row < before.size() && before.at(row) == after.at(row))
                QCOMPARE(widget, old.at(row));
        }
        // The widgets left over go; none stays on show below the rows.
        QTRY_COMPARE(view.widget()->findChildren<QWidget *>(Qt::FindDirectChildrenOnly).size(),
                     int(after.size()));
    }

    void theRowsInViewAreGivenAtOnceTheRestInSteps()
    {
        NotesListView view;
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        KindRows rows {QString(200, u'a')};
        view.setRows(200, rows.factory(), false, rows.updater());
        QTRY_COMPARE(view.builtRowCount(), int(NotesListView::kBatch));

        // A new list: what is in view shows the new rows at once, the rows
        // below still waiting are given theirs in later steps.
        rows.kinds = QString(200, u'a');
        rows.made = 0;
        view.setRows(150, rows.factory(), false, rows.updater());
        const int atOnce = view.builtRowCount();
        QVERIFY(atOnce >= rowsInView(view.viewport()->height(), 40));
        QVERIFY(atOnce < int(NotesListView::kBatch));
        QTRY_COMPARE(view.builtRowCount(), int(NotesListView::kBatch));
        QCOMPARE(rows.made, 0);
        QCOMPARE(view.rowWidget(NotesListView::kBatch - 1)->objectName(),
                 QStringLiteral("a%1").arg(NotesListView::kBatch - 1));
    }

    void theRowsInViewKeepTheirHeightWhileMoreComeIn_data()
    {
        QTest::addColumn<bool>("byWidth");
        QTest::newRow("height for width") << true;
        QTest::newRow("height of their own") << false;
    }

    // Rows coming in below, or the scroll bar appearing, must not squeeze
    // those in view: each time they did, every card in view was laid out and
    // painted again, shrinking and growing back.
    void theRowsInViewKeepTheirHeightWhileMoreComeIn()
    {
        QFETCH(bool, byWidth);
        NotesListView view;
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        QList<SqueezableRow *> made;
        view.setRows(300, [&made, byWidth](int) -> QWidget * {
            made.append(new SqueezableRow(byWidth));
            return made.last();
        });
        const int inView = view.builtRowCount();
        QTRY_COMPARE(view.builtRowCount(), int(NotesListView::kBatch));
        QTest::qWait(20);
        QVERIFY(view.verticalScrollBar()->maximum() > 0);
        for (int row = 0; row < inView; ++row) {
            QVERIFY(!made.at(row)->heights.isEmpty());
            for (const int height : std::as_const(made.at(row)->heights))
                QVERIFY2(height == 60, qPrintable(QStringLiteral("row %1 was given %2 pixels")
                                                      .arg(row)
                                                      .arg(height)));
        }
        // Fewer rows: the list is no taller than they are.
        view.setRows(3, [&made, byWidth](int) -> QWidget * {
            made.append(new SqueezableRow(byWidth));
            return made.last();
        });
        QTRY_COMPARE(view.verticalScrollBar()->maximum(), 0);
    }

    void replacingTheRowsDropsPendingSteps()
    {
        NotesListView view;
        view.resize(300, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.setRows(500, fixedRows(40));
        QVERIFY(view.pendingRowCount() > 0);
        // Typed fast: the next result replaces the rows before the steps ran.
        view.setRows(2, fixedRows(40));
        QCOMPARE(view.builtRowCount(), 2);
        QTest::qWait(50);
        QCOMPARE(view.builtRowCount(), 2);
        QCOMPARE(view.rowCount(), 2);
        view.setRows(0, {});
        QCOMPARE(view.builtRowCount(), 0);
        QTest::qWait(20);
        QCOMPARE(view.builtRowCount(), 0);
    }
};

QTEST_MAIN(TestNotesListView)
#include "tst_notes_list_view.moc"
