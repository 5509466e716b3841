// The real program, started as a user starts it: a second launch with a
// book ("open with" in a file manager) hands the book to the running window
// and ends cleanly, however often it happens, and the book opens once.
// Quitting is prompt while a costly page draws, and a launch while the
// program ends waits for it and then runs, never beside it.
#include "platform/single_instance.h"
#include "storage/preference_store.h"
#include "storage/sqlite_store.h"
#include "support/child_processes.h"
#include "support/epub_fixture.h"
#include "support/named_pipe.h"
#include "support/silent_speech_server.h"
#include "support/test_env.h"
#include "utils/storage_helper.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const QString kQuitting = QStringLiteral("[System][Window] Quitting");
// Ready, or not: either way the speech service has started.
const QString kSpeechStarted = QStringLiteral("[TTS][Status]");
const QString kSpeechFailed = QStringLiteral("[TTS] Status check failed");
const QString kSpeechLeftBehind
    = QStringLiteral("[TTS] Speech engine did not shut down; leaving it behind");
const QString kSpeechBusyAtExit
    = QStringLiteral("[TTS] Speech engine still busy at exit; ending without waiting");
const QString kWaitingForOther = QStringLiteral("Another Brindova is ending or starting");

// An SVG page that takes the renderer many minutes: a page-sized blur on
// each of thousands of shapes, given by a style sheet.
QByteArray costlyPage()
{
    return (QStringLiteral(
                "<svg xmlns='http://www.w3.org/2000/svg' width='400' height='400'>"
                "<style>rect { filter: url(#f) }</style>"
                "<defs><filter id='f'><feGaussianBlur stdDeviation='60'/></filter></defs>")
            + QStringLiteral("<rect width='400' height='400' fill='red'/>").repeated(3000)
            + QStringLiteral("</svg>"))
        .toUtf8();
}

// The program's log lines that this test waits for.
const QString kWindowShown = QStringLiteral("Main window shown");
const QString kReceived = QStringLiteral("[Incoming] 收到文件: path=");
const QString kAlreadyOpen = QStringLiteral("[Incoming] Book already open, shown");
const QString kReaderOpened = QStringLiteral("[EpubV3][Router] Opened V3 shell: bookId=");

const QString kAlreadyOpening = QStringLiteral("[Incoming] Book already opening, shown");
const QString kRefused = QStringLiteral("[Incoming][Error] 打开文件失败: ");

constexpr int kSecondLaunches = 50;

class Program
{
public:
    explicit Program(const QProcessEnvironment &environment)
    {
        m_process.setProcessEnvironment(environment);
        m_process.setProcessChannelMode(QProcess::MergedChannels);
        QObject::connect(&m_process, &QProcess::readyRead,
                         [this] { m_output += QString::fromUtf8(m_process.readAll()); });
        // What it wrote last, as it ended.
        QObject::connect(&m_process, &QProcess::finished,
                         [this] { m_output += QString::fromUtf8(m_process.readAll()); });
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(TestWait::kLimitMs);
        }
        // A failed check shows only the start of what it wrote: the whole
        // of it, to tell what the program did.
        if (QTest::currentTestFailed() && !m_output.isEmpty())
            qInfo().noquote() << "What the program wrote:\n" + m_output;
    }

    void start(const QStringList &arguments = {})
    {
        m_process.start(QStringLiteral(BRINDOVA_PROGRAM_EXECUTABLE), arguments);
    }
    QProcess &process() { return m_process; }
    int count(const QString &line) const { return int(m_output.count(line)); }
    const QString &output() const { return m_output; }

private:
    QProcess m_process;
    QString m_output;
};

// Folders of a user of their own, past the welcome screen (where handed
// files would wait), and the environment the program runs in there.
struct UserFolders
{
    QTemporaryDir root;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();

