#pragma once
// AES-256-GCM with a 12-byte nonce and a 16-byte tag, the one cipher of the
// agent's sealed data: sealed blobs, encrypted repository files and the
// database pages, journals and logs.
//
// Cipher text is as long as the plain text; the caller keeps the nonce and
// the tag where its format wants them. `in` and `out` may be the same
// buffer. Lengths above INT_MAX are refused.
#include <openssl/evp.h>

#include <cstddef>

namespace Platform {

constexpr std::size_t kAesGcmKeySize = 32;
constexpr std::size_t kAesGcmNonceSize = 12;
constexpr std::size_t kAesGcmTagSize = 16;

// One key's schedules, set up once for many records (the page codec seals
// every page under one key). Plain data, so that it may sit in memory that
// others allocate and zero: a zeroed one holds nothing and may be freed.
struct AesGcmContext {
    EVP_CIPHER_CTX* enc;
    EVP_CIPHER_CTX* dec;
};

// False when OpenSSL cannot set the key up; AesGcmFree is still due.
bool AesGcmInit(AesGcmContext& ctx, const unsigned char* key);
void AesGcmFree(AesGcmContext& ctx);

bool AesGcmSeal(AesGcmContext& ctx, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag);
// False when the tag does not match (or OpenSSL fails): `out` is then
// wiped, never handed on.
bool AesGcmOpen(AesGcmContext& ctx, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, const unsigned char* tag);

// The same for a single record under `key` (kAesGcmKeySize bytes).
bool AesGcmSeal(const unsigned char* key, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, unsigned char* tag);
bool AesGcmOpen(const unsigned char* key, const unsigned char* nonce, const unsigned char* aad, std::size_t aadLen,
                const unsigned char* in, std::size_t n, unsigned char* out, const unsigned char* tag);

} // namespace Platform
