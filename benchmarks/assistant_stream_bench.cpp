// Streams a long answer through the conversation state, as the local fallback
// sends it (one character per event), and measures what the UI thread pays:
// the busy time of every merged update, that is the handling of all pieces
// of one 48 ms window plus the merge into the visible reply and its change
// signal (with a watcher that reads the visible messages, as the chat does).
// The pieces arrive one per event-loop turn on a clock that moves 2.4 ms per
// piece, so about twenty pieces fall into each merge window.
//
//   assistant_stream_bench [characters]
//
// Target: no merged update costs the UI thread more than 4 ms of CPU (the UI
// thread never busy more than 4 ms per 48 ms window). Wall times are printed
// beside it; on a loaded machine they include time slices of other processes.

#include "platform/secure_key_store.h"
#include "providers/assistant_provider.h"
#include "providers/pemmo_persona_notifier.h"
#include "repositories/assistant_repository.h"
#include "repositories/native_llm_repository.h"
#include "services/backend_auth_store.h"
#include "services/pemmo_memory_facade.h"
#include "services/pemmo_model_store.h"
#include "storage/preference_store.h"
#include "storage/sqlite_repository.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QNetworkAccessManager>
#include <QTemporaryDir>
#include <QTimer>

#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <cstdio>
#include <ctime>

using namespace std::chrono_literals;

namespace {

constexpr qint64 kMicrosPerPiece = 2400;

class NoKeys final : public SecureKeyStore
{
public:
    QCoro::Task<std::optional<QString>> read(const QString &) override { co_return std::nullopt; }
    QCoro::Task<void> write(const QString &, const QString &) override { co_return; }
    QCoro::Task<void> remove(const QString &) override { co_return; }
};

// Answers every question with `text`, one character per event.
class LongAnswerRepository : public AssistantRepository
{
public:
    LongAnswerRepository(QNetworkAccessManager &network, BackendAuthStore &auth, QString text,
                         qint64 &clock)
        : AssistantRepository(network, auth, QStringLiteral("http://127.0.0.1:9"))
        , m_text(std::move(text))
        , m_clock(clock)
    {
    }

    QCoro::Task<AssistantHomePayload> fetchHomePayload(AssistantClientContext) override
    {
        AssistantHomePayload payload;
        payload.openingMessage.content = QStringLiteral("你好");
        co_return payload;
    }

    EventStream<AssistantStreamEvent> streamMessage(AssistantClientContext, JsonArray,
                                                    QList<AssistantImageInput>, QString,
                                                    std::optional<qint64>) override
    {
        return EventStream<AssistantStreamEvent>(
            [this](auto sink) { play(sink, m_text, &m_clock); });
    }

private:
    static QCoro::Task<void> play(std::shared_ptr<EventSink<AssistantStreamEvent>> sink,
                                  QString text, qint64 *clock)
    {
        for (QChar c : text) {
            co_await QCoro::sleepFor(0ms); // one piece per loop turn, like a socket
            if (sink->isCancelled())
                co_return;
            *clock += kMicrosPerPiece;
            AssistantStreamEvent event;
            event.type = QStringLiteral("delta");
            event.delta = QString(c);
            sink->push(std::move(event));
        }
        AssistantStreamEvent final;
        final.type = QStringLiteral("final");
        final.result = AssistantChatResult {1, {}};
        final.result->reply.content = text;
        sink->push(std::move(final));
        sink->finish();
    }

    QString m_text;
    qint64 &m_clock;
};

// CPU time of this (the UI) thread: what the merging costs, without the
// time the machine gives other processes meanwhile.
qint64 threadCpuNanos()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return qint64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

double percentile(QList<double> values, double p)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    return values.at(qMin(values.size() - 1, qsizetype(p * values.size())));
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const int characters = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 20000;

    QTemporaryDir dir;
    qputenv("BRINDOVA_DATA_DIR", dir.path().toUtf8());
    PreferenceStore preferences(dir.filePath(QStringLiteral("prefs.ini")));
    NoKeys keys;
    QNetworkAccessManager network;
    BackendAuthStore auth(keys, preferences);
    PemmoModelStore models(preferences, keys);
    SqliteRepository repository(dir.path());
    NativeLlmRepository native(models, network, &repository);
    PemmoPersonaNotifier persona(preferences);
    PemmoMemoryFacade facade(repository, preferences);

