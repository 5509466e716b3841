// The service behind a SQLite file that another process keeps locked: a
// burst of writes larger than the worker threads is answered within one
// database time-out of its arrival, all of it at once, not in waves of
// workers that each wait the whole time-out again; and a report checked
// before its body is read waits one time-out over both its hops to a worker.
#include "backend_test_base.h"

#include "support/database_lock.h"
#include "support/proc_readings.h"
#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QElapsedTimer>

#include <algorithm>

namespace {

QByteArray feedbackReport()
{
    return RawHttpExchange::post(
        QStringLiteral("/brindova/api/v1/feedback/issues"),
        {{QStringLiteral("category"), QStringLiteral("bug")},
         {QStringLiteral("description"), QStringLiteral("Filed while the file is locked")}});
}

} // namespace

class TestBackendDatabaseWaits : public BackendTestBase
{
    Q_OBJECT
private slots:
    void initTestCase_data() { addBackendRows(); }
    void init()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("sqlite"))
            QSKIP("A file locked by another process is SQLite's");
    }
    void cleanup() { m_service.reset(); }

    void burstBehindALockedFileIsAnsweredWithinOneTimeout_data();
    void burstBehindALockedFileIsAnsweredWithinOneTimeout();
    void reportCheckedBeforeItsBodyWaitsOneTimeout();
};

void TestBackendDatabaseWaits::burstBehindALockedFileIsAnsweredWithinOneTimeout_data()
{
    QTest::addColumn<int>("writes");
    QTest::addColumn<int>("workers");
    // The service's default request threads, four times over; and a queue
    // of twelve turns for two threads.
    QTest::newRow("64 writes, 16 workers") << 64 << 16;
    QTest::newRow("24 writes, 2 workers") << 24 << 2;
}

void TestBackendDatabaseWaits::burstBehindALockedFileIsAnsweredWithinOneTimeout()
{
    QFETCH(int, writes);
    QFETCH(int, workers);
    constexpr int kTimeoutSeconds = 3;
    START_SERVICE({{QStringLiteral("database_timeout_seconds"), QString::number(kTimeoutSeconds)},
                   {QStringLiteral("worker_threads"), QString::number(workers)},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")}});
    const QByteArray report = feedbackReport();
    {
        const RawHttpExchange first(m_service->port(), report);
        QTRY_VERIFY(first.done());
        QCOMPARE(first.status(), 201);
    }
    DatabaseLock lock(m_service->databaseTarget(), {}, DatabaseLock::Hold::everything);
    QVERIFY(lock.isHeld());
    std::vector<std::unique_ptr<RawHttpExchange>> sent;
    QList<qint64> answeredAfterMs(writes, -1);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < writes; ++i)
        sent.push_back(std::make_unique<RawHttpExchange>(m_service->port(), report));
    QTRY_VERIFY([&] {
        for (int i = 0; i < writes; ++i) {
            if (answeredAfterMs[i] < 0 && sent[size_t(i)]->done())
                answeredAfterMs[i] = clock.elapsed();
        }
        return !answeredAfterMs.contains(-1);
    }());
    std::sort(answeredAfterMs.begin(), answeredAfterMs.end());
    qInfo() << "503 after (ms):" << answeredAfterMs;
    QCOMPARE(int(std::count_if(sent.cbegin(), sent.cend(),
                               [](const auto &write) { return write->status() == 503; })),
             writes);
    // None gave up before its time-out ...
    QVERIFY2(
        answeredAfterMs.first() >= kTimeoutSeconds * 1000,
        qPrintable(QStringLiteral("the first 503 came after %1 ms").arg(answeredAfterMs.first())));
    // ... and none waited more: writes that queued for a worker behind full
    // time-outs would each wait their own after that, in waves (four waves
    // here at least), while a busy machine adds only moments to one.
    QVERIFY2(
        answeredAfterMs.last() < 3 * kTimeoutSeconds * 1000,
        qPrintable(QStringLiteral("the last 503 came after %1 ms").arg(answeredAfterMs.last())));
    // Free again, the file takes a report at once, however long the ones
    // before it queued.
    lock.release();
    const RawHttpExchange after(m_service->port(), report);
    QTRY_VERIFY(after.done());
    QCOMPARE(after.status(), 201);
}

void TestBackendDatabaseWaits::reportCheckedBeforeItsBodyWaitsOneTimeout()
{
    constexpr int kTimeoutSeconds = 3;
    START_SERVICE({{QStringLiteral("database_timeout_seconds"), QString::number(kTimeoutSeconds)},
                   {QStringLiteral("worker_threads"), QStringLiteral("1")},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")}});
    const QByteArray report = feedbackReport();
    DatabaseLock lock(m_service->databaseTarget(), QStringLiteral("feedback_issues"));
    QVERIFY(lock.isHeld());
    // The one request thread waits for the lock with a report ...
    const RawHttpExchange first(m_service->port(), report);
    QTRY_VERIFY(first.sent() && unreadBytesAt(m_service->port()) == 0);
    // ... while another report's client waits to be asked for its body: the
    // check of its share queues behind the first, and then its write.
    const qsizetype headEnd = report.indexOf("\r\n\r\n");
    QElapsedTimer clock;
    clock.start();
    RawHttpExchange second(m_service->port(),
                           report.left(headEnd) + "\r\nExpect: 100-continue\r\n\r\n");
    QTRY_VERIFY(second.status() != 0 || second.done());
    if (second.status() == 100)
        second.write(report.mid(headEnd + 4));
    QTRY_VERIFY(first.done() && second.done());
    const qint64 answeredAfterMs = clock.elapsed();
    qInfo("the report checked before its body was answered after %lld ms", answeredAfterMs);
    QCOMPARE(first.status(), 503);
    QCOMPARE(second.finalStatus(), 503);
    // One wait in all: its queue behind the first report counts against its
    // write's, which would otherwise begin it afresh and end after two.
    QVERIFY2(answeredAfterMs < kTimeoutSeconds * 1000 * 3 / 2,
             qPrintable(QStringLiteral("answered after %1 ms").arg(answeredAfterMs)));
}

QTEST_GUILESS_MAIN(TestBackendDatabaseWaits)
#include "tst_database_waits.moc"
