#pragma once

#include "utils/app_error.h"

#include <QString>

#include <exception>

// The message of a caught failure for a log line or a notice: what() of a
// std::exception, "unknown error" for anything else thrown.
inline QString errorText(std::exception_ptr error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception &e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("unknown error");
    }
}

// The message of a caught failure: an AppError's own text, what() otherwise.
inline QString errorText(const std::exception &error)
{
    if (const auto *appError = dynamic_cast<const AppError *>(&error))
        return appError->message();
    return QString::fromUtf8(error.what());
}
