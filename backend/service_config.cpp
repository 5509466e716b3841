#include "service_config.h"

#include <QFile>
#include <QFileInfo>
#include <QSet>
#include <QSettings>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>

#include <climits>
#include <stdexcept>

namespace {

// The config file, remembering which keys were asked for: a key that nothing
// asks for (a typo such as "threds") is refused at start instead of leaving
// its setting at the default without a word.
class ConfigKeys
{
public:
    explicit ConfigKeys(const QString &path)
        : m_settings(path, QSettings::IniFormat)
    {
    }

    QSettings::Status status() const { return m_settings.status(); }
    bool contains(const QString &key)
    {
        m_asked.insert(key);
        return m_settings.contains(key);
    }
    QVariant value(const QString &key, const QVariant &fallback = {})
    {
        m_asked.insert(key);
        return m_settings.value(key, fallback);
    }
    QStringList unknownKeys() const
    {
        QStringList unknown;
        for (const QString &key : m_settings.allKeys())
            if (!m_asked.contains(key))
                unknown << key;
        return unknown;
    }

private:
    QSettings m_settings;
    QSet<QString> m_asked;
};

int readInt(ConfigKeys &settings, const QString &key, int fallback, int min, int max)
{
    if (!settings.contains(key))
        return fallback;
    bool ok = false;
    const int value = settings.value(key).toString().trimmed().toInt(&ok);
    if (!ok || value < min || value > max)
        throw std::runtime_error(
            QStringLiteral("config: %1 must be a whole number from %2 to %3, not \"%4\"")
                .arg(key)
                .arg(min)
                .arg(max)
                .arg(settings.value(key).toString())
                .toStdString());
    return value;
}

bool readBool(ConfigKeys &settings, const QString &key, bool fallback)
{
    if (!settings.contains(key))
        return fallback;
    const QString text = settings.value(key).toString().trimmed().toLower();
    if (text == QLatin1String("true") || text == QLatin1String("1") || text == QLatin1String("yes"))
        return true;
    if (text == QLatin1String("false") || text == QLatin1String("0") || text == QLatin1String("no"))
        return false;
    throw std::runtime_error(QStringLiteral("config: %1 must be true or false, not \"%2\"")
                                 .arg(key, settings.value(key).toString())
                                 .toStdString());
}

} // namespace

