#pragma once

#include <QThreadPool>
#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <utility>

// runInBackground(fn): runs a synchronous, thread-safe function on Qt's
// thread pool at once and returns a task that yields its result (or rethrows
// its exception unchanged) on the awaiting thread. QtConcurrent alone would
// wrap foreign exceptions in QUnhandledException, which loses the message.
//
// Deliberately not a coroutine itself: GCC 12 mis-copies a closure that a
// coroutine body moves into another lambda (a double free showed up under
// valgrind), so the closure only ever lives in plain functions here.

namespace BackgroundDetail {

template<typename R> struct Outcome
{
    std::exception_ptr error;
    std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value {};
};

// The future holds the outcome through a shared pointer, so the awaiting
// side can move the value out: otherwise the future's own copy outlives the
// caller's and a large result (tens of thousands of records) is freed
// whenever the future happens to go, often on the UI thread.
template<typename R> using SharedOutcome = std::shared_ptr<Outcome<R>>;

template<typename R, typename Fn> QFuture<SharedOutcome<R>> start(QThreadPool *pool, Fn fn)
{
    return QtConcurrent::run(pool, [fn = std::move(fn)]() mutable {
        auto result = std::make_shared<Outcome<R>>();
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                result->value.emplace(fn());
        } catch (...) {
            result->error = std::current_exception();
        }
        return result;
    });
}

template<typename R> QCoro::Task<R> unwrap(QFuture<SharedOutcome<R>> future)
{
    const SharedOutcome<R> outcome = co_await future;
    if (outcome->error)
        std::rethrow_exception(outcome->error);
    if constexpr (!std::is_void_v<R>) {
        R value = std::move(*outcome->value);
        outcome->value.reset();
        co_return value;
    }
}

} // namespace BackgroundDetail

template<typename Fn, typename R = std::invoke_result_t<Fn>> QCoro::Task<R> runInBackground(Fn fn)
{
    return BackgroundDetail::unwrap<R>(
        BackgroundDetail::start<R>(QThreadPool::globalInstance(), std::move(fn)));
}

// The same on a given pool (a one-thread pool serialises the jobs).
template<typename Fn, typename R = std::invoke_result_t<Fn>>
QCoro::Task<R> runInBackground(QThreadPool *pool, Fn fn)
{
    return BackgroundDetail::unwrap<R>(BackgroundDetail::start<R>(pool, std::move(fn)));
}
