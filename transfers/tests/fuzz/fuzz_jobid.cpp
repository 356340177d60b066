// Random text as a job id: never a crash; what is read writes back to text
// that reads as the same id, and the first 16 bytes as an id round-trip.
#include "transfers/HAULUtils.h"

#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    HAULJobId id;
    if (CHAULUtils::TextToJobId(text, id)) {
        HAULJobId again;
        if (!CHAULUtils::TextToJobId(CHAULUtils::JobIdToText(id), again) || again != id)
            std::abort();
    }
    if (size >= 16) {
        HAULJobId raw;
        std::memcpy(&raw.Data1, data, 4);
        std::memcpy(&raw.Data2, data + 4, 2);
        std::memcpy(&raw.Data3, data + 6, 2);
        std::memcpy(raw.Data4, data + 8, 8);
        HAULJobId back;
        if (!CHAULUtils::TextToJobId(CHAULUtils::JobIdToText(raw), back) || back != raw)
            std::abort();
    }
    return 0;
}
