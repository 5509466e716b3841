// The real program, started as a user starts it: a second launch with a
// book ("open with" in a file manager) hands the book to the running window
// and ends cleanly, however often it happens, and the book opens once.
#include "storage/preference_store.h"
#include "storage/sqlite_store.h"
#include "support/epub_fixture.h"
#include "support/test_env.h"
#include "utils/storage_helper.h"

#include <QProcess>
#include <QSqlDatabase>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QtTest/QtTest>

#include <memory>

namespace {

// The program's log lines that this test waits for.
const QString kWindowShown = QStringLiteral("Main window shown");
const QString kReceived = QStringLiteral("[Incoming] 收到文件: path=");
const QString kAlreadyOpen = QStringLiteral("[Incoming] Book already open, shown");
const QString kReaderOpened = QStringLiteral("[EpubV3][Router] Opened V3 shell: bookId=");

const QString kAlreadyOpening = QStringLiteral("[Incoming] Book already opening, shown");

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
            }
        }
        QSqlDatabase::removeDatabase(connection);
        return count;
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
        const int windows = running ? 0 : 1;
        QTRY_VERIFY_WITH_TIMEOUT(stillRunning().size() <= windows, TestWait::kLimitMs);
        // Give a second window, if one came up, time to show itself.
        QTest::qWait(1000);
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
        QTRY_VERIFY2(window.count(kAlreadyOpen) + window.count(kAlreadyOpening) == kLaunches - 1,
                     qPrintable(window.output()));
        QTest::qWait(500);
        QCOMPARE(window.count(kReaderOpened), 1);

        window.process().terminate();
        QVERIFY(window.process().waitForFinished(TestWait::kLimitMs));
        QCOMPARE(window.process().exitStatus(), QProcess::NormalExit);
        QVERIFY2(window.process().exitCode() == 0, qPrintable(window.output()));
        QCOMPARE(user.storedBooks(), 1);
        QCOMPARE(user.libraryFiles(), 1);
    }
};

QTEST_GUILESS_MAIN(TestSecondLaunch)
#include "tst_second_launch.moc"
