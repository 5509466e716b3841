// brindova-backend: the service behind the reader's account, behaviour events
// and feedback.
#include "api_types.h"
#include "backend_service.h"
#include "catalog_service.h"
#include "database.h"
#include "http_server.h"
#include "service_config.h"
#include "service_log.h"
#include "table_pruning.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QUrl>

#include <boost/asio/signal_set.hpp>

#include <malloc.h>
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>

namespace {

// Each connection holds a descriptor: the usual soft limit of 1,024 is far
// below what the system allows this process, so the soft limit goes up to
// the hard one. Returns the limit in force.
rlim_t raiseFileLimit()
{
    rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 0;
    if (limit.rlim_cur < limit.rlim_max) {
        rlimit raised = limit;
        raised.rlim_cur = limit.rlim_max;
        // An unlimited hard limit is not accepted for descriptors: step down
        // until the kernel takes it.
        for (rlim_t tries = 0; ::setrlimit(RLIMIT_NOFILE, &raised) != 0 && tries < 16; ++tries) {
            raised.rlim_cur
                = raised.rlim_cur == RLIM_INFINITY ? rlim_t(1) << 20 : raised.rlim_cur / 2;
            if (raised.rlim_cur <= limit.rlim_cur)
                break;
        }
        ::getrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur;
}

// Request bodies and what is made of them run to megabytes, each allocated
// on whichever request or socket thread handles it. glibc keeps what such a
// thread frees in that thread's own pool for reuse, out of the others' reach,
// and its threshold for taking large blocks straight from the system rises
// with every large block freed: a burst of large posts left several hundred
// MB held after it, far past the bound on bodies held at once. Fixed low,
// every block from 128 KiB up is mapped for itself and unmapped the moment
// it is freed, so the service holds what it uses and gives the rest back.
void returnLargeBlocksToTheSystem()
{
    ::mallopt(M_MMAP_THRESHOLD, 128 * 1024);
}

} // namespace

int main(int argc, char *argv[])
{
    returnLargeBlocksToTheSystem();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brindova-backend"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRINDOVA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Brindova's backend service: accounts, the assistant, behaviour events "
                       "and feedback.\n\n")
        + ServiceConfig::helpForConfigFile());
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption configOption(QStringLiteral("config"),
                                          QStringLiteral("Read settings from the INI <file>."),
                                          QStringLiteral("file"));
    const QCommandLineOption hostOption(QStringLiteral("host"),
                                        QStringLiteral("Address to listen on (default 127.0.0.1)."),
                                        QStringLiteral("address"));
    const QCommandLineOption portOption(
        QStringLiteral("port"),
        QStringLiteral("Port to listen on (default 8787; 0 picks a free one)."),
        QStringLiteral("N"));
    const QCommandLineOption databaseOption(
        QStringLiteral("database"),
        QStringLiteral("sqlite:PATH (default sqlite:brindova-backend.sqlite3) or "
                       "postgresql://USER@HOST:PORT/NAME; an address with a password belongs "
                       "in the config file's database key, since other users can read the "
                       "command line."),
        QStringLiteral("target"));
    const QCommandLineOption basePathOption(
        QStringLiteral("base-path"),
        QStringLiteral("Path the endpoints live under (default /brindova/api/v1)."),
        QStringLiteral("path"));
    const QCommandLineOption devOption(
        QStringLiteral("dev"),
        QStringLiteral("Development mode: code requests return the code as "
                       "\"debug_code\". Never in production."));
    const QCommandLineOption codeCommandOption(
        QStringLiteral("code-command"),
        QStringLiteral(
            "Deliver codes by running <program> with the address and the code as arguments "
            "(no shell). Without it codes are written to the log."),
        QStringLiteral("program"));
    const QCommandLineOption threadsOption(
        QStringLiteral("threads"), QStringLiteral("Threads that serve sockets (default 4)."),
        QStringLiteral("N"));
    const QCommandLineOption modelBaseUrlOption(
        QStringLiteral("model-base-url"),
        QStringLiteral("Answer the assistant with the OpenAI-compatible model service at <url> "
                       "(e.g. https://models.example/v1). Without it the local responder "
                       "answers."),
        QStringLiteral("url"));
    const QCommandLineOption modelNameOption(QStringLiteral("model-name"),
                                             QStringLiteral("The model to ask for."),
                                             QStringLiteral("name"));
    const QCommandLineOption modelKeyFileOption(
        QStringLiteral("model-api-key-file"),
        QStringLiteral("Read the model service's API key from the first line of <file> "
                       "(or set model_api_key in the config file). Never logged."),
        QStringLiteral("file"));
    const QCommandLineOption migrateOption(
        QStringLiteral("migrate-only"),
        QStringLiteral("Bring the database schema up to date and exit."));
    const QCommandLineOption catalogOption(
        QStringLiteral("catalog"),
        QStringLiteral("Also serve the remote EPUB catalog over the EPUB files below <folder> "
                       "(GET /api/books..., /ebook/download/epub)."),
        QStringLiteral("folder"));
    parser.addOptions({configOption, hostOption, portOption, databaseOption, basePathOption,
                       devOption, codeCommandOption, threadsOption, modelBaseUrlOption,
                       modelNameOption, modelKeyFileOption, migrateOption});
    parser.addOption(catalogOption);
    parser.process(app);

    ServiceConfig config;
    try {
        if (parser.isSet(configOption))
            config.loadFile(parser.value(configOption));
        if (parser.isSet(hostOption))
            config.host = parser.value(hostOption);
        if (parser.isSet(portOption)) {
            bool ok = false;
            config.port = parser.value(portOption).toInt(&ok);
            if (!ok || config.port < 0 || config.port > 65535)
                throw std::runtime_error(QStringLiteral("--port must be 0 to 65535, not \"%1\"")
                                             .arg(parser.value(portOption))
                                             .toStdString());
        }
        if (parser.isSet(databaseOption))
            config.database = parser.value(databaseOption);
        if (parser.isSet(basePathOption))
            config.basePath = parser.value(basePathOption);
        if (parser.isSet(devOption))
            config.dev = true;
        if (parser.isSet(codeCommandOption))
            config.codeCommand = parser.value(codeCommandOption);
        if (parser.isSet(threadsOption)) {
            bool ok = false;
            config.threads = parser.value(threadsOption).toInt(&ok);
            if (!ok || config.threads < 1 || config.threads > 256)
                throw std::runtime_error(QStringLiteral("--threads must be 1 to 256, not \"%1\"")
                                             .arg(parser.value(threadsOption))
                                             .toStdString());
        }
        if (parser.isSet(modelBaseUrlOption))
            config.modelBaseUrl = parser.value(modelBaseUrlOption);
        if (parser.isSet(modelNameOption))
            config.modelName = parser.value(modelNameOption);
        if (parser.isSet(modelKeyFileOption))
            config.loadModelApiKeyFile(parser.value(modelKeyFileOption));
        config.validate();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "brindova-backend: %s\n", error.what());
        return 2;
    }

    try {
        BackendService service(config);
        try {
            Database startup(DatabaseTarget::parse(config.database),
                             std::chrono::seconds(config.databaseTimeoutSeconds));
            startup.migrate();
        } catch (const ApiError &) {
            // The reason is in the log line above; this names the setting.
            throw std::runtime_error(
                QStringLiteral("cannot use the database %1 (--database, or database in the "
                               "config file)")
                    .arg(DatabaseTarget::parse(config.database).describe())
                    .toStdString());
        }
        ServiceLog::write(QStringLiteral("database %1 at schema version %2")
                              .arg(DatabaseTarget::parse(config.database).describe(),
                                   QString::number(Database::kSchemaVersion)));
        if (parser.isSet(migrateOption))
            return 0;
        if (config.dev)
            ServiceLog::write(QStringLiteral("development mode: code replies carry debug_code"));
        // The address and the model name only: never the key.
        ServiceLog::write(config.hasModel()
                              ? QStringLiteral("assistant model %1 at %2%3 (%4)")
                                    .arg(config.modelName,
                                         QUrl(config.modelBaseUrl)
                                             .adjusted(QUrl::RemoveQuery | QUrl::RemoveFragment)
                                             .toString(),
                                         config.modelPath,
                                         config.modelApiKey.isEmpty() ? QStringLiteral("no key")
                                                                      : QStringLiteral("key set"))
                              : QStringLiteral("assistant answers with the local responder"));

        std::unique_ptr<CatalogService> catalog;
        if (parser.isSet(catalogOption)) {
            QStringList skipped;
            catalog = CatalogService::load(parser.value(catalogOption), config.threads, &skipped);
            for (const QString &line : skipped)
                ServiceLog::write(QStringLiteral("catalog: skipped ") + line);
            ServiceLog::write(QStringLiteral("catalog: %1 books from %2")
                                  .arg(catalog->size())
                                  .arg(parser.value(catalogOption)));
        }

        const TablePruning pruning(config);
        const rlim_t fileLimit = raiseFileLimit();
        HttpServer server(service, config.host, config.port);
        server.setCatalog(catalog.get());
        ServiceLog::write(QStringLiteral("file limit %1; at most %2 connections, %3 per client")
                              .arg(qulonglong(fileLimit))
                              .arg(server.connectionCap())
                              .arg(config.maxConnectionsPerClient > 0
                                       ? QString::number(config.maxConnectionsPerClient)
                                       : QStringLiteral("any number")));
        // The first SIGTERM or SIGINT lets what runs finish within the
        // grace period; a second one stops at once.
        boost::asio::io_context signalContext;
        boost::asio::signal_set stopSignals(signalContext, SIGINT, SIGTERM);
        // When the grace period ends: delivery commands under way may finish
        // until then, like requests.
        std::atomic<std::chrono::steady_clock::rep> graceEnds {
            std::chrono::steady_clock::time_point::min().time_since_epoch().count()};
        stopSignals.async_wait([&](const boost::system::error_code &ec, int) {
            if (ec)
                return;
            graceEnds = (std::chrono::steady_clock::now()
                         + std::chrono::seconds(config.shutdownGraceSeconds))
                            .time_since_epoch()
                            .count();
            ServiceLog::write(
                QStringLiteral("stopping: no new connections; running requests have %1 s")
                    .arg(config.shutdownGraceSeconds));
            // Codes that cannot have their command's whole time before then
            // are answered 503 now, within the grace period.
            service.stopDeliveriesBy(std::chrono::steady_clock::time_point(
                std::chrono::steady_clock::duration(graceEnds.load())));
            server.shutdown(std::chrono::seconds(config.shutdownGraceSeconds),
                            std::chrono::seconds(config.shutdownCutSeconds));
            stopSignals.async_wait([&service](const boost::system::error_code &error, int signal) {
                if (error)
                    return;
                // At once: nothing is waited for, not even work under way.
                // A transaction left open is rolled back by the database;
                // an answer not yet sent was never promised. Delivery
                // commands still running are killed.
                ServiceLog::writeLeftOut();
                ServiceLog::write(QStringLiteral("second signal: stopped at once"));
                service.endDeliveriesNow();
                std::signal(signal, SIG_DFL);
                std::raise(signal);
            });
        });
        std::thread signalThread([&signalContext] { signalContext.run(); });

        std::printf("listening on %s:%u\n", server.host().toUtf8().constData(),
                    unsigned(server.port()));
        std::fflush(stdout);
        if (!server.run(config.threads)) {
            // What still runs after the grace period is not waited for,
            // wherever it hangs. As after a second signal, a transaction left
            // open is rolled back by the database.
            ServiceLog::writeLeftOut();
            ServiceLog::write(
                QStringLiteral("stopped; requests still under way were not waited for"));
            service.endDeliveriesNow();
            std::fflush(nullptr);
            std::_Exit(0);
        }
        service.finishDeliveries(std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(graceEnds.load())));
        signalContext.stop();
        signalThread.join();
        // Counts of refusals and the like not yet told are told now.
        ServiceLog::writeLeftOut();
        ServiceLog::write(QStringLiteral("stopped"));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "brindova-backend: %s\n", error.what());
        return 1;
    }
    return 0;
}
