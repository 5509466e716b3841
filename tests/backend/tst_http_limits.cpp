// What one connection may make the service hold, and for how long: chunk
// lines and trailers are bounded, only body bytes keep a body coming, small
// requests never wait behind other clients' uploads, a large body leaves the
// ordinary bodies their quarter, and a body cut short by a shutdown is
// answered.
#include "backend_test_base.h"

#include "support/proc_readings.h"
#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTcpSocket>
#include <QTimer>

#include <sys/resource.h>

#include <algorithm>

namespace {

constexpr char kApi[] = "/brindova/api/v1";



QByteArray head(const QByteArray &path, const QByteArray &lines)
{
    return "POST " + QByteArray(kApi) + path
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + lines + "\r\n";
}

// A code request whose JSON is padded with spaces to `bytes`.
QByteArray paddedCodeRequest(const QByteArray &phone, int bytes)
{
    QByteArray body = "{\"phone\":\"" + phone + "\"}";
    body.insert(1, QByteArray(std::max<qsizetype>(0, bytes - body.size()), ' '));
    return head("/auth/send-code",
                "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n")
        + body;
}

// Lets this process, and the service it starts, open `files` descriptors
// where the hard limit allows; false where it does not.
bool raiseFileLimit(rlim_t files)
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return false;
    if (limit.rlim_cur >= files)
        return true;
    if (limit.rlim_max != RLIM_INFINITY && limit.rlim_max < files)
        return false;
    limit.rlim_cur = files;
    return ::setrlimit(RLIMIT_NOFILE, &limit) == 0;
}

QString detailOf(const RawHttpExchange &exchange)
{
    return QString::number(exchange.status()) + QLatin1Char(' ')
        + exchange.json().value(QStringLiteral("detail")).toString();
}

} // namespace

class TestBackendHttpLimits : public BackendTestBase
{
    Q_OBJECT
private slots:
    void initTestCase_data() { addBackendRows(); }
    void init()
    {
        // The transport does not depend on the database.
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("sqlite"))
            QSKIP("Runs on SQLite only");
    }
    void cleanup() { m_service.reset(); }

    void chunkLinesAndTrailersAreBounded_data();
    void chunkLinesAndTrailersAreBounded();
    void onlyBodyBytesKeepABodyComing();
    void smallRequestsNeedNoRoomBehindUploads();
    void largeBodiesLeaveTheOrdinaryQuarter_data();
    void largeBodiesLeaveTheOrdinaryQuarter();
    void bodiesCutByTheShutdownAreAnswered_data();
    void bodiesCutByTheShutdownAreAnswered();
};

void TestBackendHttpLimits::chunkLinesAndTrailersAreBounded_data()
{
    QTest::addColumn<QByteArray>("opening");
    // A chunk line whose extension never ends, and a trailer that never ends
    // after the last chunk.
    QTest::newRow("chunk extension") << QByteArray("1;a=");
    QTest::newRow("trailer") << QByteArray("1\r\nx\r\n0\r\nX-Note: ");
}

void TestBackendHttpLimits::chunkLinesAndTrailersAreBounded()
{
    QFETCH(QByteArray, opening);
    // Freed memory goes back at once, also under the address checker: the
    // service's size is what it holds.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    m_service->setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"),
                                   asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    QVERIFY2(m_service->start({}, {QStringLiteral("--dev")}), qPrintable(m_service->lastError()));
    const qint64 peakBefore = peakResidentKiB(m_service->processId());
    QVERIFY(peakBefore > 0);

    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(socket.waitForConnected(TestWait::kLimitMs));
    socket.write(head("/assistant/events", "Transfer-Encoding: chunked\r\n") + opening);
    // 64 MiB more of the same line, as long as the service takes it and has
    // not answered: held whole, it would grow by all of it.
    constexpr qint64 kSent = 64 * 1024 * 1024;
    const QByteArray piece(256 * 1024, 'b');
    qint64 sent = 0;
    while (sent < kSent && socket.state() == QAbstractSocket::ConnectedState
           && socket.bytesAvailable() == 0) {
        socket.write(piece);
        while (socket.bytesToWrite() > 0 && socket.waitForBytesWritten(TestWait::kLimitMs)) { }
        sent += piece.size();
    }
    const qint64 peakAfter = peakResidentKiB(m_service->processId());
    qInfo("%lld KiB sent; the service's peak: %lld KiB before, %lld KiB after", sent / 1024,
          peakBefore, peakAfter);
    QVERIFY2(peakAfter - peakBefore < 16 * 1024,
             qPrintable(QStringLiteral("grew by %1 KiB").arg(peakAfter - peakBefore)));
    // The client is told, and the connection ends.
    QByteArray answer = socket.readAll();
    while (!answer.contains("\r\n\r\n") && socket.waitForReadyRead(TestWait::kLimitMs))
        answer += socket.readAll();
    QVERIFY2(answer.startsWith("HTTP/1.1 400"), answer.left(200).constData());
    QVERIFY(socket.state() != QAbstractSocket::ConnectedState
            || socket.waitForDisconnected(TestWait::kLimitMs));
    QTRY_VERIFY(m_service->log().contains(QLatin1String(
        "POST /brindova/api/v1/assistant/events 400: a chunk line or the trailer is longer than")));
    // The service goes on serving.
    RawHttpExchange code(
        m_service->port(),
        RawHttpExchange::post(QStringLiteral("/brindova/api/v1/auth/send-code"),
                              {{QStringLiteral("phone"), QStringLiteral("13800000201")}}));
    QTRY_VERIFY(code.done());
    QCOMPARE(code.status(), 200);
}

