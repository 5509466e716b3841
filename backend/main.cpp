// brindova-backend: the service behind the reader's account, behaviour events
// and feedback.
#include "backend_service.h"
#include "catalog_service.h"
#include "database.h"
#include "http_server.h"
#include "service_config.h"
#include "service_log.h"

#include <QCommandLineParser>
#include <QCoreApplication>

#include <boost/asio/signal_set.hpp>

#include <csignal>
#include <cstdio>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("brindova-backend"));
    QCoreApplication::setApplicationVersion(QStringLiteral(BRINDOVA_VERSION));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Brindova's backend service: accounts, behaviour events and feedback.\n\n")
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
                       "postgresql://USER:PASSWORD@HOST:PORT/NAME."),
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
    const QCommandLineOption threadsOption(QStringLiteral("threads"),
                                           QStringLiteral("Worker threads (default 4)."),
                                           QStringLiteral("N"));
    const QCommandLineOption migrateOption(
        QStringLiteral("migrate-only"),
        QStringLiteral("Bring the database schema up to date and exit."));
    const QCommandLineOption catalogOption(
        QStringLiteral("catalog"),
        QStringLiteral("Also serve the remote EPUB catalog over the EPUB files below <folder> "
                       "(GET /api/books..., /ebook/download/epub)."),
        QStringLiteral("folder"));
    parser.addOptions({configOption, hostOption, portOption, databaseOption, basePathOption,
                       devOption, codeCommandOption, threadsOption, migrateOption});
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
                throw std::runtime_error("--port must be 0 to 65535");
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
                throw std::runtime_error("--threads must be 1 to 256");
        }
        config.validate();
    } catch (const std::exception &error) {
        std::fprintf(stderr, "brindova-backend: %s\n", error.what());
        return 2;
    }

    try {
        BackendService service(config);
        {
            Database startup(DatabaseTarget::parse(config.database));
            startup.migrate();
        }
        ServiceLog::write(QStringLiteral("database %1 at schema version %2")
                              .arg(DatabaseTarget::parse(config.database).describe())
                              .arg(Database::kSchemaVersion));
        if (parser.isSet(migrateOption))
            return 0;
        if (config.dev)
            ServiceLog::write(QStringLiteral("development mode: code replies carry debug_code"));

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

        HttpServer server(service, config.host, config.port);
        server.setCatalog(catalog.get());
        boost::asio::io_context signalContext;
        boost::asio::signal_set stopSignals(signalContext, SIGINT, SIGTERM);
        stopSignals.async_wait(
            [&server](const boost::system::error_code &, int) { server.stop(); });
        std::thread signalThread([&signalContext] { signalContext.run(); });

        std::printf("listening on %s:%u\n", server.host().toUtf8().constData(),
                    unsigned(server.port()));
        std::fflush(stdout);
        server.run(config.threads);
        signalContext.stop();
        signalThread.join();
        ServiceLog::write(QStringLiteral("stopped"));
    } catch (const std::exception &error) {
        std::fprintf(stderr, "brindova-backend: %s\n", error.what());
        return 1;
    }
    return 0;
}
