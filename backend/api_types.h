#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <memory>
#include <stdexcept>

class EventStream;

// One request as the handlers see it: the transport has already checked the
// size and the method.
struct ApiRequest
{
    QString path; // below the base path, e.g. "/auth/send-code"
    QByteArray body;
    QByteArray contentType;
    QByteArray authorization;
    QString clientAddress; // the peer's address
    // Every "X-Forwarded-For" line, joined in order into one list; believed
    // only from a trusted proxy.
    QByteArray forwardedFor;
};

struct ApiResponse
{
    ApiResponse() = default;
    ApiResponse(int status, QJsonObject body)
        : status(status)
        , body(std::move(body))
    {
    }

    int status = 200;
    QJsonObject body;
    // Set for a streamed answer: the transport sends the status with a
    // chunked body and hands the stream a sink for its events; `body` is
    // then unused.
    std::shared_ptr<EventStream> stream;
    // Set for an answer known only later (a code waits for its delivery to
    // start): the transport calls it once, on a worker thread, with the
    // function that takes the answer, which it may call from any thread,
    // once. `status` and `body` are then unused.
    std::function<void(std::function<void(ApiResponse)>)> later;
};

// A failure that becomes {"detail": message} with the given status. Only
// texts meant for the client go in here; nothing secret.
class ApiError : public std::runtime_error
{
public:
    ApiError(int status, const QString &detail)
        : std::runtime_error(detail.toStdString())
        , m_status(status)
        , m_detail(detail)
    {
    }

    int status() const { return m_status; }
    const QString &detail() const { return m_detail; }

private:
    int m_status;
    QString m_detail;
};
