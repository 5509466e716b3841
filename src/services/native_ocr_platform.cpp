/*
 * Talks to the host's text recognition over a method channel and converts its replies into typed
 * results. A reply map passes through the fromJson functions from page to block to line, which
 * read their keys with the small typed readers at the top. Those readers treat a missing or null
 * key as a default and mostly throw NativeOcrReplyError for a wrong type. The toJson functions go
 * the other way and write blocks as JSON text with a fixed key order.
 */
#include "services/native_ocr_platform.h"

#include "platform/method_channel.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QVariantList>
#include <QVariantMap>

#include <cmath>

namespace {

// Marked noreturn because the readers go on to convert the value right after their type check,
// relying on this call to leave the function.
[[noreturn]] void replyError(const QString &key, const QString &expected, const QVariant &value)
{
    throw NativeOcrReplyError(QStringLiteral("Native OCR reply: \"%1\" must be %2, got %3")
                                  .arg(key, expected, methodValueText(value))
                                  .toStdString());
}

bool isPresent(const QVariantMap &json, const QString &key)
{
    // A key that is there but holds null counts as absent, so both cases give the reader's
    // default.
    const auto it = json.constFind(key);
    return it != json.cend() && it->isValid() && !it->isNull();
}

bool isNumber(const QVariant &value)
{
    // The type itself is checked instead of asking QVariant whether it can convert: a text such as
    // "0.9" or a boolean would convert to a double, but is refused here.
    switch (value.typeId()) {
    case QMetaType::Int:
    case QMetaType::UInt:
    case QMetaType::LongLong:
    case QMetaType::ULongLong:
    case QMetaType::Short:
    case QMetaType::UShort:
    case QMetaType::Double:
    case QMetaType::Float:
        return true;
    default:
        return false;
    }
}

bool isList(const QVariant &value)
{
    // A list made only of texts may arrive as a QStringList; toList() turns both types into a
    // QVariantList.
    return value.typeId() == QMetaType::QVariantList || value.typeId() == QMetaType::QStringList;
}

bool isMap(const QVariant &value)
{
    return value.typeId() == QMetaType::QVariantMap;
}

// More lenient than the other readers: a value of another type is turned into text by
// methodValueText instead of being refused.
QString textOf(const QVariantMap &json, const QString &key)
{
    return isPresent(json, key) ? methodValueText(json.value(key)) : QStringLiteral("");
}

double doubleOf(const QVariantMap &json, const QString &key)
{
    if (!isPresent(json, key))
        return 0.0;
    const QVariant value = json.value(key);
    if (!isNumber(value))
        replyError(key, QStringLiteral("a number"), value);
    return value.toDouble();
}

int intOf(const QVariantMap &json, const QString &key)
{
    // The range is tested before the cast, since converting a double that does not fit an int is
    // undefined. Fractions are cut towards zero, so 3.9 gives 3 and -3.9 gives -3. The limit is
    // the same on both sides, which refuses -2147483648 too. A missing key gives 0.
    const double value = doubleOf(json, key);
    if (!std::isfinite(value) || std::fabs(value) > 2147483647.0)
        replyError(key, QStringLiteral("a whole number in range"), json.value(key));
    return int(std::trunc(value));
}

std::optional<QString> optionalStringOf(const QVariantMap &json, const QString &key)
{
    if (!isPresent(json, key))
        return std::nullopt;
    const QVariant value = json.value(key);
    if (value.typeId() != QMetaType::QString)
        replyError(key, QStringLiteral("a string"), value);
    return value.toString();
}

QVariantList listOf(const QVariantMap &json, const QString &key)
{
    if (!isPresent(json, key))
        return {};
    const QVariant value = json.value(key);
    if (!isList(value))
        replyError(key, QStringLiteral("a list"), value);
    return value.toList();
}

NativeOcrBoundingBox boxOf(const QVariantMap &json)
{
    const QString key = QStringLiteral("boundingBox");
    // A missing box gives one with four zeros, the same as a box whose coordinates are all
    // missing.
    if (!isPresent(json, key))
        return {};
    const QVariant value = json.value(key);
    if (!isMap(value))
        replyError(key, QStringLiteral("a map"), value);
    const QVariantMap box = value.toMap();
    // A wrong coordinate is reported under its own key, such as "width", without naming the box
    // around it.
    return {doubleOf(box, QStringLiteral("x")), doubleOf(box, QStringLiteral("y")),
            doubleOf(box, QStringLiteral("width")), doubleOf(box, QStringLiteral("height"))};
}

// Maps are written by hand so the keys keep the documented order, which
// QJsonObject (sorted keys) would not.
QByteArray jsonString(const QString &text)
{
    // The text is wrapped in a one-element array because a QJsonDocument holds only an array or an
    // object at its top. Cutting off the first and last byte removes the brackets: ["a"] becomes
    // "a", quotes and escapes included.
    const QByteArray array = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray jsonNumber(double value)
{
    // JSON has no notation for NaN or infinity, so these are written as null.
    if (!std::isfinite(value))
        return QByteArrayLiteral("null");
    const QByteArray array = QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact);
    return array.mid(1, array.size() - 2);
}

QByteArray boxJson(const NativeOcrBoundingBox &box)
{
    return "{\"x\":" + jsonNumber(box.x) + ",\"y\":" + jsonNumber(box.y)
           + ",\"width\":" + jsonNumber(box.width) + ",\"height\":" + jsonNumber(box.height) + '}';
}

} // namespace

NativeOcrTextLine NativeOcrTextLine::fromJson(const QVariantMap &json)
{
    NativeOcrTextLine line;
    line.text = textOf(json, QStringLiteral("text"));
    line.confidence = doubleOf(json, QStringLiteral("confidence"));
    line.boundingBox = boxOf(json);
    return line;
}

