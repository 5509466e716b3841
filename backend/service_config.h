#pragma once

#include <QString>
#include <QStringList>

#include <optional>

// Everything the operator sets: from an INI file (--config) and the command
// line, the command line winning.
struct ServiceConfig
{
    QString host = QStringLiteral("127.0.0.1");
    int port = 8787;
    QString database = QStringLiteral("sqlite:brindova-backend.sqlite3");
    QString basePath = QStringLiteral("/brindova/api/v1");
    bool dev = false;
    // Program that delivers a code: run with the address and the code as its
    // two arguments, without a shell. Empty: the code goes to the log.
    QString codeCommand;
    // Runs of the delivery command at once (others wait their turn, taken
    // in turn by client), how long a code may wait for its turn (then its
    // request is answered 503 and the code withdrawn), and the time a run
    // may take from its start; past it the command is ended and the code is
    // not sent.
    int maxCodeCommands = 8;
    int codeCommandWaitSeconds = 5;
    int codeCommandTimeoutSeconds = 30;
    int threads = 4; // threads that serve sockets
    // Threads that answer requests (they may wait for the database), and
    // those that answer requests which hash a password; 0: half the
    // processor cores, at least two.
    int workerThreads = 16;
    int hashThreads = 0;
    int effectiveHashThreads() const;
    // Peers (addresses or networks such as 10.0.0.0/8) whose
    // "X-Forwarded-For" names the client; from any other peer nothing
    // forwarded is believed.
    QStringList trustedProxies;

    int codeTtlSeconds = 300;
    // Wrong codes for one address (a number or an e-mail address) from one
    // client within a code's lifetime, whatever codes are sent meanwhile,
    // and from all clients together until a new code is sent: a stranger
    // uses up his own tries, and only many clients together use up the
    // owner's code.
    int codeMaxAttempts = 5;
    int codeMaxAttemptsPerAddress = 50;
    // Codes checked (sign-in, sign-up, new password), right or wrong, from
    // one client address in an hour.
    int codeChecksPerClientPerHour = 30;
    int codeResendSeconds = 60;
    // Codes sent to one address in an hour; one client may ask half of them,
    // never all (with 1, another client may still get one).
    int codesPerAddressPerHour = 10;
    int codesPerClientPerHour = 30;
    // Requests to sign in with a password, set a new one or check the
    // account's own, from one client address in an hour; new passwords set
    // with a right code for one number, and checks of one account's
    // password, in an hour.
    int passwordRequestsPerClientPerHour = 60;
    int passwordSetsPerNumberPerHour = 10;
    int passwordVerifiesPerAccountPerHour = 20;
    // Wrong passwords for one number from one client address, and for one
    // number from anywhere, in 15 minutes: a stranger locks out his own
    // address, and only many addresses together lock out the owner.
    int passwordFailuresPer15Minutes = 10;
    int passwordFailuresPerNumberPer15Minutes = 50;
    int feedbackPerClientPerHour = 20;
    int feedbackPerAccountPerHour = 20;
    int eventsPerAccountPerHour = 600;
    int chatMessagesPerAccountPerHour = 200;
    int sessionDays = 180;
    int verificationGrantSeconds = 600;
    // How often rows past their window (counted requests, codes, grants,
    // sessions) are deleted.
    int pruneIntervalSeconds = 600;

