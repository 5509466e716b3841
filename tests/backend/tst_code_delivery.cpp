// Codes through the delivery command and the shares of a number's codes:
// a command's output stays out of the service's log but for a marked head,
// ended commands are reaped at once, only a few run at once and none past
// its time (its code then counts as not sent), a code is answered 200 only
// once its command has started with its whole time ahead (503 otherwise),
// clients take their turns in turn (one with commands running behind those
// with none, and a code that found no turn leaves none behind), one client
// holds at most half of the slots, nothing a command starts outlives it or
// the service, and a stranger asking for someone else's number leaves its
// owner a code.
#include "backend_test_base.h"

#include "support/raw_http.h"
#include "support/test_wait.h"

#include <QDir>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <signal.h>

#include <algorithm>

namespace {

const QString kApi = QStringLiteral("/brindova/api/v1");

// The children of `pid` from the kernel's process table: those still
// running, and those that ended and were not reaped.
struct Children
{
    int running = 0;
    int zombies = 0;
};

Children childrenOf(qint64 pid)
{
    Children children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString &entry : entries) {
        bool number = false;
        entry.toLongLong(&number);
        if (!number)
            continue;
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // "pid (comm) state ppid ...": the fields after the command's
        // closing parenthesis.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() < 2 || fields.at(1).toLongLong() != pid)
            continue;
        if (fields.at(0) == "Z")
            ++children.zombies;
        else
            ++children.running;
    }
    return children;
}

// Whether the process runs (a zombie does not).
bool isRunning(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return false;
    const QByteArray text = stat.readAll();
    return !text.mid(text.lastIndexOf(')') + 2).startsWith('Z');
}

QStringList linesOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

bool writeScript(const QString &path, const QString &text)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text.toUtf8()) < 0)
        return false;
    file.close();
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A command that notes its process and a background one it starts, then
// hangs until `release` exists (or its folder is gone).
QString hangingScript(const QString &started, const QString &release)
{
    return QStringLiteral("#!/bin/sh\n"
                          "sleep 600 &\n"
                          "printf '%s %s\\n' \"$$\" \"$!\" >> '%1'\n"
                          "while [ -e '%1' ] && [ ! -e '%2' ]; do sleep 0.05; done\n"
                          "kill $! 2>/dev/null\n")
        .arg(started, release);
}

// A command that notes the number it delivers to; for a number in
// `holding` it then hangs until a file named `release-NUMBER` is in
// `folder` (or the folder is gone). Others end at once.
QString holdingScript(const QString &folder, const QStringList &holding)
{
    return QStringLiteral(
               "#!/bin/sh\n"
               "printf '%s\\n' \"$1\" >> '%1/started.txt'\n"
               "case \" %2 \" in *\" $1 \"*)\n"
               "  while [ -d '%1' ] && [ ! -e \"%1/release-$1\" ]; do sleep 0.05; done;;\n"
               "esac\n")
        .arg(folder, holding.join(QLatin1Char(' ')));
}

int countIn(const QString &text, const QString &part)
{
    return int(text.count(part));
}

} // namespace

class TestBackendCodeDelivery : public BackendTestBase
{
    Q_OBJECT
private slots:
    void initTestCase_data() { addBackendRows(); }
    void init()
    {
        QFETCH_GLOBAL(QString, backend);
        if (backend != QLatin1String("sqlite"))
            QSKIP("Delivering codes and counting their shares do not depend on the database");
    }
    void cleanup() { m_service.reset(); }

