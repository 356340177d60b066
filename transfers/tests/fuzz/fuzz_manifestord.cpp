// Random text as the staging index "ManifestOrd.xml": reading never
// crashes, and every name it yields is a plain ".zip" name that stays in
// the staging folder.
#include "platform/text/Utf.h"
#include "transfers/utils/ManifestPaths.h"
#include "transfers/staging/ManifestOrder.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    std::vector<std::wstring> names;
    std::wstring error;
    const HaulStaging::IndexResult result = HaulStaging::ParseIndex(text, names, error);
    if (result != HaulStaging::IndexResult::Ok && !names.empty())
        std::abort();
    for (const std::wstring& name : names) {
        if (!HaulStaging::IsPackageName(name) || name.find_first_of(L"/\\") != std::wstring::npos ||
            HaulPaths::HasNul(name) || name == L".." || name.size() < 5)
            std::abort();
        if (!HaulPaths::IsInside(L"/st/" + name, L"/st/"))
            std::abort();
    }
    return 0;
}
