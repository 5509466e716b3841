/*
 * Turns the JSON values of a request body into checked C++ values and answers the first bad one
 * with a 400. The phone, email and code readers build on requiredText, which builds on
 * optionalText, so kind and length are checked before any pattern runs. refuseUnstorableText
 * stands apart and walks the whole body, whichever fields are read later.
 */
#include "request_fields.h"

#include "api_types.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <cmath>

namespace {

[[noreturn]] void badField(const QString &key, const QString &what)
{
    throw ApiError(400, QStringLiteral("字段 %1 %2").arg(key, what));
}

// Characters as a reader counts them: an emoji or a rare CJK character is one,
// though it takes two UTF-16 units.
qsizetype characterCount(const QString &text)
{
    // Starts from the UTF-16 units and takes one off for each high-low pair: a letter and an emoji
    // make three units and count as two.
    qsizetype count = text.size();
    for (qsizetype i = 1; i < text.size(); ++i)
        if (text.at(i).isLowSurrogate() && text.at(i - 1).isHighSurrogate())
            --count;
    return count;
}

// Refuses `text` when a database would not store it as sent; `key` names
// the nearest field that holds it (none for the body's own keys).
void refuseUnstorable(QStringView text, const QString &key)
{
    const auto refuse = [&key](const QString &what) {
        if (key.isNull())
            throw ApiError(400, QStringLiteral("请求体") + what);
        badField(key, what);
    };
    if (!text.isValidUtf16())
        refuse(QStringLiteral("含有无效的 Unicode 字符"));
    if (text.contains(QChar(u'\0')))
        refuse(QStringLiteral("不能含有空字符（U+0000）"));
}

// Recurses through arrays and objects. Array items keep the array's key, while a member's value is
// reported under its own: for a bad string in {"a": {"b": [...]}} the message names b.
void refuseUnstorableIn(const QJsonValue &value, const QString &key)
{
    if (value.isString()) {
        refuseUnstorable(value.toString(), key);
    } else if (value.isArray()) {
        for (const QJsonValue &item : value.toArray())
            refuseUnstorableIn(item, key);
    } else if (value.isObject()) {
        const QJsonObject object = value.toObject();
        for (auto it = object.begin(); it != object.end(); ++it) {
            // A bad key is reported under the field around it; at the top level that is the null
            // key, which makes refuseUnstorable speak of the body.
            refuseUnstorable(it.key(), key);
            refuseUnstorableIn(it.value(), it.key());
        }
    }
}

} // namespace

void RequestFields::refuseUnstorableText(const QJsonObject &body)
{
    refuseUnstorableIn(body, QString());
}

QString RequestFields::requiredText(const QString &key, int maxLength) const
{
    const std::optional<QString> text = optionalText(key, maxLength);
    if (!text || text->trimmed().isEmpty())
        badField(key, QStringLiteral("不能为空"));
    // Blank text is refused, but the text goes back untrimmed.
    return *text;
}

std::optional<QString> RequestFields::optionalText(const QString &key, int maxLength) const
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    if (!value.isString())
        badField(key, QStringLiteral("必须是文本"));
    const QString text = value.toString();
    // The unit count is never below the character count, so text short enough in units skips the
    // scan. 41 units holding one emoji are 40 characters and fit a limit of 40.
    if (text.size() > maxLength && characterCount(text) > maxLength)
        badField(key, QStringLiteral("过长（最多 %1 个字符）").arg(maxLength));
    return text;
}

std::optional<qint64> RequestFields::optionalInteger(const QString &key) const
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return std::nullopt;
    const double number = value.toDouble();
    if (!value.isDouble() || std::floor(number) != number || std::abs(number) > 9.0e15)
        badField(key, QStringLiteral("必须是整数"));
    return qint64(number);
}

bool RequestFields::optionalBool(const QString &key, bool fallback) const
{
    const QJsonValue value = m_object.value(key);
    if (value.isUndefined() || value.isNull())
        return fallback;
    if (!value.isBool())
        badField(key, QStringLiteral("必须是布尔值"));
    return value.toBool();
}

QString RequestFields::phone(const QString &key) const
{
    // The limit of 40 leaves room for separators; the pattern then allows 5 to 20 digits. "+12
    // 345-678" becomes "+12345678".
    QString text = requiredText(key, 40).trimmed();
    text.remove(QLatin1Char(' '));
    text.remove(QLatin1Char('-'));
    static const QRegularExpression pattern(QStringLiteral("^\\+?[0-9]{5,20}$"));
    if (!pattern.match(text).hasMatch())
        throw ApiError(400, QStringLiteral("手机号格式不正确"));
    return text;
}

QString RequestFields::email(const QString &key) const
{
    const QString text = requiredText(key, 254).trimmed().toLower();
    static const QRegularExpression pattern(QStringLiteral("^[^@\\s]+@[^@\\s]+\\.[^@\\s]+$"));
    if (!pattern.match(text).hasMatch())
        throw ApiError(400, QStringLiteral("邮箱格式不正确"));
    // The address goes into the log and, as an argument, to the delivery
    // command: no control, format or separator characters (ESC, NUL,
    // U+2028, ...), and no leading "-" that a program would read as an
    // option.
    for (const char32_t c : text.toUcs4()) {
        // Whole code points are classified, so a character beyond U+FFFF is judged by its own
        // category and not as two surrogates.
        switch (QChar::category(c)) {
        case QChar::Other_Control:
        case QChar::Other_Format:
        case QChar::Other_Surrogate:
        case QChar::Other_PrivateUse:
        case QChar::Other_NotAssigned:
        case QChar::Separator_Space:
        case QChar::Separator_Line:
        case QChar::Separator_Paragraph:
            throw ApiError(400, QStringLiteral("邮箱格式不正确"));
        default:
            break;
        }
    }
    if (text.startsWith(QLatin1Char('-')))
        throw ApiError(400, QStringLiteral("邮箱格式不正确"));
    return text;
}

QString RequestFields::code(const QString &key) const
{
    const QString text = requiredText(key, 32).trimmed();
    static const QRegularExpression pattern(QStringLiteral("^[0-9]{6}$"));
    if (!pattern.match(text).hasMatch())
        throw ApiError(400, QStringLiteral("验证码应为 6 位数字"));
    return text;
}
