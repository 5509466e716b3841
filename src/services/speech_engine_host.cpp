#include "services/speech_engine_host.h"

#include "utils/logger.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QList>
#include <QMutex>
#include <QMutexLocker>
#include <QPointer>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <coroutine>
#include <exception>
#include <utility>

// What the speech thread knows of the host: its address while it lives.
// Posting to it under the mutex keeps the host from going away in between;
// events posted to it are dropped by Qt when it is deleted later.
struct SpeechEngineLink
{
    QMutex mutex;
    SpeechEngineHost *host = nullptr;
    std::atomic<bool> closing = false;
};

// One call as its caller waits for it. The caller is resumed directly by
// whoever settles the call (its answer, its time limit or the shut-down),
// never through a queued signal that could still arrive after the host has
// gone; the host drops its bookkeeping before resuming, as the caller may
// end the host's life.
struct SpeechEngineCall
{
    enum class Outcome { pending, answered, failed, timedOut, cancelled };

    void settle(Outcome result, const QString &message = {})
    {
        if (outcome != Outcome::pending)
            return;
        outcome = result;
        error = message;
        if (std::coroutine_handle<> resuming = std::exchange(waiter, {}))
            resuming.resume();
    }

    Outcome outcome = Outcome::pending;
    QString error;
    std::coroutine_handle<> waiter;
};

namespace {

// Speech threads that did not end when their host shut down, because the
// engine was still inside a call (often only slow: connecting to the speech
// service on a busy machine). Before the program's own state is torn down at
// exit they get a last while to finish: a thread still inside the engine
// then would run into freed Qt state and take the program down on its way
// out.
struct LeftBehind
{
    QMutex mutex;
    QList<std::pair<QThread *, QObject *>> threads;
};

LeftBehind &leftBehind()
{
    static LeftBehind *list = new LeftBehind; // still there for the exit routine
    return *list;
}

constexpr int exitGraceMs = 10000;

void waitForLeftBehindThreads()
{
    SpeechEngineHost::waitForThreadsLeftBehind(QDeadlineTimer(exitGraceMs));
}

void leaveBehind(QThread *thread, QObject *worker)
{
    QMutexLocker locker(&leftBehind().mutex);
    static const bool routineAdded = [] {
        qAddPostRoutine(waitForLeftBehindThreads);
        return true;
    }();
    Q_UNUSED(routineAdded);
    leftBehind().threads.append({thread, worker});
}

// What a caller co_awaits. A plain pointer to the call, which the caller
// keeps alive: GCC 12 may copy an awaiter into the coroutine's frame, and may
// destroy a temporary in a co_await expression twice.
struct AwaitCall
{
    SpeechEngineCall *call;

    bool await_ready() const noexcept
    {
        return call->outcome != SpeechEngineCall::Outcome::pending;
    }
    void await_suspend(std::coroutine_handle<> handle) const noexcept { call->waiter = handle; }
    void await_resume() const noexcept { }
};

} // namespace

// Lives on the speech thread and owns the engine there.
class SpeechEngineWorker : public QObject
{
public:
    SpeechEngineWorker(SpeechEngineHost::Factory factory, std::shared_ptr<SpeechEngineLink> link)
        : m_factory(std::move(factory))
        , m_link(std::move(link))
    {
    }

    void runJob(quint64 id, const std::function<void(SpeechEngine &)> &work)
    {
        if (m_link->closing)
            return;
        QString error;
        bool failed = false;
        try {
            work(engine());
        } catch (const std::exception &e) {
            failed = true;
            error = QString::fromUtf8(e.what());
        } catch (...) {
            failed = true;
            error = QStringLiteral("unknown error");
        }
        std::shared_ptr<SpeechEngineLink> link = m_link;
        QMutexLocker locker(&link->mutex);
        if (SpeechEngineHost *host = link->host) {
            QMetaObject::invokeMethod(
                host, [host, id, error, failed] { host->finishCall(id, error, failed); },
                Qt::QueuedConnection);
        }
    }

