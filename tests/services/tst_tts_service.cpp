#include "platform/qt_speech_engine.h"
#include "services/tts_service.h"
#include "support/await_task.h"
#include "support/private_speech_dispatcher.h"
#include "support/silent_speech_server.h"
#include "support/test_wait.h"
#include "utils/logger.h"

#include <QElapsedTimer>
#include <QScopeGuard>
#include <QSemaphore>
#include <QTemporaryDir>
#include <QTextToSpeech>
#include <QTimer>
#include <QtTest/QtTest>

#include <stdexcept>

namespace {

class FakeSpeechEngine : public SpeechEngine
{
public:
    void setHandlers(Handlers h) override { handlers = std::move(h); }
    std::optional<bool> isLanguageAvailable(const QString &language) override
    {
        record(QStringLiteral("isLanguageAvailable:") + language);
        return languageAnswer;
    }
    void setLanguage(const QString &language) override
    {
        record(QStringLiteral("setLanguage:") + language);
    }
    void setSpeechRate(double rate) override
    {
        record(QStringLiteral("setSpeechRate:%1").arg(rate));
    }
    void setVolume(double volume) override { record(QStringLiteral("setVolume:%1").arg(volume)); }
    void setPitch(double pitch) override { record(QStringLiteral("setPitch:%1").arg(pitch)); }
    int speak(const QString &text) override
    {
        record(QStringLiteral("speak:") + text);
        if (speakEntered)
            speakEntered->release();
        if (speakGate)
            speakGate->acquire(); // an engine that does not answer for a while
        return speakResult;
    }
    void stop() override { record(QStringLiteral("stop")); }
    void pause() override { record(QStringLiteral("pause")); }

    void record(const QString &call)
    {
        calls << call;
        if (call.startsWith(throwOn + u':') || call == throwOn)
            throw std::runtime_error("engine broke");
    }
    QStringList callsStartingWith(const QString &prefix) const
    {
        QStringList matching;
        for (const QString &call : calls) {
            if (call.startsWith(prefix))
                matching << call;
        }
        return matching;
    }

    Handlers handlers;
    std::optional<bool> languageAnswer = true;
    int speakResult = 1;
    QString throwOn; // name of the operation that throws
    std::shared_ptr<QSemaphore> speakGate;
    std::shared_ptr<QSemaphore> speakEntered; // released as speak() begins
    QStringList calls;
};

// Awaits a host call and notes how it ended.
template<typename T> QCoro::Task<void> noteEnd(QCoro::Task<T> call, QStringList &ends)
{
    try {
        co_await call;
        ends << QStringLiteral("answered");
    } catch (const SpeechEngineCancelled &) {
        ends << QStringLiteral("cancelled");
    } catch (const std::exception &error) {
        ends << QString::fromUtf8(error.what());
    }
}

// Runs `event` as the engine's events come: once the service is speaking.
// A fixed delay can fire before a loaded machine has got that far, and the
// event then finds nothing to end. Fires anyway after five seconds.
void whenSpeaking(TtsService &service, std::function<void()> event)
{
    auto *poll = new QTimer(&service);
    QElapsedTimer waited;
    waited.start();
    QObject::connect(poll, &QTimer::timeout, poll, [poll, waited, &service, event] {
        if (!service.isSpeaking() && waited.elapsed() < 5000)
            return;
        poll->stop();
        poll->deleteLater();
        event();
    });
    poll->start(2);
}

// A service whose engine is made only once the gate opens, as when starting
// the speech system waits on a server that does not answer.
struct GatedService
{
    std::shared_ptr<QSemaphore> gate = std::make_shared<QSemaphore>();
    FakeSpeechEngine *engine = nullptr;
    std::unique_ptr<TtsService> service;

