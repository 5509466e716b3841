/*
 * Checks the Navigator's stack of screens: pushing, popping with a result, replacing the top, and
 * the movement between two screens. The stack changes at once, while the movement is only a
 * picture that catches up and ends with transitionFinished. Each push returns a task that ends
 * when its screen leaves the stack, with the popped value or with an invalid QVariant if the
 * screen was closed in another way. Move events are logged to check the path of a movement and not
 * just its end.
 */
#include "support/await_task.h"
#include "support/test_wait.h"
#include "widgets/navigator.h"

#include <QLabel>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

namespace {

// Every place a widget takes, in order.
class MoveLog : public QObject
{
public:
    // The log only watches and does not own the widget; Qt removes the filter when the log is
    // destroyed.
    explicit MoveLog(QWidget *widget)
    {
        widget->installEventFilter(this);
    }
    QList<QPoint> positions;

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // A move event arrives after the move, so pos() is already the new place.
        if (event->type() == QEvent::Move)
            positions.append(static_cast<QWidget *>(watched)->pos());
        // False lets the event go on to the widget.
        return false;
    }
};

} // namespace

Q_DECLARE_METATYPE(Navigator::Transition)

class TestNavigator : public QObject
{
    Q_OBJECT

private slots:
    void pushReturnsThePoppedResult()
    {
        Navigator nav;
        nav.replace(new QLabel(QStringLiteral("root")));
        auto *detail = new QLabel(QStringLiteral("detail"));
        QPointer<QWidget> watched = detail;
        // The push takes effect before its task is awaited, so the checks below can run straight
        // away.
        QCoro::Task<QVariant> pushed = nav.push(detail);
        QCOMPARE(nav.depth(), 2);
        QCOMPARE(nav.currentScreen(), detail);
        QCOMPARE(Navigator::of(detail), &nav);

        nav.pop(QStringLiteral("picked"));
        QCOMPARE(awaitTask(std::move(pushed)), QVariant(QStringLiteral("picked")));
        QCOMPARE(nav.depth(), 1);
        QTRY_VERIFY(watched.isNull()); // the popped screen is deleted
    }

    void rootStays()
    {
        Navigator nav;
        auto *root = new QLabel;
        nav.replace(root);
        QVERIFY(!nav.canPop());
        // With only the root left, pop() changes nothing and the value 1 is dropped.
        nav.pop(1);
        QCOMPARE(nav.depth(), 1);
        QCOMPARE(nav.currentScreen(), root);
    }

    void popScreenClosesEverythingAboveIt()
    {
        Navigator nav;
        nav.replace(new QLabel);
        auto *first = new QLabel;
        QCoro::Task<QVariant> firstResult = nav.push(first);
        QCoro::Task<QVariant> secondResult = nav.push(new QLabel);
        // The stack is root, first, second. The second closes on the way without a result; the 7
        // goes only to the screen named.
        nav.popScreen(first, 7);
        QCOMPARE(nav.depth(), 1);
        QCOMPARE(awaitTask(std::move(secondResult)), QVariant());
        QCOMPARE(awaitTask(std::move(firstResult)), QVariant(7));
    }

    // A push moves the new screen in from off screen over a picture of the
    // one it covers; its pop moves a picture of it out the same way over the
    // screen below, which is live and current at once.
    void pushAndPopMove_data()
    {
        QTest::addColumn<Navigator::Transition>("transition");
        QTest::addColumn<QPoint>("offScreen"); // where the top screen starts
        QTest::addColumn<QPoint>("drawnBack"); // where the covered one ends
        // The navigator is 400 by 300. The new screen starts one full width to the right, and the
        // covered one is drawn back by a third of it: 400 / 3 gives 133.
        QTest::newRow("page") << Navigator::Transition::Page << QPoint(400, 0)
                              << QPoint(-133, 0);
        // The new screen rises from one full height below; the covered one stays where it is.
        QTest::newRow("slide up") << Navigator::Transition::SlideUp << QPoint(0, 300)
                                  << QPoint(0, 0);
    }

