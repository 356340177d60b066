// Random text as a time stamp: never a throw or crash; a stamp that reads
// has fields in range and writes back to text that reads as the same time.
#include "transfers/HAULUtils.h"

#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::wstring text = Platform::Utf8ToWide(std::string(reinterpret_cast<const char*>(data), size));
    const auto t = CHAULUtils::ParseTimeStamp(text);
    if (!t)
        return 0;
    if (t->GetYear() < 1400 || t->GetYear() > 9999 || t->GetMonth() < 1 || t->GetMonth() > 12 || t->GetDay() < 1 ||
        t->GetHour() > 23 || t->GetMinute() > 59 || t->GetSecond() > 59)
        std::abort();
    const auto again = CHAULUtils::ParseTimeStamp(CHAULUtils::FormatTimeStamp(*t));
    if (!again || *again != *t)
        std::abort();
    return 0;
}