void ServiceConfig::loadFile(const QString &path)
{
    if (!QFileInfo(path).isReadable())
        throw std::runtime_error(
            QStringLiteral("config file not readable: %1").arg(path).toStdString());
    ConfigKeys settings(path);
    if (settings.status() != QSettings::NoError)
        throw std::runtime_error(
            QStringLiteral("config file not valid: %1").arg(path).toStdString());
    host = settings.value(QStringLiteral("host"), host).toString();
    port = readInt(settings, QStringLiteral("port"), port, 0, 65535);
    database = settings.value(QStringLiteral("database"), database).toString();
    basePath = settings.value(QStringLiteral("base_path"), basePath).toString();
    dev = readBool(settings, QStringLiteral("dev"), dev);
    codeCommand = settings.value(QStringLiteral("code_command"), codeCommand).toString();
    maxCodeCommands
        = readInt(settings, QStringLiteral("max_code_commands"), maxCodeCommands, 1, 1024);
    codeCommandWaitSeconds = readInt(settings, QStringLiteral("code_command_wait_seconds"),
                                     codeCommandWaitSeconds, 1, 3600);
    codeCommandTimeoutSeconds = readInt(settings, QStringLiteral("code_command_timeout_seconds"),
                                        codeCommandTimeoutSeconds, 1, 3600);
    threads = readInt(settings, QStringLiteral("threads"), threads, 1, 256);
    workerThreads = readInt(settings, QStringLiteral("worker_threads"), workerThreads, 1, 1024);
    hashThreads = readInt(settings, QStringLiteral("hash_threads"), hashThreads, 0, 256);
    if (settings.contains(QStringLiteral("trusted_proxies"))) {
        // A list with commas reads as several values.
        trustedProxies.clear();
        for (const QString &item : settings.value(QStringLiteral("trusted_proxies")).toStringList())
            for (const QString &part : item.split(QLatin1Char(','), Qt::SkipEmptyParts))
                if (!part.trimmed().isEmpty())
                    trustedProxies << part.trimmed();
    }
    codeTtlSeconds
        = readInt(settings, QStringLiteral("code_ttl_seconds"), codeTtlSeconds, 1, 86400);
    codeMaxAttempts
        = readInt(settings, QStringLiteral("code_max_attempts"), codeMaxAttempts, 1, 100);
    codeMaxAttemptsPerAddress = readInt(settings, QStringLiteral("code_max_attempts_per_address"),
                                        codeMaxAttemptsPerAddress, 1, 100000);
    codeChecksPerClientPerHour
        = readInt(settings, QStringLiteral("code_checks_per_client_per_hour"),
                  codeChecksPerClientPerHour, 1, 1000000);
    codeResendSeconds
        = readInt(settings, QStringLiteral("code_resend_seconds"), codeResendSeconds, 0, 3600);
    codesPerAddressPerHour = readInt(settings, QStringLiteral("codes_per_address_per_hour"),
                                     codesPerAddressPerHour, 1, 100000);
    codesPerClientPerHour = readInt(settings, QStringLiteral("codes_per_client_per_hour"),
                                    codesPerClientPerHour, 1, 1000000);
    passwordRequestsPerClientPerHour
        = readInt(settings, QStringLiteral("password_requests_per_client_per_hour"),
                  passwordRequestsPerClientPerHour, 1, 1000000);
    passwordSetsPerNumberPerHour
        = readInt(settings, QStringLiteral("password_sets_per_number_per_hour"),
                  passwordSetsPerNumberPerHour, 1, 100000);
    passwordVerifiesPerAccountPerHour
        = readInt(settings, QStringLiteral("password_verifies_per_account_per_hour"),
                  passwordVerifiesPerAccountPerHour, 1, 100000);
    passwordFailuresPer15Minutes
        = readInt(settings, QStringLiteral("password_failures_per_15_minutes"),
                  passwordFailuresPer15Minutes, 1, 100000);
    passwordFailuresPerNumberPer15Minutes
        = readInt(settings, QStringLiteral("password_failures_per_number_per_15_minutes"),
                  passwordFailuresPerNumberPer15Minutes, 1, 1000000);
    feedbackPerClientPerHour = readInt(settings, QStringLiteral("feedback_per_client_per_hour"),
                                       feedbackPerClientPerHour, 1, 1000000);
    feedbackPerAccountPerHour = readInt(settings, QStringLiteral("feedback_per_account_per_hour"),
                                        feedbackPerAccountPerHour, 1, 1000000);
    eventsPerAccountPerHour = readInt(settings, QStringLiteral("events_per_account_per_hour"),
                                      eventsPerAccountPerHour, 1, 1000000);
    chatMessagesPerAccountPerHour
        = readInt(settings, QStringLiteral("chat_messages_per_account_per_hour"),
                  chatMessagesPerAccountPerHour, 1, 1000000);
    sessionDays = readInt(settings, QStringLiteral("session_days"), sessionDays, 1, 3650);
    verificationGrantSeconds = readInt(settings, QStringLiteral("verification_grant_seconds"),
                                       verificationGrantSeconds, 60, 86400);
    pruneIntervalSeconds = readInt(settings, QStringLiteral("prune_interval_seconds"),
                                   pruneIntervalSeconds, 1, 86400);
    maxBodyBytes = readInt(settings, QStringLiteral("max_body_bytes"), int(maxBodyBytes), 1024,
                           64 * 1024 * 1024);
    maxFeedbackBodyBytes = readInt(settings, QStringLiteral("max_feedback_body_bytes"),
                                   int(maxFeedbackBodyBytes), 1024, 256 * 1024 * 1024);
    maxAssistantBodyBytes = readInt(settings, QStringLiteral("max_assistant_body_bytes"),
                                    int(maxAssistantBodyBytes), 1024, 64 * 1024 * 1024);
    maxBodyBytesHeld = readInt(settings, QStringLiteral("max_body_bytes_held"),
                               int(maxBodyBytesHeld), 64 * 1024, 1024 * 1024 * 1024);
    bodyFolder = settings.value(QStringLiteral("body_folder"), bodyFolder).toString();
    maxBodyDiskBytes = readInt(settings, QStringLiteral("max_body_disk_bytes"),
                               int(maxBodyDiskBytes), 64 * 1024, INT_MAX);
    maxBodyDiskBytesPerClient = readInt(settings, QStringLiteral("max_body_disk_bytes_per_client"),
                                        int(maxBodyDiskBytesPerClient), 64 * 1024, INT_MAX);
    maxRequestBytesHeld = readInt(settings, QStringLiteral("max_request_bytes_held"),
                                  int(maxRequestBytesHeld), 1024 * 1024, 1024 * 1024 * 1024);
    idleTimeoutSeconds
        = readInt(settings, QStringLiteral("idle_timeout_seconds"), idleTimeoutSeconds, 1, 3600);
    silentTimeoutSeconds = readInt(settings, QStringLiteral("silent_timeout_seconds"),
                                   silentTimeoutSeconds, 1, 3600);
    maxBodyBytesHeldPerClient
        = readInt(settings, QStringLiteral("max_body_bytes_held_per_client"),
                  int(maxBodyBytesHeldPerClient), 64 * 1024, 1024 * 1024 * 1024);
    bodyTimeoutSeconds
        = readInt(settings, QStringLiteral("body_timeout_seconds"), bodyTimeoutSeconds, 1, 3600);
    bodyMinBytesPerSecond = readInt(settings, QStringLiteral("body_min_bytes_per_second"),
                                    bodyMinBytesPerSecond, 1, 64 * 1024 * 1024);
    modelBaseUrl = settings.value(QStringLiteral("model_base_url"), modelBaseUrl).toString();
    modelPath = settings.value(QStringLiteral("model_path"), modelPath).toString();
    modelName = settings.value(QStringLiteral("model_name"), modelName).toString();
    modelApiKey = settings.value(QStringLiteral("model_api_key"), modelApiKey).toString().trimmed();
    if (settings.contains(QStringLiteral("model_api_key_file")))
        loadModelApiKeyFile(settings.value(QStringLiteral("model_api_key_file")).toString());
    modelTimeoutSeconds
        = readInt(settings, QStringLiteral("model_timeout_seconds"), modelTimeoutSeconds, 1, 3600);
    modelHistoryMessages
        = readInt(settings, QStringLiteral("model_history_messages"), modelHistoryMessages, 0, 200);
    modelFirstPieceTimeoutSeconds
        = readInt(settings, QStringLiteral("model_first_piece_timeout_seconds"),
                  modelFirstPieceTimeoutSeconds, 1, 3600);
    modelMaxTokens
        = readInt(settings, QStringLiteral("model_max_tokens"), modelMaxTokens, 1, 131072);
    maxConnections
        = readInt(settings, QStringLiteral("max_connections"), maxConnections, 1, 1000000);
    maxConnectionsPerClient = readInt(settings, QStringLiteral("max_connections_per_client"),
                                      maxConnectionsPerClient, 0, 1000000);
    shutdownGraceSeconds = readInt(settings, QStringLiteral("shutdown_grace_seconds"),
                                   shutdownGraceSeconds, 0, 3600);
    shutdownCutSeconds
        = readInt(settings, QStringLiteral("shutdown_cut_seconds"), shutdownCutSeconds, 1, 3600);
    databaseTimeoutSeconds = readInt(settings, QStringLiteral("database_timeout_seconds"),
                                     databaseTimeoutSeconds, 1, 3600);
    const QStringList unknown = settings.unknownKeys();
    if (!unknown.isEmpty())
        throw std::runtime_error(QStringLiteral("config: unknown key%1 \"%2\" in %3 (see --help)")
                                     .arg(unknown.size() > 1 ? QStringLiteral("s") : QString(),
                                          unknown.join(QStringLiteral("\", \"")), path)
                                     .toStdString());
}

