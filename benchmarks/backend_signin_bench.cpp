// Sign-ins per second against the real brindova-backend on loopback, on
// SQLite and, when a PostgreSQL address is given, on PostgreSQL; then many
// assistant chat streams at once, with the time to their first event, alone
// and while password sign-ins run beside them; catalog requests per second,
// alone and beside password sign-ins; and the download speed of one large
// book from the service against a static file server (python3 -m
// http.server on loopback) serving the same file in the same run.
//
//   backend_signin_bench [--clients N] [--accounts N] [--streams N]
//                        [--catalog-requests N] [--downloads N] [--attackers N]
//                        [--postgres URL]
//
// Last, on a service with its own limits, a real password sign-in's time
// alone and while N connections (250) send wrong set-password codes.
//
// The PostgreSQL address may also come from $BRINDOVA_BENCH_POSTGRES_URL (a
// database the benchmark may fill; use a throw-away one, for example from
// scripts/pg-test-cluster.sh). Every client is one thread with its own
// keep-alive connection, so the load is bounded by the client count.
#include "backend_chat_streams.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QJsonObject>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QProcess>
#include <QRegularExpression>
#include <QSettings>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrlQuery>

#include <QThread>

#include <algorithm>
#include <atomic>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace {

// The outcome of one request. Status 0 means no HTTP answer came at all, for example a refused
// connection, so a comparison with 200 covers transport errors as well; `json` is empty when the
// body is not a JSON object.
struct Reply
{
    int status = 0;
    QJsonObject json;
};

// `forwardedFor`: the client a trusted proxy (this loopback address) names.
Reply post(QNetworkAccessManager &network, const QString &url, const QJsonObject &body,
           const QByteArray &forwardedFor = {})
{
    QNetworkRequest request {QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    if (!forwardedFor.isEmpty())
        request.setRawHeader("X-Forwarded-For", forwardedFor);
    QNetworkReply *reply
        = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    // A local event loop turns the asynchronous request into a blocking call, so each worker
    // thread can use it without a loop of its own. The manager passed in must belong to the
    // calling thread.
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.json = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return result;
}

// The figures of one measured phase. `done` is the number of items asked for, failed ones
// included, and `latenciesMs` has one entry per item in no useful order, as each thread adds its
// own block.
struct Phase
{
    QString name;
    int done = 0;
    int failed = 0;
    qint64 elapsedMs = 0;
    std::vector<double> latenciesMs;
};

// Takes the list by value, so sorting leaves the caller's order alone. The rank is p times the
// size, cut to a whole index and held to the last one: of 10 values, 0.5 picks index 5, the sixth
// smallest, and 1.0 gives 10, which becomes index 9, the maximum. An empty list gives 0.
double percentile(std::vector<double> values, double p)
{
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, size_t(p * double(values.size())))];
}

// Runs `work(index, network)` for every index on `clients` threads.
template<typename Work> Phase runPhase(const QString &name, int count, int clients, Work work)
{
    Phase phase;
    phase.name = name;
    // The shared counter hands out the indices, so a fast thread takes more items than a slow one
    // and each index is worked on once.
    std::atomic<int> next {0};
    std::mutex mutex;
    QElapsedTimer total;
    total.start();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            // A manager may only be used in the thread it lives in, so each worker builds its own.
            // It also keeps that worker's connection alive from one item to the next.
            QNetworkAccessManager network;
            // Times are gathered per thread and merged once at the end, so waiting for the mutex
            // never enters a measured latency.
            std::vector<double> mine;
            int failed = 0;
            // Each thread takes one index past the end before it stops: with 400 items and 16
            // threads the counter ends at 416, and no index from 400 up reaches `work`.
            for (int i = next++; i < count; i = next++) {
                QElapsedTimer one;
                one.start();
                // `work` runs in several threads at once, so whatever it captures by reference
                // must be read-only or atomic.
                if (!work(i, network))
                    ++failed;
                mine.push_back(double(one.nsecsElapsed()) / 1e6);
            }
            std::lock_guard lock(mutex);
            phase.latenciesMs.insert(phase.latenciesMs.end(), mine.begin(), mine.end());
            phase.failed += failed;
        });
    }
    // After the joins no thread touches `phase` any more, so the lines below need no lock. The
    // elapsed time therefore runs until the slowest worker is through.
    for (std::thread &thread : threads)
        thread.join();
    phase.elapsedMs = total.elapsed();
    phase.done = count;
    return phase;
}

