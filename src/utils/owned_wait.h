#pragma once

#include <QFuture>
#include <QFutureWatcher>
#include <QObject>
#include <QTimer>

#include <chrono>
#include <coroutine>
#include <memory>
#include <utility>

// Waits of a coroutine that an object starts and does not keep (a screen
// loading its book): a pause, the end of work on another thread, or a signal
// of the owner. Each also ends when its owner is destroyed, so a program
// quitting in the middle of the wait does not leave the coroutine suspended
// for ever, holding its frame and all it refers to (once the event loop has
// stopped, nothing else would wake it). The wait then says so, and the
// coroutine must return at once without touching its owner: a widget is
// still half there while its children go, and a QPointer to it is not yet
// cleared. A coroutine awaited by another of the same owner tells it in its
// result, so that one returns at once as well.
//
// Await them as named locals:
//     OwnedWait::Pause pause(this, 4ms);
//     const bool wentOn = co_await pause;
//     if (!wentOn)
//         co_return; // the owner is going
namespace OwnedWait {

// Thrown by a coroutine whose wait ended with its owner, where no result of
// its own can tell its awaiters so (a store of pages awaited by the screen
// that owns it): they unwind through it at once. It is no std::exception,
// so the handlers of errors on the way do not take it for one and go on.
struct OwnerGone
{
};

namespace Detail {

// Makes `token` (a child of the owner, so destroyed with it at the latest)
// resume `waiting` once: through the returned call, which also releases the
// token, or when the token is destroyed first, `*ownerGone` set before.
inline auto resumeOnce(QObject *token, std::coroutine_handle<> waiting, bool *ownerGone)
{
    auto resumed = std::make_shared<bool>(false);
    QObject::connect(token, &QObject::destroyed, [waiting, resumed, ownerGone] {
        if (*resumed)
            return;
        *resumed = true;
        *ownerGone = true;
        waiting.resume();
    });
    return [token, waiting, resumed] {
        if (*resumed)
            return;
        *resumed = true;
        token->deleteLater();
        waiting.resume();
    };
}

} // namespace Detail

// Goes on after `delay`; false when the owner went first.
class Pause
{
public:
    Pause(QObject *owner, std::chrono::milliseconds delay)
        : m_owner(owner)
        , m_delay(delay)
        , m_ownerGone(owner == nullptr)
    {
    }
    bool await_ready() const noexcept { return m_ownerGone; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto *timer = new QTimer(m_owner);
        timer->setSingleShot(true);
        QObject::connect(timer, &QTimer::timeout, timer,
                         Detail::resumeOnce(timer, waiting, &m_ownerGone));
        timer->start(m_delay);
    }
    bool await_resume() const noexcept { return !m_ownerGone; }

private:
    QObject *m_owner;
    std::chrono::milliseconds m_delay;
    bool m_ownerGone;
};

// Goes on once `future` has finished; false when the owner went first (the
// work itself is not stopped).
template<typename T> class Finished
{
public:
    Finished(QObject *owner, QFuture<T> future)
        : m_owner(owner)
        , m_future(std::move(future))
        , m_ownerGone(owner == nullptr)
    {
    }
    bool await_ready() const noexcept { return m_ownerGone || m_future.isFinished(); }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto *watcher = new QFutureWatcher<T>(m_owner);
        QObject::connect(watcher, &QFutureWatcherBase::finished, watcher,
                         Detail::resumeOnce(watcher, waiting, &m_ownerGone));
        watcher->setFuture(m_future);
    }
    bool await_resume() const noexcept { return !m_ownerGone; }

private:
    QObject *m_owner;
    QFuture<T> m_future;
    bool m_ownerGone;
};

// Goes on once `sender` emits `signal`; false when the owner went first.
// The sender is the owner or one of its parts, so it lasts as long.
template<typename Sender, typename Signal> class Emitted
{
public:
    Emitted(QObject *owner, const Sender *sender, Signal signal)
        : m_owner(owner)
        , m_sender(sender)
        , m_signal(signal)
        , m_ownerGone(owner == nullptr || sender == nullptr)
    {
    }
    bool await_ready() const noexcept { return m_ownerGone; }
    void await_suspend(std::coroutine_handle<> waiting)
    {
        auto *token = new QObject(m_owner);
        QObject::connect(m_sender, m_signal, token,
                         [resume = Detail::resumeOnce(token, waiting, &m_ownerGone)] { resume(); });
    }
    bool await_resume() const noexcept { return !m_ownerGone; }

private:
    QObject *m_owner;
    const Sender *m_sender;
    Signal m_signal;
    bool m_ownerGone;
};

} // namespace OwnedWait
