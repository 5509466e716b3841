/*
 * Builds, checks and writes the settings of the user's own model services. Reading goes member by
 * member through small helpers that put a default in place of a missing value, and ends with
 * validate, so a profile that breaks its rules never leaves fromJson. Writing uses the same keys
 * in the other direction. The configuration state wraps a list of profiles and picks the one to
 * use by default.
 */
#include "models/pemmo_model_profile.h"

#include "models/json_read.h"
#include "utils/app_error.h"

#include <cmath>

namespace {

QString textOr(const JsonObject &object, QStringView key, const QString &fallback)
{
    // The fallback replaces only an absent or null member; a stored empty text is kept as it is.
    return JsonRead::text(object, key).value_or(fallback);
}

bool boolOr(const JsonObject &object, QStringView key, bool fallback)
{
    const JsonValue &value = object.value(key);
    if (value.isNull())
        return fallback;
    // There is no conversion from other types: 1 or "true" throws instead of counting as true.
    if (!value.isBool())
        throw JsonFormatError(QStringLiteral("\"%1\" is not a boolean").arg(key));
    return value.toBool();
}

double realOr(const JsonObject &object, QStringView key, double fallback)
{
    return JsonRead::real(object, key).value_or(fallback);
}

// A missing time or one whose text does not parse is now; a value that is
// not a text at all is a broken record.
Timestamp timeOrNow(const JsonObject &object, QStringView key)
{
    const std::optional<QString> raw = JsonRead::text(object, key);
    if (!raw)
        return Timestamp::now();
    // The two failures differ on purpose in effect: the text "yesterday" gives the current time,
    // while the number 5 has already thrown in JsonRead::text.
    return Timestamp::parseIso8601(*raw).value_or(Timestamp::now());
}

ModelHeaderList headers(const JsonObject &object)
{
    const JsonValue &value = object.value(u"custom_headers");
    if (value.isNull())
        return {};
    if (!value.isObject())
        throw JsonFormatError(QStringLiteral("\"custom_headers\" is not an object"));
    ModelHeaderList list;
    // Header values are more lenient than the other members: a value that is not a text is taken
    // in its display form rather than refused.
    for (const auto &[name, header] : value.objectRef())
        list.append({name, header.toDisplayText()});
    return list;
}

} // namespace

PemmoModelProfile PemmoModelProfile::create(const QString &id, const QString &name,
                                            const QString &baseUrl, const QString &apiKeyRef,
                                            const QString &model, bool isDefault)
{
    PemmoModelProfile profile;
    profile.id = id;
    profile.name = name;
    profile.baseUrl = baseUrl;
    profile.apiKeyRef = apiKeyRef;
    profile.model = model;
    profile.isDefault = isDefault;
    profile.createdAt = Timestamp::now();
    // Copied rather than read from the clock again, so both times of a new profile are exactly
    // equal. The values that validate checks are all defaults here and pass it.
    profile.updatedAt = profile.createdAt;
    return profile;
}

PemmoModelProfile PemmoModelProfile::fromJson(const JsonObject &object)
{
    // The fallbacks below repeat the field initialisers in the header. Change both together, or a
    // profile read from a record without the key will differ from one made by create.
    PemmoModelProfile profile;
    profile.id = textOr(object, u"id", QString());
    profile.name = textOr(object, u"name", QString());
    profile.providerType = textOr(object, u"provider_type", kOpenAiCompatible);
    profile.baseUrl = textOr(object, u"base_url", QString());
    profile.apiKeyRef = textOr(object, u"api_key_ref", QString());
    profile.model = textOr(object, u"model", QString());
    profile.path = textOr(object, u"path", kDefaultPath);
    profile.isDefault = boolOr(object, u"is_default", false);
    profile.enabled = boolOr(object, u"enabled", true);
    profile.supportsStreaming = boolOr(object, u"supports_streaming", true);
    const JsonValue &timeout = object.value(u"timeout_seconds");
    // Infinity and NaN would also fail the range check in truncatedInteger; testing them first
    // gives the more exact message. A finite but huge value such as 1e30 passes here and is
    // refused there.
    if (timeout.isReal() && !std::isfinite(timeout.toReal()))
        throw JsonFormatError(QStringLiteral("\"timeout_seconds\" is not a finite number"));
    // The cut comes before the minimum is checked: 1.9 becomes 1 and is accepted, while 0.5
    // becomes 0 and makes validate throw.
    profile.timeoutSeconds = JsonRead::truncatedInteger(object, u"timeout_seconds").value_or(45);
    profile.temperature = realOr(object, u"temperature", 0.7);
    profile.topP = realOr(object, u"top_p", 1.0);
    profile.frequencyPenalty = realOr(object, u"frequency_penalty", 0.0);
    profile.presencePenalty = realOr(object, u"presence_penalty", 0.0);
    profile.enableReasoning = boolOr(object, u"enable_reasoning", false);
    profile.reasoningEffort = textOr(object, u"reasoning_effort", QStringLiteral("medium"));
    profile.customHeaders = headers(object);
    profile.createdAt = timeOrNow(object, u"created_at");
    profile.updatedAt = timeOrNow(object, u"updated_at");
    // Has to follow the assignments, since it checks the finished fields, defaults included.
    profile.validate();
    return profile;
}

