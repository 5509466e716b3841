// The service's transport under slow readers, many idle connections,
// broken requests, abandoned requests, a shutdown, a database that stops
// answering and a bad start: it keeps serving, spends no work on what nobody
// reads, stops when told and says what is wrong.
#include "backend_test_base.h"

#include "support/database_lock.h"
#include "support/epub_fixture.h"
#include "support/proc_readings.h"
#include "support/raw_http.h"
#include "support/test_env.h"
#include "support/test_wait.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QTcpServer>
#include <QTcpSocket>
#include <QThread>
#include <QUrl>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

namespace {

// One HTTP exchange on a connection the test drives byte by byte.
struct RawAnswer
{
    QByteArray head;
    QByteArray body;
    bool closed = false;
    int status() const { return head.startsWith("HTTP/1.") ? head.mid(9, 3).toInt() : 0; }
    QByteArray header(const QByteArray &name) const
    {
        for (const QByteArray &line : head.split('\n')) {
            const qsizetype colon = line.indexOf(':');
            if (colon > 0 && line.left(colon).trimmed().compare(name, Qt::CaseInsensitive) == 0)
                return line.mid(colon + 1).trimmed();
        }
        return {};
    }
};

// Reads one answer: the head, then a body of its Content-Length (or up to
// the close), waiting at most `timeoutMs` for each piece.
RawAnswer readAnswer(QTcpSocket &socket, int timeoutMs = TestWait::kLimitMs)
{
    RawAnswer answer;
    QByteArray data;
    QElapsedTimer quiet;
    quiet.start();
    qsizetype headEnd = -1;
    qint64 length = -1;
    while (quiet.elapsed() < timeoutMs) {
        if (headEnd < 0 && (headEnd = data.indexOf("\r\n\r\n")) >= 0) {
            answer.head = data.left(headEnd);
            data.remove(0, headEnd + 4);
            bool ok = false;
            length = answer.header("Content-Length").toLongLong(&ok);
            if (!ok)
                length = -1;
        }
        if (headEnd >= 0 && length >= 0 && data.size() >= length)
            break;
        if (socket.bytesAvailable() == 0 && !socket.waitForReadyRead(200)
            && socket.state() != QAbstractSocket::ConnectedState) {
            answer.closed = true;
            data += socket.readAll();
            if (headEnd < 0 && (headEnd = data.indexOf("\r\n\r\n")) >= 0) {
                answer.head = data.left(headEnd);
                data.remove(0, headEnd + 4);
            }
            break;
        }
        const QByteArray got = socket.readAll();
        if (!got.isEmpty())
            quiet.restart();
        data += got;
    }
    answer.body = data;
    return answer;
}

QByteArray sendCodeRequest(const QByteArray &phone)
{
    const QByteArray body = "{\"phone\":\"" + phone + "\"}";
    return "POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: 127.0.0.1\r\n"
           "Content-Type: application/json\r\nContent-Length: "
        + QByteArray::number(body.size()) + "\r\n\r\n" + body;
}

// This many connections to the service that send nothing, each waited for.
std::vector<std::unique_ptr<QTcpSocket>> idleConnections(quint16 port, int count)
{
    std::vector<std::unique_ptr<QTcpSocket>> idle;
    for (int i = 0; i < count; ++i) {
        auto socket = std::make_unique<QTcpSocket>();
        socket->connectToHost(QHostAddress::LocalHost, port);
        idle.push_back(std::move(socket));
    }
    for (const auto &socket : idle)
        socket->waitForConnected(5000);
    return idle;
}

// Whether a new connection gets its code request answered.
bool servesANewClient(quint16 port, const QByteArray &phone)
{
    QTcpSocket again;
    again.connectToHost(QHostAddress::LocalHost, port);
    if (!again.waitForConnected(5000))
        return false;
    again.write(sendCodeRequest(phone));
    return readAnswer(again).status() == 200;
}

// CPU time the process has used, in clock ticks.
qint64 cpuTicks(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return -1;
    const QByteArray text = stat.readAll();
    // Fields after the command's closing parenthesis; utime and stime are
    // the 14th and 15th of the line.
    const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
    return fields.value(11).toLongLong() + fields.value(12).toLongLong();
}

// The CPU time a process uses from the watch's start on.
class CpuWatch
{
public:
    explicit CpuWatch(qint64 pid)
        : m_pid(pid)
        , m_before(cpuTicks(pid))
    {
        m_wall.start();
    }

    // Empty while the process has used less than half a core; otherwise how
    // much it used.
    QString overHalfACore() const
    {
        const qint64 ticks = cpuTicks(m_pid) - m_before;
        if (ticks * 1000 / sysconf(_SC_CLK_TCK) < m_wall.elapsed() / 2)
            return QString();
        return QStringLiteral("%1 ticks in %2 ms").arg(ticks).arg(m_wall.elapsed());
    }

private:
    qint64 m_pid;
    qint64 m_before;
    QElapsedTimer m_wall;
};

// An EPUB with one short chapter and a large picture it never shows: a big
// file whose reading costs the catalog nothing.
bool writeLargeBook(const QString &path, const QString &title, int pictureBytes)
{
    QByteArray picture(pictureBytes, Qt::Uninitialized);
    QRandomGenerator generator(41);
    for (qsizetype i = 0; i + 4 <= picture.size(); i += 4) {
        const quint32 value = generator.generate();
        std::memcpy(picture.data() + i, &value, 4);
    }
    EpubFixture book = EpubFixture::package(
        QStringLiteral("OEBPS/content.opf"),
        EpubFixture::opf(
            QStringLiteral("<dc:title>%1</dc:title><dc:language>en</dc:language>").arg(title),
            QStringLiteral("<item id=\"c1\" href=\"c1.xhtml\" "
                           "media-type=\"application/xhtml+xml\"/>"
                           "<item id=\"p\" href=\"plate.jpg\" "
                           "media-type=\"image/jpeg\"/>"),
            QStringLiteral("<itemref idref=\"c1\"/>")));
    book.add(QStringLiteral("OEBPS/c1.xhtml"),
             EpubFixture::xhtml(QStringLiteral("<h1>One</h1><p>A plate follows.</p>")))
        .add(QStringLiteral("OEBPS/plate.jpg"), picture, EpubFixture::Compression::Stored);
    return book.write(path);
}

QByteArray md5Of(const QByteArray &bytes)
{
    return QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex();
}

// A client that sends code requests, each on a connection of its own, one
// as soon as the last is answered, until it is told to stop. Every other
// one goes in two pieces, its head and then its body. It counts the
// answers, and the requests whose every byte left but whose connection
// ended with no answer.
class LoopingCodeClient
{
public:
    LoopingCodeClient(quint16 port, QByteArray request, bool inPieces)
        : m_port(port)
        , m_request(std::move(request))
        , m_inPieces(inPieces)
    {
        next();
    }
    // Sends no further request once the one under way is over.
    void stop() { m_stopping = true; }
    bool idle() const { return !m_socket; }
    int answered() const { return m_answered; }
    int unanswered() const { return m_unanswered; }

private:
    void next()
    {
        if (m_stopping)
            return;
        m_socket = std::make_unique<QTcpSocket>();
        m_received.clear();
        m_written = 0;
        QTcpSocket *socket = m_socket.get();
        const qsizetype headEnd = m_request.indexOf("\r\n\r\n") + 4;
        QObject::connect(socket, &QTcpSocket::readyRead,
                         [this, socket] { m_received += socket->readAll(); });
        QObject::connect(socket, &QTcpSocket::bytesWritten, [this, socket, headEnd](qint64 n) {
            const bool headOnly = m_written < headEnd;
            m_written += n;
            if (m_inPieces && headOnly && m_written >= headEnd)
                socket->write(m_request.mid(headEnd));
        });
        QObject::connect(socket, &QTcpSocket::disconnected, [this] { finish(); });
        QObject::connect(socket, &QTcpSocket::errorOccurred, [this] { finish(); });
        socket->connectToHost(QHostAddress::LocalHost, m_port);
        socket->write(m_inPieces ? m_request.left(headEnd) : m_request);
    }
    void finish()
    {
        QTcpSocket *socket = m_socket.release();
        if (!socket)
            return;
        socket->disconnect();
        m_received += socket->readAll();
        if (m_received.startsWith("HTTP/1."))
            ++m_answered;
        else if (m_written == m_request.size())
            ++m_unanswered;
        socket->deleteLater();
        next();
    }

