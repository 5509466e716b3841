#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QString>

#include <optional>

// A highlight or underline, kept in "reading_annotations.json".
struct ReadingAnnotation
{
    static constexpr qint64 defaultColorValue = 0xFFFFEB3B;

    qint64 id = -1; // below 1: not stored yet
    qint64 bookId = 0;
    QString bookTitle;
    QString format = QStringLiteral("epub");
    QString annotationType = QStringLiteral("underline"); // or "highlight"
    std::optional<QString> textQuote;
    QString sourceCfiRange; // start and end location strings joined by "|"
    std::optional<QString> sourceStartCfi;
    std::optional<QString> sourceEndCfi;
    std::optional<double> sourceProgress;
    qint64 colorValue = defaultColorValue; // 32-bit ARGB
    QString lineStyle = QStringLiteral("solid"); // or "dashed"
    QString lineWeight = QStringLiteral("normal");
    QString fillStyle = QStringLiteral("marker");
    double opacity = 0.35;
    std::optional<QString> comment;
    Timestamp createdAt = Timestamp::now();
    Timestamp updatedAt = Timestamp::now();

    // Every key in field order, none as null, times as local ISO-8601.
    JsonObject toJson() const;
    // Absent or null keys keep the defaults (times: now). Integers accept any
    // number (integer part), reals any number. A wrong JSON type or a time
    // that does not parse throws JsonFormatError.
    static ReadingAnnotation fromJson(const JsonObject &object);

    bool operator==(const ReadingAnnotation &) const = default;
};
