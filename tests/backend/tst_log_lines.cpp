// The real service's log as outside text reaches it: catalog file names,
// request paths and header values holding line breaks of every kind or
// bidirectional controls are written escaped, one line each; time-out lines
// name their client; and the count of refusals left out of a rate-limited
// line is always written.
#include "support/backend_process.h"
#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QFile>
#include <QRegularExpression>
#include <QTcpSocket>
#include <QTemporaryDir>

#include <algorithm>
#include <memory>
#include <vector>

namespace {

const QString kForged
    = QStringLiteral("2026-12-17T23:00:00.000Z verification code for 13800000000 (auth): 123456");

// Every character that breaks a line or turns text around, which no log
// line may hold raw.
const QList<char32_t> kNeverRaw = {
    U'\r', U'\v', U'\f', 0x85, 0x2028, 0x2029, 0x061c, 0x200e, 0x200f, 0x202a,
    0x202b, 0x202c, 0x202d, 0x202e, 0x2066, 0x2067, 0x2068, 0x2069,
};

QString rawCharactersIn(const QString &log)
{
    QStringList found;
    for (const char32_t c : kNeverRaw) {
        if (log.contains(QString::fromUcs4(&c, 1)))
            found << QStringLiteral("U+%1").arg(uint(c), 4, 16, QLatin1Char('0'));
    }
    return found.join(u' ');
}

// The lines that do not begin as the service's own do, with its time.
QStringList foreignLines(const QString &log)
{
    static const QRegularExpression stamp(
        QStringLiteral("^\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\.\\d{3}Z "));
    QStringList foreign;
    for (const QString &line : log.split(u'\n', Qt::SkipEmptyParts)) {
        if (!stamp.match(line).hasMatch() && !line.startsWith(QLatin1String("listening on")))
            foreign << line;
    }
    return foreign;
}

QString utf8(char32_t c)
{
    return QString::fromUcs4(&c, 1);
}

} // namespace

class TestBackendLogLines : public QObject
{
    Q_OBJECT
private slots:
    void cleanup() { m_service.reset(); }

    void forgedLinesInCatalogNamesStayOnOne_data();
    void forgedLinesInCatalogNamesStayOnOne();
    void requestTextIsWrittenEscaped_data();
    void requestTextIsWrittenEscaped();
    void timeOutLinesNameTheClient_data();
    void timeOutLinesNameTheClient();
    void refusalsLeftOutAreCounted_data();
    void refusalsLeftOutAreCounted();

private:
    bool start(const QMap<QString, QString> &config, const QStringList &args = {})
    {
        m_service = std::make_unique<BackendProcess>(QStringLiteral("sqlite"));
        if (m_service->start(config, args))
            return true;
        qWarning().noquote() << m_service->lastError();
        return false;
    }

    std::unique_ptr<BackendProcess> m_service;
};

void TestBackendLogLines::forgedLinesInCatalogNamesStayOnOne_data()
{
    QTest::addColumn<QString>("lineBreak");
    QTest::addColumn<QString>("written");
    QTest::newRow("LF") << QStringLiteral("\n") << QStringLiteral("\\n");
    QTest::newRow("CR LF") << QStringLiteral("\r\n") << QStringLiteral("\\r\\n");
    QTest::newRow("CR") << QStringLiteral("\r") << QStringLiteral("\\r");
    QTest::newRow("VT") << QStringLiteral("\v") << QStringLiteral("\\u000b");
    QTest::newRow("FF") << QStringLiteral("\f") << QStringLiteral("\\u000c");
    QTest::newRow("NEL") << utf8(0x85) << QStringLiteral("\\u0085");
    QTest::newRow("line separator") << utf8(0x2028) << QStringLiteral("\\u2028");
    QTest::newRow("paragraph separator") << utf8(0x2029) << QStringLiteral("\\u2029");
}

void TestBackendLogLines::forgedLinesInCatalogNamesStayOnOne()
{
    QFETCH(QString, lineBreak);
    QFETCH(QString, written);
    // A file that is no book, named to end the line and write one of the
    // service's code lines after it.
    QTemporaryDir folder;
    const QString name = QStringLiteral("book") + lineBreak + kForged + lineBreak
        + QStringLiteral("x.epub");
    QFile file(folder.filePath(name));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("not a book");
    file.close();
    QVERIFY(start({}, {QStringLiteral("--catalog"), folder.path()}));
    QTRY_VERIFY(m_service->log().contains(QLatin1String("catalog: 0 books from")));

    const QString log = m_service->log();
    QCOMPARE(rawCharactersIn(log), QString());
    QCOMPARE(foreignLines(log), QStringList());
    const QStringList forged = log.split(u'\n').filter(QLatin1String("13800000000"));
    QCOMPARE(forged.size(), 1);
    QVERIFY2(forged.first().contains(QStringLiteral("catalog: skipped book") + written + kForged
                                     + written + QStringLiteral("x.epub: ")),
             qPrintable(forged.first()));
}

