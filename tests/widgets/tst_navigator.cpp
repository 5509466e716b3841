#include "support/await_task.h"
#include "widgets/navigator.h"

#include <QLabel>
#include <QPointer>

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
        nav.popScreen(first, 7);
        QCOMPARE(nav.depth(), 1);
        QCOMPARE(awaitTask(std::move(secondResult)), QVariant());
        QCOMPARE(awaitTask(std::move(firstResult)), QVariant(7));
    }

    void replacedOrDestroyedRoutesEndWithoutResult()
    {
        auto nav = std::make_unique<Navigator>();
        nav->replace(new QLabel);
        QCoro::Task<QVariant> replaced = nav->push(new QLabel);
        auto *next = new QLabel;
        nav->replace(next);
        QCOMPARE(nav->depth(), 2);
        QCOMPARE(nav->currentScreen(), next);
        QCOMPARE(awaitTask(std::move(replaced)), QVariant());

        QCoro::Task<QVariant> orphaned = nav->push(new QLabel);
        nav.reset();
        QCOMPARE(awaitTask(std::move(orphaned)), QVariant());
    }
};

QTEST_MAIN(TestNavigator)
#include "tst_navigator.moc"