    quint16 m_port;
    QByteArray m_request;
    bool m_inPieces;
    bool m_stopping = false;
    std::unique_ptr<QTcpSocket> m_socket;
    QByteArray m_received;
    qint64 m_written = 0;
    int m_answered = 0;
    int m_unanswered = 0;
};

} // namespace

class TestBackendRobustness : public BackendTestBase
{
    Q_OBJECT
private slots:
    void initTestCase_data() { addBackendRows(); }
    void init()
    {
        QFETCH_GLOBAL(QString, backend);
        // The transport does not depend on the database; the tests of a
        // PostgreSQL server that stops answering run once, on it. What a
        // shutdown leaves unanswered depends on how long the database takes:
        // those tests run on both.
        const QByteArray function(QTest::currentTestFunction());
        const bool postgres = function.startsWith("stalledPostgres");
        if (!function.startsWith("shutdownAnswers")
            && backend != QLatin1String(postgres ? "postgresql" : "sqlite"))
            QSKIP("Runs on the other database only");
        if (postgres && !BackendProcess::postgresAvailable())
            QSKIP("BRINDOVA_TEST_POSTGRES_URL is not set: run through scripts/test.sh, which "
                  "starts a throw-away PostgreSQL");
    }
    void cleanup() { m_service.reset(); }

    void slowReaderGetsTheWholeDownload();
    void idleConnectionsLeaveRoomForOthers();
    void runningOutOfFilesBacksOff();
    void malformedRequestsGetA400_data();
    void malformedRequestsGetA400();
    void expectContinueIsAnswered();
    void methodNotAllowedNamesTheMethods();
    void databaseFileIsPrivate();
    void failedCodeDeliverySpendsNoWait();
    void startupErrorsNameTheOptionAndValue_data();
    void startupErrorsNameTheOptionAndValue();
    void requestsOfClientsThatLeftAreDropped();
    void clientsThatOnlyStopSendingGetTheirAnswers();
    void bodiesOfClientsPastTheirShareAreNotRead();
    void bodiesHeldAtOnceAreBounded();
    void shutdownDropsWhatCannotStartInItsGrace();
    void secondSignalStopsAtOnce();
    void stalledPostgresCostsA503();
    void stalledPostgresDoesNotHoldUpTheExit();
    void trickledUploadsHoldUpNoOtherClient_data();
    void trickledUploadsHoldUpNoOtherClient();
    void slowBodiesAreCutAndGiveTheirRoomBack();
    void shutdownAnswersEverySignInThatDidNotStart();
    void shutdownAnswersAReportWhoseCheckDidNotStart();
    void writesBehindALockedFileWaitOneTimeoutEach();
    void connectionsWaitingToBeAcceptedAreAnswered();
    void shutdownAnswersEveryRequestThatCame();

private:
    // A queue for the one hashing thread: this many password sign-ins, each
    // on a connection of its own, of which the first has been answered.
    std::vector<std::unique_ptr<RawHttpExchange>> queueSignIns(int count)
    {
        std::vector<std::unique_ptr<RawHttpExchange>> signIns
            = openSignIns(passwordSignIn(), count);
        if (!QTest::qWaitFor([&signIns] { return signIns.front()->done(); }, TestWait::kLimitMs))
            qWarning("no sign-in was answered");
        return signIns;
    }

    // This many copies of `request`, each on a connection of its own.
    std::vector<std::unique_ptr<RawHttpExchange>> openSignIns(const QByteArray &request, int count)
    {
        std::vector<std::unique_ptr<RawHttpExchange>> signIns;
        for (int i = 0; i < count; ++i)
            signIns.push_back(std::make_unique<RawHttpExchange>(m_service->port(), request));
        return signIns;
    }

    // Every request has been sent, and the service has taken every
    // connection (beside its listener) and read every byte sent to it.
    bool allTakenAndRead(const std::vector<std::unique_ptr<RawHttpExchange>> &signIns)
    {
        return std::all_of(signIns.cbegin(), signIns.cend(),
                           [](const auto &exchange) { return exchange->sent(); })
            && m_service->openSockets() > int(signIns.size())
            && unreadBytesAt(m_service->port()) == 0;
    }

    // The sign-in of an account with a password.
    QByteArray passwordSignIn()
    {
        const QString phone = QStringLiteral("13600000001");
        const QString password = QStringLiteral("a long password");
        signUpPhone(phone);
        const HttpResult set
            = post(QStringLiteral("/auth/password/set"),
                   {{QStringLiteral("phone"), phone},
                    {QStringLiteral("code"),
                     requestCode(QStringLiteral("phone"), phone, QStringLiteral("set_password"))},
                    {QStringLiteral("new_password"), password}});
        if (set.status != 200)
            qWarning() << "setting the password failed" << set.status << set.body;
        m_sessionsBefore = sessionCount();
        return RawHttpExchange::post(
            QStringLiteral("/brindova/api/v1/auth/login/password"),
            {{QStringLiteral("phone"), phone}, {QStringLiteral("password"), password}});
    }

    static int countWithStatus(const std::vector<std::unique_ptr<RawHttpExchange>> &exchanges,
                               int status)
    {
        return int(
            std::count_if(exchanges.cbegin(), exchanges.cend(),
                          [status](const auto &exchange) { return exchange->status() == status; }));
    }

    // The service on a cluster of the test's own, with one request thread
    // whose connection is open; returns the token of a signed-in account.
    QString startOnCluster(const PostgresCluster &cluster, QMap<QString, QString> config)
    {
        config.insert(QStringLiteral("worker_threads"), QStringLiteral("1"));
        m_service = std::make_unique<BackendProcess>(QStringLiteral("postgresql"));
        m_service->setPostgresUrl(cluster.url());
        if (!m_service->start(config, {QStringLiteral("--dev")})) {
            qWarning().noquote() << m_service->lastError();
            return {};
        }
        return signUpPhone(QStringLiteral("13800000108"))
            .value(QStringLiteral("access_token"))
            .toString();
    }

    int sessionCount()
    {
        return m_service->query(QStringLiteral("SELECT COUNT(*) FROM sessions")).value(0).toInt();
    }

    // The queued sign-ins the service carried out (each opens a session),
    // whether or not their answers were sent.
    int signInsCarriedOut() { return sessionCount() - m_sessionsBefore; }

    static QMap<QString, QString> oneHashingThread(int graceSeconds = 10)
    {
        return {{QStringLiteral("threads"), QStringLiteral("2")},
                {QStringLiteral("hash_threads"), QStringLiteral("1")},
                {QStringLiteral("password_failures_per_15_minutes"), QStringLiteral("1000")},
                {QStringLiteral("password_requests_per_client_per_hour"), QStringLiteral("1000")},
                {QStringLiteral("shutdown_grace_seconds"), QString::number(graceSeconds)}};
    }

