// The assistant's chat stream as the backend sends it: bytes cut into chunks
// wherever the network happens to cut them, read line by line into events.
#include "fuzz_support.h"

#include "services/assistant_stream_reader.h"
#include "utils/app_error.h"
#include "utils/timestamp.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <QList>

namespace {

struct Outcome
{
    QList<AssistantStreamEvent> events;
    bool failed = false;
};

Outcome read(const QList<QByteArray> &chunks)
{
    Outcome outcome;
    AssistantStreamReader reader;
    const auto keep = [&outcome](AssistantStreamEvent event) {
        // A reply without its own time is stamped when it is read, so two
        // readings of one stream differ there.
        if (event.result)
            event.result->reply.createdAt = Timestamp();
        outcome.events.append(std::move(event));
    };
    try {
        for (const QByteArray &chunk : chunks)
            reader.feed(chunk, keep);
        reader.finish(keep);
    } catch (const AppError &) {
        outcome.failed = true;
    }
    return outcome;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    FuzzSupport::init();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size)
{
    // The last bytes choose the cuts; the rest is the body.
    FuzzedDataProvider provider(data, size);
    const std::size_t cutCount = provider.ConsumeIntegralInRange<std::size_t>(0, 16);
    QList<std::size_t> cuts;
    for (std::size_t i = 0; i < cutCount && provider.remaining_bytes() > 0; ++i)
        cuts.append(provider.ConsumeIntegral<std::uint16_t>());
    const std::string rest = provider.ConsumeRemainingBytesAsString();
    const QByteArray body(rest.data(), qsizetype(rest.size()));

    QList<QByteArray> chunks;
    qsizetype at = 0;
    for (const std::size_t cut : cuts) {
        const qsizetype length = body.isEmpty() ? 0 : qsizetype(cut % (body.size() + 1));
        chunks.append(body.mid(at, length));
        at = qMin(body.size(), at + length);
    }
    chunks.append(body.mid(at));

    const Outcome chunked = read(chunks);
    const Outcome whole = read({body});
    // Where the network cuts the body changes nothing about a good stream.
    FUZZ_CHECK(chunked.failed == whole.failed);
    if (!whole.failed)
        FUZZ_CHECK(chunked.events == whole.events);
    return 0;
}
