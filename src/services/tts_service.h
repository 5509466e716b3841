#pragma once

#include "platform/speech_engine.h"
#include "services/speech_engine_host.h"

#include <QObject>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <memory>

enum class TtsState { uninitialized, ready, noData };

// How one speak() ended. Callers that only wait may ignore it; a refused or
// failed utterance is never reported as spoken.
enum class TtsSpeakResult {
    empty, // nothing to say
    notReady, // the status check did not reach "ready"
    refused, // the engine did not accept the text
    failed, // the engine threw, or reported an error for the utterance
    completed, // the engine reported the end of the utterance
    cancelled, // stop, pause, the engine's cancel event or the service's end ended it
    timedOut, // still speaking after the last poll
};

// "TtsState." followed by the member name, as the log lines show it.
QString ttsStateText(TtsState state);

class AppLocalizations;
// What the reader is told when nothing can be read aloud: the speech system
// is not ready, or refused or failed the text. The same words wherever a
// text is to be read aloud.
QString speechUnavailableText(const AppLocalizations &l10n);

// The program's one speech service: speaks Mandarin Chinese ("zh-CN") one
// text at a time through a SpeechEngine, with no queue. Lives on the UI
// thread; every step is an asynchronous task there. The engine itself runs on
// a speech thread (SpeechEngineHost) and every call to it has a time limit,
// so a speech system that does not answer leaves the service "not ready"
// (state() uninitialized) instead of holding up the window.
class TtsService : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kLanguage = "zh-CN";
    static constexpr double kDefaultRate = 0.5;
    // Time allowed per character of a text at the normal rate, in polls
    // (400 ms with the usual 100 ms polls): slower than any voice reads.
    static constexpr int kPollsPerCharacter = 4;

    // The factory makes the engine on the speech thread at the first call.
    explicit TtsService(SpeechEngineHost::Factory factory, QObject *parent = nullptr);
    // An engine made already (tests); it is used on the speech thread.
    explicit TtsService(std::unique_ptr<SpeechEngine> engine, QObject *parent = nullptr);
    // Ends every step still waiting for the engine before the service goes:
    // a waiting speak() gives cancelled, stop(), pause() and setRate() throw
    // SpeechEngineCancelled, a status check leaves the state as it was.
    ~TtsService() override;

    // Start-up entry, called once and not awaited: installs the engine's
    // event handlers and runs the first status check. Returns to its caller
    // at its first wait for the engine.
    QCoro::Task<> init();

    // Configures the engine (language, rate 0.5, volume 1, pitch 1) and
    // records the result in state(). Never fails.
    QCoro::Task<TtsState> checkStatus();

    // Completes when the utterance has ended, failed or was refused, or after
    // the time limit. Never fails. The limit is maxPolls × pollInterval
    // (30 s), or longer for a long text at a slow rate: kPollsPerCharacter
    // polls per character at the normal rate, scaled by the rate set last.
    QCoro::Task<TtsSpeakResult> speak(QString text);

    // Engine failures of these three reach the caller.
    QCoro::Task<> stop();
    QCoro::Task<> pause();
    QCoro::Task<> setRate(double rate);

    bool isSpeaking() const { return m_isSpeaking; }
    TtsState state() const { return m_state; }

    // Shortens the wait for an utterance in tests; the cap stays a number of
    // polls.
    void setPolling(std::chrono::milliseconds interval, int maxPolls);
    // How many polls speak() waits at most for this text at the rate set last.
    int maxPollsFor(const QString &text) const;
    // How long one engine call may take before it counts as failed.
    void setEngineTimeLimit(std::chrono::milliseconds limit) { m_host->setTimeLimit(limit); }

signals:
    // state() changed (a status check ended differently from the last one).
    void stateChanged(TtsState state);

private:
    enum class EndEvent { completed, cancelled, error };

    QCoro::Task<> initTts();
    void log(const QString &message);
    void endUtterance(EndEvent event);
    void setState(TtsState state);

    std::unique_ptr<SpeechEngineHost> m_host;
    bool m_isSpeaking = false;
    TtsState m_state = TtsState::uninitialized;
    std::chrono::milliseconds m_pollInterval {100};
    int m_maxPolls = 300;
    double m_rate = kDefaultRate; // as last handed to the engine
    // Which event last ended an utterance, and how many have ended so far,
    // so a waiting speak can tell how its utterance ended.
    EndEvent m_lastEnd = EndEvent::completed;
    quint64 m_endCount = 0;
};
