/*
 * Makes tokens, codes and password hashes. Tokens and codes come from the system generator;
 * hashToken is unsalted, so equal input gives equal text that can be looked up. Passwords get a
 * fresh salt each time, so only verifyPassword can compare them.
 */
#include "secrets.h"

#include <QCryptographicHash>
#include <QRandomGenerator>

#include <argon2.h>

#include <array>
#include <stdexcept>

namespace {

// Argon2id with the cost recommended for interactive logins: 2 passes over
// 19 MiB, one lane.
constexpr uint32_t kTimeCost = 2;
constexpr uint32_t kMemoryKiB = 19 * 1024;
constexpr uint32_t kLanes = 1;
constexpr size_t kSaltBytes = 16;
constexpr size_t kHashBytes = 32;

QByteArray randomBytes(int count)
{
    // The bytes start uninitialised and are filled as whole 32-bit words, so count must be a
    // multiple of 4: 16 bytes are 4 words, 32 are 8.
    QByteArray bytes(count, Qt::Uninitialized);
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), count / 4);
    return bytes;
}

} // namespace

QString Secrets::newToken()
{
    return QString::fromLatin1(
        randomBytes(32).toBase64(QByteArray::Base64UrlEncoding | QByteArray::OmitTrailingEquals));
}

QString Secrets::hashToken(const QString &token)
{
    return QString::fromLatin1(
        QCryptographicHash::hash(token.toUtf8(), QCryptographicHash::Sha256).toHex());
}

QString Secrets::newCode()
{
    // Draws 0 to 999999 and pads with zeros, so 42 becomes "000042".
    return QStringLiteral("%1").arg(QRandomGenerator::system()->bounded(1000000), 6, 10,
                                    QLatin1Char('0'));
}

QString Secrets::hashPassword(const QString &password)
{
    const QByteArray utf8 = password.toUtf8();
    const QByteArray salt = randomBytes(int(kSaltBytes));
    const size_t encodedLength
        = argon2_encodedlen(kTimeCost, kMemoryKiB, kLanes, kSaltBytes, kHashBytes, Argon2_id);
    QByteArray encoded(int(encodedLength), '\0');
    const int rc = argon2id_hash_encoded(kTimeCost, kMemoryKiB, kLanes, utf8.constData(),
                                         size_t(utf8.size()), salt.constData(), kSaltBytes,
                                         kHashBytes, encoded.data(), encodedLength);
    if (rc != ARGON2_OK)
        throw std::runtime_error(argon2_error_message(rc));
    // encodedLength includes a closing zero byte; reading from the pointer stops there and keeps
    // it out of the string.
    return QString::fromLatin1(encoded.constData());
}

bool Secrets::verifyPassword(const QString &encodedHash, const QString &password)
{
    if (encodedHash.isEmpty())
        return false;
    const QByteArray encoded = encodedHash.toLatin1();
    const QByteArray utf8 = password.toUtf8();
    // Cost and salt are read from the stored hash, so older hashes still verify after the
    // constants above change. A malformed hash gives false, like a wrong password.
    return argon2id_verify(encoded.constData(), utf8.constData(), size_t(utf8.size())) == ARGON2_OK;
}