    // A catalog folder with one large book; returns its download request.
    QByteArray largeBookRequest(int pictureBytes, QByteArray *bookBytes)
    {
        const QString path = m_catalogDir.filePath(QStringLiteral("large.epub"));
        if (!writeLargeBook(path, QStringLiteral("Plates"), pictureBytes))
            return {};
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        *bookBytes = file.readAll();
        return "GET /ebook/download/epub?b=Plates HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    }

    QTemporaryDir m_catalogDir;
    int m_sessionsBefore = 0;
};

void TestBackendRobustness::slowReaderGetsTheWholeDownload()
{
    QByteArray book;
    const QByteArray request = largeBookRequest(12 * 1024 * 1024, &book);
    QVERIFY(!request.isEmpty());
    // A short idle limit: the download takes about twice as long, but the
    // reader keeps taking data, so it is never idle that long. The margins are
    // whole seconds, so a busy machine that holds up the reader for a moment
    // does not look idle to the service.
    START_SERVICE({{QStringLiteral("idle_timeout_seconds"), QStringLiteral("5")}},
                  {QStringLiteral("--catalog"), m_catalogDir.path()});
    QTcpSocket socket;
    socket.setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, 64 * 1024);
    socket.setReadBufferSize(64 * 1024);
    socket.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(socket.waitForConnected(5000));
    // A keep-alive connection that has idled most of the limit before the
    // download begins.
    socket.write("GET /api/books HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    QCOMPARE(readAnswer(socket).status(), 200);
    QThread::msleep(2500);
    socket.write(request);
    socket.flush();
    QByteArray data;
    QElapsedTimer clock;
    clock.start();
    QElapsedTimer quiet;
    quiet.start();
    qint64 expected = -1;
    while (quiet.elapsed() < 20000) {
        QThread::msleep(50);
        if (socket.bytesAvailable() == 0)
            socket.waitForReadyRead(100);
        const QByteArray got = socket.read(64 * 1024);
        if (!got.isEmpty())
            quiet.restart();
        data += got;
        if (expected < 0 && data.contains("\r\n\r\n")) {
            const QByteArray head = data.left(data.indexOf("\r\n\r\n"));
            QVERIFY2(head.startsWith("HTTP/1.1 200"), head.constData());
            const QRegularExpressionMatch length
                = QRegularExpression(QStringLiteral("Content-Length: (\\d+)"),
                                     QRegularExpression::CaseInsensitiveOption)
                      .match(QString::fromLatin1(head));
            QVERIFY(length.hasMatch());
            expected = length.captured(1).toLongLong();
            QCOMPARE(expected, qint64(book.size()));
            data.remove(0, head.size() + 4);
        }
        if (expected >= 0 && data.size() >= expected)
            break;
        if (socket.state() != QAbstractSocket::ConnectedState && socket.bytesAvailable() == 0)
            break;
    }
    QVERIFY2(data.size() == expected,
             qPrintable(QStringLiteral("%1 of %2 bytes after %3 ms")
                            .arg(data.size())
                            .arg(expected)
                            .arg(clock.elapsed())));
    QCOMPARE(md5Of(data), md5Of(book));
    // Longer than the idle limit, without ever idling that long.
    qInfo("the download took %lld ms", clock.elapsed());
}

void TestBackendRobustness::idleConnectionsLeaveRoomForOthers()
{
    // A small file limit, below what the idle connections need, and a hard
    // limit above it that the service may take.
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    m_service->setFileLimit(128, 320);
    QVERIFY2(
        m_service->start({{QStringLiteral("max_connections_per_client"), QStringLiteral("20")}},
                         {QStringLiteral("--dev")}),
        qPrintable(m_service->lastError()));
    const qint64 pid = m_service->processId();
    QFile limits(QStringLiteral("/proc/%1/limits").arg(pid));
    QVERIFY(limits.open(QIODevice::ReadOnly));
    QVERIFY2(QRegularExpression(QStringLiteral("Max open files\\s+320\\s+320"))
                 .match(QString::fromLatin1(limits.readAll()))
                 .hasMatch(),
             "the soft file limit was not raised to the hard one");

    // One client opens far more connections than it may and sends nothing.
    std::vector<std::unique_ptr<QTcpSocket>> idle = idleConnections(m_service->port(), 250);
    // Those beyond the cap are told so.
    const RawAnswer refused = readAnswer(*idle.back());
    QCOMPARE(refused.status(), 429);
    QVERIFY(refused.header("Connection").contains("close"));
    // The log says so, with the client, a line a second at most.
    QTRY_VERIFY(m_service->log().contains(
        QLatin1String("a connection from 127.0.0.1 refused 429: it has 20 connections open")));
    QVERIFY(m_service->log().count(QLatin1String(" refused 429: ")) < 100);

    // Another client is served at once, and the service idles meanwhile.
    const CpuWatch cpu(pid);
    QTcpSocket other;
    QVERIFY(other.bind(QHostAddress(QStringLiteral("127.0.0.2"))));
    other.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(other.waitForConnected(5000));
    other.write(sendCodeRequest("13800000101"));
    const RawAnswer served = readAnswer(other);
    QVERIFY2(served.status() == 200, served.head.constData());
    QThread::msleep(2000);
    // Accepting in a loop that fails at once burns a whole core; an idle
    // service with its connections parked uses next to nothing.
    const QString busy = cpu.overHalfACore();
    QVERIFY2(busy.isEmpty(), qPrintable(busy));

    // Once the idle connections go, their client is served again.
    idle.clear();
    QTRY_VERIFY_WITH_TIMEOUT(servesANewClient(m_service->port(), "13800000102"),
                             TestWait::kLimitMs);
}

void TestBackendRobustness::runningOutOfFilesBacksOff()
{
    // A file limit the service cannot raise, and no cap per address: the
    // connections use up every descriptor.
    m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    m_service->setFileLimit(96, 96);
    // Without a free descriptor the sanitizer cannot read the module map its
    // type checks need, and takes every virtual call for a wrong type: those
    // checks stay off in this process.
    QFile suppressions(m_catalogDir.filePath(QStringLiteral("ubsan.supp")));
    QVERIFY(suppressions.open(QIODevice::WriteOnly));
    suppressions.write("vptr:*\n");
    suppressions.close();
    const QString ubsan = qEnvironmentVariable("UBSAN_OPTIONS");
    m_service->setEnvironmentValue(QStringLiteral("UBSAN_OPTIONS"),
                                   ubsan + (ubsan.isEmpty() ? "" : ":")
                                       + "suppressions=" + suppressions.fileName());
    QVERIFY2(m_service->start({{QStringLiteral("max_connections_per_client"), QStringLiteral("0")}},
                              {QStringLiteral("--dev")}),
             qPrintable(m_service->lastError()));
    const qint64 pid = m_service->processId();
    std::vector<std::unique_ptr<QTcpSocket>> idle = idleConnections(m_service->port(), 200);
    // Those beyond what the file limit leaves room for are told so.
    const RawAnswer refused = readAnswer(*idle.back());
    QVERIFY2(refused.status() == 503, qPrintable(m_service->log()));
    // Failing to accept does not spin: the service waits between tries.
    const CpuWatch cpu(pid);
    QThread::msleep(3000);
    const QString busy = cpu.overHalfACore();
    QVERIFY2(busy.isEmpty(), qPrintable(busy));
    // Once the connections go, it serves again.
    idle.clear();
    QTRY_VERIFY_WITH_TIMEOUT(servesANewClient(m_service->port(), "13800000107"),
                             TestWait::kLimitMs);
}

void TestBackendRobustness::malformedRequestsGetA400_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("control character in the method")
        << QByteArray("GE\x01T /api/books HTTP/1.1\r\nHost: x\r\n\r\n");
    QTest::newRow("unknown version")
        << QByteArray("POST /brindova/api/v1/auth/send-code HTTP/7.3\r\nHost: x\r\n\r\n");
    QTest::newRow("header line without a colon")
        << QByteArray("POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost x\r\n\r\n");
    QTest::newRow("length not a number")
        << QByteArray("POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\nContent-Length: ten\r\n\r\n");
    QTest::newRow("broken chunk size")
        << QByteArray("POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: x\r\n"
                      "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
                      "zz\r\n{}\r\n0\r\n\r\n");
}

void TestBackendRobustness::malformedRequestsGetA400()
{
    QFETCH(QByteArray, request);
    START_SERVICE();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(socket.waitForConnected(5000));
    socket.write(request);
    const RawAnswer answer = readAnswer(socket);
    QVERIFY2(answer.status() == 400, answer.head.constData());
    QVERIFY(!QJsonDocument::fromJson(answer.body)
                 .object()
                 .value(QStringLiteral("detail"))
                 .toString()
                 .isEmpty());
    // The log says what was broken, and whose request it was.
    QTRY_VERIFY2(m_service->log().contains(QRegularExpression(QStringLiteral(
                     "a request from 127\\.0\\.0\\.1 400: its header is malformed \\(.+\\)|"
                     " 400: its body's framing is malformed \\(.+; from 127\\.0\\.0\\.1\\)"))),
                 qPrintable(m_service->log().right(1000)));
    // The service goes on serving.
    QCOMPARE(post(QStringLiteral("/auth/send-code"),
                  {{QStringLiteral("phone"), QStringLiteral("13800000103")}})
                 .status,
             200);
}

