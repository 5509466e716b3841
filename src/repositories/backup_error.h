#pragma once

#include <QString>

#include <stdexcept>

// The failure of a backup export or restore. what() is UTF-8; the message is
// meant for the user, or is one of the codes below that callers look for as a
// part of the text.
class BackupError : public std::runtime_error
{
public:
    explicit BackupError(const QString &message)
        : std::runtime_error(message.toStdString())
    {}

    QString message() const { return QString::fromUtf8(what()); }

    static inline const QString kLocked = QStringLiteral("BACKUP_LOCKED");
    static inline const QString kInvalidPassword = QStringLiteral("INVALID_PASSWORD");
    static inline const QString kDataJsonMissing
        = QStringLiteral("Invalid backup: data.json not found");
};
