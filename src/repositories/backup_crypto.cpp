/*
 * Turns a password into a key and runs AES-256-CBC over bytes and texts through OpenSSL's EVP
 * interface. The string functions wrap the byte functions, and both directions meet in
 * runCipher(). Encryption throws on failure, because only a broken system causes one, while
 * decryption returns none, because a wrong password or a damaged file is an ordinary outcome
 * there. Key keeps its bytes in a buffer of its own so that wiping it clears the real memory and
 * not a copy.
 */
#include "repositories/backup_crypto.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

namespace BackupCrypto {

namespace {

// The deleters let every early return free its context; for a cipher context, freeing also clears
// the key material inside it.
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

unsigned char *uchars(QByteArray &bytes)
{
    return reinterpret_cast<unsigned char *>(bytes.data());
}

// Runs one whole CBC pass. Returns none on any cipher failure, which on
// decryption mostly means bad padding, i.e. a wrong key.
std::optional<QByteArray> runCipher(bool encrypt, const QByteArray &input, const QByteArray &iv,
                                    const Key &key)
{
    if (!key.isValid() || iv.size() != kIvSize)
        return std::nullopt;
    CipherCtx ctx(EVP_CIPHER_CTX_new());
    if (!ctx)
        return std::nullopt;
    if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, uchars(key.bytes()), uchars(iv),
                          encrypt ? 1 : 0)
        != 1)
        return std::nullopt;

    // Padding adds 1 to 16 bytes, so one spare block is enough: 20 bytes encrypt to 32, and 32
    // bytes to 48. The buffer is cut to the real length at the end.
    QByteArray out(input.size() + kBlockSize, Qt::Uninitialized);
    qsizetype written = 0;
    // EVP takes int lengths; feed large files in slices.
    constexpr qsizetype kSlice = 1 << 28;
    // Empty input skips the loop; on encryption the final call alone then writes one full block of
    // padding.
    for (qsizetype offset = 0; offset < input.size(); offset += kSlice) {
        const int chunk = static_cast<int>(std::min(kSlice, input.size() - offset));
        int produced = 0;
        if (EVP_CipherUpdate(ctx.get(), uchars(out) + written, &produced, uchars(input) + offset,
                             chunk)
            != 1)
            return std::nullopt;
        written += produced;
    }
    int produced = 0;
    if (EVP_CipherFinal_ex(ctx.get(), uchars(out) + written, &produced) != 1)
        return std::nullopt;
    written += produced;
    out.truncate(written);
    return out;
}

} // namespace

Key::Key(const QByteArray &bytes)
    : m_bytes(bytes)
{
    // QByteArray shares its buffer between copies. Detaching gives the key its own, so wipe() does
    // not depend on what the caller does with theirs.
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
    // Without this test a self-assignment would wipe the very bytes it is about to copy.
    if (this != &other) {
        wipe();
        m_bytes = other.m_bytes;
        m_bytes.detach();
    }
    return *this;
}

void Key::wipe()
{
    // data() detaches a shared buffer first, so a copy of bytes() that is still held elsewhere
    // would make this clear a fresh duplicate and leave the shared bytes as they were.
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
    // The password's bytes are cleared before ok is looked at, so the throwing path clears them
    // too.
    if (!utf8.isEmpty())
        OPENSSL_cleanse(utf8.data(), static_cast<size_t>(utf8.size()));
    if (!ok)
        throw std::runtime_error("SHA-256 is not available");
    // The constructor detaches, so clearing digest afterwards leaves the key intact.
    Key key(digest);
    OPENSSL_cleanse(digest.data(), static_cast<size_t>(digest.size()));
    return key;
}

// The result is 16 bytes of IV plus the padded ciphertext: the ten-byte password marker gives 16 +
// 16 = 32 bytes, which encryptString() turns into 44 Base64 characters.
QByteArray encryptBytes(const QByteArray &plain, const Key &key)
{
    QByteArray iv(kIvSize, Qt::Uninitialized);
    if (RAND_bytes(uchars(iv), kIvSize) != 1)
        throw std::runtime_error("The secure random source failed");
    const std::optional<QByteArray> cipher = runCipher(true, plain, iv, key);
    if (!cipher)
        throw std::runtime_error("AES-256-CBC encryption failed");
    return iv + *cipher;
}

QString encryptString(const QString &text, const Key &key)
{
    return QString::fromLatin1(encryptBytes(text.toUtf8(), key).toBase64());
}

std::optional<QByteArray> decryptBytes(const QByteArray &data, const Key &key)
{
    // Even an empty text encrypts to one block of padding, so 32 bytes is the minimum. A length of
    // 40 is refused, since 40 - 16 = 24 is not a multiple of 16.
    if (data.size() < kIvSize + kBlockSize || (data.size() - kIvSize) % kBlockSize != 0)
        return std::nullopt;
    return runCipher(false, data.sliced(kIvSize), data.first(kIvSize), key);
}

std::optional<QString> decryptString(const QString &base64, const Key &key)
{
    // By default Qt skips characters that are not Base64; this option refuses the text instead, so
    // plain JSON handed in here fails early.
    const auto decoded = QByteArray::fromBase64Encoding(base64.toLatin1(),
                                                        QByteArray::AbortOnBase64DecodingErrors);
    if (!decoded)
        return std::nullopt;
    const std::optional<QByteArray> plain = decryptBytes(decoded.decoded, key);
    if (!plain)
        return std::nullopt;
    return QString::fromUtf8(*plain);
}

} // namespace BackupCrypto
