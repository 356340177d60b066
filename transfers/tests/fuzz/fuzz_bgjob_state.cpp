// Random bytes as a background job's state file: never a crash; what reads
// writes back to a text that reads as the same job.
#include "transfers/bgservice/BgJobStore.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    CBgJobRecord record;
    std::string why;
    if (!BgStore::Parse(std::string(reinterpret_cast<const char*>(data), size), record, why))
        return 0;
    const std::string once = BgStore::Serialize(record);
    CBgJobRecord again;
    if (!BgStore::Parse(once, again, why) || BgStore::Serialize(again) != once)
        std::abort();
    return 0;
}
