// Random bytes as the reply to a manifest check: never a crash, and what is
// read holds together: invalid UTF-8 reads as nothing, the manifest is a
// slice of the body byte for byte, and only a success carries values.
#include "transfers/requests/ReplyReaders.h"

#include "platform/text/Utf.h"

#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string body(reinterpret_cast<const char*>(data), size);
    CCheckReply reply;
    const bool ok = ReadCheckReply(body, reply);
    if (ok != reply.success)
        std::abort();
    if (!Platform::IsValidUtf8(body) && (ok || reply.hasManifest || !reply.params.empty() || !reply.crc.empty()))
        std::abort();
    if (!ok && (reply.hasManifest || reply.hasParams || !reply.crc.empty()))
        std::abort();
    if (!ok && reply.retryDelayMs < 0)
        std::abort();
    if (reply.hasManifest) {
        if (body.find(reply.manifest) == std::string::npos || reply.manifest.compare(0, 9, "<Manifest") != 0 ||
            reply.manifest.back() != '>')
            std::abort();
    }
    for (const auto& p : reply.params)
        if (p.first.empty() || p.second.empty())
            std::abort();
    (void)RedactReplyForLog(body);
    return 0;
}
