// The Pemmo chat over a long conversation: 200 stored messages whose replies
// are long Markdown texts (headings, lists, a table, code). Measures
//   - the first frame of the chat screen: building it with the conversation
//     loaded, laying it out and painting the window once;
//   - the frames while a long reply streams in: the scripted own model sends
//     the reply as server-sent events, the conversation merges them every
//     48 ms, and each merge is timed from the change signal to the end of the
//     window's repaint (the chat's update, the layout and the paint).
//
//   chat_screen_bench [stream characters]
//
// Targets: first frame under 150 ms; no streaming frame over 16 ms. Wall
// times: on a loaded machine they include time slices of other processes.

#include "app/app_container.h"
#include "models/chat_message_record.h"
#include "models/pemmo_model_profile.h"
#include "providers/assistant_provider.h"
#include "screens/home/pemmo_chat_screen.h"
#include "screens/home/pemmo_message_bubble.h"
#include "services/pemmo_model_store.h"
#include "support/in_memory_secure_key_store.h"
#include "support/scripted_chat_server.h"
#include "theme/ui/material_icons.h"
#include "widgets/navigator.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>
#include <QTextStream>
#include <QTimer>

#include <qcoro/qcorotask.h>

#include <algorithm>
#include <ctime>
#include <numeric>
#include <vector>

namespace {

constexpr int kStoredMessages = 200;

QString longMarkdownReply(int i)
{
    QString text = QStringLiteral("## 第 %1 个回答：阅读计划\n\n").arg(i);
    text += QStringLiteral("这是一段比较长的解释，用来模拟真实回答的长度。Pemmo 会结合你的笔记和"
                           "阅读进度给出建议，**重点**放在理解而不是记忆。\n\n")
                .repeated(3);
    text += QStringLiteral("- 第一步：通读第三章，标出不懂的词\n- 第二步：写下三个问题\n"
                           "- 第三步：和笔记对照，补充 `关键概念`\n\n");
    text += QStringLiteral("| 章节 | 进度 | 备注 |\n|---|---|---|\n| 第一章 | 100% | 已读完 |\n"
                           "| 第二章 | 60% | 需要复习 |\n| 第三章 | 0% | 下周开始 |\n\n");
    text += QStringLiteral("```cpp\nint main() {\n    return read(\"book.epub\");\n}\n```\n\n");
    text += QStringLiteral("> 读书不是为了记住，而是为了理解。\n");
    return text;
}

template<typename T> T run(QCoro::Task<T> task)
{
    QEventLoop loop;
    std::optional<T> result;
    auto wrap = [](QCoro::Task<T> t, std::optional<T> &out, QEventLoop &l) -> QCoro::Task<void> {
        out = co_await std::move(t);
        l.quit();
    };
    QCoro::Task<void> running = wrap(std::move(task), result, loop);
    if (!result)
        loop.exec();
    return *result;
}

void runVoid(QCoro::Task<void> task)
{
    QEventLoop loop;
    bool done = false;
    auto wrap = [](QCoro::Task<void> t, bool &d, QEventLoop &l) -> QCoro::Task<void> {
        co_await std::move(t);
        d = true;
        l.quit();
    };
    QCoro::Task<void> running = wrap(std::move(task), done, loop);
    if (!done)
        loop.exec();
}

// Lays out what changed and paints it, as the next frame would: the posted
// layout requests, then the pending repaint of the dirty region.
void settle()
{
    QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::UpdateRequest);
}

double threadCpuMs()
{
    timespec now {};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return now.tv_sec * 1e3 + now.tv_nsec / 1e6;
}

void waitUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer timer;
    timer.start();
    while (!done() && timer.elapsed() < timeoutMs)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

} // namespace

