/*
 * Reads single members of a JSON object into optional C++ values. Each reader looks the key up,
 * gives none for null, checks the JSON type and only then converts. A failed check throws before
 * anything is returned, so a caller gets a value, none or an error that names the key.
 */
#include "models/json_read.h"

namespace JsonRead {

namespace {

[[noreturn]] void wrongType(QStringView key, const QString &expected)
{
    throw JsonFormatError(QStringLiteral("\"%1\" is not %2").arg(key, expected));
}

} // namespace

std::optional<QString> text(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return std::nullopt;
    if (!value.isString())
        wrongType(key, QStringLiteral("a text"));
    return value.stringRef();
}

std::optional<qint64> truncatedInteger(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return std::nullopt;
    if (!value.isNumber())
        wrongType(key, QStringLiteral("a number"));
    if (value.isReal()) {
        const double real = value.toReal();
        // The bound is 2^63, one above the largest qint64, so both ends are excluded: 1e19 throws,
        // while 45.9 passes and is cut to 45. The test is written as a negated "inside" check
        // because NaN fails every comparison and so throws too.
        if (!(real > -9.2233720368547758e18 && real < 9.2233720368547758e18))
            wrongType(key, QStringLiteral("a number in range"));
    }
    return value.toTruncatedInteger();
}

std::optional<qint64> integer(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return std::nullopt;
    if (!value.isInteger())
        wrongType(key, QStringLiteral("an integer"));
    return value.toInteger();
}

std::optional<double> real(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return std::nullopt;
    if (!value.isNumber())
        wrongType(key, QStringLiteral("a number"));
    return value.toReal();
}

std::optional<Timestamp> time(const JsonObject &object, QStringView key)
{
    // The null and wrong-type cases are settled by text, so only a real text reaches the parser.
    const std::optional<QString> raw = text(object, key);
    if (!raw)
        return std::nullopt;
    const std::optional<Timestamp> parsed = Timestamp::parseIso8601(*raw);
    if (!parsed)
        throw JsonFormatError(QStringLiteral("\"%1\" is not a date-time: %2").arg(key, *raw));
    return parsed;
}

} // namespace JsonRead
