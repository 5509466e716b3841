/*
 * Runs the start-up sequence in a temporary environment, with recording, failing or standard steps
 * put into StartupSteps, and checks what it leaves behind. Each test awaits bootstrapApp, then
 * looks at the returned container, the onboarding choice or the lines in the log file. Together
 * they pin down that the repository and tag steps are awaited in order, that their failures are
 * logged without stopping start-up, and that speech is started but not waited for.
 */
#include "app/bootstrap.h"
#include "services/tts_service.h"
#include "support/await_task.h"
#include "support/silent_speech_server.h"
#include "support/test_env.h"
#include "support/test_wait.h"
#include "utils/logger.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTextToSpeech>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <stdexcept>

namespace {

// Runs up to the sleep when called and sets the flag about 200 ms later, so the flag must outlive
// the task.
QCoro::Task<void> slowSpeechStart(bool *finished)
{
    co_await QCoro::sleepFor(std::chrono::milliseconds(200));
    *finished = true;
}

// The log file's lines without their "[HH:MM:SS] " prefix.
QStringList logFileMessages()
{
    // An unreadable log gives an empty list, which the callers' comparisons then report as a
    // failure.
    QFile file(Logger::currentLogFile());
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QStringList messages;
    const QStringList lines = QString::fromUtf8(file.readAll()).split(u'\n', Qt::SkipEmptyParts);
    // The prefix is 11 characters: two brackets, eight for the time and one space.
    for (const QString &line : lines)
        messages << line.mid(11);
    return messages;
}

} // namespace

class TestBootstrap : public QObject
{
    Q_OBJECT

private slots:
    // Qt Test calls this before every test function and data row; the tests pick log lines by
    // position, so each has to begin with a reset logger.
    void init() { Logger::resetForTests(); }
    void cleanupTestCase() { Logger::resetForTests(); }

    void runsEveryStepInOrder()
    {
        TestEnvironment env;
        QStringList calls;
        StartupSteps steps;
        steps.initRepository = [&](AppContainer &) -> QCoro::Task<void> {
            calls << QStringLiteral("repository");
            // A real repository yields to the event loop while it opens.
            QTimer timer;
            // Suspends the step between its two records. If the step were started but not awaited,
            // "tags" would be recorded before "repository open".
            timer.start(5);
            co_await timer;
            calls << QStringLiteral("repository open");
        };
        steps.initBuiltInTags = [&](AppContainer &) -> QCoro::Task<void> {
            calls << QStringLiteral("tags");
            co_return;
        };
        steps.startSpeechService = [&](AppContainer &) {
            calls << QStringLiteral("speech");
        };

        BootstrapResult result = awaitTask(bootstrapApp(steps, options(env)));
        QVERIFY(result.container);
        QCOMPARE(calls,
                 (QStringList {QStringLiteral("repository"), QStringLiteral("repository open"),
                               QStringLiteral("tags"), QStringLiteral("speech")}));

        const QStringList messages = logFileMessages();
        // A failed comparison leaves the test, so the indexes 0 to 5 below are in range.
        QCOMPARE(messages.size(), 6);
        QVERIFY(messages[0].startsWith(QStringLiteral("=== App Started at ")));
        QVERIFY(messages[1].startsWith(QStringLiteral("[System][Environment] Brand: ")));
        QVERIFY(messages[2].startsWith(QStringLiteral("Platform: linux")));
        QCOMPARE(messages[3], QStringLiteral("App Main initialized"));
        QCOMPARE(messages[4], QStringLiteral("[System][Repository] Initialization success"));
        QCOMPARE(messages[5], QStringLiteral("[System][Tags] Built-in tags initialized"));
        QVERIFY(Logger::currentLogFile().startsWith(env.documentsDir() + QStringLiteral("/logs/")));
    }

    void failuresAreLoggedAndStartUpGoesOn_data()
    {
        QTest::addColumn<QString>("repositoryError"); // empty: succeeds
        QTest::addColumn<QString>("tagsError");
        QTest::addColumn<QString>("repositoryLine");
        QTest::addColumn<QString>("tagsLine");
        // The tags step used here throws whatever this column holds, so "Repository not
        // initialized" comes from the test's own step, not from a real repository.
        QTest::newRow("database cannot be opened")
            << QStringLiteral("database is locked") << QStringLiteral("Repository not initialized")
            << QStringLiteral("[System][Repository] Initialization failed: database is locked")
            << QStringLiteral("[System][Tags] Built-in tags initialization failed: "
                              "Repository not initialized");
        // The empty first column makes the repository step return normally.
        QTest::newRow("only the tags fail")
            << QString() << QStringLiteral("UNIQUE constraint failed")
            << QStringLiteral("[System][Repository] Initialization success")
            << QStringLiteral("[System][Tags] Built-in tags initialization failed: "
                              "UNIQUE constraint failed");
    }

