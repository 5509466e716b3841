/*
 * Gives the channel's two exceptions and its reply values their readable text. methodValueText
 * walks a value recursively through lists and maps, and PlatformException uses it for its details.
 * Both exceptions build their message once, on construction, so what() can hand out a pointer
 * without allocating.
 */
#include "platform/method_channel.h"

#include <QLocale>
#include <QStringList>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>

namespace {

QString orNull(const QString &text)
{
    // Tests for null, not empty: an empty but non-null string stays empty in the output.
    return text.isNull() ? QStringLiteral("null") : text;
}

QString doubleText(double value)
{
    if (std::isnan(value))
        return QStringLiteral("NaN");
    if (std::isinf(value))
        return value > 0 ? QStringLiteral("Infinity") : QStringLiteral("-Infinity");
    // Whole numbers below 1e21 get one decimal, so 3 becomes "3.0"; larger ones take the shortest
    // form, such as "1e+21".
    if (value == std::trunc(value) && std::fabs(value) < 1e21)
        return QString::number(value, 'f', 1);
    return QString::number(value, 'g', QLocale::FloatingPointShortest);
}

} // namespace

// m_what must stay declared after the other members: toString() reads them while it is being
// initialised, and members are initialised in declaration order.
PlatformException::PlatformException(QString code, QString message, QVariant details)
    : m_code(std::move(code))
    , m_message(std::move(message))
    , m_details(std::move(details))
    , m_what(toString().toUtf8())
{
}

QString PlatformException::toString() const
{
    return QStringLiteral("PlatformException(%1, %2, %3, null)")
        .arg(orNull(m_code), orNull(m_message), methodValueText(m_details));
}

MissingPluginException::MissingPluginException(QString message)
    : m_message(std::move(message))
    , m_what(toString().toUtf8())
{
}

QString MissingPluginException::toString() const
{
    return QStringLiteral("MissingPluginException(%1)").arg(orNull(m_message));
}

QString methodValueText(const QVariant &value)
{
    if (!value.isValid() || value.isNull())
        return QStringLiteral("null");
    switch (value.typeId()) {
    case QMetaType::Bool:
        return value.toBool() ? QStringLiteral("true") : QStringLiteral("false");
    case QMetaType::Int:
    case QMetaType::LongLong:
    case QMetaType::UInt:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
        return value.toString();
    case QMetaType::Double:
    case QMetaType::Float:
        return doubleText(value.toDouble());
    case QMetaType::QString:
        return value.toString();
    case QMetaType::QVariantList:
    case QMetaType::QStringList: {
        QStringList parts;
        for (const QVariant &item : value.toList())
            parts << methodValueText(item);
        return u'[' + parts.join(QStringLiteral(", ")) + u']';
    }
    case QMetaType::QVariantMap: {
        QStringList parts;
        const QVariantMap map = value.toMap();
        // QVariantMap iterates in key order, so the text does not depend on insertion order: b=1,
        // a=2 gives "{a: 2, b: 1}".
        for (auto it = map.cbegin(); it != map.cend(); ++it)
            parts << it.key() + QStringLiteral(": ") + methodValueText(it.value());
        return u'{' + parts.join(QStringLiteral(", ")) + u'}';
    }
    default:
        return value.toString();
    }
}
