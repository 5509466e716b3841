// Who gives way when the service is full, tried from outside as an attacker
// would: at the connection cap, connections that sent a byte or one request
// and then nothing give way to a stranger, never an address's only
// connection with a slow header, nor an address's spare connection where
// connections idle after an answer can go instead; in the room of requests
// being read, slow bodies spread one per address give way before an honest
// client's fast uploads, and one client is asked once where once serves.
// And a request whose client closes its sending side before it is whole is
// answered and logged.
#include "backend_test_base.h"
#include "http_exchanges.h"

#include "support/proc_readings.h"
#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QRegularExpression>

#include <signal.h>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

// A request the service answers (405: the API takes POST alone) and then
// keeps its connection open for the next.
QByteArray keptAliveRequest()
{
    return "GET " + QByteArray(kApi) + "/auth/send-code HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
}

QHostAddress loopback(int last)
{
    return QHostAddress(QStringLiteral("127.0.0.%1").arg(last));
}

using Exchanges = std::vector<std::unique_ptr<RawHttpExchange>>;

bool allSent(const Exchanges &exchanges)
{
    return std::all_of(exchanges.cbegin(), exchanges.cend(),
                       [](const auto &exchange) { return exchange->sent(); });
}

// Every exchange that is over gave way: refused 503, or, idle after the
// answer to its request (405), closed with no answer it did not ask for,
// which its client would take for that of its next request.
void verifyGaveWay(const Exchanges &exchanges, bool idle = false)
{
    for (const auto &exchange : exchanges)
        if (exchange->done())
            QVERIFY2(exchange->finalStatus() == (idle ? 405 : 503), qPrintable(detailOf(*exchange)));
}

// Strangers from 127.0.0.100 on, each with a code request of its own.
Exchanges strangers(quint16 port, int count, int first = 0)
{
    Exchanges exchanges;
    for (int i = 0; i < count; ++i)
        exchanges.push_back(std::make_unique<RawHttpExchange>(
            port, paddedCodeRequest("1380000045" + QByteArray::number(first + i), 100),
            loopback(100 + first + i)));
    return exchanges;
}

// Room for 16 requests of 64 KiB, two for one client; a body that stops
// coming holds its room long after the strangers are answered.
QMap<QString, QString> smallRoom()
{
    return {{QStringLiteral("max_request_bytes_held"), QString::number(1024 * 1024)},
            {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
            {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
            {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")},
            {QStringLiteral("idle_timeout_seconds"), QStringLiteral("600")}};
}

void verifyAnswered(const Exchanges &exchanges)
{
    for (const auto &exchange : exchanges)
        QVERIFY2(exchange->status() == 200, qPrintable(detailOf(*exchange)));
}

} // namespace

class TestBackendGivingWay : public BackendTestBase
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

    void idleConnectionsGiveWayAtTheCap_data();
    void idleConnectionsGiveWayAtTheCap();
    void anAddressKeepsItsSpareConnectionBesideSpreadOnes();
    void slowHeadersRequestAfterRequestGiveWayAtTheCap();
    void fastUploadsKeepTheirPlaceBesideSlowBodies();
    void oneClientIsAskedOnceWhereOnceServes();
    void halfClosedRequestsAreAnsweredAndLogged_data();
    void halfClosedRequestsAreAnsweredAndLogged();
};

void TestBackendGivingWay::idleConnectionsGiveWayAtTheCap_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<QString>("gaveWay");
    // Each connection sends one byte of a header and then nothing.
    QTest::newRow("one byte each")
        << QByteArray("P")
        << QStringLiteral("the oldest connection whose header stopped coming of 127.0.0.2, "
                          "which had 9 open");
    // Each makes one request, is answered and stays idle, kept alive.
    QTest::newRow("idle after an answer")
        << keptAliveRequest()
        << QStringLiteral("the longest idle connection after an answer of 127.0.0.2, which had "
                          "9 open");
}