void report(QTextStream &out, const QString &database, const Phase &phase)
{
    // The rate counts failed items as well, so it has to be read together with the failed count:
    // 400 items in 2000 ms give 200/s even if some failed. A phase too short to measure gives 0
    // instead of a division by zero.
    const double perSecond
        = phase.elapsedMs > 0 ? 1000.0 * phase.done / double(phase.elapsedMs) : 0;
    out << database << "  " << phase.name << ": " << phase.done << " in " << phase.elapsedMs
        << " ms = " << QString::number(perSecond, 'f', 1) << "/s, p50 "
        << QString::number(percentile(phase.latenciesMs, 0.5), 'f', 1) << " ms, p99 "
        << QString::number(percentile(phase.latenciesMs, 0.99), 'f', 1) << " ms, failed "
        << phase.failed << "\n";
    out.flush();
}

// Waits for the whole response, not just its head, so a latency measured around this call includes
// the body. As in `post`, 0 stands for no HTTP answer.
int getStatus(QNetworkAccessManager &network, const QUrl &url)
{
    QNetworkReply *reply = network.get(QNetworkRequest(url));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    reply->deleteLater();
    return status;
}

// Downloads `url` `times` times, one after the other on one connection,
// dropping the bytes as they come; megabytes (10^6 bytes) per second.
double downloadSpeed(const QUrl &url, int times, qint64 expectedBytes, QString *failure)
{
    QNetworkAccessManager network;
    qint64 total = 0;
    QElapsedTimer timer;
    // One timer spans all the rounds, so the first round's connection setup is part of the speed.
    timer.start();
    for (int i = 0; i < times; ++i) {
        QNetworkReply *reply = network.get(QNetworkRequest(url));
        qint64 received = 0;
        // Emptying the reply as data arrives keeps a large book from piling up in memory and
        // slowing the figure.
        QObject::connect(reply, &QNetworkReply::readyRead, reply,
                         [reply, &received] { received += reply->readAll().size(); });
        QEventLoop loop;
        QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
        loop.exec();
        // Picks up bytes that were still buffered when the reply finished.
        received += reply->readAll().size();
        const int status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
        reply->deleteLater();
        // The length is checked besides the status, so a short body with status 200 cannot pass as
        // a fast download. The first bad round ends the measurement with speed 0 and the reason in
        // `failure`; on success `failure` stays as the caller left it.
        if (status != 200 || received != expectedBytes) {
            *failure = QStringLiteral("status %1, %2 of %3 bytes")
                           .arg(status)
                           .arg(received)
                           .arg(expectedBytes);
            return 0;
        }
        total += received;
    }
    const qint64 ns = timer.nsecsElapsed();
    // Bytes become megabytes and nanoseconds become seconds: five rounds of 64,000,000 bytes in
    // 0.8 s are 320 MB / 0.8 s = 400 MB/s.
    return ns > 0 ? double(total) / 1e6 / (double(ns) / 1e9) : 0;
}

