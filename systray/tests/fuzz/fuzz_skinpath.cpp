// Any path against any skins root (the input's first line) comes back
// unchanged or as a plain relative name: not empty, not absolute, no "..".
#include "systray/skins/SkinPaths.h"

#include "platform/fs/Paths.h"
#include "platform/text/Utf.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cwchar>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const std::size_t newline = input.find('\n');
    const std::string root = newline == std::string::npos ? std::string("/opt/x/Skins") : input.substr(0, newline);
    const std::wstring path = Platform::Utf8ToWide(newline == std::string::npos ? input : input.substr(newline + 1));
    const std::wstring result = SysTray::MakeSkinRelativePath(path, root);
    if (result == path)
        return 0;
    // Otherwise a plain relative name, whichever prefix it lost ("\\" is "/").
    const std::wstring plain = Platform::ForwardSlashes(result);
    if (plain.empty() || plain[0] == L'/' || (L"/" + plain + L"/").find(L"/../") != std::wstring::npos)
        std::abort();
    return 0;
}
