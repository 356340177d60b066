#pragma once
// One RC4 key stream over a 128-bit key, for the stored formats that need
// RC4 (the legacy encrypted files, the tray's configuration file). OpenSSL's
// legacy provider when it loads, else a small implementation of our own;
// both give the same stream. RC4 is its own inverse.
#include "utilities/KitbagApi.h"

#include <cstddef>

struct evp_cipher_ctx_st;

namespace UTILS {

class KITBAG_API CRc4 {
public:
    explicit CRc4(const unsigned char (&key)[16]);
    ~CRc4();
    CRc4(const CRc4&) = delete;
    CRc4& operator=(const CRc4&) = delete;

    // Transforms `data` in place with the next `length` bytes of the stream.
    bool Apply(unsigned char* data, std::size_t length);

private:
    evp_cipher_ctx_st* m_ctx = nullptr;
    unsigned char m_s[256] = {};
    unsigned m_i = 0, m_j = 0;
};

} // namespace UTILS
