#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <QByteArray>

#include <memory>

// Where a streamed answer goes. Each event is one line of JSON; the sink
// frames it ("data: " ... blank line) and writes it to the client as soon as
// it is given, in order, without waiting for the ones after it. Every call
// runs on the connection's executor.
class EventSink
{
public:
    virtual ~EventSink() = default;
    // One JSON object, compact, without a line end.
    virtual void send(const QByteArray &event) = 0;
    // Ends the body; nothing is sent after it.
    virtual void finish() = 0;
    // The client went away or a write failed: producing more is wasted.
    virtual bool isClosed() const = 0;
};

// A streamed answer: the transport sends the header, then starts it with a
// sink and the executor its work must run on.
class EventStream
{
public:
    virtual ~EventStream() = default;
    virtual void start(std::shared_ptr<EventSink> sink, boost::asio::any_io_executor executor) = 0;
    // The service stops before the answer is done: it ends now, with an
    // event that tells the client so, instead of being cut off mid-body.
    // Runs on the executor given to start().
    virtual void interrupt() = 0;
};