void PemmoModelProfile::validate() const
{
    // JSON has no notation for NaN or infinity, so such a value could not be written back as a
    // number. Only finiteness is checked, not a range: a temperature of 5 passes. The first bad
    // value in this order is the one reported.
    const std::pair<const char *, double> reals[] = {
        {"temperature", temperature},
        {"top_p", topP},
        {"frequency_penalty", frequencyPenalty},
        {"presence_penalty", presencePenalty},
    };
    for (const auto &[key, value] : reals) {
        if (!std::isfinite(value))
            throw JsonFormatError(
                QStringLiteral("\"%1\" is not a finite number").arg(QLatin1String(key)));
    }
    if (timeoutSeconds < 1)
        throw JsonFormatError(
            QStringLiteral("\"timeout_seconds\" must be at least 1, not %1").arg(timeoutSeconds));
}

JsonObject PemmoModelProfile::toJson() const
{
    // The header list becomes an object with the names as keys, the shape that headers() reads
    // back.
    JsonObject headerObject;
    for (const auto &[name, value] : customHeaders)
        headerObject.insert(name, value);
    // Each key must match the one in fromJson. A key renamed only here would be missed on the next
    // read, and the member would quietly take its default.
    return JsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("name"), name},
        {QStringLiteral("provider_type"), providerType},
        {QStringLiteral("base_url"), baseUrl},
        {QStringLiteral("api_key_ref"), apiKeyRef},
        {QStringLiteral("model"), model},
        {QStringLiteral("path"), path},
        {QStringLiteral("is_default"), isDefault},
        {QStringLiteral("enabled"), enabled},
        {QStringLiteral("supports_streaming"), supportsStreaming},
        {QStringLiteral("timeout_seconds"), timeoutSeconds},
        {QStringLiteral("temperature"), temperature},
        {QStringLiteral("top_p"), topP},
        {QStringLiteral("frequency_penalty"), frequencyPenalty},
        {QStringLiteral("presence_penalty"), presencePenalty},
        {QStringLiteral("enable_reasoning"), enableReasoning},
        {QStringLiteral("reasoning_effort"), reasoningEffort},
        {QStringLiteral("custom_headers"), std::move(headerObject)},
        {QStringLiteral("created_at"), createdAt.toLocalIso8601()},
        {QStringLiteral("updated_at"), updatedAt.toLocalIso8601()},
    };
}

std::optional<PemmoModelProfile> PemmoModelConfigState::defaultProfile() const
{
    // With several profiles marked, the first in stored order wins: for A, B (default), C
    // (default) the result is B. The enabled flag is not looked at, so a disabled profile can be
    // returned.
    for (const PemmoModelProfile &profile : profiles) {
        if (profile.isDefault)
            return profile;
    }
    // Needed before first(), which requires a list that is not empty.
    if (profiles.isEmpty())
        return std::nullopt;
    return profiles.first();
}

JsonObject PemmoModelConfigState::toJson() const
{
    JsonArray list;
    list.reserve(profiles.size());
    for (const PemmoModelProfile &profile : profiles)
        list.push_back(profile.toJson());
    return JsonObject {
        {QStringLiteral("custom_model_enabled"), customModelEnabled},
        {QStringLiteral("profiles"), std::move(list)},
    };
}