    qint64 maxBodyBytes = 64 * 1024;
    qint64 maxFeedbackBodyBytes = 4 * 1024 * 1024;
    // The chat and home requests carry the reader's context (book, recent
    // notes, learner memory): a cap of their own.
    qint64 maxAssistantBodyBytes = 512 * 1024;
    // Request bodies held in memory at once to be handled, across every
    // connection, from the moment the whole body is in until its request is
    // handled: one that would pass this waits its turn (and one larger than
    // all of it goes alone).
    qint64 maxBodyBytesHeld = 32 * 1024 * 1024;
    // Of those, what one client's bodies may hold (one body larger than this
    // goes when the client holds none). Bodies over max_body_bytes always
    // leave a quarter of max_body_bytes_held to ordinary ones: one larger
    // than the other three quarters is refused as too large.
    qint64 maxBodyBytesHeldPerClient = 8 * 1024 * 1024;
    // A body past kBodyMemoryBytes is written to a file in this folder as it
    // comes (empty: the system's temporary folder), within this much disk in
    // all and for one client.
    QString bodyFolder;
    qint64 maxBodyDiskBytes = 1024 * 1024 * 1024;
    qint64 maxBodyDiskBytesPerClient = 128 * 1024 * 1024;
    // What requests being read hold in memory (their headers, read buffers
    // and bodies up to kBodyMemoryBytes, taken as their bytes come), in all,
    // an eighth of it for one client: a request that finds no room waits for
    // it before it is read on.
    qint64 maxRequestBytesHeld = 128 * 1024 * 1024;
    // A body being read must bring at least bodyMinBytesPerSecond for each
    // second of every span of bodyTimeoutSeconds; otherwise it is answered
    // 408 and its room given back.
    int bodyTimeoutSeconds = 20;
    int bodyMinBytesPerSecond = 1024;
    int idleTimeoutSeconds = 60; // without progress: no byte read or written
    // A new connection that sends nothing holds its place this long (then
    // it is closed); at the connection cap, a newcomer from an address with
    // fewer connections takes the place of the oldest such one of the
    // address with most, or of one whose header has been coming longer
    // than this (see ServerConnections).
    int silentTimeoutSeconds = 5;
    // Connections open at once, in all and from one client address (0: no
    // cap per address, e.g. behind a proxy). The total is also held below
    // what the process's file limit allows.
    int maxConnections = 10000;
    int maxConnectionsPerClient = 256;
    // On SIGTERM or SIGINT: how long running requests and streams may take
    // to finish before the service exits anyway.
    int shutdownGraceSeconds = 10;
    // After the grace period: how long the last answers (a 503 for a request
    // that never started, the error event that ends a stream) may take to
    // leave before the remaining connections are cut.
    int shutdownCutSeconds = 1;
    // The longest one database call waits (for PostgreSQL's answer or a
    // connection to it, for a SQLite file another process has locked)
    // before the request is answered 503.
    int databaseTimeoutSeconds = 10;

    // The assistant's model: an OpenAI-compatible chat-completions service.
    // Without a base address every answer comes from the local responder.
    // The key is never logged; it comes from the config file or from a file
    // of its own, never from the command line (other users can read that).
    QString modelBaseUrl; // e.g. https://models.example/v1
    QString modelPath = QStringLiteral("/chat/completions");
    QString modelName;
    QString modelApiKey;
    // Both well below the program's own 60 s silence limit, so the reader
    // gets the local answer (or the service's error) instead of a time-out.
    int modelTimeoutSeconds = 45; // connecting, and silence between two pieces
    int modelFirstPieceTimeoutSeconds = 20; // from the call's start to its first piece
    int modelHistoryMessages = 20; // earlier turns of the session sent along
    // The most tokens the model is asked to write for one answer
    // ("max_tokens"). An answer whose text and reasoning pass
    // kModelReplyBytesPerToken bytes (UTF-8) a token, whatever the model
    // makes of that, is ended there with an "error" event.
    int modelMaxTokens = 8192;
    static constexpr qint64 kModelReplyBytesPerToken = 32;
    qint64 modelReplyByteBound() const { return modelMaxTokens * kModelReplyBytesPerToken; }
    bool hasModel() const { return !modelBaseUrl.isEmpty(); }
    // Reads the key from a file (its first line); throws std::runtime_error.
    void loadModelApiKeyFile(const QString &path);

    // Reads the INI file's keys over the defaults; throws std::runtime_error
    // for a file that cannot be read or a value that is not valid.
    void loadFile(const QString &path);
    void validate() const;

    static QString helpForConfigFile();
};

// Where the data lives, parsed from "sqlite:PATH" or "postgresql://...".
struct DatabaseTarget
{
    enum class Kind { Sqlite, Postgres };
    Kind kind = Kind::Sqlite;
    QString sqlitePath;
    QString host;
    int port = 5432;
    QString user;
    QString password;
    QString name;
    QString options; // libpq connect options from the query, e.g. "sslmode=require"

    static DatabaseTarget parse(const QString &text); // throws std::runtime_error
    // For the log: never the password.
    QString describe() const;
};
