#pragma once
// Conversions between UTF-8 (char) and wide text (wchar_t).
//
// Header-only: every deliverable compiles its own copy over the platform
// layer's strict codecs. Invalid UTF-8 becomes U+FFFD and characters above
// U+FFFF become 4-byte sequences, so a conversion of a non-null text always
// has a result.
#include "platform/text/Utf.h"

#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

namespace QVN {
namespace STRCONV {

namespace detail {

// The result of one conversion: the NUL-terminated text in an inline
// buffer of 128 units, or in a heap buffer for longer text; null for a
// null source. Built, read and destroyed within one expression; never copied.
template <typename Out>
class CConverted {
public:
    CConverted(const CConverted&) = delete;
    CConverted& operator=(const CConverted&) = delete;
    ~CConverted()
    {
        if (m_psz != m_buf)
            std::free(m_psz);
        m_psz = nullptr;
    }
    operator const Out*() const { return m_psz; }
    const Out* c_str() const { return m_psz; }

protected:
    CConverted() = default;
    void Assign(const std::basic_string<Out>& text)
    {
        const std::size_t units = text.size() + 1;
        Out* target = m_buf;
        if (units > kInline) {
            target = static_cast<Out*>(std::malloc(units * sizeof(Out)));
            if (!target)
                return;
        }
        std::memcpy(target, text.c_str(), units * sizeof(Out));
        m_psz = target;
    }

private:
    static constexpr std::size_t kInline = 128;
    Out* m_psz = nullptr;
    Out m_buf[kInline];
};

} // namespace detail

class CUtf8ToWide : public detail::CConverted<wchar_t> {
public:
    explicit CUtf8ToWide(const char* utf8)
    {
        if (utf8)
            Assign(Platform::Utf8ToWide(utf8));
    }
};

class CWideToUtf8 : public detail::CConverted<char> {
public:
    explicit CWideToUtf8(const wchar_t* wide)
    {
        if (wide)
            Assign(Platform::WideToUtf8(wide));
    }
};

inline void ToWide(std::wstring& target, const std::string& utf8)
{
    target = Platform::Utf8ToWide(utf8);
}

inline void ToUtf8(std::string& target, const std::wstring& text)
{
    target = Platform::WideToUtf8(text);
}

inline std::wstring ToWide(const std::string& utf8) { return Platform::Utf8ToWide(utf8); }
inline std::string ToUtf8(const std::wstring& text) { return Platform::WideToUtf8(text); }

} // namespace STRCONV
} // namespace QVN