void TestBackendHttpLimits::onlyBodyBytesKeepABodyComing()
{
    // A body must bring 200 bytes in every span of 2 s.
    START_SERVICE({{QStringLiteral("body_timeout_seconds"), QStringLiteral("2")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("100")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    // Chunks of one body byte, each with 1,100 bytes of extension, five
    // times a second: far more than the rate in bytes sent, far less in body
    // bytes.
    RawHttpExchange code(m_service->port(),
                         head("/auth/send-code", "Transfer-Encoding: chunked\r\n") + "1\r\n{\r\n");
    const QByteArray chunk = "1;note=" + QByteArray(1100, 'e') + "\r\n \r\n";
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&code, &chunk] { code.write(chunk); });
    ticks.start(200);
    QTRY_VERIFY(code.status() != 0 || code.done());
    ticks.stop();
    QVERIFY2(code.status() == 408, qPrintable(detailOf(code)));
    QVERIFY(m_service->log().contains(
        QLatin1String("POST /brindova/api/v1/auth/send-code 408: its body came too slowly")));
}

void TestBackendHttpLimits::smallRequestsNeedNoRoomBehindUploads()
{
    // What was reported: 4 addresses x 128 uploads of 64 KiB, each address
    // at its share of the room (8 MiB) and together all of it (32 MiB).
    constexpr int kAddresses = 4;
    constexpr int kEach = 128;
    if (!raiseFileLimit(4 * kAddresses * kEach))
        QSKIP("the file limit leaves no room for the uploads");
    // The uploads keep their room for as long as the test needs (their
    // rate is no matter here); a request that finds no room waits the idle
    // time-out, then gets 503.
    START_SERVICE({{QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    const quint16 port = m_service->port();
    std::vector<std::unique_ptr<RawHttpExchange>> uploads;
    const QByteArray upload
        = head("/assistant/events", "Content-Length: 65536\r\n") + QByteArray(1000, ' ');
    for (int address = 0; address < kAddresses; ++address)
        for (int i = 0; i < kEach; ++i)
            uploads.push_back(std::make_unique<RawHttpExchange>(
                port, upload, QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + address))));
    // They keep sending, a little at a time: never idle, never done.
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&uploads] {
        for (const auto &exchange : uploads)
            exchange->write("  ");
    });
    ticks.start(1000);
    // Every upload's head is in, and the first bytes of its body: each holds
    // its room.
    QTRY_VERIFY(std::all_of(uploads.cbegin(), uploads.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > kAddresses * kEach && unreadBytesAt(port) == 0);

    // Another client, holding nothing, asks for a code: answered at once, not
    // after it waited the idle time-out for room.
    QElapsedTimer timer;
    timer.start();
    RawHttpExchange code(
        port,
        RawHttpExchange::post(QStringLiteral("/brindova/api/v1/auth/send-code"),
                              {{QStringLiteral("phone"), QStringLiteral("13800000202")}}));
    QTRY_VERIFY(code.done());
    qInfo("the code request was answered in %lld ms", timer.elapsed());
    QVERIFY2(code.status() == 200, qPrintable(detailOf(code)));
    // The uploads were not turned away meanwhile.
    QVERIFY(std::none_of(uploads.cbegin(), uploads.cend(),
                         [](const auto &exchange) { return exchange->done(); }));
}

void TestBackendHttpLimits::largeBodiesLeaveTheOrdinaryQuarter_data()
{
    QTest::addColumn<int>("reportBytes");
    QTest::addColumn<int>("reportStatus");
    // The room is 1 MiB, reports may be as large: one within three quarters
    // of the room is read; a larger one would take the quarter kept for
    // ordinary bodies.
    QTest::newRow("within three quarters") << 700000 << 100;
    QTest::newRow("past three quarters") << 1000000 << 413;
}

void TestBackendHttpLimits::largeBodiesLeaveTheOrdinaryQuarter()
{
    QFETCH(int, reportBytes);
    QFETCH(int, reportStatus);
    START_SERVICE({{QStringLiteral("max_body_bytes_held"), QString::number(1024 * 1024)},
                   {QStringLiteral("max_feedback_body_bytes"), QString::number(1024 * 1024)},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    const quint16 port = m_service->port();
    // A report whose client waits to be asked for its body: asked, it holds
    // its room until the body is in.
    RawHttpExchange report(
        port,
        head("/feedback/issues",
             "Expect: 100-continue\r\nContent-Length: " + QByteArray::number(reportBytes) + "\r\n"),
        QHostAddress(QStringLiteral("127.0.0.2")));
    QTRY_VERIFY(report.status() != 0 || report.done());
    // Asked, it sends its body a byte at a time: never idle.
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&report] { report.write(" "); });
    ticks.start(1000);
    // An ordinary body of almost the whole ordinary cap from another client
    // finds its room, whatever became of the report.
    RawHttpExchange code(port, paddedCodeRequest("13800000203", 60000),
                         QHostAddress(QStringLiteral("127.0.0.3")));
    QTRY_VERIFY(code.done());
    QVERIFY2(code.status() == 200, qPrintable(detailOf(code)));
    QVERIFY2(report.status() == reportStatus, qPrintable(detailOf(report)));
    if (reportStatus == 413)
        QVERIFY(m_service->log().contains(
            QLatin1String("max_feedback_body_bytes (1048576) is above three quarters of "
                          "max_body_bytes_held: bodies over 786432 bytes are refused 413")));
}

void TestBackendHttpLimits::bodiesCutByTheShutdownAreAnswered_data()
{
    QTest::addColumn<bool>("headerAfterTheCut");
    QTest::newRow("body still coming") << false;
    QTest::newRow("header after the cut, no room") << true;
}

void TestBackendHttpLimits::bodiesCutByTheShutdownAreAnswered()
{
    QFETCH(bool, headerAfterTheCut);
    // Where a head ends after the grace period, the last answers may take
    // long to leave: it is read and answered however slow the machine.
    START_SERVICE({{QStringLiteral("shutdown_grace_seconds"), QStringLiteral("1")},
                   {QStringLiteral("shutdown_cut_seconds"), headerAfterTheCut ? "600" : "1"},
                   {QStringLiteral("max_body_bytes_held"), QString::number(64 * 1024)},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")}});
    const quint16 port = m_service->port();
    // A code request whose body has begun and stops coming: it holds all the
    // room there is.
    RawHttpExchange coming(port,
                           head("/auth/send-code", "Content-Length: 65536\r\n") + "{\"phone\":",
                           QHostAddress(QStringLiteral("127.0.0.2")));
    // Another whose head is not whole yet.
    const QByteArray late = head("/assistant/events", "Content-Length: 20000\r\n");
    RawHttpExchange waiting(port, late.left(late.size() - 2),
                            QHostAddress(QStringLiteral("127.0.0.3")));
    QTRY_VERIFY(coming.sent() && waiting.sent() && m_service->openSockets() > 2
                && unreadBytesAt(port) == 0);
    m_service->terminate();
    if (headerAfterTheCut) {
        // Its head ends once the grace period is over: no request starts any
        // more, and it finds no room either.
        QVERIFY2(QTest::qWaitFor(
                     [&] {
                         return m_service->log().contains(QLatin1String("after the grace period"))
                             || waiting.done();
                     },
                     TestWait::kLimitMs)
                     && !waiting.done(),
                 qPrintable(QStringLiteral("closed during the grace period: ")
                            + m_service->log().right(600)));
        waiting.write("\r\n");
        QVERIFY2(
            QTest::qWaitFor([&] { return waiting.sent() || waiting.done(); }, TestWait::kLimitMs)
                && waiting.sent(),
            qPrintable(QStringLiteral("the connection closed before its head was whole: ")
                       + m_service->log().right(600)));
    }
    QVERIFY2(m_service->waitForExit(TestWait::kLimitMs), "the service did not exit");
    QCOMPARE(m_service->exitCode(), 0);
    RawHttpExchange &watched = headerAfterTheCut ? waiting : coming;
    QTRY_VERIFY(watched.done());
    QVERIFY2(watched.status() == 503, qPrintable(detailOf(watched)));
    QVERIFY(m_service->log().contains(
        QLatin1String(" dropped: it had not started when the grace period ended")));
}

QTEST_MAIN(TestBackendHttpLimits)
#include "tst_http_limits.moc"
