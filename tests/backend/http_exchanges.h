#pragma once

// Requests the service's HTTP tests send raw, on connections of their own,
// and what they look at in the answers.

#include "support/raw_http.h"

#include <QJsonArray>
#include <QJsonObject>

#include <algorithm>
#include <memory>
#include <vector>

inline constexpr char kApi[] = "/brindova/api/v1";

inline QByteArray head(const QByteArray &path, const QByteArray &lines)
{
    return "POST " + QByteArray(kApi) + path
        + " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n" + lines + "\r\n";
}

// A code request whose JSON is padded with spaces to `bytes`.
inline QByteArray paddedCodeRequest(const QByteArray &phone, int bytes)
{
    QByteArray body = "{\"phone\":\"" + phone + "\"}";
    body.insert(1, QByteArray(std::max<qsizetype>(0, bytes - body.size()), ' '));
    return head("/auth/send-code",
                "Connection: close\r\nContent-Length: " + QByteArray::number(body.size()) + "\r\n")
        + body;
}

inline QString detailOf(const RawHttpExchange &exchange)
{
    return QString::number(exchange.status()) + QLatin1Char(' ')
        + exchange.json().value(QStringLiteral("detail")).toString();
}

// A feedback report of about `bytes` bytes (logs of a MiB at most attached).
inline QByteArray reportOf(int bytes)
{
    QJsonArray logs;
    for (int left = bytes; left > 0; left -= 1024 * 1024)
        logs.append(QJsonObject {
            {QStringLiteral("file_name"), QStringLiteral("app.log")},
            {QStringLiteral("content"), QString(std::min(left, 1024 * 1024), QLatin1Char('r'))}});
    return RawHttpExchange::post(QStringLiteral("/brindova/api/v1/feedback/issues"),
                                 {{QStringLiteral("category"), QStringLiteral("bug")},
                                  {QStringLiteral("description"), QStringLiteral("Logs")},
                                  {QStringLiteral("attachments"), logs}});
}

inline bool allDone(const std::vector<std::unique_ptr<RawHttpExchange>> &exchanges)
{
    return std::all_of(exchanges.cbegin(), exchanges.cend(),
                       [](const auto &exchange) { return exchange->done(); });
}

inline int doneCount(const std::vector<std::unique_ptr<RawHttpExchange>> &exchanges)
{
    return int(std::count_if(exchanges.cbegin(), exchanges.cend(),
                             [](const auto &exchange) { return exchange->done(); }));
}

// A feedback report whose header and first 2,000 bytes of body are sent;
// the rest (of a million bytes announced) never comes.
inline QByteArray slowReport()
{
    return head("/feedback/issues", "Content-Length: 1000000\r\n") + QByteArray(2000, ' ');
}
