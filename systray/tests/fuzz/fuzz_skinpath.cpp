// Any path against any skins root (the input's first line) comes back
// unchanged or as a relative name below the root without "..".
#include "systray/skins/SkinPaths.h"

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
    if (result.empty() || result[0] == L'/')
        std::abort();
    if (path.compare(0, std::wcslen(SysTray::kSkinSchemePrefix), SysTray::kSkinSchemePrefix) == 0)
        return 0;
    if ((L"/" + result + L"/").find(L"/../") != std::wstring::npos)
        std::abort();
    return 0;
}