void TestBackendRobustness::expectContinueIsAnswered()
{
    START_SERVICE();
    QTcpSocket socket;
    socket.connectToHost(QHostAddress::LocalHost, m_service->port());
    QVERIFY(socket.waitForConnected(5000));
    const QByteArray body = "{\"phone\":\"13800000104\"}";
    socket.write("POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: x\r\n"
                 "Content-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: "
                 + QByteArray::number(body.size()) + "\r\n\r\n");
    // The client holds its body back until it is asked for it.
    QByteArray interim;
    QElapsedTimer waited;
    waited.start();
    while (!interim.contains("\r\n\r\n") && waited.elapsed() < 15000) {
        socket.waitForReadyRead(100);
        interim += socket.readAll();
    }
    QCOMPARE(interim, QByteArray("HTTP/1.1 100 Continue\r\n\r\n"));
    socket.write(body);
    QCOMPARE(readAnswer(socket).status(), 200);

    // A body that is too large is refused at once, without the interim answer.
    socket.write("POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: x\r\n"
                 "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                 "Content-Length: 100000000\r\n\r\n");
    QCOMPARE(readAnswer(socket).status(), 413);
}

void TestBackendRobustness::methodNotAllowedNamesTheMethods()
{
    // The catalog's routes exist only with a book to serve.
    QVERIFY(EpubFixture::writeBook(m_catalogDir.filePath(QStringLiteral("trees.epub")),
                                   QStringLiteral("Trees"),
                                   {QStringLiteral("<h1>Trees</h1><p>Oak and ash.</p>")}));
    START_SERVICE({}, {QStringLiteral("--catalog"), m_catalogDir.path()});
    const struct
    {
        QByteArray request;
        QByteArray allow;
    } cases[] = {
        {"GET /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: x\r\n\r\n", "POST"},
        {"DELETE /api/books HTTP/1.1\r\nHost: x\r\n\r\n", "GET"},
    };
    for (const auto &[request, allow] : cases) {
        QTcpSocket socket;
        socket.connectToHost(QHostAddress::LocalHost, m_service->port());
        QVERIFY(socket.waitForConnected(5000));
        socket.write(request);
        const RawAnswer answer = readAnswer(socket);
        QVERIFY2(answer.status() == 405, answer.head.constData());
        QCOMPARE(answer.header("Allow"), allow);
    }
}

void TestBackendRobustness::databaseFileIsPrivate()
{
    START_SERVICE();
    signUpPhone(QStringLiteral("13800000105"));
    const QString path = m_service->databaseTarget().mid(int(qstrlen("sqlite:")));
    // Every file of the database, the journal beside it too.
    for (const QString &file : {path, path + QStringLiteral("-wal")}) {
        struct stat info
        {
        };
        QVERIFY2(::stat(QFile::encodeName(file).constData(), &info) == 0, qPrintable(file));
        QCOMPARE(info.st_mode & 0777, mode_t(0600));
    }
}

void TestBackendRobustness::failedCodeDeliverySpendsNoWait()
{
    START_SERVICE({{QStringLiteral("code_command"), QStringLiteral("/nonexistent/deliver-code")},
                   {QStringLiteral("code_resend_seconds"), QStringLiteral("60")}});
    // The code never left: asking again is not "wait a minute" but another try.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HttpResult reply = post(QStringLiteral("/auth/send-code"),
                                      {{QStringLiteral("phone"), QStringLiteral("13800000106")}});
        QCOMPARE(reply.status, 503);
    }
    QCOMPARE(m_service->query(QStringLiteral("SELECT COUNT(*) FROM verification_codes"))
                 .value(0)
                 .toInt(),
             0);
}

void TestBackendRobustness::startupErrorsNameTheOptionAndValue_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QString>("config");
    QTest::addColumn<QStringList>("named");
    QTest::newRow("host not an address")
        << QStringList {QStringLiteral("--host"), QStringLiteral("reader.invalid")} << QString()
        << QStringList {QStringLiteral("host"), QStringLiteral("reader.invalid")};
    QTest::newRow("port out of range")
        << QStringList {QStringLiteral("--port"), QStringLiteral("99999")} << QString()
        << QStringList {QStringLiteral("--port"), QStringLiteral("99999")};
    QTest::newRow("threads not a number")
        << QStringList {QStringLiteral("--threads"), QStringLiteral("many")} << QString()
        << QStringList {QStringLiteral("--threads"), QStringLiteral("many")};
    QTest::newRow("config value not a number")
        << QStringList() << QStringLiteral("idle_timeout_seconds = soon")
        << QStringList {QStringLiteral("idle_timeout_seconds"), QStringLiteral("soon")};
    QTest::newRow("unknown config key")
        << QStringList() << QStringLiteral("threds = 4")
        << QStringList {QStringLiteral("threds"), QStringLiteral("backend.ini")};
    QTest::newRow("port taken") << QStringList() << QString()
                                << QStringList {QStringLiteral("127.0.0.1"),
                                                QStringLiteral("port")};
}

void TestBackendRobustness::startupErrorsNameTheOptionAndValue()
{
    QFETCH(QStringList, args);
    QFETCH(QString, config);
    QFETCH(QStringList, named);
    QTemporaryDir dir;
    args << QStringLiteral("--database")
         << QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("db.sqlite3"));
    if (!config.isEmpty()) {
        QFile file(dir.filePath(QStringLiteral("backend.ini")));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(config.toUtf8() + '\n');
        file.close();
        args << QStringLiteral("--config") << file.fileName();
    }
    QTcpServer taken;
    if (QTest::currentDataTag() == QByteArray("port taken")) {
        QVERIFY(taken.listen(QHostAddress::LocalHost, 0));
        args << QStringLiteral("--port") << QString::number(taken.serverPort());
        named << QString::number(taken.serverPort());
    }
    QProcess service;
    service.start(BackendProcess::executable(), args);
    QVERIFY(service.waitForFinished(TestWait::kLimitMs));
    QVERIFY(service.exitCode() != 0);
    const QString error = QString::fromUtf8(service.readAllStandardError());
    for (const QString &name : named)
        QVERIFY2(error.contains(name), qPrintable(error));
}

void TestBackendRobustness::requestsOfClientsThatLeftAreDropped()
{
    QMap<QString, QString> config = oneHashingThread();
    config.insert(QStringLiteral("database_timeout_seconds"), QStringLiteral("600"));
    START_SERVICE(config);
    const QByteArray signIn = passwordSignIn();
    // Another process holds the database's write lock: the hashing thread
    // waits in its first sign-in and the rest queue behind it until the test
    // has seen what it needs, however fast or busy the machine is.
    DatabaseLock lock(m_service->databaseTarget(), QStringLiteral("sessions"));
    QVERIFY(lock.isHeld());
    constexpr int kSignIns = 120;
    constexpr int kKept = 10;
    std::vector<std::unique_ptr<RawHttpExchange>> signIns = openSignIns(signIn, kSignIns);
    QTRY_VERIFY(allTakenAndRead(signIns));
    // All but the last few hang up while they wait for the hashing thread.
    for (int i = 0; i < kSignIns - kKept; ++i)
        signIns[size_t(i)]->reset();
    // The service sees them go: each is dropped but the one under way.
    const QString droppedLine
        = QStringLiteral("POST /brindova/api/v1/auth/login/password dropped: the client went away");
    QTRY_VERIFY(m_service->log().count(droppedLine) >= kSignIns - kKept - 1);
    lock.release();
    // The queue runs in order: once the last are answered, the rest is over.
    QTRY_VERIFY(std::all_of(signIns.cend() - kKept, signIns.cend(),
                            [](const auto &exchange) { return exchange->done(); }));
    for (auto it = signIns.cend() - kKept; it != signIns.cend(); ++it)
        QCOMPARE((*it)->status(), 200);
    const int answered = countWithStatus(signIns, 200);
    const int carriedOut = signInsCarriedOut();
    // For nobody ran at most the one under way when its client left.
    QVERIFY2(
        carriedOut <= answered + 1,
        qPrintable(
            QStringLiteral("%1 sign-ins carried out, %2 answered").arg(carriedOut).arg(answered)));
}