QByteArray NativeOcrTextLine::toJson() const
{
    return "{\"text\":" + jsonString(text) + ",\"confidence\":" + jsonNumber(confidence)
           + ",\"boundingBox\":" + boxJson(boundingBox) + '}';
}

NativeOcrTextBlock NativeOcrTextBlock::fromJson(const QVariantMap &json)
{
    NativeOcrTextBlock block;
    block.text = textOf(json, QStringLiteral("text"));
    block.confidence = doubleOf(json, QStringLiteral("confidence"));
    block.boundingBox = boxOf(json);
    // Items that are not maps are skipped. A map with a wrongly typed key throws instead, which
    // gives up the whole reply and not just that line.
    for (const QVariant &item : listOf(json, QStringLiteral("lines"))) {
        if (isMap(item))
            block.lines << NativeOcrTextLine::fromJson(item.toMap());
    }
    return block;
}

QByteArray NativeOcrTextBlock::toJson() const
{
    QByteArrayList lineJson;
    for (const NativeOcrTextLine &line : lines)
        lineJson << line.toJson();
    return "{\"text\":" + jsonString(text) + ",\"confidence\":" + jsonNumber(confidence)
           + ",\"boundingBox\":" + boxJson(boundingBox) + ",\"lines\":[" + lineJson.join(',')
           + "]}";
}

QString NativeOcrTextBlock::listToJson(const QList<NativeOcrTextBlock> &blocks)
{
    // No blocks give "[]", which is still a valid JSON array.
    QByteArrayList parts;
    for (const NativeOcrTextBlock &block : blocks)
        parts << block.toJson();
    return QString::fromUtf8('[' + parts.join(',') + ']');
}

NativeOcrPageResult NativeOcrPageResult::fromJson(const QVariantMap &json)
{
    NativeOcrPageResult result;
    result.text = textOf(json, QStringLiteral("text"));
    // Blocks follow the same rule as the lines inside them: other items are skipped, and an error
    // inside a map ends the reading.
    for (const QVariant &item : listOf(json, QStringLiteral("blocks"))) {
        if (isMap(item))
            result.blocks << NativeOcrTextBlock::fromJson(item.toMap());
    }
    result.averageConfidence = doubleOf(json, QStringLiteral("averageConfidence"));
    // A whole number that the host sends as a double is accepted, because intOf reads through
    // doubleOf.
    result.lowConfidenceLineCount = intOf(json, QStringLiteral("lowConfidenceLineCount"));
    return result;
}

NativeOcrAvailability NativeOcrAvailability::fromJson(const QVariantMap &json)
{
    NativeOcrAvailability availability;
    const QVariant available = json.value(QStringLiteral("available"));
    // Only a real boolean true counts. A missing key, the number 1 or the text "true" mean not
    // available, without an error.
    availability.available = available.typeId() == QMetaType::Bool && available.toBool();
    availability.engine = optionalStringOf(json, QStringLiteral("engine"));
    availability.engineVersion = optionalStringOf(json, QStringLiteral("engineVersion"));
    // Entries of other types are kept as their text form, so the list has as many items as the
    // reply.
    for (const QVariant &item : listOf(json, QStringLiteral("supportedLanguages")))
        availability.supportedLanguages << methodValueText(item);
    availability.unavailableReason = optionalStringOf(json, QStringLiteral("unavailableReason"));
    return availability;
}

NativeOcrAvailability NativeOcrAvailability::unsupported()
{
    NativeOcrAvailability availability;
    availability.unavailableReason = QStringLiteral("unsupported_platform");
    return availability;
}

NativeOcrPlatform::NativeOcrPlatform(MethodChannel &channel)
    : m_channel(channel)
{
}

NativeOcrPlatform::~NativeOcrPlatform() = default;

QCoro::Task<NativeOcrAvailability> NativeOcrPlatform::getAvailability()
{
    // Declared outside the try block so that only the channel call is guarded. An error thrown
    // later by fromJson is not caught here and reaches the caller.
    QVariant reply;
    try {
        const QString method = QStringLiteral("getAvailability");
        QCoro::Task<QVariant> call = m_channel.invokeMethod(method);
        reply = co_await call;
    } catch (const MissingPluginException &) {
        co_return NativeOcrAvailability::unsupported();
    } catch (const PlatformException &error) {
        // The host answered but reported an error: available stays false, and the code tells this
        // case apart from "unsupported_platform".
        NativeOcrAvailability availability;
        availability.unavailableReason = error.code();
        co_return availability;
    }
    if (!isMap(reply))
        co_return NativeOcrAvailability::unsupported();
    co_return NativeOcrAvailability::fromJson(reply.toMap());
}

QCoro::Task<NativeOcrPageResult> NativeOcrPlatform::recognizeImage(QString absolutePath,
                                                                   QStringList languageHints)
{
    // The hints are converted from a QStringList to a plain QVariantList, so the channel gets a
    // general list of values.
    const QVariantMap arguments{
        {QStringLiteral("absolutePath"), absolutePath},
        {QStringLiteral("languageHints"), QVariant(languageHints).toList()},
    };
    const QString method = QStringLiteral("recognizeImage");
    QCoro::Task<QVariant> call = m_channel.invokeMethod(method, arguments);
    const QVariant reply = co_await call;
    // Unlike getAvailability, which has a fitting answer for an odd reply, an empty page here
    // would look like an image without text, so this throws.
    if (!isMap(reply))
        throw PlatformException(QStringLiteral("invalid_result"),
                                QStringLiteral("Native OCR returned an invalid result"));
    co_return NativeOcrPageResult::fromJson(reply.toMap());
}
