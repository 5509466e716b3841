#pragma once

#include "utils/completion.h"

#include <QNetworkReply>
#include <QStringList>

#include <qcoro/qcorotask.h>

#include <functional>
#include <memory>

class EventSinkSignals;

// What the clients that read an HTTP reply while it streams in share: the
// reply's ownership, its status, waiting for its next sign and reading its
// body line by line.
namespace StreamedReply {

// Deletes a reply later (it may be inside its own signal) and stops a
// transfer still running.
struct ReplyDeleter
{
    void operator()(QNetworkReply *reply) const;
};
using ReplyPtr = std::unique_ptr<QNetworkReply, ReplyDeleter>;

// The status line has arrived (or the reply ended with one).
bool statusKnown(const QNetworkReply &reply);
int statusOf(const QNetworkReply &reply);
bool isSuccess(int status);

// One wake-up for a waiting coroutine at the reply's next sign (data,
// headers, its end) or when `cancelSource` is cancelled. Callers may connect
// more reasons (a deadline) to the completion.
std::shared_ptr<Completion> wakeOn(QNetworkReply *reply, EventSinkSignals *cancelSource = nullptr);

struct LineHandlers
{
    // The lines a chunk completed, without their line ends; at the body's
    // end, the last line when it had no line end. May throw.
    std::function<void(const QStringList &lines)> lines;
    // True when reading should stop (the reader cancelled, the stream said
    // it is done): asked before each chunk and after its lines.
    std::function<bool()> stopped;
    // What to wait on until there may be more to read (see wakeOn()); may
    // throw instead (an idle limit).
    std::function<std::shared_ptr<Completion>()> wake;
};

enum class LinesEnd {
    Read, // the whole body was read
    Stopped, // `stopped()` said so
    NotUtf8, // the body is not UTF-8; the lines before the bad chunk were handed on
    Failed, // the transfer failed (the reply's errorString() says why)
};

// Reads a streamed reply's body line by line as its chunks arrive, cut at
// "\n", "\r\n" or "\r" wherever the chunks end.
QCoro::Task<LinesEnd> readLines(QNetworkReply *reply, LineHandlers handlers);

} // namespace StreamedReply
