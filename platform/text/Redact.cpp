/*
 * Judges by its name whether a value is secret and replaces a secret one with a fixed mask, whose
 * length tells nothing about the value. The wide and narrow overloads share the same templates, so
 * one word list serves both.
 */
#include "platform/text/Redact.h"

#include "platform/text/TextUtil.h"

namespace Platform {
namespace {

template <typename C>
bool ContainsNoCase(std::basic_string_view<C> name, const char* word)
{
    const std::size_t n = std::char_traits<char>::length(word);
    for (std::size_t i = 0; i + n <= name.size(); ++i) {
        std::size_t k = 0;
        // Only the name is folded to lower case, so the words passed in must already be lower
        // case.
        while (k < n && AsciiLower(name[i + k]) == static_cast<C>(word[k]))
            ++k;
        if (k == n)
            return true;
    }
    return false;
}

template <typename C>
bool IsSecret(std::basic_string_view<C> name)
{
    // A match anywhere in the name is enough: "AccessTokenId" counts because of "token".
    for (const char* word : {"password", "passwd", "passphrase", "pwd", "secret", "token", "credential"})
        if (ContainsNoCase(name, word))
            return true;
    return false;
}

} // namespace

bool IsSecretName(std::wstring_view name) { return IsSecret(name); }
bool IsSecretName(std::string_view name) { return IsSecret(name); }

std::wstring RedactValue(std::wstring_view name, std::wstring_view value)
{
    return IsSecret(name) ? std::wstring(kRedactedMask) : std::wstring(value);
}

std::string RedactValue(std::string_view name, std::string_view value)
{
    return IsSecret(name) ? std::string(kRedactedMaskA) : std::string(value);
}

} // namespace Platform