// A catalog folder: the sample books, and one large book (an EPUB with a
// stored 64 MB asset beside a short chapter) for the download figures.
// Returns the large book's file name, empty when it could not be made.
QString makeCatalogFolder(const QString &folder)
{
    QDir().mkpath(folder);
    const QDir corpus(QStringLiteral(BRINDOVA_CORPUS_DIR));
    for (const QString &name : corpus.entryList({QStringLiteral("*.epub")}, QDir::Files))
        QFile::copy(corpus.filePath(name), folder + QLatin1Char('/') + name);
    const QString big = QStringLiteral("download-benchmark.epub");
    // The EPUB container format wants `mimetype` as the first entry and uncompressed, hence the
    // ZipInfo entry written before the others. The image is random bytes without a compression
    // type, so it is stored and the file stays at about 64 MB. The title in content.opf is what
    // the download request in `benchmark` asks for; change both together.
    const QString script = QStringLiteral(
        "import os, sys, zipfile\n"
        "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
        "    z.writestr(zipfile.ZipInfo('mimetype'), 'application/epub+zip')\n"
        "    z.writestr('META-INF/container.xml', '<?xml version=\"1.0\"?><container "
        "version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles>"
        "<rootfile full-path=\"content.opf\" media-type=\"application/oebps-package+xml\"/>"
        "</rootfiles></container>', zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('content.opf', '<?xml version=\"1.0\"?><package "
        "xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"u\">"
        "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:identifier id=\"u\">b</dc:identifier>"
        "<dc:title>Benchmark Download</dc:title><dc:language>en</dc:language></metadata>"
        "<manifest><item id=\"c\" href=\"c.xhtml\" media-type=\"application/xhtml+xml\"/>"
        "<item id=\"i\" href=\"big.png\" media-type=\"image/png\"/></manifest>"
        "<spine><itemref idref=\"c\"/></spine></package>', zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('c.xhtml', '<?xml version=\"1.0\"?><html "
        "xmlns=\"http://www.w3.org/1999/xhtml\"><head/><body><p>A large book.</p></body></html>',"
        " zipfile.ZIP_DEFLATED)\n"
        "    z.writestr('big.png', os.urandom(64 * 1000 * 1000))\n");
    QProcess python;
    python.start(QStringLiteral("python3"),
                 {QStringLiteral("-c"), script, folder + QLatin1Char('/') + big});
    // Covers a missing python3, a script that failed and one still running after two minutes; the
    // caller then goes on without the download figures.
    if (!python.waitForFinished(120000) || python.exitCode() != 0)
        return {};
    return big;
}

// Password sign-ins on `clients` threads until `stop` is set; the count done.
std::vector<std::thread> signInsBeside(const QString &base, int clients,
                                       std::function<QString(int)> phoneOf,
                                       std::atomic<bool> &stop, std::atomic<int> &done)
{
    // Hands back running threads. The caller must set `stop` and join all of them before `stop`
    // and `done` go out of scope, because the threads hold references to both.
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        // `base` and `phoneOf` are copied because the threads go on after this function returns.
        // Whatever `phoneOf` itself refers to must live until the joins.
        threads.emplace_back([base, phoneOf, &stop, &done, c] {
            QNetworkAccessManager net;
            // The flag is read between requests only, so a join can take as long as the request
            // under way.
            while (!stop) {
                // Thread c signs in again and again as account c, which must already have this
                // password; `benchmark` sets it for the first `clients` accounts.
                if (post(net, base + QStringLiteral("/auth/login/password"),
                         {{QStringLiteral("phone"), phoneOf(c)},
                          {QStringLiteral("password"), QStringLiteral("benchmark password")}})
                        .status
                    == 200)
                    ++done;
            }
        });
    }
    return threads;
}

// `what` goes straight behind the words "local responder", so it brings its own leading comma or
// is empty. The percentiles cover successful streams only, while the elapsed time spans the failed
// ones too.
void reportChat(QTextStream &out, const QString &label, const QString &what,
                const ChatLoadResult &chat, int accounts)
{
    out << label << "  chat streams (local responder" << what << "): " << chat.streams
        << " at once over " << accounts << " accounts, all done in " << chat.elapsedMs
        << " ms; first event p50 " << QString::number(percentile(chat.firstEventMs, 0.5), 'f', 1)
        << " ms, p99 " << QString::number(percentile(chat.firstEventMs, 0.99), 'f', 1)
        << " ms; whole stream p50 " << QString::number(percentile(chat.completeMs, 0.5), 'f', 1)
        << " ms, p99 " << QString::number(percentile(chat.completeMs, 0.99), 'f', 1)
        << " ms; failed " << chat.failed << "\n";
    for (const QString &failure : chat.failures)
        out << "    failure: " << failure << "\n";
    out.flush();
}

// Starts the service with `ini` as its config; the base address of its API,
// empty when it did not start.
QString startService(QProcess &service, const QString &ini, const QString &database,
                     const QStringList &extraArgs = {})
{
    // Port 0 lets the system pick a free port, so the real one has to be read from what the
    // service prints.
    service.start(QStringLiteral(BRINDOVA_BACKEND_EXECUTABLE),
                  QStringList {QStringLiteral("--config"), ini, QStringLiteral("--port"),
                               QStringLiteral("0"), QStringLiteral("--dev"),
                               QStringLiteral("--database"), database}
                      + extraArgs);
    QByteArray line;
    // The line may arrive in pieces, so reading goes on until a newline. The 30 seconds apply to
    // each wait, not to the whole start, and a process that fails to start or exits ends the loop
    // as well.
    while (!line.contains('\n') && service.waitForReadyRead(30000))
        line += service.readAllStandardOutput();
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("listening on ([\\d.]+):(\\d+)"))
              .match(QString::fromUtf8(line));
    return match.hasMatch()
        ? QStringLiteral("http://127.0.0.1:%1/brindova/api/v1").arg(match.captured(2))
        : QString();
}