    GatedService()
    {
        auto made = std::make_shared<std::unique_ptr<SpeechEngine>>(
            std::make_unique<FakeSpeechEngine>());
        engine = static_cast<FakeSpeechEngine *>(made->get());
        service = std::make_unique<TtsService>(
            [gate = gate, made]() -> std::unique_ptr<SpeechEngine> {
                gate->acquire();
                return std::move(*made);
            });
        service->setPolling(std::chrono::milliseconds(5), 300);
        service->setEngineTimeLimit(std::chrono::milliseconds(300));
    }
    ~GatedService()
    {
        gate->release(); // never leave the speech thread waiting
    }
};

// Counts ticks of a UI-thread timer: the event loop keeps running while the
// service waits for its engine.
struct TickCounter
{
    QTimer timer;
    int ticks = 0;
    TickCounter()
    {
        QObject::connect(&timer, &QTimer::timeout, &timer, [this] { ++ticks; });
        timer.start(10);
    }
};

// This test's log lines, oldest first, without their time stamps.
QStringList logLines()
{
    QStringList lines;
    for (const QString &line : Logger::sessionLogs())
        lines.prepend(line.mid(line.indexOf(QStringLiteral("] ")) + 2));
    return lines;
}

} // namespace

Q_DECLARE_METATYPE(TtsSpeakResult)

class TestTtsService : public QObject
{
    Q_OBJECT

private:
    FakeSpeechEngine *m_engine = nullptr;
    std::unique_ptr<TtsService> m_service;

    void makeService()
    {
        auto engine = std::make_unique<FakeSpeechEngine>();
        m_engine = engine.get();
        m_service = std::make_unique<TtsService>(std::move(engine));
        m_service->setPolling(std::chrono::milliseconds(5), 300);
    }

private slots:
    void init()
    {
        Logger::resetForTests();
        makeService();
    }
    void cleanup() { m_service.reset(); }

    void initConfiguresEngineInOrder()
    {
        awaitTask(m_service->init());
        QCOMPARE(m_service->state(), TtsState::ready);
        QCOMPARE(m_engine->calls,
                 (QStringList{"isLanguageAvailable:zh-CN", "setLanguage:zh-CN", "setSpeechRate:0.5",
                              "setVolume:1", "setPitch:1"}));
        QCOMPARE(logLines(), (QStringList{"[TTS] Initializing service...",
                                          "[TTS][Status] Ready (Engine: system)"}));
        QVERIFY(!m_service->isSpeaking());
    }

    void statusCheck_data()
    {
        QTest::addColumn<std::optional<bool>>("answer");
        QTest::addColumn<QString>("throwOn");
        QTest::addColumn<TtsState>("state");
        QTest::addColumn<QString>("logLine");
        QTest::newRow("available") << std::optional<bool>(true) << QString() << TtsState::ready
                                   << "[TTS][Status] Ready (Engine: system)";
        QTest::newRow("engine cannot tell") << std::optional<bool>() << QString() << TtsState::ready
                                            << "[TTS][Status] Ready (Engine: system)";
        QTest::newRow("language missing")
            << std::optional<bool>(false) << QString() << TtsState::noData
            << "[TTS][Status] Language zh-CN not supported or data missing";
        QTest::newRow("engine throws") << std::optional<bool>(true) << "setVolume"
                                       << TtsState::uninitialized
                                       << "[TTS] Status check failed: engine broke";
    }

    void statusCheck()
    {
        QFETCH(std::optional<bool>, answer);
        QFETCH(QString, throwOn);
        QFETCH(QString, logLine);
        m_engine->languageAnswer = answer;
        m_engine->throwOn = throwOn;
        const TtsState state = awaitTask(m_service->checkStatus());
        QTEST(state, "state");
        QTEST(m_service->state(), "state");
        QCOMPARE(logLines(), QStringList{logLine});
        if (state == TtsState::noData)
            QCOMPARE(m_engine->calls, QStringList{"isLanguageAvailable:zh-CN"});
    }