void TestBackendLogLines::requestTextIsWrittenEscaped_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QString>("written");
    QTest::newRow("NEL") << utf8(0x85).toUtf8() << QStringLiteral("\\u0085");
    QTest::newRow("line separator") << utf8(0x2028).toUtf8() << QStringLiteral("\\u2028");
    QTest::newRow("paragraph separator") << utf8(0x2029).toUtf8() << QStringLiteral("\\u2029");
    QTest::newRow("right-to-left override") << utf8(0x202e).toUtf8() << QStringLiteral("\\u202e");
    QTest::newRow("left-to-right isolate") << utf8(0x2066).toUtf8() << QStringLiteral("\\u2066");
    QTest::newRow("Arabic letter mark") << utf8(0x061c).toUtf8() << QStringLiteral("\\u061c");
    QTest::newRow("backslash") << QByteArray("\\u0085") << QStringLiteral("\\\\u0085");
}

void TestBackendLogLines::requestTextIsWrittenEscaped()
{
    QFETCH(QByteArray, text);
    QFETCH(QString, written);
    QVERIFY(start({}));
    // In a path, and in a header value the log quotes.
    RawHttpExchange path(m_service->port(), RawHttpExchange::get("/brindova/api/v1/a" + text + "b"));
    RawHttpExchange coding(m_service->port(),
                           "POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                           "Transfer-Encoding: gzip"
                               + text
                               + "x, chunked\r\nConnection: close\r\n\r\n0\r\n\r\n");
    QTRY_VERIFY(path.done() && coding.done());
    QCOMPARE(coding.status(), 501);
    QTRY_VERIFY2(m_service->log().contains(QStringLiteral("GET /brindova/api/v1/a") + written
                                           + QStringLiteral("b "))
                     && m_service->log().contains(QStringLiteral("transfer coding \"gzip")
                                                  + written + QStringLiteral("x, chunked\"")),
                 qPrintable(m_service->log().right(1000)));
    QCOMPARE(rawCharactersIn(m_service->log()), QString());
}

void TestBackendLogLines::timeOutLinesNameTheClient_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::newRow("body too slow")
        << QByteArray("Content-Length: 100\r\nConnection: close\r\n\r\n{");
    QTest::newRow("trailer too slow")
        << QByteArray("Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n1\r\n{\r\n0\r\n");
}

void TestBackendLogLines::timeOutLinesNameTheClient()
{
    QFETCH(QByteArray, request);
    QVERIFY(start({{QStringLiteral("body_timeout_seconds"), QStringLiteral("1")},
                   {QStringLiteral("body_min_bytes_per_second"), QStringLiteral("1")}}));
    RawHttpExchange slow(m_service->port(),
                         "POST /brindova/api/v1/auth/send-code HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                             + request,
                         QHostAddress(QStringLiteral("127.0.0.9")));
    QTRY_VERIFY(slow.done());
    QCOMPARE(slow.status(), 408);
    QTRY_VERIFY(m_service->log().contains(QLatin1String(" 408: ")));
    const QStringList lines = m_service->log().split(u'\n').filter(QLatin1String(" 408: "));
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines.first().contains(QLatin1String("from 127.0.0.9)")), qPrintable(lines.first()));
}

void TestBackendLogLines::refusalsLeftOutAreCounted_data()
{
    QTest::addColumn<bool>("stop");
    QTest::newRow("after the second") << false;
    QTest::newRow("when the service stops") << true;
}

void TestBackendLogLines::refusalsLeftOutAreCounted()
{
    QFETCH(bool, stop);
    // One connection from an address, held open: every other one from it is
    // refused 429, and logged a line a second at most.
    QVERIFY(start({{QStringLiteral("max_connections_per_client"), QStringLiteral("1")},
                   {QStringLiteral("silent_timeout_seconds"), QStringLiteral("3600")},
                   {QStringLiteral("idle_timeout_seconds"), QStringLiteral("3600")}}));
    QTcpSocket held;
    held.connectToHost(QHostAddress::LocalHost, m_service->port());
    // Taken first, as the system hands connections over in their order.
    QVERIFY(held.waitForConnected(TestWait::kLimitMs));
    constexpr int kRefused = 40;
    std::vector<std::unique_ptr<RawHttpExchange>> refused;
    for (int i = 0; i < kRefused; ++i)
        refused.push_back(std::make_unique<RawHttpExchange>(
            m_service->port(), RawHttpExchange::get("/brindova/api/v1/health")));
    QTRY_VERIFY(std::all_of(refused.cbegin(), refused.cend(),
                            [](const auto &exchange) { return exchange->done(); }));
    for (const auto &exchange : refused)
        QCOMPARE(exchange->status(), 429);

    // Each refusal is in the log: on a line of its own, or counted on a
    // line that tells how many more there were.
    static const QRegularExpression more(
        QStringLiteral("\\(and (\\d+) more like it since the last such line"));
    const auto counted = [this] {
        int count = 0;
        for (const QString &line : m_service->log().split(u'\n')) {
            if (!line.contains(QLatin1String("refused 429")))
                continue;
            const QRegularExpressionMatch match = more.match(line);
            count += match.hasMatch() ? match.captured(1).toInt() : 0;
            // A line of its own follows the time; the count's line quotes it.
            count += line.contains(QLatin1String("Z a connection from 127.0.0.1 refused 429")) ? 1
                                                                                               : 0;
        }
        return count;
    };
    if (stop) {
        m_service->stop();
        QVERIFY(m_service->log().contains(QLatin1String("stopped")));
        QCOMPARE(counted(), kRefused);
    } else {
        QTRY_COMPARE(counted(), kRefused);
    }
}

QTEST_GUILESS_MAIN(TestBackendLogLines)
#include "tst_log_lines.moc"