// Runs the phases against one service process, in an order that matters: sign-ups create the
// accounts, the code sign-ins reuse them, passwords are set before any password sign-in, and the
// chat tokens come from accounts that exist by then. False only when the service did not start.
bool benchmark(QTextStream &out, const QString &label, const QString &database, int clients,
               int accounts, int streams, int catalogRequests, int downloads)
{
    // Declared before the service process, so it is destroyed after it: the folder with config,
    // log and catalog is there for as long as the service runs.
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("bench.ini"));
    {
        // The block matters: QSettings writes the file at the latest when it is destroyed, which
        // has to happen before the service reads it.
        QSettings ini(config, QSettings::IniFormat);
        // The same phones ask for a new code in phase after phase, and all requests come from one
        // address, so ordinary limits would be measured instead of the work.
        ini.setValue(QStringLiteral("code_resend_seconds"), 0);
        ini.setValue(QStringLiteral("codes_per_client_per_hour"), 1000000);
        ini.setValue(QStringLiteral("codes_per_address_per_hour"), 100000);
        ini.setValue(QStringLiteral("code_checks_per_client_per_hour"), 1000000);
        ini.setValue(QStringLiteral("password_failures_per_15_minutes"), 100000);
        ini.setValue(QStringLiteral("password_requests_per_client_per_hour"), 1000000);
        ini.setValue(QStringLiteral("chat_messages_per_account_per_hour"), 1000000);
    }
    const QString catalogFolder = dir.filePath(QStringLiteral("catalog"));
    const QString bigBook = makeCatalogFolder(catalogFolder);
    // Not fatal: the service still starts with the sample books, and only the download section at
    // the end is left out.
    if (bigBook.isEmpty())
        out << label << ": the large book could not be made (python3 missing?)\n";
    QProcess service;
    service.setStandardErrorFile(dir.filePath(QStringLiteral("service.log")));
    const QString base
        = startService(service, config, database, {QStringLiteral("--catalog"), catalogFolder});
    if (base.isEmpty()) {
        out << label << ": the service did not start\n";
        return false;
    }
    // Part of every phone number, so a second run on a database that kept the first run's accounts
    // almost always signs up new ones.
    const QString run = QString::number(QDateTime::currentMSecsSinceEpoch() % 100000);
    // Builds 11 digits: 15, the run padded to five and the index padded to four. Run 4217 and
    // index 12 give 15042170012. An index above 9999 would make the number longer.
    const auto phoneOf = [&run](int i) {
        return QStringLiteral("15%1%2")
            .arg(run, 5, QLatin1Char('0'))
            .arg(i, 4, 10, QLatin1Char('0'));
    };

    // One item is two requests, so the latency covers both. Only the second status is checked: a
    // failed send-code shows up through a sign-up that has no valid code.
    report(out, label,
           runPhase(QStringLiteral("code sign-ups (send code + sign up)"), accounts, clients,
                    [&](int i, QNetworkAccessManager &net) {
                        const QString phone = phoneOf(i);
                        const Reply code = post(net, base + QStringLiteral("/auth/send-code"),
                                                {{QStringLiteral("phone"), phone}});
                        const Reply signup
                            = post(net, base + QStringLiteral("/auth/signup/phone"),
                                   {{QStringLiteral("phone"), phone},
                                    {QStringLiteral("code"),
                                     code.json.value(QStringLiteral("debug_code"))}});
                        return signup.status == 200;
                    }));
    // Walks the same indices as the sign-ups, so each item signs in to an account made there.
    report(out, label,
           runPhase(QStringLiteral("code sign-ins (send code + sign in)"), accounts, clients,
                    [&](int i, QNetworkAccessManager &net) {
                        const QString phone = phoneOf(i);
                        const Reply code = post(net, base + QStringLiteral("/auth/send-code"),
                                                {{QStringLiteral("phone"), phone}});
                        const Reply login = post(net, base + QStringLiteral("/auth/login/phone"),
                                                 {{QStringLiteral("phone"), phone},
                                                  {QStringLiteral("code"),
                                                   code.json.value(QStringLiteral("debug_code"))}});
                        return login.status == 200;
                    }));
    // Passwords for as many accounts as there are clients, then sign-ins.
    runPhase(
        QStringLiteral("set passwords"), clients, clients, [&](int i, QNetworkAccessManager &net) {
            // Preparation only, so the phase is not reported. If a password could not be set, that
            // shows later as failed password sign-ins for this account.
            const QString phone = phoneOf(i);
            const Reply code = post(net, base + QStringLiteral("/auth/send-code"),
                                    {{QStringLiteral("phone"), phone},
                                     {QStringLiteral("purpose"), QStringLiteral("set_password")}});
            return post(net, base + QStringLiteral("/auth/password/set"),
                        {{QStringLiteral("phone"), phone},
                         {QStringLiteral("code"), code.json.value(QStringLiteral("debug_code"))},
                         {QStringLiteral("new_password"), QStringLiteral("benchmark password")}})
                       .status
                == 200;
        });
    report(out, label,
           runPhase(
               QStringLiteral("password sign-ins (Argon2id)"), accounts, clients,
               [&](int i, QNetworkAccessManager &net) {
                   // Only the first `clients` accounts were given a password, so the index wraps
                   // around: with 16 clients, item 20 signs in as account 4.
                   return post(net, base + QStringLiteral("/auth/login/password"),
                               {{QStringLiteral("phone"), phoneOf(i % clients)},
                                {QStringLiteral("password"), QStringLiteral("benchmark password")}})
                              .status
                       == 200;
               }));

    // Chat streams, all opened at once, spread over a few signed-in accounts.
    QStringList tokens;
    {
        QNetworkAccessManager net;
        // Fifty accounts at most, signed in one after the other. With the defaults, 500 streams
        // over 50 tokens put 10 streams on each account.
        for (int i = 0; i < std::min(accounts, 50); ++i) {
            const QString phone = phoneOf(i);
            const Reply code = post(net, base + QStringLiteral("/auth/send-code"),
                                    {{QStringLiteral("phone"), phone}});
            const Reply login
                = post(net, base + QStringLiteral("/auth/login/phone"),
                       {{QStringLiteral("phone"), phone},
                        {QStringLiteral("code"), code.json.value(QStringLiteral("debug_code"))}});
            // A failed sign-in adds an empty token, so the list keeps one entry per account and is
            // not empty when `runChatStreams` takes an index modulo its size.
            tokens << login.json.value(QStringLiteral("access_token")).toString();
        }
    }
    // The chat streams connect by raw socket and the catalog lies outside the API path, so both
    // need the bare port.
    const quint16 port = quint16(QUrl(base).port());
    reportChat(out, label, QString(),
               runChatStreams(port, QStringLiteral("/brindova/api/v1"), tokens, streams),
               int(tokens.size()));
    {
        // The same streams while `clients` threads sign in with passwords.
        std::atomic<bool> stop {false};
        std::atomic<int> signIns {0};
        std::vector<std::thread> beside = signInsBeside(base, clients, phoneOf, stop, signIns);
        // Runs through the half second of warm-up, the streams and the joins, the same span in
        // which `signIns` is counted.
        QElapsedTimer timer;
        timer.start();
        QThread::msleep(500); // the sign-ins are under way
        const ChatLoadResult chat
            = runChatStreams(port, QStringLiteral("/brindova/api/v1"), tokens, streams);
        // Set before the joins, since the threads have no other way to end.
        stop = true;
        for (std::thread &thread : beside)
            thread.join();
        // Built after the joins, when the sign-in count is final: 300 sign-ins in 3000 ms read as
        // 100.0/s. The lower bound of 1 ms keeps the division valid.
        reportChat(out, label,
                   QStringLiteral(", beside %1 password sign-in clients: %2 sign-ins/s")
                       .arg(clients)
                       .arg(1000.0 * signIns / double(std::max<qint64>(1, timer.elapsed())), 0,
                            'f', 1),
                   chat, int(tokens.size()));
    }

    // The catalog: a listing page, a search, the facets, in turn.
    const QString catalogBase = QStringLiteral("http://127.0.0.1:%1").arg(port);
    // Shared by both catalog phases, so their figures differ only by the load beside them. The
    // index picks the target: item 5 gives 5 % 4 = 1, the search, and 20000 requests are 5000 of
    // each kind.
    const auto catalogRequest = [&](int i, QNetworkAccessManager &net) {
        static const char *const targets[] = {"/api/books?page=1&page_size=24",
                                               "/api/books?q=moby+dick&sort=title",
                                               "/api/books/facets", "/api/books/suggest?q=mo"};
        return getStatus(net, QUrl(catalogBase + QLatin1String(targets[i % 4]))) == 200;
    };
    report(out, label,
           runPhase(QStringLiteral("catalog requests"), catalogRequests, clients, catalogRequest));
    {
        std::atomic<bool> stop {false};
        std::atomic<int> signIns {0};
        std::vector<std::thread> beside = signInsBeside(base, clients, phoneOf, stop, signIns);
        QThread::msleep(500);
        // The sign-ins go on until this phase has returned, so every catalog request in it meets
        // the extra load.
        const Phase phase
            = runPhase(QStringLiteral("catalog requests beside %1 password sign-in clients")
                           .arg(clients),
                       catalogRequests, clients, catalogRequest);
        stop = true;
        for (std::thread &thread : beside)
            thread.join();
        report(out, label, phase);
    }

    // One large book from the service and from a static file server.
    if (!bigBook.isEmpty()) {
        // The size on disk is the byte count both servers must deliver, so a cut-off body from
        // either shows as a failure.
        const qint64 size = QFileInfo(catalogFolder + QLatin1Char('/') + bigBook).size();
        QProcess files;
        // Without -u Python would hold back its banner when writing to a pipe, and the port chosen
        // for 0 could not be read from it in time.
        files.start(QStringLiteral("python3"),
                    {QStringLiteral("-u"), QStringLiteral("-m"), QStringLiteral("http.server"),
                     QStringLiteral("0"), QStringLiteral("--bind"), QStringLiteral("127.0.0.1"),
                     QStringLiteral("--directory"), catalogFolder});
        QByteArray banner;
        while (!banner.contains('\n') && files.waitForReadyRead(30000))
            banner += files.readAllStandardOutput();
        const QRegularExpressionMatch filesPort
            = QRegularExpression(QStringLiteral("port (\\d+)")).match(QString::fromUtf8(banner));
        QUrl fromService(catalogBase + QStringLiteral("/ebook/download/epub"));
        // Names the book by the title that `makeCatalogFolder` writes into content.opf, not by its
        // file name.
        fromService.setQuery(QUrlQuery {{QStringLiteral("b"), QStringLiteral("Benchmark Download")}});
        QString failure;
        const double serviceSpeed = downloadSpeed(fromService, downloads, size, &failure);
        out << label << "  download of a " << QString::number(double(size) / 1e6, 'f', 1)
            << " MB book x" << downloads << " on one connection: service "
            << QString::number(serviceSpeed, 'f', 1) << " MB/s";
        if (!failure.isEmpty())
            out << " (failed: " << failure << ")";
        if (filesPort.hasMatch()) {
            // The same string serves both downloads; without clearing it, a failure of the service
            // would also be printed for the static server.
            failure.clear();
            const double staticSpeed = downloadSpeed(
                QUrl(QStringLiteral("http://127.0.0.1:%1/%2").arg(filesPort.captured(1), bigBook)),
                downloads, size, &failure);
            out << ", static file server (python3 http.server) "
                << QString::number(staticSpeed, 'f', 1) << " MB/s";
            if (!failure.isEmpty())
                out << " (failed: " << failure << ")";
        } else {
            out << ", static file server did not start";
        }
        out << "\n";
        out.flush();
        // The server shares the catalog folder, so it is stopped before the temporary directory is
        // removed.
        files.terminate();
        files.waitForFinished(10000);
    }

    // Ends the service before `dir` is destroyed and, on SQLite, before `main` starts another one.
    service.terminate();
    service.waitForFinished(10000);
    return true;
}

