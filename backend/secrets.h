#pragma once

#include <QByteArray>
#include <QString>

// Tokens, codes and password hashes. Nothing here logs.
namespace Secrets {

// 256 random bits from the system's generator, base64url without padding.
QString newToken();
// What the database keeps of a token or code: its SHA-256 in hex.
QString hashToken(const QString &token);
// Six decimal digits, uniformly drawn.
QString newCode();
// Argon2id in its encoded form (parameters and salt included).
QString hashPassword(const QString &password);
bool verifyPassword(const QString &encodedHash, const QString &password);

} // namespace Secrets
