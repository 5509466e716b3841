#pragma once

#include "utils/app_error.h"

// The failure of a backup export or restore. The message is meant for the
// user, or is one of the codes below, which callers look for as a part of the
// text to ask for a password.
class BackupError : public AppError
{
public:
    using AppError::AppError;

    static inline const QString kLocked = QStringLiteral("BACKUP_LOCKED");
    static inline const QString kInvalidPassword = QStringLiteral("INVALID_PASSWORD");
    static inline const QString kDataJsonMissing
        = QStringLiteral("Invalid backup: data.json not found");
};
