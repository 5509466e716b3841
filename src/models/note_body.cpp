/*
 * Converts a note's blocks to and from the JSON text in which they are stored. Writing goes from
 * NoteBody through each NoteBlock to one object, and reading takes the same path back. The inner
 * readers throw on a member of the wrong type; fromJsonString catches that at the outer edge and
 * gives an empty body instead. The factories fill in only the members that belong to their kind of
 * block.
 */
#include "models/note_body.h"

#include "utils/app_error.h"
#include "utils/timestamp.h"

namespace {

// Absent and null both read as none, while an empty text stays a present, empty value.
std::optional<QString> optionalText(const JsonObject &object, QStringView key)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return std::nullopt;
    if (!value.isString())
        throw JsonFormatError(QStringLiteral("Note block member \"%1\" is not a text").arg(key));
    return value.stringRef();
}

} // namespace

QString noteBlockKindName(NoteBlockKind kind)
{
    // There is no default label, so a compiler can warn when a new kind lacks a case.
    // NoteBlock::fromJson compares against these same names and must change with them, or stored
    // blocks would come back as plain text.
    switch (kind) {
    case NoteBlockKind::image:
        return QStringLiteral("image");
    case NoteBlockKind::ocrText:
        return QStringLiteral("ocr_text");
    case NoteBlockKind::comment:
        return QStringLiteral("comment");
    case NoteBlockKind::text:
        break;
    }
    return QStringLiteral("text");
}

QString NoteBlock::newBlockId()
{
    return QString::number(Timestamp::now().microsSinceEpoch());
}

NoteBlock NoteBlock::makeText(const QString &text)
{
    NoteBlock block;
    block.id = newBlockId();
    block.kind = NoteBlockKind::text;
    block.text = text;
    return block;
}

NoteBlock NoteBlock::makeOcrText(const QString &text, const std::optional<QString> &engine)
{
    NoteBlock block;
    block.id = newBlockId();
    block.kind = NoteBlockKind::ocrText;
    block.text = text;
    block.engine = engine;
    return block;
}

NoteBlock NoteBlock::makeImage(const QByteArray &bytes)
{
    NoteBlock block;
    block.id = newBlockId();
    block.kind = NoteBlockKind::image;
    block.data = QString::fromLatin1(bytes.toBase64());
    block.mimeType = QStringLiteral("image/jpeg");
    return block;
}

NoteBlock NoteBlock::makeComment(const QString &text)
{
    NoteBlock block;
    block.id = newBlockId();
    block.kind = NoteBlockKind::comment;
    block.text = text;
    return block;
}

std::optional<QByteArray> NoteBlock::bytes() const
{
    if (!data || data->isEmpty())
        return std::nullopt;
    // Standard alphabet with padding, nothing else: a length that is not a
    // multiple of four or a stray character is not Base64.
    const QByteArray encoded = data->toLatin1();
    // Characters outside Latin-1 do not survive toLatin1, so comparing the round trip with the
    // original rejects them. As for the length, "QUI=" has four characters and decodes to "AB",
    // while "QUI" without its padding gives none.
    if (encoded.size() % 4 != 0 || QString::fromLatin1(encoded) != *data)
        return std::nullopt;
    // The abort option is needed because the default decoding skips invalid characters and would
    // return bytes for a damaged text.
    const auto decoded
        = QByteArray::fromBase64Encoding(encoded, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

JsonObject NoteBlock::toJson() const
{
    JsonObject object;
    // The member names here are the ones fromJson looks up. A name changed on one side only would
    // read back as absent, with no error.
    object.insert(QStringLiteral("id"), id);
    object.insert(QStringLiteral("kind"), noteBlockKindName(kind));
    object.insert(QStringLiteral("text"), text);
    object.insert(QStringLiteral("data"), data);
    object.insert(QStringLiteral("mimeType"), mimeType);
    object.insert(QStringLiteral("engine"), engine);
    object.insert(QStringLiteral("meta"), meta);
    return object;
}

NoteBlock NoteBlock::fromJson(const JsonObject &object)
{
    NoteBlock block;
    const std::optional<QString> id = optionalText(object, u"id");
    // A block stored without an id gets one at each decoding, so two reads of the same JSON can
    // give blocks that differ in id and compare unequal.
    block.id = id ? *id : newBlockId();
    const std::optional<QString> kind = optionalText(object, u"kind");
    // A missing or unknown kind falls through to text, and the next write then stores it as
    // "text".
    if (kind == QStringLiteral("image"))
        block.kind = NoteBlockKind::image;
    else if (kind == QStringLiteral("ocr_text"))
        block.kind = NoteBlockKind::ocrText;
    else if (kind == QStringLiteral("comment"))
        block.kind = NoteBlockKind::comment;
    else
        block.kind = NoteBlockKind::text;
    block.text = optionalText(object, u"text");
    block.data = optionalText(object, u"data");
    block.mimeType = optionalText(object, u"mimeType");
    block.engine = optionalText(object, u"engine");
    const JsonValue &meta = object.value(u"meta");
    // An absent or null meta leaves the empty object that the block starts with.
    if (meta.isObject())
        block.meta = meta.objectRef();
    else if (!meta.isNull())
        throw JsonFormatError(QStringLiteral("Note block member \"meta\" is not an object"));
    return block;
}

JsonObject NoteBody::toJson() const
{
    JsonArray array;
    array.reserve(blocks.size());
    for (const NoteBlock &block : blocks)
        array.push_back(block.toJson());
    JsonObject object;
    object.insert(QStringLiteral("version"), version);
    object.insert(QStringLiteral("blocks"), std::move(array));
    return object;
}

NoteBody NoteBody::fromJson(const JsonObject &object)
{
    NoteBody body;
    const JsonValue &version = object.value(u"version");
    if (version.isNumber()) {
        // A fraction is cut off, so 1.5 reads as version 1. An absent or null version keeps the
        // default of 1.
        body.version = version.toTruncatedInteger(1);
    } else if (!version.isNull()) {
        throw JsonFormatError(QStringLiteral("Note body \"version\" is not a number"));
    }
    const JsonValue &blocks = object.value(u"blocks");
    if (blocks.isArray()) {
        for (const JsonValue &entry : blocks.arrayRef()) {
            // Entries that are not objects are skipped and so are missing from the next write. An
            // object with a member of the wrong type is treated more strictly: its exception ends
            // the whole read.
            if (entry.isObject())
                body.blocks.append(NoteBlock::fromJson(entry.objectRef()));
        }
    } else if (!blocks.isNull()) {
        throw JsonFormatError(QStringLiteral("Note body \"blocks\" is not a list"));
    }
    return body;
}

QString NoteBody::toJsonString() const
{
    return JsonValue(toJson()).toJsonText();
}

NoteBody NoteBody::fromJsonString(const QString &text)
{
    const std::optional<JsonValue> parsed = JsonValue::parse(QStringView(text));
    // The object test must come before objectRef, since a text such as "[]" parses well but holds
    // no body.
    if (!parsed || !parsed->isObject())
        return NoteBody();
    try {
        return fromJson(parsed->objectRef());
    } catch (const JsonFormatError &) {
        // Nothing of a partly read body is kept: if the third block has a numeric "text", the
        // first two are dropped as well.
        return NoteBody();
    }
}

QString NoteBody::emptyJsonString()
{
    // Must stay equal in meaning to a default NoteBody, version 1 with no blocks, because new
    // notes start from this text and unreadable ones are read as that body.
    return QStringLiteral(R"({"version":1,"blocks":[]})");
}
