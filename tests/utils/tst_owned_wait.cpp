#include "utils/owned_wait.h"

#include <QPromise>
#include <QTest>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

using namespace std::chrono_literals;

namespace {

// What a coroutine did: how often it went on, what its wait said, and
// whether its frame has been destroyed.
struct Trace
{
    int resumed = 0;
    bool wentOn = false;
    bool frameDestroyed = false;
};

// Marks the frame it lives in as destroyed.
struct FrameMark
{
    std::shared_ptr<Trace> trace;
    ~FrameMark() { trace->frameDestroyed = true; }
};

using Wait = std::function<QCoro::Task<bool>(QObject *)>;

// A coroutine started and not kept, as a screen starts its loading.
QCoro::Task<void> waitOnce(QObject *owner, Wait wait, std::shared_ptr<Trace> trace)
{
    const FrameMark mark {trace};
    QCoro::Task<bool> waiting = wait(owner);
    const bool wentOn = co_await std::move(waiting);
    ++trace->resumed;
    trace->wentOn = wentOn;
}

QCoro::Task<bool> pauseFor(QObject *owner, std::chrono::milliseconds delay)
{
    OwnedWait::Pause pause(owner, delay);
    const bool wentOn = co_await pause;
    co_return wentOn;
}

QCoro::Task<bool> untilFinished(QObject *owner, QFuture<int> future)
{
    OwnedWait::Finished<int> finished(owner, future);
    const bool done = co_await finished;
    co_return done;
}

// Until the owner is named (a signal of its own).
QCoro::Task<bool> untilNamed(QObject *owner)
{
    OwnedWait::Emitted named(owner, owner, &QObject::objectNameChanged);
    const bool wentOn = co_await named;
    co_return wentOn;
}

} // namespace

class TestOwnedWait : public QObject
{
    Q_OBJECT

private slots:
    void waitsEndingOnTheirOwnGoOnOnce()
    {
        auto owner = std::make_unique<QObject>();
        auto afterPause = std::make_shared<Trace>();
        waitOnce(owner.get(), [](QObject *o) { return pauseFor(o, 5ms); }, afterPause);
        QPromise<int> promise;
        promise.start();
        const QFuture<int> future = promise.future();
        auto afterWork = std::make_shared<Trace>();
        waitOnce(owner.get(), [future](QObject *o) { return untilFinished(o, future); },
                 afterWork);
        auto afterSignal = std::make_shared<Trace>();
        waitOnce(owner.get(), untilNamed, afterSignal);
        QCOMPARE(afterPause->resumed + afterWork->resumed + afterSignal->resumed, 0);

        promise.addResult(7);
        promise.finish();
        owner->setObjectName(QStringLiteral("named"));
        owner->setObjectName(QStringLiteral("named again"));
        QTRY_COMPARE(afterPause->resumed, 1);
        QTRY_COMPARE(afterWork->resumed, 1);
        QCOMPARE(afterSignal->resumed, 1);
        QVERIFY(afterPause->wentOn && afterWork->wentOn && afterSignal->wentOn);
        // The owner going later does not wake them again.
        owner.reset();
        QCoreApplication::processEvents();
        QCOMPARE(afterPause->resumed, 1);
        QCOMPARE(afterWork->resumed, 1);
        QCOMPARE(afterSignal->resumed, 1);
        QVERIFY(afterPause->frameDestroyed && afterWork->frameDestroyed
                && afterSignal->frameDestroyed);
    }

    // A coroutine waiting when its owner goes (the program quitting, its event
    // loop stopped) was left suspended for ever, its frame and all it held
    // never freed. It goes on at once, told not to touch its owner.
    void waitsEndWhenTheirOwnerGoes_data()
    {
        QTest::addColumn<int>("kind");
        QTest::newRow("a pause of an hour") << 0;
        QTest::newRow("work that never finishes") << 1;
        QTest::newRow("a signal never sent") << 2;
    }

    void waitsEndWhenTheirOwnerGoes()
    {
        QFETCH(int, kind);
        auto owner = std::make_unique<QObject>();
        QPromise<int> promise;
        promise.start();
        const QFuture<int> never = promise.future();
        auto trace = std::make_shared<Trace>();
        if (kind == 1)
            waitOnce(owner.get(), [never](QObject *o) { return untilFinished(o, never); }, trace);
        else if (kind == 2)
            waitOnce(owner.get(), untilNamed, trace);
        else
            waitOnce(owner.get(), [](QObject *o) { return pauseFor(o, 1h); }, trace);
        QCoreApplication::processEvents();
        QCOMPARE(trace->resumed, 0);
        QVERIFY(!trace->frameDestroyed);

        owner.reset();
        QCOMPARE(trace->resumed, 1);
        QVERIFY(!trace->wentOn);
        QVERIFY(trace->frameDestroyed);
    }
};

QTEST_GUILESS_MAIN(TestOwnedWait)
#include "tst_owned_wait.moc"
