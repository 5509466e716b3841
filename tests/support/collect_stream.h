#pragma once

#include "utils/event_stream.h"

#include <QList>
#include <QString>

#include <qcoro/qcorotask.h>

#include <exception>

// What a stream gave before it ended: its values and the error it ended
// with (empty when it finished).
template<typename T> struct CollectedStream
{
    QList<T> items;
    QString error;
};

// Reads a stream to its end; `stopAfter` > 0 cancels it after that many
// values.
template<typename T>
QCoro::Task<CollectedStream<T>> collectStream(EventStream<T> stream, int stopAfter = 0)
{
    CollectedStream<T> result;
    try {
        while (true) {
            QCoro::Task<std::optional<T>> reading = stream.next();
            std::optional<T> item = co_await reading;
            if (!item)
                break;
            result.items.append(std::move(*item));
            if (stopAfter > 0 && result.items.size() >= stopAfter) {
                stream.cancel();
                break;
            }
        }
    } catch (const std::exception &error) {
        result.error = QString::fromUtf8(error.what());
        if (result.error.isEmpty())
            result.error = QStringLiteral("(error without text)");
    }
    co_return result;
}