    void pushAndPopMove()
    {
        QFETCH(Navigator::Transition, transition);
        QFETCH(QPoint, offScreen);
        QFETCH(QPoint, drawnBack);
        Navigator nav;
        nav.resize(400, 300);
        auto *root = new QLabel(QStringLiteral("root"));
        nav.replace(root);
        nav.show();
        QVERIFY(QTest::qWaitForWindowExposed(&nav));
        // The picture label exists before any push, and the same one serves both directions, so
        // the pointer stays usable throughout.
        auto *picture = nav.findChild<QLabel *>(QStringLiteral("navigatorTransitionPicture"));
        QVERIFY(picture);

        auto *detail = new QLabel(QStringLiteral("detail"));
        MoveLog detailMoves(detail);
        MoveLog pictureMoves(picture);
        QSignalSpy finished(&nav, &Navigator::transitionFinished);
        QCoro::Task<QVariant> pushed = nav.push(detail, transition);
        // The stack changed at once; the picture moves.
        QCOMPARE(nav.currentScreen(), detail);
        QVERIFY(detail->isVisible());
        QVERIFY(!root->isVisible());
        QVERIFY(nav.isTransitioning());
        QCOMPARE(detail->pos(), offScreen);
        QVERIFY(picture->isVisible());
        // Drops the moves made while the screen was being set up and starts the log at the known
        // first place.
        detailMoves.positions = {offScreen};
        QVERIFY(finished.wait(TestWait::kLimitMs));
        QCOMPARE(finished.size(), 1);
        QVERIFY(!nav.isTransitioning());
        QVERIFY(!picture->isVisible());
        QCOMPARE(detail->geometry(), nav.rect());
        QCOMPARE(detailMoves.positions.last(), QPoint(0, 0));
        // Each step may only go left or up, or stand still; a jump back during the movement would
        // fail here.
        for (qsizetype i = 1; i < detailMoves.positions.size(); ++i) {
            const QPoint step = detailMoves.positions[i] - detailMoves.positions[i - 1];
            QVERIFY(step.x() <= 0 && step.y() <= 0);
        }
        // In the slide up the picture stays at (0, 0), so there may be no moves, and last() must
        // not be called on an empty list.
        if (drawnBack != QPoint(0, 0))
            QCOMPARE(pictureMoves.positions.last(), drawnBack);

        // The pop: the screen below is back at once, the picture of the
        // leaving one goes out the way it came.
        MoveLog rootMoves(root);
        // Clears the moves of the push, so that last() below speaks of the pop alone.
        pictureMoves.positions.clear();
        nav.pop(QStringLiteral("done"));
        QCOMPARE(nav.currentScreen(), root);
        QVERIFY(root->isVisible());
        QVERIFY(nav.isTransitioning());
        QVERIFY(picture->isVisible());
        QCOMPARE(picture->pos(), QPoint(0, 0));
        QCOMPARE(awaitTask(std::move(pushed)), QVariant(QStringLiteral("done")));
        // Awaiting the result may have run the event loop until the movement ended. The signal
        // would then have passed already, and waiting for it would time out.
        if (nav.isTransitioning())
            QVERIFY(finished.wait(TestWait::kLimitMs));
        QVERIFY(!picture->isVisible());
        QCOMPARE(pictureMoves.positions.last(), offScreen);
        QCOMPARE(root->geometry(), nav.rect());
        // The root comes back from where the push had drawn it, -133, and not from its final
        // place.
        if (drawnBack != QPoint(0, 0))
            QCOMPARE(rootMoves.positions.first(), drawnBack);
    }

    // A second push during a movement puts the first in place at once.
    void aNewPushEndsTheRunningMovement()
    {
        Navigator nav;
        nav.resize(400, 300);
        nav.replace(new QLabel);
        nav.show();
        QVERIFY(QTest::qWaitForWindowExposed(&nav));
        QSignalSpy finished(&nav, &Navigator::transitionFinished);
        auto *first = new QLabel;
        QCoro::Task<QVariant> firstResult = nav.push(first, Navigator::Transition::SlideUp);
        QCoro::Task<QVariant> secondResult = nav.push(new QLabel);
        // Counted without running the event loop: the second push itself must finish the first
        // movement before starting its own.
        QCOMPARE(finished.size(), 1);
        QCOMPARE(first->geometry(), nav.rect());
        QVERIFY(nav.isTransitioning());
        QVERIFY(finished.wait(TestWait::kLimitMs));
        // Off screen nothing moves.
        nav.hide();
        nav.pop();
        QVERIFY(!nav.isTransitioning());
        // One for the movement cut short, one for the second push, and one for the hidden pop,
        // which emits the signal at once though nothing moves.
        QCOMPARE(finished.size(), 3);
    }

    void replacedOrDestroyedRoutesEndWithoutResult()
    {
        // Held by pointer so that the test can destroy it while a push is still waiting.
        auto nav = std::make_unique<Navigator>();
        nav->replace(new QLabel);
        QCoro::Task<QVariant> replaced = nav->push(new QLabel);
        auto *next = new QLabel;
        // Replaces only the top screen: the root below stays, the depth remains 2, and the old
        // top's task ends without a result.
        nav->replace(next);
        QCOMPARE(nav->depth(), 2);
        QCOMPARE(nav->currentScreen(), next);
        QCOMPARE(awaitTask(std::move(replaced)), QVariant());

        QCoro::Task<QVariant> orphaned = nav->push(new QLabel);
        // The waiting task must resume even though the navigator that would have answered it is
        // gone.
        nav.reset();
        QCOMPARE(awaitTask(std::move(orphaned)), QVariant());
    }
};

QTEST_MAIN(TestNavigator)
#include "tst_navigator.moc"