void TestBackendRobustness::clientsThatOnlyStopSendingGetTheirAnswers()
{
    QVERIFY(EpubFixture::writeBook(m_catalogDir.filePath(QStringLiteral("trees.epub")),
                                   QStringLiteral("Trees"),
                                   {QStringLiteral("<h1>Trees</h1><p>Oak and ash.</p>")}));
    START_SERVICE(oneHashingThread(),
                  {QStringLiteral("--dev"), QStringLiteral("--catalog"), m_catalogDir.path()});
    const QString phone = QStringLiteral("13600000002");
    const QString password = QStringLiteral("a long password");
    signUpPhone(phone);
    QCOMPARE(post(QStringLiteral("/auth/password/set"),
                  {{QStringLiteral("phone"), phone},
                   {QStringLiteral("code"),
                    requestCode(QStringLiteral("phone"), phone, QStringLiteral("set_password"))},
                   {QStringLiteral("new_password"), password}})
                 .status,
             200);
    // Sign-ins queue for the one hashing thread, catalog requests for its
    // threads; each client shuts its sending side once its request is out
    // (HTTP allows it) and waits for the answer.
    const QByteArray requests[]
        = {RawHttpExchange::post(
               QStringLiteral("/brindova/api/v1/auth/login/password"),
               {{QStringLiteral("phone"), phone}, {QStringLiteral("password"), password}}),
           RawHttpExchange::get("/api/books?q=oak")};
    constexpr int kEach = 20;
    std::vector<std::unique_ptr<RawHttpExchange>> exchanges;
    for (int i = 0; i < kEach; ++i) {
        for (const QByteArray &request : requests) {
            exchanges.push_back(std::make_unique<RawHttpExchange>(m_service->port(), request));
            exchanges.back()->shutWritingWhenSent();
        }
    }
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(exchanges.cbegin(), exchanges.cend(),
                                         [](const auto &exchange) { return exchange->done(); }),
                             TestWait::kLimitMs);
    int signIns = 0;
    int listings = 0;
    for (size_t i = 0; i < exchanges.size(); ++i)
        (i % 2 == 0 ? signIns : listings) += exchanges[i]->status() == 200 ? 1 : 0;
    QVERIFY2(signIns == kEach && listings == kEach,
             qPrintable(QStringLiteral("%1 of %2 sign-ins and %3 of %2 catalog requests answered")
                            .arg(signIns)
                            .arg(kEach)
                            .arg(listings)));
    QVERIFY(!m_service->log().contains(QLatin1String("dropped: the client went away")));
}

namespace {

// A service on SQLite whose freed memory goes back at once: its size is
// what it holds, not what the address checker keeps aside.
std::unique_ptr<BackendProcess> serviceThatGivesMemoryBack(const QMap<QString, QString> &config)
{
    auto service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
    const QString asan = qEnvironmentVariable("ASAN_OPTIONS");
    service->setEnvironmentValue(QStringLiteral("ASAN_OPTIONS"),
                                 asan + (asan.isEmpty() ? "" : ":") + "quarantine_size_mb=0");
    if (!service->start(config, {QStringLiteral("--dev")})) {
        qWarning().noquote() << service->lastError();
        return nullptr;
    }
    return service;
}

// A feedback report of about 3.9 MB (two logs of `logBytes` attached),
// with the header lines given.
QByteArray largeReport(int logBytes = 1950 * 1024,
                       const QList<std::pair<QByteArray, QByteArray>> &headers = {})
{
    QJsonArray logs;
    for (int i = 0; i < 2; ++i)
        logs.append(
            QJsonObject {{QStringLiteral("file_name"), QStringLiteral("app.log")},
                         {QStringLiteral("content"), QString(logBytes, QLatin1Char('a' + i))}});
    return RawHttpExchange::post(QStringLiteral("/brindova/api/v1/feedback/issues"),
                                 {{QStringLiteral("category"), QStringLiteral("bug")},
                                  {QStringLiteral("description"), QStringLiteral("Logs attached")},
                                  {QStringLiteral("attachments"), logs}},
                                 headers);
}

// Sends the request this many times at once, each on a connection of its
// own; the statuses once all are answered.
QList<int> sentAtOnce(quint16 port, const QByteArray &request, int count)
{
    std::vector<std::unique_ptr<RawHttpExchange>> exchanges;
    for (int i = 0; i < count; ++i)
        exchanges.push_back(std::make_unique<RawHttpExchange>(port, request));
    if (!QTest::qWaitFor(
            [&exchanges] {
                return std::all_of(exchanges.cbegin(), exchanges.cend(),
                                   [](const auto &exchange) { return exchange->done(); });
            },
            TestWait::kLimitMs))
        qWarning("not every request was answered");
    QList<int> statuses;
    for (const auto &exchange : exchanges)
        statuses << exchange->status();
    return statuses;
}

// What a burst of the same large request, sent this many times at once,
// got and cost: the statuses, and the service's peak memory before and after
// (KiB).
struct Burst
{
    QList<int> statuses;
    qint64 peakBefore = -1;
    qint64 peakAfter = -1;
    qint64 residentBefore = -1;

    QString growth() const
    {
        return QStringLiteral("%1 KiB -> %2 KiB").arg(peakBefore).arg(peakAfter);
    }
};

Burst burstOf(const BackendProcess &service, const QByteArray &request, int count)
{
    Burst burst;
    burst.peakBefore = peakResidentKiB(service.processId());
    burst.residentBefore = service.residentKiB();
    burst.statuses = sentAtOnce(service.port(), request, count);
    burst.peakAfter = peakResidentKiB(service.processId());
    qInfo("peak resident: %lld KiB before, %lld KiB after %d requests of %lld bytes",
          burst.peakBefore, burst.peakAfter, count, qint64(request.size()));
    return burst;
}

} // namespace

void TestBackendRobustness::bodiesOfClientsPastTheirShareAreNotRead()
{
    m_service = serviceThatGivesMemoryBack(
        {{QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("2")}});
    QVERIFY(m_service);
    const QJsonObject report {{QStringLiteral("category"), QStringLiteral("bug")},
                              {QStringLiteral("description"), QStringLiteral("Short")}};
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report).status, 201);
    QCOMPARE(post(QStringLiteral("/feedback/issues"), report).status, 201);
    // The client has used its share: large reports from it are refused from
    // their heads, their bodies never held.
    const QByteArray large = largeReport();
    QCOMPARE(sentAtOnce(m_service->port(), large, 1), QList<int> {429});
    constexpr int kReports = 64;
    const Burst burst = burstOf(*m_service, large, kReports);
    QVERIFY(burst.peakBefore > 0);
    QCOMPARE(burst.statuses, QList<int>(kReports, 429));
    // Read whole, they would hold hundreds of MB (over 360 MB when
    // measured).
    QVERIFY2(burst.peakAfter - burst.peakBefore < 96 * 1024, qPrintable(burst.growth()));
    QVERIFY(m_service->log().contains(
        QLatin1String("POST /brindova/api/v1/feedback/issues 429 before its body")));
}

