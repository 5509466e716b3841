/*
 * Converts the backend account's records between JSON objects and value structs. Each reader fills
 * a local struct and returns it at the end, so an exception leaves no half-read record behind.
 * Strictness depends on the field: texts, numbers and flags of the wrong kind throw, while a
 * user's times fall back quietly. A session nests a user and hands that part to the user's own
 * reader and writer, so errors inside the user also stop the session. The challenge and phone code
 * replies are only read, never written back.
 */
#include "models/auth_models.h"

#include "models/json_read.h"
#include "utils/app_error.h"

namespace {

// A time from a non-empty ISO-8601 text; anything else is none, silently.
std::optional<Timestamp> lenientTime(const JsonObject &json, QStringView key)
{
    const JsonValue &value = json.value(key);
    if (!value.isString() || value.toString().isEmpty())
        return std::nullopt;
    return Timestamp::parseIso8601(value.toString());
}

// Stricter than lenientTime: only a missing or null key gives the fallback. With fallback true, an
// absent key reads as true, but the number 0 or the text "false" throws instead of being
// converted.
bool flag(const JsonObject &json, QStringView key, bool fallback)
{
    const JsonValue &value = json.value(key);
    if (value.isNull())
        return fallback;
    if (!value.isBool())
        throw JsonFormatError(QStringLiteral("\"%1\" is not a boolean").arg(key));
    return value.toBool();
}

// Keeps the key in the output with an explicit null. lenientTime turns that null back into none,
// so an unset time survives writing and reading.
JsonValue timeOrNull(const std::optional<Timestamp> &time)
{
    return time ? JsonValue(time->toIso8601()) : JsonValue(nullptr);
}

} // namespace

AuthUser AuthUser::fromJson(const JsonObject &json)
{
    const JsonValue &id = json.value(u"id");
    // The id is the one field of a user without a fallback. Null is tested only to word the error,
    // since a missing key and a null both fail the number check.
    if (!id.isNumber())
        throw JsonFormatError(id.isNull() ? QStringLiteral("\"id\" is missing")
                                          : QStringLiteral("\"id\" is not a number"));
    AuthUser user;
    user.id = id.toTruncatedInteger();
    user.phone = JsonRead::text(json, u"phone").value_or(QString());
    user.email = JsonRead::text(json, u"email").value_or(QString());
    user.displayName = JsonRead::text(json, u"display_name").value_or(QString());
    user.hasPassword = flag(json, u"has_password", false);
    // The two flags default in opposite directions: a reply that leaves both out describes an
    // active account without a password.
    user.isActive = flag(json, u"is_active", true);
    user.phoneVerifiedAt = lenientTime(json, u"phone_verified_at");
    user.emailVerifiedAt = lenientTime(json, u"email_verified_at");
    user.passwordUpdatedAt = lenientTime(json, u"password_updated_at");
    user.lastLoginAt = lenientTime(json, u"last_login_at");
    // Text that cannot be parsed, or a value of another kind, also ends up as now. Two reads of
    // the same JSON without a usable time can therefore compare unequal, because the comparison
    // includes createdAt.
    user.createdAt = lenientTime(json, u"created_at").value_or(Timestamp::now());
    return user;
}

JsonObject AuthUser::toJson() const
{
    return JsonObject {
        {QStringLiteral("id"), id},
        {QStringLiteral("phone"), phone},
        {QStringLiteral("email"), email},
        {QStringLiteral("display_name"), displayName},
        {QStringLiteral("has_password"), hasPassword},
        {QStringLiteral("is_active"), isActive},
        {QStringLiteral("phone_verified_at"), timeOrNull(phoneVerifiedAt)},
        {QStringLiteral("email_verified_at"), timeOrNull(emailVerifiedAt)},
        {QStringLiteral("password_updated_at"), timeOrNull(passwordUpdatedAt)},
        {QStringLiteral("last_login_at"), timeOrNull(lastLoginAt)},
        {QStringLiteral("created_at"), createdAt.toIso8601()},
    };
}

AuthSession AuthSession::fromJson(const JsonObject &json)
{
    const JsonValue &user = json.value(u"user");
    // Checked before anything else is read, because the user is the only part a session cannot do
    // without. A missing access token does not throw; it reads as empty text, so callers have to
    // test for that themselves.
    if (!user.isObject())
        throw JsonFormatError(user.isNull() ? QStringLiteral("\"user\" is missing")
                                            : QStringLiteral("\"user\" is not an object"));
    AuthSession session;
    session.accessToken = JsonRead::text(json, u"access_token").value_or(QString());
    session.tokenType = JsonRead::text(json, u"token_type").value_or(QStringLiteral("bearer"));
    session.user = AuthUser::fromJson(user.toObject());
    return session;
}

JsonObject AuthSession::toJson() const
{
    return JsonObject {{QStringLiteral("access_token"), accessToken},
                       {QStringLiteral("token_type"), tokenType},
                       {QStringLiteral("user"), user.toJson()}};
}

VerificationChallenge VerificationChallenge::fromJson(const JsonObject &json)
{
    VerificationChallenge challenge;
    challenge.verificationToken = JsonRead::text(json, u"verification_token");
    challenge.purpose = JsonRead::text(json, u"purpose");
    // A missing lifetime becomes 0 here, whereas PhoneCodeResponse keeps it as none, so only there
    // can a caller tell "not given" from zero.
    challenge.expiresInSeconds
        = JsonRead::truncatedInteger(json, u"expires_in_seconds").value_or(0);
    return challenge;
}

PhoneCodeResponse PhoneCodeResponse::fromJson(const JsonObject &json)
{
    PhoneCodeResponse response;
    response.expiresInSeconds = JsonRead::truncatedInteger(json, u"expires_in_seconds");
    response.debugCode = JsonRead::text(json, u"debug_code");
    return response;
}

AuthFormDraft AuthFormDraft::fromJson(const JsonObject &json)
{
    AuthFormDraft draft;
    draft.phone = JsonRead::text(json, u"phone").value_or(QString());
    draft.email = JsonRead::text(json, u"email").value_or(QString());
    draft.displayName = JsonRead::text(json, u"display_name").value_or(QString());
    // A present "auth_mode" wins and is taken as it stands, without a check against known modes;
    // the boolean is then not even looked at. Without it, "password_login_mode": true gives
    // "password", and false or absent gives "phoneCode". toJson writes only "auth_mode", so a
    // draft that has been saved once no longer depends on the boolean.
    if (const std::optional<QString> mode = JsonRead::text(json, u"auth_mode"))
        draft.authMode = *mode;
    else
        draft.authMode = flag(json, u"password_login_mode", false) ? QStringLiteral("password")
                                                                   : QStringLiteral("phoneCode");
    return draft;
}

JsonObject AuthFormDraft::toJson() const
{
    return JsonObject {{QStringLiteral("phone"), phone},
                       {QStringLiteral("email"), email},
                       {QStringLiteral("display_name"), displayName},
                       {QStringLiteral("auth_mode"), authMode}};
}
