#include "platform/single_instance.h"
#include "support/test_wait.h"

#include <QFile>
#include <QLocalServer>
#include <QLocalSocket>
#include <QTemporaryDir>
#include <QtConcurrent/QtConcurrentRun>
#include <QtTest/QtTest>

#include <memory>
#include <utility>

namespace {

// The sender blocks, as a second launch does, so it runs on another thread
// while this one serves.
bool forwardFromAnotherThread(const QString &serverName, const QStringList &files)
{
    QFuture<bool> sent = QtConcurrent::run([serverName, files] {
        SingleInstance sender(serverName);
        return sender.forwardToRunningInstance(files, 5000);
    });
    while (!sent.isFinished())
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    return sent.result();
}

} // namespace

class TestSingleInstance : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    int m_serial = 0;

    QString freshName() { return m_dir.filePath(QStringLiteral("sock%1").arg(++m_serial)); }

private slots:
    void secondLaunchHandsOverItsFiles()
    {
        const QString name = freshName();
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::filesReceived);

        const QStringList files = {QStringLiteral("/home/u/书/一本书.pdf"),
                                   QStringLiteral("/tmp/with\nnewline.epub")};
        QVERIFY(forwardFromAnotherThread(name, files));
        QTRY_COMPARE(received.size(), 1);
        QCOMPARE(received.first().first().toStringList(), files);

        // A launch without files only brings the window forward.
        QVERIFY(forwardFromAnotherThread(name, {}));
        QTRY_COMPARE(received.size(), 2);
        QVERIFY(received.last().first().toStringList().isEmpty());
    }

    void nobodyListening()
    {
        SingleInstance alone(freshName());
        QVERIFY(!alone.forwardToRunningInstance({QStringLiteral("/a.epub")}, 500));
    }

    void socketLeftByACrashIsReplaced()
    {
        const QString name = freshName();
        // A socket file nobody serves, as a crashed run leaves it.
        {
            QLocalServer crashed;
            QVERIFY(crashed.listen(name));
        }
        if (!QFile::exists(name)) {
            QFile stale(name);
            QVERIFY(stale.open(QIODevice::WriteOnly));
        }
        SingleInstance next(name);
        QVERIFY(next.listen());
        QVERIFY(next.isListening());
    }

    void secondServerDoesNotStealTheSocket()
    {
        const QString name = freshName();
        SingleInstance first(name);
        QVERIFY(first.listen());
        SingleInstance second(name);
        QVERIFY(!second.listen());
        QSignalSpy received(&first, &SingleInstance::filesReceived);
        QVERIFY(forwardFromAnotherThread(name, {QStringLiteral("/b.pdf")}));
        QTRY_COMPARE(received.size(), 1);
    }

    // A window still starting up takes a launch's files once its event loop
    // runs, on a busy machine long after the launch began to wait: the launch
    // waits for its answer and ends, instead of giving up and running as a
    // second window beside it. A window that ends without answering leaves
    // its place to the launch.
    void launchWaitsForAWindowSlowToAnswer_data()
    {
        QTest::addColumn<bool>("windowAnswers");
        QTest::newRow("answers late") << true;
        QTest::newRow("ends without answering") << false;
    }

    void launchWaitsForAWindowSlowToAnswer()
    {
        QFETCH(bool, windowAnswers);
        const QString name = freshName();
        // The window, set up as a running instance sets itself up: the
        // lock beside the socket, then the socket. It answers only when the
        // test does.
        auto lock = std::make_unique<SingleInstance>(name);
        QVERIFY(lock->listen());
        lock->stopListening();
        QLocalServer window;
        QVERIFY(window.listen(name));
        QFuture<std::pair<bool, bool>> launch = QtConcurrent::run([name] {
            SingleInstance later(name);
            const bool handedOver = later.forwardOrListen({QStringLiteral("/a.epub")}, 100)
                == SingleInstance::Start::handedOver;
            return std::make_pair(handedOver, later.isListening());
        });
        QVERIFY(window.waitForNewConnection(TestWait::kLimitMs));
        std::unique_ptr<QLocalSocket> socket(window.nextPendingConnection());
        QVERIFY(socket);
        while (!socket->canReadLine())
            QVERIFY(socket->waitForReadyRead(TestWait::kLimitMs));
        QCOMPARE(socket->readLine(), QByteArray("{\"files\":[\"/a.epub\"]}\n"));
        if (windowAnswers) {
            // Busy far past the launch's own limit (100 ms, and at least a
            // second for each wait).
            QThread::msleep(2500);
            // (A launch that gave up has closed its end: the answer is lost.)
            socket->write("ok\n");
            socket->waitForBytesWritten(TestWait::kLimitMs);
        } else {
            lock.reset();
            window.close();
            socket->abort();
        }
        QVERIFY(QTest::qWaitFor([&launch] { return launch.isFinished(); }, TestWait::kLimitMs));
        const auto [handedOver, listening] = launch.result();
        QVERIFY2(handedOver == windowAnswers,
                 windowAnswers ? "the launch gave up on the window" : "the launch handed over");
        QVERIFY2(listening == !windowAnswers,
                 windowAnswers ? "the launch runs as a second window" : "the launch did not take over");
    }

    // An instance that is quitting takes no files (they would be lost with
    // it) and keeps its claim: a launch meanwhile waits, never runs beside
    // it, and takes over once it has ended; one that never ends is not run
    // beside either.
    void quittingInstanceKeepsItsClaim()
    {
        const QString name = freshName();
        auto ending = std::make_unique<SingleInstance>(name);
        QVERIFY(ending->listen());
        ending->stopListening();
        QVERIFY(!QFile::exists(name));
        {
            SingleInstance launch(name);
            QCOMPARE(launch.forwardOrListen({QStringLiteral("/a.epub")}, 200),
                     SingleInstance::Start::otherStillThere);
            QVERIFY(!launch.isListening());
        }
        QFuture<std::pair<SingleInstance::Start, bool>> launch = QtConcurrent::run([name] {
            SingleInstance later(name);
            const SingleInstance::Start start
                = later.forwardOrListen({QStringLiteral("/a.epub")}, TestWait::kLimitMs);
            return std::make_pair(start, later.isListening());
        });
        // Still waiting while the claim is held.
        QTest::qWait(300);
        QVERIFY(!launch.isFinished());
        ending.reset();
        QVERIFY(QTest::qWaitFor([&launch] { return launch.isFinished(); }, TestWait::kLimitMs));
        QCOMPARE(launch.result().first, SingleInstance::Start::running);
        QVERIFY(launch.result().second);
    }

    void malformedMessagesAreRefused_data()
    {
        QTest::addColumn<QByteArray>("message");
        QTest::addColumn<QStringList>("expected"); // empty: refused
        QTest::newRow("not json") << QByteArray("hello\n") << QStringList();
        QTest::newRow("no list") << QByteArray("{\"files\": 3}\n") << QStringList();
        QTest::newRow("relative paths dropped")
            << QByteArray("{\"files\": [\"rel/a.epub\", \"/abs/b.epub\", 4]}\n")
            << QStringList{QStringLiteral("/abs/b.epub")};
    }

    void malformedMessagesAreRefused()
    {
        QFETCH(QByteArray, message);
        QFETCH(QStringList, expected);
        const QString name = freshName();
        SingleInstance running(name);
        QVERIFY(running.listen());
        QSignalSpy received(&running, &SingleInstance::filesReceived);
        QLocalSocket socket;
        socket.connectToServer(name);
        QVERIFY(socket.waitForConnected(2000));
        socket.write(message);
        socket.flush();
        if (expected.isEmpty()) {
            QTRY_COMPARE(socket.state(), QLocalSocket::UnconnectedState);
            QCOMPARE(received.size(), 0);
        } else {
            QTRY_COMPARE(received.size(), 1);
            QCOMPARE(received.first().first().toStringList(), expected);
        }
    }

    void filesFromArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("expected");
        QTest::newRow("none") << QStringList{QStringLiteral("brindova")} << QStringList();
        QTest::newRow("paths and urls")
            << QStringList{QStringLiteral("brindova"), QStringLiteral("book.epub"),
                           QStringLiteral("/abs/x.pdf"), QStringLiteral("file:///abs/y%20z.txt")}
            << QStringList{QStringLiteral("/work/dir/book.epub"), QStringLiteral("/abs/x.pdf"),
                           QStringLiteral("/abs/y z.txt")};
        QTest::newRow("options skipped until --")
            << QStringList{QStringLiteral("brindova"), QStringLiteral("--verbose"),
                           QStringLiteral("--"), QStringLiteral("-dash.epub")}
            << QStringList{QStringLiteral("/work/dir/-dash.epub")};
        QTest::newRow("remote url ignored")
            << QStringList{QStringLiteral("brindova"), QStringLiteral("file://host/share/a.epub")}
            << QStringList();
    }

    void filesFromArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, expected);
        QCOMPARE(SingleInstance::filesFromArguments(arguments, QStringLiteral("/work/dir")), expected);
    }

    void serverNameDependsOnTheDocumentsFolder()
    {
        const QString a = SingleInstance::defaultServerName(QStringLiteral("/data/one"));
        QCOMPARE(a, SingleInstance::defaultServerName(QStringLiteral("/data/one")));
        QVERIFY(a != SingleInstance::defaultServerName(QStringLiteral("/data/two")));
        QVERIFY(QFileInfo(a).fileName().startsWith(QStringLiteral("brindova-")));
    }
};

QTEST_GUILESS_MAIN(TestSingleInstance)
#include "tst_single_instance.moc"
