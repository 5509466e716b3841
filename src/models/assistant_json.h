#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>

#include <optional>

// The JSON rules every assistant record shares (messages, request context,
// stream events, account and feedback records): one date codec and the
// field readers of their fromJson. A value of another JSON type than the
// field's throws JsonFormatError naming the key; missing or null gives the
// fallback.
namespace AssistantJson {

// A non-empty ISO-8601 text (date, optional time after "T" or a blank,
// optional fraction, optional "Z" or offset); anything else, a number or an
// unparsable text included, gives none. With a zone the time is UTC.
std::optional<Timestamp> readDate(const JsonValue &value);
std::optional<Timestamp> readDate(const JsonObject &object, QStringView key);
// Converted to UTC, always with "Z"; none is null.
JsonValue apiDate(const std::optional<Timestamp> &time);
// In its own zone: "Z" only for a time read with a zone, a local time
// without suffix.
QString asIsDate(const Timestamp &time);

QString text(const JsonObject &object, QStringView key, const QString &fallback = {});
std::optional<QString> optionalText(const JsonObject &object, QStringView key);
// Any number, cut toward zero.
std::optional<qint64> optionalInteger(const JsonObject &object, QStringView key);
qint64 integer(const JsonObject &object, QStringView key, qint64 fallback = 0);
std::optional<double> optionalReal(const JsonObject &object, QStringView key);
double real(const JsonObject &object, QStringView key, double fallback = 0);
bool boolean(const JsonObject &object, QStringView key, bool fallback = false);
// An object or null; missing or null gives an empty object.
JsonObject object(const JsonObject &object, QStringView key);
// Only an object counts; any other value gives none without failing.
std::optional<JsonObject> objectIfAny(const JsonObject &object, QStringView key);
// Every item in its text form (null as "null", a number as its JSON text).
QStringList texts(const JsonObject &object, QStringView key);
// The items of a list that are objects; the others are skipped.
QList<JsonObject> objects(const JsonObject &object, QStringView key);

template<typename Record, typename Read>
QList<Record> records(const JsonObject &object, QStringView key, Read read)
{
    QList<Record> list;
    for (const JsonObject &item : objects(object, key))
        list.append(read(item));
    return list;
}

template<typename Record> JsonArray toArray(const QList<Record> &list)
{
    JsonArray array;
    array.reserve(list.size());
    for (const Record &record : list)
        array.push_back(record.toJson());
    return array;
}

} // namespace AssistantJson
