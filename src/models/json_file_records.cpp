/*
 * Writes and reads the JSON form of two stored records, reading annotations and page recognition
 * results. In both, the reader starts from a default-constructed record and replaces a field only
 * when its key holds a value, so the defaults in the struct also decide how incomplete entries
 * read. Key names are repeated as literals in the writer and the reader and must match exactly, or
 * a saved value silently comes back as its default. A value of the wrong kind throws and abandons
 * the whole record.
 */
#include "models/image_ocr_page.h"
#include "models/json_read.h"
#include "models/reading_annotation.h"

JsonObject ReadingAnnotation::toJson() const
{
    JsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("bookId"), bookId);
    o.insert(QStringLiteral("bookTitle"), bookTitle);
    o.insert(QStringLiteral("format"), format);
    o.insert(QStringLiteral("annotationType"), annotationType);
    o.insert(QStringLiteral("textQuote"), textQuote);
    o.insert(QStringLiteral("sourceCfiRange"), sourceCfiRange);
    o.insert(QStringLiteral("sourceStartCfi"), sourceStartCfi);
    o.insert(QStringLiteral("sourceEndCfi"), sourceEndCfi);
    o.insert(QStringLiteral("sourceProgress"), sourceProgress);
    o.insert(QStringLiteral("colorValue"), colorValue);
    o.insert(QStringLiteral("lineStyle"), lineStyle);
    o.insert(QStringLiteral("lineWeight"), lineWeight);
    o.insert(QStringLiteral("fillStyle"), fillStyle);
    o.insert(QStringLiteral("opacity"), opacity);
    o.insert(QStringLiteral("comment"), comment);
    o.insert(QStringLiteral("createdAt"), createdAt.toLocalIso8601());
    o.insert(QStringLiteral("updatedAt"), updatedAt.toLocalIso8601());
    return o;
}

// Passing the field's own current value to value_or keeps each default in one place, the struct.
// Changing a default there also changes how entries without that key are read.
ReadingAnnotation ReadingAnnotation::fromJson(const JsonObject &o)
{
    using namespace JsonRead;
    ReadingAnnotation a;
    a.id = truncatedInteger(o, u"id").value_or(a.id);
    a.bookId = truncatedInteger(o, u"bookId").value_or(a.bookId);
    a.bookTitle = text(o, u"bookTitle").value_or(a.bookTitle);
    a.format = text(o, u"format").value_or(a.format);
    a.annotationType = text(o, u"annotationType").value_or(a.annotationType);
    // Assigned without a fallback, as are the start and end positions, the progress and the
    // comment: for these, none is a meaningful state and must not turn into an empty text or 0.
    a.textQuote = text(o, u"textQuote");
    a.sourceCfiRange = text(o, u"sourceCfiRange").value_or(a.sourceCfiRange);
    a.sourceStartCfi = text(o, u"sourceStartCfi");
    a.sourceEndCfi = text(o, u"sourceEndCfi");
    a.sourceProgress = real(o, u"sourceProgress");
    a.colorValue = truncatedInteger(o, u"colorValue").value_or(a.colorValue);
    a.lineStyle = text(o, u"lineStyle").value_or(a.lineStyle);
    a.lineWeight = text(o, u"lineWeight").value_or(a.lineWeight);
    a.fillStyle = text(o, u"fillStyle").value_or(a.fillStyle);
    a.opacity = real(o, u"opacity").value_or(a.opacity);
    a.comment = text(o, u"comment");
    a.createdAt = time(o, u"createdAt").value_or(a.createdAt);
    a.updatedAt = time(o, u"updatedAt").value_or(a.updatedAt);
    return a;
}

JsonObject ImageOcrPage::toJson() const
{
    JsonObject o;
    o.insert(QStringLiteral("id"), id);
    o.insert(QStringLiteral("bookId"), bookId);
    o.insert(QStringLiteral("pageIndex"), pageIndex);
    o.insert(QStringLiteral("contentKey"), contentKey);
    o.insert(QStringLiteral("imageRelativePath"), imageRelativePath);
    o.insert(QStringLiteral("imageFingerprint"), imageFingerprint);
    o.insert(QStringLiteral("status"), status);
    o.insert(QStringLiteral("engine"), engine);
    o.insert(QStringLiteral("engineVersion"), engineVersion);
    // The hints, like the blocks below, are already encoded JSON and are stored as a text inside
    // the outer object. An empty list is written as the string "[]", not as an array, and the
    // reader likewise expects a string and does not parse what is in it.
    o.insert(QStringLiteral("languageHintsJson"), languageHintsJson);
    o.insert(QStringLiteral("text"), text);
    o.insert(QStringLiteral("blocksJson"), blocksJson);
    o.insert(QStringLiteral("averageConfidence"), averageConfidence);
    o.insert(QStringLiteral("lowConfidenceLineCount"), lowConfidenceLineCount);
    o.insert(QStringLiteral("errorCode"), errorCode);
    o.insert(QStringLiteral("errorMessage"), errorMessage);
    o.insert(QStringLiteral("createdAt"), createdAt.toLocalIso8601());
    o.insert(QStringLiteral("updatedAt"), updatedAt.toLocalIso8601());
    return o;
}

// Uses the integer reader where the annotation's reader uses the truncating one, so the two
// records do not treat numbers alike. Swapping one for the other changes which entries are
// accepted.
ImageOcrPage ImageOcrPage::fromJson(const JsonObject &o)
{
    using namespace JsonRead;
    ImageOcrPage p;
    // A missing id keeps the default -1, so such an entry reads as a page that is not stored yet.
    p.id = integer(o, u"id").value_or(p.id);
    p.bookId = integer(o, u"bookId").value_or(p.bookId);
    p.pageIndex = integer(o, u"pageIndex").value_or(p.pageIndex);
    // The text reader needs its namespace here because the struct has a member named text, which
    // hides the function in spite of the using directive. The other readers have no such clash; a
    // new member named integer, real or time would create one.
    p.contentKey = JsonRead::text(o, u"contentKey").value_or(p.contentKey);
    p.imageRelativePath = JsonRead::text(o, u"imageRelativePath").value_or(p.imageRelativePath);
    p.imageFingerprint = JsonRead::text(o, u"imageFingerprint").value_or(p.imageFingerprint);
    p.status = JsonRead::text(o, u"status").value_or(p.status);
    p.engine = JsonRead::text(o, u"engine").value_or(p.engine);
    p.engineVersion = JsonRead::text(o, u"engineVersion").value_or(p.engineVersion);
    p.languageHintsJson = JsonRead::text(o, u"languageHintsJson").value_or(p.languageHintsJson);
    p.text = JsonRead::text(o, u"text").value_or(p.text);
    p.blocksJson = JsonRead::text(o, u"blocksJson").value_or(p.blocksJson);
    p.averageConfidence = real(o, u"averageConfidence").value_or(p.averageConfidence);
    p.lowConfidenceLineCount
        = integer(o, u"lowConfidenceLineCount").value_or(p.lowConfidenceLineCount);
    // The error fields go back to none when absent, which keeps a page without an error distinct
    // from one with an empty error text.
    p.errorCode = JsonRead::text(o, u"errorCode");
    p.errorMessage = JsonRead::text(o, u"errorMessage");
    // The fallback is the moment p was constructed, not a time from the file, so an entry without
    // times looks newly created at each load.
    p.createdAt = time(o, u"createdAt").value_or(p.createdAt);
    p.updatedAt = time(o, u"updatedAt").value_or(p.updatedAt);
    return p;
}
