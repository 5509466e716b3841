#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// Encryption of the full-data backup archive.
//
// The archive format fixes everything here, so that an archive written by one
// install opens on another: the key is the bare SHA-256 of the password's
// UTF-8 bytes (no salt, no iterations), the cipher is AES-256-CBC with PKCS#7
// padding, and every encryption draws a fresh 16-byte IV that is written in
// front of the ciphertext. Texts travel as standard padded Base64 of IV and
// ciphertext.
namespace BackupCrypto {

inline constexpr int kKeySize = 32;
inline constexpr int kIvSize = 16;
inline constexpr int kBlockSize = 16;

// Ten ASCII characters; "check.bin" holds their encryption so that a restore
// can tell a wrong password before it touches anything.
inline constexpr char kPasswordMarker[] = "BRINDOVA#1";

// A derived key. The memory is wiped when the key goes away so the password's
// digest does not linger in freed heap.
class Key
{
public:
    Key() = default;
    explicit Key(const QByteArray &bytes);
    ~Key();
    Key(const Key &other);
    Key &operator=(const Key &other);

    bool isValid() const { return m_bytes.size() == kKeySize; }
    const QByteArray &bytes() const { return m_bytes; }

private:
    void wipe();
    QByteArray m_bytes;
};

Key deriveKey(const QString &password);

// IV followed by ciphertext. Throws std::runtime_error when the cipher or the
// random source fails, which does not happen on a working system.
QByteArray encryptBytes(const QByteArray &plain, const Key &key);
// Base64 of encryptBytes(UTF-8 of text).
QString encryptString(const QString &text, const Key &key);

// None for anything that is not IV plus whole blocks with valid padding.
std::optional<QByteArray> decryptBytes(const QByteArray &data, const Key &key);
// None when the text is not strict Base64 or decryptBytes fails; malformed
// UTF-8 in the result is replaced, not refused.
std::optional<QString> decryptString(const QString &base64, const Key &key);

} // namespace BackupCrypto