    void commandOutputStaysOutOfTheLog();
    void hangingCommandsAreBoundedAndEnded();
    void commandsDoNotOutliveTheService_data();
    void commandsDoNotOutliveTheService();
    void codesAnswered200AreCodesStarted();
    void oneClientCannotFillTheQueue();
    void oneClientLeavesOthersAFreeSlot();
    void aClientRunningCommandsWaitsBehindOthers();
    void anExpiredCodeLeavesNoTurnBehind();
    void whatACommandLeftRunningEndsWithIt();
    void aStrangerLeavesTheOwnerACode_data();
    void aStrangerLeavesTheOwnerACode();

private:
    // `count` code requests at once, for numbers from `firstPhone` on, from
    // the loopback addresses 127.0.0.2 onwards, `perClient` from each.
    std::vector<std::unique_ptr<RawHttpExchange>> askAtOnce(qint64 firstPhone, int count,
                                                            int perClient)
    {
        std::vector<std::unique_ptr<RawHttpExchange>> asked;
        for (int i = 0; i < count; ++i)
            asked.push_back(std::make_unique<RawHttpExchange>(
                m_service->port(),
                RawHttpExchange::post(kApi + QStringLiteral("/auth/send-code"),
                                      {{QStringLiteral("phone"), QString::number(firstPhone + i)}}),
                QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i / perClient))));
        return asked;
    }

    // Asks for a code for `phone` from `from` (another loopback address is
    // another client); the status.
    int askCode(const QString &phone, const QHostAddress &from = {})
    {
        const RawHttpExchange asked(m_service->port(),
                                    RawHttpExchange::post(kApi + QStringLiteral("/auth/send-code"),
                                                          {{QStringLiteral("phone"), phone}}),
                                    from);
        if (!QTest::qWaitFor([&asked] { return asked.done(); }, TestWait::kLimitMs))
            return 0;
        return asked.status();
    }

    // A code request for `phone` from `from`, under way; returns once the
    // service has handed it to the delivery command (or it was answered).
    std::unique_ptr<RawHttpExchange> askUntilHandedOver(const QString &phone,
                                                        const QHostAddress &from)
    {
        auto asked = std::make_unique<RawHttpExchange>(
            m_service->port(),
            RawHttpExchange::post(kApi + QStringLiteral("/auth/send-code"),
                                  {{QStringLiteral("phone"), phone}}),
            from);
        const QString handed
            = QStringLiteral("verification code for %1 (auth) handed to the delivery command")
                  .arg(phone);
        if (!QTest::qWaitFor([&] { return m_service->log().contains(handed) || asked->done(); },
                             TestWait::kLimitMs))
            qWarning("the code for %s was never handed over", qPrintable(phone));
        return asked;
    }

    static int statusOnceDone(const RawHttpExchange &asked)
    {
        if (!QTest::qWaitFor([&asked] { return asked.done(); }, TestWait::kLimitMs))
            return 0;
        return asked.status();
    }

    int storedCodes()
    {
        return m_service->query(QStringLiteral("SELECT COUNT(*) FROM verification_codes"))
            .value(0)
            .toInt();
    }
};

