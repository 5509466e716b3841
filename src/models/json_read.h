#pragma once

#include "utils/app_error.h"
#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QString>
#include <QStringList>

#include <optional>

// Strict field readers for records read from JSON: absent or null gives
// none, a value of another JSON type throws JsonFormatError naming the key.
namespace JsonRead {

std::optional<QString> text(const JsonObject &object, QStringView key);
// Any number with its fraction cut toward zero.
std::optional<qint64> truncatedInteger(const JsonObject &object, QStringView key);
// A JSON integer only: a number with a fraction or exponent fails.
std::optional<qint64> integer(const JsonObject &object, QStringView key);
// Any number as a real.
std::optional<double> real(const JsonObject &object, QStringView key);
// An ISO-8601 text; one that does not parse fails.
std::optional<Timestamp> time(const JsonObject &object, QStringView key);

} // namespace JsonRead
