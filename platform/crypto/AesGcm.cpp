/*
 * Runs AES-256-GCM records through OpenSSL. Keyed loads a key into a new context for one
 * direction; SealWith or OpenWith then takes one record through it in a fixed order: nonce,
 * associated data, text, tag. The calls on an AesGcmContext reuse the two contexts AesGcmInit
 * made, while the calls on a raw key build one, use it once and drop it. Each record changes the
 * state of its context, so two threads must not use one AesGcmContext at the same time.
 */
#include "platform/crypto/AesGcm.h"

#include <openssl/crypto.h>

#include <climits>
#include <cstring>
#include <memory>

namespace Platform {
namespace {

struct CipherFree {
    void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherPtr = std::unique_ptr<EVP_CIPHER_CTX, CipherFree>;

// OpenSSL takes lengths as int. This must pass before the casts below, or a larger length would
// turn negative or be cut short.
bool Fits(std::size_t aadLen, std::size_t n) { return aadLen <= INT_MAX && n <= INT_MAX; }

// `enc` holds the key already; only the nonce is set per record, so the key
// schedule is not computed again.
bool SealWith(EVP_CIPHER_CTX* enc, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
              const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag)
{
    int len = 0;
    // GCM has no padding, so the final call writes no bytes; it only needs somewhere to point.
    unsigned char tail[16];
    // The chain stops at the first failure, so a null context never reaches OpenSSL. A null output
    // pointer marks the input as associated data. The tag exists only after the final call.
    return enc && Fits(aadLen, n) && EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce) == 1 &&
           EVP_EncryptUpdate(enc, nullptr, &len, aad, static_cast<int>(aadLen)) == 1 &&
           (n == 0 || EVP_EncryptUpdate(enc, out, &len, in, static_cast<int>(n)) == 1) &&
           EVP_EncryptFinal_ex(enc, tail, &len) == 1 &&
           EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, static_cast<int>(kAesGcmTagSize), tag) == 1;
}

bool OpenWith(EVP_CIPHER_CTX* dec, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
              const unsigned char* in, std::size_t n, unsigned char* out, const unsigned char* tag)
{
    int len = 0;
    unsigned char tail[16];
    // A copy: OpenSSL takes the tag through a non-const pointer.
    unsigned char expected[kAesGcmTagSize];
    std::memcpy(expected, tag, kAesGcmTagSize);
    // The expected tag has to be set before the final call, which does the comparison. By then the
    // decrypted text is already in `out`.
    const bool ok = dec && Fits(aadLen, n) && EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce) == 1 &&
                    EVP_DecryptUpdate(dec, nullptr, &len, aad, static_cast<int>(aadLen)) == 1 &&
                    (n == 0 || EVP_DecryptUpdate(dec, out, &len, in, static_cast<int>(n)) == 1) &&
                    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, static_cast<int>(kAesGcmTagSize), expected) == 1 &&
                    EVP_DecryptFinal_ex(dec, tail, &len) > 0;
    // Runs on every failure, even one before decryption began. With `in` and `out` the same
    // buffer, a failed open thus destroys the cipher text too.
    if (!ok && n > 0)
        OPENSSL_cleanse(out, n);
    return ok;
}

CipherPtr Keyed(const unsigned char* key, bool encrypt)
{
    CipherPtr ctx(EVP_CIPHER_CTX_new());
    // The key goes in without a nonce, which each record supplies later. GCM's default nonce
    // length in OpenSSL is 12 bytes, so it need not be set.
    const bool ok = ctx && (encrypt ? EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr)
                                    : EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key, nullptr)) == 1;
    return ok ? std::move(ctx) : CipherPtr();
}

} // namespace

bool AesGcmInit(AesGcmContext& ctx, const unsigned char* key)
{
    // Ownership passes to the plain struct, and old pointers are overwritten without being freed:
    // do not call this on a context still in use. If one direction fails, the other may still be
    // held.
    ctx.enc = Keyed(key, true).release();
    ctx.dec = Keyed(key, false).release();
    return ctx.enc && ctx.dec;
}

void AesGcmFree(AesGcmContext& ctx)
{
    EVP_CIPHER_CTX_free(ctx.enc);
    EVP_CIPHER_CTX_free(ctx.dec);
    // Null pointers make a second free harmless and make later seals and opens fail.
    ctx.enc = ctx.dec = nullptr;
}

bool AesGcmSeal(AesGcmContext& ctx, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag)
{
    return SealWith(ctx.enc, nonce, aad, aadLen, in, n, out, tag);
}

bool AesGcmOpen(AesGcmContext& ctx, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, const unsigned char* tag)
{
    return OpenWith(ctx.dec, nonce, aad, aadLen, in, n, out, tag);
}

bool AesGcmSeal(const unsigned char* key, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag)
{
    // The temporary context lives until the whole expression ends, so it outlasts SealWith. If
    // keying failed, SealWith gets null and returns false.
    return SealWith(Keyed(key, true).get(), nonce, aad, aadLen, in, n, out, tag);
}

bool AesGcmOpen(const unsigned char* key, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, const unsigned char* tag)
{
    return OpenWith(Keyed(key, false).get(), nonce, aad, aadLen, in, n, out, tag);
}

} // namespace Platform
