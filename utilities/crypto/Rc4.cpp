#include "utilities/Rc4.h"

#include <openssl/evp.h>
#include <openssl/provider.h>
#include <utility>

namespace UTILS {

namespace {

// The legacy provider in a library context of our own, loaded once.
struct LegacyRc4 {
    OSSL_LIB_CTX* ctx = nullptr;
    OSSL_PROVIDER* provider = nullptr;
    EVP_CIPHER* cipher = nullptr;
    LegacyRc4()
    {
        ctx = OSSL_LIB_CTX_new();
        if (ctx)
            provider = OSSL_PROVIDER_load(ctx, "legacy");
        if (provider)
            cipher = EVP_CIPHER_fetch(ctx, "RC4", nullptr);
    }
    ~LegacyRc4()
    {
        EVP_CIPHER_free(cipher);
        if (provider)
            OSSL_PROVIDER_unload(provider);
        OSSL_LIB_CTX_free(ctx);
    }
};

const EVP_CIPHER* LegacyCipher()
{
    static LegacyRc4 legacy;
    return legacy.cipher;
}

} // namespace

CRc4::CRc4(const unsigned char (&key)[16])
{
    if (const EVP_CIPHER* cipher = LegacyCipher()) {
        m_ctx = EVP_CIPHER_CTX_new();
        if (m_ctx && EVP_EncryptInit_ex2(m_ctx, cipher, key, nullptr, nullptr) == 1)
            return;
        EVP_CIPHER_CTX_free(m_ctx);
        m_ctx = nullptr;
    }
    for (int i = 0; i < 256; ++i)
        m_s[i] = static_cast<unsigned char>(i);
    for (int i = 0, j = 0; i < 256; ++i) {
        j = (j + m_s[i] + key[i % 16]) & 0xFF;
        std::swap(m_s[i], m_s[j]);
    }
}

CRc4::~CRc4()
{
    EVP_CIPHER_CTX_free(m_ctx);
}

bool CRc4::Apply(unsigned char* data, std::size_t length)
{
    if (m_ctx) {
        // EVP takes int lengths: feed large buffers in pieces.
        while (length > 0) {
            const int piece = length > (1u << 30) ? (1 << 30) : static_cast<int>(length);
            int out = 0;
            if (EVP_EncryptUpdate(m_ctx, data, &out, data, piece) != 1)
                return false;
            data += piece;
            length -= static_cast<std::size_t>(piece);
        }
        return true;
    }
    for (std::size_t n = 0; n < length; ++n) {
        m_i = (m_i + 1) & 0xFF;
        m_j = (m_j + m_s[m_i]) & 0xFF;
        std::swap(m_s[m_i], m_s[m_j]);
        data[n] ^= m_s[(m_s[m_i] + m_s[m_j]) & 0xFF];
    }
    return true;
}

} // namespace UTILS
