/*
 * Reads typed values from one JSON object and turns a bad one into a BackupError that names its
 * place. The optional readers do the type checks on top of present(), and the required scalar
 * readers call them and add only the failure for an absent value. The two list readers check the
 * array and each element themselves. The object is held by reference and must outlive the reader.
 */
#include "storage/backup_fields.h"

#include "storage/backup_error.h"

// where is the object's place in the document, such as books[2]; it is used only in messages.
BackupFields::BackupFields(const JsonObject &object, QString where)
    : m_object(object)
    , m_where(std::move(where))
{
}

// Never returns, which is why the callers need no return after it. The three parts go in through
// one arg() call, so a percent sign in one of them is not taken for a placeholder.
void BackupFields::fail(QStringView key, const QString &what) const
{
    throw BackupError(QStringLiteral("Invalid backup: %1.%2 %3").arg(m_where, key, what));
}

// Folds a missing key and an explicit null into nullptr, so the readers have a single case for
// absence.
const JsonValue *BackupFields::present(QStringView key) const
{
    const JsonValue *value = m_object.find(key);
    return value && !value->isNull() ? value : nullptr;
}

// A value of the wrong type has already thrown inside optionalText(); this failure is reached only
// for an absent one. The other required scalar readers work the same way.
QString BackupFields::text(QStringView key) const
{
    if (auto value = optionalText(key))
        return *value;
    fail(key, QStringLiteral("must be a text"));
}

qint64 BackupFields::integer(QStringView key) const
{
    if (auto value = optionalInteger(key))
        return *value;
    fail(key, QStringLiteral("must be an integer"));
}

double BackupFields::number(QStringView key) const
{
    if (auto value = optionalNumber(key))
        return *value;
    fail(key, QStringLiteral("must be a number"));
}

Timestamp BackupFields::time(QStringView key) const
{
    if (auto value = optionalTime(key))
        return *value;
    fail(key, QStringLiteral("must be an ISO-8601 time"));
}

// An empty array gives an empty list, but a missing or null one fails. One element of another
// type, null included, fails the whole list, and the message names the list rather than the
// element.
QStringList BackupFields::textList(QStringView key) const
{
    const JsonValue *value = present(key);
    if (!value || !value->isArray())
        fail(key, QStringLiteral("must be an array of texts"));
    QStringList list;
    for (const JsonValue &element : value->arrayRef()) {
        if (!element.isString())
            fail(key, QStringLiteral("must be an array of texts"));
        list.append(element.stringRef());
    }
    return list;
}

// Follows the rules of textList(): no element is skipped or converted, so the result is as long as
// the array.
QList<qint64> BackupFields::integerList(QStringView key) const
{
    const JsonValue *value = present(key);
    if (!value || !value->isArray())
        fail(key, QStringLiteral("must be an array of integers"));
    QList<qint64> list;
    for (const JsonValue &element : value->arrayRef()) {
        if (!element.isInteger())
            fail(key, QStringLiteral("must be an array of integers"));
        list.append(element.toInteger());
    }
    return list;
}

// nullopt stands for absent only. An empty string is a present value and comes back as such.
std::optional<QString> BackupFields::optionalText(QStringView key) const
{
    const JsonValue *value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isString())
        fail(key, QStringLiteral("must be a text"));
    return value->stringRef();
}

std::optional<qint64> BackupFields::optionalInteger(QStringView key) const
{
    const JsonValue *value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isInteger())
        fail(key, QStringLiteral("must be an integer"));
    return value->toInteger();
}

// Whole numbers are taken as well and returned as double, so 3 gives 3.0.
std::optional<double> BackupFields::optionalNumber(QStringView key) const
{
    const JsonValue *value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isNumber())
        fail(key, QStringLiteral("must be a number"));
    return value->toReal();
}

std::optional<Timestamp> BackupFields::optionalTime(QStringView key) const
{
    const JsonValue *value = present(key);
    if (!value)
        return std::nullopt;
    std::optional<Timestamp> parsed;
    // Text that does not parse and values that are not text both leave parsed empty and so share
    // one failure.
    if (value->isString())
        parsed = Timestamp::parseIso8601(value->stringRef());
    if (!parsed)
        fail(key, QStringLiteral("must be an ISO-8601 time"));
    return parsed;
}

// Numbers and texts such as 1 or "true" are refused, not converted.
std::optional<bool> BackupFields::optionalBool(QStringView key) const
{
    const JsonValue *value = present(key);
    if (!value)
        return std::nullopt;
    if (!value->isBool())
        fail(key, QStringLiteral("must be true or false"));
    return value->toBool();
}