void TestBackendGivingWay::idleConnectionsGiveWayAtTheCap()
{
    QFETCH(QByteArray, sent);
    QFETCH(QString, gaveWay);
    constexpr int kCap = 24;
    START_SERVICE({{QStringLiteral("max_connections"), QString::number(kCap)},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("600")},
                   {QStringLiteral("silent_timeout_seconds"), QStringLiteral("1")}});
    const quint16 port = m_service->port();
    // A slow honest client: its only connection, its header begun.
    const QByteArray request = paddedCodeRequest("13800000440", 100);
    RawHttpExchange honest(port, request.left(40), loopback(30));
    QTRY_VERIFY(honest.sent() && m_service->openSockets() > 1 && unreadBytesAt(port) == 0);
    // Seven connections from each of three addresses.
    Exchanges held;
    const auto hold = [&](int address) {
        held.push_back(std::make_unique<RawHttpExchange>(port, sent, loopback(address)));
    };
    const bool answered = sent.endsWith("\r\n\r\n");
    const auto settled = [&](int open) {
        return allSent(held) && unreadBytesAt(port) == 0 && m_service->openSockets() > open
            && std::all_of(held.cbegin(), held.cend(), [answered](const auto &exchange) {
                   return !answered || exchange->status() == 405;
               });
    };
    for (int i = 0; i < 21; ++i)
        hold(2 + i % 3);
    QTRY_VERIFY(settled(22));
    // A connection that sends nothing is closed after the silent time: once
    // it is, the headers begun before it have been coming longer than that.
    {
        RawHttpExchange witness(port, QByteArray(), loopback(31));
        QTRY_VERIFY(witness.done());
    }
    // Two more from 127.0.0.2 (nine in all): the connections are at their
    // cap.
    hold(2);
    hold(2);
    QTRY_VERIFY(settled(kCap));
    QCOMPARE(doneCount(held), 0);
    const Exchanges coming = strangers(port, 3);
    QTRY_VERIFY(allDone(coming));
    verifyAnswered(coming);
    // Those that made room for them were refused, the address with most
    // first.
    QVERIFY(doneCount(held) >= 1);
    verifyGaveWay(held, answered);
    QTRY_VERIFY2(m_service->log().contains(gaveWay), qPrintable(m_service->log().right(2000)));
    // The slow honest header kept its place, and is answered once whole.
    QVERIFY(!honest.done());
    honest.write(request.mid(40));
    QTRY_VERIFY(honest.done());
    QVERIFY2(honest.status() == 200, qPrintable(detailOf(honest)));
}