    bool prepare()
    {
        if (!root.isValid())
            return false;
        const QDir dir(root.path());
        for (const char *folder : {"home", "data", "config", "runtime"}) {
            if (!dir.mkpath(QString::fromLatin1(folder)))
                return false;
        }
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        {
            PreferenceStore preferences(dir.filePath(QStringLiteral("config/preferences.ini")));
            preferences.setBool(QStringLiteral("theme_onboarding_done"), true);
        }
        environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"),
                           dir.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"),
                           dir.filePath(QStringLiteral("home/.config")));
        environment.insert(QStringLiteral("BRINDOVA_DATA_DIR"),
                           dir.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("BRINDOVA_CONFIG_DIR"),
                           dir.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));
        return true;
    }

    QString path(const QString &relative) const { return QDir(root.path()).filePath(relative); }

    // The books stored in the program's database (-1 when it cannot be read).
    int storedBooks() const
    {
        int count = -1;
        const QString connection = QStringLiteral("storedBooks");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
            db.setDatabaseName(path(QStringLiteral("data/") + SqliteStore::databaseFileName));
            if (db.open()) {
                QSqlQuery query(db);
                if (query.exec(QStringLiteral("SELECT COUNT(*) FROM Book")) && query.next())
                    count = query.value(0).toInt();
                else
                    qWarning("the books could not be counted: %s",
                             qPrintable(query.lastError().text()));
            } else {
                qWarning("the database did not open: %s", qPrintable(db.lastError().text()));
            }
        }
        QSqlDatabase::removeDatabase(connection);
        return count;
    }

    // The socket the program listens on for handed-over files.
    QString serverName() const
    {
        const QByteArray saved = qgetenv("XDG_RUNTIME_DIR");
        qputenv("XDG_RUNTIME_DIR", path(QStringLiteral("runtime")).toLocal8Bit());
        const QString name = SingleInstance::defaultServerName(path(QStringLiteral("data")));
        qputenv("XDG_RUNTIME_DIR", saved);
        return name;
    }

    // The files in the program's library folder.
    int libraryFiles() const
    {
        return int(QDir(path(QStringLiteral("data/") + StorageHelper::libraryFolderName))
                       .entryList(QDir::Files)
                       .size());
    }
};

} // namespace

