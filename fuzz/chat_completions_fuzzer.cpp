// The own-model chat-completions reader: a one-shot answer, an error body,
// and a streamed answer split into chunks and lines as the client reads it.
#include "fuzz_support.h"

#include "services/native_llm_response.h"
#include "services/native_llm_stream_parser.h"
#include "utils/line_splitter.h"

#include <fuzzer/FuzzedDataProvider.h>

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    const QByteArray body = FuzzSupport::bytes(data, size);
    for (const bool withToolCalls : {false, true}) {
        try {
            NativeLlmJson::parseCompletion(body, withToolCalls);
        } catch (const AppError &) {
        }
    }
    NativeLlmJson::extractErrorMessage(400, body);

    // The stream, in chunks whose sizes come from the first byte.
    const int chunkSize = size > 0 ? 1 + data[0] % 64 : 1;
    LineSplitter splitter;
    NativeLlmStreamParser parser;
    try {
        for (qsizetype at = 0; at < body.size() && !parser.isDone(); at += chunkSize) {
            const QStringList lines = splitter.feed(body.mid(at, chunkSize));
            for (const QString &line : lines)
                parser.feedLine(line);
        }
        for (const QString &line : splitter.finish())
            parser.feedLine(line);
        parser.closingItem();
    } catch (const AppError &) {
    }
    return 0;
}