void ServiceConfig::loadModelApiKeyFile(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error(
            QStringLiteral("model key file not readable: %1").arg(path).toStdString());
    const QByteArray first = file.readLine(64 * 1024);
    modelApiKey = QString::fromUtf8(first).trimmed();
    if (modelApiKey.isEmpty())
        throw std::runtime_error(
            QStringLiteral("model key file is empty: %1").arg(path).toStdString());
}

int ServiceConfig::effectiveHashThreads() const
{
    return hashThreads > 0 ? hashThreads : qMax(2, QThread::idealThreadCount() / 2);
}

void ServiceConfig::validate() const
{
    for (const QString &proxy : trustedProxies) {
        boost::system::error_code ec;
        const std::string text = proxy.toStdString();
        if (proxy.contains(QLatin1Char('/'))) {
            if (proxy.contains(QLatin1Char(':')))
                boost::asio::ip::make_network_v6(text, ec);
            else
                boost::asio::ip::make_network_v4(text, ec);
        } else {
            boost::asio::ip::make_address(text, ec);
        }
        if (ec)
            throw std::runtime_error(
                QStringLiteral("config: trusted_proxies: %1 is not an address or network")
                    .arg(proxy)
                    .toStdString());
    }
    if (!basePath.startsWith(QLatin1Char('/')))
        throw std::runtime_error("base path must begin with \"/\"");
    DatabaseTarget::parse(database);
    if (hasModel()) {
        const QUrl url(modelBaseUrl, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty()
            || (url.scheme() != QLatin1String("http") && url.scheme() != QLatin1String("https")))
            throw std::runtime_error("model base address must be an http:// or https:// address");
        if (!url.userInfo().isEmpty())
            throw std::runtime_error(
                "model base address must not hold a user or password (use model_api_key)");
        if (!modelPath.startsWith(QLatin1Char('/')))
            throw std::runtime_error("model path must begin with \"/\"");
        if (modelName.trimmed().isEmpty())
            throw std::runtime_error("a model base address needs a model name");
    }
}

