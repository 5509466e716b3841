#pragma once

#include <QtConcurrent/QtConcurrentRun>

#include <qcoro/qcorofuture.h>
#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// Runs a synchronous, thread-safe function on Qt's thread pool and hands its
// result (or its exception, unchanged) back to the awaiting coroutine on the
// UI thread. QtConcurrent alone would wrap foreign exceptions in
// QUnhandledException, which loses the message.
template<typename Fn, typename R = std::invoke_result_t<Fn>>
QCoro::Task<R> runInBackground(Fn fn)
{
    struct Outcome
    {
        std::exception_ptr error;
        std::conditional_t<std::is_void_v<R>, bool, std::optional<R>> value{};
    };
    Outcome outcome = co_await QtConcurrent::run([fn = std::move(fn)]() mutable {
        Outcome result;
        try {
            if constexpr (std::is_void_v<R>)
                fn();
            else
                result.value.emplace(fn());
        } catch (...) {
            result.error = std::current_exception();
        }
        return result;
    });
    if (outcome.error)
        std::rethrow_exception(outcome.error);
    if constexpr (!std::is_void_v<R>)
        co_return std::move(*outcome.value);
}
