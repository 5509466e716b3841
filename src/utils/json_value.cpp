/*
 * Holds JSON as ordered values, reads it from text, writes it back compactly and converts it to
 * and from Qt's own JSON types. Bytes are decoded to UTF-16 first, then a recursive-descent Parser
 * builds the value tree; toJsonText() walks such a tree through writeValue() and appends to one
 * string. Objects are plain member lists searched from the front, which keeps their keys in the
 * order they were inserted. Integers and reals stay separate kinds throughout: the parser decides
 * by the spelling of the number, and the writer spells reals so that they are read back as reals.
 */
#include "utils/json_value.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QStringDecoder>

#include <cmath>
#include <limits>

// ---------------------------------------------------------------- JsonObject

JsonObject::JsonObject(std::initializer_list<Member> members)
{
    // Going through insert() makes a repeated key in the list behave as it does in parsed text:
    // the later value wins at the earlier position.
    for (const Member &member : members)
        insert(member.first, member.second);
}

// A linear scan, so the cost grows with the number of members. The pointer refers into the member
// list itself; do not hold it across insert() or remove(), which may move or destroy the member.
const JsonValue *JsonObject::find(QStringView key) const
{
    for (const Member &member : m_members) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

JsonValue *JsonObject::find(QStringView key)
{
    for (Member &member : m_members) {
        if (member.first == key)
            return &member.second;
    }
    return nullptr;
}

const JsonValue &JsonObject::value(QStringView key) const
{
    // The shared default value gives the returned reference something lasting to refer to when the
    // key is absent. A caller therefore can't tell a missing key from a stored null here; find()
    // can.
    static const JsonValue null;
    const JsonValue *found = find(key);
    return found ? *found : null;
}

void JsonObject::insert(const QString &key, JsonValue value)
{
    // Overwriting in place keeps keys unique and leaves the member where it stood, so changing a
    // value does not reorder the written object.
    if (JsonValue *existing = find(key)) {
        *existing = std::move(value);
        return;
    }
    m_members.emplace_back(key, std::move(value));
}

bool JsonObject::remove(QStringView key)
{
    // Stopping at the first match is enough, because insert() never adds a second member with the
    // same key.
    for (auto it = m_members.begin(); it != m_members.end(); ++it) {
        if (it->first == key) {
            m_members.erase(it);
            return true;
        }
    }
    return false;
}

bool operator==(const JsonObject &a, const JsonObject &b)
{
    // The lists are compared in sequence, so order matters: {"a":1,"b":2} and {"b":2,"a":1} are
    // not equal.
    return a.m_members == b.m_members;
}

// ----------------------------------------------------------------- accessors

bool JsonValue::toBool(bool fallback) const
{
    // No conversion takes place: a number or a string such as "true" gives the fallback.
    return isBool() ? std::get<bool>(m_data) : fallback;
}

qint64 JsonValue::toInteger(qint64 fallback) const
{
    // A Real gives the fallback even when it is whole, such as 3.0. Use toTruncatedInteger() to
    // accept both kinds of number.
    return isInteger() ? std::get<qint64>(m_data) : fallback;
}

double JsonValue::toReal(double fallback) const
{
    if (isReal())
        return std::get<double>(m_data);
    // Integers widen to double here, which rounds where the magnitude is beyond 2^53 and the value
    // has no exact double.
    if (isInteger())
        return static_cast<double>(std::get<qint64>(m_data));
    return fallback;
}

qint64 JsonValue::toTruncatedInteger(qint64 fallback) const
{
    if (isInteger())
        return std::get<qint64>(m_data);
    // Truncation goes towards zero: 2.9 gives 2 and -2.9 gives -2. The range test must come before
    // the cast, since casting NaN, an infinity or an out-of-range double to qint64 is undefined
    // behaviour.
    if (isReal()) {
        const double truncated = std::trunc(std::get<double>(m_data));
        // 2^63 is exactly representable; anything at or beyond it does not fit.
        if (!std::isfinite(truncated) || truncated >= 9223372036854775808.0
            || truncated < -9223372036854775808.0)
            return fallback;
        return static_cast<qint64>(truncated);
    }
    return fallback;
}

QString JsonValue::toString(const QString &fallback) const
{
    return isString() ? std::get<QString>(m_data) : fallback;
}

const QString &JsonValue::stringRef() const
{
    // A static empty value lets the function return a reference for other types too. The same
    // pattern serves arrayRef() and objectRef(), so callers can loop over the result without
    // checking the type first.
    static const QString empty;
    return isString() ? std::get<QString>(m_data) : empty;
}

const JsonArray &JsonValue::arrayRef() const
{
    static const JsonArray empty;
    return isArray() ? std::get<JsonArray>(m_data) : empty;
}

const JsonObject &JsonValue::objectRef() const
{
    static const JsonObject empty;
    return isObject() ? std::get<JsonObject>(m_data) : empty;
}

QString JsonValue::toDisplayText() const
{
    // A string is shown bare, without the quotes and escapes that toJsonText() would add; numbers,
    // booleans and containers look as they do in JSON.
    switch (type()) {
    case Type::String:
        return stringRef();
    case Type::Null:
        return QStringLiteral("null");
    default:
        return toJsonText();
    }
}

JsonValue JsonValue::fromStringList(const QStringList &list)
{
    // The array is created at its final size with default values, and each slot is then switched
    // to a string in place, which avoids building a temporary JsonValue for every element.
    JsonArray array(size_t(list.size()));
    for (qsizetype i = 0; i < list.size(); ++i)
        array[size_t(i)].m_data.emplace<QString>(list.at(i));
    return JsonValue(std::move(array));
}

// -------------------------------------------------------------------- writer

QString jsonRealText(double value)
{
    // JSON has no spelling for NaN or the infinities, so they are written as null and come back as
    // Null, not as a Real.
    if (!std::isfinite(value))
        return QStringLiteral("null");
    // Negative zero compares equal to 0, so its sign has to be fetched with signbit(). The ".0"
    // makes the parser read either form back as a Real.
    if (value == 0)
        return std::signbit(value) ? QStringLiteral("-0.0") : QStringLiteral("0.0");

    // Shortest digits that read back to the same double, then laid out the
    // way ECMAScript's Number::toString does, with ".0" on whole numbers.
    const QString scientific = QString::number(value, 'e', QLocale::FloatingPointShortest);
    const bool negative = scientific.startsWith(QLatin1Char('-'));
    const qsizetype ePos = scientific.indexOf(QLatin1Char('e'));
    QString digits = scientific.mid(negative ? 1 : 0, ePos - (negative ? 1 : 0));
    digits.remove(QLatin1Char('.'));
    // With k digits and the decimal point belonging after digit n, 1500 arrives as "1.5e+03":
    // digits "15", exponent 3, k = 2, n = 4.
    const int exponent = scientific.mid(ePos + 1).toInt();
    const int k = int(digits.size());
    const int n = exponent + 1;

    QString out;
    // Whole numbers are padded with zeros up to the point: digits "15" with n = 4 become "1500.0".
    // Beyond 21 places the exponent form below takes over, so 1e21 is written "1e+21".
    if (k <= n && n <= 21) {
        out = digits + QString(n - k, QLatin1Char('0')) + QStringLiteral(".0");
    } else if (0 < n && n <= 21) {
        // The point falls inside the digits: 12.5 has digits "125" and n = 2, which gives "12.5".
        out = digits.left(n) + QLatin1Char('.') + digits.mid(n);
    } else if (-6 < n && n <= 0) {
        // Small fractions get -n zeros after the point: 0.00125 has digits "125" and n = -2,
        // giving "0.00125". At 1e-7, n is -6 and the exponent form is used instead.
        out = QStringLiteral("0.") + QString(-n, QLatin1Char('0')) + digits;
    } else {
        out = digits.left(1);
        if (k > 1)
            out += QLatin1Char('.') + digits.mid(1);
        // The exponent is n - 1 again, with an explicit sign and no leading zeros. No ".0" is
        // needed here, as the exponent alone makes the parser choose a Real.
        out += QLatin1Char('e') + (n - 1 >= 0 ? QStringLiteral("+") : QStringLiteral("-"))
            + QString::number(std::abs(n - 1));
    }
    return negative ? QLatin1Char('-') + out : out;
}

namespace {

// Works through the text one UTF-16 unit at a time. Each case in the switch uses continue to go
// straight to the next unit; what reaches the code after it has no short escape.
void writeString(QString &out, const QString &text)
{
    static const char hex[] = "0123456789abcdef";
    out += QLatin1Char('"');
    const qsizetype size = text.size();
    for (qsizetype i = 0; i < size; ++i) {
        const char16_t c = text.at(i).unicode();
        switch (c) {
        case u'"':
            out += QLatin1String("\\\"");
            continue;
        case u'\\':
            out += QLatin1String("\\\\");
            continue;
        case u'\b':
            out += QLatin1String("\\b");
            continue;
        case u'\f':
            out += QLatin1String("\\f");
            continue;
        case u'\n':
            out += QLatin1String("\\n");
            continue;
        case u'\r':
            out += QLatin1String("\\r");
            continue;
        case u'\t':
            out += QLatin1String("\\t");
            continue;
        default:
            break;
        }
        bool escape = c < 0x20;
        if (QChar::isHighSurrogate(c)) {
            // A complete surrogate pair is copied through unescaped. The ++i consumes the low
            // half, which would otherwise be taken for a lone one on the next turn.
            if (i + 1 < size && QChar::isLowSurrogate(text.at(i + 1).unicode())) {
                out += QChar(c);
                out += text.at(++i);
                continue;
            }
            escape = true;
        } else if (QChar::isLowSurrogate(c)) {
            escape = true; // a lone half of a pair cannot travel as UTF-8
        }
        if (escape) {
            out += QLatin1String("\\u");
            out += QLatin1Char(hex[(c >> 12) & 0xF]);
            out += QLatin1Char(hex[(c >> 8) & 0xF]);
            out += QLatin1Char(hex[(c >> 4) & 0xF]);
            out += QLatin1Char(hex[c & 0xF]);
        } else {
            out += QChar(c);
        }
    }
    out += QLatin1Char('"');
}

// Appends to one shared string and recurses into containers, putting a comma before every element
// but the first and no white space anywhere. Unlike the parser it has no depth limit, so the
// recursion goes as deep as the value does.
void writeValue(QString &out, const JsonValue &value)
{
    switch (value.type()) {
    case JsonValue::Type::Null:
        out += QLatin1String("null");
        break;
    case JsonValue::Type::Bool:
        out += value.toBool() ? QLatin1String("true") : QLatin1String("false");
        break;
    case JsonValue::Type::Integer:
        out += QString::number(value.toInteger());
        break;
    case JsonValue::Type::Real:
        out += jsonRealText(value.toReal());
        break;
    case JsonValue::Type::String:
        writeString(out, value.stringRef());
        break;
    case JsonValue::Type::Array: {
        out += QLatin1Char('[');
        bool first = true;
        for (const JsonValue &element : value.arrayRef()) {
            if (!first)
                out += QLatin1Char(',');
            first = false;
            writeValue(out, element);
        }
        out += QLatin1Char(']');
        break;
    }
    case JsonValue::Type::Object: {
        out += QLatin1Char('{');
        bool first = true;
        // Members are written in list order, so text that is parsed and written again keeps its
        // key order.
        for (const auto &[key, member] : value.objectRef()) {
            if (!first)
                out += QLatin1Char(',');
            first = false;
            writeString(out, key);
            out += QLatin1Char(':');
            writeValue(out, member);
        }
        out += QLatin1Char('}');
        break;
    }
    }
}

// -------------------------------------------------------------------- parser

class Parser
{
public:
    // Only a view is kept, so the text must outlive the parser. The values it returns own their
    // strings and do not depend on that text.
    explicit Parser(QStringView text)
        : m_text(text)
    {
    }

    // Parses one value and requires that only white space follows it. On failure the result is
    // empty and *error, if given, receives the message; on success *error is left untouched.
    std::optional<JsonValue> parseDocument(QString *error)
    {
        skipWhiteSpace();
        std::optional<JsonValue> value = parseValue(0);
        if (value) {
            skipWhiteSpace();
            if (m_pos != m_text.size()) {
                fail(QStringLiteral("unexpected text after the JSON value"));
                value.reset();
            }
        }
        if (!value && error)
            *error = m_error;
        return value;
    }

private:
    // Bounds the recursion of parseValue(), so deeply nested input ends in an error and not in an
    // exhausted stack. The outermost value has depth 0; a value at depth 513 is refused.
    static constexpr int kMaxDepth = 512;

    QStringView m_text;
    qsizetype m_pos = 0;
    QString m_error;

    // Keeps only the first message, which belongs to the place where parsing broke down. The
    // offset is m_pos in UTF-16 units, not bytes, so callers put m_pos on the offending character
    // first. Returning false lets parseString() fail in a single statement.
    bool fail(const QString &what)
    {
        if (m_error.isEmpty())
            m_error = QStringLiteral("Invalid JSON at offset %1: %2").arg(m_pos).arg(what);
        return false;
    }

    bool atEnd() const { return m_pos >= m_text.size(); }
    // Answers U+0000 at the end of the text. No JSON token begins with that character, so callers
    // can compare the result without testing atEnd() first.
    char16_t peek() const { return atEnd() ? u'\0' : m_text.at(m_pos).unicode(); }

    void skipWhiteSpace()
    {
        while (!atEnd()) {
            const char16_t c = peek();
            if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r')
                break;
            ++m_pos;
        }
    }

    // Does not look at what follows the literal. In "truex" the word true is consumed and the
    // leftover x is rejected by whoever parses next.
    bool consumeLiteral(QLatin1StringView literal)
    {
        if (m_text.mid(m_pos).startsWith(literal)) {
            m_pos += literal.size();
            return true;
        }
        return false;
    }

    // Expects white space to be skipped already and leaves m_pos just behind the value. The first
    // character alone decides the kind of value; a literal that doesn't match falls out of the
    // switch to the common error.
    std::optional<JsonValue> parseValue(int depth)
    {
        if (depth > kMaxDepth) {
            fail(QStringLiteral("nesting too deep"));
            return std::nullopt;
        }
        if (atEnd()) {
            fail(QStringLiteral("unexpected end of input"));
            return std::nullopt;
        }
        const char16_t c = peek();
        switch (c) {
        case u'{':
            return parseObject(depth);
        case u'[':
            return parseArray(depth);
        case u'"': {
            QString text;
            if (!parseString(text))
                return std::nullopt;
            return JsonValue(text);
        }
        case u't':
            if (consumeLiteral(QLatin1StringView("true")))
                return JsonValue(true);
            break;
        case u'f':
            if (consumeLiteral(QLatin1StringView("false")))
                return JsonValue(false);
            break;
        case u'n':
            if (consumeLiteral(QLatin1StringView("null")))
                return JsonValue(nullptr);
            break;
        default:
            if (c == u'-' || (c >= u'0' && c <= u'9'))
                return parseNumber();
            break;
        }
        fail(QStringLiteral("unexpected character"));
        return std::nullopt;
    }

    std::optional<JsonValue> parseObject(int depth)
    {
        ++m_pos; // '{'
        JsonObject object;
        skipWhiteSpace();
        if (peek() == u'}') {
            ++m_pos;
            return JsonValue(std::move(object));
        }
        while (true) {
            // After a comma the loop comes back here and insists on another key, so a trailing
            // comma as in {"a":1,} is an error.
            skipWhiteSpace();
            if (peek() != u'"') {
                fail(QStringLiteral("expected a string key"));
                return std::nullopt;
            }
            QString key;
            if (!parseString(key))
                return std::nullopt;
            skipWhiteSpace();
            if (peek() != u':') {
                fail(QStringLiteral("expected ':'"));
                return std::nullopt;
            }
            ++m_pos;
            skipWhiteSpace();
            std::optional<JsonValue> member = parseValue(depth + 1);
            if (!member)
                return std::nullopt;
            // A repeated key keeps the last value at the first key's place.
            object.insert(key, std::move(*member));
            skipWhiteSpace();
            const char16_t next = peek();
            // Steps over the separator before testing it. The error branch steps back, so that the
            // reported offset is that of the unexpected character or the end of the text.
            ++m_pos;
            if (next == u'}')
                return JsonValue(std::move(object));
            if (next != u',') {
                --m_pos;
                fail(QStringLiteral("expected ',' or '}'"));
                return std::nullopt;
            }
        }
    }

    std::optional<JsonValue> parseArray(int depth)
    {
        ++m_pos; // '['
        JsonArray array;
        skipWhiteSpace();
        if (peek() == u']') {
            ++m_pos;
            return JsonValue(std::move(array));
        }
        while (true) {
            skipWhiteSpace();
            // An element is mandatory after a comma: in [1,] parseValue() meets the closing
            // bracket and reports an unexpected character.
            std::optional<JsonValue> element = parseValue(depth + 1);
            if (!element)
                return std::nullopt;
            array.push_back(std::move(*element));
            skipWhiteSpace();
            const char16_t next = peek();
            ++m_pos;
            if (next == u']')
                return JsonValue(std::move(array));
            if (next != u',') {
                --m_pos;
                fail(QStringLiteral("expected ',' or ']'"));
                return std::nullopt;
            }
        }
    }

    static int hexDigit(char16_t c)
    {
        if (c >= u'0' && c <= u'9')
            return c - u'0';
        if (c >= u'a' && c <= u'f')
            return c - u'a' + 10;
        if (c >= u'A' && c <= u'F')
            return c - u'A' + 10;
        return -1;
    }

    // Starts on the opening quote and ends behind the closing one. The first loop only scans, so a
    // string without escapes is copied in one piece; at the first backslash the second loop takes
    // over and builds the rest unit by unit.
    bool parseString(QString &out)
    {
        ++m_pos; // opening quote
        const qsizetype start = m_pos;
        // Fast path: no escapes.
        while (!atEnd()) {
            const char16_t c = peek();
            if (c == u'"') {
                out = m_text.mid(start, m_pos - start).toString();
                ++m_pos;
                return true;
            }
            if (c == u'\\')
                break;
            if (c < 0x20)
                return fail(QStringLiteral("control character in string"));
            ++m_pos;
        }
        // Takes over what was scanned so far, with m_pos still on the backslash. If the text ended
        // instead, the next loop doesn't run and the string is reported as unterminated.
        out = m_text.mid(start, m_pos - start).toString();
        while (!atEnd()) {
            const char16_t c = peek();
            ++m_pos;
            if (c == u'"')
                return true;
            if (c < 0x20) {
                --m_pos;
                return fail(QStringLiteral("control character in string"));
            }
            if (c != u'\\') {
                out += QChar(c);
                continue;
            }
            // A backslash as the very last character has nothing to escape, so it ends up as an
            // unterminated string too.
            if (atEnd())
                break;
            const char16_t e = peek();
            ++m_pos;
            switch (e) {
            case u'"':
                out += QLatin1Char('"');
                break;
            case u'\\':
                out += QLatin1Char('\\');
                break;
            case u'/':
                out += QLatin1Char('/');
                break;
            case u'b':
                out += QLatin1Char('\b');
                break;
            case u'f':
                out += QLatin1Char('\f');
                break;
            case u'n':
                out += QLatin1Char('\n');
                break;
            case u'r':
                out += QLatin1Char('\r');
                break;
            case u't':
                out += QLatin1Char('\t');
                break;
            case u'u': {
                // Checked before the digits are read, since at() must not be called beyond the end
                // of the text.
                if (m_pos + 4 > m_text.size())
                    return fail(QStringLiteral("short \\u escape"));
                int code = 0;
                for (int i = 0; i < 4; ++i) {
                    const int d = hexDigit(m_text.at(m_pos + i).unicode());
                    if (d < 0)
                        return fail(QStringLiteral("bad \\u escape"));
                    // Builds the code unit digit by digit: 00e9 gives 0, 0, 14 and then 14 * 16 +
                    // 9 = 233.
                    code = code * 16 + d;
                }
                m_pos += 4;
                out += QChar(char16_t(code));
                break;
            }
            default:
                --m_pos;
                return fail(QStringLiteral("bad escape"));
            }
        }
        return fail(QStringLiteral("unterminated string"));
    }

    std::optional<JsonValue> parseNumber()
    {
        const qsizetype start = m_pos;
        bool isReal = false;
        if (peek() == u'-')
            ++m_pos;
        // A leading zero must stand alone. For 01 the token ends after the 0, and the remaining 1
        // is rejected by the caller.
        if (peek() == u'0') {
            ++m_pos;
        } else if (peek() >= u'1' && peek() <= u'9') {
            while (peek() >= u'0' && peek() <= u'9')
                ++m_pos;
        } else {
            fail(QStringLiteral("bad number"));
            return std::nullopt;
        }
        // A point or an exponent marks the number as a Real whatever its value, so 1.0 and 1e2
        // don't become integers. Both need at least one digit after them.
        if (peek() == u'.') {
            isReal = true;
            ++m_pos;
            if (!(peek() >= u'0' && peek() <= u'9')) {
                fail(QStringLiteral("bad number"));
                return std::nullopt;
            }
            while (peek() >= u'0' && peek() <= u'9')
                ++m_pos;
        }
        if (peek() == u'e' || peek() == u'E') {
            isReal = true;
            ++m_pos;
            if (peek() == u'+' || peek() == u'-')
                ++m_pos;
            if (!(peek() >= u'0' && peek() <= u'9')) {
                fail(QStringLiteral("bad number"));
                return std::nullopt;
            }
            while (peek() >= u'0' && peek() <= u'9')
                ++m_pos;
        }
        const QStringView token = m_text.mid(start, m_pos - start);
        // An integer too large for qint64 is not an error: it falls through and is read as a
        // double, so 9223372036854775808 becomes a Real.
        if (!isReal) {
            bool ok = false;
            const qint64 integer = token.toLongLong(&ok);
            if (ok)
                return JsonValue(integer);
        }
        bool ok = false;
        const double real = token.toDouble(&ok);
        if (!ok && !std::isinf(real)) {
            fail(QStringLiteral("bad number"));
            return std::nullopt;
        }
        return JsonValue(real);
    }
};

} // namespace

QString JsonValue::toJsonText() const
{
    QString out;
    writeValue(out, *this);
    return out;
}

std::optional<JsonValue> JsonValue::parse(QStringView text, QString *error)
{
    return Parser(text).parseDocument(error);
}

std::optional<JsonValue> JsonValue::parse(const QByteArray &utf8, QString *error)
{
    // Stateless makes a multi-byte sequence cut off at the end count as an error at once, where a
    // stateful decoder would wait for more bytes.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    // Decoding happens when the result is converted to QString, so hasError() says something
    // useful only after this statement.
    QString text = decoder.decode(utf8);
    if (decoder.hasError()) {
        if (error)
            *error = QStringLiteral("The file is not valid UTF-8 text");
        return std::nullopt;
    }
    // A byte-order mark is not part of the JSON text.
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    // The local text lives until the parser is done, which is as long as the view is needed. Error
    // offsets count from after a removed byte-order mark.
    return parse(QStringView(text), error);
}

// ---------------------------------------------------------------- Qt bridges

QJsonValue JsonValue::toQJsonValue() const
{
    switch (type()) {
    case Type::Null:
        return QJsonValue(QJsonValue::Null);
    case Type::Bool:
        return QJsonValue(toBool());
    case Type::Integer:
        return QJsonValue(toInteger());
    case Type::Real:
        return QJsonValue(toReal());
    case Type::String:
        return QJsonValue(stringRef());
    case Type::Array: {
        QJsonArray array;
        for (const JsonValue &element : arrayRef())
            array.append(element.toQJsonValue());
        return array;
    }
    case Type::Object: {
        // QJsonObject keeps its keys sorted, so the insertion order is lost in this direction and
        // can't be recovered by converting back.
        QJsonObject object;
        for (const auto &[key, member] : objectRef())
            object.insert(key, member.toQJsonValue());
        return object;
    }
    }
    return QJsonValue();
}

JsonValue JsonValue::fromQJsonValue(const QJsonValue &value)
{
    switch (value.type()) {
    case QJsonValue::Bool:
        return JsonValue(value.toBool());
    case QJsonValue::Double: {
        // Qt keeps every number as a double; whole numbers that fit come back
        // as integers.
        const double real = value.toDouble();
        // Below 2^53 every whole double is an exact integer. So 3.0 comes back as Integer 3, even
        // if it was a Real before toQJsonValue(), while 2^53 itself, larger values and infinities
        // stay Real.
        if (std::trunc(real) == real && std::abs(real) < 9007199254740992.0)
            return JsonValue(static_cast<qint64>(real));
        return JsonValue(real);
    }
    case QJsonValue::String:
        return JsonValue(value.toString());
    case QJsonValue::Array: {
        JsonArray array;
        for (const QJsonValue &element : value.toArray())
            array.push_back(fromQJsonValue(element));
        return JsonValue(std::move(array));
    }
    case QJsonValue::Object: {
        JsonObject object;
        const QJsonObject source = value.toObject();
        // Members arrive in QJsonObject's sorted order, and that becomes the insertion order of
        // the new object.
        for (auto it = source.begin(); it != source.end(); ++it)
            object.insert(it.key(), fromQJsonValue(it.value()));
        return JsonValue(std::move(object));
    }
    // Null and Undefined both end here, so the difference between them is not kept.
    default:
        return JsonValue();
    }
}
