#pragma once

#include "platform/speech_engine.h"

#include <QDeadlineTimer>
#include <QHash>
#include <QObject>
#include <QSet>
#include <QString>

#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>
#include <stdexcept>

class QThread;
class SpeechEngineWorker;
struct SpeechEngineCall;
struct SpeechEngineLink;

// An engine call that got no answer within the time limit, or that was not
// even tried because an earlier one is still waiting for the engine.
class SpeechEngineTimeout : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// An engine call that was still waiting, or was only asked for, when the
// host shut down. The engine may or may not have carried it out.
class SpeechEngineCancelled : public std::runtime_error
{
public:
    SpeechEngineCancelled()
        : std::runtime_error("Speech engine shut down")
    {
    }
};

// Runs a SpeechEngine on a thread of its own. Speech systems are slow to
// start and may not answer at all (a speech-dispatcher that accepts the
// connection and stays silent), so nothing on the UI thread ever waits on
// one: the engine is made by the factory on the speech thread at the first
// call, every call is awaited with a time limit, and while a call that ran
// out of time has not come back, further calls fail at once instead of
// queueing behind it. The engine's events reach the handlers on the host's
// thread.
//
// The host lives on the UI thread; the engine lives and dies on the speech
// thread. Shutting the host down (or destroying it) ends every call still
// waiting with SpeechEngineCancelled before it returns, and answers that
// come from the speech thread after that are dropped.
class SpeechEngineHost : public QObject
{
    Q_OBJECT
public:
    using Factory = std::function<std::unique_ptr<SpeechEngine>()>;
    static constexpr std::chrono::milliseconds kDefaultTimeLimit {5000};

    explicit SpeechEngineHost(Factory factory, QObject *parent = nullptr);
    ~SpeechEngineHost() override;

    void setTimeLimit(std::chrono::milliseconds limit) { m_timeLimit = limit; }
    std::chrono::milliseconds timeLimit() const { return m_timeLimit; }

    // Replaces the event handlers; an empty one ignores its event.
    void setHandlers(SpeechEngine::Handlers handlers) { m_handlers = std::move(handlers); }

    // False while a call that ran out of time has not come back.
    bool isResponsive() const { return m_abandoned.isEmpty(); }

    // Waits, until the deadline, for the speech threads of hosts that shut
    // down while their engine was still inside a call; true when none is
    // left. Runs by itself (for up to ten seconds) as the application object
    // goes, before the state such a thread may still use is torn down.
    static bool waitForThreadsLeftBehind(QDeadlineTimer deadline);

    // For the end of main(), once the program's own state is gone: waits as
    // above (the same ten seconds) and, when a thread is still inside its
    // engine then, ends the process at once with `code`, leaving Qt's state
    // to the system instead of tearing it down under that thread. Returns
    // when none is left.
    static void endProcessIfThreadsLeftBehind(int code);

    // Stops the engine (on its thread) and ends the calls still waiting with
    // SpeechEngineCancelled; their callers resume before this returns, and
    // may not use the host after it except to call again, which fails the
    // same way at once. The destructor does this too.
    void shutDown();
    bool isShutDown() const { return m_closed; }

    // Runs `work` with the engine on the speech thread. Rethrows what `work`
    // (or making the engine) threw as std::runtime_error with its message;
    // throws SpeechEngineTimeout when no answer came within the time limit,
    // and SpeechEngineCancelled when the host shut down first.
    // `work` runs on the speech thread: it may only touch the engine and what
    // it owns (results go through a shared_ptr it captured).
    QCoro::Task<void> run(std::function<void(SpeechEngine &)> work);

    QCoro::Task<std::optional<bool>> isLanguageAvailable(QString language);
    QCoro::Task<void> setLanguage(QString language);
    QCoro::Task<void> setSpeechRate(double rate);
    QCoro::Task<void> setVolume(double volume);
    QCoro::Task<void> setPitch(double pitch);
    QCoro::Task<int> speak(QString text);
    QCoro::Task<void> stop();
    QCoro::Task<void> pause();

private:
    friend class SpeechEngineWorker;
    enum class Event { started, completed, cancelled, error };

    std::shared_ptr<SpeechEngineCall> post(std::function<void(SpeechEngine &)> work);
    void finishCall(quint64 id, const QString &error, bool failed);
    void timeOut(quint64 id);
    void deliverEvent(Event event, const QString &message);

    QThread *m_thread;
    SpeechEngineWorker *m_worker; // lives on m_thread
    std::shared_ptr<SpeechEngineLink> m_link;
    SpeechEngine::Handlers m_handlers;
    std::chrono::milliseconds m_timeLimit = kDefaultTimeLimit;
    quint64 m_nextId = 1;
    QHash<quint64, std::shared_ptr<SpeechEngineCall>> m_pending;
    QSet<quint64> m_abandoned; // timed out, still running on the speech thread
    bool m_closed = false;
};