QString ServiceConfig::helpForConfigFile()
{
    return QStringLiteral(
        "Config file keys (INI, no section; command-line options win):\n"
        "  host, port, database (put a PostgreSQL password here, not on the command\n"
        "    line, where other users can read it), base_path, dev, code_command\n"
        "  max_code_commands (8: delivery commands run at once; others wait their turn,\n"
        "    taken in turn by client, at most this many waiting from one client; a\n"
        "    client running N starts another only while more than N are free)\n"
        "  code_command_wait_seconds (5: a code that finds no turn within it is\n"
        "    withdrawn and its request answered 503)\n"
        "  code_command_timeout_seconds (30: from the command's start; then it is\n"
        "    ended and the code is not sent)\n"
        "  threads (4: threads that serve sockets), worker_threads (16: threads that\n"
        "    answer requests), hash_threads (0: half the cores)\n"
        "  trusted_proxies (addresses or networks, comma-separated, whose\n"
        "    X-Forwarded-For is believed; none by default)\n"
        "  code_ttl_seconds (300), code_resend_seconds (60)\n"
        "  code_max_attempts (5: wrong codes for one address from one client)\n"
        "  code_max_attempts_per_address (50: from all clients)\n"
        "  codes_per_address_per_hour (10: half of them for one client, never all),\n"
        "    codes_per_client_per_hour (30)\n"
        "  code_checks_per_client_per_hour (30: sign-ins, sign-ups and new\n"
        "    passwords by code)\n"
        "  password_requests_per_client_per_hour (60: sign-ins, new passwords and\n"
        "    password checks)\n"
        "  password_sets_per_number_per_hour (10: with a right code)\n"
        "  password_verifies_per_account_per_hour (20)\n"
        "  password_failures_per_15_minutes (10: per number from one client)\n"
        "  password_failures_per_number_per_15_minutes (50: from all clients)\n"
        "  feedback_per_client_per_hour (20), feedback_per_account_per_hour (20)\n"
        "  events_per_account_per_hour (600), chat_messages_per_account_per_hour (200)\n"
        "  session_days (180), verification_grant_seconds (600), max_body_bytes (65536)\n"
        "  prune_interval_seconds (600: how often expired rows are deleted)\n"
        "  max_feedback_body_bytes (4194304), max_assistant_body_bytes (524288)\n"
        "  max_request_bytes_held (134217728: what requests being read hold in memory,\n"
        "    their headers and bodies of up to 16384 bytes, taken as their bytes come;\n"
        "    a request that finds no room waits before it is read on, and when it is\n"
        "    full a request still being read (header or body) of the client holding\n"
        "    most gives way to a client that would hold less; an eighth for one\n"
        "    client)\n"
        "  body_folder (the system's temporary folder: where bodies over 16384 bytes\n"
        "    are written as they come; each file is unlinked as soon as it is made)\n"
        "  max_body_disk_bytes (1073741824), max_body_disk_bytes_per_client\n"
        "    (134217728: what those files hold at once, in all and for one client;\n"
        "    a body past either is answered 503)\n"
        "  max_body_bytes_held (33554432: whole bodies read into memory to be handled;\n"
        "    one that would pass it waits its turn; a quarter is kept for bodies of\n"
        "    max_body_bytes or less, so a larger body than the other three quarters\n"
        "    is refused 413; bodies of 16384 bytes or less need no room)\n"
        "  max_body_bytes_held_per_client (8388608: of those, one client's)\n"
        "  body_timeout_seconds (20), body_min_bytes_per_second (1024: a body must\n"
        "    bring this much a second in every span of body_timeout_seconds, or 408)\n"
        "  idle_timeout_seconds (60), max_connections (10000)\n"
        "  max_connections_per_client (256; 0: no cap, e.g. behind a proxy)\n"
        "  silent_timeout_seconds (5: a new connection that sends nothing is closed\n"
        "    after it; at max_connections, one idle after an answer gives way to a new\n"
        "    one, or else, for one from an address with fewer connections, the oldest\n"
        "    of the address with most whose header stopped coming for this long, or\n"
        "    that sent nothing; none when max_connections_per_client is 0)\n"
        "  shutdown_grace_seconds (10), shutdown_cut_seconds (1: after the grace, how\n"
        "    long the last answers may take to leave before the rest is cut)\n"
        "  database_timeout_seconds (10: the longest wait for the database, then 503)\n"
        "Assistant model (OpenAI-compatible; without it the local responder answers):\n"
        "  model_base_url (e.g. https://models.example/v1), model_path (/chat/completions)\n"
        "  model_name, model_api_key or model_api_key_file (the key is never logged)\n"
        "  model_timeout_seconds (45), model_first_piece_timeout_seconds (20)\n"
        "  model_history_messages (20)\n"
        "  model_max_tokens (8192: the most the model is asked to write for one answer;\n"
        "    one whose text and reasoning pass 32 bytes a token of it is ended there\n"
        "    with an error event)\n");
}