// A real reader's password sign-in, alone and while `attackers` connections
// from one stranger's address send wrong codes to set passwords, with the
// service's own limits (the benchmark above raises them). Both come through
// a trusted proxy, so each has its own client address.
bool signInUnderWrongCodes(QTextStream &out, const QString &label, const QString &database,
                           int attackers)
{
    // Outlives the service process for the same reason as in `benchmark`.
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("attack.ini"));
    {
        QSettings ini(config, QSettings::IniFormat);
        // Makes the service take the client address from X-Forwarded-For on requests from
        // loopback. Without it, the reader and the stranger would count as one client, 127.0.0.1.
        ini.setValue(QStringLiteral("trusted_proxies"), QStringLiteral("127.0.0.1"));
        ini.setValue(QStringLiteral("max_connections_per_client"), 0);
        // The reader asks for two codes for one phone directly after each other, one to sign up
        // and one to set the password.
        ini.setValue(QStringLiteral("code_resend_seconds"), 0);
    }
    QProcess service;
    service.setStandardErrorFile(dir.filePath(QStringLiteral("service.log")));
    const QString base = startService(service, config, database);
    if (base.isEmpty()) {
        out << label << ": the service did not start\n";
        return false;
    }
    // Addresses of this run, so counts left by an earlier run on the same
    // PostgreSQL database do not meet it.
    const quint32 run = quint32(QDateTime::currentMSecsSinceEpoch() % 250);
    // The last number runs from 1 to 250, so it is a valid host part in both ranges. These ranges
    // are reserved for documentation and belong to no real client.
    const QByteArray reader = "203.0.113." + QByteArray::number(run + 1);
    const QByteArray stranger = "198.51.100." + QByteArray::number(run + 1);
    // The prefix 16 keeps this account apart from the 15 numbers of `benchmark` and the 17 numbers
    // below, which matters on PostgreSQL, where all share one database. The clock part is padded
    // to nine digits: 123456 gives 16000123456.
    const QString phone = QStringLiteral("16%1").arg(
        QDateTime::currentMSecsSinceEpoch() % 1000000000, 9, 10, QLatin1Char('0'));
    const QString password = QStringLiteral("benchmark password");
    QNetworkAccessManager net;
    // Each call requests a new code for the given purpose. Used as an argument of `post`, it
    // finishes its own request before the outer one is sent, so both can share `net`.
    const auto code = [&](const QString &purpose) {
        return post(net, base + QStringLiteral("/auth/send-code"),
                    {{QStringLiteral("phone"), phone}, {QStringLiteral("purpose"), purpose}},
                    reader)
            .json.value(QStringLiteral("debug_code"));
    };
    post(net, base + QStringLiteral("/auth/signup/phone"),
         {{QStringLiteral("phone"), phone}, {QStringLiteral("code"), code(QStringLiteral("auth"))}},
         reader);
    // Kept for the report line: anything but 200 there means the sign-in figures below were taken
    // without a working password.
    const int set = post(net, base + QStringLiteral("/auth/password/set"),
                         {{QStringLiteral("phone"), phone},
                          {QStringLiteral("code"), code(QStringLiteral("set_password"))},
                          {QStringLiteral("new_password"), password}},
                         reader)
                        .status;
    // Signs in one at a time on the reader's single connection. Failed attempts keep their latency
    // in the list and are counted apart, so quick refusals can lower the times; read both figures
    // together.
    const auto signIns = [&](int count) {
        std::vector<double> ms;
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            QElapsedTimer timer;
            timer.start();
            if (post(net, base + QStringLiteral("/auth/login/password"),
                     {{QStringLiteral("phone"), phone}, {QStringLiteral("password"), password}},
                     reader)
                    .status
                != 200)
                ++failed;
            ms.push_back(double(timer.nsecsElapsed()) / 1e6);
        }
        return std::make_pair(ms, failed);
    };
    // Must come before the threads start, as this is the undisturbed figure the later one is
    // compared with.
    const auto [alone, aloneFailed] = signIns(10);

    std::atomic<bool> stop {false};
    // Shared by all the threads, hence atomic; they sort the answers by status.
    std::atomic<int> refused {0}, limited {0}, other {0};
    std::vector<std::thread> threads;
    for (int c = 0; c < attackers; ++c) {
        // `c` is copied because the loop goes on changing it while the thread runs; the rest is
        // held by reference and stays valid until the joins below.
        threads.emplace_back([&, c] {
            QNetworkAccessManager attacker;
            for (int i = 0; !stop; ++i) {
                // Every request names another phone: 17, the connection in four digits, the round
                // in five, so connection 12 in round 345 uses 17001200345. No two connections
                // share a number up to 10000 of them, and a connection repeats one only after
                // 100000 rounds.
                const int status = post(attacker, base + QStringLiteral("/auth/password/set"),
                                        {{QStringLiteral("phone"),
                                          QStringLiteral("17%1%2")
                                              .arg(c, 4, 10, QLatin1Char('0'))
                                              .arg(i % 100000, 5, 10, QLatin1Char('0'))},
                                         {QStringLiteral("code"), QStringLiteral("000000")},
                                         {QStringLiteral("new_password"),
                                          QStringLiteral("a long new password")}},
                                        stranger)
                                       .status;
                // The three counters have the same type, so the conditional yields the counter
                // itself and the increment reaches it. No HTTP answer is status 0 and lands in
                // `other`.
                ++(status == 400 ? refused : status == 429 ? limited : other);
            }
        });
    }
    QThread::msleep(1000); // the wrong codes are under way
    // The same ten sign-ins as before, now with the other connections busy; `stop` is set only
    // after the last one.
    const auto [beside, besideFailed] = signIns(10);
    stop = true;
    for (std::thread &thread : threads)
        thread.join();
    // Read after the joins, so the counters no longer move. With ten values, p50 is the sixth
    // smallest and 1.0 gives the slowest.
    out << label << "  real password sign-in (password set: " << set << "): alone p50 "
        << QString::number(percentile(alone, 0.5), 'f', 1) << " ms, max "
        << QString::number(percentile(alone, 1.0), 'f', 1) << " ms, failed " << aloneFailed
        << "; beside " << attackers
        << " connections sending wrong set-password codes from one address: p50 "
        << QString::number(percentile(beside, 0.5), 'f', 1) << " ms, max "
        << QString::number(percentile(beside, 1.0), 'f', 1) << " ms, failed " << besideFailed
        << "; the wrong codes got " << refused << " x 400, " << limited << " x 429, " << other
        << " other\n";
    out.flush();
    service.terminate();
    service.waitForFinished(10000);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    // Must exist before any event loop or network request, so it comes first.
    QCoreApplication app(argc, argv);
    int clients = 16;
    int accounts = 400;
    int streams = 500;
    int catalogRequests = 20000;
    int downloads = 5;
    int attackers = 250;
    // Read before the options, so --postgres overrides the environment.
    QString postgres = qEnvironmentVariable("BRINDOVA_BENCH_POSTGRES_URL");
    const QStringList args = app.arguments();
    // Options come in pairs of name and value. A last name without a value is left out, and an
    // unknown name is skipped together with its value.
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--clients"))
            clients = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--accounts"))
            accounts = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--streams"))
            streams = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--catalog-requests"))
            catalogRequests = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--downloads"))
            downloads = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--attackers"))
            attackers = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--postgres"))
            postgres = args[i + 1];
    }
    QTextStream out(stdout);
    out << "clients " << clients << ", accounts " << accounts << ", chat streams " << streams
        << ", service threads 4\n";
    // Holds the SQLite files of both measurements and is removed when `main` returns, after each
    // service has been told to stop.
    QTemporaryDir dir;
    benchmark(out, QStringLiteral("sqlite"),
              QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("bench.sqlite3")), clients,
              accounts, streams, catalogRequests, downloads);
    // A database file of its own, so this service starts without the accounts and counts of the
    // run above.
    signInUnderWrongCodes(
        out, QStringLiteral("sqlite"),
        QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("attack.sqlite3")), attackers);
    if (postgres.isEmpty()) {
        out << "postgresql: skipped (set BRINDOVA_BENCH_POSTGRES_URL or pass --postgres URL)\n";
    } else {
        benchmark(out, QStringLiteral("postgresql"), postgres, clients, accounts, streams,
                  catalogRequests, downloads);
        // Uses the database the benchmark has just filled, which is why its phones and client
        // addresses are chosen not to meet the earlier ones.
        signInUnderWrongCodes(out, QStringLiteral("postgresql"), postgres, attackers);
    }
    // The exit status does not depend on the measurements; failures are found in the printed text
    // only.
    return 0;
}