    // Last job of the thread: the engine goes on the thread that made it.
    void shutDown()
    {
        if (m_engine)
            m_engine->setHandlers({});
        m_engine.reset();
        QThread::currentThread()->quit();
    }

private:
    SpeechEngine &engine()
    {
        if (m_engine)
            return *m_engine;
        std::unique_ptr<SpeechEngine> made = m_factory ? m_factory() : nullptr;
        if (!made)
            throw std::runtime_error("No speech engine");
        m_engine = std::move(made);
        std::shared_ptr<SpeechEngineLink> link = m_link;
        auto forward = [link](SpeechEngineHost::Event event, const QString &message) {
            QMutexLocker locker(&link->mutex);
            if (SpeechEngineHost *host = link->host) {
                QMetaObject::invokeMethod(
                    host, [host, event, message] { host->deliverEvent(event, message); },
                    Qt::QueuedConnection);
            }
        };
        m_engine->setHandlers({
            [forward] { forward(SpeechEngineHost::Event::started, {}); },
            [forward] { forward(SpeechEngineHost::Event::completed, {}); },
            [forward] { forward(SpeechEngineHost::Event::cancelled, {}); },
            [forward](const QString &message) { forward(SpeechEngineHost::Event::error, message); },
        });
        return *m_engine;
    }

    SpeechEngineHost::Factory m_factory;
    std::shared_ptr<SpeechEngineLink> m_link;
    std::unique_ptr<SpeechEngine> m_engine;
};

bool SpeechEngineHost::waitForThreadsLeftBehind(QDeadlineTimer deadline)
{
    QList<std::pair<QThread *, QObject *>> threads;
    {
        QMutexLocker locker(&leftBehind().mutex);
        threads = std::exchange(leftBehind().threads, {});
    }
    QList<std::pair<QThread *, QObject *>> running;
    for (const auto &[thread, worker] : threads) {
        if (thread->wait(deadline)) {
            delete worker;
            delete thread;
        } else {
            running.append({thread, worker});
        }
    }
    QMutexLocker locker(&leftBehind().mutex);
    leftBehind().threads += running;
    return leftBehind().threads.isEmpty();
}

void SpeechEngineHost::endProcessIfThreadsLeftBehind(int code)
{
    if (waitForThreadsLeftBehind(QDeadlineTimer(exitGraceMs)))
        return;
    // The thread is still inside the engine (a speech server that never
    // answered its connection). Tearing Qt down under it would crash the
    // program on its way out; everything the reader keeps is stored by now.
    Logger::log(QStringLiteral("[TTS] Speech engine still busy at exit; ending without waiting"));
    // Only the standard streams: the speech library's own stream is locked
    // by its reading thread, and flushing every stream would wait on it.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
}

SpeechEngineHost::SpeechEngineHost(Factory factory, QObject *parent)
    : QObject(parent)
    , m_thread(new QThread)
    , m_link(std::make_shared<SpeechEngineLink>())
{
    m_link->host = this;
    m_worker = new SpeechEngineWorker(std::move(factory), m_link);
    m_thread->setObjectName(QStringLiteral("speech"));
    m_worker->moveToThread(m_thread);
    m_thread->start();
}

SpeechEngineHost::~SpeechEngineHost()
{
    shutDown();
}

void SpeechEngineHost::shutDown()
{
    if (m_closed)
        return;
    m_closed = true;
    {
        QMutexLocker locker(&m_link->mutex);
        m_link->host = nullptr;
    }
    m_link->closing = true;

    SpeechEngineWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker] { worker->shutDown(); }, Qt::QueuedConnection);
    // A call known to hang will not end now; others get a moment to finish.
    const unsigned long graceMs = m_abandoned.isEmpty() ? 2000 : 100;
    if (m_thread->wait(graceMs)) {
        delete m_worker;
        delete m_thread;
    } else {
        // The engine is stuck inside a call and cannot be stopped from here.
        // Its thread is left to end on its own, once the call returns (the
        // shut-down is queued behind it), waited for once more at exit;
        // deleting a running QThread would abort.
        Logger::log(QStringLiteral("[TTS] Speech engine did not shut down; leaving it behind"));
        leaveBehind(m_thread, m_worker);
    }
    m_worker = nullptr;
    m_thread = nullptr;

    // Whoever still waits is told now: nothing would answer them later, and
    // their coroutines would never end.
    const QHash<quint64, std::shared_ptr<SpeechEngineCall>> pending = std::exchange(m_pending, {});
    for (const std::shared_ptr<SpeechEngineCall> &call : pending)
        call->settle(SpeechEngineCall::Outcome::cancelled);
}

std::shared_ptr<SpeechEngineCall> SpeechEngineHost::post(std::function<void(SpeechEngine &)> work)
{
    const quint64 id = m_nextId++;
    auto call = std::make_shared<SpeechEngineCall>();
    m_pending.insert(id, call);
    QTimer::singleShot(m_timeLimit, this, [this, id] { timeOut(id); });
    SpeechEngineWorker *worker = m_worker;
    QMetaObject::invokeMethod(
        worker, [worker, id, work = std::move(work)] { worker->runJob(id, work); },
        Qt::QueuedConnection);
    return call;
}

