/*
 * Plays chapters aloud through a notifier and a TtsService that sits on a scripted speech engine,
 * then compares the published states with what the engine was asked to speak. Each test builds a
 * Player, which waits until the service is ready and records the states that follow. Commands
 * return tasks; an awaited start means that reading began, while the units are spoken afterwards,
 * so progress is polled for. The engine's shared state steers the outcome: with autoComplete off a
 * unit lasts until finish() or a new command, and other fields make calls fail.
 */
#include "providers/epub_tts_provider.h"
#include "services/tts_service.h"
#include "support/await_task.h"
#include "support/fake_speech_engine.h"
#include "support/test_wait.h"

#include <QtTest/QtTest>

using namespace Qt::StringLiterals;

namespace {

// Unit i says sentence i + 1, so index 1 speaks "第2句话。". Each text has five characters while its
// number has one digit, so i * 5 is where the unit would begin if the texts were joined: 0, 5, 10.
QList<TtsParagraph> units(int count)
{
    QList<TtsParagraph> list;
    for (int i = 0; i < count; ++i)
        list.append({u"第%1句话。"_s.arg(i + 1), i * 5});
    return list;
}

// Holds the chain from engine to notifier. The order of the fields matters: the notifier is given
// a reference to the service, so it is declared after it and destroyed before it.
struct Player
{
    std::shared_ptr<ScriptedSpeechEngine::State> engine
        = std::make_shared<ScriptedSpeechEngine::State>();
    std::unique_ptr<TtsService> service = ScriptedSpeechEngine::makeService(engine);
    std::unique_ptr<EpubTtsNotifier> notifier = std::make_unique<EpubTtsNotifier>(*service);
    QList<EpubTtsPlaybackState> states;

    Player()
    {
        // The signal's argument is ignored and state() is read instead, so the list holds the
        // state as it is after each change.
        QObject::connect(notifier.get(), &EpubTtsNotifier::stateChanged, notifier.get(),
                         [this](const EpubTtsPlaybackState &) { states << notifier->state(); });
        // The service's own first check has run: it makes its last engine
        // call before it turns ready.
        if (!QTest::qWaitFor([&] { return service->state() == TtsState::ready; },
                             TestWait::kLimitMs))
            QTest::qFail("the speech service never became ready", __FILE__, __LINE__);
        // The calls list is shared with the service's speech thread, hence the lock. Clearing it
        // drops the calls of the first check, so tests see just what they caused.
        QMutexLocker lock(&engine->mutex);
        engine->calls.clear();
    }
    ~Player()
    {
        // Let every pending wait of the service end before it goes.
        if (notifier->state().status != EpubTtsStatus::idle)
            awaitTask(notifier->stop());
        QTest::qWait(30);
    }
    const EpubTtsPlaybackState &state() const { return notifier->state(); }
    // Status and unit must match at the same moment; false means the time limit passed.
    bool waitFor(EpubTtsStatus status, int paragraph)
    {
        return QTest::qWaitFor(
            [&] { return state().status == status && state().paragraphIndex == paragraph; }, TestWait::kLimitMs);
    }
    QStringList spoken() const { return engine->spokenTexts(); }
    // Waits for exactly this count, so a run that speaks too many units fails here as well as one
    // that speaks too few.
    bool waitForSpoken(int count)
    {
        return QTest::qWaitFor([&] { return spoken().size() == count; }, TestWait::kLimitMs);
    }
};

} // namespace

