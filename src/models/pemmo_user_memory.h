#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>
#include <QStringList>

// The assistant's learner memory, kept in "pemmo_user_memory.json" and in
// the backup.
struct PemmoUserMemory
{
    qint64 version = 1;
    QString learningFocusSummary;
    QStringList subjectPreferences;
    QStringList difficultyPatterns;
    QStringList explanationPreferences;
    QList<qint64> activeBookIds;
    QStringList activeBookTitles;
    QStringList recentTopicKeywords;
    QStringList recentQuestionSamples;
    QStringList recentNoteSamples;
    QStringList recentBookSamples;
    double confidence = 0;
    Timestamp updatedAt = Timestamp::now();

    // Camel-case keys first, snake-case ones as fallback (the samples have
    // camel-case keys only); missing keys take the defaults, an updatedAt
    // that is missing or does not parse is now. A value of the wrong JSON
    // type throws JsonFormatError.
    static PemmoUserMemory fromJson(const JsonObject &object);
    // The thirteen camel-case keys in field order; updatedAt as local
    // ISO-8601. fromJson(toJson()) gives an equal record.
    JsonObject toJson() const;
    // The form the request context carries to the backend: snake-case keys,
    // no sample lists, updated_at in UTC with "Z".
    JsonObject toApiJson() const;

    bool operator==(const PemmoUserMemory &) const = default;
};