QCoro::Task<void> SpeechEngineHost::run(std::function<void(SpeechEngine &)> work)
{
    if (m_closed)
        throw SpeechEngineCancelled();
    if (!m_abandoned.isEmpty())
        throw SpeechEngineTimeout("Speech engine is not answering");
    const std::chrono::milliseconds limit = m_timeLimit;
    const std::shared_ptr<SpeechEngineCall> call = post(std::move(work));
    const AwaitCall answer {call.get()};
    co_await answer;
    // The host may be gone by now: only the call is looked at.
    switch (call->outcome) {
    case SpeechEngineCall::Outcome::pending:
    case SpeechEngineCall::Outcome::answered:
        co_return;
    case SpeechEngineCall::Outcome::failed:
        throw std::runtime_error(call->error.toStdString());
    case SpeechEngineCall::Outcome::timedOut:
        throw SpeechEngineTimeout(QStringLiteral("Speech engine gave no answer within %1 ms")
                                      .arg(limit.count())
                                      .toStdString());
    case SpeechEngineCall::Outcome::cancelled:
        throw SpeechEngineCancelled();
    }
}

void SpeechEngineHost::finishCall(quint64 id, const QString &error, bool failed)
{
    // A call that ran out of time came back: the engine answers again.
    if (m_abandoned.remove(id))
        return;
    const std::shared_ptr<SpeechEngineCall> call = m_pending.take(id);
    if (!call)
        return;
    if (!failed)
        call->settle(SpeechEngineCall::Outcome::answered);
    else
        call->settle(SpeechEngineCall::Outcome::failed,
                     error.isEmpty() ? QStringLiteral("Speech engine failed") : error);
}

void SpeechEngineHost::timeOut(quint64 id)
{
    const std::shared_ptr<SpeechEngineCall> call = m_pending.take(id);
    if (!call)
        return;
    // Still running on the speech thread: later calls fail at once until it
    // comes back.
    m_abandoned.insert(id);
    call->settle(SpeechEngineCall::Outcome::timedOut);
}

void SpeechEngineHost::deliverEvent(Event event, const QString &message)
{
    switch (event) {
    case Event::started:
        if (m_handlers.started)
            m_handlers.started();
        break;
    case Event::completed:
        if (m_handlers.completed)
            m_handlers.completed();
        break;
    case Event::cancelled:
        if (m_handlers.cancelled)
            m_handlers.cancelled();
        break;
    case Event::error:
        if (m_handlers.error)
            m_handlers.error(message);
        break;
    }
}

QCoro::Task<std::optional<bool>> SpeechEngineHost::isLanguageAvailable(QString language)
{
    auto answer = std::make_shared<std::optional<bool>>();
    QCoro::Task<void> call = run([answer, language](SpeechEngine &engine) {
        *answer = engine.isLanguageAvailable(language);
    });
    co_await call;
    co_return *answer;
}

QCoro::Task<void> SpeechEngineHost::setLanguage(QString language)
{
    QCoro::Task<void> call
        = run([language](SpeechEngine &engine) { engine.setLanguage(language); });
    co_await call;
}

QCoro::Task<void> SpeechEngineHost::setSpeechRate(double rate)
{
    QCoro::Task<void> call = run([rate](SpeechEngine &engine) { engine.setSpeechRate(rate); });
    co_await call;
}

QCoro::Task<void> SpeechEngineHost::setVolume(double volume)
{
    QCoro::Task<void> call = run([volume](SpeechEngine &engine) { engine.setVolume(volume); });
    co_await call;
}

QCoro::Task<void> SpeechEngineHost::setPitch(double pitch)
{
    QCoro::Task<void> call = run([pitch](SpeechEngine &engine) { engine.setPitch(pitch); });
    co_await call;
}

QCoro::Task<int> SpeechEngineHost::speak(QString text)
{
    auto answer = std::make_shared<int>(0);
    QCoro::Task<void> call
        = run([answer, text](SpeechEngine &engine) { *answer = engine.speak(text); });
    co_await call;
    co_return *answer;
}

QCoro::Task<void> SpeechEngineHost::stop()
{
    QCoro::Task<void> call = run([](SpeechEngine &engine) { engine.stop(); });
    co_await call;
}

QCoro::Task<void> SpeechEngineHost::pause()
{
    QCoro::Task<void> call = run([](SpeechEngine &engine) { engine.pause(); });
    co_await call;
}