void TestBackendCodeDelivery::commandOutputStaysOutOfTheLog()
{
    QTemporaryDir dir;
    const QString delivered = dir.filePath(QStringLiteral("delivered.txt"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    // 4 MB of lines that read like the service's own code lines, on both
    // outputs, then the delivery.
    QVERIFY(writeScript(script,
                        QStringLiteral("#!/bin/sh\n"
                                       "yes 'verification code for 13900000000 (auth): 123456' "
                                       "| head -c 3000000\n"
                                       "yes 'verification code for 13900000001 (auth): 654321' "
                                       "| head -c 1000000 >&2\n"
                                       "printf '%s\\n' \"$1\" >> '%1'\n")
                            .arg(delivered)));
    START_SERVICE({{QStringLiteral("code_command"), script}});
    const QStringList phones {QStringLiteral("13800000301"), QStringLiteral("13800000302"),
                              QStringLiteral("13800000303")};
    const qsizetype logBefore = m_service->log().size();
    for (const QString &phone : phones)
        QCOMPARE(askCode(phone), 200);
    QTRY_COMPARE(linesOf(delivered).size(), 3);
    // Each command's end is logged once it is reaped (or, where its output
    // went to the log, the log has grown past all bounds).
    constexpr qsizetype kLogBound = 32 * 1024;
    QTRY_VERIFY(countIn(m_service->log(), QStringLiteral("ended: delivered")) == 3
                || m_service->log().size() - logBefore > kLogBound);
    const QString log = m_service->log().mid(logBefore);
    qInfo("the log grew by %lld bytes for %d codes", qint64(log.toUtf8().size()),
          int(phones.size()));
    QVERIFY2(log.toUtf8().size() <= kLogBound,
             qPrintable(QStringLiteral("the log grew by %1 bytes").arg(log.toUtf8().size())));
    // What the command printed is there, on lines marked as its own.
    for (const QString &phone : phones)
        QVERIFY(log.contains(QStringLiteral("code delivery command for %1 wrote: "
                                            "verification code for 13900000000")
                                 .arg(phone)));
    for (const QString &line : log.split(QLatin1Char('\n'))) {
        if (line.contains(QLatin1String("verification code for 1390000000")))
            QVERIFY2(line.contains(QLatin1String(" code delivery command for 138000003")),
                     qPrintable(line.left(200)));
    }
    // Ended commands were reaped as they ended: no zombie waits for the
    // next code.
    const Children children = childrenOf(m_service->processId());
    QCOMPARE(children.zombies, 0);
    QCOMPARE(children.running, 0);
    // Delivered codes stay.
    QCOMPARE(storedCodes(), 3);
}

void TestBackendCodeDelivery::hangingCommandsAreBoundedAndEnded()
{
    QTemporaryDir dir;
    const QString started = dir.filePath(QStringLiteral("started.txt"));
    const QString release = dir.filePath(QStringLiteral("release"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    QVERIFY(writeScript(script, hangingScript(started, release)));
    const auto releaseAll = qScopeGuard([&release] { QFile(release).open(QIODevice::WriteOnly); });
    constexpr int kAtOnce = 2;
    constexpr int kLimitSeconds = 2;
    START_SERVICE(
        {{QStringLiteral("code_command"), script},
         {QStringLiteral("max_code_commands"), QString::number(kAtOnce)},
         {QStringLiteral("code_command_timeout_seconds"), QString::number(kLimitSeconds)}});
    constexpr int kCodes = 5;
    // From as many clients: one client alone would hold only one of the
    // two slots.
    for (int i = 0; i < kCodes; ++i)
        QCOMPARE(askCode(QStringLiteral("1380000040%1").arg(i),
                         QHostAddress(QStringLiteral("127.0.0.%1").arg(2 + i))),
                 200);
    // Every code's delivery ends: its command ended at the time limit, or
    // no turn came within it. Meanwhile no more than two run at once (or,
    // unbounded, all five hang).
    const QString ended = QStringLiteral("did not end within %1 s").arg(kLimitSeconds);
    const QString notStarted = QStringLiteral("code delivery command not started for");
    int mostAtOnce = 0;
    QTRY_VERIFY([&] {
        mostAtOnce = std::max(mostAtOnce, childrenOf(m_service->processId()).running);
        return countIn(m_service->log(), ended) + countIn(m_service->log(), notStarted) == kCodes
            || mostAtOnce > kAtOnce;
    }());
    const QStringList runs = linesOf(started);
    qInfo("commands started: %d, at once at most: %d", int(runs.size()), mostAtOnce);
    QVERIFY2(mostAtOnce <= kAtOnce, qPrintable(QString::number(mostAtOnce)));
    QVERIFY(runs.size() >= kAtOnce);
    QCOMPARE(countIn(m_service->log(), ended), int(runs.size()));
    QCOMPARE(countIn(m_service->log(), notStarted), kCodes - int(runs.size()));
    // The ended commands, and what they started, are gone, and reaped.
    for (const QString &run : runs) {
        for (const QString &pid : run.split(QLatin1Char(' ')))
            QTRY_VERIFY2(!isRunning(pid.toLongLong()), qPrintable(pid));
    }
    const Children children = childrenOf(m_service->processId());
    QCOMPARE(children.zombies, 0);
    QCOMPARE(children.running, 0);
    // None of the codes went out: each is withdrawn, so its number may ask
    // again at once.
    QTRY_COMPARE(storedCodes(), 0);
}

void TestBackendCodeDelivery::commandsDoNotOutliveTheService_data()
{
    QTest::addColumn<int>("graceSeconds");
    QTest::addColumn<bool>("releasedInTheGrace");
    // A command that ends within the grace period delivers its code; one
    // that outlasts it is ended with the service.
    QTest::newRow("ends within the grace") << 60 << true;
    QTest::newRow("outlasts the grace") << 1 << false;
}

void TestBackendCodeDelivery::commandsDoNotOutliveTheService()
{
    QFETCH(int, graceSeconds);
    QFETCH(bool, releasedInTheGrace);
    QTemporaryDir dir;
    const QString started = dir.filePath(QStringLiteral("started.txt"));
    const QString release = dir.filePath(QStringLiteral("release"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    QVERIFY(writeScript(script, hangingScript(started, release)));
    const auto releaseAll = qScopeGuard([&release] { QFile(release).open(QIODevice::WriteOnly); });
    START_SERVICE({{QStringLiteral("code_command"), script},
                   {QStringLiteral("shutdown_grace_seconds"), QString::number(graceSeconds)}});
    QCOMPARE(askCode(QStringLiteral("13800000501")), 200);
    QTRY_COMPARE(linesOf(started).size(), 1);
    m_service->terminate();
    QTRY_VERIFY(m_service->log().contains(QLatin1String("stopping: no new connections")));
    if (releasedInTheGrace)
        QVERIFY(QFile(release).open(QIODevice::WriteOnly));
    QVERIFY(m_service->waitForExit(TestWait::kLimitMs));
    QCOMPARE(m_service->exitCode(), 0);
    const QString log = m_service->log();
    if (releasedInTheGrace) {
        QVERIFY2(log.contains(QLatin1String("code delivery command for 13800000501 ended: "
                                            "delivered")),
                 qPrintable(log.right(2000)));
        QCOMPARE(storedCodes(), 1);
    } else {
        QVERIFY2(log.contains(QLatin1String("code delivery command for 13800000501 was ended as "
                                            "the service stopped")),
                 qPrintable(log.right(2000)));
        QCOMPARE(storedCodes(), 0);
    }
    // Nothing of the command runs once the service is gone.
    for (const QString &pid : linesOf(started).value(0).split(QLatin1Char(' ')))
        QTRY_VERIFY2(!isRunning(pid.toLongLong()), qPrintable(pid));
}

void TestBackendCodeDelivery::codesAnswered200AreCodesStarted()
{
    QTemporaryDir dir;
    const QString started = dir.filePath(QStringLiteral("started.txt"));
    const QString delivered = dir.filePath(QStringLiteral("delivered.txt"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    // A delivery that takes half a second.
    QVERIFY(writeScript(script,
                        QStringLiteral("#!/bin/sh\nprintf '%s\\n' \"$1\" >> '%1'\n"
                                       "sleep 0.5\nprintf '%s\\n' \"$1\" >> '%2'\n")
                            .arg(started, delivered)));
    // Two at once, each with two seconds. Far more codes are asked for at
    // once than that lets out while they may wait for their turn.
    START_SERVICE({{QStringLiteral("code_command"), script},
                   {QStringLiteral("max_code_commands"), QStringLiteral("2")},
                   {QStringLiteral("code_command_timeout_seconds"), QStringLiteral("2")}});
    constexpr int kClients = 8;
    constexpr int kEach = 5;
    const auto asked = askAtOnce(13800001000, kClients * kEach, kEach);
    QTRY_VERIFY_WITH_TIMEOUT(std::all_of(asked.cbegin(), asked.cend(),
                                         [](const auto &exchange) { return exchange->done(); }),
                             TestWait::kLimitMs);
    const auto withStatus = [&asked](int status) {
        return int(std::count_if(asked.cbegin(), asked.cend(), [status](const auto &exchange) {
            return exchange->status() == status;
        }));
    };
    const int promised = withStatus(200);
    qInfo("%d codes asked: %d answered 200, %d answered 503, %d commands started", kClients * kEach,
          promised, withStatus(503), int(linesOf(started).size()));
    QCOMPARE(promised + withStatus(503), kClients * kEach);
    QVERIFY(promised > 0);
    // 200 means the command has started, with its whole time ahead: every
    // code answered 200 goes out, and only those.
    QCOMPARE(int(linesOf(started).size()), promised);
    QTRY_COMPARE(int(linesOf(delivered).size()), promised);
    QVERIFY(!m_service->log().contains(QLatin1String("did not end within")));
    // The codes answered 503 were withdrawn: their numbers may ask again.
    QTRY_COMPARE(storedCodes(), promised);
}

void TestBackendCodeDelivery::oneClientCannotFillTheQueue()
{
    QTemporaryDir dir;
    const QString delivered = dir.filePath(QStringLiteral("delivered.txt"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    QVERIFY(writeScript(script,
                        QStringLiteral("#!/bin/sh\nsleep 1\nprintf '%s\\n' \"$1\" >> "
                                       "'%1'\n")
                            .arg(delivered)));
    // One at a time, each with three seconds from its hand-over as the
    // code's time used to be counted: a queue served in order of arrival
    // would leave a code behind a client's twelve without a turn.
    START_SERVICE({{QStringLiteral("code_command"), script},
                   {QStringLiteral("max_code_commands"), QStringLiteral("1")},
                   {QStringLiteral("code_command_timeout_seconds"), QStringLiteral("3")}});
    const auto flood = askAtOnce(13800002000, 12, 12);
    QTRY_VERIFY(m_service->log().contains(QLatin1String("code delivery command started for")));
    // Another reader's code takes the next turn.
    const QString owner = QStringLiteral("13800002999");
    QCOMPARE(askCode(owner, QHostAddress(QStringLiteral("127.0.0.3"))), 200);
    QTRY_VERIFY_WITH_TIMEOUT(linesOf(delivered).contains(owner), TestWait::kLimitMs);
    QTRY_VERIFY(std::all_of(flood.cbegin(), flood.cend(),
                            [](const auto &exchange) { return exchange->done(); }));
}

void TestBackendCodeDelivery::oneClientLeavesOthersAFreeSlot()
{
    QTemporaryDir dir;
    QStringList flood;
    for (int i = 0; i < 8; ++i)
        flood << QStringLiteral("1380000410%1").arg(i);
    const QString stranger = QStringLiteral("13800004200");
    QVERIFY(writeScript(dir.filePath(QStringLiteral("deliver.sh")),
                        holdingScript(dir.path(), flood + QStringList {stranger})));
    const auto releaseAll = qScopeGuard([&dir] { dir.remove(); });
    // Eight slots; one client asks eight codes at once, each of whose
    // commands hangs.
    START_SERVICE({{QStringLiteral("code_command"), dir.filePath(QStringLiteral("deliver.sh"))},
                   {QStringLiteral("max_code_commands"), QStringLiteral("8")},
                   {QStringLiteral("code_command_wait_seconds"), QStringLiteral("1")}});
    const QHostAddress flooder(QStringLiteral("127.0.0.2"));
    std::vector<std::unique_ptr<RawHttpExchange>> asked;
    for (const QString &phone : flood)
        asked.push_back(askUntilHandedOver(phone, flooder));
    // Another reader's code starts at once, in a slot the first client
    // could not take (not 503 once no turn came within a second).
    const auto strangers = askUntilHandedOver(stranger, QHostAddress(QStringLiteral("127.0.0.3")));
    QCOMPARE(statusOnceDone(*strangers), 200);
    // The first client held at most half of the slots; its other codes
    // found no turn while its commands hung.
    int promised = 0;
    for (const auto &exchange : asked)
        promised += statusOnceDone(*exchange) == 200 ? 1 : 0;
    qInfo("one client asked 8 codes: %d started", promised);
    QCOMPARE(promised, 4);
    QTRY_COMPARE(linesOf(dir.filePath(QStringLiteral("started.txt"))).size(), 5);
    QVERIFY(linesOf(dir.filePath(QStringLiteral("started.txt"))).contains(stranger));
}

void TestBackendCodeDelivery::aClientRunningCommandsWaitsBehindOthers()
{
    QTemporaryDir dir;
    const QString first = QStringLiteral("13800004301");
    const QString second = QStringLiteral("13800004302");
    QVERIFY(writeScript(dir.filePath(QStringLiteral("deliver.sh")),
                        holdingScript(dir.path(), {first, second})));
    const auto releaseAll = qScopeGuard([&dir] { dir.remove(); });
    START_SERVICE({{QStringLiteral("code_command"), dir.filePath(QStringLiteral("deliver.sh"))},
                   {QStringLiteral("max_code_commands"), QStringLiteral("2")}});
    const QHostAddress x(QStringLiteral("127.0.0.2"));
    const QHostAddress y(QStringLiteral("127.0.0.3"));
    const QHostAddress z(QStringLiteral("127.0.0.4"));
    const QString started = dir.filePath(QStringLiteral("started.txt"));
    // Two clients hold both slots.
    QCOMPARE(askCode(first, x), 200);
    QTRY_COMPARE(linesOf(started).size(), 1);
    QCOMPARE(askCode(second, y), 200);
    QTRY_COMPARE(linesOf(started).size(), 2);
    // The first of them asks again, then a client with nothing running.
    const QString again = QStringLiteral("13800004303");
    const QString newcomer = QStringLiteral("13800004304");
    const auto fromX = askUntilHandedOver(again, x);
    const auto fromZ = askUntilHandedOver(newcomer, z);
    QVERIFY(!fromX->done() && !fromZ->done());
    // A slot comes free: the newcomer's code takes it, though asked later.
    QVERIFY(QFile(dir.filePath(QStringLiteral("release-") + second)).open(QIODevice::WriteOnly));
    QCOMPARE(statusOnceDone(*fromZ), 200);
    QTRY_VERIFY(linesOf(started).contains(newcomer));
    QVERIFY2(!linesOf(started).contains(again),
             qPrintable(linesOf(started).join(QLatin1Char(' '))));
    // Once the first client's command ends, its next code starts.
    QVERIFY(QFile(dir.filePath(QStringLiteral("release-") + first)).open(QIODevice::WriteOnly));
    QCOMPARE(statusOnceDone(*fromX), 200);
    QTRY_VERIFY(linesOf(started).contains(again));
    QCOMPARE(linesOf(started), QStringList({first, second, newcomer, again}));
}

void TestBackendCodeDelivery::anExpiredCodeLeavesNoTurnBehind()
{
    QTemporaryDir dir;
    const QString holder = QStringLiteral("13800004401");
    QVERIFY(writeScript(dir.filePath(QStringLiteral("deliver.sh")),
                        holdingScript(dir.path(), {holder})));
    const auto releaseAll = qScopeGuard([&dir] { dir.remove(); });
    START_SERVICE({{QStringLiteral("code_command"), dir.filePath(QStringLiteral("deliver.sh"))},
                   {QStringLiteral("max_code_commands"), QStringLiteral("1")},
                   {QStringLiteral("code_command_wait_seconds"), QStringLiteral("3")}});
    const QHostAddress a(QStringLiteral("127.0.0.2"));
    const QHostAddress b(QStringLiteral("127.0.0.3"));
    const QString started = dir.filePath(QStringLiteral("started.txt"));
    QCOMPARE(askCode(holder, QHostAddress(QStringLiteral("127.0.0.4"))), 200);
    QTRY_COMPARE(linesOf(started).size(), 1);
    // A's code finds no turn while the one slot is held.
    QCOMPARE(askCode(QStringLiteral("13800004402"), a), 503);
    // B asks, then A again: B's code comes first.
    const auto fromB = askUntilHandedOver(QStringLiteral("13800004403"), b);
    const auto fromA = askUntilHandedOver(QStringLiteral("13800004404"), a);
    QVERIFY(!fromB->done() && !fromA->done());
    QVERIFY(QFile(dir.filePath(QStringLiteral("release-") + holder)).open(QIODevice::WriteOnly));
    QCOMPARE(statusOnceDone(*fromB), 200);
    QCOMPARE(statusOnceDone(*fromA), 200);
    QTRY_VERIFY(linesOf(started).size() >= 3);
    QCOMPARE(linesOf(started),
             QStringList({holder, QStringLiteral("13800004403"), QStringLiteral("13800004404")}));
}

void TestBackendCodeDelivery::whatACommandLeftRunningEndsWithIt()
{
    QTemporaryDir dir;
    const QString started = dir.filePath(QStringLiteral("started.txt"));
    const QString script = dir.filePath(QStringLiteral("deliver.sh"));
    // A delivery that leaves two processes behind and ends at once: one in
    // its process group, one in a group of its own in its session.
    QVERIFY(writeScript(script,
                        QStringLiteral("#!/bin/bash\n"
                                       "sleep 600 &\n"
                                       "echo $! >> '%1'\n"
                                       "set -m\n"
                                       "sleep 600 &\n"
                                       "echo $! >> '%1'\n")
                            .arg(started)));
    START_SERVICE({{QStringLiteral("code_command"), script}});
    QCOMPARE(askCode(QStringLiteral("13800003001")), 200);
    QTRY_VERIFY(m_service->log().contains(
        QLatin1String("code delivery command for 13800003001 ended: delivered")));
    const QStringList left = linesOf(started);
    QCOMPARE(left.size(), 2);
    const auto killLeft = qScopeGuard([&left] {
        for (const QString &pid : left)
            if (isRunning(pid.toLongLong()))
                ::kill(pid_t(pid.toLongLong()), SIGKILL);
    });
    for (const QString &pid : left)
        QTRY_VERIFY2(!isRunning(pid.toLongLong()), qPrintable(pid));
    // Its code went out all the same.
    QCOMPARE(storedCodes(), 1);
}

void TestBackendCodeDelivery::aStrangerLeavesTheOwnerACode_data()
{
    QTest::addColumn<int>("perAddress");
    QTest::addColumn<int>("strangerGets");
    QTest::addColumn<int>("ownerGets");
    QTest::newRow("1 an hour") << 1 << 1 << 1;
    QTest::newRow("2 an hour") << 2 << 1 << 1;
    QTest::newRow("3 an hour") << 3 << 2 << 1;
    QTest::newRow("10 an hour") << 10 << 5 << 5;
}

void TestBackendCodeDelivery::aStrangerLeavesTheOwnerACode()
{
    QFETCH(int, perAddress);
    QFETCH(int, strangerGets);
    QFETCH(int, ownerGets);
    START_SERVICE({{QStringLiteral("codes_per_address_per_hour"), QString::number(perAddress)},
                   {QStringLiteral("code_resend_seconds"), QStringLiteral("0")}});
    const QString phone = QStringLiteral("13800000601");
    const QHostAddress stranger(QStringLiteral("127.0.0.1"));
    const QHostAddress owner(QStringLiteral("127.0.0.2"));
    int gotByStranger = 0;
    while (gotByStranger <= perAddress && askCode(phone, stranger) == 200)
        ++gotByStranger;
    QCOMPARE(gotByStranger, strangerGets);
    int gotByOwner = 0;
    while (gotByOwner <= perAddress && askCode(phone, owner) == 200)
        ++gotByOwner;
    QCOMPARE(gotByOwner, ownerGets);
    // A third client finds the hour used up.
    QCOMPARE(askCode(phone, QHostAddress(QStringLiteral("127.0.0.3"))), 429);
}

QTEST_GUILESS_MAIN(TestBackendCodeDelivery)
#include "tst_code_delivery.moc"
