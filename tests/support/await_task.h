#pragma once

#include <QEventLoop>

#include <qcoro/qcorotask.h>

#include <exception>
#include <optional>
#include <type_traits>

// Runs a task to its end in a nested event loop and returns its result or
// rethrows its exception. (QCoro::waitFor never returns when the task throws.)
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

} // namespace TestAwait

template<typename T> T awaitTask(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::exception_ptr error;
    bool done = false;
    if constexpr (std::is_void_v<T>) {
        auto driver = TestAwait::driveVoid(std::move(task), error, done, loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
    } else {
        std::optional<T> value;
        auto driver = TestAwait::drive(std::move(task), value, error, done, loop);
        if (!done)
            loop.exec();
        if (error)
            std::rethrow_exception(error);
        return std::move(*value);
    }
}

// The message of the AppError a task fails with; empty when it succeeds.
template<typename T> QString awaitError(QCoro::Task<T> task)
{
    try {
        awaitTask(std::move(task));
    } catch (const std::exception &error) {
        return QString::fromStdString(error.what());
    }
    return QString();
}