void TestBackendGivingWay::anAddressKeepsItsSpareConnectionBesideSpreadOnes()
{
    constexpr int kCap = 24;
    START_SERVICE({{QStringLiteral("max_connections"), QString::number(kCap)},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("600")},
                   {QStringLiteral("silent_timeout_seconds"), QStringLiteral("600")},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")}});
    const quint16 port = m_service->port();
    // An address with two connections: a report whose body is coming, and
    // one that has sent nothing yet.
    RawHttpExchange upload(port, slowReport(), loopback(40));
    RawHttpExchange spare(port, QByteArray(), loopback(40));
    // Twenty-two addresses with one connection each, idle after an answer.
    Exchanges held;
    for (int i = 0; i < kCap - 2; ++i)
        held.push_back(std::make_unique<RawHttpExchange>(port, keptAliveRequest(), loopback(2 + i)));
    QTRY_VERIFY(upload.sent() && spare.sent() && allSent(held) && unreadBytesAt(port) == 0
                && m_service->openSockets() > kCap
                && std::all_of(held.cbegin(), held.cend(),
                               [](const auto &exchange) { return exchange->status() == 405; }));
    const Exchanges coming = strangers(port, 1);
    QTRY_VERIFY(allDone(coming));
    verifyAnswered(coming);
    // An idle connection made room, not the spare one.
    QTRY_VERIFY(doneCount(held) + int(spare.done()) >= 1);
    QVERIFY2(!spare.done(), qPrintable(detailOf(spare)));
    QVERIFY(!upload.done());
    QCOMPARE(doneCount(held), 1);
    verifyGaveWay(held, true);
    QTRY_VERIFY(m_service->log().contains(
        QLatin1String("the longest idle connection after an answer of 127.0.0.")));
    // The spare connection still serves its client.
    spare.write(paddedCodeRequest("13800000441", 100));
    QTRY_VERIFY2(spare.done(), qPrintable(m_service->log().right(3000)));
    QVERIFY2(spare.status() == 200, qPrintable(detailOf(spare)));
}

// Connections that are never idle: each sends its next request's first
// byte with the last of the one before, and the rest of it only when its
// header has been coming for a while, request after request.
void TestBackendGivingWay::slowHeadersRequestAfterRequestGiveWayAtTheCap()
{
    constexpr int kCap = 24;
    START_SERVICE({{QStringLiteral("max_connections"), QString::number(kCap)},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("600")},
                   {QStringLiteral("silent_timeout_seconds"), QStringLiteral("3")}});
    const quint16 port = m_service->port();
    const QByteArray request = keptAliveRequest();
    const QByteArray first = request.left(1);
    // Seven connections from each of three addresses, each answered and
    // its next header begun.
    Exchanges held;
    const auto hold = [&](int address) {
        held.push_back(std::make_unique<RawHttpExchange>(port, request + first, loopback(address)));
    };
    const auto answered = [&](const Exchanges &exchanges, int answers) {
        return allSent(exchanges) && unreadBytesAt(port) == 0
            && std::all_of(exchanges.cbegin(), exchanges.cend(), [answers](const auto &exchange) {
                   return exchange->answers() == answers && exchange->finalStatus() == 405;
               });
    };
    for (int i = 0; i < kCap - 3; ++i)
        hold(2 + i % 3);
    QTRY_VERIFY(answered(held, 1));
    // Once a silent connection is closed after the silent time, those
    // headers have been coming longer than that: they are whole now, each
    // with the next one's first byte, and a new header begins.
    {
        RawHttpExchange witness(port, QByteArray(), loopback(31));
        QTRY_VERIFY(witness.done());
    }
    for (const auto &exchange : held)
        exchange->write(request.mid(1) + first);
    QTRY_VERIFY(answered(held, 2));
    // Three more from 127.0.0.2 (ten in all): the connections are at
    // their cap, none idle, every header begun since less than the silent
    // time.
    Exchanges more;
    for (int i = 0; i < 3; ++i)
        more.push_back(std::make_unique<RawHttpExchange>(port, request + first, loopback(2)));
    QTRY_VERIFY(answered(more, 1) && m_service->openSockets() > kCap);
    QCOMPARE(doneCount(held), 0);
    // Strangers take the places of the connections whose headers have
    // been coming so long, of the addresses with most.
    const Exchanges coming = strangers(port, 3);
    QTRY_VERIFY(allDone(coming));
    verifyAnswered(coming);
    QTRY_VERIFY(doneCount(held) >= 1);
    verifyGaveWay(held);
    QCOMPARE(doneCount(more), 0);
    QTRY_VERIFY2(m_service->log().contains(
                     QLatin1String("the oldest connection whose header stopped coming of 127.0.0.2,")),
                 qPrintable(m_service->log().right(2000)));
}

void TestBackendGivingWay::fastUploadsKeepTheirPlaceBesideSlowBodies()
{
    constexpr int kSlow = 14;
    START_SERVICE(smallRoom());
    const quint16 port = m_service->port();
    // Fourteen addresses with one slow body each ...
    Exchanges reports;
    for (int i = 0; i < kSlow; ++i)
        reports.push_back(std::make_unique<RawHttpExchange>(port, slowReport(), loopback(2 + i)));
    QTRY_VERIFY(allSent(reports) && unreadBytesAt(port) == 0
                && m_service->openSockets() > kSlow);
    // ... and an honest client with two uploads coming fast, a quarter of
    // each sent so far: the room is full, and this client holds the most.
    const QByteArray report = reportOf(1024 * 1024);
    constexpr qsizetype kFirstPart = 256 * 1024;
    Exchanges uploads;
    for (int i = 0; i < 2; ++i)
        uploads.push_back(
            std::make_unique<RawHttpExchange>(port, report.left(kFirstPart), loopback(40)));
    QTRY_VERIFY(allSent(uploads) && unreadBytesAt(port) == 0
                && m_service->openSockets() > kSlow + 2);
    const Exchanges coming = strangers(port, 1);
    QTRY_VERIFY(allDone(coming));
    verifyAnswered(coming);
    // A slow body made room, not an upload.
    QTRY_VERIFY(doneCount(reports) + doneCount(uploads) >= 1);
    QCOMPARE(doneCount(uploads), 0);
    QCOMPARE(doneCount(reports), 1);
    verifyGaveWay(reports);
    for (const auto &upload : uploads)
        upload->write(report.mid(kFirstPart));
    QTRY_VERIFY(allDone(uploads));
    for (const auto &upload : uploads)
        QVERIFY2(upload->status() == 201, qPrintable(detailOf(*upload)));
    // Only slow bodies were named as giving way.
    const QRegularExpression named(
        QStringLiteral("a request from (\\S+) answered 503: the requests being read"));
    int lines = 0;
    for (auto match = named.globalMatch(m_service->log()); match.hasNext(); ++lines) {
        const int last = match.next().captured(1).section(QLatin1Char('.'), 3).toInt();
        QVERIFY2(last >= 2 && last < 2 + kSlow, qPrintable(QString::number(last)));
    }
    QCOMPARE(lines, 1);
}

