#include "utilities/SHA1.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <openssl/evp.h>

struct CSHA1::Impl {
    EVP_MD_CTX* ctx = nullptr;
    bool finished = false;
    unsigned char digest[kDigestSize] = {};
};

CSHA1::CSHA1() : m_impl(new Impl) { Reset(); }

CSHA1::~CSHA1()
{
    EVP_MD_CTX_free(m_impl->ctx);
    delete m_impl;
}

void CSHA1::Reset()
{
    if (!m_impl->ctx)
        m_impl->ctx = EVP_MD_CTX_new();
    if (m_impl->ctx)
        EVP_DigestInit_ex(m_impl->ctx, EVP_sha1(), nullptr);
    m_impl->finished = false;
    std::memset(m_impl->digest, 0, sizeof m_impl->digest);
}

void CSHA1::Update(const unsigned char* data, std::size_t length)
{
    if (m_impl->finished || !m_impl->ctx || (!data && length))
        return;
    EVP_DigestUpdate(m_impl->ctx, data, length);
}

bool CSHA1::HashFile(const char* path)
{
    if (!path)
        return false;
    FILE* file = std::fopen(path, "rb");
    if (!file)
        return false;
    unsigned char block[8000];
    bool ok = true;
    for (;;) {
        const std::size_t n = std::fread(block, 1, sizeof block, file);
        Update(block, n);
        if (n < sizeof block) {
            ok = std::ferror(file) == 0;
            break;
        }
    }
    std::fclose(file);
    return ok;
}

void CSHA1::Final()
{
    if (m_impl->finished || !m_impl->ctx)
        return;
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_impl->ctx, m_impl->digest, &size);
    m_impl->finished = true;
}

bool CSHA1::ReportHash(char* report, std::size_t size, unsigned char type) const
{
    if (!report || size == 0)
        return false;
    const std::string text = ReportHashString(type);
    const std::size_t n = std::min(text.size(), size - 1);
    std::memcpy(report, text.data(), n);
    report[n] = '\0';
    return n == text.size();
}

void CSHA1::ReportHash(char* report, unsigned char type) const { ReportHash(report, kReportSize, type); }

std::string CSHA1::ReportHashString(unsigned char type) const
{
    std::string text;
    char part[8];
    for (std::size_t i = 0; i < kDigestSize; ++i) {
        if (type == REPORT_HEX)
            std::snprintf(part, sizeof part, "%02x", m_impl->digest[i]);
        else if (type == REPORT_DIGIT)
            std::snprintf(part, sizeof part, i ? " %u" : "%u", m_impl->digest[i]);
        else
            return "Error: Unknown report type!";
        text += part;
    }
    return text;
}

bool CSHA1::GetHash(unsigned char* dest) const
{
    if (!dest)
        return false;
    std::memcpy(dest, m_impl->digest, kDigestSize);
    return true;
}
