#pragma once

#include <QByteArray>
#include <QJsonValue>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

// A JSON value that keeps the order of object keys and tells integers from
// reals, which QJsonObject (sorted keys, doubles only) cannot. Every JSON text
// the program writes goes through toJsonText(): compact, standard escaping,
// characters outside ASCII as they are, integers without a point and reals
// always with one ("1.0") or an exponent.

class JsonValue;
using JsonArray = std::vector<JsonValue>;

// Members in insertion order. insert() on an existing key replaces the value
// in place, so an object read from text writes back in the same order.
class JsonObject
{
public:
    using Member = std::pair<QString, JsonValue>;

    JsonObject() = default;
    JsonObject(std::initializer_list<Member> members);

    // Defined below JsonValue: clang needs the member type complete for these.
    bool isEmpty() const;
    qsizetype size() const;
    bool contains(QStringView key) const { return find(key) != nullptr; }
    // The value under key, or nullptr.
    const JsonValue *find(QStringView key) const;
    JsonValue *find(QStringView key);
    // The value under key; a null value when absent.
    const JsonValue &value(QStringView key) const;
    void insert(const QString &key, JsonValue value);
    bool remove(QStringView key);

    std::vector<Member>::const_iterator begin() const;
    std::vector<Member>::const_iterator end() const;
    const std::vector<Member> &members() const { return m_members; }

    friend bool operator==(const JsonObject &a, const JsonObject &b);

private:
    std::vector<Member> m_members;
};

class JsonValue
{
public:
    enum class Type { Null, Bool, Integer, Real, String, Array, Object };

    JsonValue() = default;
    JsonValue(std::nullptr_t) { }
    JsonValue(bool value)
        : m_data(value)
    {
    }
    template<typename T>
    requires(std::is_integral_v<T> && !std::is_same_v<T, bool>) JsonValue(T value)
        : m_data(static_cast<qint64>(value))
    {
    }
    JsonValue(double value)
        : m_data(value)
    {
    }
    JsonValue(const QString &value)
        : m_data(value)
    {
    }
    JsonValue(const char *utf8)
        : m_data(QString::fromUtf8(utf8))
    {
    }
    JsonValue(const char16_t *value)
        : m_data(QString::fromUtf16(value))
    {
    }
    JsonValue(QLatin1StringView value)
        : m_data(QString(value))
    {
    }
    JsonValue(JsonArray value)
        : m_data(std::move(value))
    {
    }
    JsonValue(JsonObject value)
        : m_data(std::move(value))
    {
    }
    // None becomes null.
    template<typename T> JsonValue(const std::optional<T> &value)
    {
        if (value)
            *this = JsonValue(*value);
    }

    Type type() const { return static_cast<Type>(m_data.index()); }
    bool isNull() const { return type() == Type::Null; }
    bool isBool() const { return type() == Type::Bool; }
    bool isInteger() const { return type() == Type::Integer; }
    bool isReal() const { return type() == Type::Real; }
    bool isNumber() const { return isInteger() || isReal(); }
    bool isString() const { return type() == Type::String; }
    bool isArray() const { return type() == Type::Array; }
    bool isObject() const { return type() == Type::Object; }

    // Each returns the fallback when the value is of another type.
    bool toBool(bool fallback = false) const;
    qint64 toInteger(qint64 fallback = 0) const;
    // Any number as a real.
    double toReal(double fallback = 0) const;
    // Any number with its fraction cut toward zero (reals out of range give
    // the fallback).
    qint64 toTruncatedInteger(qint64 fallback = 0) const;
    QString toString(const QString &fallback = {}) const;
    const QString &stringRef() const; // empty when not a string
    const JsonArray &arrayRef() const; // empty when not an array
    const JsonObject &objectRef() const; // empty when not an object
    JsonArray toArray() const { return arrayRef(); }
    JsonObject toObject() const { return objectRef(); }

    // The text form a list of texts takes for any element: a string as it
    // is, null as "null", anything else as its compact JSON text.
    QString toDisplayText() const;

    // An array of texts.
    static JsonValue fromStringList(const QStringList &list);

    QString toJsonText() const;
    QByteArray toJsonBytes() const { return toJsonText().toUtf8(); }

    // Strict JSON (RFC 8259): no comments, no trailing commas, one value
    // with only white space around it. A number with a fraction or an
    // exponent, or one beyond 64 bits, is a real; any other an integer.
    static std::optional<JsonValue> parse(QStringView text, QString *error = nullptr);
    // UTF-8 bytes; malformed UTF-8 is an error.
    static std::optional<JsonValue> parse(const QByteArray &utf8, QString *error = nullptr);

    // Bridges to Qt's types for code that hands values to Qt APIs. Qt keeps
    // neither key order nor the integer/real difference.
    QJsonValue toQJsonValue() const;
    static JsonValue fromQJsonValue(const QJsonValue &value);

    friend bool operator==(const JsonValue &a, const JsonValue &b) { return a.m_data == b.m_data; }

private:
    std::variant<std::monostate, bool, qint64, double, QString, JsonArray, JsonObject> m_data;
};

inline bool JsonObject::isEmpty() const
{
    return m_members.empty();
}

inline qsizetype JsonObject::size() const
{
    return static_cast<qsizetype>(m_members.size());
}

inline std::vector<JsonObject::Member>::const_iterator JsonObject::begin() const
{
    return m_members.begin();
}

inline std::vector<JsonObject::Member>::const_iterator JsonObject::end() const
{
    return m_members.end();
}

// Writes a real the way the stored files expect it: shortest round-trip
// digits, always with a point or an exponent ("1.0", "0.35", "1e+21").
QString jsonRealText(double value);
