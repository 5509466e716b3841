/*
 * Turns a password into an AES-256 key and passes bytes through AES-256-CBC and Base64, whole or
 * in slices. encryptBytes and decryptBytes are thin wrappers over the streaming classes, so both
 * ways share one layout: 16 IV bytes, then the ciphertext. A stream takes its update() calls in
 * order and then one finish(), and the result is complete only with the output of both. Failures
 * while encrypting throw, while input that cannot be decrypted or decoded comes back as an empty
 * optional.
 */
#include "storage/backup_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>
#include <utility>

namespace BackupCrypto {

namespace {

struct CipherCtxFree
{
    void operator()(EVP_CIPHER_CTX *ctx) const { EVP_CIPHER_CTX_free(ctx); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

struct MdCtxFree
{
    void operator()(EVP_MD_CTX *ctx) const { EVP_MD_CTX_free(ctx); }
};
using MdCtx = std::unique_ptr<EVP_MD_CTX, MdCtxFree>;

const unsigned char *uchars(const QByteArray &bytes)
{
    return reinterpret_cast<const unsigned char *>(bytes.constData());
}

// The non-const data() detaches a shared array first, so writing through this pointer cannot
// change another QByteArray. A later resize may move the buffer and leave the pointer stale.
unsigned char *uchars(QByteArray &bytes)
{
    return reinterpret_cast<unsigned char *>(bytes.data());
}

// EVP takes int lengths; large inputs go in slices.
constexpr qsizetype kSlice = 1 << 28;

// Feeds input through an initialised context, appending to out. False on
// any cipher failure.
bool cipherUpdate(EVP_CIPHER_CTX *ctx, QByteArrayView input, QByteArray &out)
{
    for (qsizetype offset = 0; offset < input.size(); offset += kSlice) {
        const int chunk = static_cast<int>(std::min(kSlice, input.size() - offset));
        const qsizetype at = out.size();
        // CBC may release a block held back by an earlier call on top of this chunk, hence one
        // block of extra room; the resize below cuts it to what was produced. A fresh encryption
        // fed 20 bytes gets room for 36, produces 16 and keeps 4 in the context for later.
        out.resize(at + chunk + kBlockSize);
        int produced = 0;
        if (EVP_CipherUpdate(ctx, reinterpret_cast<unsigned char *>(out.data()) + at, &produced,
                             reinterpret_cast<const unsigned char *>(input.data()) + offset, chunk)
            != 1)
            return false;
        out.resize(at + produced);
    }
    return true;
}

// Mostly means bad padding, i.e. a wrong key, on decryption.
bool cipherFinal(EVP_CIPHER_CTX *ctx, QByteArray &out)
{
    const qsizetype at = out.size();
    out.resize(at + kBlockSize);
    int produced = 0;
    if (EVP_CipherFinal_ex(ctx, reinterpret_cast<unsigned char *>(out.data()) + at, &produced) != 1)
        return false;
    out.resize(at + produced);
    return true;
}

// Null stands for a key or IV of the wrong length as well as for an OpenSSL failure. The lengths
// are checked first because OpenSSL gets bare pointers and reads 32 and 16 bytes from them
// regardless.
CipherCtx newCipher(bool encrypt, const Key &key, const QByteArray &iv)
{
    if (!key.isValid() || iv.size() != kIvSize)
        return nullptr;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx
        || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, uchars(key.bytes()), uchars(iv),
                             encrypt ? 1 : 0)
            != 1)
        return nullptr;
    return ctx;
}

} // namespace

Key::Key(const QByteArray &bytes)
    : m_bytes(bytes)
{
    // QByteArray shares its buffer on copy. With a buffer of its own, wipe() overwrites the very
    // bytes this key used; on a shared one, data() would detach and only a new copy would be
    // cleared.
    m_bytes.detach();
}

Key::~Key()
{
    wipe();
}

Key::Key(const Key &other)
    : m_bytes(other.m_bytes)
{
    m_bytes.detach();
}

Key &Key::operator=(const Key &other)
{
    // Assigning a key to itself must do nothing, since wipe() would destroy the bytes about to be
    // copied.
    if (this != &other) {
        wipe();
        m_bytes = other.m_bytes;
        m_bytes.detach();
    }
    return *this;
}

void Key::wipe()
{
    if (!m_bytes.isEmpty())
        OPENSSL_cleanse(m_bytes.data(), static_cast<size_t>(m_bytes.size()));
    m_bytes.clear();
}

Key deriveKey(const QString &password)
{
    QByteArray utf8 = password.toUtf8();
    QByteArray digest(kKeySize, Qt::Uninitialized);
    unsigned int length = 0;
    MdCtx ctx(EVP_MD_CTX_new());
    const bool ok = ctx && EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) == 1
        && EVP_DigestUpdate(ctx.get(), utf8.constData(), static_cast<size_t>(utf8.size())) == 1
        && EVP_DigestFinal_ex(ctx.get(), uchars(digest), &length) == 1
        && length == static_cast<unsigned int>(kKeySize);
    // Cleared before the result is checked, so the password's bytes are also gone when the
    // function throws.
    if (!utf8.isEmpty())
        OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    if (!ok)
        throw std::runtime_error("SHA-256 is not available");
    Key key(digest);
    // The key has detached by now, so this clears only the local digest and leaves the key intact.
    OPENSSL_cleanse(digest.data(), static_cast<size_t>(digest.size()));
    return key;
}

