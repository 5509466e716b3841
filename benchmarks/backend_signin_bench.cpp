// Sign-ins per second against the real brindova-backend on loopback, on
// SQLite and, when a PostgreSQL address is given, on PostgreSQL; then many
// assistant chat streams at once, with the time to their first event.
//
//   backend_signin_bench [--clients N] [--accounts N] [--streams N] [--postgres URL]
//
// The PostgreSQL address may also come from $BRINDOVA_BENCH_POSTGRES_URL (a
// database the benchmark may fill; use a throw-away one, for example from
// scripts/pg-test-cluster.sh). Every client is one thread with its own
// keep-alive connection, so the load is bounded by the client count.
#include "backend_chat_streams.h"

#include <QCoreApplication>
#include <QDateTime>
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

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

namespace {

struct Reply
{
    int status = 0;
    QJsonObject json;
};

Reply post(QNetworkAccessManager &network, const QString &url, const QJsonObject &body)
{
    QNetworkRequest request {QUrl(url)};
    request.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
    QNetworkReply *reply
        = network.post(request, QJsonDocument(body).toJson(QJsonDocument::Compact));
    QEventLoop loop;
    QObject::connect(reply, &QNetworkReply::finished, &loop, &QEventLoop::quit);
    loop.exec();
    Reply result;
    result.status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    result.json = QJsonDocument::fromJson(reply->readAll()).object();
    reply->deleteLater();
    return result;
}

struct Phase
{
    QString name;
    int done = 0;
    int failed = 0;
    qint64 elapsedMs = 0;
    std::vector<double> latenciesMs;
};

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
    std::atomic<int> next {0};
    std::mutex mutex;
    QElapsedTimer total;
    total.start();
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; ++c) {
        threads.emplace_back([&] {
            QNetworkAccessManager network;
            std::vector<double> mine;
            int failed = 0;
            for (int i = next++; i < count; i = next++) {
                QElapsedTimer one;
                one.start();
                if (!work(i, network))
                    ++failed;
                mine.push_back(double(one.nsecsElapsed()) / 1e6);
            }
            std::lock_guard lock(mutex);
            phase.latenciesMs.insert(phase.latenciesMs.end(), mine.begin(), mine.end());
            phase.failed += failed;
        });
    }
    for (std::thread &thread : threads)
        thread.join();
    phase.elapsedMs = total.elapsed();
    phase.done = count;
    return phase;
}

void report(QTextStream &out, const QString &database, const Phase &phase)
{
    const double perSecond
        = phase.elapsedMs > 0 ? 1000.0 * phase.done / double(phase.elapsedMs) : 0;
    out << database << "  " << phase.name << ": " << phase.done << " in " << phase.elapsedMs
        << " ms = " << QString::number(perSecond, 'f', 1) << "/s, p50 "
        << QString::number(percentile(phase.latenciesMs, 0.5), 'f', 1) << " ms, p99 "
        << QString::number(percentile(phase.latenciesMs, 0.99), 'f', 1) << " ms, failed "
        << phase.failed << "\n";
    out.flush();
}

bool benchmark(QTextStream &out, const QString &label, const QString &database, int clients,
               int accounts, int streams)
{
    QTemporaryDir dir;
    const QString config = dir.filePath(QStringLiteral("bench.ini"));
    {
        QSettings ini(config, QSettings::IniFormat);
        ini.setValue(QStringLiteral("code_resend_seconds"), 0);
        ini.setValue(QStringLiteral("codes_per_client_per_hour"), 1000000);
        ini.setValue(QStringLiteral("codes_per_address_per_hour"), 100000);
        ini.setValue(QStringLiteral("password_failures_per_15_minutes"), 100000);
    }
    QProcess service;
    service.setStandardErrorFile(dir.filePath(QStringLiteral("service.log")));
    service.start(QStringLiteral(BRINDOVA_BACKEND_EXECUTABLE),
                  {QStringLiteral("--config"), config, QStringLiteral("--port"),
                   QStringLiteral("0"), QStringLiteral("--dev"), QStringLiteral("--database"),
                   database});
    QByteArray line;
    while (!line.contains('\n') && service.waitForReadyRead(30000))
        line += service.readAllStandardOutput();
    const QRegularExpressionMatch match
        = QRegularExpression(QStringLiteral("listening on ([\\d.]+):(\\d+)"))
              .match(QString::fromUtf8(line));
    if (!match.hasMatch()) {
        out << label << ": the service did not start\n";
        return false;
    }
    const QString base
        = QStringLiteral("http://127.0.0.1:%1/brindova/api/v1").arg(match.captured(2));
    const QString run = QString::number(QDateTime::currentMSecsSinceEpoch() % 100000);
    const auto phoneOf = [&run](int i) {
        return QStringLiteral("15%1%2")
            .arg(run, 5, QLatin1Char('0'))
            .arg(i, 4, 10, QLatin1Char('0'));
    };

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
        for (int i = 0; i < std::min(accounts, 50); ++i) {
            const QString phone = phoneOf(i);
            const Reply code = post(net, base + QStringLiteral("/auth/send-code"),
                                    {{QStringLiteral("phone"), phone}});
            const Reply login
                = post(net, base + QStringLiteral("/auth/login/phone"),
                       {{QStringLiteral("phone"), phone},
                        {QStringLiteral("code"), code.json.value(QStringLiteral("debug_code"))}});
            tokens << login.json.value(QStringLiteral("access_token")).toString();
        }
    }
    const ChatLoadResult chat = runChatStreams(quint16(match.captured(2).toUInt()),
                                               QStringLiteral("/brindova/api/v1"), tokens, streams);
    out << label << "  chat streams (local responder): " << chat.streams << " at once over "
        << tokens.size() << " accounts, all done in " << chat.elapsedMs << " ms; first event p50 "
        << QString::number(percentile(chat.firstEventMs, 0.5), 'f', 1) << " ms, p99 "
        << QString::number(percentile(chat.firstEventMs, 0.99), 'f', 1) << " ms; whole stream p50 "
        << QString::number(percentile(chat.completeMs, 0.5), 'f', 1) << " ms, p99 "
        << QString::number(percentile(chat.completeMs, 0.99), 'f', 1) << " ms; failed "
        << chat.failed << "\n";
    for (const QString &failure : chat.failures)
        out << "    failure: " << failure << "\n";
    out.flush();

    service.terminate();
    service.waitForFinished(10000);
    return true;
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    int clients = 16;
    int accounts = 400;
    int streams = 500;
    QString postgres = qEnvironmentVariable("BRINDOVA_BENCH_POSTGRES_URL");
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == QLatin1String("--clients"))
            clients = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--accounts"))
            accounts = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--streams"))
            streams = std::max(1, args[i + 1].toInt());
        else if (args[i] == QLatin1String("--postgres"))
            postgres = args[i + 1];
    }
    QTextStream out(stdout);
    out << "clients " << clients << ", accounts " << accounts << ", chat streams " << streams
        << ", service threads 4\n";
    QTemporaryDir dir;
    benchmark(out, QStringLiteral("sqlite"),
              QStringLiteral("sqlite:") + dir.filePath(QStringLiteral("bench.sqlite3")), clients,
              accounts, streams);
    if (postgres.isEmpty())
        out << "postgresql: skipped (set BRINDOVA_BENCH_POSTGRES_URL or pass --postgres URL)\n";
    else
        benchmark(out, QStringLiteral("postgresql"), postgres, clients, accounts, streams);
    return 0;
}