    void failuresAreLoggedAndStartUpGoesOn()
    {
        QFETCH(QString, repositoryError);
        QFETCH(QString, tagsError);
        QFETCH(QString, repositoryLine);
        QFETCH(QString, tagsLine);
        TestEnvironment env;
        bool speechStarted = false;
        StartupSteps steps;
        // The co_return makes this lambda a coroutine, so an exception thrown before it is kept in
        // the task and surfaces where the task is awaited.
        steps.initRepository = [&](AppContainer &) -> QCoro::Task<void> {
            if (!repositoryError.isEmpty())
                throw std::runtime_error(repositoryError.toStdString());
            co_return;
        };
        steps.initBuiltInTags = [&](AppContainer &) -> QCoro::Task<void> {
            // Fails after a suspension, whereas the repository step throws before any, so both
            // ways of failing are covered.
            co_await QCoro::sleepFor(std::chrono::milliseconds(1));
            throw std::runtime_error(tagsError.toStdString());
        };
        steps.startSpeechService = [&](AppContainer &) {
            speechStarted = true;
        };

        BootstrapResult result = awaitTask(bootstrapApp(steps, options(env)));
        QVERIFY(result.container);
        QVERIFY(speechStarted);
        QVERIFY(result.showOnboarding);
        const QStringList messages = logFileMessages();
        // Skips the four opening lines (start banner, environment, platform, main initialized).
        // The exact comparison also fails if anything is logged after the tags line.
        QCOMPARE(messages.mid(4), (QStringList {repositoryLine, tagsLine}));
    }

    void speechStartIsNotAwaited()
    {
        TestEnvironment env;
        StartupSteps steps = StartupSteps::standard();
        bool speechFinished = false;
        // Kept outside the lambda so that the task is still held after the step returns.
        QCoro::Task<void> speech;
        steps.startSpeechService = [&](AppContainer &) {
            speech = slowSpeechStart(&speechFinished);
        };
        BootstrapResult result = awaitTask(bootstrapApp(steps, options(env)));
        QVERIFY(result.container);
        // Holds as long as start-up returns within the 200 ms sleep.
        QVERIFY(!speechFinished);
        // Waiting here also keeps the local flag alive until the coroutine has written to it.
        QTRY_VERIFY(speechFinished);
    }

    // A speech-dispatcher that accepts the connection and never answers (it
    // happens on real desktops): start-up still returns at once, with speech
    // not ready.
    void startUpNeverWaitsOnSpeech()
    {
        if (!QTextToSpeech::availableEngines().contains(QStringLiteral("speechd")))
            QSKIP("Qt's speech-dispatcher engine is not installed");
        TestEnvironment env;
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SilentSpeechServer server(dir.filePath(QStringLiteral("speechd.sock")));
        QVERIFY(server.isListening());
        const QByteArray previous = qgetenv("SPEECHD_ADDRESS");
        // Has to be set before start-up, because the speech engine is created during it and must
        // reach the silent server.
        qputenv("SPEECHD_ADDRESS", server.address());

        // The 3000 limit is shorter than the 5000 ms in the log line below, so a start-up that
        // waited for the speech check would not fit in it.
        BootstrapResult result = awaitTask(bootstrapApp(StartupSteps::standard(), options(env)), 3000);
        QVERIFY(result.container);
        TtsService &speech = result.container->ttsService();
        QCOMPARE(speech.state(), TtsState::uninitialized);
        // The engine is being made on its own thread, talking to the server.
        QTRY_VERIFY(!server.clients().isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(logFileMessages().contains(QStringLiteral(
                                     "[TTS] Status check failed: Speech engine gave no answer "
                                     "within 5000 ms")),
                                 TestWait::kLimitMs);
        // The state is the same before and after the logged failure: a missing answer does not
        // move it on.
        QCOMPARE(speech.state(), TtsState::uninitialized);
        // A null value means the variable was not set at all, so it is removed again rather than
        // left as an empty string.
        if (previous.isNull())
            qunsetenv("SPEECHD_ADDRESS");
        else
            qputenv("SPEECHD_ADDRESS", previous);
        // Ends the connection while the container still exists, then lets the event loop run for
        // 100 ms before the locals are destroyed.
        server.hangUp();
        QTest::qWait(100);
    }

    void onboardingFlagPicksTheFirstScreen_data()
    {
        // Separates a missing key from a stored false, though both lead to onboarding; only a
        // stored true skips it.
        QTest::addColumn<int>("stored"); // -1 missing, 0 false, 1 true
        QTest::addColumn<bool>("showOnboarding");
        QTest::newRow("first launch") << -1 << true;
        QTest::newRow("stored false") << 0 << true;
        QTest::newRow("left once") << 1 << false;
    }

    void onboardingFlagPicksTheFirstScreen()
    {
        QFETCH(int, stored);
        QFETCH(bool, showOnboarding);
        TestEnvironment env;
        // With -1 nothing is written, so the key stays missing; 0 writes false and 1 writes true.
        // The block destroys this store before start-up reads the same file.
        if (stored >= 0) {
            PreferenceStore prefs(env.preferencesFile());
            prefs.setBool(QStringLiteral("theme_onboarding_done"), stored == 1);
        }
        BootstrapResult result = awaitTask(bootstrapApp(StartupSteps::standard(), options(env)));
        QCOMPARE(result.showOnboarding, showOnboarding);
        QCOMPARE(result.container->documentsDir(), env.documentsDir());
    }

private:
    // Points the container at the environment's own folder and preferences file, the same file the
    // onboarding test fills beforehand.
    static AppContainer::Options options(const TestEnvironment &env)
    {
        return AppContainer::Options {env.documentsDir(), env.preferencesFile()};
    }
};

QTEST_GUILESS_MAIN(TestBootstrap)
#include "tst_bootstrap.moc"
