#pragma once

#include "service_config.h"

#include <boost/asio/any_io_executor.hpp>

#include <QByteArray>
#include <QString>

#include <functional>
#include <memory>
#include <optional>

class ModelCall;

// One streamed request to the operator's OpenAI-compatible model service
// (chat completions with "stream": true), over HTTP or HTTPS with the
// system's certificate authorities and the host name checked. Pieces of
// the answer are handed over as they arrive; the end comes once, with an
// error text for the log when the call failed. The text never holds the
// key or anything of the answer's body.
class ModelClient
{
public:
    using PieceHandler = std::function<void(const QString &content, const QString &reasoning)>;
    using DoneHandler = std::function<void(const std::optional<QString> &error)>;

    // Starts the call on `executor`; every handler runs there.
    static std::shared_ptr<ModelClient> start(boost::asio::any_io_executor executor,
                                              const ServiceConfig &config, QByteArray body,
                                              PieceHandler onPiece, DoneHandler onDone);

    // Stops reading and closes the connection; the done handler is not called.
    void cancel();

    // The address of the chat-completions endpoint for the config: the base
    // with one trailing "/" dropped from its path, then the model path.
    static QString endpointUrl(const ServiceConfig &config);

private:
    std::shared_ptr<ModelCall> m_call;
};
