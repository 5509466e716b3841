#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QList>
#include <QString>

#include <optional>
#include <utility>

// Extra request headers of a profile, in the order the user gave them.
using ModelHeaderList = QList<std::pair<QString, QString>>;

// One OpenAI-compatible model service as the user described it. The API key
// is not part of it: only the reference under which the secure key store
// keeps it. Treated as an immutable value: make a changed copy.
struct PemmoModelProfile
{
    static inline const QString kDefaultPath = QStringLiteral("/chat/completions");
    static inline const QString kOpenAiCompatible = QStringLiteral("openai_compatible");

    QString id;
    QString name;
    QString providerType = kOpenAiCompatible;
    QString baseUrl;
    QString apiKeyRef;
    QString model;
    QString path = kDefaultPath;
    bool isDefault = false;
    bool enabled = true;
    bool supportsStreaming = true;
    qint64 timeoutSeconds = 45;
    double temperature = 0.7;
    double topP = 1.0;
    double frequencyPenalty = 0.0;
    double presencePenalty = 0.0;
    bool enableReasoning = false;
    QString reasoningEffort = QStringLiteral("medium");
    ModelHeaderList customHeaders;
    Timestamp createdAt = Timestamp::now();
    Timestamp updatedAt = Timestamp::now();

    // A new enabled profile; everything not given takes the defaults above,
    // both times now.
    static PemmoModelProfile create(const QString &id, const QString &name, const QString &baseUrl,
                                    const QString &apiKeyRef, const QString &model, bool isDefault);

    // Missing or null keys take the defaults (times: now, also when their
    // text does not parse). A value of the wrong JSON type, a number that is
    // not finite or a time-out below 1 second throws JsonFormatError.
    static PemmoModelProfile fromJson(const JsonObject &object);
    // The twenty keys in field order, times as local ISO-8601.
    JsonObject toJson() const;

    // Throws JsonFormatError when a sampling value is not finite or the
    // time-out is not at least one second; such a profile is never stored.
    void validate() const;

    bool operator==(const PemmoModelProfile &) const = default;
};

// The own-model switch and the profiles, in stored order.
struct PemmoModelConfigState
{
    bool customModelEnabled = false;
    QList<PemmoModelProfile> profiles;

    // The first profile marked default, else the first one, else none.
    std::optional<PemmoModelProfile> defaultProfile() const;

    // {"custom_model_enabled": ..., "profiles": [...]}.
    JsonObject toJson() const;

    bool operator==(const PemmoModelConfigState &) const = default;
};
