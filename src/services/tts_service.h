#pragma once

#include "services/speech_engine.h"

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
    cancelled, // stop, pause or the engine's cancel event ended it
    timedOut, // still speaking after the last poll
};

// "TtsState." followed by the member name, as the log lines show it.
QString ttsStateText(TtsState state);

// The program's one speech service: speaks Mandarin Chinese ("zh-CN") one
// text at a time through a SpeechEngine, with no queue. Lives on the UI
// thread; every step is an asynchronous task there.
class TtsService : public QObject
{
    Q_OBJECT
public:
    static constexpr const char *kLanguage = "zh-CN";
    static constexpr double kDefaultRate = 0.5;

    explicit TtsService(std::unique_ptr<SpeechEngine> engine, QObject *parent = nullptr);
    ~TtsService() override;

    // Start-up entry, called once and not awaited: installs the engine's
    // event handlers and runs the first status check.
    QCoro::Task<> init();

    // Configures the engine (language, rate 0.5, volume 1, pitch 1) and
    // records the result in state(). Never fails.
    QCoro::Task<TtsState> checkStatus();

    // Completes when the utterance has ended, failed or was refused, or after
    // the time limit (maxPolls × pollInterval, 30 s). Never fails.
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

private:
    enum class EndEvent { completed, cancelled, error };

    QCoro::Task<> initTts();
    void log(const QString &message);
    void endUtterance(EndEvent event);

    std::unique_ptr<SpeechEngine> m_engine;
    bool m_isSpeaking = false;
    TtsState m_state = TtsState::uninitialized;
    std::chrono::milliseconds m_pollInterval{100};
    int m_maxPolls = 300;
    // Which event last ended an utterance, and how many have ended so far,
    // so a waiting speak can tell how its utterance ended.
    EndEvent m_lastEnd = EndEvent::completed;
    quint64 m_endCount = 0;
};