class TestEpubTtsNotifier : public QObject
{
    Q_OBJECT

private slots:
    void readsAChapterToItsEnd()
    {
        Player player;
        // Begins at unit 1 of chapter 3, so the first sentence is never spoken.
        QVERIFY(awaitTask(player.notifier->startReading(3, 1, units(3))));
        QVERIFY(QTest::qWaitFor([&] { return player.state().completionTick == 1; }, TestWait::kLimitMs));
        QCOMPARE(player.spoken(), (QStringList {u"第2句话。"_s, u"第3句话。"_s}));
        const EpubTtsPlaybackState &end = player.state();
        QCOMPARE(end.status, EpubTtsStatus::idle);
        // The idle state keeps the chapter and the last unit read instead of going back to zero.
        QCOMPARE(end.chapterIndex, 3);
        QCOMPARE(end.paragraphIndex, 2);
        QVERIFY(!end.errorMessage);
        // loading, then playing unit 1 and unit 2, then idle with the tick.
        QCOMPARE(player.states.first().status, EpubTtsStatus::loading);
        QCOMPARE(player.states.first().paragraphIndex, 1);
        QList<int> playing;
        for (const EpubTtsPlaybackState &state : player.states) {
            if (state.status == EpubTtsStatus::playing)
                playing << state.paragraphIndex;
        }
        QCOMPARE(playing, (QList<int> {1, 2}));
    }

    void unavailableSpeechAnswersFalse()
    {
        Player player;
        // A good run first, so that there are units which the refused start below could wrongly
        // replace.
        QVERIFY(awaitTask(player.notifier->startReading(0, 0, units(2))));
        QVERIFY(QTest::qWaitFor([&] { return player.state().completionTick == 1; }, TestWait::kLimitMs));
        player.engine->languageAnswer = false;
        QVERIFY(!awaitTask(player.notifier->startReading(4, 1, units(5))));
        QCOMPARE(player.state().status, EpubTtsStatus::idle);
        // The state names the chapter and unit of the refused request, while paragraphs() still
        // holds the two units of the run before.
        QCOMPARE(player.state().chapterIndex, 4);
        QCOMPARE(player.state().paragraphIndex, 1);
        QCOMPARE(player.state().errorMessage, std::optional<QString>(u"noData"_s));
        QCOMPARE(player.notifier->paragraphs().size(), 2); // the last good start's units
        QCOMPARE(player.spoken().size(), 2);
    }

