#pragma once

#include "utils/app_error.h"

#include <QString>

#include <functional>

// The message of the AppError `fn` throws; "<no failure>" when it throws none.
inline QString failureOf(const std::function<void()> &fn)
{
    try {
        fn();
    } catch (const AppError &error) {
        return error.message();
    }
    return QStringLiteral("<no failure>");
}
