#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <memory>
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

// encryptBytes over a stream, for files too large to hold whole: the first
// update() output starts with the IV. Throws like encryptBytes.
class Encryptor
{
public:
    explicit Encryptor(const Key &key);
    ~Encryptor();
    Encryptor(const Encryptor &) = delete;
    Encryptor &operator=(const Encryptor &) = delete;

    QByteArray update(QByteArrayView plain);
    QByteArray finish();

    // What encryptBytes makes of plainSize bytes: IV, then the padded blocks.
    static quint64 encryptedSize(quint64 plainSize)
    {
        return kIvSize + (plainSize / kBlockSize + 1) * kBlockSize;
    }

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
    QByteArray m_iv; // handed out with the first update()
};

// decryptBytes over a stream: takes the IV from the first 16 bytes fed in.
// update() and finish() return none once the data cannot be what
// encryptBytes made (too short, not whole blocks, bad padding).
class Decryptor
{
public:
    explicit Decryptor(const Key &key);
    ~Decryptor();
    Decryptor(const Decryptor &) = delete;
    Decryptor &operator=(const Decryptor &) = delete;

    std::optional<QByteArray> update(QByteArrayView data);
    std::optional<QByteArray> finish();

private:
    struct Context;
    std::unique_ptr<Context> m_ctx;
    Key m_key;
    QByteArray m_iv;
    quint64 m_cipherBytes = 0;
};

// Standard padded Base64 of a byte stream, written piece by piece.
class Base64Encoder
{
public:
    QByteArray update(QByteArrayView bytes);
    QByteArray finish();

private:
    QByteArray m_pending; // fewer than 3 bytes
};

// Strict standard padded Base64 read piece by piece: none for anything that
// QByteArray::fromBase64Encoding refuses with AbortOnBase64DecodingErrors
// (padding can only end the text, so the last group waits for finish()).
class Base64Decoder
{
public:
    std::optional<QByteArray> update(QByteArrayView text);
    std::optional<QByteArray> finish();

private:
    QByteArray m_pending;
};

// None for anything that is not IV plus whole blocks with valid padding.
std::optional<QByteArray> decryptBytes(const QByteArray &data, const Key &key);
// None when the text is not strict Base64 or decryptBytes fails; malformed
// UTF-8 in the result is replaced, not refused.
std::optional<QString> decryptString(const QString &base64, const Key &key);
// The same over the Base64 text's bytes; non-ASCII bytes fail.
std::optional<QString> decryptString(const QByteArray &base64, const Key &key);

} // namespace BackupCrypto