void TestBackendRobustness::bodiesHeldAtOnceAreBounded()
{
    m_service = serviceThatGivesMemoryBack(
        {{QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")},
         {QStringLiteral("max_body_bytes_held"), QString::number(16 * 1024 * 1024)}});
    QVERIFY(m_service);
    const QByteArray large = largeReport();
    QCOMPARE(sentAtOnce(m_service->port(), large, 1), QList<int> {201});
    // Far more than the bound at once: each waits its turn, none is turned
    // away.
    constexpr int kReports = 32;
    const Burst burst = burstOf(*m_service, large, kReports);
    QVERIFY(burst.peakBefore > 0);
    QCOMPARE(burst.statuses, QList<int>(kReports, 201));
    // Read all at once, they would take over 400 MB (as measured); a few at
    // a time, with their handling, well under half that.
    QVERIFY2(burst.peakAfter - burst.peakBefore < 160 * 1024, qPrintable(burst.growth()));
    // Once they are handled, their memory goes back to the system: kept for
    // reuse, over 300 MB stayed (as measured). What stays is each request
    // thread's page cache and the like, under 30 MB (60 MB with the
    // sanitizers' allocator).
    const bool givenBack = QTest::qWaitFor(
        [&] { return m_service->residentKiB() - burst.residentBefore < 96 * 1024; },
        TestWait::kLimitMs);
    const QString resident = QStringLiteral("resident: %1 KiB before the burst, %2 KiB after")
                                 .arg(burst.residentBefore)
                                 .arg(m_service->residentKiB());
    qInfo().noquote() << resident;
    QVERIFY2(givenBack, qPrintable(resident));
}

void TestBackendRobustness::shutdownDropsWhatCannotStartInItsGrace()
{
    // The database is waited for far longer than the grace period.
    QMap<QString, QString> config = oneHashingThread(1);
    config.insert(QStringLiteral("database_timeout_seconds"), QStringLiteral("600"));
    START_SERVICE(config);
    const QByteArray signIn = passwordSignIn();
    // Another process holds the database's write lock: the hashing thread's
    // first sign-in waits for it, and every other sign-in for the hashing
    // thread, however fast or busy the machine is.
    DatabaseLock lock(m_service->databaseTarget(), QStringLiteral("sessions"));
    QVERIFY(lock.isHeld());
    constexpr int kSignIns = 120;
    std::vector<std::unique_ptr<RawHttpExchange>> signIns = openSignIns(signIn, kSignIns);
    QTRY_VERIFY(allTakenAndRead(signIns));
    QElapsedTimer stopping;
    stopping.start();
    m_service->terminate();
    // The sign-in stuck in the database does not hold up the exit.
    QVERIFY2(m_service->waitForExit(TestWait::kLimitMs), "the service did not exit");
    qInfo("the service exited %lld ms after SIGTERM", stopping.elapsed());
    QCOMPARE(m_service->exitCode(), 0);
    lock.release();
    QTRY_VERIFY(std::all_of(signIns.cbegin(), signIns.cend(),
                            [](const auto &exchange) { return exchange->done(); }));
    // A request that waited is dropped with a 503 the program can show. (The
    // one under way is cut, and a connection whose request the service had
    // not yet read when it began to stop is closed.)
    const int answered = countWithStatus(signIns, 200);
    const int dropped = countWithStatus(signIns, 503);
    qInfo("%d sign-ins answered, %d dropped, %d cut or closed", answered, dropped,
          countWithStatus(signIns, 0));
    QCOMPARE(answered + dropped + countWithStatus(signIns, 0), kSignIns);
    QVERIFY2(dropped > 0,
             qPrintable(QStringLiteral("%1 answered, %2 dropped").arg(answered).arg(dropped)));
    QVERIFY2(signInsCarriedOut() <= answered,
             qPrintable(QStringLiteral("%1 sign-ins carried out, %2 answered")
                            .arg(signInsCarriedOut())
                            .arg(answered)));
    QVERIFY(m_service->log().contains(QLatin1String("dropped: it had not started when the grace "
                                                    "period ended")));
}

void TestBackendRobustness::secondSignalStopsAtOnce()
{
    // A grace period far longer than the test, and sign-ins that cannot end
    // within it: another process holds the database's write lock, so the
    // hashing thread waits in its first sign-in and the rest queue behind it,
    // however fast or busy the machine is. Only the second signal ends it.
    QMap<QString, QString> config = oneHashingThread(600);
    config.insert(QStringLiteral("database_timeout_seconds"), QStringLiteral("600"));
    START_SERVICE(config);
    const QByteArray signIn = passwordSignIn();
    DatabaseLock lock(m_service->databaseTarget(), QStringLiteral("sessions"));
    QVERIFY(lock.isHeld());
    constexpr int kSignIns = 120;
    std::vector<std::unique_ptr<RawHttpExchange>> signIns = openSignIns(signIn, kSignIns);
    QTRY_VERIFY(allTakenAndRead(signIns));
    m_service->terminate();
    QTRY_VERIFY(m_service->log().contains(QLatin1String("stopping:")));
    m_service->terminate();
    QVERIFY(m_service->waitForExit(TestWait::kLimitMs));
    QVERIFY(m_service->log().contains(QLatin1String("second signal: stopped at once")));
    lock.release();
    QTRY_VERIFY(std::all_of(signIns.cbegin(), signIns.cend(),
                            [](const auto &exchange) { return exchange->done(); }));
    // Nothing ran after the second signal but what was under way.
    const int answered = countWithStatus(signIns, 200);
    QVERIFY2(signInsCarriedOut() <= answered + 1,
             qPrintable(QStringLiteral("%1 sign-ins carried out, %2 answered")
                            .arg(signInsCarriedOut())
                            .arg(answered)));
}

void TestBackendRobustness::stalledPostgresCostsA503()
{
    PostgresCluster cluster;
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    // The cluster goes on before the service and its database go, and they
    // go before the cluster does.
    const auto stopService = qScopeGuard([this] { m_service.reset(); });
    const auto resume = qScopeGuard([&cluster] { cluster.resume(); });
    const QString token = startOnCluster(
        cluster, {{QStringLiteral("database_timeout_seconds"), QStringLiteral("2")}});
    QVERIFY(!token.isEmpty());
    QVERIFY2(cluster.pause(), qPrintable(cluster.lastError()));
    // The request thread's open connection gets no answer; then a new one
    // gets none either. Each time the request is answered 503 once the wait
    // is over, long before the client gives up.
    for (const char *connection : {"the open connection", "a new connection"}) {
        QElapsedTimer waited;
        waited.start();
        const HttpResult home = post(QStringLiteral("/assistant/home-context"), {}, token);
        qInfo("on %s: %d after %lld ms", connection, home.status, waited.elapsed());
        QVERIFY2(home.status == 503, qPrintable(home.networkError + QString::fromUtf8(home.body)));
    }
    QVERIFY(m_service->log().contains(QLatin1String("did not answer within 2 s")));
    // Once the server answers again, so does the service.
    cluster.resume();
    QCOMPARE(post(QStringLiteral("/assistant/home-context"), {}, token).status, 200);
}

void TestBackendRobustness::stalledPostgresDoesNotHoldUpTheExit()
{
    PostgresCluster cluster;
    QVERIFY2(cluster.start(), qPrintable(cluster.lastError()));
    const auto stopService = qScopeGuard([this] { m_service.reset(); });
    const auto resume = qScopeGuard([&cluster] { cluster.resume(); });
    // The database is waited for far longer than the grace period.
    const QString token
        = startOnCluster(cluster,
                         {{QStringLiteral("database_timeout_seconds"), QStringLiteral("600")},
                          {QStringLiteral("shutdown_grace_seconds"), QStringLiteral("1")}});
    QVERIFY(!token.isEmpty());
    QVERIFY2(cluster.pause(), qPrintable(cluster.lastError()));
    RawHttpExchange home(
        m_service->port(),
        RawHttpExchange::post(QStringLiteral("/brindova/api/v1/assistant/home-context"), {},
                              {{"Authorization", "Bearer " + token.toUtf8()}}));
    // Its query has reached the server, which does not read it.
    QTRY_VERIFY(unreadBytesAt(quint16(QUrl(cluster.url()).port())) > 0);
    QElapsedTimer stopping;
    stopping.start();
    m_service->terminate();
    QVERIFY2(m_service->waitForExit(TestWait::kLimitMs), "the service did not exit");
    qInfo("the service exited %lld ms after SIGTERM", stopping.elapsed());
    QCOMPARE(m_service->exitCode(), 0);
    QVERIFY(m_service->log().contains(QLatin1String("not waited for")));
}

namespace {

// Uploads that announce a body and then trickle it in: at every tick,
// 100 more bytes on each connection, so none of them ever idles.
class TrickledUploads
{
public:
    TrickledUploads(quint16 port, int tickMs)
        : m_port(port)
    {
        QObject::connect(&m_ticks, &QTimer::timeout, [this] { tick(); });
        m_ticks.start(tickMs);
    }

    // One upload of a report from `from` that announces `length` bytes (0:
    // sent chunked), with the header lines given.
    RawHttpExchange &open(const QHostAddress &from, qint64 length,
                          const QByteArray &headerLines = {})
    {
        const QByteArray head
            = "POST /brindova/api/v1/feedback/issues HTTP/1.1\r\nHost: 127.0.0.1\r\n"
              "Content-Type: application/json\r\n"
            + (length > 0 ? "Content-Length: " + QByteArray::number(length)
                          : QByteArray("Transfer-Encoding: chunked"))
            + "\r\n" + headerLines + "\r\n";
        m_uploads.push_back({std::make_unique<RawHttpExchange>(m_port, head, from), length == 0});
        return *m_uploads.back().exchange;
    }

    // What was reported: from one address, eight uploads that announce the
    // largest report and eight chunked ones.
    void openSixteen(const QHostAddress &from, const QByteArray &headerLines = {})
    {
        for (int i = 0; i < 16; ++i)
            open(from, i < 8 ? 4 * 1024 * 1024 : 0, headerLines);
    }

    int count() const { return int(m_uploads.size()); }
    bool allSent() const
    {
        return std::all_of(m_uploads.cbegin(), m_uploads.cend(),
                           [](const Upload &upload) { return upload.exchange->sent(); });
    }

private:
    void tick()
    {
        const QByteArray piece(100, 'a');
        for (const Upload &upload : m_uploads)
            upload.exchange->write(upload.chunked ? "64\r\n" + piece + "\r\n" : piece);
    }

    struct Upload
    {
        std::unique_ptr<RawHttpExchange> exchange;
        bool chunked = false;
    };
    quint16 m_port;
    QTimer m_ticks;
    std::vector<Upload> m_uploads;
};

} // namespace

void TestBackendRobustness::trickledUploadsHoldUpNoOtherClient_data()
{
    QTest::addColumn<int>("addresses");
    QTest::addColumn<bool>("behindProxy");
    QTest::newRow("one address") << 1 << false;
    QTest::newRow("eight addresses") << 8 << false;
    QTest::newRow("one client behind a proxy") << 1 << true;
}

void TestBackendRobustness::trickledUploadsHoldUpNoOtherClient()
{
    QFETCH(int, addresses);
    QFETCH(bool, behindProxy);
    // An idle time-out far longer than the trickle's pauses, however slow
    // the machine, and a body rate low enough for the trickle: the uploads
    // keep their room, and what lets others through is how that room is
    // shared.
    constexpr int kIdleSeconds = 60;
    QMap<QString, QString> config {
        {QStringLiteral("idle_timeout_seconds"), QString::number(kIdleSeconds)},
        {QStringLiteral("body_timeout_seconds"), QStringLiteral("600")},
        {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")}};
    // Behind a proxy every client comes from its address; the line it adds
    // names the client.
    const QHostAddress proxy(QStringLiteral("127.0.0.2"));
    const auto through = [behindProxy](const QByteArray &client) {
        return behindProxy ? QList<std::pair<QByteArray, QByteArray>> {{"X-Forwarded-For", client}}
                           : QList<std::pair<QByteArray, QByteArray>> {};
    };
    if (behindProxy) {
        config.insert(QStringLiteral("trusted_proxies"), proxy.toString());
        config.insert(QStringLiteral("max_connections_per_client"), QStringLiteral("0"));
    }
    START_SERVICE(config);
    const quint16 port = m_service->port();
    TrickledUploads uploads(port, 1000);
    for (int i = 0; i < addresses; ++i)
        uploads.openSixteen(behindProxy ? proxy
                                        : QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i)),
                            behindProxy ? "X-Forwarded-For: 203.0.113.7\r\n" : "");
    // Every upload's head is in: each has taken its room, or waits for it.
    QTRY_VERIFY(uploads.allSent() && m_service->openSockets() > uploads.count()
                && unreadBytesAt(port) == 0);

    // Another client asks for a code: answered at once, not after it waited
    // for an idle time-out to free room.
    const QHostAddress from = behindProxy ? proxy : QHostAddress(QHostAddress::LocalHost);
    RawHttpExchange code(
        port,
        RawHttpExchange::post(QStringLiteral("/brindova/api/v1/auth/send-code"),
                              {{QStringLiteral("phone"), QStringLiteral("13800000109")}},
                              through("203.0.113.8")),
        from);
    QTRY_VERIFY_WITH_TIMEOUT(code.done(), kIdleSeconds * 1000 / 2);
    QVERIFY2(code.status() == 200,
             qPrintable(code.json().value(QStringLiteral("detail")).toString()));
    // One address holds no more than its share: a large report of another
    // client finds room too.
    if (addresses == 1) {
        RawHttpExchange report(port, largeReport(1950 * 1024, through("203.0.113.9")), from);
        QTRY_VERIFY_WITH_TIMEOUT(report.done(), kIdleSeconds * 1000 / 2);
        QVERIFY2(report.status() == 201,
                 qPrintable(QString::number(report.status()) + QLatin1Char(' ')
                            + report.json().value(QStringLiteral("detail")).toString()));
    }
}

void TestBackendRobustness::slowBodiesAreCutAndGiveTheirRoomBack()
{
    // Room for one large body at a time; a body must bring 1000 bytes in
    // every second, and the idle time-out is far off.
    START_SERVICE({{QStringLiteral("max_body_bytes_held"), QString::number(1024 * 1024)},
                   {QStringLiteral("body_timeout_seconds"), QStringLiteral("1")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1000")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("30")}});
    const quint16 port = m_service->port();
    // 100 bytes every 200 ms: never idle, but at half the rate.
    TrickledUploads uploads(port, 200);
    RawHttpExchange &slow = uploads.open(QHostAddress(QStringLiteral("127.0.0.2")), 700000);
    // Its head is in and it holds the room, or it has already been cut (on a
    // busy machine a second passes quickly).
    QTRY_VERIFY(slow.status() != 0 || (uploads.allSent() && unreadBytesAt(port) == 0));
    // Another client's report needs the room the slow one took: it waits
    // for it, and gets it once the slow one is cut.
    RawHttpExchange report(port, largeReport(300 * 1024),
                           QHostAddress(QStringLiteral("127.0.0.3")));
    QTRY_VERIFY_WITH_TIMEOUT(report.done(), TestWait::kLimitMs);
    QVERIFY2(report.status() == 201,
             qPrintable(QString::number(report.status()) + QLatin1Char(' ')
                        + report.json().value(QStringLiteral("detail")).toString()));
    QTRY_VERIFY_WITH_TIMEOUT(slow.status() != 0 || slow.done(), TestWait::kLimitMs);
    QCOMPARE(slow.status(), 408);
    QVERIFY(m_service->log().contains(
        QLatin1String("POST /brindova/api/v1/feedback/issues 408: its body came too slowly")));
}

void TestBackendRobustness::shutdownAnswersEverySignInThatDidNotStart()
{
    // Four hashing threads that go on taking sign-ins until the grace period
    // ends, from a queue longer than they get through in it. Whether one of
    // them takes the next sign-in before its connection has dropped it is a
    // race: either way its client is answered.
    QMap<QString, QString> config = oneHashingThread(1);
    config.insert(QStringLiteral("hash_threads"), QStringLiteral("4"));
    config.insert(QStringLiteral("database_timeout_seconds"), QStringLiteral("600"));
    START_SERVICE(config);
    const QByteArray signIn = passwordSignIn();
    const auto signInsStarted = [this] {
        // Each sign-in counts itself before anything else.
        return m_service
            ->query(QStringLiteral("SELECT COUNT(*) FROM password_requests"
                                   " WHERE purpose = 'sign_in'"))
            .value(0)
            .toInt();
    };
    const int startedBefore = signInsStarted();
    // Another process holds the table every sign-in counts itself in (on
    // SQLite the whole file): each hashing thread waits in its first sign-in
    // and the others queue, so every sign-in is in and none answered when
    // the service is told to stop, however fast or busy the machine is.
    DatabaseLock lock(m_service->databaseTarget(), QStringLiteral("password_requests"));
    QVERIFY(lock.isHeld());
    constexpr int kSignIns = 160;
    std::vector<std::unique_ptr<RawHttpExchange>> signIns = openSignIns(signIn, kSignIns);
    QTRY_VERIFY(allTakenAndRead(signIns));
    QCOMPARE(countWithStatus(signIns, 0), kSignIns);
    // The hashing threads go on as the service begins to stop: the four
    // held sign-ins count themselves long before the grace period ends.
    lock.release();
    m_service->terminate();
    QVERIFY2(m_service->waitForExit(TestWait::kLimitMs), "the service did not exit");
    QCOMPARE(m_service->exitCode(), 0);
    QTRY_VERIFY(std::all_of(signIns.cbegin(), signIns.cend(),
                            [](const auto &exchange) { return exchange->done(); }));
    const int answered = countWithStatus(signIns, 200);
    const int dropped = countWithStatus(signIns, 503);
    const int unanswered = countWithStatus(signIns, 0);
    const int started = signInsStarted() - startedBefore;
    qInfo("%d sign-ins answered, %d dropped, %d unanswered; %d started", answered, dropped,
          unanswered, started);
    QCOMPARE(answered + dropped + unanswered, kSignIns);
    // Only a sign-in under way when the service stopped goes without an
    // answer; one that never started is dropped with a 503, whether its
    // connection or a hashing thread found the grace period over.
    QVERIFY2(unanswered <= started - answered,
             qPrintable(QStringLiteral("%1 sign-ins unanswered, of which %2 had started")
                            .arg(unanswered)
                            .arg(started - answered)));
}

void TestBackendRobustness::shutdownAnswersAReportWhoseCheckDidNotStart()
{
    // One request thread, and a database waited for far longer than the
    // grace period.
    START_SERVICE({{QStringLiteral("worker_threads"), QStringLiteral("1")},
                   {QStringLiteral("database_timeout_seconds"), QStringLiteral("600")},
                   {QStringLiteral("shutdown_grace_seconds"), QStringLiteral("1")}});
    const quint16 port = m_service->port();
    // The request thread takes a code request, which waits for a lock that
    // another process holds.
    DatabaseLock lock(m_service->databaseTarget(), QStringLiteral("verification_codes"));
    QVERIFY(lock.isHeld());
    RawHttpExchange code(
        port,
        RawHttpExchange::post(QStringLiteral("/brindova/api/v1/auth/send-code"),
                              {{QStringLiteral("phone"), QStringLiteral("13800000110")}}));
    QTRY_VERIFY(code.sent() && unreadBytesAt(port) == 0);
    // A report whose client waits to be asked for its body: the check of
    // the client's share waits for the request thread.
    RawHttpExchange report(port,
                           "POST /brindova/api/v1/feedback/issues HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Content-Type: application/json\r\nExpect: 100-continue\r\n"
                           "Content-Length: 60\r\n\r\n");
    QTRY_VERIFY(report.sent() && unreadBytesAt(port) == 0);
    m_service->terminate();
    QVERIFY2(m_service->waitForExit(TestWait::kLimitMs), "the service did not exit");
    lock.release();
    QTRY_VERIFY(report.done());
    QCOMPARE(report.status(), 503);
    QVERIFY(m_service->log().contains(QLatin1String(
        "POST /brindova/api/v1/feedback/issues dropped: it had not started when the grace "
        "period ended")));
}

void TestBackendRobustness::writesBehindALockedFileWaitOneTimeoutEach()
{
    constexpr int kTimeoutSeconds = 2;
    constexpr int kWrites = 10;
    START_SERVICE({{QStringLiteral("database_timeout_seconds"), QString::number(kTimeoutSeconds)},
                   {QStringLiteral("worker_threads"), QString::number(kWrites + 2)},
                   {QStringLiteral("feedback_per_client_per_hour"), QStringLiteral("1000")}});
    const QByteArray report = RawHttpExchange::post(
        QStringLiteral("/brindova/api/v1/feedback/issues"),
        {{QStringLiteral("category"), QStringLiteral("bug")},
         {QStringLiteral("description"), QStringLiteral("Filed while the file is locked")}});
    QCOMPARE(sentAtOnce(m_service->port(), report, 1), QList<int> {201});
    // Another process holds the database's write lock (released however the
    // test ends): every report waits for it at once.
    DatabaseLock lock(m_service->databaseTarget(), QStringLiteral("feedback_issues"));
    QVERIFY(lock.isHeld());
    std::vector<std::unique_ptr<RawHttpExchange>> writes;
    QList<qint64> answeredAfterMs(kWrites, -1);
    QElapsedTimer clock;
    clock.start();
    for (int i = 0; i < kWrites; ++i)
        writes.push_back(std::make_unique<RawHttpExchange>(m_service->port(), report));
    QTRY_VERIFY([&] {
        for (int i = 0; i < kWrites; ++i) {
            if (answeredAfterMs[i] < 0 && writes[size_t(i)]->done())
                answeredAfterMs[i] = clock.elapsed();
        }
        return !answeredAfterMs.contains(-1);
    }());
    std::sort(answeredAfterMs.begin(), answeredAfterMs.end());
    qInfo() << "503 after (ms):" << answeredAfterMs;
    QCOMPARE(countWithStatus(writes, 503), kWrites);
    // One wait for each, all at the same time: waited one after another (in
    // turn for the service's own writer, then each for the file), the last
    // would come after ten.
    QVERIFY2(
        answeredAfterMs.last() < 4 * kTimeoutSeconds * 1000,
        qPrintable(QStringLiteral("the last 503 came after %1 ms").arg(answeredAfterMs.last())));
    // Free again, the file takes reports at once.
    lock.release();
    QCOMPARE(sentAtOnce(m_service->port(), report, 1), QList<int> {201});
}

void TestBackendRobustness::connectionsWaitingToBeAcceptedAreAnswered()
{
    START_SERVICE();
    const qint64 pid = m_service->processId();
    // The service is held still while readers connect: the system takes
    // their connections and requests, and they wait to be accepted.
    QVERIFY(::kill(pid_t(pid), SIGSTOP) == 0);
    const auto resume = qScopeGuard([pid] { ::kill(pid_t(pid), SIGCONT); });
    constexpr int kReaders = 100;
    std::vector<std::unique_ptr<RawHttpExchange>> readers;
    for (int i = 0; i < kReaders; ++i)
        readers.push_back(std::make_unique<RawHttpExchange>(
            m_service->port(),
            RawHttpExchange::post(QStringLiteral("/brindova/api/v1/auth/send-code"),
                                  {{QStringLiteral("phone"), QString::number(13800004000 + i)}})));
    QTRY_VERIFY(std::all_of(readers.cbegin(), readers.cend(),
                            [](const auto &exchange) { return exchange->sent(); }));
    // It is told to stop as it goes on.
    m_service->terminate();
    QVERIFY(::kill(pid_t(pid), SIGCONT) == 0);
    QVERIFY2(m_service->waitForExit(TestWait::kLimitMs), "the service did not exit");
    QCOMPARE(m_service->exitCode(), 0);
    QTRY_VERIFY(std::all_of(readers.cbegin(), readers.cend(),
                            [](const auto &exchange) { return exchange->done(); }));
    // Every reader is answered: served, or told the service is stopping;
    // none finds its connection reset.
    const int served = countWithStatus(readers, 200);
    const int refused = countWithStatus(readers, 503);
    qInfo("%d served, %d answered 503", served, refused);
    QCOMPARE(served + refused, kReaders);
}

QTEST_GUILESS_MAIN(TestBackendRobustness)
void TestBackendRobustness::shutdownAnswersEveryRequestThatCame()
{
    // Readers loop on code requests (most answered 429) while the service is
    // told to stop, a few times over: it never aborts, and every request
    // whose bytes left before the signal is answered, served or told that
    // the service is stopping, however far its reading had come.
    constexpr int kStops = 3;
    constexpr int kClients = 96;
    constexpr int kAnswersBeforeTheStop = 300;
    const QByteArray request
        = RawHttpExchange::post(QStringLiteral("/brindova/api/v1/auth/send-code"),
                                {{QStringLiteral("phone"), QStringLiteral("13800005000")}});
    for (int stop = 0; stop < kStops; ++stop) {
        if (stop == 0)
            START_SERVICE();
        else
            QVERIFY2(m_service->start({}, {QStringLiteral("--dev")}),
                     qPrintable(m_service->lastError()));
        std::vector<std::unique_ptr<LoopingCodeClient>> clients;
        for (int i = 0; i < kClients; ++i)
            clients.push_back(
                std::make_unique<LoopingCodeClient>(m_service->port(), request, i % 2 == 1));
        const auto total = [&clients](int (LoopingCodeClient::*count)() const) {
            int sum = 0;
            for (const auto &client : clients)
                sum += (*client.*count)();
            return sum;
        };
        QVERIFY2(QTest::qWaitFor(
                     [&] { return total(&LoopingCodeClient::answered) >= kAnswersBeforeTheStop; },
                     TestWait::kLimitMs),
                 qPrintable(m_service->log().right(600)));
        // No request starts after the signal: each of those under way has
        // been sent, or is being sent, to a connection the system took.
        for (const auto &client : clients)
            client->stop();
        m_service->terminate();
        // The clients read their answers as the service ends.
        QTRY_VERIFY_WITH_TIMEOUT(std::all_of(clients.cbegin(), clients.cend(),
                                             [](const auto &client) { return client->idle(); }),
                                 TestWait::kLimitMs);
        QVERIFY2(m_service->waitForExit(TestWait::kLimitMs), "the service did not exit");
        const int unanswered = total(&LoopingCodeClient::unanswered);
        qInfo("stop %d: %d answered, %d closed unanswered", stop + 1,
              total(&LoopingCodeClient::answered), unanswered);
        QVERIFY2(m_service->exitCode() == 0,
                 qPrintable(QStringLiteral("the service ended with %1: ").arg(m_service->exitCode())
                            + m_service->log().right(600)));
        QCOMPARE(unanswered, 0);
    }
}

#include "tst_robustness.moc"
