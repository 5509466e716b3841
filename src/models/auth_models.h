#pragma once

#include "utils/json_value.h"
#include "utils/timestamp.h"

#include <QString>

#include <optional>

// The backend account's records. Immutable values; absent keys and JSON null
// read alike. Reading throws JsonFormatError for a required field that is
// missing or any field of the wrong kind.

struct AuthUser
{
    qint64 id = 0;
    QString phone;
    QString email;
    QString displayName;
    bool hasPassword = false;
    bool isActive = true;
    std::optional<Timestamp> phoneVerifiedAt;
    std::optional<Timestamp> emailVerifiedAt;
    std::optional<Timestamp> passwordUpdatedAt;
    std::optional<Timestamp> lastLoginAt;
    Timestamp createdAt;

    // The four optional times read as none from anything but a non-empty
    // ISO-8601 text; a missing "created_at" is now.
    static AuthUser fromJson(const JsonObject &json);
    JsonObject toJson() const;

    friend bool operator==(const AuthUser &, const AuthUser &) = default;
};

struct AuthSession
{
    QString accessToken;
    QString tokenType = QStringLiteral("bearer");
    AuthUser user;

    static AuthSession fromJson(const JsonObject &json);
    JsonObject toJson() const;

    friend bool operator==(const AuthSession &, const AuthSession &) = default;
};

struct VerificationChallenge
{
    std::optional<QString> verificationToken;
    std::optional<QString> purpose;
    qint64 expiresInSeconds = 0;

    static VerificationChallenge fromJson(const JsonObject &json);
};

struct PhoneCodeResponse
{
    std::optional<qint64> expiresInSeconds;
    std::optional<QString> debugCode;

    static PhoneCodeResponse fromJson(const JsonObject &json);
};

// What the signed-out form keeps between openings: never a code or password.
struct AuthFormDraft
{
    QString phone;
    QString email;
    QString displayName;
    QString authMode = QStringLiteral("phoneCode");

    static AuthFormDraft fromJson(const JsonObject &json);
    JsonObject toJson() const;

    friend bool operator==(const AuthFormDraft &, const AuthFormDraft &) = default;
};
