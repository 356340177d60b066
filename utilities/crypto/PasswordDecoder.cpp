#include "utilities/PasswordDecoder.h"

#include "platform/text/TextUtil.h"
#include "platform/text/Utf.h"
#include "utilities/crypto/SecretSetting.h"

#include <vector>

namespace {

const std::size_t kMaxUnits = 50;
const char kDefaultKey[] = "Qv7!rT2#mW9$kP4%zX8&nB3*hJ6(dL1)s";

// A group's characters as a hexadecimal number, "0x" allowed in front,
// read up to the first character that is not a hexadecimal digit.
unsigned ParseGroup(const std::wstring& group)
{
    std::size_t i = 0;
    if (group.size() >= 2 && group[0] == L'0' && (group[1] == L'x' || group[1] == L'X'))
        i = 2;
    unsigned value = 0;
    for (; i < group.size(); ++i) {
        const int digit = Platform::HexDigitValue(group[i]);
        if (digit < 0)
            break;
        value = (value << 4) | static_cast<unsigned>(digit);
    }
    return value & 0xFFFFu;
}

std::wstring DecodeScrambledPassword(const std::wstring& encoded)
{
    std::wstring key = Platform::Utf8ToWide(KitbagInternal::ReadSecretSetting("pwdecoder.key", kDefaultKey));
    std::vector<unsigned> units;
    std::size_t pos = 0;
    while (pos < encoded.size() && units.size() < kMaxUnits) {
        const wchar_t length = encoded[pos];
        if (length < L'0' || length > L'9')
            break;
        const std::size_t n = static_cast<std::size_t>(length - L'0');
        ++pos;
        units.push_back(ParseGroup(encoded.substr(pos, n)));
        pos += n;
    }
    std::wstring plain;
    for (std::size_t i = 0; i < units.size(); ++i) {
        const wchar_t c = static_cast<wchar_t>(static_cast<unsigned>(key[i % key.size()]) ^ units[i]);
        if (c == L'\0')
            break;
        plain += c;
    }
    key.assign(key.size(), L'\0');
    return plain;
}

} // namespace

void decryptPwdOuter(const std::wstring& encoded, std::wstring& plain)
{
    plain = DecodeScrambledPassword(encoded);
}
