#include "utils/completion.h"

#include "support/await_task.h"

#include <QTest>

#include <memory>

// Several coroutines waiting on one completion each get its value, and the
// completion keeps it for whoever asks after.
class TestCompletion : public QObject
{
    Q_OBJECT

private slots:
    void everyWaiterGetsTheValue()
    {
        const std::shared_ptr<Completion> done = makeSharedCompletion();
        QCoro::Task<QVariant> first = done->wait();
        QCoro::Task<QVariant> second = done->wait();
        done->complete(QStringLiteral("the book"));
        QCOMPARE(awaitTask(std::move(first)).toString(), QStringLiteral("the book"));
        QCOMPARE(awaitTask(std::move(second)).toString(), QStringLiteral("the book"));
        // One that waits once it is done is answered at once, alike.
        QCoro::Task<QVariant> late = done->wait();
        QVERIFY(late.isReady());
        QCOMPARE(awaitTask(std::move(late)).toString(), QStringLiteral("the book"));
        QCOMPARE(done->value().toString(), QStringLiteral("the book"));
    }
};

QTEST_GUILESS_MAIN(TestCompletion)
#include "tst_completion.moc"