class TestSecondLaunch : public QObject
{
    Q_OBJECT

private slots:
    void handsOverTheBookAndExitsCleanly()
    {
        QTemporaryDir root;
        QVERIFY(root.isValid());
        const QDir dir(root.path());
        for (const char *folder : {"home", "data", "config", "runtime"})
            QVERIFY(dir.mkpath(QString::fromLatin1(folder)));
        QFile::setPermissions(dir.filePath(QStringLiteral("runtime")),
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Past the welcome screen, where handed files would wait.
        {
            PreferenceStore preferences(dir.filePath(QStringLiteral("config/preferences.ini")));
            preferences.setBool(QStringLiteral("theme_onboarding_done"), true);
        }
        const QString book = dir.filePath(QStringLiteral("Handed Over.epub"));
        QVERIFY(EpubFixture::writeBook(book, QStringLiteral("Handed Over"),
                                       {QStringLiteral("<h1>One</h1><p>The first chapter.</p>"),
                                        QStringLiteral("<h1>Two</h1><p>The second.</p>")}));

        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert(QStringLiteral("HOME"), dir.filePath(QStringLiteral("home")));
        environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), dir.filePath(QStringLiteral("runtime")));
        environment.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("home/.config")));
        environment.insert(QStringLiteral("BRINDOVA_DATA_DIR"), dir.filePath(QStringLiteral("data")));
        environment.insert(QStringLiteral("BRINDOVA_CONFIG_DIR"), dir.filePath(QStringLiteral("config")));
        environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        environment.insert(QStringLiteral("OMP_THREAD_LIMIT"), QStringLiteral("1"));

        Program first(environment);
        first.start();
        QTRY_VERIFY2(first.count(kWindowShown) == 1
                         || first.process().state() == QProcess::NotRunning,
                     qPrintable(first.output()));
        QCOMPARE(first.process().state(), QProcess::Running);

        for (int launch = 1; launch <= kSecondLaunches; ++launch) {
            Program second(environment);
            second.start({book});
            QVERIFY2(second.process().waitForFinished(TestWait::kLimitMs),
                     qPrintable(QStringLiteral("launch %1 did not end").arg(launch)));
            QVERIFY2(second.process().exitStatus() == QProcess::NormalExit
                         && second.process().exitCode() == 0,
                     qPrintable(QStringLiteral("launch %1 ended with status %2 (%3):\n%4")
                                    .arg(launch)
                                    .arg(second.process().exitCode())
                                    .arg(second.process().exitStatus() == QProcess::CrashExit
                                             ? QStringLiteral("crashed")
                                             : QStringLiteral("exited"))
                                    .arg(second.output())));
            // One hand-off at a time, as a user's clicks come: the first
            // imports the book and opens it.
            QTRY_VERIFY2(first.count(kReceived) == launch, qPrintable(first.output()));
            if (launch == 1)
                QTRY_VERIFY2(first.count(kReaderOpened) == 1, qPrintable(first.output()));
        }
        // Every later hand-off showed the reader that was open.
        QTRY_VERIFY2(first.count(kAlreadyOpen) == kSecondLaunches - 1, qPrintable(first.output()));
        QCOMPARE(first.count(kReaderOpened), 1);

        first.process().terminate();
        QVERIFY(first.process().waitForFinished(TestWait::kLimitMs));
        QCOMPARE(first.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(first.process().exitCode() == 0, qPrintable(first.output()));
    }

    // Five launches with the same new book at the same moment, to a running
    // window or with none running yet: one window takes all five, the book
    // is added once (one record, one stored file) and opened once, and the
    // other four bring that reader forward.
    void launchesAtOnceAddTheBookOnce_data()
    {
        QTest::addColumn<bool>("running");
        QTest::newRow("to a running window") << true;
        QTest::newRow("none running yet") << false;
    }

    void launchesAtOnceAddTheBookOnce()
    {
        QFETCH(bool, running);
        constexpr int kLaunches = 5;
        UserFolders user;
        QVERIFY(user.prepare());
        const QString book = user.path(QStringLiteral("Handed Over.epub"));
        QVERIFY(EpubFixture::writeBook(book, QStringLiteral("Handed Over"),
                                       {QStringLiteral("<h1>One</h1><p>The first chapter.</p>"),
                                        QStringLiteral("<h1>Two</h1><p>The second.</p>")}));

        std::unique_ptr<Program> first;
        if (running) {
            first = std::make_unique<Program>(user.environment);
            first->start();
            QTRY_VERIFY2(first->count(kWindowShown) == 1
                             || first->process().state() == QProcess::NotRunning,
                         qPrintable(first->output()));
            QCOMPARE(first->process().state(), QProcess::Running);
        }
        std::vector<std::unique_ptr<Program>> launches;
        for (int launch = 0; launch < kLaunches; ++launch) {
            launches.push_back(std::make_unique<Program>(user.environment));
            launches.back()->start({book});
        }
        // All but the one window (when none was running) hand over and end.
        auto stillRunning = [&] {
            QList<Program *> left;
            for (const auto &launch : launches) {
                if (launch->process().state() != QProcess::NotRunning)
                    left.append(launch.get());
            }
            return left;
        };
        // A launch that became a window of its own runs on: once no more
        // than the one window runs, none did.
        const int windows = running ? 0 : 1;
        QTRY_VERIFY_WITH_TIMEOUT(stillRunning().size() <= windows, TestWait::kLimitMs);
        QCOMPARE(stillRunning().size(), windows);
        for (const auto &launch : launches) {
            if (launch->process().state() != QProcess::NotRunning)
                continue;
            QVERIFY2(launch->process().exitStatus() == QProcess::NormalExit
                         && launch->process().exitCode() == 0,
                     qPrintable(launch->output()));
        }
        Program &window = running ? *first : *stillRunning().first();

        QTRY_VERIFY2(window.count(kReceived) == kLaunches, qPrintable(window.output()));
        QTRY_VERIFY2(window.count(kReaderOpened) == 1, qPrintable(window.output()));
        // Every file received has had its answer: nothing more opens.
        QTRY_VERIFY2(window.count(kAlreadyOpen) + window.count(kAlreadyOpening) == kLaunches - 1,
                     qPrintable(window.output()));
        QCOMPARE(window.count(kReaderOpened), 1);

        window.process().terminate();
        QVERIFY(window.process().waitForFinished(TestWait::kLimitMs));
        QCOMPARE(window.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(window.process().exitCode() == 0, qPrintable(window.output()));
        QCOMPARE(user.storedBooks(), 1);
        QCOMPARE(user.libraryFiles(), 1);
    }

    // Named pipes handed over (a picture, a book, a backup): each launch
    // ends, and the window refuses each at once in words naming it, without
    // opening it (which would hold the window until something writes to the
    // pipe), and goes on taking files.
    void handedNamedPipesAreRefusedAtOnce()
    {
        UserFolders user;
        QVERIFY(user.prepare());
        Program window(user.environment);
        window.start();
        QTRY_VERIFY2(window.count(kWindowShown) == 1
                         || window.process().state() == QProcess::NotRunning,
                     qPrintable(window.output()));
        QCOMPARE(window.process().state(), QProcess::Running);

        const QStringList names {QStringLiteral("fifo.png"), QStringLiteral("fifo.epub"),
                                 QStringLiteral("fifo.vbk")};
        for (int i = 0; i < names.size(); ++i) {
            const QString &name = names.at(i);
            NamedPipe pipe(user.path(name));
            QVERIFY(pipe.made());
            Program launch(user.environment);
            launch.start({user.path(name)});
            QVERIFY2(launch.process().waitForFinished(TestWait::kLimitMs), qPrintable(name));
            QCOMPARE(launch.process().exitCode(), 0);
            QTRY_VERIFY2(window.count(kRefused) == i + 1, qPrintable(window.output()));
            const QString said
                = window.output().section(kRefused, i + 1, i + 1).section(u'\n', 0, 0);
            QVERIFY2(
                said.contains(QStringLiteral("Cannot read %1: it is not a regular file").arg(name))
                    || said.contains(QStringLiteral("无法读取 %1：这不是普通文件").arg(name)),
                qPrintable(said));
            QVERIFY2(!pipe.wasOpened(), qPrintable(name));
        }
        // Still taking files: a book handed over now opens.
        const QString book = user.path(QStringLiteral("After.epub"));
        QVERIFY(EpubFixture::writeBook(book, QStringLiteral("After"),
                                       {QStringLiteral("<h1>One</h1><p>Opened after.</p>")}));
        Program launch(user.environment);
        launch.start({book});
        QVERIFY(launch.process().waitForFinished(TestWait::kLimitMs));
        QTRY_VERIFY2(window.count(kReaderOpened) == 1, qPrintable(window.output()));
        window.process().terminate();
        QVERIFY(window.process().waitForFinished(TestWait::kLimitMs));
        QCOMPARE(window.process().exitStatus(), QProcess::NormalExit);
    }

    // Closing the program while a page that takes the renderer minutes is
    // being drawn: the program ends at once, with its drawing.
    void quitsWhileACostlyPageDraws()
    {
        UserFolders user;
        QVERIFY(user.prepare());
        const QString book = user.path(QStringLiteral("Costly.epub"));
        QVERIFY(EpubFixture::pictureBook(QStringLiteral("Costly"),
                                         {{QStringLiteral("images/p1.svg"),
                                           QStringLiteral("image/svg+xml"), costlyPage()}},
                                         false)
                    .write(book));
        Program program(user.environment);
        program.start();
        // Started in full (the speech service takes a moment to start, and
        // a moment to stop while it does), then handed the book.
        QTRY_VERIFY2((program.count(kWindowShown) == 1
                      && program.count(kSpeechStarted) + program.count(kSpeechFailed) == 1)
                         || program.process().state() == QProcess::NotRunning,
                     qPrintable(program.output()));
        Program launch(user.environment);
        launch.start({book});
        QVERIFY(launch.process().waitForFinished(TestWait::kLimitMs));
        QTRY_VERIFY2(program.count(kReaderOpened) == 1
                         || program.process().state() == QProcess::NotRunning,
                     qPrintable(program.output()));
        const qint64 pid = program.process().processId();
        QList<qint64> drawing;
        QTRY_VERIFY2_WITH_TIMEOUT(
            !(drawing = childProcesses(QStringLiteral("brindova-svg"), pid)).isEmpty(),
            qPrintable(program.output()), TestWait::kLimitMs);
        QElapsedTimer clock;
        clock.start();
        program.process().terminate();
        QVERIFY(program.process().waitForFinished(TestWait::kLimitMs));
        const qint64 exitMs = clock.elapsed();
        qInfo("the program ended %lld ms after it was asked to quit, its page still drawing",
              exitMs);
        QCOMPARE(program.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(program.process().exitCode() == 0, qPrintable(program.output()));
        QCOMPARE(program.count(kQuitting), 1);
        for (const qint64 child : std::as_const(drawing))
            QTRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1").arg(child)));
    }

    // Quitting while the speech server has taken the connection and never
    // answers: the speech thread stays inside the engine's creation, and
    // the program still ends cleanly, not tearing Qt down under that thread
    // (which crashed it on its way out when the server answered late).
    void quitsWhileTheSpeechServerNeverAnswers()
    {
        UserFolders user;
        QVERIFY(user.prepare());
        SilentSpeechServer server(user.path(QStringLiteral("runtime/speechd.sock")));
        QVERIFY(server.isListening());
        user.environment.insert(QStringLiteral("SPEECHD_ADDRESS"),
                                QString::fromLocal8Bit(server.address()));
        Program program(user.environment);
        program.start();
        QTRY_VERIFY2((program.count(kWindowShown) == 1 && program.count(kSpeechFailed) == 1)
                         || program.process().state() == QProcess::NotRunning,
                     qPrintable(program.output()));
        QCOMPARE(program.process().state(), QProcess::Running);
        if (server.clients().isEmpty())
            QSKIP("this machine's speech engine does not use speech-dispatcher");

        program.process().terminate();
        QVERIFY(program.process().waitForFinished(TestWait::kLimitMs));
        QVERIFY2(program.process().exitStatus() == QProcess::NormalExit
                     && program.process().exitCode() == 0,
                 qPrintable(program.output()));
        QCOMPARE(program.count(kQuitting), 1);
        QCOMPARE(program.count(kSpeechLeftBehind), 1);
        QCOMPARE(program.count(kSpeechBusyAtExit), 1);
        // Its end closed the connection it was still waiting on.
        for (QLocalSocket *client : server.clients())
            QTRY_COMPARE(client->state(), QLocalSocket::UnconnectedState);
    }

    // A launch with a book while the program is ending (held here: its log
    // output is not read, so its next line waits) neither hands the book to
    // it, where it would be lost, nor runs beside it on the same data: it
    // waits, and once that process has ended it runs and opens the book.
    void launchDuringASlowExitWaitsForIt()
    {
        UserFolders user;
        QVERIFY(user.prepare());
        const QString book = user.path(QStringLiteral("Later.epub"));
        QVERIFY(EpubFixture::writeBook(book, QStringLiteral("Later"),
                                       {QStringLiteral("<h1>One</h1><p>Opened after.</p>")}));
        const QByteArray fifo = user.path(QStringLiteral("first-log.fifo")).toLocal8Bit();
        QCOMPARE(::mkfifo(fifo.constData(), 0600), 0);
        const int reading = ::open(fifo.constData(), O_RDONLY | O_NONBLOCK);
        QVERIFY(reading >= 0);
        QString firstLog;
        const auto readFirstLog = [&] {
            char chunk[65536];
            ssize_t got = 0;
            while ((got = ::read(reading, chunk, sizeof chunk)) > 0)
                firstLog += QString::fromUtf8(chunk, int(got));
        };

        QProcess first;
        first.setProcessEnvironment(user.environment);
        first.setStandardOutputFile(QProcess::nullDevice());
        first.setStandardErrorFile(QString::fromLocal8Bit(fifo));
        first.start(QStringLiteral(BRINDOVA_PROGRAM_EXECUTABLE), {});
        // Started in full, so that no late start-up line meets the full pipe
        // before it quits.
        QTRY_VERIFY2((readFirstLog(),
                      firstLog.contains(kWindowShown)
                          && (firstLog.contains(kSpeechStarted) || firstLog.contains(kSpeechFailed)))
                         || first.state() == QProcess::NotRunning,
                     qPrintable(firstLog));
        QCOMPARE(first.state(), QProcess::Running);
        QVERIFY(QFile::exists(user.serverName()));

        // The pipe filled: the program's next log line waits until it is read.
        const int filling = ::open(fifo.constData(), O_WRONLY | O_NONBLOCK);
        QVERIFY(filling >= 0);
        const QByteArray padding(4096, '.');
        while (::write(filling, padding.constData(), size_t(padding.size())) > 0) { }
        QCOMPARE(errno, EAGAIN);
        first.terminate();
        // It has begun to quit: it takes no more files.
        QTRY_VERIFY(!QFile::exists(user.serverName()));

        Program second(user.environment);
        second.start({book});
        QTRY_VERIFY2(second.output().contains(kWaitingForOther)
                         || second.process().state() == QProcess::NotRunning,
                     qPrintable(second.output()));
        QCOMPARE(second.process().state(), QProcess::Running);
        QCOMPARE(first.state(), QProcess::Running);
        QCOMPARE(second.count(kWindowShown), 0);

        // Let the first go on: it ends, and only then the second starts.
        QElapsedTimer drain;
        drain.start();
        while (first.state() != QProcess::NotRunning && drain.elapsed() < TestWait::kLimitMs) {
            readFirstLog();
            first.waitForFinished(20);
        }
        readFirstLog();
        ::close(filling);
        ::close(reading);
        QCOMPARE(first.state(), QProcess::NotRunning);
        QCOMPARE(first.exitStatus(), QProcess::NormalExit);
        QVERIFY2(first.exitCode() == 0, qPrintable(firstLog));
        QVERIFY(firstLog.contains(kQuitting));
        QTRY_VERIFY2(second.count(kReaderOpened) == 1
                         || second.process().state() == QProcess::NotRunning,
                     qPrintable(second.output()));
        QCOMPARE(second.count(kWindowShown), 1);
        QCOMPARE(user.storedBooks(), 1);

        second.process().terminate();
        QVERIFY(second.process().waitForFinished(TestWait::kLimitMs));
        QVERIFY2(second.process().exitStatus() == QProcess::NormalExit
                     && second.process().exitCode() == 0,
                 qPrintable(QStringLiteral("status %1, code %2:\n")
                                .arg(int(second.process().exitStatus()))
                                .arg(second.process().exitCode())
                            + second.output()));
    }
};

QTEST_GUILESS_MAIN(TestSecondLaunch)
#include "tst_second_launch.moc"
