/*
 * Lets a coroutine consume an HTTP reply while it is still arriving. readLines() drains the bytes
 * at hand, hands completed lines to the caller's handlers, and suspends on the completion that the
 * caller's `wake` returns, such as one from wakeOn(). How it ended comes back as a LinesEnd, while
 * whatever a handler throws goes to the awaiting caller.
 */
#include "services/streamed_reply.h"

#include "utils/event_stream.h"
#include "utils/line_splitter.h"

#include <QNetworkRequest>

namespace StreamedReply {

void ReplyDeleter::operator()(QNetworkReply *reply) const
{
    if (!reply)
        return;
    // Goes before abort(), which emits finished() and would otherwise call receivers that are
    // letting go of the reply.
    reply->disconnect();
    if (!reply->isFinished())
        reply->abort();
    reply->deleteLater();
}

bool statusKnown(const QNetworkReply &reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).isValid();
}

int statusOf(const QNetworkReply &reply)
{
    return reply.attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
}

bool isSuccess(int status)
{
    return status >= 200 && status <= 299;
}

std::shared_ptr<Completion> wakeOn(QNetworkReply *reply, EventSinkSignals *cancelSource)
{
    std::shared_ptr<Completion> wake = makeSharedCompletion();
    // The slots hold a plain pointer: a captured shared_ptr would let the connections keep their
    // own receiver alive.
    Completion *target = wake.get();
    const auto fire = [target] {
        target->complete();
    };
    QObject::connect(reply, &QNetworkReply::readyRead, target, fire);
    QObject::connect(reply, &QNetworkReply::metaDataChanged, target, fire);
    QObject::connect(reply, &QNetworkReply::finished, target, fire);
    if (cancelSource)
        QObject::connect(cancelSource, &EventSinkSignals::cancelled, target, fire);
    return wake;
}

QCoro::Task<LinesEnd> readLines(QNetworkReply *reply, LineHandlers handlers)
{
    LineSplitter splitter;
    while (!handlers.stopped()) {
        // Sampled before the read, so a true value means the read below took the final bytes.
        const bool finished = reply->isFinished();
        const QByteArray chunk = reply->readAll();
        if (!chunk.isEmpty()) {
            const QStringList lines = splitter.feed(chunk);
            handlers.lines(lines);
            if (splitter.hasError())
                co_return LinesEnd::NotUtf8;
            if (handlers.stopped())
                break;
        }
        if (finished && reply->bytesAvailable() == 0) {
            // Checked before splitter.finish(), so the cut-off last line of a broken transfer is
            // not handed on.
            if (reply->error() != QNetworkReply::NoError)
                co_return LinesEnd::Failed;
            const QStringList last = splitter.finish();
            handlers.lines(last);
            if (splitter.hasError())
                co_return LinesEnd::NotUtf8;
            co_return LinesEnd::Read;
        }
        // Signals emitted while the handlers ran are gone, and a new completion would miss them.
        if (reply->bytesAvailable() > 0 || reply->isFinished())
            continue;
        std::shared_ptr<Completion> wake = handlers.wake();
        QCoro::Task<QVariant> waiting = wake->wait();
        co_await waiting;
    }
    co_return LinesEnd::Stopped;
}

} // namespace StreamedReply