struct Encryptor::Context
{
    CipherCtx cipher;
};

Encryptor::Encryptor(const Key &key)
    : m_ctx(std::make_unique<Context>())
    , m_iv(kIvSize, Qt::Uninitialized)
{
    if (RAND_bytes(uchars(m_iv), kIvSize) != 1)
        throw std::runtime_error("The secure random source failed");
    m_ctx->cipher = newCipher(true, key, m_iv);
    if (!m_ctx->cipher)
        throw std::runtime_error("AES-256-CBC encryption failed");
}

Encryptor::~Encryptor() = default;

QByteArray Encryptor::update(QByteArrayView plain)
{
    // The first call moves the IV into the output and the ciphertext is appended behind it; later
    // calls find m_iv empty and return ciphertext alone.
    QByteArray out = std::exchange(m_iv, QByteArray());
    if (!m_ctx->cipher || !cipherUpdate(m_ctx->cipher.get(), plain, out))
        throw std::runtime_error("AES-256-CBC encryption failed");
    return out;
}

QByteArray Encryptor::finish()
{
    // Without an earlier update() the IV is still waiting here, so an empty stream still yields IV
    // plus one padding block, 32 bytes.
    QByteArray out = std::exchange(m_iv, QByteArray());
    if (!m_ctx->cipher || !cipherFinal(m_ctx->cipher.get(), out))
        throw std::runtime_error("AES-256-CBC encryption failed");
    // With the context gone, a further update() or finish() throws.
    m_ctx->cipher.reset();
    return out;
}

struct Decryptor::Context
{
    CipherCtx cipher;
    bool failed = false;
};

Decryptor::Decryptor(const Key &key)
    : m_ctx(std::make_unique<Context>())
    , m_key(key)
{
}

Decryptor::~Decryptor() = default;

std::optional<QByteArray> Decryptor::update(QByteArrayView data)
{
    if (m_ctx->failed)
        return std::nullopt;
    if (!m_ctx->cipher) {
        // The IV may arrive split over several calls. Fed 10 bytes and then 30, the first call
        // returns an empty array, and the second takes 6 for the IV and decrypts the other 24.
        const qsizetype take = std::min<qsizetype>(kIvSize - m_iv.size(), data.size());
        m_iv.append(data.first(take));
        data = data.sliced(take);
        if (m_iv.size() < kIvSize)
            return QByteArray();
        m_ctx->cipher = newCipher(false, m_key, m_iv);
        // The cipher context holds its own key schedule from here on, so the assignment wipes this
        // copy early.
        m_key = Key();
        if (!m_ctx->cipher) {
            m_ctx->failed = true;
            return std::nullopt;
        }
    }
    QByteArray out;
    m_cipherBytes += static_cast<quint64>(data.size());
    if (!cipherUpdate(m_ctx->cipher.get(), data, out)) {
        m_ctx->failed = true;
        return std::nullopt;
    }
    return out;
}