void TestBackendGivingWay::oneClientIsAskedOnceWhereOnceServes()
{
    constexpr int kOthers = 14;
    constexpr int kStrangers = 4;
    START_SERVICE(smallRoom());
    const quint16 port = m_service->port();
    // One client with two slow reports, the oldest, and fourteen with one
    // each: the room is full, and only the first client holds more than a
    // stranger would.
    Exchanges twice;
    for (int i = 0; i < 2; ++i)
        twice.push_back(std::make_unique<RawHttpExchange>(port, slowReport(), loopback(2)));
    QTRY_VERIFY(allSent(twice) && unreadBytesAt(port) == 0 && m_service->openSockets() > 2);
    Exchanges once;
    for (int i = 0; i < kOthers; ++i)
        once.push_back(std::make_unique<RawHttpExchange>(port, slowReport(), loopback(3 + i)));
    QTRY_VERIFY(allSent(once) && unreadBytesAt(port) == 0
                && m_service->openSockets() > kOthers + 2);
    // Strangers come together: they reach the service while it is stopped.
    const qint64 pid = m_service->processId();
    QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
    QTRY_COMPARE(processState(pid), 'T');
    const Exchanges coming = strangers(port, kStrangers);
    QTRY_VERIFY(allSent(coming));
    QVERIFY(::kill(pid_t(pid), SIGCONT) == 0);
    // One report making room serves them all, one after the other.
    QTRY_VERIFY2(allDone(coming), qPrintable(m_service->log().right(3000)));
    verifyAnswered(coming);
    QCOMPARE(doneCount(twice), 1);
    verifyGaveWay(twice);
    QCOMPARE(doneCount(once), 0);
}

void TestBackendGivingWay::halfClosedRequestsAreAnsweredAndLogged_data()
{
    QTest::addColumn<QByteArray>("sent");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged");
    const QByteArray json = "{\"phone\":\"13800000442\"}";
    const QString path = QStringLiteral("POST /brindova/api/v1/auth/send-code");
    QTest::newRow("header cut short")
        << head("/auth/send-code", "Content-Length: 23\r\n").left(60) << 400
        << QStringLiteral("a request from 127.0.0.1 400: its header was cut short, the client "
                          "closed its sending side after 60 bytes");
    QTest::newRow("chunked body after its last chunk")
        << head("/auth/send-code", "Transfer-Encoding: chunked\r\n") + "17\r\n" + json + "\r\n0\r\n"
        << 400
        << path
            + QStringLiteral(" 400: its body was cut short, the client closed its sending side "
                             "after 23 body bytes and its last chunk (from 127.0.0.1)");
    QTest::newRow("body short of its length")
        << head("/auth/send-code", "Content-Length: 100\r\n") + json << 400
        << path
            + QStringLiteral(" 400: its body was cut short, the client closed its sending side "
                             "after 23 body bytes (from 127.0.0.1)");
    // A whole request is answered as ever.
    QTest::newRow("whole request")
        << head("/auth/send-code", "Content-Length: 23\r\n") + json << 200 << QString();
}

void TestBackendGivingWay::halfClosedRequestsAreAnsweredAndLogged()
{
    QFETCH(QByteArray, sent);
    QFETCH(int, status);
    QFETCH(QString, logged);
    START_SERVICE();
    RawHttpExchange exchange(m_service->port(), sent);
    exchange.shutWritingWhenSent();
    QTRY_VERIFY(exchange.done());
    QVERIFY2(exchange.status() == status, qPrintable(detailOf(exchange)));
    if (!logged.isEmpty())
        QTRY_VERIFY2(m_service->log().contains(logged), qPrintable(m_service->log().right(1000)));
}

QTEST_MAIN(TestBackendGivingWay)
#include "tst_giving_way.moc"