    void speakEmptyDoesNothing()
    {
        QCOMPARE(awaitTask(m_service->speak(QString())), TtsSpeakResult::empty);
        QVERIFY(m_engine->calls.isEmpty());
        QVERIFY(logLines().isEmpty());
        QVERIFY(!m_service->isSpeaking());
    }

    void speakWithoutLanguageAborts()
    {
        m_engine->languageAnswer = false;
        awaitTask(m_service->init());
        QCOMPARE(awaitTask(m_service->speak(QStringLiteral("你好"))), TtsSpeakResult::notReady);
        // The speak ran its own check before giving up.
        QCOMPARE(m_engine->callsStartingWith(QStringLiteral("isLanguageAvailable")).size(), 2);
        QVERIFY(m_engine->callsStartingWith(QStringLiteral("speak")).isEmpty());
        QCOMPARE(logLines().constLast(),
                 QStringLiteral("[TTS] Speak aborted: service not ready (TtsState.noData)"));
        QVERIFY(!m_service->isSpeaking());

        // Language data installed later: the next speak becomes ready by itself.
        m_engine->languageAnswer = true;
        whenSpeaking(*m_service, [this] { m_engine->handlers.completed(); });
        QCOMPARE(awaitTask(m_service->speak(QStringLiteral("你好"))), TtsSpeakResult::completed);
        QCOMPARE(m_service->state(), TtsState::ready);
    }

    void speakOutcomes_data()
    {
        QTest::addColumn<QString>("event"); // fired once the speak is under way
        QTest::addColumn<int>("speakResult");
        QTest::addColumn<QString>("throwOn");
        QTest::addColumn<TtsSpeakResult>("result");
        QTest::addColumn<QStringList>("logTail");
        const QString finished = QStringLiteral("[TTS] Speak cycle finished (isSpeaking=false)");
        QTest::newRow("completed") << "completed" << 1 << QString() << TtsSpeakResult::completed
                                   << QStringList{finished};
        QTest::newRow("cancelled") << "cancelled" << 1 << QString() << TtsSpeakResult::cancelled
                                   << QStringList{finished};
        QTest::newRow("error event")
            << "error" << 1 << QString() << TtsSpeakResult::failed
            << QStringList{"[TTS] Error event: audio gone", finished};
        QTest::newRow("stop") << "stop" << 1 << QString() << TtsSpeakResult::cancelled
                              << QStringList{finished};
        QTest::newRow("pause") << "pause" << 1 << QString() << TtsSpeakResult::cancelled
                               << QStringList{finished};
        QTest::newRow("refused") << QString() << 0 << QString() << TtsSpeakResult::refused
                                 << QStringList{"[TTS] Native speak() failed (code 0)"};
        QTest::newRow("speak throws")
            << QString() << 1 << "speak" << TtsSpeakResult::failed
            << QStringList{"[TTS] Native speak() crashed: engine broke"};
    }

    void speakOutcomes()
    {
        QFETCH(QString, event);
        QFETCH(int, speakResult);
        QFETCH(QString, throwOn);
        QFETCH(QStringList, logTail);
        awaitTask(m_service->init());
        m_engine->speakResult = speakResult;
        m_engine->throwOn = throwOn;

        bool speakingWhileWaiting = false;
        if (!event.isEmpty())
            whenSpeaking(*m_service, [&] {
                speakingWhileWaiting = m_service->isSpeaking();
                m_engine->handlers.started();
                if (event == u"completed")
                    m_engine->handlers.completed();
                else if (event == u"cancelled")
                    m_engine->handlers.cancelled();
                else if (event == u"error")
                    m_engine->handlers.error(QStringLiteral("audio gone"));
                else if (event == u"stop")
                    awaitTask(m_service->stop());
                else if (event == u"pause")
                    awaitTask(m_service->pause());
            });
        const QString text = QStringLiteral("  第一章 \n");
        const TtsSpeakResult result = awaitTask(m_service->speak(text));
        QTEST(result, "result");
        QVERIFY(!m_service->isSpeaking());
        // Text reaches the engine untrimmed.
        QCOMPARE(m_engine->callsStartingWith(QStringLiteral("speak:")),
                 QStringList{QStringLiteral("speak:") + text});
        if (!event.isEmpty())
            QVERIFY(speakingWhileWaiting);
        const QStringList lines = logLines();
        QCOMPARE(lines.mid(lines.size() - logTail.size()), logTail);
        if (!event.isEmpty() && event != u"error")
            QCOMPARE(lines.size(), 2 + logTail.size()); // init's two lines before
        if (event == u"stop" || event == u"pause")
            QCOMPARE(m_engine->calls.constLast(), event);
        // A late "started" event sets the flag again; a later speak resets it.
        QTest::qWait(40);
    }

