// Any server answer to a CRC check: the reader never crashes, adds only
// names that end with one of the four per file, keeps the entries already there, and on a
// refusal changes nothing.
#include "Common/UploadProxy.h"
#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring reply = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    const HAULVariableMap before{{L"RESPONSE", reply}, {L"xCRC", L"kept"}};
    HAULVariableMap vars = before;
    const bool ok = CUploadProxy::ReadCrcCheckReply(vars);
    if (vars.at(L"xCRC") != L"kept" || vars.at(L"RESPONSE") != reply)
        std::abort();
    if (!ok && vars != before)
        std::abort();
    for (const auto& entry : vars) {
        if (before.count(entry.first))
            continue;
        const std::wstring& name = entry.first;
        bool known = false;
        for (const wchar_t* suffix : {L"CRC", L"Url", L"UserName", L"Password"}) {
            const std::wstring end(suffix);
            known |= name.size() > end.size() && name.compare(name.size() - end.size(), end.size(), end) == 0;
        }
        if (!known)
            std::abort();
    }
    return 0;
}