DatabaseTarget DatabaseTarget::parse(const QString &text)
{
    DatabaseTarget target;
    if (text.startsWith(QLatin1String("sqlite:"))) {
        target.kind = Kind::Sqlite;
        target.sqlitePath = text.mid(7);
        if (target.sqlitePath.isEmpty())
            throw std::runtime_error("database: sqlite:PATH needs a path");
        return target;
    }
    if (text.startsWith(QLatin1String("postgresql://"))
        || text.startsWith(QLatin1String("postgres://"))) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid() || url.host().isEmpty())
            throw std::runtime_error("database: not a valid postgresql:// address");
        target.kind = Kind::Postgres;
        target.host = url.host();
        target.port = url.port(5432);
        target.user = url.userName();
        target.password = url.password();
        target.name = url.path().mid(1);
        if (target.name.isEmpty())
            throw std::runtime_error("database: the postgresql:// address needs a database name");
        QStringList options;
        const QUrlQuery query(url);
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
            static const QStringList allowed
                = {QStringLiteral("sslmode"), QStringLiteral("connect_timeout"),
                   QStringLiteral("application_name")};
            if (!allowed.contains(key))
                throw std::runtime_error(
                    QStringLiteral("database: unsupported option %1").arg(key).toStdString());
            options << key + QLatin1Char('=') + value;
        }
        target.options = options.join(QLatin1Char(';'));
        return target;
    }
    throw std::runtime_error(
        "database: use sqlite:PATH or postgresql://USER:PASSWORD@HOST:PORT/NAME");
}

QString DatabaseTarget::describe() const
{
    if (kind == Kind::Sqlite)
        return QStringLiteral("sqlite:") + sqlitePath;
    return QStringLiteral("postgresql://%1@%2:%3/%4").arg(user, host, QString::number(port), name);
}