    void speakGivesUpAfterLastPoll()
    {
        awaitTask(m_service->init());
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitTask(m_service->speak(QStringLiteral("很长的一段话"))),
                 TtsSpeakResult::timedOut);
        // 300 polls of 5 ms.
        QVERIFY(clock.elapsed() >= 1400);
        QCOMPARE(logLines().constLast(), QStringLiteral("[TTS] Speak cycle finished (isSpeaking=true)"));
        // Neither stopped nor asked: the flag stays until an event or stop.
        QVERIFY(m_service->isSpeaking());
        QVERIFY(!m_engine->calls.contains(QStringLiteral("stop")));
        m_engine->handlers.completed();
        QTRY_VERIFY(!m_service->isSpeaking());
    }

    void oneEventEndsEveryWaitingSpeak()
    {
        awaitTask(m_service->init());
        // The event comes once both texts have reached the engine.
        m_engine->speakEntered = std::make_shared<QSemaphore>();
        QTimer poll;
        QElapsedTimer waited;
        waited.start();
        connect(&poll, &QTimer::timeout, this, [&] {
            if (m_engine->speakEntered->available() < 2 && waited.elapsed() < 5000)
                return;
            poll.stop();
            m_engine->handlers.completed();
        });
        poll.start(2);
        TtsSpeakResult first = TtsSpeakResult::empty;
        auto pending = [&]() -> QCoro::Task<> {
            first = co_await m_service->speak(QStringLiteral("一"));
        };
        auto firstTask = pending();
        const TtsSpeakResult second = awaitTask(m_service->speak(QStringLiteral("二")));
        awaitTask(std::move(firstTask));
        QCOMPARE(first, TtsSpeakResult::completed);
        QCOMPARE(second, TtsSpeakResult::completed);
    }

    void controlsPassThrough()
    {
        awaitTask(m_service->setRate(1.75));
        QCOMPARE(m_engine->calls, QStringList{"setSpeechRate:1.75"});
        m_engine->throwOn = QStringLiteral("pause");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(m_service->pause()));
        m_engine->throwOn = QStringLiteral("stop");
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, awaitTask(m_service->stop()));
    }

    void qtScales_data()
    {
        QTest::addColumn<double>("value");
        QTest::addColumn<double>("rate");
        QTest::addColumn<double>("pitch");
        QTest::newRow("0") << 0.0 << -1.0 << -1.0;
        QTest::newRow("0.25") << 0.25 << -0.5 << -1.0;
        QTest::newRow("0.5") << 0.5 << 0.0 << -1.0;
        QTest::newRow("1.0") << 1.0 << 1.0 / 3.0 << 0.0;
        QTest::newRow("1.5") << 1.5 << 2.0 / 3.0 << 0.5;
        QTest::newRow("2.0") << 2.0 << 1.0 << 1.0;
        QTest::newRow("3.0") << 3.0 << 1.0 << 1.0;
    }

    void qtScales()
    {
        QFETCH(double, value);
        QTEST(QtSpeechEngine::qtRate(value), "rate");
        QTEST(QtSpeechEngine::qtPitch(value), "pitch");
    }

    // A service shut down while its engine is still being made (a speech
    // server slow to answer) leaves the speech thread behind; it ends once
    // the engine comes back, and is waited for before the program ends.
    void speechThreadLeftBehindIsWaitedFor()
    {
        auto gate = std::make_shared<QSemaphore>();
        const auto opened = qScopeGuard([gate] { gate->release(); });
        auto service = std::make_unique<TtsService>([gate]() -> std::unique_ptr<SpeechEngine> {
            gate->acquire();
            return std::make_unique<FakeSpeechEngine>();
        });
        service->setPolling(std::chrono::milliseconds(5), 300);
        service->setEngineTimeLimit(std::chrono::milliseconds(300));
        awaitTask(service->init(), 10000);
        service.reset();
        QCOMPARE(logLines().constLast(),
                 QStringLiteral("[TTS] Speech engine did not shut down; leaving it behind"));
        QVERIFY(!SpeechEngineHost::waitForThreadsLeftBehind(QDeadlineTimer(50)));

        gate->release();
        QVERIFY(SpeechEngineHost::waitForThreadsLeftBehind(QDeadlineTimer(10000)));
    }

    void engineThatNeverAnswersLeavesServiceNotReady()
    {
        GatedService gated;
        TtsService &service = *gated.service;
        QSignalSpy stateChanges(&service, &TtsService::stateChanged);
        TickCounter loop;
        // Start-up's call returns at once although making the engine hangs.
        QCoro::Task<> starting = service.init();
        QCOMPARE(service.state(), TtsState::uninitialized);
        awaitTask(std::move(starting), 10000);
        QCOMPARE(service.state(), TtsState::uninitialized);
        QVERIFY2(loop.ticks >= 5, qPrintable(QString::number(loop.ticks)));
        QCOMPARE(logLines(),
                 (QStringList{"[TTS] Initializing service...",
                              "[TTS] Status check failed: Speech engine gave no answer within "
                              "300 ms"}));

        // While the engine still hangs, calls fail at once instead of queueing:
        // one that queued would wait out the engine's time limit, made long
        // here so that no slow moment of the machine looks like it.
        constexpr int kEngineLimitMs = 20000;
        service.setEngineTimeLimit(std::chrono::milliseconds(kEngineLimitMs));
        QElapsedTimer clock;
        clock.start();
        QCOMPARE(awaitTask(service.speak(QStringLiteral("你好"))), TtsSpeakResult::notReady);
        QVERIFY_THROWS_EXCEPTION(SpeechEngineTimeout, awaitTask(service.stop()));
        QVERIFY2(clock.elapsed() < kEngineLimitMs, qPrintable(QString::number(clock.elapsed())));
        QCOMPARE(logLines().constLast(),
                 QStringLiteral("[TTS] Speak aborted: service not ready (TtsState.uninitialized)"));

        // The speech system answers at last: the next speak finds it ready.
        gated.gate->release();
        QTRY_COMPARE(awaitTask(service.checkStatus()), TtsState::ready);
        whenSpeaking(service, [&] { gated.engine->handlers.completed(); });
        QCOMPARE(awaitTask(service.speak(QStringLiteral("你好"))), TtsSpeakResult::completed);
        QCOMPARE(stateChanges.size(), 1);
        QCOMPARE(stateChanges.first().first().value<TtsState>(), TtsState::ready);
    }

    void engineCallThatHangsTimesOut()
    {
        awaitTask(m_service->init());
        m_engine->speakGate = std::make_shared<QSemaphore>();
        m_service->setEngineTimeLimit(std::chrono::milliseconds(200));
        QCOMPARE(awaitTask(m_service->speak(QStringLiteral("第一章"))), TtsSpeakResult::failed);
        QVERIFY(!m_service->isSpeaking());
        QCOMPARE(logLines().constLast(),
                 QStringLiteral("[TTS] Native speak() crashed: Speech engine gave no answer "
                                "within 200 ms"));
        QVERIFY_THROWS_EXCEPTION(SpeechEngineTimeout, awaitTask(m_service->pause()));

        // Once the hung call returns, the engine takes calls again.
        m_engine->speakGate->release();
        QTRY_VERIFY_WITH_TIMEOUT(
            [&] {
                try {
                    awaitTask(m_service->stop());
                    return true;
                } catch (const SpeechEngineTimeout &) {
                    return false;
                }
            }(),
            TestWait::kLimitMs);
        QCOMPARE(m_engine->calls.constLast(), QStringLiteral("stop"));
    }

    void destroyedHostCancelsWaitingCalls_data()
    {
        QTest::addColumn<bool>("answerQueued");
        QTest::newRow("engine still busy") << false;
        QTest::newRow("answer already queued") << true;
    }

    // The host goes while calls wait: one still running in the engine, and
    // (second row) one the engine has answered whose answer is queued for the
    // host but not yet delivered. Each caller is resumed before the host is
    // gone, with SpeechEngineCancelled, so its coroutine ends; the queued
    // answer reaches nobody.
    void destroyedHostCancelsWaitingCalls()
    {
        QFETCH(bool, answerQueued);
        auto made
            = std::make_shared<std::unique_ptr<SpeechEngine>>(std::make_unique<FakeSpeechEngine>());
        auto *engine = static_cast<FakeSpeechEngine *>(made->get());
        engine->speakGate = std::make_shared<QSemaphore>();
        engine->speakEntered = std::make_shared<QSemaphore>();
        auto host = std::make_unique<SpeechEngineHost>(
            [made]() -> std::unique_ptr<SpeechEngine> { return std::move(*made); });

        QStringList ends;
        QCoro::Task<void> stopping;
        if (answerQueued)
            stopping = noteEnd(host->stop(), ends);
        QCoro::Task<void> speaking = noteEnd(host->speak(QStringLiteral("你好")), ends);
        // The engine runs calls in order: once speak() has begun, stop()'s
        // answer is on its way to the host. No event has been handled since.
        QVERIFY(engine->speakEntered->tryAcquire(1, 10000));
        QVERIFY(ends.isEmpty());
        engine->speakGate->release(); // lets the speech thread end

        host.reset();
        const QStringList cancelled(answerQueued ? 2 : 1, QStringLiteral("cancelled"));
        QCOMPARE(ends, cancelled);
        QVERIFY(speaking.isReady());
        QVERIFY(!answerQueued || stopping.isReady());
        QTest::qWait(50); // whatever was still queued arrives nowhere
        QCOMPARE(ends, cancelled);
    }

    // The service goes while its start-up check and a speak() wait for an
    // engine that is still starting: both end with it, and quietly.
    void destroyedServiceEndsWhatWaitsForTheEngine()
    {
        GatedService gated;
        QCoro::Task<> starting = gated.service->init();
        TtsSpeakResult spoken = TtsSpeakResult::empty;
        auto speak = [&]() -> QCoro::Task<> {
            spoken = co_await gated.service->speak(QStringLiteral("你好"));
        };
        QCoro::Task<> speaking = speak();
        QVERIFY(!starting.isReady());
        QVERIFY(!speaking.isReady());

        gated.gate->release();
        gated.service.reset();
        QVERIFY(starting.isReady());
        QVERIFY(speaking.isReady());
        QCOMPARE(spoken, TtsSpeakResult::cancelled);
        QTest::qWait(50);
        QCOMPARE(logLines(), QStringList {"[TTS] Initializing service..."});
    }

    // A speech-dispatcher that accepts the connection and never answers: the
    // engine's creation hangs on the speech thread, the caller's loop runs on.
    void silentSpeechDispatcherLeavesServiceNotReady()
    {
        if (!QTextToSpeech::availableEngines().contains(QStringLiteral("speechd")))
            QSKIP("Qt's speech-dispatcher engine is not installed");
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        SilentSpeechServer server(dir.filePath(QStringLiteral("speechd.sock")));
        QVERIFY(server.isListening());
        const QByteArray previous = qgetenv("SPEECHD_ADDRESS");
        qputenv("SPEECHD_ADDRESS", server.address());
        auto service = std::make_unique<TtsService>([]() -> std::unique_ptr<SpeechEngine> {
            return std::make_unique<QtSpeechEngine>(QStringLiteral("speechd"));
        });
        service->setEngineTimeLimit(std::chrono::milliseconds(500));
        TickCounter loop;
        awaitTask(service->init(), 10000);
        if (previous.isNull())
            qunsetenv("SPEECHD_ADDRESS");
        else
            qputenv("SPEECHD_ADDRESS", previous);
        QCOMPARE(service->state(), TtsState::uninitialized);
        QVERIFY(!server.clients().isEmpty()); // the engine did reach the silent server
        QVERIFY2(loop.ticks >= 10, qPrintable(QString::number(loop.ticks)));
        QCOMPARE(logLines().constLast(),
                 QStringLiteral("[TTS] Status check failed: Speech engine gave no answer within "
                                "500 ms"));
        QCOMPARE(awaitTask(service->speak(QStringLiteral("你好"))), TtsSpeakResult::notReady);
        // Hanging up lets the client give up, so its thread can end.
        server.hangUp();
        QTest::qWait(100);
        service.reset();
    }

    void realEngineSpeaksChineseAndEnglish()
    {
        if (QTextToSpeech::availableEngines().isEmpty())
            QSKIP("No Qt speech engine is installed");
        // speech-dispatcher without a sound card never ends an utterance:
        // one of our own writes its audio into a file instead.
        PrivateSpeechDispatcher dispatcher;
        qInfo("private speech-dispatcher: %s",
              dispatcher.isRunning() ? "running" : qPrintable(dispatcher.error()));
        TtsService service([]() -> std::unique_ptr<SpeechEngine> { return QtSpeechEngine::create(); });
        awaitTask(service.init());
        qInfo("state %s", qPrintable(ttsStateText(service.state())));

        for (const QString &text : {QStringLiteral("你好，世界。"), QStringLiteral("Hello, world.")}) {
            QElapsedTimer clock;
            clock.start();
            const TtsSpeakResult result = awaitTask(service.speak(text));
            qInfo("%s -> %d after %lld ms", qPrintable(text), int(result), clock.elapsed());
            // Spoken, or honestly not: without the language's voice or an
            // audio device the engine says so instead of timing out.
            QVERIFY(result != TtsSpeakResult::timedOut);
            QVERIFY(result != TtsSpeakResult::refused);
            QVERIFY(!service.isSpeaking());
            if (service.state() != TtsState::ready)
                QCOMPARE(result, TtsSpeakResult::notReady);
        }

        // The engine itself, in whatever language it has: an utterance ends
        // with an event (completed, or an error such as a missing audio device).
        std::unique_ptr<QtSpeechEngine> engine = QtSpeechEngine::create();
        qInfo("engine %s", qPrintable(engine->engineName()));
        if (engine->failedToStart())
            QSKIP("No Qt speech engine starts here");
        bool ended = false;
        QString error;
        engine->setHandlers({{}, [&] { ended = true; }, [&] { ended = true; },
                             [&](const QString &message) { ended = true; error = message; }});
        engine->setLanguage(QStringLiteral("en-US"));
        QCOMPARE(engine->speak(QStringLiteral("Hello")), 1);
        QTRY_VERIFY_WITH_TIMEOUT(ended, TestWait::kLimitMs);
        qInfo("engine end: %s", error.isEmpty() ? "completed" : qPrintable(error));
    }
};

QTEST_GUILESS_MAIN(TestTtsService)
#include "tst_tts_service.moc"