    QString text;
    const QString sample
        = QStringLiteral("黑暗森林法则说的是宇宙中的文明彼此无法确认善意，Pemmo answers. ");
    while (text.size() < characters)
        text += sample;
    text.truncate(characters);

    qint64 clock = 0;
    LongAnswerRepository answers(network, auth, text, clock);
    AssistantNotifier notifier(answers, facade, persona, native, repository);
    notifier.setClock([&clock] { return clock; });

    QList<double> busyMs; // UI-thread CPU time per merged update
    QList<double> wallMs; // wall time per merged update
    QElapsedTimer sinceMerge;
    qint64 cpuAtMerge = 0;
    qint64 visibleRead = 0;
    bool streaming = false;
    QObject::connect(&notifier, &AssistantNotifier::changed, [&] {
        // What a chat screen reads on each change.
        visibleRead += notifier.state().visibleMessages().size();
        if (!notifier.state().isSending || !streaming)
            return;
        const qint64 cpu = threadCpuNanos();
        busyMs << (cpu - cpuAtMerge) / 1e6;
        wallMs << sinceMerge.nsecsElapsed() / 1e6;
        cpuAtMerge = cpu;
        sinceMerge.restart();
    });

    int status = 0;
    // A named coroutine, not a lambda: its captures would die with the
    // timer's copy of the closure.
    struct Run
    {
        static QCoro::Task<void> go(SqliteRepository &repository, AssistantNotifier &notifier,
                                    QElapsedTimer &sinceMerge, qint64 &cpuAtMerge, bool &streaming,
                                    int &status, const QString &text, QList<double> &busyMs,
                                    QList<double> &wallMs, qint64 &clock, int characters)
        {
            co_await repository.init();
            notifier.build();
            while (!notifier.hasData())
                co_await QCoro::sleepFor(5ms);
            QElapsedTimer total;
            total.start();
            sinceMerge.start();
            cpuAtMerge = threadCpuNanos();
            streaming = true;
            try {
                QCoro::Task<void> asking = notifier.sendMessage(QStringLiteral("讲讲黑暗森林"));
                co_await asking;
            } catch (const std::exception &error) {
                std::fprintf(stderr, "failed: %s\n", error.what());
                status = 1;
            }
            streaming = false;
            const double totalMs = total.nsecsElapsed() / 1e6;
            if (notifier.state().messages.last().content != text) {
                std::fprintf(stderr, "the reply does not match the streamed text\n");
                status = 1;
            }
            // The first change is the question itself, not a merge.
            if (!busyMs.isEmpty()) {
                busyMs.removeFirst();
                wallMs.removeFirst();
            }
            double sum = 0;
            for (double ms : busyMs)
                sum += ms;
            std::printf("characters streamed:        %d (one per event)\n", characters);
            std::printf("simulated stream time:      %.1f s (%.1f ms per piece)\n", clock / 1e6,
                        kMicrosPerPiece / 1000.0);
            std::printf("merged updates:             %lld (one per 48 ms window, and at the end)\n",
                        static_cast<long long>(busyMs.size()));
            std::printf("UI-thread CPU per merged update: mean %.3f ms, p50 %.3f ms, p99 %.3f ms, "
                        "max %.3f ms\n",
                        busyMs.isEmpty() ? 0 : sum / busyMs.size(), percentile(busyMs, 0.5),
                        percentile(busyMs, 0.99), percentile(busyMs, 1.0));
            std::printf("wall time per merged update:     p50 %.3f ms, p99 %.3f ms, max %.3f ms "
                        "(includes time other processes took)\n",
                        percentile(wallMs, 0.5), percentile(wallMs, 0.99), percentile(wallMs, 1.0));
            std::printf("wall time of the whole answer: %.1f ms\n", totalMs);
            std::printf("target: UI-thread CPU max <= 4 ms per 48 ms window: %s\n",
                        percentile(busyMs, 1.0) <= 4.0 ? "met" : "NOT met");
            QCoreApplication::exit(status);
        }
    };
    QTimer::singleShot(0, [&] {
        Run::go(repository, notifier, sinceMerge, cpuAtMerge, streaming, status, text, busyMs,
                wallMs, clock, characters);
    });
    return app.exec();
}