std::optional<QByteArray> Decryptor::finish()
{
    // No cipher means the IV never became complete, and padding guarantees at least one whole
    // block after it. A 40-byte stream leaves 24 cipher bytes, which is not a multiple of 16, and
    // is refused.
    if (m_ctx->failed || !m_ctx->cipher || m_cipherBytes == 0 || m_cipherBytes % kBlockSize != 0)
        return std::nullopt;
    QByteArray out;
    const bool ok = cipherFinal(m_ctx->cipher.get(), out);
    m_ctx->cipher.reset();
    m_ctx->failed = true; // spent
    if (!ok)
        return std::nullopt;
    return out;
}

QByteArray Base64Encoder::update(QByteArrayView bytes)
{
    QByteArray whole = m_pending;
    whole.append(bytes);
    // Three bytes make four characters without padding, so only whole triples are encoded before
    // the end. Feeding 4 bytes and then 5 gives 4 characters with 1 byte kept, then 8 characters
    // with none kept.
    const qsizetype usable = whole.size() - whole.size() % 3;
    m_pending = whole.sliced(usable);
    whole.truncate(usable);
    return whole.toBase64();
}

QByteArray Base64Encoder::finish()
{
    return std::exchange(m_pending, QByteArray()).toBase64();
}

QByteArray encryptBytes(const QByteArray &plain, const Key &key)
{
    Encryptor encryptor(key);
    QByteArray out = encryptor.update(plain);
    out += encryptor.finish();
    return out;
}

QString encryptString(const QString &text, const Key &key)
{
    return QString::fromLatin1(encryptBytes(text.toUtf8(), key).toBase64());
}

std::optional<QByteArray> decryptBytes(const QByteArray &data, const Key &key)
{
    // The smallest valid input is 32 bytes, because even an empty text is encrypted to one padding
    // block after the IV.
    if (data.size() < kIvSize + kBlockSize || (data.size() - kIvSize) % kBlockSize != 0)
        return std::nullopt;
    Decryptor decryptor(key);
    std::optional<QByteArray> plain = decryptor.update(data);
    const std::optional<QByteArray> last = decryptor.finish();
    if (!plain || !last)
        return std::nullopt;
    plain->append(*last);
    return plain;
}

std::optional<QByteArray> Base64Decoder::update(QByteArrayView text)
{
    m_pending.append(text);
    // Whole groups, keeping at least one back for finish().
    const qsizetype usable = ((m_pending.size() - 1) / 4) * 4;
    if (usable <= 0)
        return QByteArray();
    const QByteArray groups = m_pending.first(usable);
    // At least one character follows these groups, so a padding sign here is in the middle of the
    // text. It is checked by hand because each batch is decoded separately and would accept
    // padding at its own end.
    if (groups.contains('='))
        return std::nullopt;
    const auto decoded
        = QByteArray::fromBase64Encoding(groups, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    m_pending.remove(0, usable);
    return decoded.decoded;
}

std::optional<QByteArray> Base64Decoder::finish()
{
    // Up to four characters are left, and only here may they include padding. Nothing left decodes
    // to an empty array.
    const auto decoded = QByteArray::fromBase64Encoding(std::exchange(m_pending, QByteArray()),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    return decoded.decoded;
}

std::optional<QString> decryptString(const QString &base64, const Key &key)
{
    return decryptString(base64.toLatin1(), key);
}

std::optional<QString> decryptString(const QByteArray &base64, const Key &key)
{
    const auto decoded
        = QByteArray::fromBase64Encoding(base64, QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const std::optional<QByteArray> plain = decryptBytes(decoded.decoded, key);
    if (!plain)
        return std::nullopt;
    return QString::fromUtf8(*plain);
}

} // namespace BackupCrypto
