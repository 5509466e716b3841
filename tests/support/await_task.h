#pragma once

#include <QEventLoop>
#include <QString>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <stdexcept>
#include <type_traits>

// Runs a task to its end in a nested event loop and returns its result or
// rethrows its exception. (QCoro::waitFor never returns when the task throws.)
// Fails with std::runtime_error when the task has not finished after the
// time-out, so a hung task fails the test instead of the whole run.
namespace TestAwait {

template<typename T>
QCoro::Task<void> drive(QCoro::Task<T> task, std::optional<T> &value, std::exception_ptr &error,
                        bool &done, QEventLoop &loop)
{
    try {
        value.emplace(co_await std::move(task));
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

inline QCoro::Task<void> driveVoid(QCoro::Task<void> task, std::exception_ptr &error, bool &done,
                                   QEventLoop &loop)
{
    try {
        co_await std::move(task);
    } catch (...) {
        error = std::current_exception();
    }
    done = true;
    loop.quit();
}

inline void runUntilDone(const bool &done, QEventLoop &loop, int timeoutMs)
{
    if (done)
        return;
    QTimer::singleShot(timeoutMs, &loop, &QEventLoop::quit);
    loop.exec();
    if (!done)
        throw std::runtime_error("awaitTask: the task did not finish in time");
}

} // namespace TestAwait

template<typename T> T awaitTask(QCoro::Task<T> task, int timeoutMs = 300000)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        auto driver = TestAwait::driveVoid(std::move(task), error, done, loop);
        TestAwait::runUntilDone(done, loop, timeoutMs);
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        auto driver = TestAwait::drive(std::move(task), value, error, done, loop);
        TestAwait::runUntilDone(done, loop, timeoutMs);
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

// The message of the error a task fails with; empty when it succeeds.
template<typename T> QString awaitError(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const std::exception &error) {
        return QString::fromStdString(error.what());
    }
    return QString();
}
