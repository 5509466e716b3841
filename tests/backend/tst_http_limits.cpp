// What one connection may make the service hold, and for how long: chunk
// lines and trailers are bounded, only body bytes keep a body coming, small
// requests never wait behind other clients' uploads, nor reports behind slow
// bodies, which take room as their bytes come and go to files of their own
// past a small share, thousands of slow requests stay within their room and
// give their memory back, a large body leaves the ordinary bodies their
// quarter, a transfer coding other than chunked is refused, a body cut
// short by a shutdown is answered, a chunk line ending in a bare LF is
// refused at once, a body in tiny chunks costs about what a plain one does,
// body files count in what the file limit leaves connections, headers
// trickled in take room as their bytes come, the client holding most giving
// way to a stranger, and so do bodies being read, also when the connections
// that gave way come back at once (never a stranger); connections that send
// nothing hold their place a short time, and at the cap give it to a
// stranger; refusals at the caps stay within the file limit and are logged;
// and chunk framing is one rule however its bytes arrive, logged when
// broken.
#include "backend_test_base.h"
#include "http_exchanges.h"

#include "support/proc_readings.h"
#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTimer>

#include <QRegularExpression>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace {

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

// The files that process `pid` holds open in `folder` (as the kernel names
// them: an unlinked one ends in " (deleted)").
QStringList filesOpenIn(qint64 pid, const QString &folder)
{
    QStringList open;
    const QString fds = QStringLiteral("/proc/%1/fd").arg(pid);
    for (const QString &fd : QDir(fds).entryList(QDir::Files | QDir::System)) {
        char target[4096];
        const ssize_t n = ::readlink(QFile::encodeName(fds + QLatin1Char('/') + fd).constData(),
                                     target, sizeof target - 1);
        if (n <= 0)
            continue;
        const QString path = QFile::decodeName(QByteArray(target, n));
        if (path.startsWith(folder + QLatin1Char('/')))
            open << path;
    }
    return open;
}

// Connections opened from `from` that never read nor close, until the
// object goes: each holds the service's descriptor for as long as the
// service keeps it.
class MuteConnections
{
public:
    MuteConnections(quint16 port, const char *from, int count)
    {
        sockaddr_in local {};
        local.sin_family = AF_INET;
        ::inet_pton(AF_INET, from, &local.sin_addr);
        sockaddr_in remote {};
        remote.sin_family = AF_INET;
        remote.sin_port = htons(port);
        remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        for (int i = 0; i < count; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            if (fd < 0)
                break;
            ::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local);
            ::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote);
            m_fds.push_back(fd);
        }
    }
    ~MuteConnections()
    {
        for (const int fd : m_fds)
            ::close(fd);
    }
    int size() const { return int(m_fds.size()); }
    // Those the service answered or closed.
    int answered() const
    {
        std::vector<pollfd> polled;
        for (const int fd : m_fds)
            polled.push_back({fd, POLLIN, 0});
        ::poll(polled.data(), polled.size(), 0);
        return int(std::count_if(polled.cbegin(), polled.cend(), [](const pollfd &entry) {
            return (entry.revents & (POLLIN | POLLHUP | POLLERR)) != 0;
        }));
    }

private:
    std::vector<int> m_fds;
};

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
    void chunkLinesEndingInABareLineFeedAreRefused_data();
    void chunkLinesEndingInABareLineFeedAreRefused();
    void tinyChunksCostAboutWhatAPlainBodyDoes();
    void bodyFilesCountInTheFileLimit();
    void aFullDiskIsToldFromTheBound();
    void onlyBodyBytesKeepABodyComing();
    void smallRequestsNeedNoRoomBehindUploads();
    void slowBodiesHoldUpNoOtherReport_data();
    void slowBodiesHoldUpNoOtherReport();
    void bodiesPastTheirShareGoToFilesOfTheirOwn();
    void manySlowRequestsStayWithinTheirRoom();
    void headersOfManyLinesAreRefused_data();
    void headersOfManyLinesAreRefused();
    void transferCodingsOtherThanChunkedAreRefused_data();
    void transferCodingsOtherThanChunkedAreRefused();
    void largeBodiesLeaveTheOrdinaryQuarter_data();
    void largeBodiesLeaveTheOrdinaryQuarter();
    void bodiesCutByTheShutdownAreAnswered_data();
    void bodiesCutByTheShutdownAreAnswered();
    void trickledHeadersHoldUpNoStranger_data();
    void trickledHeadersHoldUpNoStranger();
    void bodiesBeingReadGiveWayToAStranger();
    void onlyClientsHoldingMoreGiveWay();
    void clientsHoldingNoMoreKeepTheirRoom();
    void silentConnectionsHoldTheirPlaceBriefly_data();
    void silentConnectionsHoldTheirPlaceBriefly();
    void connectionsResetBeforeTheyAreTakenTakeNoPlace();
    void refusalsStayWithinTheFileLimit();
    void chunkFramingIsOneRuleAndLogged_data();
    void chunkFramingIsOneRuleAndLogged();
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

void TestBackendHttpLimits::chunkLinesEndingInABareLineFeedAreRefused_data()
{
    QTest::addColumn<QByteArray>("opening");
    // Each line is sent whole and the client then waits: a line taken as
    // unended would be answered only when the body is found too slow.
    QTest::newRow("first chunk size") << QByteArray("5\n");
    QTest::newRow("chunk size after a chunk") << QByteArray("1\r\n{\r\n1\n");
    QTest::newRow("chunk extension") << QByteArray("1;note=a\n");
    QTest::newRow("trailer") << QByteArray("1\r\n{\r\n0\r\nX-Note: a\n");
}

void TestBackendHttpLimits::chunkLinesEndingInABareLineFeedAreRefused()
{
    QFETCH(QByteArray, opening);
    START_SERVICE({{QStringLiteral("body_timeout_seconds"), QStringLiteral("600")}});
    RawHttpExchange code(m_service->port(),
                         head("/auth/send-code", "Transfer-Encoding: chunked\r\n") + opening);
    QTRY_VERIFY(code.status() != 0 || code.done());
    QVERIFY2(code.status() == 400, qPrintable(detailOf(code)));
    QVERIFY(
        m_service->log().contains(QLatin1String("POST /brindova/api/v1/auth/send-code 400: a chunk "
                                                "line or the trailer ends in a bare LF")));
}

