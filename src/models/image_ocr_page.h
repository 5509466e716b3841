#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QString>

#include <optional>

// The text recognition result of one page image, kept in
// "image_ocr_pages.json".
struct ImageOcrPage
{
    qint64 id = -1; // below 1: not stored yet
    qint64 bookId = 0;
    qint64 pageIndex = 0;
    QString contentKey;
    QString imageRelativePath;
    QString imageFingerprint;
    QString status = QStringLiteral("pending"); // processing, succeeded, failed, unsupported
    QString engine;
    QString engineVersion;
    QString languageHintsJson = QStringLiteral("[]");
    QString text;
    QString blocksJson = QStringLiteral("[]");
    double averageConfidence = 0;
    qint64 lowConfidenceLineCount = 0;
    std::optional<QString> errorCode;
    std::optional<QString> errorMessage;
    Timestamp createdAt = Timestamp::now();
    Timestamp updatedAt = Timestamp::now();

    // Every key in field order, none as null, times as local ISO-8601.
    JsonObject toJson() const;
    // Absent or null keys keep the defaults (times: now). id, bookId,
    // pageIndex and lowConfidenceLineCount must be JSON integers;
    // averageConfidence any number. Throws JsonFormatError otherwise.
    static ImageOcrPage fromJson(const JsonObject &object);

    bool operator==(const ImageOcrPage &) const = default;
};
