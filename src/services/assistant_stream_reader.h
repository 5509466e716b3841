#pragma once

#include "models/assistant_models.h"
#include "utils/line_splitter.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <optional>

// Reads the backend's chat stream: UTF-8 text cut into lines at "\n", "\r\n"
// or "\r" wherever the chunks end, one event per line. Blank lines and
// comment lines (":") are skipped; a "data:" prefix is dropped; every other
// line must be one JSON object. A line that is not, or bytes that are not
// UTF-8, throw AppError after the events before them have been handed on.
class AssistantStreamReader
{
public:
    using Handler = std::function<void(AssistantStreamEvent)>;

    void feed(const QByteArray &chunk, const Handler &handler);
    // The body has ended: the last line, when it had no line end.
    void finish(const Handler &handler);

    // The events of whole lines, in order.
    static void handle(const QStringList &lines, const Handler &handler);
    // The event of one line; none for a line that carries none.
    static std::optional<AssistantStreamEvent> parseLine(const QString &line);
    // What the reader throws for bytes that are not UTF-8.
    static QString notUtf8Message();

private:
    LineSplitter m_splitter;
};