void TestBackendHttpLimits::tinyChunksCostAboutWhatAPlainBodyDoes()
{
    START_SERVICE();
    const qint64 pid = m_service->processId();
    const QByteArray plain = reportOf(256 * 1024);
    const qsizetype bodyAt = plain.indexOf("\r\n\r\n") + 4;
    // The same report in chunks of one byte each: six bytes sent for each
    // byte of the body.
    QByteArray chunked = "POST /brindova/api/v1/feedback/issues HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                         "Content-Type: application/json\r\nConnection: close\r\n"
                         "Transfer-Encoding: chunked\r\n\r\n";
    chunked.reserve(chunked.size() + (plain.size() - bodyAt) * 6 + 5);
    for (qsizetype i = bodyAt; i < plain.size(); ++i)
        chunked += QByteArrayLiteral("1\r\n") + plain.at(i) + QByteArrayLiteral("\r\n");
    chunked += "0\r\n\r\n";
    // The service's CPU for one report, sent in one piece.
    const auto cpuFor = [this, pid](const QByteArray &request) -> qint64 {
        const qint64 before = cpuMilliseconds(pid);
        RawHttpExchange report(m_service->port(), request);
        if (!QTest::qWaitFor([&report] { return report.done(); }, TestWait::kLimitMs)
            || report.status() != 201) {
            qWarning() << "answered" << detailOf(report);
            return -1;
        }
        return cpuMilliseconds(pid) - before;
    };
    QVERIFY(cpuFor(plain) >= 0); // what the first report sets up once
    const qint64 plainCpu = cpuFor(plain);
    const qint64 chunkedCpu = cpuFor(chunked);
    qInfo("a report of 256 KiB costs the service %lld ms of CPU plain, %lld ms in one-byte chunks",
          plainCpu, chunkedCpu);
    QVERIFY(plainCpu >= 0 && chunkedCpu >= 0);
    // Parsed a chunk per read, it cost twenty times as much and more.
    QVERIFY2(chunkedCpu <= 4 * plainCpu + 500,
             qPrintable(QStringLiteral("%1 ms against %2 ms").arg(chunkedCpu).arg(plainCpu)));
}

void TestBackendHttpLimits::bodyFilesCountInTheFileLimit()
{
    QTemporaryDir folder;
    const QString bodies = folder.path();
    // A low file limit the service cannot raise.
    constexpr int kFileLimit = 300;
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    m_service->setFileLimit(kFileLimit, kFileLimit);
    QVERIFY2(m_service->start({{QStringLiteral("body_folder"), bodies},
                               {QStringLiteral("body_timeout_seconds"), QStringLiteral("600")}},
                              {QStringLiteral("--dev")}),
             qPrintable(m_service->lastError()));
    const qint64 pid = m_service->processId();
    // As many uploads as there are connections for when each holds one
    // descriptor more than its socket, from several clients, each with
    // its first 20 KiB sent: past its share of memory, each body is in a
    // file.
    constexpr int kUploads = (kFileLimit - 64) / 2;
    constexpr int kPerClient = 16;
    const QByteArray report = reportOf(64 * 1024);
    const QByteArray firstPart = report.left(report.indexOf("\r\n\r\n") + 4 + 20 * 1024);
    std::vector<std::unique_ptr<RawHttpExchange>> uploads;
    for (int i = 0; i < kUploads; ++i)
        uploads.push_back(std::make_unique<RawHttpExchange>(
            m_service->port(), firstPart,
            QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / kPerClient))));
    // Each is in its file, or answered.
    const auto answered = [&uploads] {
        return int(std::count_if(uploads.cbegin(), uploads.cend(),
                                 [](const auto &upload) { return upload->done(); }));
    };
    QTRY_VERIFY(filesOpenIn(pid, bodies).size() + answered() == kUploads);
    const int inFiles = int(filesOpenIn(pid, bodies).size());
    const int open = int(
        QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::Files | QDir::System).size());
    qInfo("under a file limit of %d, %d uploads: %d in their files, %d answered; %d "
          "descriptors open",
          kFileLimit, kUploads, inFiles, answered(), open);
    // Every connection the service took holds its socket and its body's
    // file, and still has a descriptor to spare (for a model call or a
    // file being sent), besides what the service holds for itself.
    QVERIFY2(kFileLimit - open >= inFiles,
             qPrintable(QStringLiteral("%1 open, %2 connections").arg(open).arg(inFiles)));
    // Those the service took found a descriptor for their files; the
    // others were told it is busy.
    const QString log = m_service->log();
    QVERIFY2(!log.contains(QLatin1String("Too many open files")), qPrintable(log.right(2000)));
    QVERIFY2(
        log.contains(
            QStringLiteral("file limit %1; at most %2 connections").arg(kFileLimit).arg(inFiles)),
        qPrintable(log));
    for (const auto &upload : uploads)
        QVERIFY2(!upload->done() || upload->status() == 503, qPrintable(detailOf(*upload)));
}

