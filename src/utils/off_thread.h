#pragma once

#include <QByteArray>
#include <QException>
#include <QFuture>
#include <QString>
#include <QtConcurrent/QtConcurrentRun>

#include <exception>
#include <type_traits>
#include <utility>

// runOffThread(fn): QtConcurrent::run for work whose errors must reach the
// user. A QFuture carries only QException subclasses across threads; any other
// exception arrives as QUnhandledException, whose what() is "std::exception".
// Here every error thrown by `fn` comes back from result()/waitForFinished()
// as an OffThreadError carrying the original message.

class OffThreadError : public QException
{
public:
    explicit OffThreadError(const QString &message)
        : m_message(message)
        , m_what(message.toUtf8())
    {
    }

    QString message() const { return m_message; }
    const char *what() const noexcept override { return m_what.constData(); }
    void raise() const override { throw *this; }
    OffThreadError *clone() const override { return new OffThreadError(*this); }

private:
    QString m_message;
    QByteArray m_what;
};

namespace OffThreadDetail {

// The message of the exception being handled; classes that keep their text
// as a QString (EpubError and the like) expose it through what() as UTF-8.
inline QString currentMessage()
{
    try {
        throw;
    } catch (const std::exception &error) {
        const QString text = QString::fromUtf8(error.what());
        return text.isEmpty() ? QStringLiteral("Unknown error") : text;
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

} // namespace OffThreadDetail

// Deliberately not a coroutine: call it in a statement of its own and await
// the returned future by name (GCC 12 destroys closure temporaries that live
// in a co_await expression twice).
template<typename Fn, typename R = std::invoke_result_t<Fn>> QFuture<R> runOffThread(Fn fn)
{
    return QtConcurrent::run([fn = std::move(fn)]() mutable -> R {
        try {
            return fn();
        } catch (const OffThreadError &) {
            throw;
        } catch (...) {
            throw OffThreadError(OffThreadDetail::currentMessage());
        }
    });
}
