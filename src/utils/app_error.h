#pragma once

#include <QString>

#include <stdexcept>

// Expected failures of the storage layer travel as exceptions: they pass
// through co_await unchanged, so a caller of a QCoro::Task sees the same error
// the operation raised. message() keeps the text in Qt form for the screen.
// A failure a reader is shown (an import refused) may carry its text in both
// interface languages: message() is then the English, chinese() the Chinese.
class AppError : public std::runtime_error
{
public:
    explicit AppError(const QString &message)
        : std::runtime_error(message.toStdString())
        , m_message(message)
    {
    }
    AppError(const QString &english, const QString &chinese)
        : std::runtime_error(english.toStdString())
        , m_message(english)
        , m_chinese(chinese)
    {
    }

    const QString &message() const { return m_message; }
    // Empty where the failure is worded in one language only.
    const QString &chinese() const { return m_chinese; }

private:
    QString m_message;
    QString m_chinese;
};

// A file of the documents folder could not be read, written, copied or moved.
class StorageError : public AppError
{
public:
    using AppError::AppError;
};

// The database could not be opened or refused a statement (a unique index,
// a missing record for a link, a broken file).
class DatabaseError : public AppError
{
public:
    using AppError::AppError;
};

// A JSON store file is unreadable. The file is left as it is for the user to
// recover; every operation of that store fails until it is replaced or removed.
class JsonStoreError : public AppError
{
public:
    using AppError::AppError;
};

// A JSON value has the wrong shape for the record being read (a number where
// a text is expected, a time that does not parse, ...).
class JsonFormatError : public AppError
{
public:
    using AppError::AppError;
};
