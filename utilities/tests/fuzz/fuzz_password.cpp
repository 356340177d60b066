// Any encoded text decodes within bounds.
#include "platform/text/Utf.h"
#include "utilities/PasswordDecoder.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring encoded =
        Platform::Utf8ToWide(std::string_view(reinterpret_cast<const char*>(data), size));
    std::wstring plain;
    decryptPwdOuter(encoded, plain);
    // The limit is on the decoded text, not the input: 50 characters pass and 51 trap, however
    // long the encoded text was.
    if (plain.size() > 50)
        __builtin_trap();
    return 0;
}
