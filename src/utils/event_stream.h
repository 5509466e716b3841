#pragma once

#include <QObject>

#include <qcoro/qcorosignal.h>
#include <qcoro/qcorotask.h>

#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

// A single-subscription stream of values produced by a coroutine: the
// producer gets an EventSink and pushes values, then finishes or fails; the
// consumer holds the EventStream and pulls with `co_await stream.next()`.
//
// The producer starts on the first next(), so a stream nobody reads does
// nothing. Dropping the EventStream (or cancel()) cancels: the sink reports
// isCancelled() and emits cancelled(), which a producer connects to whatever
// it waits on (a network reply's abort, ...); a producer checks isCancelled()
// before each value it would push and stops there.
//
// Everything lives on one thread (the event loop of the consumer).

class EventSinkSignals : public QObject
{
    Q_OBJECT
public:
    using QObject::QObject;

signals:
    // A value, the end or an error arrived.
    void changed();
    // The consumer went away or cancelled.
    void cancelled();
};

template<typename T> class EventSink : public EventSinkSignals
{
public:
    bool isCancelled() const { return m_cancelled; }
    bool isClosed() const { return m_ended; }

    // Ignored after the end or a cancellation.
    void push(T value)
    {
        if (m_ended || m_cancelled)
            return;
        m_items.push_back(std::move(value));
        wake();
    }
    void finish()
    {
        if (m_ended)
            return;
        m_ended = true;
        wake();
    }
    void fail(std::exception_ptr error)
    {
        if (m_ended)
            return;
        m_error = std::move(error);
        m_ended = true;
        wake();
    }

private:
    template<typename> friend class EventStream;

    void cancel()
    {
        if (m_cancelled)
            return;
        m_cancelled = true;
        emit cancelled();
        wake();
    }

    // One signal per wait: a second emission queued before the waiting
    // reader resumes would reach its finished awaiter.
    void wake()
    {
        if (!m_waiting)
            return;
        m_waiting = false;
        emit changed();
    }

    std::deque<T> m_items;
    bool m_waiting = false;
    bool m_ended = false;
    bool m_cancelled = false;
    std::exception_ptr m_error;
    std::function<void(std::shared_ptr<EventSink<T>>)> m_start;
};

template<typename T> class EventStream
{
public:
    using Producer = std::function<void(std::shared_ptr<EventSink<T>>)>;

    EventStream() = default;
    // `producer` is called once, on the first next(); it typically starts a
    // coroutine that keeps the sink.
    explicit EventStream(Producer producer)
        : m_sink(std::make_shared<EventSink<T>>())
    {
        m_sink->m_start = std::move(producer);
    }
    EventStream(EventStream &&) noexcept = default;
    EventStream &operator=(EventStream &&other) noexcept
    {
        if (this != &other) {
            cancel();
            m_sink = std::move(other.m_sink);
        }
        return *this;
    }
    EventStream(const EventStream &) = delete;
    EventStream &operator=(const EventStream &) = delete;
    ~EventStream() { cancel(); }

    // A stream that yields the given values and ends.
    static EventStream fromValues(std::vector<T> values)
    {
        return EventStream([values = std::move(values)](std::shared_ptr<EventSink<T>> sink) {
            for (const T &value : values)
                sink->push(value);
            sink->finish();
        });
    }

    bool isValid() const { return m_sink != nullptr; }

    // The next value; none at the end. Rethrows the producer's error (once;
    // later calls answer none).
    QCoro::Task<std::optional<T>> next()
    {
        std::shared_ptr<EventSink<T>> sink = m_sink;
        if (!sink)
            co_return std::nullopt;
        if (sink->m_start) {
            auto start = std::exchange(sink->m_start, nullptr);
            start(sink);
        }
        while (sink->m_items.empty() && !sink->m_ended && !sink->m_cancelled) {
            auto changed
                = qCoro(static_cast<EventSinkSignals *>(sink.get()), &EventSinkSignals::changed);
            sink->m_waiting = true;
            co_await changed;
        }
        if (!sink->m_items.empty()) {
            T value = std::move(sink->m_items.front());
            sink->m_items.pop_front();
            co_return value;
        }
        if (sink->m_error)
            std::rethrow_exception(std::exchange(sink->m_error, nullptr));
        co_return std::nullopt;
    }

    // Stops the producer at its next value; next() then answers none.
    void cancel()
    {
        if (m_sink) {
            m_sink->m_start = nullptr;
            m_sink->cancel();
        }
    }

private:
    std::shared_ptr<EventSink<T>> m_sink;
};
