/*
 * Opens BottomSheet in a fresh 1000 by 800 window for each test and checks its height, its
 * results, the ways to dismiss it, its painted corners and its drag limits. Sheets come either
 * from open(), which hands back the sheet, or from show(), which hands back a task that ends with
 * the popped value, or with an invalid QVariant when nothing was chosen. The panel slides in, so
 * tests that sample or drag it first wait until its geometry equals panelGeometry().
 */
#include "support/await_task.h"
#include "theme/ui/active_theme.h"
#include "widgets/bottom_sheet.h"

#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QVBoxLayout>

namespace {

// The line edit gives the sheet something that can take the keyboard focus, which the Escape test
// needs. The widget is returned without a parent, for the caller to hand to a sheet.
QWidget *contentOfHeight(int height)
{
    auto *content = new QWidget;
    content->setMinimumHeight(height);
    auto *layout = new QVBoxLayout(content);
    layout->addWidget(new QLineEdit(content));
    return content;
}

} // namespace

class TestBottomSheet : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase()
    {
        ActiveTheme::apply(AppTheme::lightThemeFor(AppThemeStyle::warmScholarly));
    }

    void init()
    {
        // A new window for each test keeps sheets of earlier tests out of findChild() and out of
        // the way of clicks. If the window is never exposed, the failed check in init() makes Qt
        // Test skip the test function.
        m_window = std::make_unique<QWidget>();
        m_window->resize(1000, 800);
        m_window->show();
        QVERIFY(QTest::qWaitForWindowExposed(m_window.get()));
    }
    // A sheet still open is a descendant of the window and is deleted with it. Resetting an
    // already empty pointer does nothing, as after windowGoingAwayEndsTheWait().
    void cleanup() { m_window.reset(); }

    void panelSize_data()
    {
        QTest::addColumn<int>("contentHeight");
        QTest::addColumn<double>("fraction"); // 0: none
        QTest::addColumn<bool>("scrollControlled");
        QTest::addColumn<int>("expectedHeight");
        // The panel is 28 pixels taller than its content: 228 here.
        QTest::newRow("fits its content") << 200 << 0.0 << false << 200 + 28;
        // Multiplying first matters in integers: 7200 / 16 is 450, while 9 / 16 alone would be 0.
        QTest::newRow("capped at 9/16") << 2000 << 0.0 << false << 800 * 9 / 16;
        QTest::newRow("scroll-controlled nearly full") << 2000 << 0.0 << true << 800 - 48;
        // The fraction overrides the content's height: half of 800 is 400, though the content asks
        // for only 100.
        QTest::newRow("height fraction") << 100 << 0.5 << false << 400;
    }

    void panelSize()
    {
        QFETCH(int, contentHeight);
        QFETCH(double, fraction);
        QFETCH(bool, scrollControlled);
        QFETCH(int, expectedHeight);
        BottomSheetOptions options;
        // For 0 the option stays at its default, so those rows do not request a sheet of no
        // height.
        if (fraction > 0)
            options.heightFraction = fraction;
        options.scrollControlled = scrollControlled;
        BottomSheet *sheet
            = BottomSheet::open(m_window.get(), contentOfHeight(contentHeight), options);
        // The resting place is known as soon as the sheet is open, while the panel itself is still
        // on its way there.
        const QRect target = sheet->panelGeometry();
        QCOMPARE(target.height(), expectedHeight);
        // QRect::bottom() is top + height - 1, so a panel touching the lower edge of an 800 pixel
        // window reports 799.
        QCOMPARE(target.bottom(), m_window->height() - 1);
        QCOMPARE(target.width(), 640); // centred, not stretched on a wide window
        QCOMPARE(target.left(), (1000 - 640) / 2);
        QTRY_COMPARE(sheet->panel()->geometry(), target); // after sliding in
        sheet->pop();
    }

    void popGivesTheResult()
    {
        auto *content = new QWidget;
        auto *button = new QPushButton(QStringLiteral("Choose"), content);
        (new QVBoxLayout(content))->addWidget(button);
        // The sheet does not exist yet when this is connected, so the lambda looks it up from the
        // button at click time.
        connect(button, &QPushButton::clicked, button,
                [button] { BottomSheet::of(button)->pop(QStringLiteral("chosen")); });
        // A QCoro task starts running when it is called, up to its first suspension, so the sheet
        // can be looked up on the next line, before anything is awaited.
        QCoro::Task<QVariant> result = BottomSheet::show(m_window.get(), content);
        BottomSheet *sheet = BottomSheet::of(button);
        QVERIFY(sheet);
        QTRY_COMPARE(sheet->panel()->geometry(), sheet->panelGeometry());
        QTest::mouseClick(button, Qt::LeftButton);
        QCOMPARE(awaitTask(std::move(result)), QVariant(QStringLiteral("chosen")));
        QPointer<BottomSheet> gone = sheet;
        QTRY_VERIFY(gone.isNull());
    }

    void backdropAndEscapeDismiss()
    {
        QCoro::Task<QVariant> clicked = BottomSheet::show(m_window.get(), contentOfHeight(100));
        auto *sheet = m_window->findChild<BottomSheet *>();
        // The sheet covers the whole window. The panel starts at x = 180 and sits at the bottom,
        // so (20, 20) is backdrop.
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(20, 20));
        QCOMPARE(awaitTask(std::move(clicked)), QVariant());

        QCoro::Task<QVariant> escaped = BottomSheet::show(m_window.get(), contentOfHeight(100));
        QTRY_VERIFY(QApplication::focusWidget());
        // The key goes to the focused widget rather than to the sheet, so Escape has to work from
        // inside the content too.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Escape);
        QCOMPARE(awaitTask(std::move(escaped)), QVariant());
    }

    void notDismissibleStaysOpen()
    {
        BottomSheetOptions options;
        options.dismissible = false;
        BottomSheet *sheet = BottomSheet::open(m_window.get(), contentOfHeight(100), options);
        QSignalSpy finished(sheet, &BottomSheet::finished);
        QTest::mouseClick(sheet, Qt::LeftButton, {}, QPoint(20, 20));
        QTest::keyClick(sheet, Qt::Key_Escape);
        // Both events were delivered synchronously, so a dismissal would already have been
        // counted.
        QCOMPARE(finished.count(), 0);
        // Clicks on the backdrop never reach the window below.
        QVERIFY(sheet->isVisible());
        // Only the user's ways out are blocked; pop() from code still closes the sheet and emits
        // finished before it returns.
        sheet->pop(1);
        QCOMPARE(finished.count(), 1);
    }

    void topCornersAreRounded()
    {
        BottomSheet *sheet = BottomSheet::open(m_window.get(), contentOfHeight(300));
        QTRY_COMPARE(sheet->panel()->geometry(), sheet->panelGeometry());
        const QImage image = sheet->panel()->grab().toImage();
        // The reference pixel lies more than 20 from the edges and must fall on plain panel
        // surface, since the other samples are compared with it.
        const QColor panelColor = image.pixelColor(40, 24);
        // Inside the radius of 20 the corner is not painted; just below it is.
        QVERIFY(image.pixelColor(1, 1) != panelColor);
        // Mirrors x = 1: the columns run from 0 to width - 1, so its counterpart is width - 2.
        QVERIFY(image.pixelColor(image.width() - 2, 1) != panelColor);
        QCOMPARE(image.pixelColor(1, 30), panelColor);
        QCOMPARE(image.pixelColor(1, image.height() - 1), panelColor); // square bottom
        sheet->pop();
    }

    // Dragged by its handle with the mouse: it follows between its two
    // heights, stops at the upper one, returns to the lower one when let go
    // a little below it and closes when dragged well below it.
    void dragBetweenLimits()
    {
        BottomSheetOptions options;
        // In a window 800 high the start is 480 and the limits are 320 and 720; the content's 100
        // plays no part.
        options.heightFraction = 0.6;
        options.dragRange = BottomSheetOptions::DragRange {0.4, 0.9};
        BottomSheet *sheet = BottomSheet::open(m_window.get(), contentOfHeight(100), options);
        QSignalSpy finished(sheet, &BottomSheet::finished);
        QTRY_COMPARE(sheet->panel()->geometry(), sheet->panelGeometry());
        QCOMPARE(sheet->panel()->height(), 480);
        // A positive dy drags down and makes the panel lower. The grip is taken from the panel's
        // present top on each call, because every drag moves it, and lies 10 pixels inside, on the
        // handle. Heights are compared right after the release, so the panel must settle without
        // an animation.
        const auto drag = [sheet](int dy) {
            const QPoint grip(sheet->width() / 2, sheet->panel()->geometry().top() + 10);
            QTest::mousePress(sheet, Qt::LeftButton, {}, grip);
            QTest::mouseMove(sheet, grip + QPoint(0, dy / 2));
            QTest::mouseMove(sheet, grip + QPoint(0, dy));
            QTest::mouseRelease(sheet, Qt::LeftButton, {}, grip + QPoint(0, dy));
        };
        // 480 + 400 would be 880, above the limit of 720.
        drag(-400); // far up: stops at 90 %
        QCOMPARE(sheet->panel()->height(), 720);
        QCOMPARE(*sheet->dragFraction(), 0.9);
        drag(320); // down to 50 %
        QCOMPARE(sheet->panel()->height(), 400);
        // 400 - 120 leaves 280, which is 35 % and under the lower limit, yet close enough to
        // return to 320.
        drag(120); // a little below 40 %: back to it
        QCOMPARE(sheet->panel()->height(), 320);
        QCOMPARE(finished.count(), 0);
        // The content below the handle does not drag.
        const QPoint inside(sheet->width() / 2, sheet->panel()->geometry().top() + 60);
        // Were the content to drag, this would raise the panel from 320 to 520.
        QTest::mousePress(sheet, Qt::LeftButton, {}, inside);
        QTest::mouseMove(sheet, inside + QPoint(0, -200));
        QTest::mouseRelease(sheet, Qt::LeftButton, {}, inside + QPoint(0, -200));
        QCOMPARE(sheet->panel()->height(), 320);
        // 320 - 240 leaves 80, a tenth of the window, far enough below 320 to close.
        drag(240); // well below: closes
        QCOMPARE(finished.count(), 1);
    }

    void windowGoingAwayEndsTheWait()
    {
        QCoro::Task<QVariant> result = BottomSheet::show(m_window.get(), contentOfHeight(100));
        // Destroys the sheet while the task is still suspended; the task has to resume with an
        // invalid QVariant instead of waiting forever.
        m_window.reset();
        QCOMPARE(awaitTask(std::move(result)), QVariant());
    }

private:
    std::unique_ptr<QWidget> m_window;
};

QTEST_MAIN(TestBottomSheet)
#include "tst_bottom_sheet.moc"