void TestBackendHttpLimits::aFullDiskIsToldFromTheBound()
{
    QTemporaryDir folder;
    const QByteArray path = QFile::encodeName(folder.path());
    const QByteArray uidMap = "0 " + QByteArray::number(::getuid()) + " 1";
    const QByteArray gidMap = "0 " + QByteArray::number(::getgid()) + " 1";
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    // The body folder on a disk of 64 KiB of the service's own: a tmpfs in
    // a mount namespace of its own (in a user namespace, so no privilege is
    // needed), which nobody else sees.
    m_service->setChildSetUp([path, uidMap, gidMap] {
        const auto writeTo = [](const char *file, const QByteArray &text) {
            const int fd = ::open(file, O_WRONLY | O_CLOEXEC);
            if (fd >= 0) {
                [[maybe_unused]] const ssize_t n
                    = ::write(fd, text.constData(), size_t(text.size()));
                ::close(fd);
            }
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return;
        writeTo("/proc/self/setgroups", QByteArrayLiteral("deny"));
        writeTo("/proc/self/uid_map", uidMap);
        writeTo("/proc/self/gid_map", gidMap);
        ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr);
        ::mount("tmpfs", path.constData(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k");
    });
    QVERIFY2(
        m_service->start({{QStringLiteral("body_folder"), folder.path()},
                          {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")}},
                         {QStringLiteral("--dev")}),
        qPrintable(m_service->lastError()));
    QFile mounts(QStringLiteral("/proc/%1/mountinfo").arg(m_service->processId()));
    QVERIFY(mounts.open(QIODevice::ReadOnly));
    if (!mounts.readAll().contains(" " + path + " "))
        QSKIP("no mount namespace of its own could be made for the service here");
    // A report of 200 KB fills the disk: refused, and the log says the
    // disk is full (the service's own bounds are far from reached).
    RawHttpExchange report(m_service->port(), reportOf(200 * 1024));
    QTRY_VERIFY(report.done());
    QVERIFY2(report.status() == 503, qPrintable(detailOf(report)));
    const QString log = m_service->log();
    QVERIFY2(log.contains(QStringLiteral("its body could not be kept past"))
                 && log.contains(
                     QStringLiteral(": the disk of the body folder %1 is full").arg(folder.path())),
             qPrintable(log.right(2000)));
    QVERIFY(!log.contains(QLatin1String("max_body_disk_bytes")));
    // A smaller one that fits is served.
    RawHttpExchange small(m_service->port(), reportOf(24 * 1024));
    QTRY_VERIFY(small.done());
    QVERIFY2(small.status() == 201, qPrintable(detailOf(small)));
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

void TestBackendHttpLimits::slowBodiesHoldUpNoOtherReport_data()
{
    QTest::addColumn<int>("addresses");
    QTest::addColumn<int>("each");
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("announced");
    QTest::addColumn<int>("reportBytes");
    QTest::addColumn<int>("room");
    QTest::addColumn<int>("clientRoom");
    // What was reported, scaled down: many uploads announcing 64 KiB from a
    // few addresses, each address past its share of a room of 2 MiB and all
    // of them past the room; and two uploads announcing 4 MiB from each of
    // three addresses, past the three quarters of a room of 8 MiB that
    // large bodies may take. Each trickles in far below any rate a reader
    // notices.
    QTest::newRow("64 KiB uploads") << 4 << 16 << QByteArray("/assistant/events") << 65536
                                    << 30 * 1024 << 2 * 1024 * 1024 << 512 * 1024;
    QTest::newRow("4 MiB uploads") << 3 << 2 << QByteArray("/feedback/issues") << 4 * 1024 * 1024
                                   << 2500 * 1024 << 8 * 1024 * 1024 << 8 * 1024 * 1024;
}

void TestBackendHttpLimits::slowBodiesHoldUpNoOtherReport()
{
    QFETCH(int, addresses);
    QFETCH(int, each);
    QFETCH(QByteArray, path);
    QFETCH(int, announced);
    QFETCH(int, reportBytes);
    QFETCH(int, room);
    QFETCH(int, clientRoom);
    constexpr int kIdleSeconds = 60;
    START_SERVICE({{QStringLiteral("max_body_bytes_held"), QString::number(room)},
                   {QStringLiteral("max_body_bytes_held_per_client"), QString::number(clientRoom)},
                   {QStringLiteral("max_feedback_body_bytes"), QString::number(4 * 1024 * 1024)},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")},
                   {QStringLiteral("idle_timeout_seconds"), QString::number(kIdleSeconds)}});
    const quint16 port = m_service->port();
    std::vector<std::unique_ptr<RawHttpExchange>> uploads;
    const QByteArray upload
        = head(path, "Content-Length: " + QByteArray::number(announced) + "\r\n")
        + QByteArray(1000, ' ');
    for (int address = 0; address < addresses; ++address)
        for (int i = 0; i < each; ++i)
            uploads.push_back(std::make_unique<RawHttpExchange>(
                port, upload, QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + address))));
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&uploads] {
        for (const auto &exchange : uploads)
            exchange->write("  ");
    });
    ticks.start(1000);
    QTRY_VERIFY(std::all_of(uploads.cbegin(), uploads.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > addresses * each && unreadBytesAt(port) == 0);
    // Another reader's report is taken at once, not after the uploads'
    // idle time-out (then refused 503, as the room they reserved whole
    // never came free).
    RawHttpExchange report(port, reportOf(reportBytes), QHostAddress(QStringLiteral("127.0.0.20")));
    QTRY_VERIFY_WITH_TIMEOUT(report.done(), kIdleSeconds * 1000 / 2);
    QVERIFY2(report.status() == 201, qPrintable(detailOf(report)));
    QVERIFY(std::none_of(uploads.cbegin(), uploads.cend(),
                         [](const auto &exchange) { return exchange->done(); }));
}

void TestBackendHttpLimits::bodiesPastTheirShareGoToFilesOfTheirOwn()
{
    QTemporaryDir folder;
    const QString bodies = folder.path();
    // A file a killed service left behind, and one not its own.
    for (const char *name : {"brindova-body-Ab12Cd", "notes.txt"}) {
        QFile file(folder.filePath(QLatin1String(name)));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("left");
    }
    START_SERVICE({{QStringLiteral("body_folder"), bodies},
                   {QStringLiteral("max_body_disk_bytes_per_client"), QString::number(256 * 1024)},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    QCOMPARE(QDir(bodies).entryList(QDir::Files), QStringList {QStringLiteral("notes.txt")});
    const quint16 port = m_service->port();
    const qint64 pid = m_service->processId();
    // A report of 200 KB, its first 150 KB sent: past its share of memory,
    // it is in a file that has no name in the folder.
    const QByteArray report = reportOf(200 * 1024);
    const qsizetype firstPart = report.indexOf("\r\n\r\n") + 150 * 1024;
    const QHostAddress client(QStringLiteral("127.0.0.2"));
    RawHttpExchange coming(port, report.left(firstPart), client);
    QTRY_VERIFY(coming.sent() && unreadBytesAt(port) == 0 && !filesOpenIn(pid, bodies).isEmpty());
    const QStringList open = filesOpenIn(pid, bodies);
    QCOMPARE(open.size(), 1);
    QVERIFY2(open.first().startsWith(bodies + QStringLiteral("/brindova-body-"))
                 && open.first().endsWith(QLatin1String(" (deleted)")),
             qPrintable(open.first()));
    QCOMPARE(QDir(bodies).entryList(QDir::Files), QStringList {QStringLiteral("notes.txt")});
    // The same client's second report would take its disk past its share:
    // refused. Another client's has its own.
    RawHttpExchange second(port, report, client);
    QTRY_VERIFY(second.done());
    QVERIFY2(second.status() == 503, qPrintable(detailOf(second)));
    // The log names the bound that refused it (not a full disk).
    QVERIFY2(m_service->log().contains(QLatin1String("its body could not be kept past ")),
             qPrintable(m_service->log().right(2000)));
    QVERIFY2(
        m_service->log().contains(QLatin1String(": the client's bodies on disk would pass "
                                                "max_body_disk_bytes_per_client (262144 bytes)")),
        qPrintable(m_service->log().right(2000)));
    RawHttpExchange other(port, report, QHostAddress(QStringLiteral("127.0.0.3")));
    QTRY_VERIFY(other.done());
    QVERIFY2(other.status() == 201, qPrintable(detailOf(other)));
    // The first one ends; its file is gone with it.
    coming.write(report.mid(firstPart));
    QTRY_VERIFY(coming.done());
    QVERIFY2(coming.status() == 201, qPrintable(detailOf(coming)));
    QTRY_VERIFY(filesOpenIn(pid, bodies).isEmpty());
    QCOMPARE(QDir(bodies).entryList(QDir::Files), QStringList {QStringLiteral("notes.txt")});
}

void TestBackendHttpLimits::manySlowRequestsStayWithinTheirRoom()
{
#if defined(__SANITIZE_ADDRESS__)
    QSKIP("memory is measured in the build users run (the memory tests): the sanitizers' "
          "allocator holds freed memory back");
#endif
    // What was reported, scaled down: many connections from a few
    // addresses, each a 15 KB header and an 8 KiB body sent slowly (here a
    // first part, and then nothing: each is answered 408).
    constexpr int kAddresses = 4;
    constexpr int kEach = 160;
    constexpr int kConnections = kAddresses * kEach;
    if (!raiseFileLimit(4 * kConnections))
        QSKIP("the file limit leaves no room for the connections");
    // Freed memory goes back at once, also under the address checker: the
    // service's size is what it holds.
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    m_service->setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"),
                                   asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    // Room for 128 requests being read at once.
    QVERIFY2(m_service->start(
                 {{QStringLiteral("max_request_bytes_held"), QString::number(8 * 1024 * 1024)},
                  {QStringLiteral("max_connections_per_client"), QStringLiteral("0")},
                  {QStringLiteral("body_timeout_seconds"), QStringLiteral("1")},
                  {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1000")},
                  {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}},
                 {QStringLiteral("--dev")}),
             qPrintable(m_service->lastError()));
    const quint16 port = m_service->port();
    {
        RawHttpExchange first(port, paddedCodeRequest("13800000204", 100));
        QTRY_VERIFY(first.done());
        QCOMPARE(first.status(), 200);
    }
    const qint64 before = m_service->residentKiB();
    const QByteArray request
        = head("/assistant/events",
               "X-Padding: " + QByteArray(15000, 'p') + "\r\nContent-Length: 8192\r\n")
        + QByteArray(500, ' ');
    std::vector<std::unique_ptr<RawHttpExchange>> slow;
    for (int address = 0; address < kAddresses; ++address)
        for (int i = 0; i < kEach; ++i)
            slow.push_back(std::make_unique<RawHttpExchange>(
                port, request, QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + address))));
    // Every connection is in: its request read, or waiting for room.
    QTRY_VERIFY(std::all_of(slow.cbegin(), slow.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > kConnections
                && (unreadBytesAt(port) == 0
                    || m_service->log().contains(QLatin1String("hold all their room"))));
    const qint64 held = m_service->residentKiB();
    // Each is answered 408 as its body stops coming; those that waited are
    // read once room is free.
    QTRY_VERIFY(allDone(slow));
    const qint64 peak = peakResidentKiB(m_service->processId());
    QCOMPARE(int(std::count_if(slow.cbegin(), slow.cend(),
                               [](const auto &exchange) { return exchange->status() == 408; })),
             kConnections);
    slow.clear();
    QTRY_VERIFY(m_service->openSockets() <= 1);
    // Once they are gone, their memory goes back to the system.
    const bool givenBack = QTest::qWaitFor(
        [&] { return m_service->residentKiB() - before < 8 * 1024; }, TestWait::kLimitMs);
    const qint64 after = m_service->residentKiB();
    qInfo("resident: %lld KiB before, %lld KiB while held, peak %lld KiB, %lld KiB after", before,
          held, peak, after);
    // Read all at once, they held over 30 MB (as measured), and their 408s
    // over twice that; within the room, 8 MiB and what each connection
    // costs besides.
    QVERIFY2(held - before < 16 * 1024, qPrintable(QString::number(held - before)));
    QVERIFY2(peak - before < 24 * 1024, qPrintable(QString::number(peak - before)));
    QVERIFY2(givenBack, qPrintable(QString::number(after - before)));
}

void TestBackendHttpLimits::headersOfManyLinesAreRefused_data()
{
    QTest::addColumn<int>("headerLines");
    QTest::addColumn<int>("bodyLines");
    QTest::addColumn<int>("status");
    // Each line of a header costs far more memory than its bytes: a header
    // of many short lines is refused, a body of many lines is not.
    QTest::newRow("a few header lines") << 20 << 0 << 200;
    QTest::newRow("many header lines") << 150 << 0 << 431;
    QTest::newRow("a body of many lines sent with its header") << 20 << 2000 << 200;
}

void TestBackendHttpLimits::headersOfManyLinesAreRefused()
{
    QFETCH(int, headerLines);
    QFETCH(int, bodyLines);
    QFETCH(int, status);
    START_SERVICE();
    QByteArray lines;
    for (int i = 0; i < headerLines; ++i)
        lines += "X-" + QByteArray::number(i) + ": a\r\n";
    QByteArray body = "{\"phone\":\"13800000206\"" + QByteArray(bodyLines, '\n') + "}";
    RawHttpExchange code(m_service->port(),
                         head("/auth/send-code",
                              "Connection: close\r\n" + lines
                                  + "Content-Length: " + QByteArray::number(body.size()) + "\r\n")
                             + body);
    QTRY_VERIFY(code.done());
    QVERIFY2(code.status() == status, qPrintable(detailOf(code)));
    // A refused header is logged with its client.
    if (status == 431)
        QTRY_VERIFY(m_service->log().contains(QLatin1String(
            "a request from 127.0.0.1 431: its header passes 16384 bytes or 100 lines")));
}

void TestBackendHttpLimits::transferCodingsOtherThanChunkedAreRefused_data()
{
    QTest::addColumn<QByteArray>("codings");
    QTest::addColumn<int>("status");
    QTest::newRow("chunked") << QByteArray("Transfer-Encoding: chunked\r\n") << 200;
    QTest::newRow("gzip, chunked") << QByteArray("Transfer-Encoding: gzip, chunked\r\n") << 501;
    QTest::newRow("gzip and chunked on two lines")
        << QByteArray("Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n") << 501;
    QTest::newRow("deflate alone") << QByteArray("Transfer-Encoding: deflate\r\n") << 501;
}

void TestBackendHttpLimits::transferCodingsOtherThanChunkedAreRefused()
{
    QFETCH(QByteArray, codings);
    QFETCH(int, status);
    START_SERVICE();
    // A code request, chunked: read as plain chunks, a body in another
    // coding would be taken undecoded.
    const QByteArray body = "{\"phone\":\"13800000205\"}";
    RawHttpExchange code(m_service->port(),
                         head("/auth/send-code", "Connection: close\r\n" + codings)
                             + QByteArray::number(body.size(), 16) + "\r\n" + body
                             + "\r\n0\r\n\r\n");
    QTRY_VERIFY(code.done());
    QVERIFY2(code.status() == status, qPrintable(detailOf(code)));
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

void TestBackendHttpLimits::trickledHeadersHoldUpNoStranger_data()
{
    QTest::addColumn<int>("headBytes");
    QTest::addColumn<bool>("roomFull");
    // Heads that have begun: they hold the room their bytes take, far from
    // all of it.
    QTest::newRow("first bytes of each head") << 100 << false;
    // Heads of 12,000 bytes, eight from each of eight addresses: each
    // address at its share (an eighth), and the room full. The oldest heads
    // of the client holding most give way to the stranger.
    QTest::newRow("heads filling the room") << 12000 << true;
}

void TestBackendHttpLimits::trickledHeadersHoldUpNoStranger()
{
    QFETCH(int, headBytes);
    QFETCH(bool, roomFull);
    constexpr int kAddresses = 8;
    constexpr int kEach = 8;
    // Room for 16 requests of 64 KiB; a head that stops coming is closed
    // only after a minute, long after the stranger is answered.
    START_SERVICE({{QStringLiteral("max_request_bytes_held"), QString::number(1024 * 1024)},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    const quint16 port = m_service->port();
    const QByteArray fullHead
        = head("/auth/send-code", "X-Padding: " + QByteArray(headBytes, 'p') + "\r\n");
    const QByteArray begun = fullHead.left(headBytes);
    std::vector<std::unique_ptr<RawHttpExchange>> trickles;
    for (int address = 0; address < kAddresses; ++address)
        for (int i = 0; i < kEach; ++i)
            trickles.push_back(std::make_unique<RawHttpExchange>(
                port, begun, QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + address))));
    // Every head that has begun is read as far as it came, or (as heads
    // took room before their bytes came) waits for room.
    QTRY_VERIFY(std::all_of(trickles.cbegin(), trickles.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > kAddresses * kEach
                && (unreadBytesAt(port) == 0
                    || m_service->log().contains(QLatin1String("hold all their room"))));
    RawHttpExchange stranger(port, paddedCodeRequest("13800000301", 100),
                             QHostAddress(QStringLiteral("127.0.0.20")));
    QTRY_VERIFY_WITH_TIMEOUT(stranger.done(), TestWait::kLimitMs);
    QVERIFY2(stranger.status() == 200, qPrintable(detailOf(stranger)));
    // It was answered while the heads are still held: none but those that
    // gave way to it was answered or closed.
    const int gaveWay = int(std::count_if(trickles.cbegin(), trickles.cend(),
                                          [](const auto &exchange) { return exchange->done(); }));
    qInfo("%d of %d heads gave way", gaveWay, int(trickles.size()));
    for (const auto &exchange : trickles)
        if (exchange->done())
            QVERIFY2(exchange->status() == 503, qPrintable(detailOf(*exchange)));
    if (roomFull) {
        // Only as many as the stranger needed room for: the oldest head of
        // whichever address holds most at the time.
        QVERIFY(gaveWay > 0);
        QVERIFY2(gaveWay <= kEach, qPrintable(QString::number(gaveWay)));
        QVERIFY(m_service->log().contains(QLatin1String("answered 503: the requests being read")));
    } else {
        QCOMPARE(gaveWay, 0);
    }
}

void TestBackendHttpLimits::bodiesBeingReadGiveWayToAStranger()
{
    constexpr int kAddresses = 8;
    constexpr int kEach = 2;
    // Room for 16 requests of 64 KiB, an eighth (two) for one client; a
    // body that stops coming holds its room for a minute, long after the
    // stranger is answered.
    START_SERVICE({{QStringLiteral("max_request_bytes_held"), QString::number(1024 * 1024)},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    const quint16 port = m_service->port();
    // Reports whose bodies have begun, two from each of eight addresses:
    // each address at its share, and the room full.
    std::vector<std::unique_ptr<RawHttpExchange>> reports;
    for (int address = 0; address < kAddresses; ++address)
        for (int i = 0; i < kEach; ++i)
            reports.push_back(std::make_unique<RawHttpExchange>(
                port, slowReport(), QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + address))));
    // Every body is being read: what came of it is read.
    QTRY_VERIFY(std::all_of(reports.cbegin(), reports.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > kAddresses * kEach && unreadBytesAt(port) == 0);
    RawHttpExchange stranger(port, paddedCodeRequest("13800000302", 100),
                             QHostAddress(QStringLiteral("127.0.0.20")));
    QTRY_VERIFY(stranger.done());
    // Answered, not refused after the idle time-out, while the bodies are
    // still held: none but those that gave way to it was answered.
    QVERIFY2(stranger.status() == 200, qPrintable(detailOf(stranger)));
    const int gaveWay = doneCount(reports);
    qInfo("%d of %d bodies gave way", gaveWay, int(reports.size()));
    QVERIFY(gaveWay >= 1);
    QVERIFY2(gaveWay <= kEach, qPrintable(QString::number(gaveWay)));
    for (const auto &exchange : reports)
        if (exchange->done())
            QVERIFY2(exchange->status() == 503, qPrintable(detailOf(*exchange)));
    QTRY_VERIFY(m_service->log().contains(QRegularExpression(
        QStringLiteral("a request from 127\\.0\\.0\\.[2-9] answered 503: the requests being "
                       "read hold all their room"))));
}

void TestBackendHttpLimits::onlyClientsHoldingMoreGiveWay()
{
    constexpr int kAddresses = 10;
    constexpr int kEach = 4;
    constexpr int kStrangers = 5;
    // Room for 16 requests, two for one client: ten addresses with four
    // slow reports each keep it full and have requests waiting, and each
    // report that is answered is sent again at once.
    START_SERVICE({{QStringLiteral("max_request_bytes_held"), QString::number(1024 * 1024)},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("100000")},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    const quint16 port = m_service->port();
    std::vector<std::unique_ptr<RawHttpExchange>> reports;
    const auto attacker = [](int i) {
        return QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / kEach));
    };
    for (int i = 0; i < kAddresses * kEach; ++i)
        reports.push_back(std::make_unique<RawHttpExchange>(port, slowReport(), attacker(i)));
    int sentAgain = 0;
    QTimer again;
    QObject::connect(&again, &QTimer::timeout, [&] {
        for (int i = 0; i < int(reports.size()); ++i)
            if (reports[std::size_t(i)]->done()) {
                reports[std::size_t(i)]
                    = std::make_unique<RawHttpExchange>(port, slowReport(), attacker(i));
                ++sentAgain;
            }
    });
    again.start(5);
    QTRY_VERIFY(m_service->log().contains(QLatin1String("hold all their room")));
    // Strangers come one after the other: each is served, none is asked
    // to give way for the attackers' waiting requests.
    for (int i = 0; i < kStrangers; ++i) {
        RawHttpExchange stranger(port, paddedCodeRequest("1380000031" + QByteArray::number(i), 100),
                                 QHostAddress(QStringLiteral("127.0.0.%1").arg(20 + i)));
        QTRY_VERIFY(stranger.done());
        QVERIFY2(stranger.status() == 200,
                 qPrintable(QStringLiteral("stranger %1: ").arg(i) + detailOf(stranger)));
    }
    again.stop();
    qInfo("%d reports sent again", sentAgain);
    // Only the attackers' requests were named as giving way.
    const QString log = m_service->log();
    const QRegularExpression gaveWay(
        QStringLiteral("a request from (\\S+) answered 503: the requests being read"));
    for (auto match = gaveWay.globalMatch(log); match.hasNext();) {
        const QString client = match.next().captured(1);
        const int last = client.section(QLatin1Char('.'), 3).toInt();
        QVERIFY2(client.startsWith(QLatin1String("127.0.0.")) && last >= 2 && last < 2 + kAddresses,
                 qPrintable(client));
    }
}

void TestBackendHttpLimits::clientsHoldingNoMoreKeepTheirRoom()
{
    constexpr int kAddresses = 16;
    START_SERVICE({{QStringLiteral("max_request_bytes_held"), QString::number(1024 * 1024)},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("60")}});
    const quint16 port = m_service->port();
    // One slow report from each of sixteen addresses fills the room: none
    // holds more than a stranger would once its request is in.
    std::vector<std::unique_ptr<RawHttpExchange>> reports;
    for (int address = 0; address < kAddresses; ++address)
        reports.push_back(std::make_unique<RawHttpExchange>(
            port, slowReport(), QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + address))));
    QTRY_VERIFY(std::all_of(reports.cbegin(), reports.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > kAddresses && unreadBytesAt(port) == 0);
    // The stranger waits its turn...
    RawHttpExchange stranger(port, paddedCodeRequest("13800000305", 100),
                             QHostAddress(QStringLiteral("127.0.0.30")));
    QTRY_VERIFY(m_service->log().contains(QLatin1String("hold all their room")));
    // ... and has it when a report's client goes.
    reports.front()->abort();
    QTRY_VERIFY(stranger.done());
    QVERIFY2(stranger.status() == 200, qPrintable(detailOf(stranger)));
    // No other report was asked to give way.
    QVERIFY(std::none_of(reports.cbegin() + 1, reports.cend(), [](const auto &exchange) {
        return exchange->done() || exchange->status() != 0;
    }));
    QVERIFY(!m_service->log().contains(QLatin1String("answered 503: the requests being read")));
}

void TestBackendHttpLimits::silentConnectionsHoldTheirPlaceBriefly_data()
{
    QTest::addColumn<bool>("atTheCap");
    QTest::addColumn<bool>("capPerAddress");
    // The connections fill the cap and stay silent: the stranger's takes
    // the place of the oldest silent one of the address holding most.
    QTest::newRow("at the cap") << true << true;
    // With the silent time left as it is, they are closed after it.
    QTest::newRow("after the silent time") << false << true;
    // With no cap per address (behind a proxy, whose connections all come
    // from one address, and those of a health check from another), no
    // address is asked to make room: the stranger is refused.
    QTest::newRow("at the cap, no cap per address") << true << false;
}

void TestBackendHttpLimits::silentConnectionsHoldTheirPlaceBriefly()
{
    QFETCH(bool, atTheCap);
    QFETCH(bool, capPerAddress);
    constexpr int kCap = 40;
    QMap<QString, QString> config {{QStringLiteral("max_connections"), QString::number(kCap)},
                                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("600")}};
    if (atTheCap)
        config.insert(QStringLiteral("silent_timeout_seconds"), QStringLiteral("600"));
    if (!capPerAddress)
        config.insert(QStringLiteral("max_connections_per_client"), QStringLiteral("0"));
    START_SERVICE(config);
    const quint16 port = m_service->port();
    // Connections that send nothing, from four addresses: 13 from the
    // first, 9 from each other one.
    std::vector<std::unique_ptr<RawHttpExchange>> silent;
    QStringList from;
    for (int i = 0; i < kCap; ++i) {
        from << QStringLiteral("127.0.0.%1").arg(i < 13 ? 2 : 3 + (i - 13) / 9);
        silent.push_back(
            std::make_unique<RawHttpExchange>(port, QByteArray(), QHostAddress(from.last())));
    }
    QTRY_VERIFY(std::all_of(silent.cbegin(), silent.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > kCap);
    if (!atTheCap)
        QTRY_VERIFY(allDone(silent));
    RawHttpExchange stranger(port, paddedCodeRequest("13800000303", 100),
                             QHostAddress(QStringLiteral("127.0.0.20")));
    QTRY_VERIFY(stranger.done());
    if (!capPerAddress) {
        QVERIFY2(stranger.status() == 503, qPrintable(detailOf(stranger)));
        QTRY_VERIFY(m_service->log().contains(
            QLatin1String("a connection from 127.0.0.20 refused 503: 40 connections open")));
        QCOMPARE(doneCount(silent), 0);
        QVERIFY(!m_service->log().contains(QLatin1String("the connections are at their cap")));
        return;
    }
    QVERIFY2(stranger.status() == 200, qPrintable(detailOf(stranger)));
    if (!atTheCap)
        return;
    // One silent connection made room: the oldest of 127.0.0.2.
    QTRY_VERIFY(doneCount(silent) >= 1);
    QCOMPARE(doneCount(silent), 1);
    QVERIFY(silent.front()->done());
    QTRY_VERIFY2(m_service->log().contains(
                     QLatin1String("the connections are at their cap (40): the oldest silent "
                                   "connection of 127.0.0.2, which had 13 open, closed to take one "
                                   "from 127.0.0.20")),
                 qPrintable(m_service->log().right(1000)));
}

void TestBackendHttpLimits::connectionsResetBeforeTheyAreTakenTakeNoPlace()
{
    constexpr int kCap = 8;
    START_SERVICE({{QStringLiteral("max_connections"), QString::number(kCap)},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("600")},
                   {QStringLiteral("silent_timeout_seconds"), QStringLiteral("600")}});
    const quint16 port = m_service->port();
    std::vector<std::unique_ptr<RawHttpExchange>> silent;
    for (int i = 0; i < kCap; ++i)
        silent.push_back(std::make_unique<RawHttpExchange>(
            port, QByteArray(), QHostAddress(QStringLiteral("127.0.0.2"))));
    QTRY_VERIFY(std::all_of(silent.cbegin(), silent.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > kCap && unreadBytesAt(port) == 0);
    // While the service is stopped, connections come and are reset by
    // their client at once: the service finds them gone when it takes
    // them, with no address.
    const qint64 pid = m_service->processId();
    QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
    QTRY_COMPARE(processState(pid), 'T');
    sockaddr_in local {};
    local.sin_family = AF_INET;
    ::inet_pton(AF_INET, "127.0.0.30", &local.sin_addr);
    sockaddr_in remote {};
    remote.sin_family = AF_INET;
    remote.sin_port = htons(port);
    remote.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; i < 4; ++i) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(fd >= 0);
        QVERIFY(::bind(fd, reinterpret_cast<const sockaddr *>(&local), sizeof local) == 0);
        QVERIFY(::connect(fd, reinterpret_cast<const sockaddr *>(&remote), sizeof remote) == 0);
        const linger reset {1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        ::close(fd);
    }
    QVERIFY(::kill(pid_t(pid), SIGCONT) == 0);
    // A stranger after them takes the place of one silent connection, and
    // the connections that were gone took none.
    RawHttpExchange stranger(port, paddedCodeRequest("13800000304", 100),
                             QHostAddress(QStringLiteral("127.0.0.20")));
    QTRY_VERIFY(stranger.done());
    QVERIFY2(stranger.status() == 200, qPrintable(detailOf(stranger)));
    QTRY_VERIFY(doneCount(silent) >= 1);
    QCOMPARE(doneCount(silent), 1);
    const QString log = m_service->log();
    QVERIFY2(!log.contains(QLatin1String("from  ")) && !log.contains(QLatin1String("from ,"))
                 && !log.contains(QLatin1String("closed to take one from \n")),
             qPrintable(log.right(2000)));
}

void TestBackendHttpLimits::refusalsStayWithinTheFileLimit()
{
    QTemporaryDir folder;
    // A low file limit the service cannot raise, and many connections of
    // the test's own.
    constexpr int kFileLimit = 300;
    constexpr int kRefused = 600;
    if (!raiseFileLimit(4 * kRefused))
        QSKIP("the file limit leaves no room for the connections");
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    m_service->setFileLimit(kFileLimit, kFileLimit);
    QVERIFY2(
        m_service->start({{QStringLiteral("body_folder"), folder.path()},
                          {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
                          {QStringLiteral("body_timeout_seconds"), QStringLiteral("600")},
                          {QStringLiteral("idle_timeout_seconds"), QStringLiteral("600")}},
                         {QStringLiteral("--dev")}),
        qPrintable(m_service->lastError()));
    const quint16 port = m_service->port();
    const QRegularExpressionMatch capLine
        = QRegularExpression(
              QStringLiteral("file limit %1; at most (\\d+) connections").arg(kFileLimit))
              .match(m_service->log());
    QVERIFY2(capLine.hasMatch(), qPrintable(m_service->log()));
    const int cap = capLine.captured(1).toInt();
    // As many uploads as the service takes, each with its first 8 KiB sent
    // (in memory yet: its file comes with the rest).
    const QByteArray report = reportOf(64 * 1024);
    const qsizetype firstPart = report.indexOf("\r\n\r\n") + 4 + 8 * 1024;
    std::vector<std::unique_ptr<RawHttpExchange>> uploads;
    for (int i = 0; i < cap; ++i)
        uploads.push_back(std::make_unique<RawHttpExchange>(
            port, report.left(firstPart),
            QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / 16))));
    QTRY_VERIFY(std::all_of(uploads.cbegin(), uploads.cend(),
                            [](const auto &exchange) { return exchange->sent(); })
                && m_service->openSockets() > cap && unreadBytesAt(port) == 0);
    // Then many more connections, refused, that neither read their answer
    // nor close; while the service answers them, the uploads go on and
    // their files open.
    const MuteConnections refused(port, "127.0.0.40", kRefused);
    QCOMPARE(refused.size(), kRefused);
    QTRY_VERIFY(refused.answered() >= kRefused / 6);
    for (const auto &upload : uploads)
        upload->write(report.mid(firstPart));
    QTRY_VERIFY(allDone(uploads));
    for (const auto &upload : uploads)
        QVERIFY2(upload->status() == 201, qPrintable(detailOf(*upload)));
    QTRY_VERIFY(refused.answered() == kRefused);
    QTRY_VERIFY(
        m_service->log().contains(QLatin1String("a connection from 127.0.0.40 refused 503: ")));
    const QString log = m_service->log();
    QVERIFY2(!log.contains(QLatin1String("Too many open files")), qPrintable(log.right(3000)));
    // Refusals are logged with their client, a line a second at most; a
    // service that ran out of descriptors would say so once, and once
    // again when it is over.
    QVERIFY2(log.contains(QLatin1String("a connection from 127.0.0.40 refused 503: ")),
             qPrintable(log.right(3000)));
    const int refusalLines = int(log.count(QLatin1String(" refused 503: ")));
    qInfo("%d refusal lines, %d lines saying accepts failed", refusalLines,
          int(log.count(QLatin1String("cannot accept connections"))));
    QVERIFY2(refusalLines < kRefused / 20, qPrintable(QString::number(refusalLines)));
    QVERIFY2(log.count(QLatin1String("cannot accept connections")) <= 1,
             qPrintable(log.right(3000)));
    QVERIFY(log.count(QLatin1String("accepting connections again")) <= 1);
}

void TestBackendHttpLimits::chunkFramingIsOneRuleAndLogged_data()
{
    QTest::addColumn<QByteArray>("body");
    // Where the body is sent in two pieces (the service reads the first
    // before the second is sent); -1: all at once.
    QTest::addColumn<int>("splitAt");
    QTest::addColumn<int>("status");
    QTest::addColumn<QString>("logged");
    const QByteArray json = "{\"phone\":\"13800000304\"}";
    const QByteArray rest = "\r\n" + json + "\r\n0\r\n\r\n";
    const QByteArray longest = "17;" + QByteArray(4091, 'a'); // 4096 bytes with its CRLF
    const QByteArray tooLong = "17;" + QByteArray(4092, 'a');
    const QString overLong = QStringLiteral(
        "400: a chunk line or the trailer is longer than 4096 bytes (from 127.0.0.1)");
    // A chunk line may have 4096 bytes with its CRLF, however it comes.
    QTest::newRow("longest chunk line, at once") << longest + rest << -1 << 200 << QString();
    QTest::newRow("longest chunk line, in pieces")
        << longest + rest << int(longest.size() + 1) << 200 << QString();
    QTest::newRow("chunk line past it, at once") << tooLong + rest << -1 << 400 << overLong;
    QTest::newRow("chunk line past it, in pieces")
        << tooLong + rest << int(tooLong.size() + 1) << 400 << overLong;
    QTest::newRow("chunk size of 5000 digits, at once")
        << QByteArray(4998, '0') + "17" + rest << -1 << 400 << overLong;
    QTest::newRow("trailer of 5000 bytes, at once")
        << "17\r\n" + json + "\r\n0\r\nX-Note: " + QByteArray(5000, 'a') + "\r\n\r\n"
        << -1 << 400 << overLong;
    // Broken framing is logged with its client.
    QTest::newRow("broken chunk size")
        << QByteArray("zz\r\n{}\r\n0\r\n\r\n") << -1 << 400
        << QStringLiteral("400: its body's framing is malformed (bad chunk; from 127.0.0.1)");
    // A body whose last chunk came is answered within the body time-out
    // (before the idle time-out ends the connection) when the rest does
    // not come.
    QTest::newRow("ends after the last chunk's line")
        << "17\r\n" + json + "\r\n0\r\n"
        << -1 << 408
        << QStringLiteral("408: its last chunk came, and its trailer did not end within 3 s");
}

void TestBackendHttpLimits::chunkFramingIsOneRuleAndLogged()
{
    QFETCH(QByteArray, body);
    QFETCH(int, splitAt);
    QFETCH(int, status);
    QFETCH(QString, logged);
    // A span of the body time-out with no body byte is no matter; the idle
    // time-out is longer than it, shorter than two.
    START_SERVICE({{QStringLiteral("body_timeout_seconds"), QStringLiteral("3")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("5")}});
    const quint16 port = m_service->port();
    const QByteArray header
        = head("/auth/send-code", "Connection: close\r\nTransfer-Encoding: chunked\r\n");
    RawHttpExchange code(port, header + (splitAt < 0 ? body : body.left(splitAt)));
    if (splitAt >= 0) {
        QTRY_VERIFY(code.done() || (code.sent() && unreadBytesAt(port) == 0));
        code.write(body.mid(splitAt));
    }
    QTRY_VERIFY(code.done());
    QVERIFY2(code.status() == status, qPrintable(detailOf(code)));
    if (!logged.isEmpty())
        QTRY_VERIFY2(m_service->log().contains(logged), qPrintable(m_service->log().right(1000)));
}

QTEST_MAIN(TestBackendHttpLimits)
#include "tst_http_limits.moc"
