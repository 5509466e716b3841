/*
 * Reads typed fields out of JSON objects for the assistant's records and writes their times. Text
 * and number readers lean on JsonRead and add the fallback, while the boolean, object and list
 * readers check the type here and fail through wrongType. The date readers and objectIfAny are the
 * lenient ones, giving none where the others throw.
 */
#include "models/assistant_json.h"

#include "models/json_read.h"

namespace AssistantJson {

namespace {

// Never returns, so callers can go straight on to use the value after their type check. For the
// key "sources" and "a list" the message reads: "sources" is not a list.
[[noreturn]] void wrongType(QStringView key, const QString &expected)
{
    throw JsonFormatError(QStringLiteral("\"%1\" is not %2").arg(key, expected));
}

} // namespace

std::optional<Timestamp> readDate(const JsonValue &value)
{
    // The type is tested first because stringRef() is meant for texts only.
    if (!value.isString() || value.stringRef().isEmpty())
        return std::nullopt;
    return Timestamp::parseIso8601(value.stringRef());
}

std::optional<Timestamp> readDate(const JsonObject &object, QStringView key)
{
    return readDate(object.value(key));
}

JsonValue apiDate(const std::optional<Timestamp> &time)
{
    if (!time)
        return JsonValue();
    return time->toUtcIso8601();
}

QString asIsDate(const Timestamp &time)
{
    return time.toIso8601();
}

QString text(const JsonObject &object, QStringView key, const QString &fallback)
{
    return JsonRead::text(object, key).value_or(fallback);
}

std::optional<QString> optionalText(const JsonObject &object, QStringView key)
{
    return JsonRead::text(object, key);
}

std::optional<qint64> optionalInteger(const JsonObject &object, QStringView key)
{
    // The fraction is dropped, not rounded: 3.9 gives 3 and -3.9 gives -3.
    return JsonRead::truncatedInteger(object, key);
}

qint64 integer(const JsonObject &object, QStringView key, qint64 fallback)
{
    return JsonRead::truncatedInteger(object, key).value_or(fallback);
}

std::optional<double> optionalReal(const JsonObject &object, QStringView key)
{
    return JsonRead::real(object, key);
}

double real(const JsonObject &object, QStringView key, double fallback)
{
    return JsonRead::real(object, key).value_or(fallback);
}

bool boolean(const JsonObject &object, QStringView key, bool fallback)
{
    const JsonValue &value = object.value(key);
    // Null is handled before the type check, so an explicit null counts as absent instead of
    // throwing.
    if (value.isNull())
        return fallback;
    if (!value.isBool())
        wrongType(key, QStringLiteral("a boolean"));
    return value.toBool();
}

JsonObject object(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return {};
    if (!value.isObject())
        wrongType(key, QStringLiteral("an object"));
    return value.objectRef();
}

std::optional<JsonObject> objectIfAny(const JsonObject &object, QStringView key)
{
    // A missing key needs no test of its own: it reads as null, which is not an object.
    const JsonValue &value = object.value(key);
    if (!value.isObject())
        return std::nullopt;
    return value.objectRef();
}

QStringList texts(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return {};
    if (!value.isArray())
        wrongType(key, QStringLiteral("a list"));
    QStringList list;
    // No item is skipped, so the result is as long as the JSON list: ["a", null, 2] gives "a",
    // "null" and "2".
    for (const JsonValue &item : value.arrayRef())
        list.append(item.toDisplayText());
    return list;
}

QList<JsonObject> objects(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return {};
    if (!value.isArray())
        wrongType(key, QStringLiteral("a list"));
    QList<JsonObject> list;
    for (const JsonValue &item : value.arrayRef()) {
        // The result can be shorter than the JSON list: [{}, null, "x"] gives one object, so
        // positions in the two need not match.
        if (item.isObject())
            list.append(item.objectRef());
    }
    return list;
}

} // namespace AssistantJson