int main(int argc, char **argv)
{
    QApplication app(argc, argv);
    AppFonts::install();
    QTextStream out(stdout);
    const int streamChars = argc > 1 ? QString::fromLatin1(argv[1]).toInt() : 6000;

    QTemporaryDir dir;
    AppContainer::Options options;
    options.documentsDir = dir.filePath(QStringLiteral("docs"));
    options.preferencesFile = dir.filePath(QStringLiteral("prefs.ini"));
    AppContainer container(options);
    container.locale().setLocale(QStringLiteral("en"));
    container.setSecureKeyStore(std::make_unique<InMemorySecureKeyStore>());
    runVoid(container.repository().init());

    QList<ChatMessageRecord> records;
    const Timestamp start = Timestamp::now().addSecs(-86400);
    for (int i = 0; i < kStoredMessages; ++i) {
        AssistantMessage message;
        if (i % 2 == 0) {
            message
                = AssistantMessage::user(QStringLiteral("问题 %1：帮我规划一下这周的阅读").arg(i));
        } else {
            message.content = longMarkdownReply(i);
        }
        message.createdAt = start.addSecs(60 * i);
        records << ChatMessageRecord::fromMessage(message, std::nullopt);
    }
    runVoid(container.repository().saveChatMessages(records));

    // A scripted own model answers; a question with a picture streams.
    ScriptedChatServer model;
    PemmoModelProfile profile = PemmoModelProfile::create(
        QStringLiteral("p1"), QStringLiteral("Scripted"), model.baseUrl(), QStringLiteral("ref-1"),
        QStringLiteral("scripted-model"), true);
    profile.timeoutSeconds = 60;
    run(container.pemmoModelStore().upsertProfile(profile, QStringLiteral("sk-1")));
    run(container.pemmoModelStore().setCustomModelEnabled(true));

    QElapsedTimer loadTimer;
    loadTimer.start();
    AssistantNotifier &notifier = container.assistantController();
    waitUntil([&] { return notifier.hasData(); }, 30000);
    const qint64 loadMs = loadTimer.elapsed();

    Navigator window;
    window.resize(900, 900);
    window.show();
    QCoreApplication::processEvents();

    // Connected before the screen's own slot, the end below after it: the
    // time between is the chat's update; the repaint adds layout and paint.
    QElapsedTimer merge;
    double mergeCpu = 0;
    QObject::connect(&notifier, &AssistantNotifier::changed, &window, [&] {
        merge.start();
        mergeCpu = threadCpuMs();
    });

    QElapsedTimer frameTimer;
    frameTimer.start();
    auto *screen = new PemmoChatScreen(container);
    window.replace(screen);
    settle();
    const double firstFrameMs = frameTimer.nsecsElapsed() / 1e6;
    // A second chat over the first (as over the reader), fonts and styles
    // already loaded.
    frameTimer.restart();
    auto *second = new PemmoChatScreen(container);
    window.push(second);
    settle();
    const double secondFrameMs = frameTimer.nsecsElapsed() / 1e6;
    window.pop();
    settle();
    out << "conversation restored (" << notifier.state().messages.size() << " of "
        << kStoredMessages << " stored, " << screen->bubbles().size() << " bubbles): " << loadMs
        << " ms\n";
    out << "first frame: " << QString::number(firstFrameMs, 'f', 1)
        << " ms (target < 150; the process's first text layout included)\n";
    out << "first frame of a second chat: " << QString::number(secondFrameMs, 'f', 1) << " ms\n";
    out.flush();

    // The reply: the Markdown text cut into small pieces, sent 4 ms apart.
    QString reply;
    for (int i = 1; reply.size() < streamChars; i += 2)
        reply += longMarkdownReply(i);
    reply.truncate(streamChars);
    QList<JsonObject> events;
    for (int i = 0; i < reply.size(); i += 6)
        events << ScriptedChatServer::delta(reply.mid(i, 6));
    model.enqueue(ScriptedChatServer::events(events, true, 4));

    std::vector<double> frames;
    std::vector<double> cpuFrames;
    std::vector<double> updates; // the chat's own update, before layout and paint
    QObject::connect(&notifier, &AssistantNotifier::changed, &window, [&] {
        if (!notifier.state().isSending)
            return;
        updates.push_back(merge.nsecsElapsed() / 1e6);
        settle();
        frames.push_back(merge.nsecsElapsed() / 1e6);
        cpuFrames.push_back(threadCpuMs() - mergeCpu);
    });

    AssistantImageInput picture;
    picture.dataUri = QStringLiteral(
        "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwAD"
        "hgGAWjR9awAAAABJRU5ErkJggg==");
    picture.mimeType = QStringLiteral("image/png");
    QElapsedTimer streamTimer;
    streamTimer.start();
    bool failed = false;
    QString failure;
    auto ask = [](AssistantNotifier &n, AssistantImageInput p, bool &f,
                  QString &why) -> QCoro::Task<void> {
        try {
            QList<AssistantImageInput> pictures;
            pictures.append(p);
            QCoro::Task<void> asking = n.sendMessage(QStringLiteral("这张图讲了什么？"), pictures);
            co_await asking;
        } catch (const std::exception &error) {
            f = true;
            why = QString::fromUtf8(error.what());
        }
    };
    runVoid(ask(notifier, picture, failed, failure));
    const qint64 streamMs = streamTimer.elapsed();
    if (failed) {
        out << "the stream failed: " << failure << "\n";
        return 1;
    }
    const QString shown = screen->bubbles().last()->message().content;
    out << "streamed " << shown.size() << " characters in " << streamMs << " ms, " << frames.size()
        << " merges\n";
    if (!frames.empty()) {
        const double worst = *std::max_element(frames.begin(), frames.end());
        const double mean = std::accumulate(frames.begin(), frames.end(), 0.0) / frames.size();
        std::vector<double> sorted = frames;
        std::sort(sorted.begin(), sorted.end());
        const double p95 = sorted[std::min(sorted.size() - 1, sorted.size() * 95 / 100)];
        out << "streaming frames: mean " << QString::number(mean, 'f', 2) << " ms, p95 "
            << QString::number(p95, 'f', 2) << " ms, worst " << QString::number(worst, 'f', 2)
            << " ms (target: none over 16)\n";
        const double worstCpu = *std::max_element(cpuFrames.begin(), cpuFrames.end());
        const double meanCpu
            = std::accumulate(cpuFrames.begin(), cpuFrames.end(), 0.0) / cpuFrames.size();
        out << "of which the chat's update (bubble render included): mean "
            << QString::number(
                   std::accumulate(updates.begin(), updates.end(), 0.0) / updates.size(), 'f', 2)
            << " ms, worst "
            << QString::number(*std::max_element(updates.begin(), updates.end()), 'f', 2)
            << " ms\n";
        out << "streaming frames, UI-thread CPU: mean " << QString::number(meanCpu, 'f', 2)
            << " ms, worst " << QString::number(worstCpu, 'f', 2) << " ms\n";
        out << "frames over 16 ms: "
            << std::count_if(frames.begin(), frames.end(), [](double f) { return f > 16; }) << "\n";
    }
    return 0;
}
