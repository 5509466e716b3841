// The real program, started as a user starts it: a second launch with a
// book ("open with" in a file manager) hands the book to the running window
// and ends cleanly, however often it happens, and the book opens once.
#include "storage/preference_store.h"
#include "support/epub_fixture.h"
#include "support/test_env.h"

#include <QProcess>
#include <QTemporaryDir>
#include <QtTest/QtTest>

namespace {

// The program's log lines that this test waits for.
const QString kWindowShown = QStringLiteral("Main window shown");
const QString kReceived = QStringLiteral("[Incoming] 收到文件: path=");
const QString kAlreadyOpen = QStringLiteral("[Incoming] Book already open, shown");
const QString kReaderOpened = QStringLiteral("[EpubV3][Router] Opened V3 shell: bookId=");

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
    }
    ~Program()
    {
        if (m_process.state() != QProcess::NotRunning) {
            m_process.kill();
            m_process.waitForFinished(TestWait::kLimitMs);
        }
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
};

QTEST_GUILESS_MAIN(TestSecondLaunch)
#include "tst_second_launch.moc"
