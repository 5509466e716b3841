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
    int threads = 4;

    int codeTtlSeconds = 300;
    int codeMaxAttempts = 5;
    int codeResendSeconds = 60;
    int codesPerAddressPerHour = 10;
    int codesPerClientPerHour = 30;
    int passwordFailuresPer15Minutes = 10;
    int sessionDays = 180;
    int verificationGrantSeconds = 600;

    qint64 maxBodyBytes = 64 * 1024;
    qint64 maxFeedbackBodyBytes = 4 * 1024 * 1024;
    int idleTimeoutSeconds = 60;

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