    void pauseThenResumeRepeatsTheUnit()
    {
        Player player;
        // The unit now stays in progress, so the pause meets it while it is being spoken.
        player.engine->autoComplete = false;
        QVERIFY(awaitTask(player.notifier->startReading(0, 1, units(3))));
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 1));
        QVERIFY(player.waitForSpoken(1));
        awaitTask(player.notifier->pauseOrResume());
        QCOMPARE(player.state().status, EpubTtsStatus::paused);
        QVERIFY(player.engine->callList().contains(u"pause"_s));
        QTest::qWait(40); // the paused run must not go on
        QCOMPARE(player.spoken().size(), 1);
        awaitTask(player.notifier->pauseOrResume());
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 1));
        // The state turns to playing before the speech thread takes the unit.
        QVERIFY(player.waitForSpoken(2));
        // Resuming speaks the paused unit again from its start, not from where it stopped.
        QCOMPARE(player.spoken(), (QStringList {u"第2句话。"_s, u"第2句话。"_s}));
        // Idle and loading ignore it.
        awaitTask(player.notifier->stop());
        awaitTask(player.notifier->pauseOrResume());
        QCOMPARE(player.state().status, EpubTtsStatus::idle);
    }

    void nextAndPreviousRestartTheRun()
    {
        Player player;
        // Units do not end by themselves, so each move below comes from a command.
        player.engine->autoComplete = false;
        QVERIFY(awaitTask(player.notifier->startReading(2, 0, units(3))));
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 0));
        awaitTask(player.notifier->playPrevious()); // stays on the first unit
        // The state was already playing unit 0 before the command, so the second spoken text is
        // what proves the restart.
        QVERIFY(player.waitForSpoken(2));
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 0));
        awaitTask(player.notifier->playNext());
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 1));
        awaitTask(player.notifier->playNext());
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 2));
        awaitTask(player.notifier->playPrevious());
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 1));
        // Five runs so far: the start, previous, next, next, previous, which speak sentences 1, 1,
        // 2, 3 and 2.
        QVERIFY(player.waitForSpoken(5));
        QCOMPARE(player.spoken(),
                 (QStringList {u"第1句话。"_s, u"第1句话。"_s, u"第2句话。"_s, u"第3句话。"_s,
                               u"第2句话。"_s}));
        // Only the newest run moves on when its unit ends.
        player.engine->finish();
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 2));
        QVERIFY(player.waitForSpoken(6));
        QTest::qWait(40);
        QCOMPARE(player.spoken().size(), 6);
        // Next on the last unit ends read-aloud, without a completion tick.
        awaitTask(player.notifier->playNext());
        QCOMPARE(player.state().status, EpubTtsStatus::idle);
        QCOMPARE(player.state().completionTick, 0);
        QCOMPARE(player.state().chapterIndex, 2);
        // With reading over, an engine completion must not start another unit.
        player.engine->finish();
        QTest::qWait(40);
        QCOMPARE(player.spoken().size(), 6);
    }

    void commandsWithoutUnitsDoNothing()
    {
        Player player;
        awaitTask(player.notifier->playNext());
        awaitTask(player.notifier->playPrevious());
        awaitTask(player.notifier->pauseOrResume());
        QVERIFY(player.states.isEmpty());
        QVERIFY(player.engine->callList().isEmpty()); // not even a status check
    }

    void speedAppliesAfterTheStatusCheck()
    {
        Player player;
        // Set before any reading, so the notifier has to remember it for the start.
        awaitTask(player.notifier->setSpeed(1.5));
        QCOMPARE(player.state().speed, 1.5);
        QVERIFY(awaitTask(player.notifier->startReading(0, 0, units(1))));
        QVERIFY(QTest::qWaitFor([&] { return player.state().completionTick == 1; }, TestWait::kLimitMs));
        // The check inside the start puts the engine back to 0.5; without the rate being set again
        // after it, the unit would not be read at 1.5. The last four calls are compared, since
        // others may come before them.
        const QStringList all = player.engine->callList().filter(u"setSpeechRate"_s);
        QVERIFY(all.size() >= 4);
        // Set by the dialog, reset by the start's check, set by the start and
        // by the run.
        const QStringList rates = all.mid(all.size() - 4);
        QCOMPARE(rates,
                 (QStringList {u"setSpeechRate:1.5"_s, u"setSpeechRate:0.5"_s,
                               u"setSpeechRate:1.5"_s, u"setSpeechRate:1.5"_s}));
        QCOMPARE(player.state().speed, 1.5);
    }

    void failuresEndTheRunWithAnError()
    {
        Player player;
        player.engine->speakResult = 0;
        // The start still answers true: the engine refuses the unit later, inside the run, and
        // that shows in errorMessage.
        QVERIFY(awaitTask(player.notifier->startReading(1, 0, units(4))));
        QVERIFY(QTest::qWaitFor([&] { return player.state().errorMessage.has_value(); }, TestWait::kLimitMs));
        QCOMPARE(player.state().status, EpubTtsStatus::idle);
        QCOMPARE(player.state().completionTick, 0);
        // One attempt for four units: a refused unit ends the run and is not skipped.
        QCOMPARE(player.engine->callList().filter(u"speak:"_s).size(), 1);

        // A stop the engine fails on still ends read-aloud, and says so.
        player.engine->speakResult = 1;
        player.engine->autoComplete = false;
        QVERIFY(awaitTask(player.notifier->startReading(1, 0, units(4))));
        QVERIFY(player.waitFor(EpubTtsStatus::playing, 0));
        // Set once the unit is playing, so the start itself is not disturbed.
        player.engine->throwOn = u"stop"_s;
        bool threw = false;
        // The engine's exception comes out of the awaited task, yet the state must already be
        // idle.
        try {
            awaitTask(player.notifier->stop());
        } catch (const std::exception &) {
            threw = true;
        }
        QVERIFY(threw);
        QCOMPARE(player.state().status, EpubTtsStatus::idle);
        player.engine->throwOn.clear();
        // The notifier is idle by now, so ~Player would not stop anything; the service is stopped
        // directly, once the engine no longer throws.
        awaitTask(player.service->stop());
    }
};

QTEST_GUILESS_MAIN(TestEpubTtsNotifier)
#include "tst_epub_tts_notifier.moc"
