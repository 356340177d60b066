// Random bytes as the reply to a post: never a crash; without parsing any
// valid UTF-8 is accepted, and parsing never accepts more than that.
#include "transfers/requests/ReplyReaders.h"

#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    const bool valid = Platform::IsValidUtf8(body);
    const bool passed = ReadPostReply(body, false);
    const bool parsed = ReadPostReply(body, true);
    if (passed != valid || (parsed && !valid))
        std::abort();
    if (parsed && body.find("Response") == std::string::npos)
        std::abort();
    return 0;
}
