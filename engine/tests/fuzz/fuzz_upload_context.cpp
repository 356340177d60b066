// Any context document of a generic upload: the reader never crashes,
// refuses what does not parse, and each field it returns is named.
#include "Common/UploadProxy.h"
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring doc = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::pair<std::wstring, std::wstring>> pairs;
    const bool ok = CUploadProxy::ReadContextPairs(doc, pairs);
    if (!ok && !pairs.empty())
        std::abort();
    for (const auto& pair : pairs)
        if (pair.first.empty() || pair.first.find_first_of(L"<>& \t\r\n") != std::wstring::npos)
            std::abort();
    return 0;
}
