// The own-model client against a loopback chat-completions server: the cost
// the client adds per streamed event (reading the server-sent events,
// decoding each chunk and handing it to the reader) and per tool round of the
// tool loop (one model call, one query tool on a stored shelf, the results
// sent back).
//
//   native_llm_client_bench [events] [rounds]
//
// Targets: under 1 ms per event, no growth in memory over 10,000 events.

#include "services/native_openai_compatible_client.h"
#include "services/pemmo_tool_orchestrator.h"
#include "support/await_task.h"
#include "support/model_shelf_fixture.h"
#include "support/scripted_chat_server.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkAccessManager>

#include <cstdio>

namespace {

// Resident memory of the process in KiB.
qint64 residentKiB()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLongLong();
    }
    return -1;
}

PemmoModelProfile profileFor(const ScriptedChatServer &server)
{
    PemmoModelProfile profile = PemmoModelProfile::create(
        QStringLiteral("bench"), QStringLiteral("bench"), server.baseUrl(), QStringLiteral("ref"),
        QStringLiteral("bench-model"), true);
    profile.timeoutSeconds = 60;
    return profile;
}

struct StreamFigures
{
    qint64 events = 0;
    double msPerEvent = 0;
    QList<qint64> rssKiB; // after each fifth of the events
};

QCoro::Task<StreamFigures> readStream(NativeOpenAiCompatibleClient &client,
                                      const PemmoModelProfile &profile, int total)
{
    StreamFigures figures;
    EventStream<NativeLlmResponse> stream = client.streamChat(
        QStringLiteral("sk"), {}, profile, QStringLiteral("s"), QStringLiteral("u"));
    QElapsedTimer timer;
    bool started = false;
    while (true) {
        QCoro::Task<std::optional<NativeLlmResponse>> reading = stream.next();
        std::optional<NativeLlmResponse> item = co_await reading;
        if (!item)
            break;
        if (!started) {
            // From the first event on: the request and the server's start do
            // not count.
            timer.start();
            started = true;
        }
        ++figures.events;
        if (figures.events % (total / 5) == 0)
            figures.rssKiB << residentKiB();
    }
    figures.msPerEvent
        = double(timer.nsecsElapsed()) / 1e6 / double(std::max<qint64>(1, figures.events - 1));
    co_return figures;
}

QCoro::Task<int> runQuestion(std::shared_ptr<PemmoToolOrchestrator> loop)
{
    EventStream<AssistantStreamEvent> events = loop->runRaw({}, 1, QStringLiteral("q"));
    int count = 0;
    while (true) {
        QCoro::Task<std::optional<AssistantStreamEvent>> reading = events.next();
        std::optional<AssistantStreamEvent> event = co_await reading;
        if (!event)
            break;
        ++count;
    }
    co_return count;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int total = std::max(100, args.value(1, QStringLiteral("10000")).toInt());
    const int questions = std::max(1, args.value(2, QStringLiteral("50")).toInt());

    QNetworkAccessManager network;
    NativeOpenAiCompatibleClient client(network);
    ScriptedChatServer server;

    // Streamed events: one short content piece each, as models send them.
    QList<JsonObject> events;
    events.reserve(total);
    for (int i = 0; i < total; ++i)
        events << ScriptedChatServer::delta(QStringLiteral("tok%1 ").arg(i));
    events << ScriptedChatServer::usageChunk(10, total, total + 10);
    ScriptedChatServer::Reply reply = ScriptedChatServer::events(events, true, 0);
    // A warm-up run, then the measured one.
    server.enqueue(reply);
    server.enqueue(reply);
    awaitTask(readStream(client, profileFor(server), total));
    const qint64 rssBefore = residentKiB();
    const StreamFigures figures = awaitTask(readStream(client, profileFor(server), total));
    std::printf("stream: %lld events, %.4f ms per event (target < 1 ms)\n",
                static_cast<long long>(figures.events), figures.msPerEvent);
    std::printf("resident memory before the run %lld KiB; after each fifth:",
                static_cast<long long>(rssBefore));
    for (qint64 kib : figures.rssKiB)
        std::printf(" %lld", static_cast<long long>(kib));
    std::printf(" KiB\n");

    // Tool rounds: each question makes one query-tool round and one answer.
    ModelShelf shelf;
    for (int i = 0; i < 50; ++i)
        shelf.addBook(QStringLiteral("Book %1").arg(i));
    const JsonArray call {ScriptedChatServer::toolCall(QStringLiteral("c1"),
                                                       QStringLiteral("get_library_books"), {})};
    for (int i = 0; i < questions; ++i) {
        server.enqueue(ScriptedChatServer::completion(QString(), call));
        server.enqueue(ScriptedChatServer::completion(QStringLiteral("done")));
    }
    QElapsedTimer timer;
    timer.start();
    for (int i = 0; i < questions; ++i) {
        auto loop = std::make_shared<NativeToolOrchestrator>(
            QStringLiteral("sk"), client, profileFor(server), shelf.repository());
        awaitTask(runQuestion(loop));
    }
    const double msPerRound = double(timer.nsecsElapsed()) / 1e6 / double(questions * 2);
    std::printf("tool loop: %d questions, %d model turns, %.3f ms per turn (tool round with a "
                "50-book shelf query included)\n",
                questions, questions * 2, msPerRound);
    if (!server.shapeProblems().isEmpty())
        std::printf("request shape problems: %s\n",
                    qPrintable(server.shapeProblems().join(QStringLiteral("; "))));
    return 0;
}
